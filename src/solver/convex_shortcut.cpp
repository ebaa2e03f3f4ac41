// The shortcut for a strictly convex quadratic: a primal active-set method
// from a strictly feasible start finds the optimum's working set, and the
// certificates of optimum_certificate.h decide whether it is clear enough to
// stand for the full search.
#include "solver/shortcut.h"

#include "solver/optimum_certificate.h"
#include "solver/tolerances.h"

#include <algorithm>
#include <cmath>

namespace plomvex {

ShortcutResult convex_optimum(const arma::mat& h, const arma::vec& r,
                              const BoxBudget& box,
                              const arma::rowvec* target_normal, double target,
                              ShortcutAnswer& out, ShortcutScratch& scratch) {
  const int n = box.n;
  const double span = box.upper - box.lower;
  if (n < 2 || !(span >= shortcut_span_floor) || !h.is_finite() || !r.is_finite()) {
    return ShortcutResult::none;
  }
  // The search solves the weight block as given; a minimum only means
  // something for a symmetric one.
  if (!h.is_symmetric()) return ShortcutResult::none;
  if (target_normal && (!target_normal->is_finite() || !std::isfinite(target))) {
    return ShortcutResult::none;
  }

  // Strictly convex, and not so ill-conditioned that distinct points tie.
  arma::mat factor;
  if (!arma::chol(factor, h)) return ShortcutResult::none;
  const double smallest_pivot = factor.diag().min();
  if (!(smallest_pivot * smallest_pivot >= conditioning_floor * h.diag().max())) {
    return ShortcutResult::none;
  }

  // A strictly feasible start: equal weights, moved towards the best mean
  // when the target asks for more.
  arma::vec w(n);
  w.fill(box.total / n);
  double target_scale = 0;
  if (target_normal) {
    const arma::rowvec& mu = *target_normal;
    target_scale = std::max(std::fabs(mu.max()), std::fabs(mu.min())) *
                   std::max(span, std::fabs(box.total));
    const double margin = slack_margin * target_scale + 1e-300;
    const double start_mean = arma::dot(mu, w);
    if (start_mean - target < margin) {
      int partial = -1;
      const arma::vec best = greedy_vertex(mu, box, scratch.order, partial);
      const double best_mean = arma::dot(mu, best);
      if (!(best_mean - target > 2 * margin)) return ShortcutResult::none;
      const double theta =
          (target + 0.5 * (best_mean - target) - start_mean) / (best_mean - start_mean);
      w += theta * (best - w);
    }
  }
  for (int i = 0; i < n; ++i) {
    if (w[i] - box.lower < slack_margin * span || box.upper - w[i] < slack_margin * span) {
      return ShortcutResult::none;
    }
  }

  LineVector<ShortcutAnswer::State>& state = scratch.working_state;
  state.assign(n, ShortcutAnswer::free_weight);
  bool target_active = false;
  LineVector<arma::uword>& free_set = scratch.free_set;
  // Working-set systems: at most n free weights, the budget and the target.
  LineVector<double>& working_system = scratch.working_system;
  working_system.assign(static_cast<std::size_t>(n + 2) * (n + 2), 0.0);
  LineVector<double>& working_rhs = scratch.working_rhs;
  working_rhs.assign(n + 2, 0.0);
  arma::vec multipliers(n);
  double budget_multiplier = 0, target_multiplier = 0;
  bool converged = false;

  for (int iteration = 0; iteration < 6 * n + 20 && !converged; ++iteration) {
    free_set.clear();
    for (int i = 0; i < n; ++i) if (state[i] == ShortcutAnswer::free_weight) free_set.push_back(i);
    const arma::uword k = free_set.size();
    // The budget (and the target) need more free weights than rows.
    const arma::uword equality_rows = 1 + (target_active ? 1 : 0);
    if (k <= equality_rows - 1) return ShortcutResult::none;
    const arma::uword rows = k + equality_rows;

    // Equality-constrained minimum with the fixed weights at their bounds:
    // the free block of H bordered by the budget (and target) row.
    double* system = working_system.data();
    double* solution = working_rhs.data();
    for (arma::uword b = 0; b < rows; ++b) {
      for (arma::uword a = 0; a < rows; ++a) system[a + b * rows] = 0;
    }
    double fixed_sum = 0, fixed_mean = 0;
    for (int i = 0; i < n; ++i) {
      if (state[i] != ShortcutAnswer::free_weight) {
        fixed_sum += w[i];
        if (target_normal) fixed_mean += (*target_normal)[i] * w[i];
      }
    }
    for (arma::uword a = 0; a < k; ++a) {
      const arma::uword i = free_set[a];
      double fixed_part = 0;
      for (int j = 0; j < n; ++j) {
        if (state[j] != ShortcutAnswer::free_weight) fixed_part += h(i, j) * w[j];
      }
      solution[a] = r[i] - fixed_part;
      for (arma::uword b = 0; b < k; ++b) system[a + b * rows] = h(i, free_set[b]);
      system[a + k * rows] = system[k + a * rows] = 1;
      if (target_active) {
        system[a + (k + 1) * rows] = system[k + 1 + a * rows] = (*target_normal)[i];
      }
    }
    solution[k] = box.total - fixed_sum;
    if (target_active) solution[k + 1] = target - fixed_mean;
    if (!scratch.lu.solve_guarded(system, solution, static_cast<int>(rows))) return ShortcutResult::none;

    arma::vec step(n, arma::fill::zeros);
    for (arma::uword a = 0; a < k; ++a) step[free_set[a]] = solution[a] - w[free_set[a]];

    // The longest step that stays feasible, and the constraint that blocks it.
    double alpha = 1;
    int blocking = -1;
    ShortcutAnswer::State blocking_state = ShortcutAnswer::free_weight;
    bool target_blocks = false;
    for (arma::uword a = 0; a < k; ++a) {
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
        const double reach = (target - arma::dot(*target_normal, w)) / change;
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
    // sign? Stationarity reads H w + nu 1 + gamma mu + y = r.
    budget_multiplier = solution[k];
    target_multiplier = target_active ? solution[k + 1] : 0;
    const arma::vec gradient = h * w;
    int release = -1;
    bool release_target = false;
    double worst = 0;
    for (int i = 0; i < n; ++i) {
      multipliers[i] = 0;
      if (state[i] == ShortcutAnswer::free_weight) continue;
      double y = r[i] - gradient[i] - budget_multiplier;
      if (target_active) y -= target_multiplier * (*target_normal)[i];
      multipliers[i] = y;
      const double wrong = state[i] == ShortcutAnswer::at_lower ? y : -y;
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
  // From here on the working set is the optimum's, up to the margins.
  out.state = state;
  out.target_active = target_active;
  out.weights = w;

  // Margins: every bound clearly active or clearly slack, and so the target.
  const arma::vec gradient_size = arma::abs(h) * arma::abs(w) + arma::abs(r);
  const double gradient_scale = gradient_size.max() + 1e-300;
  const int free_count = static_cast<int>(std::count(
      state.begin(), state.end(), ShortcutAnswer::free_weight));
  if (free_count == 1 && !target_active) {
    ShortcutResult verdict;
    if (vertex_verdict(h, r, w, box, state, target_normal, target, target_scale,
                       gradient_scale, verdict)) {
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
    const double mu_scale = std::max(std::fabs(mu.max()), std::fabs(mu.min()));
    if (target_active) {
      if (std::fabs(target_multiplier) * mu_scale < multiplier_margin * gradient_scale) return ShortcutResult::guess;
    } else if (arma::dot(mu, w) - target < slack_margin * target_scale + 1e-300) {
      return ShortcutResult::guess;
    }
  }
  if (fixed + (target_active ? 1 : 0) > n - 1) return ShortcutResult::guess;
  const double curvature_cap = largest_row_sum(h);
  if (!releases_leave_tolerance(h, curvature_cap, state, multipliers, target_normal,
                                target_active, target_multiplier, scratch)) {
    return ShortcutResult::guess;
  }
  if (!no_rival_within_tolerance(h, curvature_cap, factor, r, w, box, state, multipliers,
                                 target_normal, target, target_active, target_multiplier,
                                 scratch)) {
    return ShortcutResult::guess;
  }

  return ShortcutResult::optimum;
}

}  // namespace plomvex
