/*
 * Turns a row's objective into a quadratic in the pinned weights and factors it, so a lower bound
 * can be built up one level at a time. start_row must run first for each row, since it loads the
 * symmetrised coefficients and their sizes that prepare reads. Each prepare call then overwrites
 * the shared buffers, leaving the factor in factor_, the shift in h_ and the root bound in base_.
 * known_part, diagonal and base read those results, so they describe the latest free set and mean
 * something only after prepare returned true.
 */
#include "solver/face_bound.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plomvex {

// The buffers are sized for every weight being pinned, so prepare can reuse them for any split
// without resizing. bound_size_ is the largest magnitude of a bound: -0.5 and 0.3 give 0.5.
FaceBound::FaceBound(int n, double lower, double upper)
    : n_(n), bound_size_(std::max(std::fabs(lower), std::fabs(upper))) {
  const std::size_t square = static_cast<std::size_t>(n) * n;
  s_.resize(square);
  r_.resize(n);
  a_.resize(n);
  gradient_.resize(n);
  s_b_.resize(square);
  column_size_.resize(n);
  factor_.resize(square);
  h_.resize(n);
}

void FaceBound::start_row(const ObjectiveTerms& terms) {
  quadratic_ = terms.q != nullptr && terms.c != 0;
  // The old coefficients stay in place here, which is harmless because prepare tests quadratic_
  // before reading them.
  if (!quadratic_) return;
  const arma::mat& q = *terms.q;
  q_size_ = 0;
  for (int j = 0; j < n_; ++j) {
    for (int i = 0; i < n_; ++i) {
      // w'Qw depends only on the symmetric part: with c = 2 and entries 1 and 3 across the
      // diagonal, both places get 4.
      s_[i + static_cast<std::size_t>(j) * n_] = 0.5 * terms.c * (q(i, j) + q(j, i));
      q_size_ += std::fabs(terms.c * q(i, j));
    }
  }
  r_size_ = 0;
  for (int i = 0; i < n_; ++i) {
    r_[i] = terms.r != nullptr ? (*terms.r)[i] : 0.0;
    r_size_ += std::fabs(r_[i]);
  }
  // An infinite or NaN coefficient makes its sum non-finite, which turns the bound off for the
  // whole row.
  if (!std::isfinite(q_size_) || !std::isfinite(r_size_)) quadratic_ = false;
}

bool FaceBound::prepare(const LineVector<int>& free, const LineVector<int>& fixed,
                        const double* columns, int order, double weight_reach,
                        double radius) {
  const int k = static_cast<int>(free.size());
  const int p = static_cast<int>(fixed.size());
  fixed_count_ = p;
  if (!quadratic_ || p == 0) return false;
  const std::size_t ld = static_cast<std::size_t>(n_);
  const auto s = [this, ld](int i, int j) { return s_[i + j * ld]; };
  // Column 0 is the base solution, so level 0 starts one `order` further on.
  const auto pinned_column = [columns, order](int level) {
    return columns + static_cast<std::size_t>(level + 1) * order;
  };

  // The base point a (pinned weights at zero) and the gradient 2 S a - r.
  std::fill(a_.begin(), a_.end(), 0.0);
  for (int f = 0; f < k; ++f) a_[free[f]] = columns[f];
  double f0 = 0;
  double size_a = 0;  // |a|'|S||a| + |r|'|a|
  for (int i = 0; i < n_; ++i) {
    double value = 0, magnitude = 0;
    for (int f = 0; f < k; ++f) {
      value += s(i, free[f]) * columns[f];
      magnitude += std::fabs(s(i, free[f]) * columns[f]);
    }
    gradient_[i] = 2 * value - r_[i];
    // A pinned weight moves one for one with its own v; the entries of free weights are replaced
    // below.
    column_size_[i] = 1;
    size_a += std::fabs(a_[i]) * (magnitude + std::fabs(r_[i]));
    f0 += a_[i] * (value - r_[i]);
  }
  for (int f = 0; f < k; ++f) {
    double moved = 0;
    for (int level = 0; level < p; ++level) moved += std::fabs(pinned_column(level)[f]);
    column_size_[free[f]] = moved;
  }
  double size_g = 0;  // what forming g rounds against
  for (int i = 0; i < n_; ++i) {
    double magnitude = 0;
    for (int f = 0; f < k; ++f) magnitude += std::fabs(s(i, free[f]) * columns[f]);
    size_g += column_size_[i] * (2 * magnitude + std::fabs(r_[i]));
  }
  size_g *= bound_size_;
  double size_m = 0;  // |B|'|S||B|, summed
  for (int j = 0; j < n_; ++j) {
    for (int i = 0; i < n_; ++i) {
      size_m += std::fabs(s(i, j)) * column_size_[i] * column_size_[j];
    }
  }
  size_m *= bound_size_ * bound_size_;

  // S B, one column per pinned weight: B's column is the unit vector of the
  // pinned weight less its column on the free weights.
  for (int level = 0; level < p; ++level) {
    const double* column = pinned_column(level);
    double* out = &s_b_[static_cast<std::size_t>(level) * ld];
    for (int i = 0; i < n_; ++i) {
      double value = s(i, fixed[level]);
      for (int f = 0; f < k; ++f) value -= s(i, free[f]) * column[f];
      out[i] = value;
    }
  }
  // M = 2 B'S B (made exactly symmetric) into factor_ row-major, and g = B'
  // times the gradient into h_.
  const std::size_t pp = static_cast<std::size_t>(p);
  for (int row = 0; row < p; ++row) {
    const double* column = pinned_column(row);
    for (int col = 0; col <= row; ++col) {
      const double* sb = &s_b_[static_cast<std::size_t>(col) * ld];
      double value = sb[fixed[row]];
      for (int f = 0; f < k; ++f) value -= column[f] * sb[free[f]];
      factor_[row * pp + col] = 2 * value;
    }
    double g = gradient_[fixed[row]];
    for (int f = 0; f < k; ++f) g -= column[f] * gradient_[free[f]];
    h_[row] = g;
  }
  // Each off-diagonal entry is averaged with its mirror, computed from the other column of S B, as
  // rounding can make the two differ.
  for (int row = 0; row < p; ++row) {
    for (int col = 0; col < row; ++col) {
      const double* sb_row = &s_b_[static_cast<std::size_t>(row) * ld];
      const double* column = pinned_column(col);
      double value = sb_row[fixed[col]];
      for (int f = 0; f < k; ++f) value -= column[f] * sb_row[free[f]];
      factor_[row * pp + col] = 0.5 * (factor_[row * pp + col] + 2 * value);
    }
  }

  // M = A'A with A lower triangular, from the last row up; in place (the
  // entries of M a step needs are not yet overwritten).
  for (int row = p - 1; row >= 0; --row) {
    double pivot = factor_[row * pp + row];
    for (int i = row + 1; i < p; ++i) pivot -= factor_[i * pp + row] * factor_[i * pp + row];
    // The negated test also rejects a NaN pivot. By now factor_ may be partly overwritten, so it
    // is unusable after false.
    if (!(pivot > 0) || !std::isfinite(pivot)) return false;
    const double diagonal = std::sqrt(pivot);
    factor_[row * pp + row] = diagonal;
    for (int col = 0; col < row; ++col) {
      double value = factor_[row * pp + col];
      for (int i = row + 1; i < p; ++i) value -= factor_[i * pp + row] * factor_[i * pp + col];
      factor_[row * pp + col] = value / diagonal;
    }
  }
  // A'h = g, A' upper triangular.
  for (int row = p - 1; row >= 0; --row) {
    double value = h_[row];
    for (int i = row + 1; i < p; ++i) value -= factor_[i * pp + row] * h_[i];
    h_[row] = value / factor_[row * pp + row];
  }

  double h_square = 0, size_factor = 0, size_solve = 0;
  for (int row = 0; row < p; ++row) {
    h_square += h_[row] * h_[row];
    double row_size = 0;
    for (int col = 0; col <= row; ++col) {
      row_size += std::fabs(factor_[row * pp + col]);
      size_solve += std::fabs(factor_[row * pp + col] * h_[row]);
    }
    size_factor += row_size * row_size;
  }
  size_factor *= bound_size_ * bound_size_;
  size_solve *= bound_size_;

  const double rounding_q = rounding_bound(
      16, n_ + p + 4, size_a + size_g + size_m + size_factor + size_solve + h_square);
  // The screen's weights against the solved ones, and the objective's own
  // rounding, at their largest over the free set.
  const double reach = weight_reach + radius;
  // Bounds the summed gradient |2 S w - r| for weights within weight_reach, so moving by radius
  // costs at most radius times this plus a squared term.
  const double slope = 2 * weight_reach * q_size_ + r_size_;
  const double objective_size = q_size_ * reach * reach + r_size_ * reach;
  const double rounding_leaf = 3 * (radius * slope + radius * radius * q_size_ +
                                    rounding_bound(8, n_ + 2, objective_size));
  // Allowances are only subtracted, which keeps the result on the low side.
  base_ = f0 - 0.5 * h_square - rounding_q - rounding_leaf;
  return std::isfinite(base_);
}

}  // namespace plomvex
