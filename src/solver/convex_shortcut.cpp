// The shortcut for a strictly convex quadratic: a primal active-set method
// from a strictly feasible start finds the optimum's working set, and the
// certificates of optimum_certificate.h decide whether it is clear enough to
// stand for the full search.
#include "solver/shortcut.h"

#include "solver/compiler_hints.h"
#include "solver/optimum_certificate.h"
#include "solver/subtract_multiple.h"
#include "solver/tolerances.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace plomvex {
namespace {

// steps(order) with order a std::integral_constant: n itself for n = 2 to 10
// (the loops of the steps then unroll), 0 otherwise (the steps read n).
template <class Steps>
PLOMVEX_ALWAYS_INLINE auto at_shortcut_order(int n, Steps steps) {
  return at_fixed_order<10>(n, steps,
                            [&steps] { return steps(std::integral_constant<int, 0>()); });
}

// The steps of upper_cholesky() below, column by column as the textbook
// takes them; N > 0 is the order known when compiling (the loops then
// unroll), N = 0 reads it from n.
template <int N>
PLOMVEX_ALWAYS_INLINE bool cholesky_by_columns(const double* a, double* f, double* reciprocal,
                                               int n) {
  const int size = N > 0 ? N : n;
  PLOMVEX_UNROLL
  for (int j = 0; j < size; ++j) {
    double* column = f + static_cast<std::size_t>(j) * size;
    const double* h_column = a + static_cast<std::size_t>(j) * size;
    PLOMVEX_UNROLL
    for (int i = 0; i < j; ++i) {
      const double* row_column = f + static_cast<std::size_t>(i) * size;
      double sum = h_column[i];
      PLOMVEX_UNROLL
      for (int k = 0; k < i; ++k) sum -= row_column[k] * column[k];
      column[i] = sum * reciprocal[i];
    }
    double diagonal = h_column[j];
    PLOMVEX_UNROLL
    for (int k = 0; k < j; ++k) diagonal -= column[k] * column[k];
    if (!(diagonal > 0)) return false;
    // 1 / diagonal is taken beside the root, not after it.
    const double inverse = 1 / diagonal;
    column[j] = std::sqrt(diagonal);
    reciprocal[j] = column[j] * inverse;
  }
  return true;
}

// The same factor from h = U'DU, U unit upper (u_ij in `unit`) and D the
// pivots, R = D^1/2 U written as it goes: each pivot's chain holds one
// division and no root (DESIGN.md, "The shortcut's Cholesky factor"). At
// a fixed order N.
template <int N>
PLOMVEX_ALWAYS_INLINE bool cholesky_by_pivots(const double* a, double* f, double* reciprocal) {
  double unit[N * N], inverse_pivot[N], root[N], t[N];
  PLOMVEX_UNROLL
  for (int j = 0; j < N; ++j) {
    double* column = f + j * N;
    double* unit_column = unit + j * N;
    const double* h_column = a + j * N;
    double pivot = h_column[j];
    PLOMVEX_UNROLL
    for (int i = 0; i < j; ++i) {
      const double* unit_row_column = unit + i * N;
      double sum = h_column[i];
      PLOMVEX_UNROLL
      for (int k = 0; k < i; ++k) sum -= unit_row_column[k] * t[k];
      t[i] = sum;  // d_i u_ij
      const double u = sum * inverse_pivot[i];
      unit_column[i] = u;
      column[i] = u * root[i];
      pivot -= u * sum;
    }
    if (!(pivot > 0)) return false;
    inverse_pivot[j] = 1 / pivot;
    root[j] = std::sqrt(pivot);
    column[j] = root[j];
    reciprocal[j] = root[j] * inverse_pivot[j];
  }
  return true;
}

template <int N>
PLOMVEX_ALWAYS_INLINE bool cholesky_steps(const double* a, double* f, double* reciprocal, int,
                                          std::true_type /* by pivots */) {
  return cholesky_by_pivots<N>(a, f, reciprocal);
}
template <int N>
PLOMVEX_ALWAYS_INLINE bool cholesky_steps(const double* a, double* f, double* reciprocal, int n,
                                          std::false_type /* by columns */) {
  return cholesky_by_columns<N>(a, f, reciprocal, n);
}

// The upper Cholesky factor R of h (R'R = h) into the upper triangle of
// `factor`, and its reciprocal pivots into `reciprocal` (n entries), without
// the allocation and the calls of LAPACK's at these sizes; false when a
// pivot is not positive (or NaN). Nothing reads below the diagonal, which is
// left as it was. The factor only tests convexity, makes the guesses and
// bounds the certificates, none of which needs particular bits, so its
// pivots divide as reciprocals, and from three to seven assets it is
// taken through U'DU, whose steps wait less on each other. Up to ten
// assets the order is known when compiling: the loops of a few steps each
// cost more in their own bookkeeping than in their arithmetic.
bool upper_cholesky(const arma::mat& h, arma::mat& factor, double* reciprocal) {
  const int n = static_cast<int>(h.n_rows);
  factor.set_size(n, n);
  double* f = factor.memptr();
  const double* a = h.memptr();
  return at_shortcut_order(n, [=](auto order) {
    constexpr int N = decltype(order)::value;
    return cholesky_steps<N>(a, f, reciprocal, n,
                             std::integral_constant<bool, (N >= 3 && N <= 7)>());
  });
}

// True when the n x n matrix is symmetric (entry for entry, as == compares)
// and finite: one pass over the pairs, without a branch in it. With the
// pairs equal, the upper triangle and the diagonal finite make it all so.
bool symmetric_and_finite(const double* h, int n) {
  bool asymmetric = false;
  // x * 0 is 0 for a finite x and NaN for an infinite or NaN one.
  double zero = 0;
  for (int j = 0; j < n; ++j) {
    const double* column = h + static_cast<std::size_t>(j) * n;
    for (int i = 0; i < j; ++i) {
      asymmetric |= column[i] != h[j + static_cast<std::size_t>(i) * n];
      zero += column[i] * 0;
    }
    zero += column[j] * 0;
  }
  return !asymmetric && zero == 0;
}

// Guessed working sets solved before the method from a feasible start.
constexpr int guessed_working_sets = 8;

// `to` becomes a copy of `from`: an entry at a time, without the general
// assignment's calls (states are a few bytes; memcpy costs more here).
inline void copy_states(LineVector<ShortcutAnswer::State>& to,
                        const LineVector<ShortcutAnswer::State>& from) {
  const std::size_t count = from.size();
  if (to.size() != count) to.resize(count);
  ShortcutAnswer::State* destination = to.data();
  const ShortcutAnswer::State* source = from.data();
  for (std::size_t i = 0; i < count; ++i) destination[i] = source[i];
}

// The steps of cholesky_solve() below; N as for cholesky_steps().
template <int count, int N>
PLOMVEX_ALWAYS_INLINE void cholesky_solve_steps(const double* factor, const double* reciprocal,
                                                int n, double* x) {
  const int size = N > 0 ? N : n;
  PLOMVEX_UNROLL
  for (int j = 0; j < size; ++j) {
    const double* column = factor + static_cast<std::size_t>(j) * size;
    PLOMVEX_UNROLL
    for (int c = 0; c < count; ++c) {
      double* b = x + static_cast<std::size_t>(c) * size;
      double sum = b[j];
      PLOMVEX_UNROLL
      for (int k = 0; k < j; ++k) sum -= column[k] * b[k];
      b[j] = sum * reciprocal[j];
    }
  }
  PLOMVEX_UNROLL
  for (int j = size - 1; j >= 0; --j) {
    const double* column = factor + static_cast<std::size_t>(j) * size;
    PLOMVEX_UNROLL
    for (int c = 0; c < count; ++c) {
      double* b = x + static_cast<std::size_t>(c) * size;
      b[j] *= reciprocal[j];
      subtract_multiple(b, column, b[j], j);
    }
  }
}

// h x = b in place for `count` right-hand sides (columns n apart), through
// the upper Cholesky factor R (R'R = h) and its reciprocal pivots. Only a
// guess is made of it, so its sums may run in any order. The forward sums
// read b an entry at a time: b[j - 1] was stored just before, and a load of
// a pair holding it would wait for the store to complete instead of taking
// the value from it. Up to ten assets the order is known when compiling.
template <int count>
void cholesky_solve(const double* factor, const double* reciprocal, int n, double* x) {
  at_shortcut_order(n, [=](auto order) {
    cholesky_solve_steps<count, decltype(order)::value>(factor, reciprocal, n, x);
  });
}

// The multipliers of the plane's minimum (h w + nu 1 + gamma mu = r), and
// whether they can stand in for the working set's solve: false where the
// two-row elimination for them met a pivot below the shortcut's floor.
struct PlaneMultipliers {
  double budget = 0;
  double target = 0;
  bool usable = false;
};

// The minimum of 0.5 w'hw - r.w on the budget's plane, or on the budget's
// and the target's where the first misses the target, into `minimum`; true
// when the target holds as an equality there. `solves` lends 3n entries;
// `no_linear_term` is set to whether every r_i is 0.
bool plane_minimum(const double* factor, const double* reciprocal, const arma::vec& r,
                   const BoxBudget& box, const arma::rowvec* target_normal, double target,
                   double* minimum, double* solves, PlaneMultipliers& multipliers,
                   bool& no_linear_term) {
  multipliers = PlaneMultipliers();
  const int n = box.n;
  double* x_r = solves;
  double* x_one = solves + n;
  double* x_mu = solves + 2 * n;
  no_linear_term = true;
  for (int i = 0; i < n; ++i) {
    x_r[i] = r[i];
    x_one[i] = 1;
    if (r[i] != 0) no_linear_term = false;
  }
  // Under a target the plane's minimum mostly misses it: mu is solved for
  // beside 1, the two chains of dependent steps overlapping.
  const bool mu_beside_one = no_linear_term && target_normal != nullptr;
  if (mu_beside_one) {
    const double* mu = target_normal->memptr();
    for (int i = 0; i < n; ++i) x_mu[i] = mu[i];
    cholesky_solve<2>(factor, reciprocal, n, x_one);
  } else if (no_linear_term) {
    cholesky_solve<1>(factor, reciprocal, n, x_one);
  } else {
    cholesky_solve<2>(factor, reciprocal, n, x_r);
  }
  double sum_r = 0, sum_one = 0;
  for (int i = 0; i < n; ++i) {
    sum_r += x_r[i];
    sum_one += x_one[i];
  }
  // h w + nu 1 = r with 1.w = total.
  const double nu = (sum_r - box.total) / sum_one;
  for (int i = 0; i < n; ++i) minimum[i] = x_r[i] - nu * x_one[i];
  // 1'h^-1 1 is positive for a positive definite h; NaN is not.
  multipliers.budget = nu;
  multipliers.usable = sum_one > 0;
  if (target_normal == nullptr) return false;
  const double* mu = target_normal->memptr();
  double mean = 0;
  for (int i = 0; i < n; ++i) mean += mu[i] * minimum[i];
  if (!(mean < target)) return false;
  multipliers.usable = false;
  // h w + nu 1 + gamma mu = r with 1.w = total and mu.w = target.
  if (!mu_beside_one) {
    for (int i = 0; i < n; ++i) x_mu[i] = mu[i];
    cholesky_solve<1>(factor, reciprocal, n, x_mu);
  }
  double one_mu = 0, mu_mu = 0, mu_r = 0;
  for (int i = 0; i < n; ++i) {
    one_mu += x_mu[i];
    mu_mu += mu[i] * x_mu[i];
    mu_r += mu[i] * x_r[i];
  }
  const double b_budget = sum_r - box.total, b_target = mu_r - target;
  const double determinant = sum_one * mu_mu - one_mu * one_mu;
  if (!(determinant > 0) || !std::isfinite(determinant)) return false;
  const double budget_multiplier = (mu_mu * b_budget - one_mu * b_target) / determinant;
  const double target_multiplier = (sum_one * b_target - one_mu * b_budget) / determinant;
  for (int i = 0; i < n; ++i) {
    minimum[i] = x_r[i] - budget_multiplier * x_one[i] - target_multiplier * x_mu[i];
  }
  multipliers.budget = budget_multiplier;
  multipliers.target = target_multiplier;
  // The second pivot of the two rows' elimination, determinant / sum_one,
  // against their largest entry, as the small LU guards its pivots.
  multipliers.usable =
      sum_one > 0 && determinant >= shortcut_pivot_floor * sum_one *
                                        std::max(std::max(sum_one, mu_mu), std::fabs(one_mu));
  return true;
}

// For each row i of the symmetric n x n matrix h (read as its column i):
// sizes[i] = sum_j |h_ij| w_size[j] and sums[i] = sum_j |h_ij|, each summed
// over j in order. Two rows at a time, so that four running sums overlap
// instead of two; each sum keeps its own order, and so its bits.
void absolute_row_sums(const double* h, const double* w_size, int n, double* sizes,
                       double* sums) {
  int i = 0;
  for (; i + 1 < n; i += 2) {
    const double* row = h + static_cast<std::size_t>(i) * n;
    const double* next = row + n;
    double size = 0, sum = 0, next_size = 0, next_sum = 0;
    for (int j = 0; j < n; ++j) {
      const double entry = std::fabs(row[j]);
      const double next_entry = std::fabs(next[j]);
      size += entry * w_size[j];
      sum += entry;
      next_size += next_entry * w_size[j];
      next_sum += next_entry;
    }
    sizes[i] = size;
    sums[i] = sum;
    sizes[i + 1] = next_size;
    sums[i + 1] = next_sum;
  }
  for (; i < n; ++i) {
    const double* row = h + static_cast<std::size_t>(i) * n;
    double size = 0, sum = 0;
    for (int j = 0; j < n; ++j) {
      const double entry = std::fabs(row[j]);
      size += entry * w_size[j];
      sum += entry;
    }
    sizes[i] = size;
    sums[i] = sum;
  }
}

// The last optimum's working set is the first guess when the plane's
// minimum moved by at most this share of the larger of the box's width and
// the minimum's largest weight since the last row (rolling estimates);
// otherwise the plane's minimum with the weights it puts outside the box
// pinned there. Without a linear term (minimum variance) the plane's
// minimum pins the optimum's weights well, and only a row very close to the
// last is better started from the last optimum (DESIGN.md, "The first
// guess on a row unlike the last").
constexpr double similar_rows = 0.5;
constexpr double similar_rows_without_linear_term = 0.1;

// The budget (and the target) need free weights: while fewer than `needed`
// are free, frees the pinned weight among `count` candidates (index_of(a))
// whose value lies outside the box by least.
template <class States, class IndexOf>
void free_least_outside(States& state, const double* values, int count, IndexOf index_of,
                        const BoxBudget& box, int free_count, int needed) {
  while (free_count < needed) {
    int least = -1;
    double least_excess = HUGE_VAL;
    for (int a = 0; a < count; ++a) {
      const int i = index_of(a);
      if (state[i] == ShortcutAnswer::free_weight) continue;
      const double excess = std::max(box.lower - values[i], values[i] - box.upper);
      if (excess < least_excess) { least_excess = excess; least = i; }
    }
    if (least < 0) break;
    state[least] = ShortcutAnswer::free_weight;
    ++free_count;
  }
}

}  // namespace

ShortcutResult convex_optimum(const arma::mat& h, const arma::vec& r,
                              const BoxBudget& box,
                              const arma::rowvec* target_normal, double target,
                              ShortcutAnswer& out, ShortcutScratch& scratch) {
  const int n = box.n;
  const double span = box.upper - box.lower;
  scratch.optimum_order = 0;
  // The search solves the weight block as given; a minimum only means
  // something for a symmetric one.
  if (n < 2 || !(span >= shortcut_span_floor) || !symmetric_and_finite(h.memptr(), n) ||
      !r.is_finite()) {
    return ShortcutResult::none;
  }
  if (target_normal && (!target_normal->is_finite() || !std::isfinite(target))) {
    return ShortcutResult::none;
  }

  // Strictly convex, and not so ill-conditioned that distinct points tie.
  arma::mat& factor = scratch.factor;
  LineVector<double>& reciprocal_pivots = scratch.factor_reciprocal;
  reciprocal_pivots.resize(n);
  if (!upper_cholesky(h, factor, reciprocal_pivots.data())) return ShortcutResult::none;
  double smallest_pivot = HUGE_VAL, largest_diagonal = -HUGE_VAL;
  for (int i = 0; i < n; ++i) {
    const std::size_t diagonal = static_cast<std::size_t>(i) * (n + 1);
    smallest_pivot = std::min(smallest_pivot, factor.memptr()[diagonal]);
    largest_diagonal = std::max(largest_diagonal, h.memptr()[diagonal]);
  }
  if (!(smallest_pivot * smallest_pivot >= conditioning_floor * largest_diagonal)) {
    return ShortcutResult::none;
  }

  // A strictly feasible start for the method below: equal weights, moved
  // towards the best mean when the target asks for more. The move needs the
  // greedy fill of the means, which only the method reads: it is made there,
  // on the rows whose guesses fail.
  arma::vec w(n);
  w.fill(box.total / n);
  double target_scale = 0;
  // The means' largest magnitude (they are finite here).
  double mu_scale = 0;
  double start_mean = 0, target_margin = 0;
  bool start_moves = false;
  if (target_normal) {
    const arma::rowvec& mu = *target_normal;
    double smallest, largest;
    value_range(mu.memptr(), n, smallest, largest);
    mu_scale = std::max(std::fabs(largest), std::fabs(smallest));
    target_scale = mu_scale * std::max(span, std::fabs(box.total));
    target_margin = slack_margin * target_scale + 1e-300;
    start_mean = paired_dot(mu.memptr(), w.memptr(), n);
    start_moves = start_mean - target < target_margin;
  }
  // For the row's condition tests, beside the bounds the certificate finds.
  scratch.block_bounds.mean = mu_scale;
  const auto strictly_inside = [&w, &box, span, n]() {
    for (int i = 0; i < n; ++i) {
      if (w[i] - box.lower < slack_margin * span || box.upper - w[i] < slack_margin * span) {
        return false;
      }
    }
    return true;
  };
  if (!start_moves && !strictly_inside()) return ShortcutResult::none;
  // The share of the way to the best mean the start moves (see make_start).
  double start_theta = 0;
  // The start into w: the same operations each time, so the same bits.
  const auto make_start = [&w, &scratch, &start_theta, &box, start_moves, n]() {
    w.fill(box.total / n);
    if (!start_moves) return;
    double* start = w.memptr();
    const double* toward = scratch.mean_vertex.memptr();
    for (int i = 0; i < n; ++i) start[i] += (toward[i] - start[i]) * start_theta;
  };
  // The move's share, from the greedy fill of the means: false when the
  // target leaves no strictly feasible start (the target within a margin of
  // the best mean, or the moved start too near a bound).
  const auto plan_start = [&]() {
    if (!start_moves) return true;
    const double best_mean = best_mean_vertex(*target_normal, box, scratch);
    if (!(best_mean - target > 2 * target_margin)) return false;
    start_theta = (target + 0.5 * (best_mean - target) - start_mean) / (best_mean - start_mean);
    make_start();
    return strictly_inside();
  };

  LineVector<ShortcutAnswer::State>& state = scratch.working_state;
  bool target_active = false;
  LineVector<arma::uword>& free_set = scratch.free_set;
  // Working-set systems: at most n free weights, the budget and the target.
  LineVector<double>& working_system = scratch.working_system;
  // Each solve writes every entry of its rows x rows system and of its
  // right-hand side: sized, not cleared.
  working_system.resize(static_cast<std::size_t>(n + 2) * (n + 2));
  LineVector<double>& working_rhs = scratch.working_rhs;
  working_rhs.resize(n + 2);
  double* solution = working_rhs.data();
  arma::vec multipliers(n);
  double budget_multiplier = 0, target_multiplier = 0;
  bool converged = false;

  // Equality-constrained minimum of the working set, the fixed weights at
  // their values in w: the free block of H bordered by the budget (and
  // target) row, solved into `solution`. Returns the count of free weights,
  // or -1 when the budget (and the target) leave none free or the solve
  // fails.
  // h is symmetric bit for bit, so its row i is read as its column i, and
  // each sum runs over the fixed weights in ascending order as it always did.
  const double* h_entries = h.memptr();
  const double* r_entries = r.memptr();
  const double* mu_entries = target_normal ? target_normal->memptr() : nullptr;
  LineVector<arma::uword>& fixed_set = scratch.fixed_set;
  // Sized once: each solve fills their first free_size and fixed_count
  // entries.
  free_set.resize(n);
  fixed_set.resize(n);
  int free_size = 0;
  const auto solve_working_set = [&]() -> int {
    arma::uword k = 0, fixed_count = 0;
    for (int i = 0; i < n; ++i) {
      if (state[i] == ShortcutAnswer::free_weight) {
        free_set[k++] = i;
      } else {
        fixed_set[fixed_count++] = i;
      }
    }
    free_size = static_cast<int>(k);
    // The budget (and the target) need more free weights than rows.
    const arma::uword equality_rows = 1 + (target_active ? 1 : 0);
    if (k <= equality_rows - 1) return -1;
    const arma::uword rows = k + equality_rows;
    double* system = working_system.data();
    const double* weights = w.memptr();
    double fixed_sum = 0, fixed_mean = 0;
    for (arma::uword f = 0; f < fixed_count; ++f) {
      const arma::uword i = fixed_set[f];
      fixed_sum += weights[i];
      if (mu_entries) fixed_mean += mu_entries[i] * weights[i];
    }
    for (arma::uword a = 0; a < k; ++a) {
      const arma::uword i = free_set[a];
      const double* h_row = h_entries + i * static_cast<std::size_t>(n);
      double fixed_part = 0;
      for (arma::uword f = 0; f < fixed_count; ++f) {
        const arma::uword j = fixed_set[f];
        fixed_part += h_row[j] * weights[j];
      }
      solution[a] = r_entries[i] - fixed_part;
      for (arma::uword b = 0; b < k; ++b) system[a + b * rows] = h_row[free_set[b]];
      system[a + k * rows] = system[k + a * rows] = 1;
      if (target_active) {
        system[a + (k + 1) * rows] = system[k + 1 + a * rows] = mu_entries[i];
      }
    }
    for (arma::uword b = k; b < rows; ++b) {
      for (arma::uword a = k; a < rows; ++a) system[a + b * rows] = 0;
    }
    solution[k] = box.total - fixed_sum;
    if (target_active) solution[k + 1] = target - fixed_mean;
    if (!scratch.lu.solve_guarded(system, solution, static_cast<int>(rows))) return -1;
    return static_cast<int>(k);
  };

  // Stationarity reads H w + nu 1 + gamma mu + y = r: the multipliers of the
  // fixed weights at the working set's minimum w, whose system's solution
  // holds nu (and gamma) after the k free weights.
  // The gradients of two fixed weights run side by side (each sum in its
  // own order), so that their additions overlap.
  const auto take_multipliers = [&](int k) {
    budget_multiplier = solution[k];
    target_multiplier = target_active ? solution[k + 1] : 0;
    int fixed_count = 0;
    for (int i = 0; i < n; ++i) {
      multipliers[i] = 0;
      if (state[i] != ShortcutAnswer::free_weight) fixed_set[fixed_count++] = i;
    }
    const double* weights = w.memptr();
    const auto multiplier = [&](int i, double gradient) {
      double y = r_entries[i] - gradient - budget_multiplier;
      if (target_active) y -= target_multiplier * mu_entries[i];
      multipliers[i] = y;
    };
    int f = 0;
    for (; f + 1 < fixed_count; f += 2) {
      // (H w)_i from column i (h is symmetric).
      const int i = static_cast<int>(fixed_set[f]), l = static_cast<int>(fixed_set[f + 1]);
      const double* column = h_entries + static_cast<std::size_t>(i) * n;
      const double* next = h_entries + static_cast<std::size_t>(l) * n;
      double gradient = 0, next_gradient = 0;
      for (int j = 0; j < n; ++j) {
        gradient += column[j] * weights[j];
        next_gradient += next[j] * weights[j];
      }
      multiplier(i, gradient);
      multiplier(l, next_gradient);
    }
    if (f < fixed_count) {
      const int i = static_cast<int>(fixed_set[f]);
      const double* column = h_entries + static_cast<std::size_t>(i) * n;
      double gradient = 0;
      for (int j = 0; j < n; ++j) gradient += column[j] * weights[j];
      multiplier(i, gradient);
    }
  };

  // First a guessed working set: the last row's optimum (rolling estimates
  // change slowly), or else the bounds the budget-only minimum breaks. Each
  // guess is solved once; where its minimum leaves the box, misses the
  // target or has a multiplier of the wrong sign, those constraints are
  // switched and the new guess solved, a few times at most. A guess whose
  // minimum passes every test satisfies the optimality conditions of the
  // strictly convex problem: it is the optimum the method below would reach
  // (up to rounding, which the margins below absorb), with far fewer
  // solves. The certificates and the solve of the row's active set that
  // follow do not depend on how it was found.
  LineVector<double>& minimum = scratch.plane_minimum;
  minimum.resize(n);
  scratch.plane_solves.resize(3 * static_cast<std::size_t>(n));
  PlaneMultipliers plane_multipliers;
  bool no_linear_term = true;
  const bool plane_target = plane_minimum(factor.memptr(), reciprocal_pivots.data(), r, box,
                                          target_normal, target, minimum.data(),
                                          scratch.plane_solves.data(), plane_multipliers,
                                          no_linear_term);
  // A plane minimum inside the box (NaN is not) is the optimum itself, its
  // target row binding as the plane's says: whatever the last row's was,
  // that working set is the guess.
  bool plane_inside = true;
  for (int i = 0; i < n; ++i) {
    if (!(minimum[i] >= box.lower && minimum[i] <= box.upper)) plane_inside = false;
  }
  // Otherwise the last optimum's working set, when the plane minimum moved
  // little since the last row.
  bool similar = false;
  LineVector<double>& previous_minimum = scratch.previous_plane_minimum;
  if (!plane_inside && scratch.previous_state.size() == static_cast<std::size_t>(n) &&
      scratch.previous_has_target == (target_normal != nullptr) &&
      previous_minimum.size() == static_cast<std::size_t>(n)) {
    double moved = 0, largest = span;
    for (int i = 0; i < n; ++i) {
      moved = std::max(moved, std::fabs(minimum[i] - previous_minimum[i]));
      largest = std::max(largest, std::fabs(minimum[i]));
    }
    const double share = no_linear_term ? similar_rows_without_linear_term : similar_rows;
    similar = moved <= share * largest;
  }
  previous_minimum.assign(minimum.begin(), minimum.end());
  if (plane_inside) {
    if (state.size() != static_cast<std::size_t>(n)) state.resize(n);
    for (int i = 0; i < n; ++i) state[i] = ShortcutAnswer::free_weight;
    target_active = plane_target;
  } else if (similar) {
    copy_states(state, scratch.previous_state);
    target_active = scratch.previous_target_active;
  } else {
    // NaN weights stay free.
    state.assign(n, ShortcutAnswer::free_weight);
    target_active = plane_target;
    int free_count = n;
    for (int i = 0; i < n; ++i) {
      if (minimum[i] < box.lower) state[i] = ShortcutAnswer::at_lower;
      if (minimum[i] > box.upper) state[i] = ShortcutAnswer::at_upper;
      if (state[i] != ShortcutAnswer::free_weight) --free_count;
    }
    // Those outside the box by least stay free.
    free_least_outside(state, minimum.data(), n, [](int a) { return a; }, box, free_count,
                       1 + (target_active ? 1 : 0));
  }
  // A plane minimum inside the box has no pinned weight: its guess needs no
  // switches, multipliers or bookkeeping when its solution passes the tests
  // the guesses below apply (inside the box, finite, the target's multiplier
  // of the right sign or the target met). Otherwise the guesses start from
  // the same working set and solve it again.
  // Whether the last working set was solved by the small LU, whose system
  // and factors the row's solve of the optimum's active set can take.
  bool working_set_solved = true;
  if (plane_inside && plane_multipliers.usable) {
    // The plane's minimum is that working set's minimum: its weights and
    // multipliers stand for the solve's, up to rounding, which the
    // certificates' margins absorb (they never read how the point was
    // found). The row's own solve of the active set gives the weights.
    for (int i = 0; i < n; ++i) w[i] = minimum[i];
    budget_multiplier = plane_multipliers.budget;
    target_multiplier = target_active ? plane_multipliers.target : 0;
    multipliers.zeros();
    free_size = n;
    bool passes = true;
    if (target_active) {
      passes = target_multiplier <= 0;
    } else if (target_normal) {
      passes = !(paired_dot(target_normal->memptr(), w.memptr(), n) < target);
    }
    converged = passes && std::isfinite(target_multiplier);
    working_set_solved = !converged;
  } else if (plane_inside) {
    const int k = solve_working_set();
    if (k == n) {
      bool passes = true;
      for (int i = 0; i < n; ++i) {
        w[i] = solution[i];
        if (!(solution[i] >= box.lower && solution[i] <= box.upper)) passes = false;
      }
      budget_multiplier = solution[k];
      target_multiplier = target_active ? solution[k + 1] : 0;
      multipliers.zeros();
      if (target_active) {
        passes = passes && target_multiplier <= 0;
      } else if (target_normal) {
        passes = passes && !(paired_dot(target_normal->memptr(), w.memptr(), n) < target);
      }
      converged = passes && w.is_finite() && std::isfinite(target_multiplier);
    }
  }
  for (int guess = 0; guess < guessed_working_sets && !converged; ++guess) {
    for (int i = 0; i < n; ++i) {
      if (state[i] == ShortcutAnswer::at_lower) w[i] = box.lower;
      if (state[i] == ShortcutAnswer::at_upper) w[i] = box.upper;
    }
    const int k = solve_working_set();
    if (k < 0) break;
    for (int a = 0; a < k; ++a) w[free_set[a]] = solution[a];
    take_multipliers(k);
    // The guess before its switches: a guess the switches leave as it was
    // (its one free weight pinned and freed again) cannot progress.
    LineVector<ShortcutAnswer::State>& guessed_state = scratch.guessed_state;
    copy_states(guessed_state, state);
    const bool guessed_target = target_active;
    bool changed = false;
    int free_count = 0;
    for (int i = 0; i < n; ++i) {
      if (state[i] == ShortcutAnswer::free_weight) {
        if (w[i] < box.lower) { state[i] = ShortcutAnswer::at_lower; changed = true; }
        if (w[i] > box.upper) { state[i] = ShortcutAnswer::at_upper; changed = true; }
      } else if ((state[i] == ShortcutAnswer::at_lower ? multipliers[i] : -multipliers[i]) > 0) {
        state[i] = ShortcutAnswer::free_weight;
        changed = true;
      }
      if (state[i] == ShortcutAnswer::free_weight) ++free_count;
    }
    if (target_active && target_multiplier > 0) {
      target_active = false;
      changed = true;
    } else if (target_normal && !target_active &&
               paired_dot(target_normal->memptr(), w.memptr(), n) < target) {
      target_active = true;
      changed = true;
    }
    // Those just pinned that left the box by least stay free.
    const auto just_free = [&free_set](int a) { return static_cast<int>(free_set[a]); };
    free_least_outside(state, w.memptr(), static_cast<int>(k), just_free, box, free_count,
                       1 + (target_active ? 1 : 0));
    if (changed && target_active == guessed_target &&
        std::equal(state.begin(), state.end(), guessed_state.begin())) {
      break;
    }
    // NaN weights or multipliers fail every test above: not a minimum.
    if (!changed && w.is_finite() && multipliers.is_finite() &&
        std::isfinite(target_multiplier)) {
      converged = true;
    }
  }

  // Otherwise the primal active-set method, from a feasible point with a
  // working set: the last guess's bounds with the rest of the budget shared
  // equally by its free weights, when that share is inside the box (and
  // the mean clears the target); else, without a target, the greedy fill
  // by r when its partial weight is inside the box, or next to it when the
  // fill leaves none (where the quadratic is weak next to r the optimum is
  // near that vertex, which the guesses' switches keep missing); else the
  // strictly feasible start.
  if (!converged) {
    if (!plan_start()) return ShortcutResult::none;
    bool started = false;
    int free_count = 0;
    double pinned_sum = 0;
    for (int i = 0; i < n; ++i) {
      if (state[i] == ShortcutAnswer::free_weight) {
        ++free_count;
      } else {
        pinned_sum += state[i] == ShortcutAnswer::at_lower ? box.lower : box.upper;
      }
    }
    if (free_count > 0 && free_count < n) {
      const double share = (box.total - pinned_sum) / free_count;
      if (share - box.lower >= slack_margin * span && box.upper - share >= slack_margin * span) {
        for (int i = 0; i < n; ++i) {
          w[i] = state[i] == ShortcutAnswer::free_weight ? share
                 : state[i] == ShortcutAnswer::at_lower  ? box.lower
                                                         : box.upper;
        }
        started = !target_normal ||
                  paired_dot(target_normal->memptr(), w.memptr(), n) - target >=
                      slack_margin * target_scale + 1e-300;
      }
    }
    if (!started && !target_normal) {
      int partial = -1;
      const arma::vec vertex = greedy_vertex(r.t(), box, scratch.order, partial);
      // The start's free weights: the fill's partial weight, when it lies
      // inside the box by the margin; where the fill spends the budget
      // exactly, the last weight raised and the first left, each moved half
      // a span inward, so that the start is not degenerate (DESIGN.md, "The
      // convex shortcut's guessed working sets").
      int first_free = -1, second_free = -1;
      if (partial >= 0) {
        if (vertex[partial] - box.lower >= slack_margin * span &&
            box.upper - vertex[partial] >= slack_margin * span) {
          first_free = partial;
        }
      } else {
        int raised = 0;
        for (int i = 0; i < n; ++i) raised += vertex[i] == box.upper;
        if (raised > 0 && raised < n) {
          first_free = static_cast<int>(scratch.order[raised - 1]);
          second_free = static_cast<int>(scratch.order[raised]);
        }
      }
      if (first_free >= 0) {
        // The fill's other weights sit at the bounds (the rounding of
        // lower + (upper - lower) aside): they are pinned at the bounds.
        for (int i = 0; i < n; ++i) {
          if (i == first_free || i == second_free) {
            state[i] = ShortcutAnswer::free_weight;
            w[i] = vertex[i];
          } else if (vertex[i] - box.lower < box.upper - vertex[i]) {
            state[i] = ShortcutAnswer::at_lower;
            w[i] = box.lower;
          } else {
            state[i] = ShortcutAnswer::at_upper;
            w[i] = box.upper;
          }
        }
        if (second_free >= 0) {
          w[first_free] = box.upper - 0.5 * span;
          w[second_free] = box.lower + 0.5 * span;
        }
        started = true;
      }
    }
    if (!started) {
      make_start();
      state.assign(n, ShortcutAnswer::free_weight);
    }
    target_active = false;
  }
  for (int iteration = 0; iteration < 6 * n + 20 && !converged; ++iteration) {
    const int k = solve_working_set();
    if (k < 0) return ShortcutResult::none;

    arma::vec step(n, arma::fill::zeros);
    for (int a = 0; a < k; ++a) step[free_set[a]] = solution[a] - w[free_set[a]];

    // The longest step that stays feasible, and the constraint that blocks it.
    double alpha = 1;
    int blocking = -1;
    ShortcutAnswer::State blocking_state = ShortcutAnswer::free_weight;
    bool target_blocks = false;
    for (int a = 0; a < k; ++a) {
      const arma::uword i = free_set[a];
      if (step[i] < 0) {
        const double reach = (box.lower - w[i]) / step[i];
        if (reach < alpha) { alpha = reach; blocking = i; blocking_state = ShortcutAnswer::at_lower; target_blocks = false; }
      } else if (step[i] > 0) {
        const double reach = (box.upper - w[i]) / step[i];
        if (reach < alpha) { alpha = reach; blocking = i; blocking_state = ShortcutAnswer::at_upper; target_blocks = false; }
      }
    }
    if (target_normal && !target_active) {
      const double change = arma::dot(*target_normal, step);
      if (change < 0) {
        const double reach =
            (target - paired_dot(target_normal->memptr(), w.memptr(), n)) / change;
        if (reach < alpha) { alpha = std::max(reach, 0.0); blocking = -1; target_blocks = true; }
      }
    }
    w += alpha * step;
    if (blocking >= 0) {
      w[blocking] = blocking_state == ShortcutAnswer::at_lower ? box.lower : box.upper;
      state[blocking] = blocking_state;
      continue;
    }
    if (target_blocks) {
      target_active = true;
      continue;
    }

    // At the minimum of this working set: are the multipliers of the right
    // sign?
    take_multipliers(k);
    int release = -1;
    bool release_target = false;
    double worst = 0;
    for (int i = 0; i < n; ++i) {
      if (state[i] == ShortcutAnswer::free_weight) continue;
      const double wrong = state[i] == ShortcutAnswer::at_lower ? multipliers[i] : -multipliers[i];
      if (wrong > worst) { worst = wrong; release = i; release_target = false; }
    }
    if (target_active && target_multiplier > worst) {
      worst = target_multiplier;
      release_target = true;
    }
    if (worst <= 0) {
      converged = true;
    } else if (release_target) {
      target_active = false;
    } else {
      state[release] = ShortcutAnswer::free_weight;
    }
  }
  if (!converged) return ShortcutResult::none;
  // The last system solved is the optimum's; the certificates reuse the
  // buffers, so it is kept aside for the row's solve of that active set.
  if (working_set_solved) {
    const int rows = free_size + 1 + (target_active ? 1 : 0);
    // Exchanged, not copied: the certificates reassign the buffers they
    // borrow, and the system's first rows x rows entries are all it holds.
    scratch.optimum_order = rows;
    scratch.optimum_system.swap(working_system);
    scratch.optimum_lu.swap(scratch.lu);
  }
  // The next row's first guess.
  copy_states(scratch.previous_state, state);
  scratch.previous_target_active = target_active;
  scratch.previous_has_target = target_normal != nullptr;
  // From here on the working set is the optimum's, up to the margins.
  copy_states(out.state, state);
  out.target_active = target_active;
  out.weights = w;

  // Margins: every bound clearly active or clearly slack, and so the target.
  // The same pass takes the row sums of |h| (the curvature cap) and keeps
  // the sums of |h_ij| |w_j| for the certificate's rounding bound: row i of
  // h is read as its column i (h is symmetric), in the order each sum
  // always ran (row i, j ascending), so each has the bits that sum over
  // row i would have, and objective_rounding()'s own.
  double largest_gradient = 0, curvature_cap = 0;
  // Each row sum is also the sum down column i in order, which the row's
  // reduced solve takes for its norms.
  LineVector<double>& gradient_sizes = scratch.gradient_sizes;
  gradient_sizes.resize(n);
  LineVector<double>& column_sums = scratch.column_sums;
  column_sums.resize(n);
  // |w|, in the certificates' direction buffer (they fill it afresh later).
  LineVector<double>& magnitudes = scratch.direction;
  magnitudes.resize(n);
  for (int j = 0; j < n; ++j) magnitudes[j] = std::fabs(w[j]);
  absolute_row_sums(h_entries, magnitudes.data(), n, gradient_sizes.data(), column_sums.data());
  for (int k = 0; k < n; ++k) {
    largest_gradient = std::max(largest_gradient, gradient_sizes[k] + std::fabs(r[k]));
    curvature_cap = std::max(curvature_cap, column_sums[k]);
  }
  scratch.column_sums_known = true;
  const double gradient_scale = largest_gradient + 1e-300;
  const int free_count = static_cast<int>(std::count(
      state.begin(), state.end(), ShortcutAnswer::free_weight));
  if (free_count == 1 && !target_active) {
    ShortcutResult verdict;
    if (vertex_verdict(h, r, w, box, state, target_normal, target, target_scale,
                       gradient_scale, curvature_cap, gradient_sizes.data(), verdict)) {
      return verdict;
    }
  }
  int fixed = 0;
  for (int i = 0; i < n; ++i) {
    if (state[i] == ShortcutAnswer::free_weight) {
      if (w[i] - box.lower < slack_margin * span || box.upper - w[i] < slack_margin * span) {
        return ShortcutResult::guess;
      }
    } else {
      ++fixed;
      if (std::fabs(multipliers[i]) < multiplier_margin * gradient_scale) return ShortcutResult::guess;
    }
  }
  if (target_normal) {
    const arma::rowvec& mu = *target_normal;
    if (target_active) {
      if (std::fabs(target_multiplier) * mu_scale < multiplier_margin * gradient_scale) return ShortcutResult::guess;
    } else if (paired_dot(mu.memptr(), w.memptr(), n) - target < slack_margin * target_scale + 1e-300) {
      return ShortcutResult::guess;
    }
  }
  if (fixed + (target_active ? 1 : 0) > n - 1) return ShortcutResult::guess;
  // Without a pinned weight or a binding target there is nothing to release
  // (the call would say so after setting up).
  if ((fixed > 0 || target_active) &&
      !releases_leave_tolerance(h, curvature_cap, state, multipliers, target_normal,
                                target_active, target_multiplier, scratch)) {
    return ShortcutResult::guess;
  }
  if (!no_rival_within_tolerance(h, curvature_cap, factor, reciprocal_pivots.data(), r, w, box,
                                 state, multipliers, target_normal, target, target_active,
                                 target_multiplier, gradient_sizes.data(), scratch)) {
    return ShortcutResult::guess;
  }

  return ShortcutResult::optimum;
}

}  // namespace plomvex
