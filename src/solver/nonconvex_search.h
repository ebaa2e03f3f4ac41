// The search of a row whose weight block is indefinite (pairwise-complete
// covariances, random symmetric matrices): a branch and bound over the
// states of the weights that proves which active sets can still win, and
// solves only those, by the row's own solve (DESIGN.md, "Non-convex rows:
// branch and bound").
//
// A node fixes some weights at a bound (pinned), some as free, and leaves
// the rest undecided. Every accepted candidate of an active set below it
// lies in the node's region: pinned weights at their bounds exactly, the
// others within the tolerance of the box, the budget up to the solve's
// residual, the required mean up to the tolerance. A node whose region is
// empty, or whose lower bound on the objective over the region exceeds the
// best accepted objective, holds no candidate that could win or tie, and is
// left whole. The bound: f plus alpha/2 sum (w_i - lower')(w_i - upper')
// over the weights not pinned, convex for alpha at least minus the least
// eigenvalue of their block, bounded below by its tangent plane at a point
// found by pairwise descent and a dual bound of the linear program left.
// Local minima give the first candidate to beat; the active sets that keep
// only its bounds release only those its multipliers allow (anchored
// bounds), and a free set whose Hessian has clearly negative curvature on
// its plane cannot hold the winner, nor can any larger one.
// Plain column-major arrays, as in face_restriction.h.
#ifndef PLOMVEX_SOLVER_NONCONVEX_SEARCH_H
#define PLOMVEX_SOLVER_NONCONVEX_SEARCH_H

#include "solver/active_set.h"
#include "solver/bordered_system.h"
#include "solver/objective_bound.h"
#include "solver/face_restriction.h"
#include "solver/face_search.h"
#include "solver/tolerances.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace plomvex {

// A row: minimise f(w) = 1/2 w'Hw - b.w over the budget and the box, and,
// when `mu` is given, mu.w >= target. H symmetric.
struct NonconvexRow {
  int n;
  const double* h;  // n x n, column-major, symmetric
  const double* b;  // n
  double total, lower, upper;
  const double* mu = nullptr;
  double target = 0;
};

// Per-asset states of a node.
enum NodeState : int { state_lower = -1, state_free = 0, state_upper = 1, state_undecided = 2 };

// What a linear program's bound, less its rounding, must exceed for a
// region's bound to exceed the best objective so far, and the magnitude of
// the region bound's other terms (which that rounding also covers).
struct LinearNeed {
  double value = HUGE_VAL;
  double other_size = 0;
};

// Lower bounds on f over regions of a row. Built once per row; reused for
// every node.
class RegionBound {
 public:
  enum class Verdict { empty, above, open };

  void start_row(const NonconvexRow& row) {
    row_ = row;
    const int n = row.n;
    low_ = row.lower - feasibility_tol;
    high_ = row.upper + feasibility_tol;
    reach_ = std::max(std::fabs(low_), std::fabs(high_));
    h_size_ = 0;
    b_size_ = 0;
    mu_size_ = 0;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) h_size_ += std::fabs(at(i, j));
      b_size_ += std::fabs(row.b[i]);
      if (row.mu != nullptr) mu_size_ += std::fabs(row.mu[i]);
    }
    // What the computed objective of a candidate may fall below its exact
    // value (as objective_floor allows), and the budget residual of an
    // accepted candidate.
    objective_rounding_ = rounding_bound(8, n + 2, reach_ * reach_ * h_size_ + reach_ * b_size_);
    budget_residual_ = nonconvex_budget_residual *
                       std::max({1.0, std::fabs(row.total), n * reach_});
    // The acceptance test computes the mean in floating point.
    mean_rounding_ = rounding_bound(4, n + 2, mu_size_ * reach_);
    settled_gain_ = 1e-10 * (reach_ * reach_ * h_size_ + reach_ * b_size_);
    grad_.assign(n, 0.0);
    lp_.assign(n, 0.0);
    reduced_cost_.assign(n, 0.0);
    order_.assign(n, 0);
    eigen_.reserve(static_cast<std::size_t>(n) * n);
    values_.reserve(n);
  }

  const NonconvexRow& row() const { return row_; }
  double low() const { return low_; }
  double high() const { return high_; }

  // An alpha >= 0 that makes the block of H on `state`'s weights not
  // pinned positive semi-definite, at most `known` (one that does, or
  // +Inf): the least eigenvalue (symmetric_eigenvalues, with its error) at the
  // root; below, bisection between 0 and `known` by Cholesky factorisations,
  // each passing one certified with its rounding added.
  double convexifying_shift(const int* state, double known = HUGE_VAL) {
    const int n = row_.n;
    set_.clear();
    for (int i = 0; i < n; ++i) if (!is_pinned(state[i])) set_.push_back(i);
    const int m = static_cast<int>(set_.size());
    if (m == 0) return 0;
    eigen_.resize(static_cast<std::size_t>(m) * m);
    double cap = 0, largest_diagonal = 0;
    for (int q = 0; q < m; ++q) {
      double sum = 0;
      for (int p = 0; p < m; ++p) {
        const double v = at(set_[p], set_[q]);
        eigen_[p + static_cast<std::size_t>(q) * m] = v;
        sum += std::fabs(v);
      }
      cap = std::max(cap, sum);
      largest_diagonal = std::max(largest_diagonal, at(set_[q], set_[q]));
    }
    // Convex already (common deep in the tree): the convexity test's own
    // shift, which covers its rounding.
    const double tau = convexity_shift(eigen_.data(), m, convex_scratch_);
    if (tau >= 0) return tau;
    if (!(known < HUGE_VAL)) {
      symmetric_eigenvalues(eigen_, m, values_);
      return std::max(0.0, 64.0 * m * machine_epsilon * cap - values_[0]);
    }
    // Cholesky of H + a I passing: H + a I + E is positive definite with
    // |E| <= (m + 1) eps |R'||R|, whose norm is at most m (largest diagonal
    // + a).
    const auto certified = [&](double a) {
      return a + 2.0 * (m + 1) * m * machine_epsilon * (std::fabs(largest_diagonal) + a + cap);
    };
    // Bisection, except that a failed factorisation also yields a direction
    // of curvature at most minus the shift tried: its Rayleigh quotient
    // lifts the lower end past that shift, and the search ends once the
    // ends are close. Only a passing factorisation sets the result.
    double low = 0, high = known;
    const int halvings = row_.mu != nullptr ? 6 : 4;
    const double close_enough = std::ldexp(known, -halvings);
    for (int k = 0; k < halvings && high - low > close_enough; ++k) {
      const double mid = 0.5 * (low + high);
      reduced_.assign(eigen_.begin(), eigen_.end());
      double needed = mid;
      if (shifted_cholesky_passes(reduced_, m, mid, &needed)) {
        high = certified(mid);
      } else {
        low = std::max(mid, needed);
      }
    }
    return std::min(known, high);
  }

  // Which active sets whose free weights include `free` (m of them) cannot
  // hold the winner: at the winner the Hessian on the plane of its free
  // weights (the budget's, within the target's when that row is kept) has
  // no negative eigenvalue, or a lower candidate exists (DESIGN.md,
  // "Non-convex rows"); a plane of a smaller free set lies in it. Bit 1:
  // those that leave the target row out (every one without a target row),
  // bit 2: those that keep it.
  unsigned dead_masks(const int* free, int m) {
    if (m < 2) return 0;
    const int k = m - 1;
    // H on the Helmert basis of the budget plane.
    basis_.assign(static_cast<std::size_t>(m) * k, 0.0);
    for (int j = 1; j < m; ++j) {
      const double scale = 1 / std::sqrt(static_cast<double>(j) * (j + 1));
      for (int a = 0; a < j; ++a) basis_[a + static_cast<std::size_t>(j - 1) * m] = scale;
      basis_[j + static_cast<std::size_t>(j - 1) * m] = -j * scale;
    }
    hz_.assign(static_cast<std::size_t>(m) * k, 0.0);
    double cap = 0;
    for (int a = 0; a < m; ++a) {
      double sum = 0;
      for (int c = 0; c < m; ++c) sum += std::fabs(at(free[a], free[c]));
      cap = std::max(cap, sum);
    }
    for (int c = 0; c < k; ++c) {
      for (int a = 0; a < m; ++a) {
        double v = 0;
        for (int q = 0; q < m; ++q) v += at(free[a], free[q]) * basis_[q + static_cast<std::size_t>(c) * m];
        hz_[a + static_cast<std::size_t>(c) * m] = v;
      }
    }
    eigen_.assign(static_cast<std::size_t>(k) * k, 0.0);
    for (int c = 0; c < k; ++c) {
      for (int r = 0; r <= c; ++r) {
        double v = 0;
        for (int a = 0; a < m; ++a) v += basis_[a + static_cast<std::size_t>(r) * m] * hz_[a + static_cast<std::size_t>(c) * m];
        eigen_[r + static_cast<std::size_t>(c) * k] = v;
        eigen_[c + static_cast<std::size_t>(r) * k] = v;
      }
    }
    // A Cholesky factorisation of the block shifted by twice the margin
    // fails only when its least eigenvalue is below minus the margin: the
    // factorisation's rounding is far smaller.
    const double clear = 2 * curvature_margin * cap + 64.0 * m * machine_epsilon * cap;
    std::vector<double>& reduced = reduced_;
    reduced = eigen_;
    unsigned dead = 0;
    if (!shifted_cholesky_passes(eigen_, k, clear)) dead |= 1u;
    if (row_.mu == nullptr) return dead;
    // Within the target's plane too: project out the means' direction.
    direction_.assign(k, 0.0);
    double norm2 = 0, mu_scale = 0;
    for (int r = 0; r < k; ++r) {
      double v = 0;
      for (int a = 0; a < m; ++a) v += basis_[a + static_cast<std::size_t>(r) * m] * row_.mu[free[a]];
      direction_[r] = v;
      norm2 += v * v;
    }
    for (int a = 0; a < m; ++a) mu_scale = std::max(mu_scale, std::fabs(row_.mu[free[a]]));
    if (!(norm2 > 1e-20 * mu_scale * mu_scale)) {
      // the means do not vary on the free set: the kept target adds nothing
      // (such sets are singular with the target row kept)
      return dead;
    }
    if (k < 2) return dead;  // nothing of the plane is left: no curvature to test
    // P M P with P = I - v v' / |v|^2: the plane's eigenvalues and a zero.
    std::vector<double>& pm = eigen_;
    pm.assign(static_cast<std::size_t>(k) * k, 0.0);
    // M v
    hz_.assign(k, 0.0);
    for (int r = 0; r < k; ++r) {
      double v = 0;
      for (int c = 0; c < k; ++c) v += reduced[r + static_cast<std::size_t>(c) * k] * direction_[c];
      hz_[r] = v;
    }
    double vmv = 0;
    for (int r = 0; r < k; ++r) vmv += direction_[r] * hz_[r];
    for (int c = 0; c < k; ++c) {
      for (int r = 0; r < k; ++r) {
        pm[r + static_cast<std::size_t>(c) * k] =
            reduced[r + static_cast<std::size_t>(c) * k] - (direction_[r] * hz_[c] + hz_[r] * direction_[c]) / norm2 +
            direction_[r] * direction_[c] * vmv / (norm2 * norm2);
      }
    }
    if (!shifted_cholesky_passes(pm, k, clear)) dead |= 2u;
    return dead;
  }

  // Whether the k x k symmetric `a` (overwritten) plus shift x I passes a
  // Cholesky factorisation. Where it fails at column j, `needed` (if given)
  // gets the shift that z = (-L11^-T l, 1) asks for: z'(A + shift I)z = d
  // <= 0 there, so the least eigenvalue of A is at most d / z'z - shift.
  static bool shifted_cholesky_passes(std::vector<double>& a, int k, double shift,
                                      double* needed = nullptr) {
    for (int j = 0; j < k; ++j) {
      double d = a[j + static_cast<std::size_t>(j) * k] + shift;
      for (int q = 0; q < j; ++q) d -= a[j + static_cast<std::size_t>(q) * k] * a[j + static_cast<std::size_t>(q) * k];
      if (!(d > 0)) {
        if (needed != nullptr && d <= 0) {
          // L11' x = l, l the row of L computed so far, in place of it
          double* x = &a[j];
          double norm2 = 0;
          for (int r = j - 1; r >= 0; --r) {
            double v = x[static_cast<std::size_t>(r) * k];
            for (int q = r + 1; q < j; ++q) v -= a[q + static_cast<std::size_t>(r) * k] * x[static_cast<std::size_t>(q) * k];
            v /= a[r + static_cast<std::size_t>(r) * k];
            x[static_cast<std::size_t>(r) * k] = v;
            norm2 += v * v;
          }
          if (std::isfinite(norm2)) *needed = shift - d / (1 + norm2);
        }
        return false;
      }
      const double root = std::sqrt(d);
      a[j + static_cast<std::size_t>(j) * k] = root;
      for (int i = j + 1; i < k; ++i) {
        double v = a[i + static_cast<std::size_t>(j) * k];
        for (int q = 0; q < j; ++q) v -= a[i + static_cast<std::size_t>(q) * k] * a[j + static_cast<std::size_t>(q) * k];
        a[i + static_cast<std::size_t>(j) * k] = v / root;
      }
    }
    return true;
  }

  // Whether the region of `state` (pinned weights at their bounds, the
  // others in the widened box) holds a point of the budget and the required
  // mean; if so, moves `y` into it (approximately: y only steers the
  // descent).
  bool feasible(const int* state, double* y) {
    const int n = row_.n;
    double rest = row_.total, rest_size = std::fabs(row_.total);
    int m = 0;
    for (int i = 0; i < n; ++i) {
      if (state[i] == state_lower || state[i] == state_upper) {
        y[i] = pinned_value(state[i]);
        rest -= y[i];
        rest_size += std::fabs(y[i]);
      } else {
        ++m;
        y[i] = std::min(high_, std::max(low_, y[i]));
      }
    }
    const double slack = budget_residual_ + rounding_bound(4, n + 2, rest_size);
    if (m * low_ > rest + slack || m * high_ < rest - slack) return false;
    // Budget: spread what is missing over the weights with room.
    double sum = 0;
    for (int i = 0; i < n; ++i) if (!is_pinned(state[i])) sum += y[i];
    double missing = rest - sum;
    for (int i = 0; i < n && missing != 0; ++i) {
      if (is_pinned(state[i])) continue;
      const double room = missing > 0 ? high_ - y[i] : low_ - y[i];
      const double step = missing > 0 ? std::min(missing, room) : std::max(missing, room);
      y[i] += step;
      missing -= step;
    }
    if (row_.mu == nullptr) return true;
    // The largest mean of the region: a linear program over it.
    for (int i = 0; i < n; ++i) lp_[i] = is_pinned(state[i]) ? 0.0 : -row_.mu[i];
    double pinned_mean = 0;
    for (int i = 0; i < n; ++i) if (is_pinned(state[i])) pinned_mean += row_.mu[i] * y[i];
    const double floor = mean_floor(pinned_mean);
    double scratch_size = 0;
    const double most = -linear_floor(state, lp_.data(), rest, 0, false, scratch_size);
    if (most + rounding_bound(16, n + 2, scratch_size + mu_size_ * reach_) < floor) return false;
    // Steer y towards the greedy point of the largest mean where it falls
    // short.
    double mean = 0;
    for (int i = 0; i < n; ++i) if (!is_pinned(state[i])) mean += row_.mu[i] * y[i];
    if (mean < floor) {
      greedy_point(state, rest, lp_.data(), greedy_);
      double top = 0;
      for (int i = 0; i < n; ++i) if (!is_pinned(state[i])) top += row_.mu[i] * greedy_[i];
      if (top > mean) {
        const double theta = std::min(1.0, (floor - mean) / (top - mean) * (1 + 1e-9));
        for (int i = 0; i < n; ++i) {
          if (!is_pinned(state[i])) y[i] += theta * (greedy_[i] - y[i]);
        }
      }
    }
    return true;
  }

  // Judges the region of `state` against `ceiling` (the best accepted
  // objective; +Inf: none) with the shift `alpha`, from `y` inside it
  // (improved in place): above when the bound exceeds the ceiling, open
  // otherwise. At most `steps` pairwise steps.
  Verdict judge(const int* state, double alpha, double ceiling, double* y, int steps) {
    if (!(ceiling < HUGE_VAL)) return Verdict::open;
    start_descent(state, alpha, y);
    // Once the shifted objective's value at a point of the region is at
    // most the ceiling the region stays open: the underestimator's minimum,
    // hence any bound from it, is no larger. Where y is such a point (a
    // point of the bound's linear program), that needs no bound.
    double value = shifted_value(state, alpha, y);
    if (value <= ceiling && in_linear_program(state, y)) return Verdict::open;
    if (bound(state, alpha, y, -1, ceiling) > ceiling) return Verdict::above;
    // The descent tracks the value by its steps; the bound is formed again
    // only where the descent stops.
    const double stop_at = ceiling + margin_;
    for (int step = 0; step < steps; ++step) {
      if (value <= stop_at) return Verdict::open;
      double change = 0;
      if (!pair_step(alpha, y, low_, high_, mean_floor_, &change)) break;
      value += change;
    }
    if (bound(state, alpha, y, -1, ceiling) > ceiling) return Verdict::above;
    if (row_.mu == nullptr) return Verdict::open;
    return judge_lagrangian(state, alpha, ceiling, y, steps);
  }

  // The target row by its Lagrangian: for any gamma >= 0, the least of
  // g - gamma (mu.w - floor) over the region without the mean row is at most
  // the least of g over the region. Its minimiser by pairwise descent (the
  // mean free), its bound by bound() with that gamma; gamma by bisection on
  // the sign of the mean's miss at the minimiser (DESIGN.md, "Non-convex
  // rows with a required mean").
  Verdict judge_lagrangian(const int* state, double alpha, double ceiling, double* y, int steps) {
    const int n = row_.n;
    start_descent(state, alpha, y);
    const double first = first_gamma(state);
    if (!(first > 0)) return Verdict::open;
    double gamma = last_gamma_ > 0 ? last_gamma_ : first;
    double low_gamma = 0, high_gamma = HUGE_VAL, applied = 0;
    for (int round = 0; round < lagrangian_rounds; ++round) {
      for (int i = 0; i < n; ++i) if (!is_pinned(state[i])) grad_[i] -= (gamma - applied) * row_.mu[i];
      applied = gamma;
      for (int step = 0; step < steps; ++step) {
        if (!pair_step(alpha, y, low_, high_, -HUGE_VAL)) break;
      }
      if (bound(state, alpha, y, gamma) > ceiling) {
        last_gamma_ = gamma;
        return Verdict::above;
      }
      const bool short_of_mean = mean_ < mean_floor_;
      if (!short_of_mean && shifted_value(state, alpha, y) <= ceiling + margin_) return Verdict::open;
      next_gamma(short_of_mean, gamma, low_gamma, high_gamma);
    }
    return Verdict::open;
  }

  // The target's first multiplier: the spread of the gradient over the
  // spread of the means, on the weights `state` leaves unpinned; 0 where
  // their means are all equal.
  double first_gamma(const int* state) const {
    double top = -HUGE_VAL, bottom = HUGE_VAL, mu_top = -HUGE_VAL, mu_bottom = HUGE_VAL;
    for (int i = 0; i < row_.n; ++i) {
      if (is_pinned(state[i])) continue;
      top = std::max(top, grad_[i]);
      bottom = std::min(bottom, grad_[i]);
      mu_top = std::max(mu_top, row_.mu[i]);
      mu_bottom = std::min(mu_bottom, row_.mu[i]);
    }
    if (!(mu_top > mu_bottom)) return 0;
    return std::max(top - bottom, 1e-300) / (mu_top - mu_bottom);
  }

  // One step of the bisection on the target's multiplier: up while the
  // mean falls short (four-fold until an upper end is known), else down.
  static void next_gamma(bool short_of_mean, double& gamma, double& low, double& high) {
    if (short_of_mean) {
      low = gamma;
      gamma = high < HUGE_VAL ? 0.5 * (gamma + high) : 4 * gamma;
    } else {
      high = gamma;
      gamma = 0.5 * (low + gamma);
    }
  }

  // A local minimum of f - gamma mu.w over the exact box and the budget
  // from `y` (free states), gamma by bisection on the mean's miss of the
  // target; `y` ends at the last point whose mean met it (or the last one).
  // Only proposes active sets.
  void lagrangian_local(std::vector<double>& y, std::vector<int>& state, int steps) {
    const int n = row_.n;
    state.assign(n, state_free);
    start_descent(state.data(), 0.0, y.data());
    double gamma = first_gamma(state.data());
    if (!(gamma > 0)) return;
    double low_gamma = 0, high_gamma = HUGE_VAL, applied = 0;
    local_best_.clear();
    for (int round = 0; round < 12; ++round) {
      for (int i = 0; i < n; ++i) grad_[i] -= (gamma - applied) * row_.mu[i];
      applied = gamma;
      for (int step = 0; step < steps; ++step) {
        if (!pair_step(0.0, y.data(), row_.lower, row_.upper, -HUGE_VAL)) break;
        if (last_gain_ * (row_.upper - row_.lower) <= settled_gain_) break;
      }
      const bool short_of_mean = mean_ < row_.target;
      if (!short_of_mean) local_best_ = y;
      next_gamma(short_of_mean, gamma, low_gamma, high_gamma);
    }
    if (!local_best_.empty()) y = local_best_;
    for (int i = 0; i < n; ++i) {
      if (y[i] <= row_.lower) state[i] = state_lower;
      else if (y[i] >= row_.upper) state[i] = state_upper;
    }
  }

  // A rigorous lower bound on f over the region of `state`, from the tangent
  // plane of the shifted objective at `y` (a point of the region's pinned
  // values; anywhere else it only loosens the bound). The target's
  // multiplier tries stop once the bound exceeds `ceiling`.
  double bound(const int* state, double alpha, const double* y, double gamma = -1,
               double ceiling = HUGE_VAL) {
    const int n = row_.n;
    double rest = row_.total, pinned_mean = 0;
    double size = reach_ * reach_ * (h_size_ + alpha * n) + reach_ * b_size_;
    const double mid = 0.5 * (low_ + high_);
    double value = 0, tangent_at_y = 0;
    for (int i = 0; i < n; ++i) {
      double hy = 0;
      for (int j = 0; j < n; ++j) hy += at(i, j) * y[j];
      value += y[i] * (0.5 * hy - row_.b[i]);
      if (is_pinned(state[i])) {
        rest -= y[i];
        if (row_.mu != nullptr) pinned_mean += row_.mu[i] * y[i];
        lp_[i] = 0;
        continue;
      }
      value += 0.5 * alpha * (y[i] - low_) * (y[i] - high_);
      const double g = hy - row_.b[i] + alpha * (y[i] - mid);
      lp_[i] = g;
      tangent_at_y += g * y[i];
      size += std::fabs(g) * reach_;
    }
    // A computed gradient is off by its rounding, which the tangent plane
    // pays over the width of the box.
    size += (high_ - low_) * (reach_ * h_size_ + b_size_ + 2 * alpha * n * reach_);
    // The target's multiplier fitted on the weights inside the box at y:
    // there c_i = nu + gamma mu_i at the optimum.
    double gamma_hint = gamma;
    if (row_.mu != nullptr && !(gamma >= 0)) {
      gamma_hint = 0;
      double count = 0, mean_c = 0, mean_mu = 0;
      for (int i = 0; i < n; ++i) {
        if (is_pinned(state[i]) || !(y[i] > low_ && y[i] < high_)) continue;
        count += 1;
        mean_c += lp_[i];
        mean_mu += row_.mu[i];
      }
      if (count >= 2) {
        mean_c /= count;
        mean_mu /= count;
        double covariance = 0, variance = 0;
        for (int i = 0; i < n; ++i) {
          if (is_pinned(state[i]) || !(y[i] > low_ && y[i] < high_)) continue;
          covariance += (lp_[i] - mean_c) * (row_.mu[i] - mean_mu);
          variance += (row_.mu[i] - mean_mu) * (row_.mu[i] - mean_mu);
        }
        if (variance > 0) gamma_hint = std::max(0.0, covariance / variance);
      }
    }
    double lp_size = 0;
    // What the linear program's bound, less its share of the margin, must
    // exceed for the whole bound to exceed the ceiling.
    const LinearNeed need{ceiling - (value - tangent_at_y) + objective_rounding_, size};
    const double lp = gamma >= 0 && row_.mu != nullptr
                          ? dual_at(state, lp_.data(), rest, mean_floor(pinned_mean), gamma, lp_size)
                          : linear_floor(state, lp_.data(), rest, mean_floor(pinned_mean),
                                         row_.mu != nullptr, lp_size, gamma_hint, need);
    margin_ = linear_rounding(size + lp_size) + objective_rounding_;
    return value - tangent_at_y + lp - margin_;
  }

  // The rounding of a bound whose terms reach `size` in magnitude, beyond
  // that of the objective itself.
  double linear_rounding(double size) const { return rounding_bound(16, row_.n + 2, size); }

  // Whether y lies in what the bound's linear program ranges over: the
  // weights not pinned in the widened box, the budget within its residual,
  // the mean at least its floor (start_descent() has run at y).
  bool in_linear_program(const int* state, const double* y) const {
    const int n = row_.n;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      sum += y[i];
      if (!is_pinned(state[i]) && !(y[i] >= low_ && y[i] <= high_)) return false;
    }
    return std::fabs(sum - row_.total) <= 0.5 * budget_residual_ && !(mean_ < mean_floor_);
  }

  // The shifted objective at y (its rounding is in margin_).
  double shifted_value(const int* state, double alpha, const double* y) const {
    const int n = row_.n;
    double value = 0;
    for (int i = 0; i < n; ++i) {
      double hy = 0;
      for (int j = 0; j < n; ++j) hy += at(i, j) * y[j];
      value += y[i] * (0.5 * hy - row_.b[i]);
      if (!is_pinned(state[i])) value += 0.5 * alpha * (y[i] - low_) * (y[i] - high_);
    }
    return value;
  }

  // Pairwise descent of the shifted objective over a box [lo, hi] of the
  // weights not pinned, the budget kept, the mean kept at or above
  // `floor_mean` where there is a target: sets up the gradient.
  void start_descent(const int* state, double alpha, const double* y) {
    const int n = row_.n;
    const double mid = 0.5 * (low_ + high_);
    double pinned_mean = 0;
    mean_ = 0;
    for (int i = 0; i < n; ++i) {
      double hy = 0;
      for (int j = 0; j < n; ++j) hy += at(i, j) * y[j];
      grad_[i] = hy - row_.b[i] + (is_pinned(state[i]) ? 0.0 : alpha * (y[i] - mid));
      if (row_.mu != nullptr) {
        if (is_pinned(state[i])) pinned_mean += row_.mu[i] * y[i];
        mean_ += row_.mu[i] * y[i];
      }
    }
    mean_floor_ = row_.mu != nullptr ? mean_floor(pinned_mean) + pinned_mean : -HUGE_VAL;
    // The weights a step may move: only their gradients are read until the
    // next start.
    movable_.clear();
    for (int i = 0; i < n; ++i) if (!is_pinned(state[i])) movable_.push_back(i);
  }

  // One step moving weight from j to i (the pair that lowers the objective
  // fastest, the mean allowing), by exact line search on [lo, hi], among
  // the weights that start_descent() left movable. False when no pair
  // lowers it.
  bool pair_step(double alpha, double* y, double lo, double hi, double floor_mean,
                 double* change = nullptr) {
    const int* movable = movable_.data();
    const int m = static_cast<int>(movable_.size());
    const double* mu = row_.mu;
    const double mean_slack = mu != nullptr ? mean_ - floor_mean : HUGE_VAL;
    int best_i = -1, best_j = -1;
    double best_gain = 0;
    const double tiny = 1e-14 * (1 + std::fabs(lo) + std::fabs(hi));
    {
      // The steepest pair: the least gradient that can rise, the largest
      // that can fall; with a target, when the mean lets it move.
      double least = HUGE_VAL, largest = -HUGE_VAL;
      for (int a = 0; a < m; ++a) {
        const int i = movable[a];
        if (y[i] < hi - tiny && grad_[i] < least) { least = grad_[i]; best_i = i; }
        if (y[i] > lo + tiny && grad_[i] > largest) { largest = grad_[i]; best_j = i; }
      }
      if (best_i < 0 || best_j < 0 || best_i == best_j || !(largest - least > 0)) return false;
      best_gain = largest - least;
      if (mu != nullptr && mu[best_i] < mu[best_j] &&
          !(mean_slack > 1e-3 * (mu[best_j] - mu[best_i]) * (hi - lo))) {
        best_i = best_j = -1;  // the mean would stop it early: scan every pair
        best_gain = 0;
      }
    }
    for (int a = 0; mu != nullptr && best_i < 0 && a < m; ++a) {
      const int i = movable[a];
      if (!(y[i] < hi - tiny)) continue;
      for (int c = 0; c < m; ++c) {
        const int j = movable[c];
        if (j == i || !(y[j] > lo + tiny)) continue;
        const double gain = grad_[j] - grad_[i];
        if (!(gain > best_gain)) continue;
        if (mu[i] < mu[j] && !(mean_slack > tiny * mu_size_)) continue;
        best_gain = gain;
        best_i = i;
        best_j = j;
      }
    }
    if (best_i < 0) return false;
    last_gain_ = best_gain;
    const int i = best_i, j = best_j;
    double limit = std::min(hi - y[i], y[j] - lo);
    if (mu != nullptr && mu[i] < mu[j]) limit = std::min(limit, mean_slack / (mu[j] - mu[i]));
    const double curvature = at(i, i) + at(j, j) - 2 * at(i, j) + 2 * alpha;
    double t = curvature > 0 ? std::min(limit, best_gain / curvature) : limit;
    if (!(t > 0)) return false;
    if (t == limit) {
      // Land exactly on the bound that stopped the move.
      if (hi - y[i] == limit) t = hi - y[i];
    }
    const double before_i = y[i], before_j = y[j];
    y[i] = t == hi - before_i ? hi : before_i + t;
    y[j] = t == before_j - lo ? lo : before_j - t;
    const double moved_i = y[i] - before_i, moved_j = before_j - y[j];
    const double* column_i = row_.h + static_cast<std::size_t>(i) * row_.n;
    const double* column_j = row_.h + static_cast<std::size_t>(j) * row_.n;
    for (int a = 0; a < m; ++a) {
      const int k = movable[a];
      grad_[k] += column_i[k] * moved_i - column_j[k] * moved_j;
    }
    grad_[i] += alpha * moved_i;
    grad_[j] -= alpha * moved_j;
    if (mu != nullptr) mean_ += mu[i] * moved_i - mu[j] * moved_j;
    if (change != nullptr) {
      // exact for the move made: -gain t + curvature t^2 / 2
      const double t_made = 0.5 * (moved_i + moved_j);
      *change = -best_gain * t_made + 0.5 * curvature * t_made * t_made;
    }
    return true;
  }

  // A lower bound on c.w over the region's weights not pinned (c zero on the
  // pinned ones): box [low, high], their sum within the budget residual of
  // `rest`, and, `with_mean`, their mean at least `floor`. Lagrangian duality:
  // any nu and gamma >= 0 give one; nu from the breakpoints, gamma by a
  // search on the concave dual. `size` gets the magnitude of its terms.
  double linear_floor(const int* state, const double* c, double rest, double floor,
                      bool with_mean, double& size, double gamma_hint = 0,
                      const LinearNeed& need = LinearNeed()) {
    double best = dual_at(state, c, rest, floor, 0.0, size);
    if (!with_mean) return best;
    const auto enough = [&] {
      return best - linear_rounding(need.other_size + size) > need.value;
    };
    // A few gammas about the hint (the target's multiplier fitted at the
    // descent's point) and the last best one.
    double scratch = 0;
    const double tries[] = {gamma_hint, 0.5 * gamma_hint, 1.5 * gamma_hint, last_gamma_,
                            0.7 * last_gamma_, 1.4 * last_gamma_};
    double best_gamma = 0;
    for (double gamma : tries) {
      if (enough()) break;
      if (!(gamma > 0) || !std::isfinite(gamma)) continue;
      const double value = dual_at(state, c, rest, floor, gamma, scratch);
      if (value > best) {
        best = value;
        size = scratch;
        best_gamma = gamma;
      }
    }
    if (best_gamma > 0) last_gamma_ = best_gamma;
    return best;
  }

 private:
  static bool is_pinned(int state) { return state == state_lower || state == state_upper; }
  double pinned_value(int state) const { return state == state_lower ? row_.lower : row_.upper; }
  double at(int i, int j) const { return row_.h[i + static_cast<std::size_t>(j) * row_.n]; }

  // The least mean the weights not pinned must give, with `pinned_mean` from
  // the pinned ones: the target less the tolerance and the rounding of the
  // acceptance test.
  double mean_floor(double pinned_mean) const {
    if (row_.mu == nullptr) return -HUGE_VAL;
    return row_.target - feasibility_tol - mean_rounding_ - pinned_mean -
           rounding_bound(4, row_.n + 2, std::fabs(row_.target) + mu_size_ * reach_);
  }

  // The dual function at gamma, maximised over nu near its best breakpoint
  // (and at 0): sum over free i of min over the box of (c_i - nu - gamma
  // mu_i) w_i, plus nu rest - |nu| residual, plus gamma floor. Any nu gives
  // a bound; the best one is the reduced cost of the weight the greedy fill
  // of the budget stops on.
  double dual_at(const int* state, const double* c, double rest, double floor, double gamma,
                 double& size) {
    const int n = row_.n;
    int m = 0;
    for (int i = 0; i < n; ++i) {
      if (is_pinned(state[i])) continue;
      reduced_cost_[m++] = c[i] - (gamma != 0 ? gamma * row_.mu[i] : 0.0);
    }
    const double span = high_ - low_;
    double fill = span > 0 ? std::floor((rest - m * low_) / span) : 0.0;
    if (!(fill >= 0)) fill = 0;  // NaN too
    const int stop = static_cast<int>(std::min(static_cast<double>(m - 1), fill));
    // Only the order statistics about `stop` are read: the value sums over
    // every reduced cost whatever their order.
    if (m > 0) {
      std::nth_element(reduced_cost_.begin(), reduced_cost_.begin() + stop, reduced_cost_.begin() + m);
      if (stop + 1 < m) std::iter_swap(reduced_cost_.begin() + stop + 1,
                                       std::min_element(reduced_cost_.begin() + stop + 1, reduced_cost_.begin() + m));
      if (stop > 0) std::iter_swap(reduced_cost_.begin() + stop - 1,
                                   std::max_element(reduced_cost_.begin(), reduced_cost_.begin() + stop));
    }
    double best = -HUGE_VAL;
    size = 0;
    double c_size = 0;
    for (int q = 0; q < m; ++q) c_size += std::fabs(reduced_cost_[q]) * reach_;
    // The four values in one pass over the reduced costs.
    double nus[4], values[4];
    for (int pick = -1; pick <= 2; ++pick) {
      const int at_index = stop + pick;
      const bool inside = at_index >= 0 && at_index < m;
      nus[pick + 1] = pick == 2 || !inside ? 0.0 : reduced_cost_[at_index];
      values[pick + 1] = nus[pick + 1] * rest - std::fabs(nus[pick + 1]) * budget_residual_;
    }
    for (int q = 0; q < m; ++q) {
      const double r = reduced_cost_[q];
      for (int p = 0; p < 4; ++p) {
        const double d = r - nus[p];
        values[p] += d * (d > 0 ? low_ : high_);
      }
    }
    for (int pick = -1; pick <= 2; ++pick) {
      const int at_index = stop + pick;
      if (pick != 2 && (at_index < 0 || at_index >= m)) continue;
      const double nu = nus[pick + 1];
      double value = values[pick + 1];
      double term_size = std::fabs(nu) * (std::fabs(rest) + budget_residual_ + m * reach_) + c_size;
      if (gamma != 0) {
        value += gamma * floor;
        term_size += gamma * (std::fabs(floor) + 2 * mu_size_ * reach_);
      }
      if (value > best) {
        best = value;
        size = term_size;
      }
    }
    return best;
  }

  // The greedy minimiser of c.w over the region's box and budget: weights
  // at `low`, then raised from the smallest c up.
  void greedy_point(const int* state, double rest, const double* c, std::vector<double>& w) {
    const int n = row_.n;
    w.assign(n, 0.0);
    int m = 0;
    for (int i = 0; i < n; ++i) {
      if (is_pinned(state[i])) { w[i] = pinned_value(state[i]); continue; }
      order_[m++] = i;
      w[i] = low_;
      rest -= low_;
    }
    std::sort(order_.begin(), order_.begin() + m, [c](int a, int b) { return c[a] < c[b]; });
    for (int k = 0; k < m && rest > 0; ++k) {
      const double add = std::min(high_ - low_, rest);
      w[order_[k]] += add;
      rest -= add;
    }
  }

  NonconvexRow row_{0, nullptr, nullptr, 0, 0, 0};
  double low_ = 0, high_ = 0, reach_ = 0;
  double h_size_ = 0, b_size_ = 0, mu_size_ = 0;
  double objective_rounding_ = 0, budget_residual_ = 0, mean_rounding_ = 0;
  double margin_ = 0;
  double mean_ = 0, mean_floor_ = 0, last_gamma_ = 0;
  // The gain of the last pair step, and the one below which a descent that
  // only proposes active sets counts as settled.
  double last_gain_ = 0, settled_gain_ = 0;
  std::vector<double> grad_, lp_, greedy_, eigen_, values_, basis_, hz_, reduced_, direction_,
      reduced_cost_, convex_scratch_;
  std::vector<int> order_, set_, movable_;
  std::vector<double> local_best_;
};

// Per kind of active set (the target row left out, kept): the bounds of x
// that no such set whose face holds x can release and still beat or tie x,
// and whether none of them can (anchored_bounds()).
struct Anchors {
  std::vector<char> left_out, kept;
  bool left_out_dead = false, kept_dead = false;
};

// Inverse of the bordered system [H_FF 1 (mu); 1' 0 (0); (mu' 0 0)] of the
// free weights `free` of x, its budget and mean rows and columns scaled by
// `budget_scale` and `mean_scale` (to the size of H: a norm bound is only
// as good as the balance of its units), by Gauss-Jordan; returns a bound on
// the infinity norm of the true inverse of the scaled system (+Inf when K X
// is not close enough to the identity to certify one).
inline double bordered_inverse_norm(const NonconvexRow& row, const std::vector<int>& free,
                                    bool with_mean, double budget_scale, double mean_scale) {
  const int n = row.n, m = static_cast<int>(free.size());
  const int order = m + (with_mean ? 2 : 1);
  std::vector<double> k_matrix(static_cast<std::size_t>(order) * order, 0.0);
  for (int a = 0; a < m; ++a) {
    for (int c = 0; c < m; ++c) k_matrix[a + order * c] = row.h[free[a] + static_cast<std::size_t>(free[c]) * n];
    k_matrix[a + order * m] = k_matrix[m + order * a] = budget_scale;
    if (with_mean) {
      k_matrix[a + order * (m + 1)] = k_matrix[m + 1 + order * a] = mean_scale * row.mu[free[a]];
    }
  }
  std::vector<double> a = k_matrix, inverse(k_matrix.size(), 0.0);
  for (int i = 0; i < order; ++i) inverse[i + order * i] = 1;
  for (int c = 0; c < order; ++c) {
    int p = c;
    for (int r = c + 1; r < order; ++r) if (std::fabs(a[r + order * c]) > std::fabs(a[p + order * c])) p = r;
    if (!(std::fabs(a[p + order * c]) > 0)) return HUGE_VAL;
    if (p != c) {
      for (int j = 0; j < order; ++j) {
        std::swap(a[c + order * j], a[p + order * j]);
        std::swap(inverse[c + order * j], inverse[p + order * j]);
      }
    }
    const double pivot = a[c + order * c];
    for (int j = 0; j < order; ++j) { a[c + order * j] /= pivot; inverse[c + order * j] /= pivot; }
    for (int r = 0; r < order; ++r) {
      if (r == c) continue;
      const double f = a[r + order * c];
      if (f == 0) continue;
      for (int j = 0; j < order; ++j) {
        a[r + order * j] -= f * a[c + order * j];
        inverse[r + order * j] -= f * inverse[c + order * j];
      }
    }
  }
  double norm = 0, defect = 0;
  for (int r = 0; r < order; ++r) {
    double row_sum = 0, defect_sum = 0;
    for (int c = 0; c < order; ++c) {
      row_sum += std::fabs(inverse[r + order * c]);
      double kx = r == c ? -1.0 : 0.0;
      for (int j = 0; j < order; ++j) kx += k_matrix[r + order * j] * inverse[j + order * c];
      defect_sum += std::fabs(kx);
    }
    norm = std::max(norm, row_sum);
    defect = std::max(defect, defect_sum);
  }
  // ||K^-1|| <= ||X|| / (1 - ||I - K X||), with a margin for the defect's
  // own rounding.
  if (!(defect <= 0.5) || !std::isfinite(norm)) return HUGE_VAL;
  return 2.5 * norm;
}

// Which bounds of an accepted candidate x no candidate can release and
// still beat or tie x, among active sets whose face holds x (every bound
// they keep is one of x's). For y stationary on such a face, f(y) - f(x) =
// 1/2 (g(x) + g(y)).(y - x) = 1/2 sum over released k of lambda_k s_k (s_k
// the inward move) plus the target's and the residuals' terms; with s_k >=
// -tol that bounds every move, the free weights of x follow through x's own
// bordered system, and a multiplier too large for the gradient change they
// allow keeps its bound (DESIGN.md, "Non-convex rows"). `state` holds x's
// states (-1, 0, 1), `x_keeps_target` whether x's active set keeps the
// target row. False when nothing can be said.
inline bool anchored_bounds(const NonconvexRow& row, const double* x, const int* state,
                            bool x_keeps_target, Anchors& out) {
  const int n = row.n;
  const double* mu = row.mu;
  const bool with_target = mu != nullptr;
  out.left_out.assign(n, 0);
  out.kept.assign(n, 0);
  out.left_out_dead = out.kept_dead = false;
  const auto at = [&row, n](int i, int j) { return row.h[i + static_cast<std::size_t>(j) * n]; };
  const double width = row.upper - row.lower + 2 * feasibility_tol;
  const double reach = std::max(std::fabs(row.lower), std::fabs(row.upper)) + feasibility_tol;
  std::vector<double> g(n), lambda(n, 0.0), move(n, 0.0);
  std::vector<int> free_set;
  double cap = 0, b_size = 0, mu_size = 0, size = 0, mean_x = 0;
  for (int i = 0; i < n; ++i) {
    double gi = -row.b[i], row_sum = 0, term = 0;
    for (int j = 0; j < n; ++j) {
      gi += at(i, j) * x[j];
      row_sum += std::fabs(at(i, j));
      term += std::fabs(at(i, j) * x[j]);
    }
    g[i] = gi;
    cap = std::max(cap, row_sum);
    b_size = std::max(b_size, std::fabs(row.b[i]));
    size += std::fabs(x[i]) * (0.5 * term + std::fabs(row.b[i]));
    if (with_target) {
      mu_size = std::max(mu_size, std::fabs(mu[i]));
      mean_x += mu[i] * x[i];
    }
    if (state[i] == 0) free_set.push_back(i);
  }
  const int m = static_cast<int>(free_set.size());
  if (m == 0 || !std::isfinite(size) || !std::isfinite(mean_x)) return false;
  if (!with_target) x_keeps_target = false;
  // x's multipliers: nu (and gamma where x keeps the target) fitted on its
  // free weights.
  double nu = 0, gamma = 0;
  {
    double mean_g = 0, mean_mu = 0;
    for (int j : free_set) { mean_g += g[j]; if (x_keeps_target) mean_mu += mu[j]; }
    mean_g /= m;
    mean_mu /= m;
    nu = mean_g;
    if (x_keeps_target) {
      double covariance = 0, variance = 0;
      for (int j : free_set) {
        covariance += (g[j] - mean_g) * (mu[j] - mean_mu);
        variance += (mu[j] - mean_mu) * (mu[j] - mean_mu);
      }
      if (!(variance > 0)) return false;
      gamma = covariance / variance;
      if (!(gamma >= 0)) return false;
      nu = mean_g - gamma * mean_mu;
    }
  }
  double residual_x = 0;  // x's stationarity residual, and its gradient's rounding
  for (int j : free_set) {
    residual_x = std::max(residual_x, std::fabs(g[j] - nu - (x_keeps_target ? gamma * mu[j] : 0.0)));
  }
  residual_x += rounding_bound(4, n + 2, cap * reach + b_size + gamma * mu_size);
  // y's residual, that of a backward-stable solve, taken generously: its
  // multipliers make up a gradient entry of y, at most cap x reach + |b|.
  const double residual_y = rounding_bound(64, n, 4 * (cap * reach + b_size));
  const double budget = nonconvex_budget_residual *
                        std::max({1.0, std::fabs(row.total), n * reach});
  // A mean: computed by the acceptance test, or held by a kept target row,
  // up to this.
  const double mean_rounding =
      with_target ? rounding_bound(8, n + 2, mu_size * reach * n + std::fabs(row.target)) : 0;
  const double miss = with_target ? mean_x - row.target : 0;
  double positive = 0, negative = 0;
  for (int k = 0; k < n; ++k) {
    if (state[k] == 0) continue;
    const double reduced = g[k] - nu - (x_keeps_target ? gamma * mu[k] : 0.0);
    lambda[k] = state[k] < 0 ? reduced : -reduced;
    if (lambda[k] > 0) positive += lambda[k];
    else negative += -lambda[k] * width;
  }
  const double nu_y = cap * reach + b_size;
  const double energy = 4 * rounding_bound(8, n + 2, reach * reach * cap * n + reach * b_size * n) +
                        2 * (std::fabs(nu) + nu_y) * budget +
                        (residual_x + residual_y) * n * width;
  // Scales that balance the bordered system: the unknowns are then the
  // moves z of x's free weights, dnu / budget_scale and dgamma / mean_scale,
  // and the right sides gradients.
  double block = 0, free_mu = 0;
  for (int a = 0; a < m; ++a) {
    double sum = 0;
    for (int c = 0; c < m; ++c) sum += std::fabs(at(free_set[a], free_set[c]));
    block = std::max(block, sum);
    if (with_target) free_mu = std::max(free_mu, std::fabs(mu[free_set[a]]));
  }
  const double budget_scale = block > 0 ? block : (cap > 0 ? cap : 1.0);
  const double mean_scale = free_mu > 0 ? budget_scale / free_mu : 1.0;
  const double plain_norm = bordered_inverse_norm(row, free_set, false, budget_scale, 1);
  const double mean_norm = x_keeps_target
                               ? bordered_inverse_norm(row, free_set, true, budget_scale, mean_scale)
                               : HUGE_VAL;

  // One kind of y. `slack_of(gamma_bound)`: what sum lambda s may reach;
  // `mean_rhs`: the mean row's right side before the released moves (-1:
  // no mean row); `known_change`: |gamma_y - gamma| when known (-1: bounded
  // through the system).
  const auto anchor_kind = [&](std::vector<char>& anchored, double norm, double slack_base,
                               double slack_per_gamma, double mean_rhs, double known_change,
                               bool& dead) {
    if (!std::isfinite(norm)) return;
    double gamma_bound = known_change >= 0 ? known_change : HUGE_VAL;
    for (int round = 0; round < 2 * n + 2; ++round) {
      const double slack = slack_base + feasibility_tol * positive + negative +
                           (std::isfinite(gamma_bound) ? slack_per_gamma * gamma_bound : HUGE_VAL);
      double move_sum = 0, mean_move = 0;
      for (int k = 0; k < n; ++k) {
        move[k] = 0;
        if (state[k] == 0 || anchored[k]) continue;
        move[k] = lambda[k] > 0 && std::isfinite(slack)
                      ? std::max(feasibility_tol, std::min(width, slack / lambda[k]))
                      : width;
        move_sum += move[k];
        if (mean_rhs >= 0) mean_move += std::fabs(mu[k]) * move[k];
      }
      // the scaled right side: budget and mean rows times their scales
      double right = budget_scale * (move_sum + 2 * budget);
      if (mean_rhs >= 0) right = std::max(right, mean_scale * (mean_rhs + mean_move));
      for (int j : free_set) {
        double coupled = 0;
        for (int k = 0; k < n; ++k) coupled += std::fabs(at(j, k)) * move[k];
        right = std::max(right, coupled + residual_x + residual_y);
      }
      const double free_move = norm * right;  // bounds |z|, |dnu| / budget_scale, ...
      const double nu_move = budget_scale * free_move;
      const double gamma_move = mean_scale * free_move;
      if (known_change > 0 && mean_rhs >= 0 && known_change > 2 * gamma_move) {
        dead = true;  // gamma_y = 0 needs a change of gamma the system cannot give
        return;
      }
      const double change_of_gamma = known_change >= 0 ? known_change : gamma_move;
      const bool gamma_tighter = known_change < 0 && change_of_gamma < 0.999 * gamma_bound;
      gamma_bound = known_change >= 0 ? known_change : std::min(gamma_bound, change_of_gamma);
      bool changed = false;
      for (int k = 0; k < n; ++k) {
        if (state[k] == 0 || anchored[k]) continue;
        double gradient_change = nu_move + residual_y + residual_x +
                                 (with_target ? change_of_gamma * std::fabs(mu[k]) : 0.0);
        for (int j : free_set) gradient_change += std::fabs(at(k, j)) * free_move;
        for (int j = 0; j < n; ++j) gradient_change += std::fabs(at(k, j)) * move[j];
        if (lambda[k] > 2 * gradient_change) {
          anchored[k] = 1;
          changed = true;
        }
      }
      if (!changed && !gamma_tighter) break;
    }
  };

  // y leaves the target out (gamma_y = 0).
  if (!x_keeps_target || gamma == 0) {
    anchor_kind(out.left_out, plain_norm, energy, 0, -1, 0, out.left_out_dead);
  } else {
    // gamma mu.d >= -gamma (tol + rounding + x's excess mean), and y's mean
    // can rise by at most what the slack leaves over gamma.
    const double low_side = feasibility_tol + mean_rounding + std::max(0.0, miss);
    const double slack = energy + gamma * low_side + feasibility_tol * positive + negative;
    const double rise = slack / gamma;
    anchor_kind(out.left_out, mean_norm, energy + gamma * low_side, 0,
                std::max(low_side, rise), gamma, out.left_out_dead);
  }
  // y keeps the target: its mean is x's, up to rounding and x's miss, and
  // (gamma + gamma_y) mu.d is at most (2 gamma + |dgamma|) that.
  if (x_keeps_target) {
    const double held = 2 * mean_rounding + std::fabs(miss);
    anchor_kind(out.kept, mean_norm, energy + 2 * gamma * held, held, held, -1, out.kept_dead);
  }
  return true;
}

// Working storage of the branch and bound, part of each workspace.
struct NonconvexScratch {
  std::vector<double> h, b, eigen;
  RegionBound bound;
  std::vector<int> state;
  std::vector<double> points;  // one point per depth
  std::vector<double> shifts;  // the shift per depth
  std::vector<double> local;   // the local search's point
  std::vector<unsigned> allowed;  // per asset, the states left (bits)
  Anchors anchors;
  ProximalScratch proximal;
  long nodes = 0;              // nodes judged in the last row (for tests)
  long leaves = 0;             // leaves solved in the last row
};

// A local minimum of f over the box and the budget (and the target): the
// pairwise descent with no shift from `y`, which must be feasible. Returns
// the state of each weight at the end (at a bound or free) in `state`.
inline void local_minimum(RegionBound& bound, std::vector<double>& y, std::vector<int>& state) {
  const NonconvexRow& row = bound.row();
  const int n = row.n;
  state.assign(n, state_free);
  bound.start_descent(state.data(), 0.0, y.data());
  // the exact box, so that the active set found is accepted
  double floor = row.mu != nullptr ? row.target : -HUGE_VAL;
  for (int step = 0; step < 40 * n; ++step) {
    if (!bound.pair_step(0.0, y.data(), row.lower, row.upper, floor)) break;
  }
  for (int i = 0; i < n; ++i) {
    if (y[i] <= row.lower) state[i] = state_lower;
    else if (y[i] >= row.upper) state[i] = state_upper;
  }
  // an active set keeps at most n - 1 bounds
  int pinned = 0;
  for (int i = 0; i < n; ++i) if (state[i] != state_free) ++pinned;
  if (pinned == n) {
    for (int i = n - 1; i >= 0; --i) {
      if (state[i] != state_free) { state[i] = state_free; break; }
    }
  }
}

// The branch and bound over the states of the weights. `Search` offers
// try_mask_first(mask), accepted(), best_weights(), best_objective() and
// poll(). Solves every active set that can still win: the search then holds
// the full enumeration's winner.
template <class Search>
class NonconvexSearch {
 public:
  NonconvexSearch(Search& search, const BorderLayout& layout, NonconvexScratch& s)
      : search_(search), layout_(layout), s_(s), bound_(s.bound) {}

  // Solves every active set that can still win; false when more than
  // `budget` nodes and leaves were needed (those solved still compete, and
  // the caller's full search then finds the winner).
  bool run(const NonconvexRow& row, long budget) {
    budget_ = budget;
    try {
      search(row);
    } catch (const OverBudget&) {
      return false;
    }
    return true;
  }

 private:
  struct OverBudget {};

  // What judging a node costs, in solves of an active set (about 10 to 20
  // at 14 assets): the search's polls count it so.
  static constexpr unsigned judged_node_polls = 16;

  void spend() {
    if (++spent_ > budget_) throw OverBudget{};
  }

  void search(const NonconvexRow& row) {
    const int n = row.n;
    spent_ = 0;
    bound_.start_row(row);
    s_.nodes = 0;
    s_.leaves = 0;
    s_.state.assign(n, state_undecided);
    s_.allowed.assign(n, allow_any);
    s_.points.assign(static_cast<std::size_t>(n + 1) * n, 0.0);
    s_.shifts.assign(n + 1, 0.0);
    find_incumbent(row);
    double* root = s_.points.data();
    for (int i = 0; i < n; ++i) root[i] = row.total / n;
    if (!bound_.feasible(s_.state.data(), root)) return;
    s_.shifts[0] = bound_.convexifying_shift(s_.state.data());
    live_masks_ = layout_.target_row ? 3u : 1u;
    if (!search_.accepted()) {
      explore(0, 0, true, 0u);
      return;
    }
    // Split the active sets by the incumbent x: those whose every kept
    // bound is one of x's, and those that keep some bound x does not, by
    // the first such asset.
    incumbent_.assign(search_.best_weights(), search_.best_weights() + n);
    x_state_.assign(n, 0);
    for (int i = 0; i < n; ++i) {
      if (incumbent_[i] == row.lower) x_state_[i] = state_lower;
      else if (incumbent_[i] == row.upper) x_state_[i] = state_upper;
    }
    const std::uint32_t best_mask = search_.best_mask();
    const bool x_keeps_target =
        layout_.target_row && ((best_mask >> BorderLayout::target_bit) & 1u) == 0;
    if (!anchored_bounds(row, incumbent_.data(), x_state_.data(), x_keeps_target, s_.anchors)) {
      s_.anchors.left_out.assign(n, 0);
      s_.anchors.kept.assign(n, 0);
      s_.anchors.left_out_dead = s_.anchors.kept_dead = false;
    }
    consistent_leaves();
    // Free in x first: they have no bound of x's to keep.
    order_.clear();
    for (int i = 0; i < n; ++i) if (x_state_[i] == 0) order_.push_back(i);
    for (int i = 0; i < n; ++i) if (x_state_[i] != 0) order_.push_back(i);
    for (std::size_t first = 0; first < order_.size(); ++first) {
      const int i = order_[first];
      for (int st : {state_lower, state_upper}) {
        if (st == x_state_[i]) continue;
        for (int j = 0; j < n; ++j) {
          s_.state[j] = state_undecided;
          s_.allowed[j] = allow_any;
        }
        // the assets before i keep x's bound or are free
        for (std::size_t before = 0; before < first; ++before) {
          const int j = order_[before];
          s_.allowed[j] = allow_free | (x_state_[j] == state_lower ? allow_lower :
                                        x_state_[j] == state_upper ? allow_upper : 0u);
          if (s_.allowed[j] == allow_free) s_.state[j] = state_free;
        }
        s_.state[i] = st;
        int pinned = 1;
        if (pinned > n - 1) continue;
        double* y = &s_.points[static_cast<std::size_t>(1) * n];
        std::copy(root, root + n, y);
        s_.shifts[1] = s_.shifts[0];
        const unsigned dead = dead_for_state(s_.state);
        if ((dead & live_masks_) == live_masks_) continue;
        explore(1, pinned, true, dead);
      }
    }
  }

  static unsigned bit_of(int st) {
    return st == state_lower ? allow_lower : st == state_upper ? allow_upper : allow_free;
  }

  // The active sets that keep only bounds of x: x's own with any set of its
  // bounds released, except the anchored ones. Released one at a time, so
  // that a free set with negative curvature leaves all its supersets.
  void consistent_leaves() {
    const int n = static_cast<int>(x_state_.size());
    const Anchors& anchors = s_.anchors;
    const unsigned start_dead = (anchors.left_out_dead ? 1u : 0u) | (anchors.kept_dead ? 2u : 0u);
    released_.clear();
    for (int k = 0; k < n; ++k) {
      if (x_state_[k] == 0) continue;
      const unsigned dead = start_dead | (anchors.left_out[k] ? 1u : 0u) |
                            (anchors.kept[k] && layout_.target_row ? 2u : 0u);
      if ((dead & live_masks_) != live_masks_) released_.push_back(k);
    }
    leaf_state_.assign(x_state_.begin(), x_state_.end());
    // x's own active sets (the kinds found dead included: x is one of them)
    release_from(0, dead_for_state(leaf_state_) & ~start_dead, start_dead);
  }

  // `dead`: the kinds of active set no leaf below can hold the winner in;
  // `released_dead`: those anchoring rules out for every leaf that
  // releases one more bound.
  void release_from(std::size_t next, unsigned dead, unsigned released_dead) {
    try_leaf(leaf_state_, dead);
    const Anchors& anchors = s_.anchors;
    for (std::size_t a = next; a < released_.size(); ++a) {
      const int k = released_[a];
      leaf_state_[k] = state_free;
      const unsigned more = dead | released_dead | (anchors.left_out[k] ? 1u : 0u) |
                            (anchors.kept[k] && layout_.target_row ? 2u : 0u) |
                            dead_for_state(leaf_state_);
      if ((more & live_masks_) != live_masks_) release_from(a + 1, more, released_dead);
      leaf_state_[k] = x_state_[k];
    }
  }

  void try_leaf(const std::vector<int>& state, unsigned dead) {
    search_.poll();
    spend();
    ++s_.leaves;
    for (int keep = layout_.target_row ? 1 : 0; keep >= 0; --keep) {
      if (dead & (keep ? 2u : 1u)) continue;
      search_.try_mask_first(mask_of_states(layout_, state.data(), keep == 1));
    }
  }

  // Local minima from a few starts, their active sets tried first.
  void find_incumbent(const NonconvexRow& row) {
    const int n = row.n;
    std::vector<double>& y = s_.local;
    std::vector<int> state;
    for (int start = 0; start < 3; ++start) {
      y.assign(n, 0.0);
      state.assign(n, state_free);
      // 0: an even spread; 1 and 2: greedy fills by the diagonal of H, the
      // least curvature first, and by the gradient at the even spread.
      std::vector<double> key(n);
      for (int i = 0; i < n; ++i) {
        key[i] = start == 1 ? row.h[i + static_cast<std::size_t>(i) * n] : -row.b[i];
        if (start == 2) {
          for (int j = 0; j < n; ++j) key[i] += row.h[i + static_cast<std::size_t>(j) * n] * row.total / n;
        }
      }
      if (start == 0) {
        for (int i = 0; i < n; ++i) y[i] = row.total / n;
      } else {
        std::vector<int> order(n);
        for (int i = 0; i < n; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&key](int a, int b) { return key[a] < key[b]; });
        double rest = row.total - n * row.lower;
        for (int i = 0; i < n; ++i) y[i] = row.lower;
        for (int k = 0; k < n && rest > 0; ++k) {
          const double add = std::min(row.upper - row.lower, rest);
          y[order[k]] += add;
          rest -= add;
        }
      }
      for (int i = 0; i < n; ++i) y[i] = std::min(row.upper, std::max(row.lower, y[i]));
      if (row.mu != nullptr) {
        double mean = 0;
        for (int i = 0; i < n; ++i) mean += row.mu[i] * y[i];
        if (mean < row.target) {
          // towards the point of the largest mean
          std::vector<int> order(n);
          for (int i = 0; i < n; ++i) order[i] = i;
          std::sort(order.begin(), order.end(), [&row](int a, int b) { return row.mu[a] > row.mu[b]; });
          std::vector<double> top(n, row.lower);
          double rest = row.total - n * row.lower, top_mean = 0;
          for (int k = 0; k < n && rest > 0; ++k) {
            const double add = std::min(row.upper - row.lower, rest);
            top[order[k]] += add;
            rest -= add;
          }
          for (int i = 0; i < n; ++i) top_mean += row.mu[i] * top[i];
          if (!(top_mean > row.target)) continue;
          const double theta = (row.target - mean) / (top_mean - mean);
          for (int i = 0; i < n; ++i) y[i] += theta * (top[i] - y[i]);
        }
      }
      std::vector<double> start_point = y;
      local_minimum(bound_, y, state);
      for (int keep = 1; keep >= 0; --keep) {
        search_.try_mask_first(mask_of_states(layout_, state.data(), keep == 1));
      }
      if (row.mu != nullptr) {
        bound_.lagrangian_local(start_point, state, 40 * n);
        settle_states(state);
        for (int keep = 1; keep >= 0; --keep) {
          search_.try_mask_first(mask_of_states(layout_, state.data(), keep == 1));
        }
      }
    }
    if (row.mu != nullptr) {
      FaceRow face{row.n, row.h, row.b, row.total, row.lower, row.upper, feasibility_tol, row.mu, row.target};
      if (proximal_active_set(face, s_.proximal)) {
        search_.try_mask_first(mask_of_states(layout_, s_.proximal.state.data(), s_.proximal.target_active));
      }
    }
  }

  // An active set keeps at most n - 1 bounds.
  static void settle_states(std::vector<int>& state) {
    int pinned = 0;
    for (int st : state) if (st != state_free) ++pinned;
    for (int i = static_cast<int>(state.size()) - 1; i >= 0 && pinned == static_cast<int>(state.size()); --i) {
      if (state[i] != state_free) { state[i] = state_free; --pinned; }
    }
  }

  // `pinned`: how many weights the current state pins; `judge`: whether
  // the region changed since the parent (a weight was pinned).
  void explore(int depth, int pinned, bool judge, unsigned dead) {
    search_.poll(judge ? judged_node_polls : 1u);
    const NonconvexRow& row = bound_.row();
    const int n = row.n;
    double* y = &s_.points[static_cast<std::size_t>(depth) * n];
    if (judge && depth > 0) {
      ++s_.nodes;
      spend();
      if (!bound_.feasible(s_.state.data(), y)) return;
      {
        const double ceiling = search_.accepted() ? search_.best_objective() : HUGE_VAL;
        const int steps = 2 * n;
        // The parent's shift holds here too (a principal block has no
        // smaller least eigenvalue); the region's own may be smaller. With
        // a target every judgement is dearer (the Lagrangian's rounds): the
        // region's own shift before the first, and only then.
        const bool own_first = row.mu != nullptr;
        if (own_first && s_.shifts[depth] > 0) {
          s_.shifts[depth] = bound_.convexifying_shift(s_.state.data(), s_.shifts[depth]);
        }
        if (bound_.judge(s_.state.data(), s_.shifts[depth], ceiling, y, steps) ==
            RegionBound::Verdict::above) {
          return;
        }
        if (!own_first && s_.shifts[depth] > 0) {
          const double own = bound_.convexifying_shift(s_.state.data(), s_.shifts[depth]);
          if (own < 0.9 * s_.shifts[depth]) {
            s_.shifts[depth] = own;
            if (bound_.judge(s_.state.data(), own, ceiling, y, steps) ==
                RegionBound::Verdict::above) {
              return;
            }
          }
        }
      }
    }
    // The branching weight: undecided, farthest inside the box at y.
    int pick = -1;
    double widest = -1;
    const int most_pinned = n - 1;
    if (pinned < most_pinned) {
      for (int i = 0; i < n; ++i) {
        if (s_.state[i] != state_undecided || s_.allowed[i] == allow_free) continue;
        const double inside = std::min(y[i] - row.lower, row.upper - y[i]);
        if (inside > widest) {
          widest = inside;
          pick = i;
        }
      }
    }
    if (pick < 0) {
      leaf(dead);
      return;
    }
    double* next = &s_.points[static_cast<std::size_t>(depth + 1) * n];
    const bool lower_first = y[pick] - row.lower <= row.upper - y[pick];
    for (int c = 0; c < 3; ++c) {
      const int st = c == 2 ? state_free : ((c == 0) == lower_first ? state_lower : state_upper);
      if (!(s_.allowed[pick] & bit_of(st))) continue;
      std::copy(y, y + n, next);
      s_.shifts[depth + 1] = s_.shifts[depth];
      s_.state[pick] = st;
      unsigned child_dead = dead;
      if (st == state_free) {
        child_dead |= dead_for_state(s_.state);
        if ((child_dead & live_masks_) == live_masks_) continue;
      }
      explore(depth + 1, pinned + (st == state_free ? 0 : 1), st != state_free, child_dead);
    }
    s_.state[pick] = state_undecided;
  }

  // Every undecided weight free: the active set, with the target row kept
  // and left out.
  void leaf(unsigned dead) {
    const int n = bound_.row().n;
    leaf_state_.assign(s_.state.begin(), s_.state.end());
    bool grew = false;
    for (int i = 0; i < n; ++i) {
      if (leaf_state_[i] == state_undecided) {
        leaf_state_[i] = state_free;
        grew = true;
      }
    }
    if (grew) dead |= dead_for_state(leaf_state_);
    try_leaf(leaf_state_, dead);
  }

  // dead_masks() for the weights free in `state`.
  unsigned dead_for_state(const std::vector<int>& state) {
    free_list_.clear();
    for (std::size_t i = 0; i < state.size(); ++i) {
      if (state[i] == state_free) free_list_.push_back(static_cast<int>(i));
    }
    return bound_.dead_masks(free_list_.data(), static_cast<int>(free_list_.size()));
  }

  Search& search_;
  const BorderLayout& layout_;
  NonconvexScratch& s_;
  RegionBound& bound_;
  std::vector<int> leaf_state_;
  std::vector<double> incumbent_;
  std::vector<int> x_state_, order_, released_, free_list_;
  long budget_ = 0, spent_ = 0;
  unsigned live_masks_ = 1u;
};


// The branch and bound on a row of type Row (problem_rows.h) whose weight
// block is symmetric and fails the convexity test. True when it ran: the
// search then holds the full enumeration's winner. False, with nothing
// settled, on a linear objective, a weight block that is not symmetric, or
// one that counts as convex (those rows keep their own paths).
template <class Row, class Search>
bool nonconvex_search_row(const Row& data, Search& search, const BorderLayout& layout,
                          NonconvexScratch& scratch, const BoxBudget& box) {
  const ObjectiveTerms terms = data.objective_terms();
  const RequiredMean required = data.required_mean();
  if (layout.target_row != (required.mu != nullptr) || terms.q == nullptr) return false;
  const int n = layout.n;
  std::vector<double>& h = scratch.h;
  h.resize(static_cast<std::size_t>(n) * n);
  scratch.b.assign(n, 0.0);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      if ((*terms.q)(i, j) != (*terms.q)(j, i)) return false;
      h[i + static_cast<std::size_t>(j) * n] = 2 * terms.c * (*terms.q)(i, j);
    }
    if (terms.r != nullptr) scratch.b[j] = (*terms.r)[j];
  }
  if (convexity_shift(h.data(), n, scratch.eigen) >= 0) return false;
  NonconvexRow row{n, h.data(), scratch.b.data(), box.total, box.lower, box.upper};
  if (required.mu != nullptr) {
    row.mu = required.mu->memptr();
    row.target = required.target;
  }
  // With a target the bounds of the incumbent are less often anchored:
  // past about what the full search costs (it grows as 3^n), that search
  // with its screens takes over.
  long budget = std::numeric_limits<long>::max();
  if (required.mu != nullptr) {
    double sets = 1;
    for (int i = 0; i < n; ++i) sets *= 3;
    budget = std::max(nonconvex_target_budget, static_cast<long>(sets / nonconvex_target_sets_per_node));
  }
  return NonconvexSearch<Search>(search, layout, scratch).run(row, budget);
}

}  // namespace plomvex

#endif
