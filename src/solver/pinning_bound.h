// Which free sets can still hold a winner, for a strictly convex objective.
//
// For f(w) = c w'Qw - r.w with Hessian H = 2cQ >= mu I (mu > 0), any point x
// and a point b of known objective satisfy, exactly,
//   f(x) = f(b) + g.(x - b) + (x - b)'H(x - b)/2
//       >= f(b) + nu (sum x - sum b) + sum_i [m_i (x_i - b_i) + mu (x_i - b_i)^2 / 2]
// with g the gradient at b, any nu, and m = g - nu. Both points meet the
// budget, so the nu term is rounding only. Every candidate of an active set
// has its pinned weights exactly at a bound and its free weights within the
// acceptance tolerance of the box; each asset's term is bounded below on
// that set, and a free set whose least sum exceeds the rounding cannot give
// a candidate whose objective reaches the best one's. It is left whole,
// before its reduced system is factorised. In practice this keeps only the
// free sets that hold every asset the best candidate has well inside the
// box.
//
// With a required mean mu.x >= target, the gradient at an optimum where the
// target binds is nu 1 + c mu on the weights inside the box, and m = g - nu
// leaves c mu behind: the bound above then prunes nothing. A second bound
// takes m = g - nu - c mu with c >= 0 and adds c (mu.x - mu.b), which every
// accepted candidate keeps above -c (tol + mu.b - target), up to rounding.
// A free set is left when either bound rules it out.
#ifndef PLOMVEX_SOLVER_PINNING_BOUND_H
#define PLOMVEX_SOLVER_PINNING_BOUND_H

#include "solver/bordered_system.h"
#include "solver/line_memory.h"
#include "solver/objective_bound.h"

#include "solver/armadillo.h"
#include "solver/tolerances.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace plomvex {

class PinningBound {
 public:
  PinningBound(int n, double lower, double upper)
      : n_(n), lower_(lower), upper_(upper),
        span_(upper - lower + 2 * feasibility_tol), gradient_(n), pin_cost_(n),
        mean_pin_cost_(n) {
    inside_.reserve(n);
  }

  // Once per row: finds the least curvature of the objective, less its
  // rounding. False (and no bound) when the objective is not strictly convex
  // or has no quadratic term. `mean_magnitude` is the sum of |mu| of the
  // required mean (0 without one).
  bool start_row(const ObjectiveTerms& terms, const RequiredMean& required,
                 double mean_magnitude) {
    active_ = false;
    centred_on_ = std::numeric_limits<double>::quiet_NaN();
    terms_ = terms;
    required_ = required;
    if (terms.q == nullptr || !(terms.c > 0)) return false;
    const arma::mat hessian = (2 * terms.c) * (*terms.q);
    if (!hessian.is_finite()) return false;
    arma::vec eigenvalues;
    if (!arma::eig_sym(eigenvalues, hessian)) return false;
    curvature_ = eigenvalues.min() - rounding_bound(16, n_, arma::norm(hessian, "fro"));
    if (!(curvature_ > 0)) return false;
    // The rounding of evaluating the objective (at the best point and at a
    // candidate), of the gradient, and of the budget of both points.
    const double reach = std::max(std::fabs(lower_), std::fabs(upper_)) + feasibility_tol;
    double quadratic_size = 0, linear_size = 0;
    for (int i = 0; i < n_; ++i) {
      for (int j = 0; j < n_; ++j) quadratic_size += std::fabs(terms.c * (*terms.q)(i, j));
      if (terms.r != nullptr) linear_size += std::fabs((*terms.r)[i]);
    }
    const double objective_rounding =
        rounding_bound(8, n_ + 2, quadratic_size * reach * reach + linear_size * reach);
    const double gradient_rounding =
        rounding_bound(8, n_ + 2, 2 * quadratic_size * reach + linear_size) * span_;
    // A row with candidates has |total| <= n * reach.
    budget_rounding_ = rounding_bound(64, n_ + 2, 2 * n_ * reach);
    // Of the mean of a candidate in the acceptance test, and of the best's.
    mean_rounding_ = rounding_bound(16, n_ + 2, mean_magnitude) * reach;
    fixed_slack_ = 4 * objective_rounding + 2 * gradient_rounding;
    active_ = true;
    return true;
  }

  // True when no candidate of `free_bits` can reach the objective
  // `best_objective` of the point `best` (the weights of the best candidate).
  bool cannot_beat(std::uint32_t free_bits, const double* best, double best_objective) {
    if (!active_) return false;
    if (!(best_objective == centred_on_)) centre(best, best_objective);
    if (!active_) return false;
    double pinned = 0, pinned_with_mean = 0;
    for (int i = 0; i < n_; ++i) {
      if (((free_bits >> i) & 1u) == 0) {
        pinned += pin_cost_[i];
        pinned_with_mean += mean_pin_cost_[i];
      }
    }
    return pinned > threshold_ || pinned_with_mean > mean_threshold_;
  }

 private:
  // The terms for the point `best`: pin_cost_[i] is how much more asset i's
  // term can be made to cost by pinning it at a bound than by leaving it
  // free; threshold_ is what the pinned assets must exceed.
  void centre(const double* best, double best_objective) {
    centred_on_ = best_objective;
    const arma::mat& q = *terms_.q;
    for (int i = 0; i < n_; ++i) {
      double row = 0;
      for (int j = 0; j < n_; ++j) row += q(i, j) * best[j];
      gradient_[i] = 2 * terms_.c * row - (terms_.r != nullptr ? (*terms_.r)[i] : 0.0);
    }
    if (!std::all_of(gradient_.begin(), gradient_.end(),
                     [](double x) { return std::isfinite(x); })) {
      active_ = false;
      return;
    }
    // The budget multiplier: the gradient of the weights inside the box (all
    // equal at a face's optimum). Any value is sound; this one makes the
    // terms of those weights small.
    inside_.clear();
    for (int i = 0; i < n_; ++i) {
      if (inside(best[i])) {
        inside_.push_back(gradient_[i]);
      }
    }
    if (inside_.empty()) inside_ = gradient_;
    std::nth_element(inside_.begin(), inside_.begin() + inside_.size() / 2, inside_.end());
    const double nu = inside_[inside_.size() / 2];
    threshold_ = fixed_slack_ + 2 * std::fabs(nu) * budget_rounding_ +
                 pin_costs(best, nu, 0, pin_cost_);

    mean_threshold_ = HUGE_VAL;
    std::fill(mean_pin_cost_.begin(), mean_pin_cost_.end(), 0.0);
    double c = 0, nu_with_mean = 0;
    if (!fit_mean_multiplier(best, c, nu_with_mean)) return;
    double best_mean = 0;
    for (int i = 0; i < n_; ++i) best_mean += (*required_.mu)[i] * best[i];
    const double mean_slack =
        std::max(0.0, feasibility_tol + 2 * mean_rounding_ + best_mean - required_.target);
    const double threshold = fixed_slack_ + 2 * std::fabs(nu_with_mean) * budget_rounding_ +
                             c * mean_slack + pin_costs(best, nu_with_mean, c, mean_pin_cost_);
    if (std::isfinite(threshold)) mean_threshold_ = threshold;
  }

  // Fills `cost` with each asset's pin cost for m = g - nu - c mu (no mean
  // when c is 0) and returns what the pinned assets' costs must exceed,
  // beyond the fixed slack and the budget's rounding.
  double pin_costs(const double* best, double nu, double c, LineVector<double>& cost) const {
    double free_total = 0;     // the least sum with every asset free
    double term_rounding = 0;  // of forming the terms and their sums
    for (int i = 0; i < n_; ++i) {
      const double mean_part = c == 0 ? 0.0 : c * (*required_.mu)[i];
      const double m = gradient_[i] - nu - mean_part;
      const double gradient_size =
          c == 0 ? std::fabs(gradient_[i])
                 : std::fabs(gradient_[i]) + std::fabs(nu) + std::fabs(mean_part);
      term_rounding +=
          rounding_bound(8, n_ + 2, gradient_size * span_ + curvature_ * span_ * span_);
      const auto term = [&](double x) {
        const double d = x - best[i];
        return m * d + 0.5 * curvature_ * d * d;
      };
      const double low = lower_ - feasibility_tol, high = upper_ + feasibility_tol;
      const double vertex = std::min(high, std::max(low, best[i] - m / curvature_));
      const double as_free = std::min({term(low), term(high), term(vertex)});
      const double as_pinned = std::min(term(lower_), term(upper_));
      cost[i] = as_pinned - as_free;
      free_total += as_free;
    }
    return term_rounding - free_total;
  }

  // The target's multiplier c and the budget's nu that fit the gradients of
  // the weights inside the box (least squares). False without a required
  // mean, with fewer than two such weights or equal means among them, or
  // when c is not positive: the first bound alone then applies.
  bool fit_mean_multiplier(const double* best, double& c, double& nu) const {
    if (required_.mu == nullptr) return false;
    const arma::rowvec& mu = *required_.mu;
    int count = 0;
    double mean_mu = 0, mean_g = 0;
    for (int i = 0; i < n_; ++i) {
      if (inside(best[i])) {
        ++count;
        mean_mu += mu[i];
        mean_g += gradient_[i];
      }
    }
    if (count < 2) return false;
    mean_mu /= count;
    mean_g /= count;
    double spread = 0, covariation = 0;
    for (int i = 0; i < n_; ++i) {
      if (inside(best[i])) {
        spread += (mu[i] - mean_mu) * (mu[i] - mean_mu);
        covariation += (mu[i] - mean_mu) * (gradient_[i] - mean_g);
      }
    }
    if (!(spread > 0)) return false;
    c = covariation / spread;
    nu = mean_g - c * mean_mu;
    return c > 0 && std::isfinite(c) && std::isfinite(nu);
  }

  // A weight clear of both bounds by more than the acceptance tolerance.
  bool inside(double weight) const {
    return weight > lower_ + feasibility_tol && weight < upper_ - feasibility_tol;
  }

  const int n_;
  const double lower_, upper_;
  const double span_;  // of the box widened by the acceptance tolerance
  ObjectiveTerms terms_{nullptr, 0, nullptr};
  RequiredMean required_{nullptr, 0};
  bool active_ = false;
  double curvature_ = 0;
  double budget_rounding_ = 0;
  double mean_rounding_ = 0;
  double fixed_slack_ = 0;
  double centred_on_ = std::numeric_limits<double>::quiet_NaN();
  double threshold_ = HUGE_VAL;
  double mean_threshold_ = HUGE_VAL;  // the bound with the mean (HUGE_VAL: none)
  LineVector<double> gradient_;
  LineVector<double> pin_cost_;
  LineVector<double> mean_pin_cost_;
  LineVector<double> inside_;  // gradients of the weights inside the box
};

}  // namespace plomvex

#endif
