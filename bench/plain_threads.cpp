// A plain two-thread loop, the yardstick for the package's two-thread
// efficiency on a shared machine: independent items of pure arithmetic (no
// memory traffic, no allocation), split with the thread count of
// RcppParallel::setThreadOptions(). Its efficiency is what the machine
// lends two threads at that moment; bench/thread_efficiency.R and the
// longer thread table of bench/bench.R time it beside each package call.
//
// Two ways of handing out the items:
// - kept_arena = TRUE (the default): as the package hands out rows (see
//   src/interface/parallel_rows.h), tbb::parallel_for in a task arena of
//   that many threads kept from call to call, blocks of items / (8 threads)
//   at least. What is left of the efficiency is the machine's: waking the
//   second thread, and the two CPUs' speeds.
// - kept_arena = FALSE: RcppParallel::parallelFor, which builds a new arena
//   on every call (about a tenth of a millisecond), as the first tables of
//   bench/RESULTS.md were measured against.
// [[Rcpp::depends(RcppParallel)]]
#include <Rcpp.h>
#include <RcppParallel.h>

#include <algorithm>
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

#if RCPP_PARALLEL_USE_TBB
tbb::task_arena& kept_arena_of(int threads) {
  static tbb::task_arena* arena = nullptr;
  static int arena_threads = 0;
  if (arena == nullptr || arena_threads != threads) {
    delete arena;
    arena = new tbb::task_arena(threads);
    arena_threads = threads;
  }
  return *arena;
}
#endif

}  // namespace

// [[Rcpp::export]]
double plain_parallel_loop(int items, int work, bool kept_arena = true) {
  std::vector<double> out(static_cast<std::size_t>(items));
  Spin spin(out, work);
  const int threads = RcppParallel::resolveValue("RCPP_PARALLEL_NUM_THREADS", -1, -1);
#if RCPP_PARALLEL_USE_TBB
  if (kept_arena && threads > 1) {
    const std::size_t grain =
        std::max<std::size_t>(1, out.size() / (8 * static_cast<std::size_t>(threads)));
    kept_arena_of(threads).execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.size(), grain),
                        [&spin](const tbb::blocked_range<std::size_t>& range) {
                          spin(range.begin(), range.end());
                        });
    });
  } else if (kept_arena && threads == 1) {
    spin(0, out.size());
  } else
#endif
  {
    RcppParallel::parallelFor(0, out.size(), spin, 1);
  }
  double sum = 0;
  for (double x : out) sum += x;
  return sum;
}
