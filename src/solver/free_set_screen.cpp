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
  free_.reserve(layout.n);
  fixed_.reserve(layout.n);
  fixed_value_.reserve(layout.n);
}

bool FreeSetScreen::rejects(const double* system, const double* rhs,
                            std::uint32_t slack_mask) {
  const int n = layout_.n;
  const int ld = layout_.order;
  free_.clear();
  fixed_.clear();
  fixed_value_.clear();
  for (int i = 0; i < n; ++i) {
    if (((slack_mask >> layout_.lower_bit(i)) & 1u) == 0) {
      fixed_.push_back(i);
      fixed_value_.push_back(lower_);
    } else if (((slack_mask >> layout_.upper_bit(i)) & 1u) == 0) {
      fixed_.push_back(i);
      fixed_value_.push_back(upper_);
    } else {
      free_.push_back(i);
    }
  }
  // Equality rows besides the free weights: the budget, then the target.
  std::vector<int> rows_kept(free_);
  rows_kept.push_back(n);
  const bool target_kept = layout_.target_row &&
      ((slack_mask >> BorderLayout::target_bit) & 1u) == 0;
  if (target_kept) rows_kept.push_back(n + 1);
  const int order = static_cast<int>(rows_kept.size());

  double* matrix = dense_.matrix();
  double* right = dense_.rhs();
  for (int a = 0; a < order; ++a) {
    const int row = rows_kept[a];
    double value = rhs[row];
    for (std::size_t s = 0; s < fixed_.size(); ++s) {
      value -= system[row + static_cast<std::size_t>(fixed_[s]) * ld] * fixed_value_[s];
    }
    right[a] = value;
    for (int b = 0; b < order; ++b) {
      matrix[a + static_cast<std::size_t>(b) * order] =
          system[row + static_cast<std::size_t>(rows_kept[b]) * ld];
    }
  }
  if (!dense_.factor_and_solve(order)) return true;
  const double rcond = dense_.reciprocal_condition();
  if (!(rcond >= trusted_condition)) return false;

  // Rounding in the solution grows with the whole of it, multipliers
  // included, not only with the weights.
  const double* solution = dense_.solution();
  double size = scale_;
  for (int a = 0; a < order; ++a) size = std::max(size, std::fabs(solution[a]));
  const double margin = feasibility_tol +
      1e3 * std::numeric_limits<double>::epsilon() / rcond * size;
  for (std::size_t a = 0; a < free_.size(); ++a) {
    if (solution[a] < lower_ - margin || solution[a] > upper_ + margin) return true;
  }
  return false;
}

}  // namespace plomvex
