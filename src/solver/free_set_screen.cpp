#include "solver/free_set_screen.h"

#include "solver/bordered_system.h"
#include "solver/tolerances.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plomvex {

FreeSetScreen::FreeSetScreen(const BorderLayout& layout, double lower, double upper,
                             ReducedSolver& solver)
    : layout_(layout), lower_(lower), upper_(upper),
      scale_(std::max({1.0, std::fabs(lower), std::fabs(upper)})), solver_(solver),
      face_(layout.n, lower, upper), pinning_(layout.n, lower, upper) {
  const std::size_t n = layout.n;
  const std::size_t max_order = n + 2;
  free_.reserve(n);
  fixed_.reserve(n);
  columns_.resize((n + 1) * max_order);
  weights_.resize((n + 1) * n);
  reach_low_.resize((n + 1) * n);
  reach_high_.resize((n + 1) * n);
  chosen_.resize(n);
  mean_step_.resize(n);
  mean_high_.resize(n + 1);
}

FreeSetScreen::FreeSet FreeSetScreen::prepare(const double* system, const double* rhs,
                                              std::uint32_t free_bits,
                                              bool keep_target) {
  // With the structured solve every active set of this free set has the same
  // reduced matrix and factorisation: when it fails the solve's tests, so
  // does each of them. The dense solve decides for itself.
  const bool factored = solver_.factor(free_bits, keep_target);
  const bool passes = factored && solver_.factored_condition_ok();
  if (!passes && !solver_.dense_row()) return FreeSet::fails;
  // The screen keeps its own copy: the solver may factorise other free sets
  // while this one is walked.
  free_.assign(solver_.free_assets().begin(), solver_.free_assets().end());
  fixed_.assign(solver_.fixed_assets().begin(), solver_.fixed_assets().end());
  free_count_ = static_cast<int>(free_.size());
  fixed_count_ = static_cast<int>(fixed_.size());
  if (!passes) return FreeSet::unscreened;
  const double rcond = solver_.reciprocal_condition();
  if (!(rcond >= trusted_condition)) return FreeSet::unscreened;

  // Right-hand sides: the row's own, then each pinned weight's column (what
  // a unit value of that weight takes away from every kept row).
  const int ld = layout_.order;
  const int order = solver_.small_order();
  order_ = order;
  for (int a = 0; a < order; ++a) {
    const std::size_t row = solver_.small_position(a);
    columns_[a] = rhs[row];
    for (int s = 0; s < fixed_count_; ++s) {
      columns_[static_cast<std::size_t>(s + 1) * order + a] =
          system[row + static_cast<std::size_t>(fixed_[s]) * ld];
    }
  }
  solver_.solve_small(columns_.data(), fixed_count_ + 1);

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
      1e3 * machine_epsilon / rcond * size;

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

void FreeSetScreen::start_mean_cut(const ObjectiveCut* cut, bool keep_target) {
  mean_cut_ = false;
  mean_base_ = 0;
  // With the target row kept, every candidate meets the mean by
  // construction.
  if (cut == nullptr || cut->required_mean.mu == nullptr || keep_target) return;
  const double* mu = cut->required_mean.mu->memptr();
  const int k = free_count_;
  const double largest_bound = std::max(std::fabs(lower_), std::fabs(upper_));
  // mu.w = mu_F.base + sum over pinned s of (mu_s - mu_F.column_s) v_s.
  // `size` bounds the magnitude of every term formed on the way, for the
  // rounding of forming the steps and summing them along the walk.
  double base = 0, size = 0, free_mu = 0;
  for (int a = 0; a < k; ++a) {
    const double m = mu[free_[a]];
    base += m * columns_[a];
    size += std::fabs(m * columns_[a]);
    free_mu += std::fabs(m);
  }
  for (int s = 0; s < fixed_count_; ++s) {
    const double* column = &columns_[static_cast<std::size_t>(s + 1) * order_];
    double step = mu[fixed_[s]];
    double step_size = std::fabs(step);
    for (int a = 0; a < k; ++a) {
      step -= mu[free_[a]] * column[a];
      step_size += std::fabs(mu[free_[a]] * column[a]);
    }
    mean_step_[s] = step;
    size += step_size * largest_bound;
  }
  mean_high_[fixed_count_] = 0;
  for (int level = fixed_count_ - 1; level >= 0; --level) {
    const double step = mean_step_[level];
    mean_high_[level] = mean_high_[level + 1] + std::max(step * lower_, step * upper_);
  }
  // The walk's own rounding; the screen's free weights against the solved
  // ones (the radius the objective floor uses); the rounding of the mean the
  // acceptance test computes from weights inside the widened box.
  const double margin =
      rounding_bound(8, layout_.n + 2, size) +
      free_mu * (margin_ - feasibility_tol) * cut->magnification +
      rounding_bound(4, layout_.n + 2, mean_magnitude_) * (largest_bound + margin_);
  if (!std::isfinite(base) || !std::isfinite(margin) ||
      !std::isfinite(mean_high_[0])) {
    return;
  }
  mean_base_ = base;
  mean_target_ = cut->required_mean.target;
  mean_margin_ = margin;
  mean_cut_ = true;
}

}  // namespace plomvex
