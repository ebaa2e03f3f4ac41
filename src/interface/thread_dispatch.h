// How the rows of a call are handed to the threads that
// RcppParallel::setThreadOptions() asks for. It depends on RcppParallel
// alone, so that bench/plain_threads.cpp can time plain arithmetic handed
// out the same way.
//
// RcppParallel::parallelFor builds a new task arena on every call, which
// costs about a tenth of a millisecond: more than solving a few hundred
// small rows. Without a thread count the rows go straight to TBB's default
// arena instead; with one, to an arena of that many threads kept from one
// call to the next (as the one RcppParallel would build: the calling thread
// and at most count - 1 workers); with one thread they run here, in the
// calling thread. A stack size or the tinythread backend keeps
// RcppParallel's own path, so the options mean what they always mean. The
// weights do not depend on the path: every row is solved on its own.
#ifndef PLOMVEX_INTERFACE_THREAD_DISPATCH_H
#define PLOMVEX_INTERFACE_THREAD_DISPATCH_H

#include <RcppParallel.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <thread>

namespace plomvex {

#if RCPP_PARALLEL_USE_TBB
// The arena of `threads` threads, built when first asked for and again when
// the count changes. Calls come one at a time (from the R thread, or the
// one thread a call moves its rows to), so one arena serves them all. It is
// never destroyed: at the process's exit TBB may already be gone.
inline tbb::task_arena& arena_of(int threads) {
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

inline void parallel_rows(std::size_t n_rows, RcppParallel::Worker& worker) {
  if (n_rows == 0) return;
  const int threads =
      RcppParallel::resolveValue("RCPP_PARALLEL_NUM_THREADS", -1, -1);
  if (threads == 1) {
    worker(0, n_rows);
    return;
  }
#if RCPP_PARALLEL_USE_TBB
  const int cores = tbb::this_task_arena::max_concurrency();
#else
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
#endif
  // Blocks of a few rows at least: blocks of one or two rows cost more in
  // scheduling, and in threads writing next to each other in the weights,
  // than cheap rows take to solve. Eight blocks per thread still let a
  // thread that drew slow rows leave the rest to the others.
  const std::size_t threads_used =
      static_cast<std::size_t>(std::max(1, threads > 0 ? threads : cores));
  const std::size_t automatic_grain =
      std::max<std::size_t>(1, n_rows / (8 * threads_used));
  const std::size_t grain = static_cast<std::size_t>(RcppParallel::resolveValue(
      "RCPP_PARALLEL_GRAIN_SIZE", automatic_grain, automatic_grain));
#if RCPP_PARALLEL_USE_TBB
  const bool plain_tbb =
      RcppParallel::internal::backend() ==
          RcppParallel::internal::BACKEND_TBB &&
      std::getenv("RCPP_PARALLEL_STACK_SIZE") == nullptr;
  if (plain_tbb) {
    const auto solve = [&worker, n_rows, grain] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_rows, grain),
                        [&worker](const tbb::blocked_range<std::size_t>& range) {
                          worker(range.begin(), range.end());
                        });
    };
    if (threads <= 0) {
      solve();
    } else {
      arena_of(threads).execute(solve);
    }
    return;
  }
#endif
  RcppParallel::parallelFor(0, n_rows, worker, grain, threads);
}

}  // namespace plomvex

#endif
