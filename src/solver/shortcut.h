// Shortcuts to the winning active set. The search over active sets keeps the
// candidate with the smallest objective; for most rows that winner can be
// found directly, by the classical method for the problem, and then only its
// own active set needs to be solved. A shortcut is offered only when the
// optimum is unique with a clear margin: bounds either clearly active (a
// multiplier well away from zero) or clearly slack, no near-ties between
// assets, and a strictly convex quadratic. Anything closer than that is left
// to the full search, so the result is the one the full search gives.
#ifndef PLOMVEX_SOLVER_SHORTCUT_H
#define PLOMVEX_SOLVER_SHORTCUT_H

#include "solver/active_set.h"
#include "solver/armadillo.h"
#include "solver/bordered_system.h"
#include "solver/line_memory.h"
#include "solver/reduced_solve.h"
#include "solver/small_lu.h"

#include <algorithm>
#include <cstdint>

namespace plomvex {

// What a shortcut found: the active set of a clear, unique optimum; the
// certainty that nothing is feasible; an active set close to the optimum but
// without the margins that make it certain (worth solving first: a good
// candidate lets the full search leave more active sets unsolved); or
// nothing.
enum class ShortcutResult { none, optimum, no_solution, guess };

// Where the optimum sits: per asset free, at its lower or at its upper bound,
// and whether the target row holds as an equality.
struct ShortcutAnswer {
  enum State : unsigned char { free_weight, at_lower, at_upper };
  LineVector<State> state;
  bool target_active = false;
  arma::vec weights;  // the optimum, to check the solved active set against

  std::uint32_t slack_mask(const BorderLayout& layout) const;
};

// Working storage of the shortcuts, kept from row to row so that rows do
// not allocate.
struct ShortcutScratch {
  explicit ShortcutScratch(int n)
      : lu(n + 2), factor_memory(static_cast<std::size_t>(n) * n),
        scaled_memory(static_cast<std::size_t>(n) * n),
        factor(factor_memory.data(), n, n, false, true),
        scaled(scaled_memory.data(), n, n, false, true), optimum_lu(n + 2) {}
  ShortcutScratch(const ShortcutScratch&) = delete;
  ShortcutScratch& operator=(const ShortcutScratch&) = delete;
  SmallLu lu;  // the working-set systems: free weights, budget, target
  LineVector<arma::uword> order;
  LineVector<ShortcutAnswer::State> working_state;
  LineVector<ShortcutAnswer::State> guessed_state;  // a guess before its switches
  LineVector<arma::uword> free_set;
  LineVector<arma::uword> fixed_set;
  LineVector<double> working_system;
  LineVector<double> working_rhs;
  LineVector<int> face;
  LineVector<double> direction;
  LineVector<double> inverse_diagonal;
  // The certificate's inverse of the Cholesky factor (its upper triangle),
  // and the factor's reciprocal pivots (made by the factorisation, read by
  // its solves and the certificate).
  LineVector<double> factor_inverse;
  LineVector<double> factor_reciprocal;
  LineVector<unsigned char> anchor;
  // The convex shortcut's Cholesky factor of H, and lambda Sigma for the
  // utility's shortcut: n x n, over memory on lines of their own.
  LineVector<double> factor_memory;
  LineVector<double> scaled_memory;
  arma::mat factor;
  arma::mat scaled;
  // The convex shortcut's last working-set system (order optimum_order,
  // 0 when there is none for this row) and its factors: the small system
  // the row's reduced solve of that active set builds (ReducedSolver::
  // offer_factors).
  int optimum_order = 0;
  LineVector<double> optimum_system;
  SmallLu optimum_lu;
  // The convex shortcut's last optimum, where it starts the next row: the
  // weights' states and the target row's, and whether there was a target.
  LineVector<ShortcutAnswer::State> previous_state;
  bool previous_target_active = false;
  bool previous_has_target = false;
  // The minimum under the budget (and the target) alone, this row's and the
  // last row's, which tell whether the last optimum is worth starting from;
  // three solves' room beside them.
  LineVector<double> plane_minimum;
  LineVector<double> previous_plane_minimum;
  LineVector<double> plane_solves;
  // sum_j |h_ij| |w_j| at the shortcut's optimum w, for each i.
  LineVector<double> gradient_sizes;
  // The column sums of |h| from the convex shortcut's margins, each summed
  // down its column in order (the row's reduced solve takes them, see
  // ReducedSolver::offer_weight_column_sums); valid while
  // `column_sums_known`, which the row procedure clears before each row's
  // shortcut.
  LineVector<double> column_sums;
  bool column_sums_known = false;
  // Bounds on the weight block h from the convex shortcut (the inverse's
  // from its Cholesky factor, see no_rival_within_tolerance; the column
  // sums' its curvature cap), for the row's condition tests
  // (ReducedSolver::offer_weight_block_bounds); valid while
  // `block_bounds_known`, which the row procedure clears before each row's
  // shortcut.
  WeightBlockBounds block_bounds;
  bool block_bounds_known = false;
  // The greedy fill of the means (target_out_of_reach(), and the start of
  // convex_optimum()'s method under a target).
  arma::vec mean_vertex;
};

// a . b over n entries as two running sums, of the even and of the odd
// entries, added at the end: the sums a dot product of armadillo makes at
// these sizes, without its checks and calls.
inline double paired_dot(const double* a, const double* b, int n) {
  double even = 0, odd = 0;
  int i = 0;
  for (; i + 1 < n; i += 2) {
    even += a[i] * b[i];
    odd += a[i + 1] * b[i + 1];
  }
  if (i < n) even += a[i] * b[i];
  return even + odd;
}

// The smallest and largest of n >= 1 values (NaN among them not looked for).
inline void value_range(const double* values, int n, double& smallest, double& largest) {
  smallest = largest = values[0];
  for (int i = 1; i < n; ++i) {
    smallest = std::min(smallest, values[i]);
    largest = std::max(largest, values[i]);
  }
}

// The active set and weights of the single feasible point: asset 0 free,
// the others at the bound the budget forces.
std::uint32_t single_point_mask(const BorderLayout& layout, const BoxBudget& box);
arma::vec single_point_weights(const BoxBudget& box);

// Greedy fill: every weight at `lower`, then the assets with the largest r_i
// raised to `upper` in turn until the budget is spent. `partial` is the one
// asset left in between, or -1. `order` lends its storage.
arma::vec greedy_vertex(const arma::rowvec& r, const BoxBudget& box,
                        LineVector<arma::uword>& order, int& partial);

// The greedy fill of the means into scratch.mean_vertex; returns its mean,
// the best the box and budget reach.
double best_mean_vertex(const arma::rowvec& mu, const BoxBudget& box,
                        ShortcutScratch& scratch);

// The vertex that maximises r . w over the box and the budget.
ShortcutResult best_vertex(const arma::rowvec& r, const BoxBudget& box,
                           ShortcutAnswer& out, ShortcutScratch& scratch);

// The minimiser of 0.5 w'Hw - r.w over the box and the budget, and, when
// `target_normal` is given, the constraint target_normal . w >= target.
ShortcutResult convex_optimum(const arma::mat& h, const arma::vec& r,
                              const BoxBudget& box,
                              const arma::rowvec* target_normal, double target,
                              ShortcutAnswer& out, ShortcutScratch& scratch);

// True when no point of the box and budget reaches the target, with a margin
// far beyond the acceptance tolerance: the row then has no solution.
bool target_out_of_reach(const arma::rowvec& mu, double target,
                         const BoxBudget& box, ShortcutScratch& scratch);

}  // namespace plomvex

#endif
