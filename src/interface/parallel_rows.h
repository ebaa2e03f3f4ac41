// The one row worker, and the dispatch that runs it on the threads
// RcppParallel::setThreadOptions() asks for.
//
// RcppParallel::parallelFor builds a new task arena on every call, which
// costs about a tenth of a millisecond: more than solving a few hundred
// small rows. When the call would use every core anyway, the rows go
// straight to TBB's default arena instead; with one thread they run here,
// in the calling thread. Any other setting (another thread count, a stack
// size, the tinythread backend) keeps RcppParallel's own path, so the
// options mean what they always mean. The weights do not depend on the
// path: every row is solved on its own.
#ifndef PLOMVEX_INTERFACE_PARALLEL_ROWS_H
#define PLOMVEX_INTERFACE_PARALLEL_ROWS_H

#include "solver/bordered_system.h"
#include "solver/problem_rows.h"
#include "solver/row_procedure.h"
#include "solver/row_workspace.h"

#include <RcppParallel.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <thread>

namespace plomvex {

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
  if (plain_tbb && (threads <= 0 || threads == cores)) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_rows, grain),
                      [&worker](const tbb::blocked_range<std::size_t>& range) {
                        worker(range.begin(), range.end());
                      });
    return;
  }
#endif
  RcppParallel::parallelFor(0, n_rows, worker, grain, threads);
}

// Solves rows of one problem: each block of rows RcppParallel hands it goes
// to the row procedure with a workspace from the pool. It holds nothing but
// references to the call's inputs, setup and weights.
template <class Row>
class RowWorker : public RcppParallel::Worker {
 public:
  RowWorker(const RowInputs& inputs, const RowSetup& setup, const WeightsView& weights)
      : inputs_(inputs), setup_(setup), weights_(weights) {}
  void operator()(std::size_t begin, std::size_t end) override {
    solve_rows<Row>(inputs_, setup_, weights_, begin, end, workspaces_);
  }

 private:
  const RowInputs& inputs_;
  const RowSetup& setup_;
  const WeightsView& weights_;
  WorkspacePool workspaces_;  // one per thread, reused by its blocks of rows
};

// Solves every row of `inputs` into `weights`.
template <class Row>
void solve_all_rows(const RowInputs& inputs, const RowSetup& setup,
                    const WeightsView& weights) {
  RowWorker<Row> worker(inputs, setup, weights);
  parallel_rows(inputs.n_rows, worker);
}

}  // namespace plomvex

#endif
