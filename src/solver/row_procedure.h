// The row procedure every thread runs. For each row it writes the row's data
// into a copy of the bordered system and looks for the best active set: each
// optional row (a bound, or the target row) is either kept, and then holds as
// an equality, or left out. Bit j of `slack_mask` set means optional row j is
// left out. Each reduced system that can be solved reliably gives a
// candidate; candidates inside the box (and meeting any extra test) compete
// on the problem's objective, and on equal objectives the larger mask wins.
// A row without an accepted candidate becomes a row of NA.
//
// Active sets whose reduced system is singular by construction are never
// tried: those that keep both bounds of one asset (two equal rows), and those
// that keep more constraint rows than there are assets. Rounding can let an
// LU "solve" such a system, and its solution is then meaningless.
//
// Each problem supplies a row type (problem_rows.h says what it provides).
// A shortcut's active set is solved like any other; the full search runs
// whenever there is no shortcut or its solution does not match. A row with
// NaN in its data, or without an accepted candidate, gets the setup's
// missing value in every cell.
//
// Built with PLOMVEX_FULL_ENUMERATION, every row takes the full search
// without shortcuts or screening: the reference the fast build must match.
#ifndef PLOMVEX_SOLVER_ROW_PROCEDURE_H
#define PLOMVEX_SOLVER_ROW_PROCEDURE_H

#include "solver/active_set.h"
#include "solver/bordered_system.h"
#include "solver/free_set_screen.h"
#include "solver/line_memory.h"
#include "solver/max_magnitude.h"
#include "solver/objective_bound.h"
#include "solver/reduced_solve.h"
#include "solver/row_control.h"
#include "solver/row_workspace.h"
#include "solver/shortcut.h"
#include "solver/tolerances.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace plomvex {

// Smallest and largest entry, NaN entries skipped (an all-NaN vector gives
// +Inf and -Inf; its NaN objective turns it away later).
inline double nan_skipping_min(const double* values, int n) {
  double smallest = std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; ++i) if (values[i] < smallest) smallest = values[i];
  return smallest;
}

inline double nan_skipping_max(const double* values, int n) {
  double largest = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; ++i) if (values[i] > largest) largest = values[i];
  return largest;
}

// Tries active sets of one row and remembers the winner so far.
template <class RowData>
class RowSearch {
 public:
  RowSearch(const RowData& data, const arma::mat& row_system,
            const arma::vec& row_rhs, const BorderLayout& layout,
            double lower, double upper, ReducedSolver& solver,
            FreeSetScreen& screen, SearchBuffers& buffers,
            const RowControl* control = nullptr)
      : data_(data), row_system_(row_system), row_rhs_(row_rhs),
        layout_(layout), lower_(lower), upper_(upper), solver_(solver),
        screen_(screen), best_weights_(buffers.best_weights), screen_weights_(buffers.screen_weights),
        queue_(buffers.queue), required_mean_(data.required_mean()),
        control_(control) {}

  // Solves the active set `slack_mask` and lets its candidate compete.
  // Returns true when the candidate was accepted (whether or not it won).
  bool try_mask(std::uint32_t slack_mask) {
    poll();
    if (!solver_.solve_mask(slack_mask)) return false;
    const int n = layout_.n;
    const double* solution = solver_.weights();
    if (!(nan_skipping_min(solution, n) - lower_ >= -feasibility_tol)) return false;
    if (!(nan_skipping_max(solution, n) - upper_ <= feasibility_tol)) return false;
    // A view of the weights, the first n entries of the solution.
    const arma::vec candidate_weights(const_cast<double*>(solution), n, false, true);
    if (required_mean_.mu != nullptr &&
        !(required_mean_.target - arma::dot(*required_mean_.mu, candidate_weights) <=
          feasibility_tol)) {
      return false;
    }
    const double objective = data_.objective(candidate_weights);
    if (std::isnan(objective)) return false;
    const bool wins = accepted_count_ == 0 || objective < best_objective_ ||
                      (objective == best_objective_ && slack_mask > best_mask_);
    // A candidate that cannot win only matters through the count of accepted
    // candidates, and that count only matters while it is zero: its
    // condition estimate changes nothing and is not computed.
    if (!wins) return true;
    // Only now, with every other test passed, does the solve's reliability
    // matter.
    if (!solver_.condition_ok()) return false;
    best_objective_ = objective;
    best_mask_ = slack_mask;
    for (int i = 0; i < n; ++i) best_weights_[i] = solution[i];
    ++accepted_count_;
    return true;
  }

  // Tries every active set that is not singular by construction (in the
  // fast build, every one that the free-set screen cannot turn away).
  // `data_size` is the largest magnitude in the row's system.
  void try_all(double data_size) {
    const auto possible = [this](std::uint32_t free_bits) {
      return data_.possible_free_set(free_bits);
    };
#ifdef PLOMVEX_FULL_ENUMERATION
    (void)data_size;
    layout_.for_each_admissible_mask([this, &possible](std::uint32_t mask) {
      if (possible(layout_.free_bits(mask))) try_mask(mask);
    });
#else
    // With moderate data, active sets the screen judged wait in a queue with
    // a lower bound on their objective; they are solved from the lowest bound
    // up, and those whose bound exceeds the best accepted objective cannot
    // win (not even a tie) and are never solved. The screen's radius holds
    // for the small system; the full one adds the bound rows and the
    // couplings to the pinned weights, which can magnify its rounding by up
    // to the square of (3 + n * data size).
    const bool rank_by_objective = data_size <= shortcut_data_limit;
    const double magnification =
        std::pow(3 + layout_.n * std::max(1.0, data_size), 2);
    queue_.clear();
    const ObjectiveCut cut{data_.objective_terms(), &best_objective_,
                           best_weights_.data(), magnification, required_mean_};
    screen_.for_each_open_mask(
        row_system_.memptr(), row_rhs_.memptr(), possible,
        [this, rank_by_objective, magnification](
            std::uint32_t mask, const double* free_weights, double radius) {
          poll();
          if (!rank_by_objective || free_weights == nullptr) {
            try_mask(mask);
            return;
          }
          const double floor =
              objective_floor(mask, free_weights, radius * magnification);
          // Already beaten: it could not win, not even a tie.
          if (accepted_count_ > 0 && floor > best_objective_) return;
          queue_.push_back({floor, mask});
          // Solving the queue now and then gives the cuts a best objective
          // to work with: early while there is none, less often after.
          if (queue_.size() >= (accepted_count_ > 0 ? queue_capacity : first_queue)) {
            solve_queue();
          }
        },
        rank_by_objective ? &cut : nullptr);
    solve_queue();
#endif
  }

  // Lets active set `slack_mask` compete before the full search, when the
  // full enumeration would try it too: a good candidate found first lets the
  // search leave unsolved every active set that cannot beat it. The full
  // search then tries the others; the winner is the one it would find alone.
  // Returns true when the candidate was accepted.
  bool try_mask_first(std::uint32_t slack_mask) {
    return layout_.admissible(slack_mask) &&
           data_.possible_free_set(layout_.free_bits(slack_mask)) &&
           try_mask(slack_mask);
  }

  // True when a candidate was accepted and it is `expected`, up to `tol`.
  bool best_matches(const arma::vec& expected, double tol) const {
    if (accepted_count_ == 0) return false;
    for (int i = 0; i < layout_.n; ++i) {
      if (!(std::fabs(best_weights_[i] - expected[i]) <= tol)) return false;
    }
    return true;
  }

  void reset() {
    accepted_count_ = 0;
    best_objective_ = std::numeric_limits<double>::infinity();
    best_mask_ = 0;
  }

  void write_result(const WeightsView& weights, std::size_t row, double missing) const {
    for (int i = 0; i < layout_.n; ++i) {
      weights.at(row, i) = accepted_count_ > 0 ? best_weights_[i] : missing;
    }
  }

 private:
  using Queued = SearchBuffers::Queued;
  static constexpr std::size_t queue_capacity = 1u << 16;
  static constexpr std::size_t first_queue = 1u << 8;

  // The lowest objective the full solve of `slack_mask` can give, from the
  // screen's weights (within `radius` of the full solve's); -Inf when that
  // cannot be told.
  double objective_floor(std::uint32_t slack_mask, const double* free_weights,
                         double radius) {
    const LineVector<int>& free_assets = screen_.free_assets();
    std::size_t next_free = 0;
    for (int i = 0; i < layout_.n; ++i) {
      if (next_free < free_assets.size() && free_assets[next_free] == i) {
        screen_weights_[i] = free_weights[next_free++];
      } else {
        screen_weights_[i] =
            ((slack_mask >> layout_.lower_bit(i)) & 1u) == 0 ? lower_ : upper_;
      }
    }
    const double floor =
        plomvex::objective_floor(data_.objective_terms(), screen_weights_, radius);
    return std::isnan(floor) ? -std::numeric_limits<double>::infinity() : floor;
  }

  // Throws SearchStopped, now and then, once the rows are to stop: every
  // active set solved and every one the screen leaves open passes here.
  void poll() {
    if (control_ != nullptr) control_->poll_search(polls_);
  }

  void solve_queue() {
    std::sort(queue_.begin(), queue_.end(), [](const Queued& a, const Queued& b) {
      return a.objective_floor < b.objective_floor;
    });
    for (const Queued& entry : queue_) {
      if (accepted_count_ > 0 && entry.objective_floor > best_objective_) break;
      try_mask(entry.slack_mask);
    }
    queue_.clear();
  }

  const RowData& data_;
  const arma::mat& row_system_;
  const arma::vec& row_rhs_;
  const BorderLayout& layout_;
  const double lower_;
  const double upper_;
  ReducedSolver& solver_;
  FreeSetScreen& screen_;
  LineVector<double>& best_weights_;
  arma::vec& screen_weights_;
  LineVector<Queued>& queue_;
  const RequiredMean required_mean_;  // the one test beyond the box
  double best_objective_ = std::numeric_limits<double>::infinity();
  std::uint32_t best_mask_ = 0;
  int accepted_count_ = 0;
  const RowControl* control_;
  unsigned polls_ = 0;
};


// Solves rows [begin, end) of a call into `weights`, with a workspace from
// `workspaces`. With a `control`, the rows stop when it says so: the rows
// not solved, the one whose search was stopped among them, are handed to
// control->leave(), and their weights are not written.
template <class Row>
void solve_rows(const RowInputs& inputs, const RowSetup& setup,
                const WeightsView& weights, std::size_t begin, std::size_t end,
                WorkspacePool& workspaces, RowControl* control = nullptr) {
  const BoxBudget& box = setup.box;
  const int n_cols = box.n;
  const double match_tol =
      shortcut_match_tol * std::max({1.0, box.upper - box.lower, std::fabs(box.total)});
  const WorkspacePool::Lease lease(workspaces, n_cols, Row::target_row, box.lower,
                                   box.upper);
  RowWorkspace& workspace = *lease;
  const BorderLayout& layout = workspace.layout;
  ReducedSolver& solver = workspace.solver;
  FreeSetScreen& screen = workspace.screen;
  SearchBuffers& buffers = workspace.buffers;
  arma::mat& row_system = workspace.row_system;
  arma::vec& row_rhs = workspace.row_rhs;

  for (std::size_t row = begin; row < end; ++row) {
    if (control != nullptr && control->stop_now()) {
      control->leave(row, end);
      return;
    }
    const Row data(inputs, row);
    if (data.has_nan()) {
      for (int i = 0; i < n_cols; ++i) weights.at(row, i) = setup.missing;
      continue;
    }
    row_system = setup.kkt_template;
    row_rhs = setup.rhs_template;
    data.write(row_system, row_rhs);

    RowSearch<Row> search(data, row_system, row_rhs,
                                                layout, box.lower, box.upper,
                                                solver, screen, buffers, control);
    try {
      const double data_size =
          std::max(max_magnitude(row_system.memptr(), row_system.n_elem),
                   max_magnitude(row_rhs.memptr(), row_rhs.n_elem));
      // With data of large magnitude, rounding decides which candidates pass:
      // those rows take the dense solve, whose rounding is the one R's own
      // solve() has.
      const bool moderate = data_size <= shortcut_data_limit;
      solver.start_row(row_system.memptr(), row_rhs.memptr(), !moderate);
      bool settled = false;
#ifdef PLOMVEX_FULL_ENUMERATION
      (void)match_tol;
#else
      // There, too, rounding alone moves candidates by more than the
      // acceptance tolerance, and which of several near-copies of the optimum
      // wins is decided by rounding: only the full search can tell.
      if (moderate && box.single_point()) {
        // Every weight is forced to the same bound: try that point alone.
        settled = search.try_mask(single_point_mask(layout, box)) &&
                  search.best_matches(single_point_weights(box), match_tol);
        if (!settled) search.reset();
      } else if (moderate) {
        switch (data.shortcut(box, workspace.shortcut, workspace.shortcut_scratch)) {
          case ShortcutResult::no_solution:
            settled = true;
            break;
          case ShortcutResult::optimum:
            // When it does not match, its candidate still competes.
            settled = search.try_mask_first(workspace.shortcut.slack_mask(layout)) &&
                      search.best_matches(workspace.shortcut.weights, match_tol);
            break;
          case ShortcutResult::guess:
            search.try_mask_first(workspace.shortcut.slack_mask(layout));
            break;
          case ShortcutResult::none:
            break;
        }
      }
#endif
      if (!settled) search.try_all(data_size);
    } catch (const SearchStopped&) {
      control->leave(row, end);
      return;
    }
    search.write_result(weights, row, setup.missing);
  }
}

}  // namespace plomvex

#endif
