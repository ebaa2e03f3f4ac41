// Which active sets can still win once an accepted candidate of a convex
// row is known, when the weight block may be singular or carry tiny
// negative eigenvalues from rounding: per asset, the states (free, at lower,
// at upper) an active set whose candidate beats or ties that candidate may
// give it. The derivation is in DESIGN.md, "Restricted search"; the
// convexity test with its tolerance too. Plain column-major arrays.
#ifndef PLOMVEX_SOLVER_FACE_RESTRICTION_H
#define PLOMVEX_SOLVER_FACE_RESTRICTION_H

#include "solver/lapack.h"
#include "solver/tolerances.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace plomvex {

// The states an asset may take in an active set that can win, as bits.
enum AllowedState : unsigned {
  allow_free = 1u,
  allow_lower = 2u,
  allow_upper = 4u,
  allow_any = 7u
};

// Eigenvalues of a symmetric m x m matrix (column-major, overwritten),
// ascending into `values`, by LAPACK's dsyev (Householder reduction to
// tridiagonal form, then QL/QR): backward stable, so accurate to a few
// epsilon times the matrix's norm, which is all the bounds that use them
// need. Cyclic Jacobi rotations, which give the same accuracy, remain where
// dsyev reports a failure.
inline void symmetric_eigenvalues(std::vector<double>& a, int m,
                                  std::vector<double>& values) {
  values.resize(m);
  if (m == 0) return;
  thread_local std::vector<double> work;
  thread_local std::vector<double> copy;
  copy = a;
  const int lwork = std::max(1, 3 * m - 1);
  work.resize(lwork);
  int info = 0;
  const char jobz = 'N', uplo = 'U';
  dsyev_(&jobz, &uplo, &m, copy.data(), &m, values.data(), work.data(), &lwork, &info, 1, 1);
  if (info == 0) return;
  const auto at = [&a, m](int i, int j) -> double& { return a[i + static_cast<std::size_t>(j) * m]; };
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0, diag = 0;
    for (int j = 0; j < m; ++j) {
      diag += at(j, j) * at(j, j);
      for (int i = 0; i < j; ++i) off += at(i, j) * at(i, j);
    }
    if (off <= 1e-34 * diag || off == 0) break;
    for (int p = 0; p < m; ++p) {
      for (int q = p + 1; q < m; ++q) {
        const double apq = at(p, q);
        if (apq == 0) continue;
        const double theta = (at(q, q) - at(p, p)) / (2 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) /
                         (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < m; ++k) {
          const double akp = at(k, p), akq = at(k, q);
          at(k, p) = c * akp - s * akq;
          at(k, q) = s * akp + c * akq;
        }
        for (int k = 0; k < m; ++k) {
          const double apk = at(p, k), aqk = at(q, k);
          at(p, k) = c * apk - s * aqk;
          at(q, k) = s * apk + c * aqk;
        }
      }
    }
  }
  for (int j = 0; j < m; ++j) values[j] = at(j, j);
  std::sort(values.begin(), values.end());
}

// The shift tau >= 0 that makes H + tau I positive semi-definite when the
// row counts as convex (H + tolerance x cap I passes Cholesky;
// the factorisation's rounding added), or -1 when it does not (DESIGN.md,
// "Restricted search", convexity). `scratch` holds n x n doubles after.
inline double convexity_shift(const double* h, int n, std::vector<double>& scratch,
                              double tolerance = convexity_tolerance) {
  const double eps = std::numeric_limits<double>::epsilon();
  double cap = 0;
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    for (int j = 0; j < n; ++j) sum += std::fabs(h[i + static_cast<std::size_t>(j) * n]);
    cap = std::max(cap, sum);
  }
  if (!std::isfinite(cap)) return -1;
  if (cap == 0) return 0;
  const double tau0 = tolerance * cap;
  scratch.assign(h, h + static_cast<std::size_t>(n) * n);
  double* a = scratch.data();
  double largest_diagonal = 0;
  for (int i = 0; i < n; ++i) {
    a[i + static_cast<std::size_t>(i) * n] += tau0;
    largest_diagonal = std::max(largest_diagonal, a[i + static_cast<std::size_t>(i) * n]);
  }
  for (int j = 0; j < n; ++j) {  // lower Cholesky, column by column
    double d = a[j + static_cast<std::size_t>(j) * n];
    for (int k = 0; k < j; ++k) d -= a[j + static_cast<std::size_t>(k) * n] * a[j + static_cast<std::size_t>(k) * n];
    if (!(d > 0)) return -1;
    const double root = std::sqrt(d);
    a[j + static_cast<std::size_t>(j) * n] = root;
    for (int i = j + 1; i < n; ++i) {
      double v = a[i + static_cast<std::size_t>(j) * n];
      for (int k = 0; k < j; ++k) v -= a[i + static_cast<std::size_t>(k) * n] * a[j + static_cast<std::size_t>(k) * n];
      a[i + static_cast<std::size_t>(j) * n] = v / root;
    }
  }
  return tau0 + 2.0 * (n + 1) * n * eps * largest_diagonal;
}

// The eigenvalues of H on the budget plane of the weights in `set` (at
// least two), ascending into `values`, through the Helmert basis of that
// plane.
inline void least_curvature_on_budget_plane(const double* h, int n, const std::vector<int>& set,
                                            std::vector<double>& values) {
  const int m = static_cast<int>(set.size());
  std::vector<double> basis(static_cast<std::size_t>(m) * (m - 1), 0.0);
  for (int j = 1; j < m; ++j) {
    const double scale = 1 / std::sqrt(static_cast<double>(j) * (j + 1));
    for (int a = 0; a < j; ++a) basis[a + static_cast<std::size_t>(j - 1) * m] = scale;
    basis[j + static_cast<std::size_t>(j - 1) * m] = -j * scale;
  }
  std::vector<double> hz(static_cast<std::size_t>(m) * (m - 1), 0.0);
  for (int c = 0; c < m - 1; ++c) {
    for (int a = 0; a < m; ++a) {
      double value = 0;
      for (int bi = 0; bi < m; ++bi) {
        value += h[set[a] + static_cast<std::size_t>(set[bi]) * n] *
                 basis[bi + static_cast<std::size_t>(c) * m];
      }
      hz[a + static_cast<std::size_t>(c) * m] = value;
    }
  }
  std::vector<double> reduced(static_cast<std::size_t>(m - 1) * (m - 1));
  for (int c = 0; c < m - 1; ++c) {
    for (int r = 0; r < m - 1; ++r) {
      double value = 0;
      for (int a = 0; a < m; ++a) {
        value += basis[a + static_cast<std::size_t>(r) * m] * hz[a + static_cast<std::size_t>(c) * m];
      }
      reduced[r + static_cast<std::size_t>(c) * (m - 1)] = value;
    }
  }
  for (int c = 0; c < m - 1; ++c) {  // symmetric by construction, up to rounding
    for (int r = 0; r < c; ++r) {
      const double mean = 0.5 * (reduced[r + static_cast<std::size_t>(c) * (m - 1)] +
                                 reduced[c + static_cast<std::size_t>(r) * (m - 1)]);
      reduced[r + static_cast<std::size_t>(c) * (m - 1)] = mean;
      reduced[c + static_cast<std::size_t>(r) * (m - 1)] = mean;
    }
  }
  symmetric_eigenvalues(reduced, m - 1, values);
}

// A convex row: minimise 1/2 w'Hw - b.w over the budget and the box, and,
// when `mu` is given, mu.w >= target; the search accepts candidates up to
// `tol` outside the box and below the target.
struct FaceRow {
  int n;
  const double* h;  // n x n, column-major, symmetric
  const double* b;  // n
  double total, lower, upper;
  double tol;
  const double* mu = nullptr;  // n, or null without a target
  double target = 0;
};

// What restrict_states() found: per asset, the states an active set whose
// candidate beats or ties the given one may give it (bits of AllowedState),
// and whether such an active set may leave the target row out, and keep it.
struct AllowedStates {
  std::vector<unsigned> asset;
  bool target_left_out = true;
  bool target_kept = true;
  // An active set that leaves the target row out (or a row without one)
  // can win only if the gradients at the candidate of its free weights lie
  // within free_spread of each other (infinite: no such condition).
  std::vector<double> gradient;
  double free_spread = HUGE_VAL;
};

// Whether an active set with per-asset `state` (-1, 0, 1) and the target
// row kept or not passes the condition on its free weights' gradients.
inline bool free_set_allowed(const AllowedStates& allowed, const int* state, bool target_kept) {
  if (target_kept || !(allowed.free_spread < HUGE_VAL)) return true;
  double low = HUGE_VAL, high = -HUGE_VAL;
  for (std::size_t i = 0; i < allowed.gradient.size(); ++i) {
    if (state[i] != 0) continue;
    low = std::min(low, allowed.gradient[i]);
    high = std::max(high, allowed.gradient[i]);
  }
  return !(high - low > allowed.free_spread);
}

// What the stationarity of an accepted candidate w reads (DESIGN.md,
// "Restricted search"): its gradient g = Hw - b, the budget's multiplier
// nu (and a kept target's gamma) from the free weights, the signed
// multipliers lambda of the bounds it pins and the residual of the rest (a
// multiplier of the wrong sign counts as residual), with the sizes that
// bound the rounding of them all.
struct KktReading {
  std::vector<double> gradient, lambda, residual;
  std::vector<int> free_set;
  bool target_kept = false;
  double size = 0;      // of the objective's terms at w, for its rounding
  double cap = 0;       // bounds H's largest eigenvalue
  double mu_size = 0;   // max |mu_i|
  double mean_gap = 0;  // w's mean less the target; a kept target: its miss
  double nu = 0, gamma = 0;
  double residual2 = 0, lambda_sum = 0;
  double reach = 0;     // bounds |y - w| for y within the tolerance of the box
  double rounding = 0, budget_rounding = 0;
};

// Reads w's stationarity into `k`. `pinned[i]` is -1, 0 or 1: at lower,
// free, at upper in w's active set; `target_kept` whether that set keeps
// the target row. False when nothing can be read (non-finite data, or no
// free weight and bound gradients in the wrong order).
inline bool read_kkt(const FaceRow& row, const double* w, const int* pinned,
                     bool target_kept, KktReading& k) {
  const int n = row.n;
  const double eps = std::numeric_limits<double>::epsilon();
  const double span = row.upper - row.lower;
  // Gradient, the objective's size (for its rounding) and the bound on H's
  // largest eigenvalue.
  k.gradient.assign(n, 0.0);
  k.size = 0;
  k.cap = 0;
  for (int i = 0; i < n; ++i) {
    double g = -row.b[i], row_sum = 0, term = 0;
    for (int j = 0; j < n; ++j) {
      const double hij = row.h[i + static_cast<std::size_t>(j) * n];
      g += hij * w[j];
      row_sum += std::fabs(hij);
      term += std::fabs(hij * w[j]);
    }
    k.gradient[i] = g;
    k.cap = std::max(k.cap, row_sum);
    k.size += std::fabs(w[i]) * (0.5 * term + std::fabs(row.b[i]));
  }
  if (!std::isfinite(k.size) || !std::isfinite(k.cap)) return false;
  const double* mu = row.mu;
  const bool with_target = mu != nullptr;
  if (!with_target) target_kept = false;
  k.target_kept = target_kept;
  k.mu_size = 0;
  k.mean_gap = 0;
  if (with_target) {
    double mean = 0, terms = 0;
    for (int i = 0; i < n; ++i) {
      k.mu_size = std::max(k.mu_size, std::fabs(mu[i]));
      mean += mu[i] * w[i];
      terms += std::fabs(mu[i] * w[i]);
    }
    if (!std::isfinite(mean)) return false;
    k.mean_gap = mean - row.target;
    if (target_kept) k.mean_gap = std::fabs(k.mean_gap) + 4.0 * n * eps * terms;
  }
  // The budget's (and a kept target's) multipliers from the free weights:
  // their mean gradient, or the least-squares fit nu + gamma mu_j; with none
  // free, the middle of the range that signs every bound multiplier.
  k.free_set.clear();
  for (int i = 0; i < n; ++i) if (pinned[i] == 0) k.free_set.push_back(i);
  const int m = static_cast<int>(k.free_set.size());
  double nu = 0, gamma = 0;
  if (m > 0) {
    double mean_g = 0, mean_mu = 0;
    for (int j : k.free_set) { mean_g += k.gradient[j]; if (target_kept) mean_mu += mu[j]; }
    mean_g /= m;
    mean_mu /= m;
    nu = mean_g;
    if (target_kept && m >= 2) {
      double covariance = 0, variance = 0;
      for (int j : k.free_set) {
        covariance += (k.gradient[j] - mean_g) * (mu[j] - mean_mu);
        variance += (mu[j] - mean_mu) * (mu[j] - mean_mu);
      }
      if (variance > 0) gamma = std::max(0.0, covariance / variance);
      nu = mean_g - gamma * mean_mu;
    }
  } else {
    double lowest_at_lower = HUGE_VAL, highest_at_upper = -HUGE_VAL;
    for (int i = 0; i < n; ++i) {
      if (pinned[i] < 0) lowest_at_lower = std::min(lowest_at_lower, k.gradient[i]);
      else highest_at_upper = std::max(highest_at_upper, k.gradient[i]);
    }
    if (!(lowest_at_lower >= highest_at_upper)) return false;
    nu = std::isfinite(lowest_at_lower) && std::isfinite(highest_at_upper)
             ? 0.5 * (lowest_at_lower + highest_at_upper)
             : (std::isfinite(lowest_at_lower) ? lowest_at_lower : highest_at_upper);
  }
  k.nu = nu;
  k.gamma = gamma;
  // Multipliers and the stationarity residual: a weight at its lower bound
  // has lambda = g - nu - gamma mu >= 0 (raising it costs), at its upper the
  // negative; a wrong sign counts as residual.
  k.lambda.assign(n, 0.0);
  k.residual.assign(n, 0.0);
  k.residual2 = 0;
  k.lambda_sum = 0;
  for (int i = 0; i < n; ++i) {
    const double y = k.gradient[i] - nu - (target_kept ? gamma * mu[i] : 0.0);
    if (pinned[i] == 0) {
      k.residual[i] = y;
      k.residual2 += y * y;
    } else {
      k.lambda[i] = pinned[i] < 0 ? y : -y;
      if (k.lambda[i] < 0) {
        k.residual2 += k.lambda[i] * k.lambda[i];
        k.lambda[i] = 0;
      }
      k.lambda_sum += k.lambda[i];
    }
  }
  k.reach = std::sqrt(static_cast<double>(n)) * (span + 2 * row.tol);
  k.rounding = 16.0 * (n + 2) * eps * k.size + std::numeric_limits<double>::min();
  // The budget holds in both solves up to their rounding: nu 1'd is not 0.
  k.budget_rounding =
      std::fabs(nu) * 8.0 * n * n * eps *
      std::max({1.0, std::fabs(row.total), std::fabs(row.lower), std::fabs(row.upper)});
  return true;
}

// How far w's objective can lie above the least one over the budget, the
// box and any target, all exact, on a row with H + tau I positive
// semi-definite: for such a y, d = y - w, f(y) - f(w) = g.d + d'Hd / 2, and
// g.d = nu 1'd + gamma mu.d + sum lambda_k s_k + res.d with every move s_k
// of a pinned weight into the box at least 0, mu.d at least -(w's miss of
// a kept target), |d| at most the reach (DESIGN.md, "Optima on a flat
// face").
inline double optimality_gap(const KktReading& k, double tau) {
  const double target_term = k.target_kept ? k.gamma * k.mean_gap : 0.0;
  return 2 * k.rounding + k.budget_rounding + target_term + std::sqrt(k.residual2) * k.reach +
         0.5 * tau * k.reach * k.reach;
}

// Fills `allowed` for the accepted candidate `w` (DESIGN.md, "Restricted
// search"). `pinned[i]` is -1, 0 or 1: at lower, free, at upper in w's
// active set; `target_kept` whether that set keeps the target row; `tau` is
// convexity_shift(H). A w far from optimal only restricts less. False when
// nothing can be said (everything stays allowed).
inline bool restrict_states(const FaceRow& row, const double* w, const int* pinned,
                            bool target_kept, double tau, AllowedStates& allowed) {
  const int n = row.n;
  const double eps = std::numeric_limits<double>::epsilon();
  const double span = row.upper - row.lower;
  allowed.asset.assign(n, allow_any);
  allowed.target_left_out = allowed.target_kept = row.mu != nullptr;
  allowed.free_spread = HUGE_VAL;
  if (!(span > 0) || !(tau >= 0)) return false;
  KktReading k;
  if (!read_kkt(row, w, pinned, target_kept, k)) return false;
  target_kept = k.target_kept;
  const double* mu = row.mu;
  const bool with_target = mu != nullptr;
  const std::vector<int>& free_set = k.free_set;
  const int m = static_cast<int>(free_set.size());
  const std::vector<double>& lambda = k.lambda;
  const std::vector<double>& residual = k.residual;
  const double cap = k.cap, mu_size = k.mu_size, mean_gap = k.mean_gap;
  const double nu = k.nu, gamma = k.gamma, reach = k.reach;
  // A kept target: gamma mu.d >= -gamma (tol + w's miss of the target).
  const double target_term = target_kept ? gamma * (row.tol + mean_gap) : 0.0;
  const double energy = 2 * k.rounding + k.budget_rounding + row.tol * k.lambda_sum +
                        target_term + std::sqrt(k.residual2) * reach + 0.5 * tau * reach * reach;
  // Two weights j, k free in a candidate y that can win: (Hd)_j - (Hd)_k =
  // -(g_j - g_k) at w + (y's residuals) + gamma_y (mu_j - mu_k), gamma_y
  // y's target multiplier; |(H'd)_j - (H'd)_k| <= 2 sqrt((cap + tau) E),
  // tau |d_j - d_k| <= 2 tau (width + 2 tol). y's residuals are those of a
  // backward stable solve of its small system, taken generously.
  double b_size = 0;
  for (int i = 0; i < n; ++i) b_size = std::max(b_size, std::fabs(row.b[i]));
  const double weight_size = std::max(std::fabs(row.lower), std::fabs(row.upper)) + row.tol;
  const double solve_residual =
      64.0 * n * eps * (cap * weight_size + b_size + std::fabs(nu) +
                        std::fabs(gamma) * mu_size + 2 * std::sqrt(cap * energy));
  const double gradient_spread = 2 * std::sqrt((cap + tau) * energy) +
                                 2 * tau * (span + 2 * row.tol) + 2 * solve_residual;
  // Where y leaves the target out (gamma_y = 0) or there is none, its free
  // weights' gradients at w differ by at most that, with a margin of two.
  if (std::isfinite(gradient_spread)) {
    allowed.gradient = k.gradient;
    allowed.free_spread = 2 * gradient_spread;
  }
  // Pinned weights: the far bound is out of reach when E / lambda_k plus
  // the tolerance stays short of the box's width, with a margin of two.
  std::vector<double> moved(n, 0.0);
  for (int i = 0; i < n; ++i) {
    if (pinned[i] == 0) continue;
    const double inward = lambda[i] > 0 ? energy / lambda[i] : HUGE_VAL;
    moved[i] = std::max(row.tol, inward);
    if (2 * (inward + row.tol) < span) {
      allowed.asset[i] = allow_free | (pinned[i] < 0 ? allow_lower : allow_upper);
    }
  }
  // How far the weights of `set` (w's free weights, perhaps with weakly
  // pinned ones) can move: d = z + e, e the moves of the pinned weights
  // outside `set` with their sum taken back evenly from `set`, z on `set`
  // keeping the budget; z'H'z >= (least eigenvalue of H' on the set's
  // budget plane) |z|^2 and |z|_H' <= sqrt(2E) + sqrt(cap + tau) |e|. The
  // eigenvalue's own error (dsyev, forming the reduced matrix) comes off.
  // False where the set's curvature is not positive.
  struct Moves { double move = HUGE_VAL, mean_move = HUGE_VAL; };
  std::vector<double> values;
  const auto moves_of = [&](const std::vector<int>& set, Moves& out) {
    const int size = static_cast<int>(set.size());
    double eps_sum = 0, eps_square_sum = 0, mu_moved = 0;
    for (int i = 0; i < n; ++i) {
      if (pinned[i] == 0 || std::find(set.begin(), set.end(), i) != set.end()) continue;
      eps_sum += moved[i];
      eps_square_sum += moved[i] * moved[i];
      if (with_target) mu_moved += std::fabs(mu[i]) * moved[i];
    }
    double z_norm = 0;
    if (size >= 2) {
      least_curvature_on_budget_plane(row.h, n, set, values);
      const double curvature = values[0] + tau - 64.0 * size * eps * cap;
      if (!(curvature > 0)) return false;
      const double e_norm = std::sqrt(eps_square_sum + eps_sum * eps_sum / size);
      z_norm = (std::sqrt(2 * energy) + std::sqrt(cap + tau) * e_norm) / std::sqrt(curvature);
    }
    // With one weight in the set the budget alone moves it by minus the sum
    // of the others' moves, no curvature needed (the common vertex-like
    // optimum of a capped box: every weight at a bound but one).
    out.move = z_norm + eps_sum / size;
    if (with_target) {
      double mu_set2 = 0;
      for (int j : set) mu_set2 += mu[j] * mu[j];
      out.mean_move = mu_moved + std::sqrt(mu_set2) * (z_norm + eps_sum / std::sqrt(size));
    }
    return true;
  };
  // Two splits, both valid for every candidate that can win: the free
  // weights alone; and with the weakly pinned weights joining them (a
  // multiplier near zero lets E / lambda_k swamp |e|, while the curvature
  // on the larger plane may still bound the move).
  Moves own, joined;
  bool own_ok = m > 0 && moves_of(free_set, own);
  std::vector<int> wider = free_set;
  for (int i = 0; i < n; ++i) {
    if (pinned[i] != 0 && std::sqrt(cap + tau) * moved[i] > std::sqrt(2 * energy)) wider.push_back(i);
  }
  bool joined_ok = wider.size() > free_set.size() && wider.size() >= 2 && moves_of(wider, joined);
  if (!own_ok && !joined_ok) return true;
  const double move = std::min(own.move, joined.move);
  std::vector<int> anchors;
  for (int j : free_set) {
    const double slack = std::min(w[j] - row.lower, row.upper - w[j]);
    if (2 * move < slack) {
      allowed.asset[j] = allow_free;
      anchors.push_back(j);
    }
  }
  if (joined_ok) {
    for (std::size_t a = free_set.size(); a < wider.size(); ++a) {
      const int i = wider[a];
      if (2 * (joined.move + row.tol) < span) {
        allowed.asset[i] = allow_free | (pinned[i] < 0 ? allow_lower : allow_upper);
      }
    }
  }
  // A target slack at w that no candidate able to win can close is left
  // out by all of them.
  if (with_target && !target_kept && 2 * std::min(own.mean_move, joined.mean_move) < mean_gap) {
    allowed.target_kept = false;
  }
  if (anchors.empty()) return true;
  // Anchors pin the rest. For a weight k pinned in w and free in y, and an
  // anchor j, the same reading: (Hd)_k - (Hd)_j = -lambda_k + res_j + (y's
  // residuals) + dgamma (mu_k - mu_j), dgamma the change of the target's
  // multiplier (-gamma where y leaves the target out; bounded through two
  // anchors of different means where y keeps it).
  int anchor = anchors[0];
  for (int j : anchors) if (std::fabs(residual[j]) < std::fabs(residual[anchor])) anchor = j;
  double gamma_change = 0;
  if (with_target) {
    if (allowed.target_left_out) gamma_change = gamma;
    if (allowed.target_kept) {
      // Two anchors with the widest spread of means bound dgamma.
      int low = anchors[0], high = anchors[0];
      for (int j : anchors) {
        if (mu[j] < mu[low]) low = j;
        if (mu[j] > mu[high]) high = j;
      }
      const double spread = mu[high] - mu[low];
      const double kept_change =
          spread > 0 ? (gradient_spread + std::fabs(residual[low]) + std::fabs(residual[high])) / spread
                     : HUGE_VAL;
      gamma_change = std::max(gamma_change, kept_change);
      // Leaving the target out sets dgamma = -gamma: impossible when gamma
      // clearly exceeds what the two anchors allow.
      if (target_kept && spread > 0 && gamma > 2 * kept_change) allowed.target_left_out = false;
      if (!allowed.target_left_out) gamma_change = kept_change;
    }
  }
  if (!std::isfinite(gamma_change)) return true;
  for (int i = 0; i < n; ++i) {
    if (pinned[i] == 0) continue;
    const double limit = gradient_spread + std::fabs(residual[anchor]) +
                         (with_target ? gamma_change * std::fabs(mu[i] - mu[anchor]) : 0.0);
    if (lambda[i] > 2 * limit) allowed.asset[i] = pinned[i] < 0 ? allow_lower : allow_upper;
  }
  return true;
}

}  // namespace plomvex

#endif
