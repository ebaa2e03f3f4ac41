#include "solver/free_set_screen.h"

#include "solver/bordered_system.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plomvex {
namespace {

// Below this reciprocal condition the small and the full system may round
// differently enough to matter: leave the decision to the full solve.
constexpr double trusted_condition = 1e-10;

}  // namespace

FreeSetScreen::FreeSetScreen(const BorderLayout& layout, double lower, double upper)
    : layout_(layout), lower_(lower), upper_(upper),
      scale_(std::max({1.0, std::fabs(lower), std::fabs(upper)})),
      dense_(layout.n + 2) {
  const std::size_t n = layout.n;
  const std::size_t max_order = n + 2;
  free_.reserve(n);
  fixed_.reserve(n);
  rows_kept_.reserve(max_order);
  columns_.resize((n + 1) * max_order);
  weights_.resize((n + 1) * n);
  reach_low_.resize((n + 1) * n);
  reach_high_.resize((n + 1) * n);
}

FreeSetScreen::FreeSet FreeSetScreen::prepare(const double* system, const double* rhs,
                                              std::uint32_t free_bits,
                                              bool keep_target) {
  const int n = layout_.n;
  const int ld = layout_.order;
  free_.clear();
  fixed_.clear();
  for (int i = 0; i < n; ++i) {
    if ((free_bits >> i) & 1u) {
      free_.push_back(i);
    } else {
      fixed_.push_back(i);
    }
  }
  free_count_ = static_cast<int>(free_.size());
  fixed_count_ = static_cast<int>(fixed_.size());
  // Equality rows besides the free weights: the budget, then the target.
  rows_kept_.assign(free_.begin(), free_.end());
  rows_kept_.push_back(n);
  if (keep_target) rows_kept_.push_back(n + 1);
  const int order = static_cast<int>(rows_kept_.size());
  order_ = order;

  double* matrix = dense_.matrix();
  for (int a = 0; a < order; ++a) {
    const std::size_t row = rows_kept_[a];
    for (int b = 0; b < order; ++b) {
      matrix[a + static_cast<std::size_t>(b) * order] =
          system[row + static_cast<std::size_t>(rows_kept_[b]) * ld];
    }
  }
  if (!dense_.factor(order)) return FreeSet::singular;
  const double rcond = dense_.reciprocal_condition();
  if (!(rcond >= trusted_condition)) return FreeSet::unscreened;

  // Right-hand sides: the row's own, then each pinned weight's column (what
  // a unit value of that weight takes away from every kept row).
  for (int a = 0; a < order; ++a) {
    const std::size_t row = rows_kept_[a];
    columns_[a] = rhs[row];
    for (int s = 0; s < fixed_count_; ++s) {
      columns_[static_cast<std::size_t>(s + 1) * order + a] =
          system[row + static_cast<std::size_t>(fixed_[s]) * ld];
    }
  }
  dense_.solve_factored(columns_.data(), fixed_count_ + 1);

  // Rounding in a solution grows with the whole of it, multipliers
  // included; bound it over every choice of bounds at once.
  const double largest_bound = std::max(std::fabs(lower_), std::fabs(upper_));
  double size = 0;
  for (int s = 0; s <= fixed_count_; ++s) {
    double column_size = 0;
    const double* column = &columns_[static_cast<std::size_t>(s) * order];
    for (int a = 0; a < order; ++a) column_size = std::max(column_size, std::fabs(column[a]));
    size += s == 0 ? column_size : column_size * largest_bound;
  }
  if (!std::isfinite(size)) return FreeSet::unscreened;
  size = std::max(size, scale_);
  margin_ = feasibility_tol +
      1e3 * std::numeric_limits<double>::epsilon() / rcond * size;

  // What the pinned weights from each level on can still add to each free
  // weight, at the least and at the most.
  const int k = free_count_;
  std::fill(reach_low_.begin() + static_cast<std::ptrdiff_t>(fixed_count_) * k,
            reach_low_.begin() + static_cast<std::ptrdiff_t>(fixed_count_ + 1) * k, 0.0);
  std::fill(reach_high_.begin() + static_cast<std::ptrdiff_t>(fixed_count_) * k,
            reach_high_.begin() + static_cast<std::ptrdiff_t>(fixed_count_ + 1) * k, 0.0);
  for (int level = fixed_count_ - 1; level >= 0; --level) {
    const double* column = &columns_[static_cast<std::size_t>(level + 1) * order];
    for (int a = 0; a < k; ++a) {
      const double at_lower = -column[a] * lower_;
      const double at_upper = -column[a] * upper_;
      const std::size_t here = static_cast<std::size_t>(level) * k + a;
      reach_low_[here] = reach_low_[here + k] + std::min(at_lower, at_upper);
      reach_high_[here] = reach_high_[here + k] + std::max(at_lower, at_upper);
    }
  }
  std::copy(columns_.begin(), columns_.begin() + k, weights_.begin());
  return FreeSet::screened;
}

}  // namespace plomvex
