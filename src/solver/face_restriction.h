// Which active sets can still win once an accepted candidate of a convex
// row is known, when the weight block may be singular or carry tiny
// negative eigenvalues from rounding: per asset, the states (free, at lower,
// at upper) an active set whose candidate beats or ties that candidate may
// give it. The derivation is in DESIGN.md, "Restricted search"; the
// convexity test with its tolerance too. Plain column-major arrays.
#ifndef PLOMVEX_SOLVER_FACE_RESTRICTION_H
#define PLOMVEX_SOLVER_FACE_RESTRICTION_H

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

// Eigenvalues of a symmetric m x m matrix (column-major, overwritten) by
// cyclic Jacobi rotations; ascending into `values`. Accurate to a few
// epsilon times the matrix's norm, which is all the bound above needs.
inline void symmetric_eigenvalues(std::vector<double>& a, int m,
                                  std::vector<double>& values) {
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
  values.resize(m);
  for (int j = 0; j < m; ++j) values[j] = at(j, j);
  std::sort(values.begin(), values.end());
}

// The shift tau >= 0 that makes H + tau I positive semi-definite when the
// row counts as convex (H + convexity_tolerance x cap I passes Cholesky;
// the factorisation's rounding added), or -1 when it does not (DESIGN.md,
// "Restricted search", convexity). `scratch` holds n x n doubles after.
inline double convexity_shift(const double* h, int n, std::vector<double>& scratch) {
  const double eps = std::numeric_limits<double>::epsilon();
  double cap = 0;
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    for (int j = 0; j < n; ++j) sum += std::fabs(h[i + static_cast<std::size_t>(j) * n]);
    cap = std::max(cap, sum);
  }
  if (!std::isfinite(cap)) return -1;
  if (cap == 0) return 0;
  const double tau0 = convexity_tolerance * cap;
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

// A convex row: minimise 1/2 w'Hw - b.w over the budget and the box; the
// search accepts candidates up to `tol` outside the box.
struct FaceRow {
  int n;
  const double* h;  // n x n, column-major, symmetric
  const double* b;  // n
  double total, lower, upper;
  double tol;       // how far outside the box the search accepts
};

// Per asset, the states an active set whose candidate beats or ties the
// accepted candidate `w` may give it (`allowed`, bits of AllowedState).
// `pinned[i]` is -1, 0 or 1: at lower, free, at upper in w's active set;
// `tau` is convexity_shift(H). A w far from optimal only restricts less.
// False when nothing can be said (every state stays allowed).
inline bool restrict_states(const FaceRow& row, const double* w, const int* pinned,
                            double tau, std::vector<unsigned>& allowed) {
  const int n = row.n;
  const double eps = std::numeric_limits<double>::epsilon();
  const double span = row.upper - row.lower;
  allowed.assign(n, allow_any);
  if (!(span > 0) || !(tau >= 0)) return false;
  // Gradient, the objective's size (for its rounding) and the bound on H's
  // largest eigenvalue.
  std::vector<double> gradient(n);
  double size = 0, cap = 0;
  for (int i = 0; i < n; ++i) {
    double g = -row.b[i], row_sum = 0, term = 0;
    for (int j = 0; j < n; ++j) {
      const double hij = row.h[i + static_cast<std::size_t>(j) * n];
      g += hij * w[j];
      row_sum += std::fabs(hij);
      term += std::fabs(hij * w[j]);
    }
    gradient[i] = g;
    cap = std::max(cap, row_sum);
    size += std::fabs(w[i]) * (0.5 * term + std::fabs(row.b[i]));
  }
  if (!std::isfinite(size) || !std::isfinite(cap)) return false;
  // The budget's multiplier from the free weights (their mean gradient);
  // with none free, any value between the pinned weights' gradients works:
  // take the middle of the range that signs every multiplier.
  std::vector<int> free_set;
  double nu = 0;
  for (int i = 0; i < n; ++i) if (pinned[i] == 0) { free_set.push_back(i); nu += gradient[i]; }
  const int m = static_cast<int>(free_set.size());
  if (m > 0) {
    nu /= m;
  } else {
    double lowest_at_lower = HUGE_VAL, highest_at_upper = -HUGE_VAL;
    for (int i = 0; i < n; ++i) {
      if (pinned[i] < 0) lowest_at_lower = std::min(lowest_at_lower, gradient[i]);
      else highest_at_upper = std::max(highest_at_upper, gradient[i]);
    }
    if (!(lowest_at_lower >= highest_at_upper)) return false;
    nu = std::isfinite(lowest_at_lower) && std::isfinite(highest_at_upper)
             ? 0.5 * (lowest_at_lower + highest_at_upper)
             : (std::isfinite(lowest_at_lower) ? lowest_at_lower : highest_at_upper);
  }
  // Multipliers and the stationarity residual: free weights' gradients
  // differ from nu by the residual; a weight at its lower bound has
  // lambda = g - nu >= 0 (raising it costs), at its upper nu - g >= 0.
  std::vector<double> lambda(n, 0.0);
  double residual2 = 0, lambda_sum = 0;
  for (int i = 0; i < n; ++i) {
    const double y = gradient[i] - nu;
    if (pinned[i] == 0) {
      residual2 += y * y;
    } else {
      lambda[i] = pinned[i] < 0 ? y : -y;
      if (lambda[i] < 0) {  // a wrong sign is residual too
        residual2 += lambda[i] * lambda[i];
        lambda[i] = 0;
      }
      lambda_sum += lambda[i];
    }
  }
  const double reach = std::sqrt(static_cast<double>(n)) * (span + 2 * row.tol);
  const double rounding = 16.0 * (n + 2) * eps * size + std::numeric_limits<double>::min();
  // The budget holds in both solves up to their rounding: nu 1'd is not 0.
  const double budget_rounding =
      std::fabs(nu) * 8.0 * n * n * eps *
      std::max({1.0, std::fabs(row.total), std::fabs(row.lower), std::fabs(row.upper)});
  const double energy = 2 * rounding + budget_rounding + row.tol * lambda_sum +
                        std::sqrt(residual2) * reach + 0.5 * tau * reach * reach;
  // Pinned weights: the far bound is out of reach when E / lambda_k plus
  // the tolerance stays short of the box's width, with a margin of two.
  double eps_sum = 0, eps_square_sum = 0;
  for (int i = 0; i < n; ++i) {
    if (pinned[i] == 0) continue;
    const double inward = lambda[i] > 0 ? energy / lambda[i] : HUGE_VAL;
    const double moved = std::max(row.tol, inward);
    if (2 * (inward + row.tol) < span) {
      allowed[i] = allow_free | (pinned[i] < 0 ? allow_lower : allow_upper);
    }
    eps_sum += moved;
    eps_square_sum += moved * moved;
  }
  if (m < 2) return true;  // no free plane: free weights keep every state
  // Smallest eigenvalue of H on the free weights' budget plane, through the
  // Helmert basis of that plane.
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
        value += row.h[free_set[a] + static_cast<std::size_t>(free_set[bi]) * n] *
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
  std::vector<double> values;
  symmetric_eigenvalues(reduced, m - 1, values);
  // The eigenvalue's own error (Jacobi, forming the reduced matrix) and the
  // shift tau come off it.
  // With H' = H + tau I (positive semi-definite), |d|_H' <= sqrt(2E) and
  // z'H'z >= (that eigenvalue + tau) |z|^2.
  const double curvature = values[0] + tau - 64.0 * m * eps * cap;
  if (!(curvature > 0)) return true;
  const double e_norm = std::sqrt(eps_square_sum + eps_sum * eps_sum / m);
  const double z_norm = (std::sqrt(2 * energy) + std::sqrt(cap + tau) * e_norm) /
                        std::sqrt(curvature);
  const double move = z_norm + eps_sum / m;
  double anchor_residual = HUGE_VAL;
  for (int a = 0; a < m; ++a) {
    const int j = free_set[a];
    const double slack = std::min(w[j] - row.lower, row.upper - w[j]);
    if (2 * move < slack) {
      allowed[j] = allow_free;
      anchor_residual = std::min(anchor_residual, std::fabs(gradient[j] - nu));
    }
  }
  if (!(anchor_residual < HUGE_VAL)) return true;
  // An anchor j (free in every candidate that can win) pins the rest: a
  // weight k pinned in w and free in y has, from the stationarity of both
  // solves, (Hd)_k - (Hd)_j = -lambda_k + res_j + (y's residuals), and
  // |(H'd)_k - (H'd)_j| <= sqrt(2 |H'd|^2) <= 2 sqrt((cap + tau) E), while
  // tau |d_k - d_j| <= 2 tau (width + 2 tol). A multiplier clearly above
  // that keeps its weight pinned. y's residuals are those of a backward
  // stable solve of its small system, taken generously.
  double b_size = 0;
  for (int i = 0; i < n; ++i) b_size = std::max(b_size, std::fabs(row.b[i]));
  const double weight_size = std::max(std::fabs(row.lower), std::fabs(row.upper)) + row.tol;
  const double solve_residual =
      64.0 * n * eps * (cap * weight_size + b_size + std::fabs(nu) + 2 * std::sqrt(cap * energy));
  const double released_limit = 2 * std::sqrt((cap + tau) * energy) +
                                2 * tau * (span + 2 * row.tol) + anchor_residual +
                                2 * solve_residual;
  for (int i = 0; i < n; ++i) {
    if (pinned[i] != 0 && lambda[i] > 2 * released_limit) {
      allowed[i] = pinned[i] < 0 ? allow_lower : allow_upper;
    }
  }
  return true;
}

}  // namespace plomvex

#endif
