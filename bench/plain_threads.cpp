// A plain two-thread loop, the yardstick for the package's two-thread
// efficiency on a shared machine: independent items of pure arithmetic (no
// memory traffic, no allocation), split with the thread count of
// RcppParallel::setThreadOptions(). Its efficiency is what the machine
// lends two threads at that moment; bench/thread_efficiency.R and the
// longer thread table of bench/bench.R time it beside each package call.
//
// Two ways of handing out the items:
// - kept_arena = TRUE (the default): the package's own dispatch,
//   plomvex::parallel_rows() (src/interface/thread_dispatch.h), which runs
//   them in a task arena kept from call to call. What is left of the
//   efficiency is the machine's: waking the second thread, and the two
//   CPUs' speeds.
// - kept_arena = FALSE: RcppParallel::parallelFor, which builds a new arena
//   on every call (about a tenth of a millisecond), as the first tables of
//   bench/RESULTS.md were measured against.
// Compiled by bench/bench.R with src/ on the include path.
// [[Rcpp::depends(RcppParallel)]]
#include <Rcpp.h>
#include <RcppParallel.h>

#include "interface/thread_dispatch.h"

#include <cstddef>
#include <vector>

namespace {

struct Spin : public RcppParallel::Worker {
  std::vector<double>& out;
  const int work;
  Spin(std::vector<double>& out, int work) : out(out), work(work) {}
  void operator()(std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double x = 1.0 + 1e-9 * static_cast<double>(i);
      // a dependent chain the compiler can neither vectorise nor drop
      for (int k = 0; k < work; ++k) x = x * 0.999999999 + 1e-10;
      out[i] = x;
    }
  }
};

}  // namespace

// [[Rcpp::export]]
double plain_parallel_loop(int items, int work, bool kept_arena = true) {
  std::vector<double> out(static_cast<std::size_t>(items));
  Spin spin(out, work);
  if (kept_arena) {
    plomvex::parallel_rows(out.size(), spin);
  } else {
    RcppParallel::parallelFor(0, out.size(), spin, 1);
  }
  double sum = 0;
  for (double x : out) sum += x;
  return sum;
}
