// What a thread needs to solve rows besides the rows themselves, and the
// pool that lends it to each block of rows.
#ifndef PLOMVEX_SOLVER_ROW_WORKSPACE_H
#define PLOMVEX_SOLVER_ROW_WORKSPACE_H

#include "solver/active_set.h"
#include "solver/armadillo.h"
#include "solver/face_search.h"
#include "solver/mean_ties.h"
#include "solver/free_set_screen.h"
#include "solver/line_memory.h"
#include "solver/nonconvex_search.h"
#include "solver/reduced_solve.h"
#include "solver/shortcut.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace plomvex {

// The weights a call returns: n_rows x n, column-major (R's layout), each
// row written by the thread that solves it.
struct WeightsView {
  double* data;
  std::size_t n_rows;
  double& at(std::size_t row, int col) const { return data[row + col * n_rows]; }
};

// Working storage of the search, part of each workspace
// and reused by every row.
struct SearchBuffers {
  struct Queued {
    double objective_floor;
    std::uint32_t slack_mask;
  };
  explicit SearchBuffers(const BorderLayout& layout)
      : best_weights(layout.n), screen_weights(layout.n) {}
  LineVector<double> best_weights;
  arma::vec screen_weights;
  LineVector<Queued> queue;
};

// What solving rows needs besides the row itself. Blocks of rows can be a
// handful of rows each, so it is built once per thread of a call rather than
// once per block, and those of a call are kept for the next
// (SpareWorkspaces).
// Allocated on lines of its own, like every buffer it holds (line_memory.h).
struct RowWorkspace : OnOwnLines {
  RowWorkspace(int n_cols, bool target_row, double lower, double upper)
      : layout(n_cols, target_row), solver(layout),
        screen(layout, lower, upper, solver), buffers(layout),
        shortcut_scratch(n_cols),
        system_memory(static_cast<std::size_t>(layout.order) * layout.order),
        rhs_memory(layout.order),
        row_system(system_memory.data(), layout.order, layout.order, false, true),
        row_rhs(rhs_memory.data(), layout.order, false, true), lower(lower), upper(upper) {}
  RowWorkspace(const RowWorkspace&) = delete;
  RowWorkspace& operator=(const RowWorkspace&) = delete;

  // Whether it was built for these rows: the screen holds the box, so the
  // bounds must be the same bits (0 and -0 differ).
  bool fits(int n_cols, bool target_row, double lower_bound, double upper_bound) const {
    return layout.n == n_cols && layout.target_row == target_row &&
           std::memcmp(&lower, &lower_bound, sizeof lower) == 0 &&
           std::memcmp(&upper, &upper_bound, sizeof upper) == 0;
  }

  const BorderLayout layout;  // the solver and the screen refer to it
  ReducedSolver solver;
  FreeSetScreen screen;
  SearchBuffers buffers;
  ShortcutScratch shortcut_scratch;
  LineVector<double> system_memory;
  LineVector<double> rhs_memory;
  // The row's bordered system, over the memory above (fixed size).
  arma::mat row_system;
  arma::vec row_rhs;
  ShortcutAnswer shortcut;
  // row_system and row_rhs hold the templates with some row's data written
  // in (their memory starts as zeros).
  bool holds_template = false;
  // The restricted search on convex rows (face_search.h): the row's H and
  // b, the start's scratch, the states allowed per asset.
  LineVector<double> face_h;
  LineVector<double> face_b;
  std::vector<double> face_scratch;
  ProximalScratch proximal;
  ProximalScratch flat_start;
  FlatScratch flat;
  KktReading kkt;
  MeanTieScratch mean_ties;
  AllowedStates face_allowed;
  std::vector<int> face_state;
  // The branch and bound on non-convex rows.
  NonconvexScratch nonconvex;
  // The bounds it was built for (fits()), and the next idle workspace of a
  // pool (WorkspacePool); last, so the working members keep their places.
  const double lower;
  const double upper;
  std::unique_ptr<RowWorkspace> next_idle;
};

// The workspaces kept from one pool to the next: building a workspace
// allocates some sixty buffers, which was a quarter of the time of a call of
// one row, and calls on two threads built one for their second thread every
// time. A pool leaves there the workspaces it used, in place of those kept
// before, so what stays allocated between pools is the working storage of
// the threads of the last call that used any.
class SpareWorkspaces {
 public:
  // A workspace kept that was built for these rows; null when none was
  // (those kept stay).
  std::unique_ptr<RowWorkspace> take(int n_cols, bool target_row, double lower,
                                     double upper) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      if ((*it)->fits(n_cols, target_row, lower, upper)) {
        std::unique_ptr<RowWorkspace> workspace = std::move(*it);
        spares_.erase(it);
        return workspace;
      }
    }
    return nullptr;
  }

  // Keeps `idle` and the workspaces linked to it (through next_idle) in
  // place of those kept so far.
  void keep(std::unique_ptr<RowWorkspace> idle) {
    std::vector<std::unique_ptr<RowWorkspace>> kept;
    while (idle) {
      std::unique_ptr<RowWorkspace> next = std::move(idle->next_idle);
      // The next pool's rows may have another budget: its template is
      // copied in afresh.
      idle->holds_template = false;
      kept.push_back(std::move(idle));
      idle = std::move(next);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      spares_.swap(kept);
    }
    // Those kept before are freed here, outside the lock.
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<RowWorkspace>> spares_;
};

// Lends each block of rows a workspace no other block is using: no more are
// ever built than blocks run at once. Every row is solved from its own data
// alone, so which workspace a block gets, and which rows it solved before,
// does not change its weights. With spares, a workspace kept there is lent
// before any is built, and the pool's are left there at the end.
class WorkspacePool {
 public:
  WorkspacePool() = default;
  explicit WorkspacePool(SpareWorkspaces& spares) : spares_(&spares) {}
  WorkspacePool(const WorkspacePool&) = delete;
  WorkspacePool& operator=(const WorkspacePool&) = delete;
  ~WorkspacePool() {
    if (spares_ != nullptr && idle_) spares_->keep(std::move(idle_));
  }

  // Holds a workspace for one block of rows, from the first time it is
  // asked for one, and gives it back at the end.
  class Lease {
   public:
    explicit Lease(WorkspacePool& pool) : pool_(pool) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (workspace_) pool_.give_back(std::move(workspace_));
    }
    RowWorkspace& get(int n_cols, bool target_row, double lower, double upper) {
      if (!workspace_) workspace_ = pool_.take(n_cols, target_row, lower, upper);
      return *workspace_;
    }

   private:
    WorkspacePool& pool_;
    std::unique_ptr<RowWorkspace> workspace_;
  };

 private:
  std::unique_ptr<RowWorkspace> take(int n_cols, bool target_row, double lower,
                                     double upper) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_) return pop_idle();
      if (spares_ != nullptr && !spares_exhausted_) {
        std::unique_ptr<RowWorkspace> workspace =
            spares_->take(n_cols, target_row, lower, upper);
        if (workspace) return workspace;
        spares_exhausted_ = true;
      }
    }
    return std::unique_ptr<RowWorkspace>(
        new RowWorkspace(n_cols, target_row, lower, upper));
  }

  void give_back(std::unique_ptr<RowWorkspace> workspace) {
    std::lock_guard<std::mutex> lock(mutex_);
    workspace->next_idle = std::move(idle_);
    idle_ = std::move(workspace);
  }

  std::unique_ptr<RowWorkspace> pop_idle() {
    std::unique_ptr<RowWorkspace> workspace = std::move(idle_);
    idle_ = std::move(workspace->next_idle);
    return workspace;
  }

  SpareWorkspaces* spares_ = nullptr;
  bool spares_exhausted_ = false;  // none left for these rows: no more asking
  std::mutex mutex_;
  // The idle workspaces, linked through next_idle: a call of a few rows
  // then allocates nothing to hold them.
  std::unique_ptr<RowWorkspace> idle_;
};

}  // namespace plomvex

#endif
