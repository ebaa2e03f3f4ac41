// Solving the reduced system of one active set.
//
// Rows of moderate data use the structured solve. A kept bound row is a unit
// row: it fixes one weight (a pinned weight) at its bound. So the reduced
// system splits: the pinned weights are read off their bound rows; the free
// weights, the budget multiplier and, when the target row is kept, the target
// multiplier solve the small system made of the free weights' rows and the
// constraint rows; the bound multipliers follow from the pinned weights'
// rows. The reduced matrix depends only on which weights are free and on
// whether the target row is kept, not on the bound each pinned weight sits
// at, so one factorisation of the small system (LU with partial pivoting)
// serves every active set with that free set, and so does its condition
// estimate: Hager and Higham's 1-norm estimate of the whole reduced system,
// run as LAPACK's dgecon runs it, with the solves against the reduced system
// done through the small system.
//
// Rows with data of large magnitude use the dense solve: the whole reduced
// system goes through LAPACK (dgetrf, dgetrs, dgecon), as base R's solve()
// does. There rounding decides which candidates pass, and the dense solve
// keeps those decisions the ones R makes.
//
// Either way the solve counts only when the factorisation meets no exactly
// zero pivot and the reciprocal condition estimate is at least the double
// machine epsilon (a NaN estimate fails). No approximate solution is ever
// attempted.
#ifndef PLOMVEX_SOLVER_REDUCED_SOLVE_H
#define PLOMVEX_SOLVER_REDUCED_SOLVE_H

#include "solver/active_set.h"
#include "solver/line_memory.h"
#include "solver/small_lu.h"

#include <cstdint>
#include <vector>

namespace plomvex {

// The triangular factors' part of the condition bound (DESIGN.md, "Passing
// the condition test without the estimate"), from LU factors held as
// SmallLu::factors() holds them: with M(T) the comparison matrix,
// |M(L)^-1|_1 and |L|_1, |M(U)^-1|_1 and |U|_1.
struct TriangularBounds {
  double inverse_l, norm_l, inverse_u, norm_u;
};
// Orders 2 to 9 run fixed-order code, every sum in the order the general
// code takes it; `y` holds at least `m` doubles of work space.
TriangularBounds triangular_bounds(const double* factors, int m, double* y);
// The general code, for every order.
TriangularBounds triangular_bounds_general(const double* factors, int m, double* y);

// Bounds on a row's weight block H found elsewhere (the convex shortcut's
// Cholesky factor, over a weight block equal to the row's bit for bit):
// |H^-1|_2 at most `inverse`, every column sum of |H| at most `column_sum`,
// and with a target row every |mu_i| at most `mean` (DESIGN.md, "Passing
// the condition test from the weight block's spectrum").
struct WeightBlockBounds {
  double inverse = 0;
  double column_sum = 0;
  double mean = 0;
};

// A dense LU solver with its own buffers (LAPACK); one per thread. Only
// rows of data of large magnitude use it, so its buffers are allocated when
// first asked for.
class DenseSolver {
 public:
  explicit DenseSolver(int max_order) : max_order_(max_order) {}

  // Factorises the `order` x `order` system held in matrix() and solves for
  // the right-hand side held in rhs(). Returns false when the factorisation
  // meets an exactly zero pivot.
  bool factor_and_solve(int order);

  // The 1-norm reciprocal condition estimate of the last factorised system
  // (0 when the estimate fails).
  double reciprocal_condition() const;

  double* matrix() {
    allocate();
    return matrix_.data();
  }
  double* rhs() {
    allocate();
    return rhs_.data();
  }
  const double* solution() const { return rhs_.data(); }

 private:
  void allocate();

  int order_ = 0;
  int max_order_;  // beside order_, in what was padding
  double norm_ = 0;
  LineVector<double> matrix_;
  LineVector<double> rhs_;
  mutable LineVector<double> work_;
  LineVector<int> pivots_;
  mutable LineVector<int> iwork_;
};

class ReducedSolver {
 public:
  explicit ReducedSolver(const BorderLayout& layout);
  // factors_ points into the object itself.
  ReducedSolver(const ReducedSolver&) = delete;
  ReducedSolver& operator=(const ReducedSolver&) = delete;

  // The row's bordered system (column-major, order layout.order) and
  // right-hand side, which must stay unchanged while the row is solved;
  // `dense` selects the dense solve for the row's active sets.
  void start_row(const double* system, const double* rhs, bool dense);

  // Solves active set `slack_mask` by the row's solve; false when the
  // factorisation fails. The weights are then in weights(), and whether the
  // solve counts is settled by condition_ok(), which callers may leave until
  // the candidate has passed every other test.
  bool solve_mask(std::uint32_t slack_mask);
  const double* weights() const {
    return dense_row_ ? dense_.solution() : structured_weights_;
  }
  bool condition_ok();

  // Factors computed elsewhere of the small system `matrix` (column-major,
  // `order` x `order`; the convex shortcut's last working set), for the
  // rest of the row: factor() takes them instead of factorising when it
  // builds that very matrix, bit for bit, so the factors are the ones it
  // would compute. Both must stay unchanged while the row is solved.
  void offer_factors(const double* matrix, int order, const SmallLu& factors) {
    offered_matrix_ = matrix;
    offered_order_ = order;
    offered_ = &factors;
  }

  // The sums of |entries| down each of the n weight columns of the weight
  // rows (column j: rows 0 to n - 1 in order), computed elsewhere from the
  // same entries (the convex shortcut's margins, over a weight block equal
  // to the row's bit for bit): the norms then need not take them again.
  // Read when a norm first needs them, so they must stay unchanged until
  // the row is solved; for the current row only (start_row() forgets them).
  void offer_weight_column_sums(const double* sums);

  // Bounds on the row's weight block, with which the condition test passes
  // most solves; for the current row only (start_row() forgets them).
  void offer_weight_block_bounds(const WeightBlockBounds& bounds) {
    block_bounds_ = bounds;
    block_bounds_known_ = true;
  }

  // Factorises the reduced system shared by every active set with these free
  // assets and this choice of the target row; false on an exactly zero
  // pivot. Nothing is recomputed when it is the system factorised last.
  bool factor(std::uint32_t free_bits, bool keep_target);
  bool factor_for(std::uint32_t slack_mask) {
    return factor(layout_.free_bits(slack_mask), keep_target(slack_mask));
  }

  // Whether the factorised system passes the condition test (estimated once
  // per factorisation, when first asked for), and the estimate.
  bool factored_condition_ok();
  double reciprocal_condition();
  // True when a bound on the condition number of the factorised system (no
  // estimate) shows that its estimate passes the condition test: first
  // spectral_bound_passes(), then the triangular factors' bound (DESIGN.md,
  // "Passing the condition test without the estimate"); condition_ok()
  // asks it first.
  bool condition_certainly_passes();
  // Whether the offered weight block bounds alone settle the test (false
  // when none were offered).
  bool spectral_bound_passes() const;

  // The rows' solve: dense, or structured.
  bool dense_row() const { return dense_row_; }

  // The factorised small system, for the screen: its rows and columns are
  // the free weights (free_assets(), ascending), the budget, then the target
  // when kept; `fixed_assets()` are the pinned weights, ascending.
  int small_order() const { return factors_->order(); }
  const IndexList& free_assets() const { return free_; }
  const IndexList& fixed_assets() const { return fixed_; }
  // Position in the bordered system of row (and column) `a` of the small
  // system.
  int small_position(int a) const { return small_positions_[a]; }
  // Solves the small system in place for `count` right-hand sides held
  // column-major with leading dimension small_order().
  void solve_small(double* columns, int count) const;

 private:
  bool keep_target(std::uint32_t slack_mask) const {
    return layout_.target_row && ((slack_mask >> BorderLayout::target_bit) & 1u) == 0;
  }
  double entry(int row, int col) const {
    return system_[row + static_cast<std::size_t>(col) * layout_.order];
  }
  // Vectors over the reduced system's unknowns, in the order: the n weights,
  // the kept constraint rows (budget, target), one bound multiplier per
  // pinned weight in asset order.
  void apply_inverse(double* x, bool transposed);
  void solve_small_for(const double* right, bool transposed);
  // Whether the small system of the current free set equals the offered
  // matrix (order `m`), bit for bit.
  bool small_system_is_offered(int m) const;
  // The column sums of |entries| of the weight rows, which every reduced
  // system of the row shares: taken when a condition estimate of the row
  // first needs them (a row settled without one never does).
  // From `first_column` on (the columns before it already offered).
  void take_weight_row_column_sums(int first_column);
  double one_norm();
  double inverse_one_norm_estimate();

  // The structured solve of `slack_mask`, whose free set is the factorised
  // one.
  void solve_structured(std::uint32_t slack_mask);
  bool solve_dense(std::uint32_t slack_mask);

  const BorderLayout& layout_;
  bool dense_row_ = false;
  DenseSolver dense_;
  LineVector<unsigned> kept_index_;
  const double* system_ = nullptr;
  const double* rhs_ = nullptr;
  // free_, fixed_ and small_positions_ depend on the free set and the choice
  // of the target row alone, so they outlast the row.
  bool lists_known_ = false;
  std::uint32_t lists_free_bits_ = 0;
  bool lists_keep_target_ = false;
  void make_lists(std::uint32_t free_bits, bool keep_target);
  // The factorised system.
  bool factored_ = false;
  std::uint32_t factored_free_bits_ = 0;
  bool factored_keep_target_ = false;
  bool factor_ok_ = false;
  bool condition_known_ = false;
  bool certainty_known_ = false;
  bool certainly_passes_ = false;
  double rcond_ = 0;
  SmallLu lu_;
  // The factors in use: lu_, or the offered ones, read in place.
  const SmallLu* factors_ = &lu_;
  const double* offered_matrix_ = nullptr;
  int offered_order_ = 0;
  const SmallLu* offered_ = nullptr;
  IndexList free_;
  IndexList fixed_;
  IndexList small_positions_;
  int constraint_count_ = 0;
  // Work space. The structured solve's weights: in solution_ (the small
  // system's solution, in asset order) when no weight is pinned, in weights_
  // otherwise.
  const double* structured_weights_ = nullptr;
  LineVector<double> solution_;
  LineVector<double> weights_;
  LineVector<double> small_;
  LineVector<double> pinned_;
  LineVector<double> estimate_x_;
  LineVector<double> estimate_v_;
  LineVector<int> estimate_sign_;
  LineVector<double> weight_row_column_sums_;
  bool column_sums_known_ = false;
  const double* offered_column_sums_ = nullptr;
  WeightBlockBounds block_bounds_;
  bool block_bounds_known_ = false;
};

}  // namespace plomvex

#endif
