// The one row worker, and the dispatch that runs it on the threads
// RcppParallel::setThreadOptions() asks for, in two phases so that an
// interrupt can stop any call.
//
// A call's first moments (rows_on_caller) run on the calling thread, the R
// thread, as they always did: a short call costs nothing more. Rows not
// started by that deadline go to a thread of their own, which may share
// them with more threads, while the R thread looks for an interrupt
// (interface/interruptible.h). A row being searched at the deadline runs on
// for up to search_grace_on_caller; only one that outlasts it is left too,
// and started again from scratch. Every row is solved whole by one search,
// in one phase or the other, so the weights do not depend on where the
// deadline fell.
//
// Each phase hands its rows to the threads through parallel_rows()
// (interface/thread_dispatch.h).
#ifndef PLOMVEX_INTERFACE_PARALLEL_ROWS_H
#define PLOMVEX_INTERFACE_PARALLEL_ROWS_H

#include "interface/interruptible.h"
#include "interface/thread_dispatch.h"
#include "solver/bordered_system.h"
#include "solver/problem_rows.h"
#include "solver/row_control.h"
#include "solver/row_procedure.h"
#include "solver/row_workspace.h"

#include <RcppParallel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

namespace plomvex {

// The workspaces one call leaves for the next: a call then builds none for
// the threads the call before had.
inline SpareWorkspaces& spares_between_calls() {
  static SpareWorkspaces spares;
  return spares;
}

// Solves rows of one problem: each block of rows RcppParallel hands it goes
// to the row procedure with a workspace from the pool, under the call's
// control. It holds nothing but references to the call's inputs, setup,
// weights and control.
template <class Row>
class RowWorker : public RcppParallel::Worker {
 public:
  RowWorker(const RowInputs& inputs, const RowSetup& setup,
            const WeightsView& weights, RowControl& control)
      : inputs_(inputs), setup_(setup), weights_(weights), control_(control),
        workspaces_(spares_between_calls()) {}
  void operator()(std::size_t begin, std::size_t end) override {
    solve_rows<Row>(inputs_, setup_, weights_, begin, end, workspaces_, &control_);
  }

 private:
  const RowInputs& inputs_;
  const RowSetup& setup_;
  const WeightsView& weights_;
  RowControl& control_;
  WorkspacePool workspaces_;  // one per thread, reused by its blocks of rows
};

// The rows of a list of ranges, numbered one after the other: block
// [begin, end) of this numbering is handed to `rows` range by range.
class RangesWorker : public RcppParallel::Worker {
 public:
  RangesWorker(RcppParallel::Worker& rows,
               const std::vector<RowControl::Range>& ranges)
      : rows_(rows), ranges_(ranges), starts_(ranges.size() + 1, 0) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      starts_[i + 1] = starts_[i] + (ranges[i].second - ranges[i].first);
    }
  }
  std::size_t size() const { return starts_.back(); }
  void operator()(std::size_t begin, std::size_t end) override {
    std::size_t i = static_cast<std::size_t>(
        std::upper_bound(starts_.begin(), starts_.end(), begin) -
        starts_.begin() - 1);
    while (begin < end) {
      const std::size_t stop = std::min(end, starts_[i + 1]);
      const std::size_t first = ranges_[i].first + (begin - starts_[i]);
      rows_(first, first + (stop - begin));
      begin = stop;
      ++i;
    }
  }

 private:
  RcppParallel::Worker& rows_;
  const std::vector<RowControl::Range>& ranges_;
  std::vector<std::size_t> starts_;  // of each range in the numbering; total last
};

// How long a call runs on the calling thread before its rows move off it:
// long enough that moving is a small part of any call that moves, short
// next to the half second an interrupt may take. Moving costs about a
// tenth of a millisecond here, most of it two threads waking (the one the
// rows move to, then the R thread at the end); at 5 ms it took two-thread
// calls of 4,000 rows at 14 assets, 5 to 6 ms, 2 to 3% of their time.
constexpr std::chrono::milliseconds rows_on_caller{50};

// How long a row under way at that deadline may run on there: a slow row
// (tens of milliseconds: an indefinite weight block) started again from
// scratch elsewhere would lose all its work so far, and with it, in calls of
// a few rows, up to half the call's time. An interrupt waits for it: still
// short next to the half second.
constexpr std::chrono::milliseconds search_grace_on_caller{100};

// Solves every row of `inputs` into `weights`. Throws
// Rcpp::internal::InterruptedException when R was interrupted.
template <class Row>
void solve_all_rows(const RowInputs& inputs, const RowSetup& setup,
                    const WeightsView& weights) {
  std::atomic<bool> stop{false};
  RowControl control(stop);
  RowWorker<Row> worker(inputs, setup, weights, control);
  control.set_deadline(RowControl::Clock::now() + rows_on_caller, search_grace_on_caller);
  parallel_rows(inputs.n_rows, worker);
  const std::vector<RowControl::Range> left = control.take_left();
  if (left.empty()) return;
  control.clear_deadline();
  RangesWorker rest(worker, left);
  run_interruptible(stop, [&rest] { parallel_rows(rest.size(), rest); });
}

}  // namespace plomvex

#endif
