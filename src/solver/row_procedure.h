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
// whenever there is no shortcut or its solution does not match. A row type
// whose optimum is the greedy fill of its means may be settled from them
// before anything else is built (settle_max_mean). A row with NaN in its
// data, or without an accepted candidate, gets the setup's missing value in
// every cell.
//
// Built with PLOMVEX_FULL_ENUMERATION, every row takes the full search
// without shortcuts or screening: the reference the fast build must match.
#ifndef PLOMVEX_SOLVER_ROW_PROCEDURE_H
#define PLOMVEX_SOLVER_ROW_PROCEDURE_H

#include "solver/active_set.h"
#include "solver/bordered_system.h"
#include "solver/face_search.h"
#include "solver/free_set_screen.h"
#include "solver/line_memory.h"
#include "solver/max_magnitude.h"
#include "solver/mean_ties.h"
#include "solver/nonconvex_search.h"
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
#include <type_traits>
#include <utility>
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

// True when c w'Qw - r.w cannot overflow (and so is not NaN) for any n
// weights of magnitude at most `largest_weight`, whatever the order of the
// sums: every product and partial sum of w'Qw is at most n^2 |Q|max w^2 in
// magnitude, and of r.w at most n |r|max w, and both bounds are finite and
// far from the largest double. Q and r are finite when their magnitudes are.
// `sizes` holds the bounds on |Q|max and |r|max known without a scan.
inline bool objective_surely_finite(const ObjectiveTerms& terms, int n,
                                    double largest_weight, ObjectiveSizes sizes = {}) {
  constexpr double ceiling = 1e300;
  double size = 0;
  if (terms.q != nullptr) {
    const double q =
        sizes.q >= 0 ? sizes.q : max_magnitude(terms.q->memptr(), terms.q->n_elem);
    size += std::max(1.0, std::fabs(terms.c)) * (n * q) * (n * largest_weight) * largest_weight;
  }
  if (terms.r != nullptr) {
    const double r =
        sizes.r >= 0 ? sizes.r : max_magnitude(terms.r->memptr(), terms.r->n_elem);
    size += (n * r) * largest_weight;
  }
  return size <= ceiling;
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
    if (!candidate_feasible(solution)) return false;
    // A view of the weights, the first n entries of the solution.
    const arma::vec candidate_weights(const_cast<double*>(solution), n, false, true);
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

  // The certified path's first candidate, the shortcut's active set: true,
  // with the candidate recorded, exactly where try_mask_first() would accept
  // it and best_matches(expected, tol) would then hold, but without its
  // objective. A first candidate wins whatever its objective unless that is
  // NaN, and a settled row never reads it; the objective of weights that
  // match `expected` is finite where objective_surely_finite() says so
  // (DESIGN.md, "The certified row without its objective"). False, with
  // nothing recorded, otherwise: the caller then runs try_mask_first() as
  // before. `sizes` bounds |Q|max and |r|max of the objective where known.
  bool settle_first(std::uint32_t slack_mask, const arma::vec& expected, double tol,
                    ObjectiveSizes sizes = {}) {
    if (accepted_count_ != 0 || !layout_.admissible(slack_mask) ||
        !data_.possible_free_set(layout_.free_bits(slack_mask))) {
      return false;
    }
    poll();
    if (!solver_.solve_mask(slack_mask)) return false;
    const int n = layout_.n;
    const double* solution = solver_.weights();
    // candidate_feasible() and the match in one pass: false where either
    // fails, as each alone would say.
    const double* expected_weights = expected.memptr();
    double smallest = std::numeric_limits<double>::infinity();
    double largest = -smallest;
    double largest_weight = 0;
    bool match = true;
    for (int i = 0; i < n; ++i) {
      const double value = solution[i];
      if (value < smallest) smallest = value;
      if (value > largest) largest = value;
      match &= std::fabs(value - expected_weights[i]) <= tol;
      largest_weight = std::max(largest_weight, std::fabs(value));
    }
    if (!match || !in_box(smallest, largest) || !meets_required_mean(solution)) return false;
    if (!objective_surely_finite(data_.objective_terms(), n, largest_weight, sizes)) {
      return false;
    }
    if (!solver_.condition_ok()) return false;
    best_objective_ = std::numeric_limits<double>::quiet_NaN();  // never computed
    best_mask_ = slack_mask;
    for (int i = 0; i < n; ++i) best_weights_[i] = solution[i];
    ++accepted_count_;
    return true;
  }

  // True when a candidate was accepted and it is `expected`, up to `tol`.
  bool best_matches(const arma::vec& expected, double tol) const {
    if (accepted_count_ == 0) return false;
    for (int i = 0; i < layout_.n; ++i) {
      if (!(std::fabs(best_weights_[i] - expected[i]) <= tol)) return false;
    }
    return true;
  }

  // The best accepted candidate so far (for the restricted search).
  bool accepted() const { return accepted_count_ > 0; }
  const double* best_weights() const { return best_weights_.data(); }
  std::uint32_t best_mask() const { return best_mask_; }
  double best_objective() const { return best_objective_; }

  void reset() {
    accepted_count_ = 0;
    best_objective_ = std::numeric_limits<double>::infinity();
    best_mask_ = 0;
  }

  // Throws SearchStopped, now and then, once the rows are to stop: every
  // active set solved and every one the screen leaves open passes here, and
  // steps of other searches with the cost of `weight` solves.
  void poll(unsigned weight = 1) {
    if (control_ != nullptr) control_->poll_search(polls_, weight);
  }

  void write_result(const WeightsView& weights, std::size_t row, double missing) const {
    for (int i = 0; i < layout_.n; ++i) {
      weights.at(row, i) = accepted_count_ > 0 ? best_weights_[i] : missing;
    }
  }

 private:
  // Whether a solved active set's weights lie in the box and, with a target,
  // meet the required mean, to the tolerance: the test every accepted
  // candidate passes.
  bool candidate_feasible(const double* solution) const {
    const int n = layout_.n;
    return in_box(nan_skipping_min(solution, n), nan_skipping_max(solution, n)) &&
           meets_required_mean(solution);
  }
  // The box test on the smallest and largest weight (NaN passed over).
  bool in_box(double smallest, double largest) const {
    return smallest - lower_ >= -feasibility_tol && largest - upper_ <= feasibility_tol;
  }
  bool meets_required_mean(const double* solution) const {
    if (required_mean_.mu == nullptr) return true;
    const arma::vec weights(const_cast<double*>(solution), layout_.n, false, true);
    return required_mean_.target - arma::dot(*required_mean_.mu, weights) <= feasibility_tol;
  }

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


#ifndef PLOMVEX_FULL_ENUMERATION
// The direct path of the maximum mean: the greedy fill (the largest means at
// `upper`, one weight in between, the rest at `lower`) settles the row
// where no other active set can win or tie, and its free weight is what
// the row's own solve of the fill's active set gives, bit for bit; the box
// test and the match with the fill then pass as they would in the search.
// It takes exactly the rows the shortcut best_vertex() certifies, and
// writes the weights the full row procedure writes on them (DESIGN.md,
// "The maximum mean's direct path"). Any other row is left, unwritten, to
// the full row procedure.
//
// The condition test of that solve cannot fail on data of moderate size,
// so it is not run (DESIGN.md, the same section): the reciprocal condition
// of the vertex's reduced system is at least 1 / ((nm + n + 2)(2 + 4mn)).
static_assert(1 / ((max_assets * shortcut_data_limit + max_assets + 2) *
                   (2 + 4 * shortcut_data_limit * max_assets)) >
                  1e6 * smallest_reciprocal_condition,
              "the vertex's condition test must pass on moderate data");

// The weight the row's structured solve gives the free asset k of a fill
// whose other weights sit at the bounds in `pinned` (those of k unused): the
// operations of ReducedSolver::solve_mask on that active set, one by one.
// Its small system is the free weight's row and the budget's,
//   [ a  1 ]   a = mean k when k = 0 (the weight block's corner), else 0,
//   [ 1  0 ],
// with right-hand sides 0 - sum_j (weight block)_kj pinned_j and
// total - sum_j pinned_j, taken over the pinned assets in ascending order;
// LU with partial pivoting keeps row order when |a| >= 1 and swaps
// otherwise (SmallLu picks the first entry of largest magnitude). Nothing
// is reordered or fused, so the result has the same bits. Returns false
// where that factorisation meets a zero pivot.
inline bool vertex_free_weight(const double* mu, int n, int k, double total,
                               const double* pinned, double& weight) {
  double small_weight = 0;  // the free weight's right-hand side
  double small_budget = total;
  for (int j = 0; j < n; ++j) {
    if (j == k) continue;
    const double block = k == 0 ? mu[j] : (j == 0 ? mu[k] : 0.0);
    small_weight -= block * pinned[j];
    small_budget -= 1.0 * pinned[j];
  }
  const double a = k == 0 ? mu[0] : 0.0;
  if (1.0 > std::fabs(a)) {
    // Rows swapped: L = [1 0; a 1], U = [1 0; 0 1].
    double b0 = small_budget, b1 = small_weight;
    b1 -= a * b0;
    b1 /= 1.0;
    b0 -= 0.0 * b1;
    b0 /= 1.0;
    weight = b0;
    return true;
  }
  // No swap: L = [1 0; 1/a 1], U = [a 1; 0 -1/a].
  const double l = 1.0 / a;
  const double u11 = 0.0 - l * 1.0;
  if (u11 == 0) return false;
  double b0 = small_weight, b1 = small_budget;
  b1 -= l * b0;
  b1 /= u11;
  b0 -= 1.0 * b1;
  b0 /= a;
  weight = b0;
  return true;
}

// What the greedy fill looks like on every row of a call: the budget and
// the box alone decide how many assets reach `upper` and the weight left to
// the next one; the means only decide which assets those are. Worked out
// by the fill's own steps (one subtraction of the span per asset raised),
// so the partial weight has the bits the fill gives it.
struct FillShape {
  bool usable = false;  // whether the direct path may settle rows of the call
  int raised = 0;       // assets at `upper`
  bool partial = false;  // one asset in between
  double partial_weight = 0;
};

// Rows of a call the shortcut could not certify whatever their means are
// left unusable: a box too narrow, a single feasible point, a template too
// large, a partial weight too close to a bound (best_vertex() turns each of
// them away), and a fill with no asset above `lower` (a budget at n lower,
// the single point).
inline FillShape fill_shape(const BoxBudget& box, double template_size) {
  FillShape shape;
  const int n = box.n;
  const double span = box.upper - box.lower;
  if (n < 2 || !(span >= shortcut_span_floor) || box.single_point() ||
      !(template_size <= shortcut_data_limit) || !std::isfinite(box.lower) ||
      !std::isfinite(box.upper) || !std::isfinite(box.total)) {
    return shape;
  }
  double remaining = box.total - n * box.lower;
  for (int k = 0; k < n && remaining > 0; ++k) {
    if (remaining >= span) {
      ++shape.raised;
      remaining -= span;
    } else {
      shape.partial = true;
      shape.partial_weight = box.lower + remaining;
      remaining = 0;
    }
  }
  if (shape.raised == 0 && !shape.partial) return shape;
  if (shape.partial) {
    const double bound_gap = std::max(slack_margin * span, release_factor * feasibility_tol);
    if (shape.partial_weight - box.lower < bound_gap ||
        box.upper - shape.partial_weight < bound_gap) {
      return shape;
    }
  }
  shape.usable = true;
  return shape;
}

// Settles row `row` of a maximum-mean call from its means (an n_rows x n
// column-major matrix), as the row procedure would through best_vertex(): the
// fill certified by the same tests (the means finite and within
// shortcut_data_limit, not all zero; the raised assets' means clearly
// above the others', the partial weight's clearly between), its free
// weight from vertex_free_weight. Only the assets that fill the shape are
// sought: the K = raised (+ 1) largest means, ties in column order, kept in
// order by insertion as the stable sort would place them; every other mean
// only counts through the largest of them. Returns false, having written
// nothing, where it falls short.
inline bool settle_max_mean(const double* means, std::size_t n_rows, std::size_t row,
                            const BoxBudget& box, const FillShape& shape, double match_tol,
                            const WeightsView& weights) {
  const int n = box.n;
  double mu[max_assets], w[max_assets], top_mean[max_assets];
  int top_asset[max_assets];
  const int top_size = shape.raised + (shape.partial ? 1 : 0);
  double scale = 0;
  double largest_down = -HUGE_VAL;  // the largest mean outside the top
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const double value = means[row + static_cast<std::size_t>(i) * n_rows];
    const double size = std::fabs(value);
    // NaN fails too, and the row procedure marks its row missing.
    if (!(size <= shortcut_data_limit)) return false;
    if (size > scale) scale = size;
    mu[i] = value;
    int j;
    if (count < top_size) {
      j = count++;
    } else if (value > top_mean[top_size - 1]) {
      if (top_mean[top_size - 1] > largest_down) largest_down = top_mean[top_size - 1];
      j = top_size - 1;
    } else {
      if (value > largest_down) largest_down = value;
      continue;
    }
    while (j > 0 && top_mean[j - 1] < value) {
      top_mean[j] = top_mean[j - 1];
      top_asset[j] = top_asset[j - 1];
      --j;
    }
    top_mean[j] = value;
    top_asset[j] = i;
  }
  if (!(scale > 0)) return false;
  const int raised = shape.raised;
  const double smallest_up = raised > 0 ? top_mean[raised - 1] : HUGE_VAL;
  const double gap = tie_margin * scale;
  int k;
  if (shape.partial) {
    k = top_asset[raised];
    const double partial_mean = top_mean[raised];
    if (smallest_up - partial_mean < gap || partial_mean - largest_down < gap) return false;
  } else {
    if (smallest_up - largest_down < gap) return false;
    // The budget frees the raised asset of the smallest mean, the first
    // column among equal ones.
    int first = raised - 1;
    while (first > 0 && top_mean[first - 1] == top_mean[raised - 1]) --first;
    k = top_asset[first];
  }
  for (int i = 0; i < n; ++i) w[i] = box.lower;
  for (int j = 0; j < raised; ++j) w[top_asset[j]] = box.upper;
  double value;
  if (!vertex_free_weight(mu, n, k, box.total, w, value)) return false;
  // The box test and the match with the fill: the pinned weights are the
  // fill's own bounds and pass both; a NaN weight fails the match.
  const double fill = shape.partial ? shape.partial_weight : box.upper;
  if (!(value - box.lower >= -feasibility_tol) || !(value - box.upper <= feasibility_tol) ||
      !(std::fabs(value - fill) <= match_tol)) {
    return false;
  }
  w[k] = value;
  for (int i = 0; i < n; ++i) weights.at(row, i) = w[i];
  return true;
}
#endif

// Whether a row type declares `settles_by_vertex` true (problem_rows.h).
template <class Row, class = void>
struct SettlesByVertex : std::false_type {};
template <class Row>
struct SettlesByVertex<Row, decltype(void(Row::settles_by_vertex))>
    : std::integral_constant<bool, Row::settles_by_vertex> {};

// The restricted search (face_search.h) on a convex row: from the best
// candidate so far, or from the start of the proximal
// active-set method when there is none, solves every active set that can
// still win. True when it ran: the search then holds the full enumeration's
// winner; or when too many were left but the best candidate is proved an
// optimum on a flat face (optimum_on_flat_face). A linear objective (the
// maximum mean) takes the search of mean_ties.h instead. False, with nothing
// settled, on a weight block that is not symmetric or not convex within
// convexity_tolerance, or more than restricted_search_most_sets active sets
// left.
template <class Row>
bool restricted_search_row(const Row& data, RowSearch<Row>& search,
                           RowWorkspace& workspace, const BoxBudget& box) {
  const BorderLayout& layout = workspace.layout;
  const ObjectiveTerms terms = data.objective_terms();
  const RequiredMean required = data.required_mean();
  if (layout.target_row != (required.mu != nullptr)) return false;
  if (terms.q == nullptr) {
    // The maximum mean: a linear objective, -mu.w.
    if (terms.r == nullptr) return false;
    return mean_tie_search(
        search, layout, terms.r->memptr(), box.total, box.lower, box.upper, feasibility_tol,
        restricted_search_most_sets,
        [&data](std::uint32_t free_bits) { return data.possible_free_set(free_bits); },
        workspace.mean_ties);
  }
  const int n = layout.n;
  LineVector<double>& h = workspace.face_h;
  LineVector<double>& b = workspace.face_b;
  h.resize(static_cast<std::size_t>(n) * n);
  b.assign(n, 0.0);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      h[i + static_cast<std::size_t>(j) * n] = 2 * terms.c * (*terms.q)(i, j);
    }
    if (terms.r != nullptr) b[j] = (*terms.r)[j];
  }
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      if (h[i + static_cast<std::size_t>(j) * n] != h[j + static_cast<std::size_t>(i) * n]) {
        return false;
      }
    }
  }
  const double tau = convexity_shift(h.data(), n, workspace.face_scratch);
  if (tau < 0) return false;
  FaceRow row{n, h.data(), b.data(), box.total, box.lower, box.upper, feasibility_tol};
  if (required.mu != nullptr) {
    row.mu = required.mu->memptr();
    row.target = required.target;
  }
  if (!search.accepted() && proximal_active_set(row, workspace.proximal)) {
    try_start(search, layout, row, workspace.proximal, workspace.flat_start, workspace.flat);
  }
  const double sets = restrict_from_best(search, layout, row, tau, workspace.face_allowed,
                                         workspace.face_state);
  // More than a few left: where flat directions cause it the optimum is a
  // face, and a candidate proved optimal is a point of it; elsewhere the
  // optimum is one point and the search goes on, while it stays far cheaper
  // than the full one.
  if (sets > flat_face_most_sets &&
      optimum_on_flat_face(search, layout, row, workspace.face_scratch, workspace.face_state,
                           workspace.kkt)) {
    return true;
  }
  if (!(sets <= restricted_search_most_sets)) return false;
  search_allowed(search, layout, workspace.face_allowed, workspace.face_state);
  return true;
}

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
  const double template_size =
      std::max(max_magnitude(setup.kkt_template.memptr(), setup.kkt_template.n_elem),
               max_magnitude(setup.rhs_template.memptr(), setup.rhs_template.n_elem));
  // The workspace is taken at the first row that needs it: rows the direct
  // path settles use none.
  WorkspacePool::Lease lease(workspaces);
#ifndef PLOMVEX_FULL_ENUMERATION
  const bool direct = SettlesByVertex<Row>::value;
  const FillShape shape = direct ? fill_shape(box, template_size) : FillShape();
#endif
  // Rows settled without a search in a row since the last look at the
  // control: a look reads the clock (about 30 ns here), as much as a row
  // settled directly and a tenth of a certified row of two assets, so they
  // look every `quick_rows_per_look` rows (a few microseconds, at most a
  // hundred at 14 assets). A row that searched leaves the next row to look.
  constexpr unsigned quick_rows_per_look = 16;
  unsigned quick_run = 0;

  for (std::size_t row = begin; row < end; ++row) {
    if (control != nullptr && quick_run % quick_rows_per_look == 0 && control->stop_now()) {
      control->leave(row, end);
      return;
    }
#ifndef PLOMVEX_FULL_ENUMERATION
    if (direct && shape.usable &&
        settle_max_mean(inputs.means, inputs.n_rows, row, box, shape, match_tol, weights)) {
      ++quick_run;
      continue;
    }
#endif
    const Row data(inputs, row);
    if (data.has_nan()) {
      for (int i = 0; i < n_cols; ++i) weights.at(row, i) = setup.missing;
      ++quick_run;
      continue;
    }
    RowWorkspace& workspace = lease.get(n_cols, Row::target_row, box.lower, box.upper);
    const BorderLayout& layout = workspace.layout;
    ReducedSolver& solver = workspace.solver;
    FreeSetScreen& screen = workspace.screen;
    SearchBuffers& buffers = workspace.buffers;
    arma::mat& row_system = workspace.row_system;
    arma::vec& row_rhs = workspace.row_rhs;
    // Every row writes the same entries over the templates' zeros and
    // nothing else writes to the system: the templates are copied once, and
    // the row's scale is the larger of theirs and that of the entries
    // written, the maximum a scan of the whole system finds.
    if (!workspace.holds_template) {
      row_system = setup.kkt_template;
      row_rhs = setup.rhs_template;
      workspace.holds_template = true;
    }
    const double written_size = data.write(row_system, row_rhs);

    RowSearch<Row> search(data, row_system, row_rhs, layout, box.lower, box.upper,
                          solver, screen, buffers, control);
    bool quick = false;  // settled without a search
    try {
      const double data_size = std::max(template_size, written_size);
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
        quick = settled;
        if (!settled) search.reset();
      } else if (moderate) {
        workspace.shortcut_scratch.column_sums_known = false;
        workspace.shortcut_scratch.block_bounds_known = false;
        const ShortcutResult shortcut =
            data.shortcut(box, workspace.shortcut, workspace.shortcut_scratch);
        const ShortcutScratch& scratch = workspace.shortcut_scratch;
        if (scratch.optimum_order > 0) {
          solver.offer_factors(scratch.optimum_system.data(), scratch.optimum_order,
                               scratch.optimum_lu);
        }
        // The convex shortcut's h is the row's weight block, bit for bit.
        if (scratch.column_sums_known) solver.offer_weight_column_sums(scratch.column_sums.data());
        if (scratch.block_bounds_known) solver.offer_weight_block_bounds(scratch.block_bounds);
        switch (shortcut) {
          case ShortcutResult::no_solution:
            settled = true;
            break;
          case ShortcutResult::optimum: {
            const std::uint32_t mask = workspace.shortcut.slack_mask(layout);
            settled = search.settle_first(mask, workspace.shortcut.weights, match_tol,
                                          data.objective_sizes(data_size));
            // When it does not match, its candidate still competes.
            if (!settled) {
              settled = search.try_mask_first(mask) &&
                        search.best_matches(workspace.shortcut.weights, match_tol);
            }
            break;
          }
          case ShortcutResult::guess:
            search.try_mask_first(workspace.shortcut.slack_mask(layout));
            break;
          case ShortcutResult::none:
            break;
        }
        quick = settled;
        // Rows the shortcut cannot certify (a singular or ill-conditioned
        // weight block, a degenerate optimum): the active sets that can
        // still win, when they are few.
        if (!settled) settled = restricted_search_row(data, search, workspace, box);
        // Rows whose weight block is indefinite: the branch and bound.
        if (!settled) {
          settled = nonconvex_search_row(data, search, layout, workspace.nonconvex, box);
        }
      }
#endif
      if (!settled) search.try_all(data_size);
    } catch (const SearchStopped&) {
      // Only a control throws it (the test keeps the compiler from assuming
      // otherwise).
      if (control != nullptr) control->leave(row, end);
      return;
    }
    search.write_result(weights, row, setup.missing);
    quick_run = quick ? quick_run + 1 : 0;
  }
}

}  // namespace plomvex

#endif
