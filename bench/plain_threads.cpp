// A plain two-thread loop, the yardstick for the package's two-thread
// efficiency on a shared machine: independent items of pure arithmetic (no
// memory traffic, no allocation), split by RcppParallel::parallelFor with
// the thread count of RcppParallel::setThreadOptions(), as the package's
// calls are. Its efficiency is what the machine lends two threads at that
// moment; bench/thread_efficiency.R times it beside each package call.
// [[Rcpp::depends(RcppParallel)]]
#include <Rcpp.h>
#include <RcppParallel.h>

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
double plain_parallel_loop(int items, int work) {
  std::vector<double> out(static_cast<std::size_t>(items));
  Spin spin(out, work);
  RcppParallel::parallelFor(0, out.size(), spin, 1);
  double sum = 0;
  for (double x : out) sum += x;
  return sum;
}
