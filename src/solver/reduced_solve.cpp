#include "solver/reduced_solve.h"

#include "solver/compiler_hints.h"
#include "solver/lapack.h"
#include "solver/tolerances.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plomvex {
namespace {

// The success rule's condition test, which a NaN estimate fails.
bool passes_condition(double rcond) {
  return !std::isnan(rcond) && rcond >= smallest_reciprocal_condition;
}

}  // namespace

void DenseSolver::allocate() {
  if (!matrix_.empty()) return;
  matrix_.resize(static_cast<std::size_t>(max_order_) * max_order_);
  rhs_.resize(max_order_);
  work_.resize(4 * static_cast<std::size_t>(max_order_));
  pivots_.resize(max_order_ + 2);
  iwork_.resize(max_order_);
}

bool DenseSolver::factor_and_solve(int order) {
  const char norm = '1';
  const char trans = 'N';
  const int one = 1;
  int info = 0;
  order_ = order;
  norm_ = dlange_(&norm, &order, &order, matrix_.data(), &order,
                           work_.data(), 1);
  dgetrf_(&order, &order, matrix_.data(), &order, pivots_.data(), &info);
  if (info != 0) return false;
  dgetrs_(&trans, &order_, &one, matrix_.data(), &order_,
                   pivots_.data(), rhs_.data(), &order_, &info, 1);
  return true;
}

double DenseSolver::reciprocal_condition() const {
  const char norm = '1';
  int info = 0;
  double rcond = 0;
  dgecon_(&norm, &order_, matrix_.data(), &order_, &norm_, &rcond,
                   work_.data(), iwork_.data(), &info, 1);
  return info == 0 ? rcond : 0;
}

ReducedSolver::ReducedSolver(const BorderLayout& layout)
    : layout_(layout), dense_(layout.order), kept_index_(layout.order),
      lu_(layout.n + 2) {
  const std::size_t n = layout.n;
  const std::size_t order = layout.order;
  free_.set_capacity(n);
  fixed_.set_capacity(n);
  small_positions_.set_capacity(n + 2);
  weights_.resize(n);
  solution_.resize(n + 2);
  small_.resize(n + 2);
  pinned_.resize(n);
  estimate_x_.resize(order);
  estimate_v_.resize(order);
  estimate_sign_.resize(order);
  weight_row_column_sums_.resize(n + 2);
}

void ReducedSolver::start_row(const double* system, const double* rhs, bool dense) {
  dense_row_ = dense;
  system_ = system;
  rhs_ = rhs;
  factored_ = false;
  column_sums_known_ = false;
  offered_column_sums_ = nullptr;
  block_bounds_known_ = false;
  offered_ = nullptr;
  factors_ = &lu_;
}

void ReducedSolver::offer_weight_column_sums(const double* sums) {
  offered_column_sums_ = sums;
}

void ReducedSolver::take_weight_row_column_sums(int first_column) {
  const int n = layout_.n;
  const int constraint_columns = layout_.target_row ? 2 : 1;
  for (int col = first_column; col < n + constraint_columns; ++col) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += std::fabs(entry(i, col));
    weight_row_column_sums_[col] = sum;
  }
  column_sums_known_ = true;
}

void ReducedSolver::make_lists(std::uint32_t free_bits, bool keep_target) {
  lists_known_ = true;
  lists_free_bits_ = free_bits;
  lists_keep_target_ = keep_target;
  const int n = layout_.n;
  const int free_count = count_bits(free_bits & ((1u << n) - 1u));
  free_.resize(free_count);
  fixed_.resize(n - free_count);
  small_positions_.resize(free_count + (keep_target ? 2 : 1));
  int next_free = 0, next_fixed = 0;
  for (int i = 0; i < n; ++i) {
    if ((free_bits >> i) & 1u) {
      free_[next_free] = i;
      small_positions_[next_free++] = i;
    } else {
      fixed_[next_fixed++] = i;
    }
  }
  small_positions_[free_count] = n;
  if (keep_target) small_positions_[free_count + 1] = n + 1;
}

namespace {

// The leading m x m block of a column-major matrix with leading dimension
// `ld` into the m x m matrix `b`; at the small systems' orders unrolled.
template <int M>
void copy_leading_block_fixed(const double* a, std::size_t ld, double* b) {
  PLOMVEX_UNROLL
  for (int c = 0; c < M; ++c) {
    PLOMVEX_UNROLL
    for (int r = 0; r < M; ++r) b[c * M + r] = a[c * ld + r];
  }
}

void copy_leading_block(const double* a, std::size_t ld, double* b, int m) {
  at_fixed_order<9>(
      m, [=](auto order) { copy_leading_block_fixed<decltype(order)::value>(a, ld, b); },
      [=] {
        for (int c = 0; c < m; ++c) {
          for (int r = 0; r < m; ++r) b[c * static_cast<std::size_t>(m) + r] = a[c * ld + r];
        }
      });
}

}  // namespace

bool ReducedSolver::factor(std::uint32_t free_bits, bool keep_target) {
  if (factored_ && free_bits == factored_free_bits_ &&
      keep_target == factored_keep_target_) {
    return factor_ok_;
  }
  if (!lists_known_ || free_bits != lists_free_bits_ || keep_target != lists_keep_target_) {
    make_lists(free_bits, keep_target);
  }
  constraint_count_ = keep_target ? 2 : 1;

  const int m = static_cast<int>(small_positions_.size());
  factored_ = true;
  factored_free_bits_ = free_bits;
  factored_keep_target_ = keep_target;
  condition_known_ = false;
  certainty_known_ = false;
  // The same elimination on the same bits gives the same factors, and the
  // offered ones passed a stricter pivot test than factor(m)'s. The small
  // system is compared where it lies, bit for bit, and copied out only when
  // it has to be factorised here.
  if (offered_ != nullptr && offered_order_ == m && small_system_is_offered(m)) {
    factors_ = offered_;
    factor_ok_ = true;
    return true;
  }
  double* matrix = lu_.matrix();
  if (fixed_.empty()) {
    // No pinned weight: the small system is the leading m x m block.
    copy_leading_block(system_, layout_.order, matrix, m);
  } else {
    for (int b = 0; b < m; ++b) {
      const double* source =
          system_ + static_cast<std::size_t>(small_positions_[b]) * layout_.order;
      for (int a = 0; a < m; ++a) {
        matrix[a + static_cast<std::size_t>(b) * m] = source[small_positions_[a]];
      }
    }
  }
  factors_ = &lu_;
  factor_ok_ = lu_.factor(m);
  return factor_ok_;
}

namespace {

// Whether the leading m x m block of a column-major matrix with leading
// dimension `ld` equals the m x m matrix `b`, bit for bit (as memcmp: 0 and
// -0 differ, and so do NaNs). Every entry is compared before the verdict (a
// mismatch is rare), two at a time where SSE2 is at hand.
PLOMVEX_ALWAYS_INLINE bool same_leading_block(const double* a, std::size_t ld, const double* b,
                                              int m) {
  std::uint64_t differ = 0;
  int pairs_end = 0;
#if defined(__SSE2__)
  pairs_end = m & ~1;
  __m128i pairs = _mm_setzero_si128();
#endif
  PLOMVEX_UNROLL
  for (int c = 0; c < m; ++c) {
    const double* x = a + c * ld;
    const double* y = b + c * m;
#if defined(__SSE2__)
    PLOMVEX_UNROLL
    for (int r = 0; r < pairs_end; r += 2) {
      pairs = _mm_or_si128(
          pairs, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + r)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + r))));
    }
#endif
    PLOMVEX_UNROLL
    for (int r = pairs_end; r < m; ++r) {
      std::uint64_t u, v;
      std::memcpy(&u, x + r, sizeof u);
      std::memcpy(&v, y + r, sizeof v);
      differ |= u ^ v;
    }
  }
#if defined(__SSE2__)
  std::uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), pairs);
  differ |= lanes[0] | lanes[1];
#endif
  return differ == 0;
}

template <int M>
bool same_leading_block_fixed(const double* a, std::size_t ld, const double* b) {
  return same_leading_block(a, ld, b, M);
}

}  // namespace

bool ReducedSolver::small_system_is_offered(int m) const {
  const std::size_t order = layout_.order;
  if (fixed_.empty()) {
    // No pinned weight: the small system is the leading m x m block.
    const double* system = system_;
    const double* offered = offered_matrix_;
    return at_fixed_order<9>(
        m,
        [=](auto fixed) {
          return same_leading_block_fixed<decltype(fixed)::value>(system, order, offered);
        },
        [=] { return same_leading_block(system, order, offered, m); });
  }
  const int* positions = small_positions_.data();
  for (int b = 0; b < m; ++b) {
    const double* source = system_ + static_cast<std::size_t>(positions[b]) * order;
    const double* offered = offered_matrix_ + static_cast<std::size_t>(b) * m;
    // Bits, as memcmp compares them: 0 and -0 differ, and so do NaNs.
    std::uint64_t differ = 0;
    for (int a = 0; a < m; ++a) {
      std::uint64_t x, y;
      std::memcpy(&x, source + positions[a], sizeof x);
      std::memcpy(&y, offered + a, sizeof y);
      differ |= x ^ y;
    }
    if (differ != 0) return false;
  }
  return true;
}

void ReducedSolver::solve_small(double* columns, int count) const {
  const std::size_t m = factors_->order();
  for (int c = 0; c < count; ++c) factors_->solve(columns + c * m);
}

bool ReducedSolver::solve_mask(std::uint32_t slack_mask) {
  if (dense_row_) return solve_dense(slack_mask);
  if (!factor_for(slack_mask)) return false;
  solve_structured(slack_mask);
  return true;
}

bool ReducedSolver::condition_ok() {
  if (dense_row_) return passes_condition(dense_.reciprocal_condition());
#ifndef PLOMVEX_FULL_ENUMERATION
  if (factor_ok_ && !condition_known_ && condition_certainly_passes()) return true;
#endif
  return passes_condition(reciprocal_condition());
}

// Column j of the inverse of a triangular matrix T is bounded entry by entry
// by that of the inverse of its comparison matrix M(T) (|t_jj| on the
// diagonal, -|t_ij| off it), whose inverse is nonnegative: so
// |T^-1|_1 <= |M(T)^-1|_1 = max_j (M(T)'^-1 1)_j, one triangular solve.
// See DESIGN.md for the bound on the whole reduced system and why the
// estimate then passes.
TriangularBounds triangular_bounds_general(const double* f, int m, double* y) {
  const auto at = [f, m](int i, int j) { return std::fabs(f[i + static_cast<std::size_t>(j) * m]); };
  // L: unit lower. M(L)' y = 1, from the last row up; with |L|_1 too.
  double inverse_l = 0, norm_l = 0;
  for (int j = m - 1; j >= 0; --j) {
    double value = 1, column = 1;
    for (int i = j + 1; i < m; ++i) {
      value += at(i, j) * y[i];
      column += at(i, j);
    }
    y[j] = value;
    inverse_l = std::max(inverse_l, value);
    norm_l = std::max(norm_l, column);
  }
  // U: upper. M(U)' y = 1, from the first row down. Where SSE2 is at hand,
  // columns j and j + 1 (from 1 on) share a pass over the rows above j, one
  // lane each:
  // every sum takes the same terms in the same order as column by column.
  double inverse_u = 0, norm_u = 0;
  const auto finish_u = [&](int j, double value, double column) {
    y[j] = value / at(j, j);
    inverse_u = std::max(inverse_u, y[j]);
    norm_u = std::max(norm_u, column);
  };
  // Column 0 has nothing above its diagonal.
  if (m > 0) finish_u(0, 1, at(0, 0));
  int j = 1;
#if defined(__SSE2__)
  const __m128d magnitude_bits = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  for (; j + 1 < m; j += 2) {
    const double* column0 = f + static_cast<std::size_t>(j) * m;
    const double* column1 = column0 + m;
    __m128d value = _mm_set1_pd(1.0);
    __m128d column = _mm_set_pd(at(j + 1, j + 1), at(j, j));
    for (int i = 0; i < j; ++i) {
      const __m128d entries =
          _mm_and_pd(_mm_loadh_pd(_mm_load_sd(column0 + i), column1 + i), magnitude_bits);
      value = _mm_add_pd(value, _mm_mul_pd(entries, _mm_set1_pd(y[i])));
      column = _mm_add_pd(column, entries);
    }
    double values[2], columns[2];
    _mm_storeu_pd(values, value);
    _mm_storeu_pd(columns, column);
    finish_u(j, values[0], columns[0]);
    finish_u(j + 1, values[1] + at(j, j + 1) * y[j], columns[1] + at(j, j + 1));
  }
#endif
  for (; j < m; ++j) {
    double value = 1, column = at(j, j);
    for (int i = 0; i < j; ++i) {
      value += at(i, j) * y[i];
      column += at(i, j);
    }
    finish_u(j, value, column);
  }
  return {inverse_l, norm_l, inverse_u, norm_u};
}

namespace {

// The general code's sums at an order known when compiling, column by
// column (the general code's two lanes take the same terms in the same
// order): the loops unroll, and y stays in registers.
template <int M>
TriangularBounds triangular_bounds_fixed(const double* f) {
  double y[M];
  double inverse_l = 0, norm_l = 0;
  PLOMVEX_UNROLL
  for (int j = M - 1; j >= 0; --j) {
    double value = 1, column = 1;
    PLOMVEX_UNROLL
    for (int i = j + 1; i < M; ++i) {
      const double entry = std::fabs(f[i + j * M]);
      value += entry * y[i];
      column += entry;
    }
    y[j] = value;
    inverse_l = std::max(inverse_l, value);
    norm_l = std::max(norm_l, column);
  }
  double inverse_u = 0, norm_u = 0;
  PLOMVEX_UNROLL
  for (int j = 0; j < M; ++j) {
    const double diagonal = std::fabs(f[j + j * M]);
    double value = 1, column = diagonal;
    PLOMVEX_UNROLL
    for (int i = 0; i < j; ++i) {
      const double entry = std::fabs(f[i + j * M]);
      value += entry * y[i];
      column += entry;
    }
    y[j] = value / diagonal;
    inverse_u = std::max(inverse_u, y[j]);
    norm_u = std::max(norm_u, column);
  }
  return {inverse_l, norm_l, inverse_u, norm_u};
}

// The sum of |u_ij| over the upper triangle (U of the LU factors), at an
// order known when compiling (M > 0) or read from m; two running sums, so
// that their additions overlap.
template <int M>
PLOMVEX_ALWAYS_INLINE double upper_magnitude_sum(const double* f, int m) {
  const int size = M > 0 ? M : m;
  double even = 0, odd = 0;
  PLOMVEX_UNROLL
  for (int j = 0; j < size; ++j) {
    const double* column = f + static_cast<std::size_t>(j) * size;
    PLOMVEX_UNROLL
    for (int i = 0; i <= j; ++i) {
      if (i % 2 == 0) {
        even += std::fabs(column[i]);
      } else {
        odd += std::fabs(column[i]);
      }
    }
  }
  return even + odd;
}

}  // namespace

TriangularBounds triangular_bounds(const double* f, int m, double* y) {
  return at_fixed_order<9>(
      m, [=](auto order) { return triangular_bounds_fixed<decltype(order)::value>(f); },
      [=] { return triangular_bounds_general(f, m, y); });
}

bool ReducedSolver::condition_certainly_passes() {
  if (certainty_known_) return certainly_passes_;
  certainty_known_ = true;
  certainly_passes_ = spectral_bound_passes();
  if (certainly_passes_) return true;
  const int m = factors_->order();
  const TriangularBounds t = triangular_bounds(factors_->factors(), m, estimate_v_.data());
  // Each triangular solve the estimate runs then has a relative error of at
  // most order x epsilon x that product.
  if (!(t.inverse_l * t.norm_l <= certain_factor_condition) ||
      !(t.inverse_u * t.norm_u <= certain_factor_condition)) {
    return false;
  }
  // The couplings: beta, the largest column sum of |entries| of the pinned
  // weights' columns in the small system's rows; gamma, that of the pinned
  // weights' rows over every column. Without pinned weights every such sum
  // is 0, and so are both.
  const int n = layout_.n;
  double beta = 0, gamma = 0;
  if (!fixed_.empty()) {
    for (const int s : fixed_) {
      double column = 0;
      for (int a = 0; a < m; ++a) column += std::fabs(entry(small_positions_[a], s));
      beta = std::max(beta, column);
    }
    for (int col = 0; col < n + constraint_count_; ++col) {
      double column = 0;
      for (const int s : fixed_) column += std::fabs(entry(s, col));
      gamma = std::max(gamma, column);
    }
  }
  const double inverse_bound =
      2 + gamma + t.inverse_l * t.inverse_u * (1 + beta) * (1 + gamma);
  const double norm = one_norm();
  certainly_passes_ = norm > 0 && inverse_bound * norm <= certain_condition;
  return certainly_passes_;
}

// The reduced matrix is A = [H C; C' 0], C the constraints kept (the budget,
// the target when kept, a unit column per pinned weight). DESIGN.md, "Passing
// the condition test from the weight block's spectrum", derives each step.
bool ReducedSolver::spectral_bound_passes() const {
  if (!block_bounds_known_ || !factored_ || !factor_ok_) return false;
  const int n = layout_.n;
  const int k = static_cast<int>(free_.size());
  const int pinned_count = static_cast<int>(fixed_.size());
  const int m = factors_->order();
  const int size = n + constraint_count_ + pinned_count;
  if (k == 0) return false;
  // The smallest eigenvalue of C_F'C_F, the constraints over the free
  // weights: k for the budget alone; with the target, at least the Gram
  // matrix's determinant over its trace, the determinant taken about the
  // first free weight's mean, less what rounding can have added to it.
  // kappa2 bounds the squared norm of the pinned weights' rows of C.
  double smallest_free = k, kappa2 = pinned_count;
  if (constraint_count_ == 2) {
    const double* mu = system_ + static_cast<std::size_t>(n + 1) * layout_.order;
    const double centre = mu[free_[0]];
    double squares = 0, offsets = 0, offset_squares = 0;
    for (int a = 0; a < k; ++a) {
      const double mu_a = mu[free_[a]];
      const double offset = mu_a - centre;
      squares += mu_a * mu_a;
      offsets += offset;
      offset_squares += offset * offset;
    }
    const double spread = k * offset_squares;
    const double determinant =
        spread - offsets * offsets - 5 * (k + 2) * machine_epsilon * spread;
    smallest_free = determinant / (k + squares);
    for (const int s : fixed_) kappa2 += mu[s] * mu[s];
  }
  const double smallest_constraint =
      pinned_count == 0 ? smallest_free
                        : std::min(smallest_free, 1.0) /
                              ((1 + std::sqrt(kappa2)) * (1 + std::sqrt(kappa2)));
  // Rounding can leave a determinant too small to bound anything (NaN fails
  // here too).
  if (!(smallest_constraint > 0) || !(block_bounds_.column_sum > 0)) return false;
  const double tau = block_bounds_.inverse;
  const double sigma = block_bounds_.column_sum / smallest_constraint;
  // |A^-1|_1 <= sqrt(size) |A^-1|_2, with 1% for the rounding of the bounds.
  const double inverse_bound =
      1.01 * std::sqrt(static_cast<double>(size)) * (tau + std::sqrt(tau * sigma) + sigma);
  // Column sums of A: a weight's at most the bound on |H|'s, the budget's 1,
  // its mean, its bound row's 1; the budget's n; the target's at most n
  // times the largest mean; a bound's 1.
  const double mean_bound = constraint_count_ == 2 ? block_bounds_.mean : 0;
  const double norm_bound = std::max(block_bounds_.column_sum + 2 + mean_bound,
                                     n * std::max(1.0, mean_bound));
  // The solves' backward error: gamma_3m |L||U| on the small system, whose
  // column and row sums are at most m times the sum of |U|, and
  // gamma_size |A| elsewhere.
  const double* factors = factors_->factors();
  const double u_sum = at_fixed_order<10>(
      m, [=](auto order) { return upper_magnitude_sum<decltype(order)::value>(factors, m); },
      [=] { return upper_magnitude_sum<0>(factors, m); });
  const double backward =
      1.01 * machine_epsilon * (3.0 * m * m * u_sum + static_cast<double>(size) * norm_bound);
  return inverse_bound * backward <= certain_backward_share &&
         inverse_bound * norm_bound <= certain_condition;
}

bool ReducedSolver::solve_dense(std::uint32_t slack_mask) {
  const int order = layout_.kept_positions(slack_mask, kept_index_.data());
  const int ld = layout_.order;
  double* matrix = dense_.matrix();
  double* right = dense_.rhs();
  for (int col = 0; col < order; ++col) {
    const double* source = system_ + static_cast<std::size_t>(kept_index_[col]) * ld;
    double* target = matrix + static_cast<std::size_t>(col) * order;
    for (int row = 0; row < order; ++row) target[row] = source[kept_index_[row]];
    right[col] = rhs_[kept_index_[col]];
  }
  return dense_.factor_and_solve(order);
}

void ReducedSolver::solve_structured(std::uint32_t slack_mask) {
  const int pinned_count = static_cast<int>(fixed_.size());
  if (pinned_count == 0) {
    // The small system's unknowns are the weights in asset order, then the
    // multipliers, and its right-hand side the leading entries of the row's.
    const int m = factors_->order();
    double* solution = solution_.data();
    std::memcpy(solution, rhs_, sizeof(double) * m);
    factors_->solve(solution);
    structured_weights_ = solution;
    return;
  }
  const int k = static_cast<int>(free_.size());
  for (int s = 0; s < pinned_count; ++s) {
    const int asset = fixed_[s];
    const bool at_lower = ((slack_mask >> layout_.lower_bit(asset)) & 1u) == 0;
    pinned_[s] = rhs_[at_lower ? layout_.first_lower + asset : layout_.first_upper + asset];
  }
  solve_small_for(rhs_, false);
  for (int a = 0; a < k; ++a) weights_[free_[a]] = small_[a];
  for (int s = 0; s < pinned_count; ++s) weights_[fixed_[s]] = pinned_[s];
  structured_weights_ = weights_.data();
}

// small_ <- the small system (or its transpose) solved for `right` at the
// small system's positions, less what the pinned weights in pinned_ take
// away.
void ReducedSolver::solve_small_for(const double* right, bool transposed) {
  const int pinned_count = static_cast<int>(fixed_.size());
  const int m = factors_->order();
  for (int a = 0; a < m; ++a) {
    const int position = small_positions_[a];
    double value = right[position];
    for (int s = 0; s < pinned_count; ++s) {
      value -= (transposed ? entry(fixed_[s], position) : entry(position, fixed_[s])) *
               pinned_[s];
    }
    small_[a] = value;
  }
  if (transposed) {
    factors_->solve_transposed(small_.data());
  } else {
    factors_->solve(small_.data());
  }
}

// x <- A^-1 x, or A'^-1 x, for the reduced matrix A: pinned weights from the
// bound rows, the small system, then the bound multipliers from the pinned
// weights' rows (columns, transposed).
void ReducedSolver::apply_inverse(double* x, bool transposed) {
  const int n = layout_.n;
  const int k = static_cast<int>(free_.size());
  const int pinned_count = static_cast<int>(fixed_.size());
  const int first_multiplier = n + constraint_count_;
  const auto at = [this, transposed](int row, int col) {
    return transposed ? entry(col, row) : entry(row, col);
  };
  for (int s = 0; s < pinned_count; ++s) pinned_[s] = x[first_multiplier + s];
  solve_small_for(x, transposed);
  // The pinned weights' right-hand sides are still in x.
  for (int s = 0; s < pinned_count; ++s) {
    const int row = fixed_[s];
    double value = x[row];
    for (int a = 0; a < k; ++a) value -= at(row, free_[a]) * small_[a];
    for (int t = 0; t < pinned_count; ++t) value -= at(row, fixed_[t]) * pinned_[t];
    for (int c = 0; c < constraint_count_; ++c) value -= at(row, n + c) * small_[k + c];
    x[first_multiplier + s] = value;
  }
  for (int a = 0; a < k; ++a) x[free_[a]] = small_[a];
  for (int s = 0; s < pinned_count; ++s) x[fixed_[s]] = pinned_[s];
  for (int c = 0; c < constraint_count_; ++c) x[n + c] = small_[k + c];
}

// The largest column sum of magnitudes of the reduced matrix; NaN when any
// column sum is NaN.
double ReducedSolver::one_norm() {
  if (!column_sums_known_) {
    if (offered_column_sums_ != nullptr) {
      const int n = layout_.n;
      for (int col = 0; col < n; ++col) weight_row_column_sums_[col] = offered_column_sums_[col];
      take_weight_row_column_sums(n);
    } else {
      take_weight_row_column_sums(0);
    }
  }
  const int n = layout_.n;
  double largest = 0;
  const auto take = [&largest](double sum) {
    if (largest < sum || std::isnan(sum)) largest = sum;
  };
  const double* budget_row = system_ + n;
  const double* sums = weight_row_column_sums_.data();
  const std::size_t order = layout_.order;
  // A pinned weight's column adds its bound row's unit entry; adding 0
  // elsewhere changes no sum (each is a sum of magnitudes, never -0).
  const std::uint32_t pinned_bits = ~factored_free_bits_;
  if (constraint_count_ == 1) {
    for (int col = 0; col < n; ++col) {
      double sum = sums[col] + std::fabs(budget_row[col * order]);
      take(sum + static_cast<double>((pinned_bits >> col) & 1u));
    }
    take(sums[n] + std::fabs(budget_row[n * order]));
  } else {
    const double* target_row = budget_row + 1;
    for (int col = 0; col < n; ++col) {
      double sum = sums[col] + std::fabs(budget_row[col * order]);
      sum += std::fabs(target_row[col * order]);
      take(sum + static_cast<double>((pinned_bits >> col) & 1u));
    }
    for (int col = n; col < n + 2; ++col) {
      take(sums[col] + std::fabs(budget_row[col * order]) + std::fabs(target_row[col * order]));
    }
  }
  if (!fixed_.empty()) take(1);  // a bound column: one unit entry
  return largest;
}

// Hager and Higham's lower estimate of the 1-norm of A^-1, in the steps of
// LAPACK's dlacn2 (at most five iterations, then the alternating-sign test).
double ReducedSolver::inverse_one_norm_estimate() {
  const int size = layout_.n + constraint_count_ + static_cast<int>(fixed_.size());
  double* x = estimate_x_.data();
  double* v = estimate_v_.data();
  int* sign = estimate_sign_.data();
  const auto one_norm_of = [size](const double* values) {
    double sum = 0;
    for (int i = 0; i < size; ++i) sum += std::fabs(values[i]);
    return sum;
  };
  const auto largest_index = [size](const double* values) {
    int index = 0;
    double largest = std::fabs(values[0]);
    for (int i = 1; i < size; ++i) {
      if (std::fabs(values[i]) > largest) {
        largest = std::fabs(values[i]);
        index = i;
      }
    }
    return index;
  };
  constexpr int max_iterations = 5;

  for (int i = 0; i < size; ++i) x[i] = 1.0 / size;
  apply_inverse(x, false);
  double estimate = one_norm_of(x);
  for (int i = 0; i < size; ++i) {
    x[i] = x[i] >= 0 ? 1.0 : -1.0;
    sign[i] = x[i] >= 0 ? 1 : -1;
  }
  apply_inverse(x, true);
  int j = largest_index(x);
  int iteration = 2;
  while (true) {
    std::fill(x, x + size, 0.0);
    x[j] = 1;
    apply_inverse(x, false);
    std::copy(x, x + size, v);
    const double previous = estimate;
    estimate = one_norm_of(v);
    bool repeated = true;
    for (int i = 0; i < size; ++i) {
      if ((x[i] >= 0 ? 1 : -1) != sign[i]) {
        repeated = false;
        break;
      }
    }
    if (repeated || estimate <= previous) break;
    for (int i = 0; i < size; ++i) {
      x[i] = x[i] >= 0 ? 1.0 : -1.0;
      sign[i] = x[i] >= 0 ? 1 : -1;
    }
    apply_inverse(x, true);
    const int last = j;
    j = largest_index(x);
    if (x[last] != std::fabs(x[j]) && iteration < max_iterations) {
      ++iteration;
      continue;
    }
    break;
  }
  double alternating = 1;
  for (int i = 0; i < size; ++i) {
    x[i] = alternating * (1 + static_cast<double>(i) / (size - 1));
    alternating = -alternating;
  }
  apply_inverse(x, false);
  const double alternating_estimate = 2 * one_norm_of(x) / (3.0 * size);
  if (alternating_estimate > estimate) estimate = alternating_estimate;
  return estimate;
}

double ReducedSolver::reciprocal_condition() {
  if (!factor_ok_) return 0;
  if (!condition_known_) {
    condition_known_ = true;
    rcond_ = 0;
    const double norm = one_norm();
    // A zero, infinite or NaN norm makes the estimate fail.
    if (norm > 0 && norm <= std::numeric_limits<double>::max()) {
      const double inverse_norm = inverse_one_norm_estimate();
      if (inverse_norm != 0) rcond_ = (1 / inverse_norm) / norm;
    }
  }
  return rcond_;
}

bool ReducedSolver::factored_condition_ok() {
  return passes_condition(reciprocal_condition());
}

}  // namespace plomvex
