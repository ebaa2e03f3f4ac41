// The maximum mean on rows whose greedy fill the shortcut cannot certify:
// means tied, or nearly so, across the fill's boundary (an index and a fund
// that tracks it, one decimal of rounding). Only the assets whose means lie
// within rounding of the boundary's may leave the fill's bounds in an
// active set that beats or ties the fill; the others stay at their bounds
// or go free near them. Solving every such active set, the fill's among
// them, finds the full enumeration's winner, tie rule included (DESIGN.md,
// "Ties of the maximum mean"). Plain arrays.
#ifndef PLOMVEX_SOLVER_MEAN_TIES_H
#define PLOMVEX_SOLVER_MEAN_TIES_H

#include "solver/active_set.h"
#include "solver/tolerances.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace plomvex {

struct MeanTieScratch {
  std::vector<int> order, state, bound_state, tied;
  std::vector<double> fill;
};

// `possible(free_bits)` is the row's possible_free_set; free sets of more
// than three weights are never possible for the maximum mean. Returns
// false, having tried nothing or only a part, when the box or budget leave
// no fill, when more than `most_sets` active sets would be left, or when
// the fill's own active set was not accepted: the full search then runs
// (and what was tried here only gave it a best candidate sooner).
template <class Search, class Possible>
bool mean_tie_search(Search& search, const BorderLayout& layout, const double* mu,
                     double total, double lower, double upper, double tol, double most_sets,
                     Possible&& possible, MeanTieScratch& s) {
  const int n = layout.n;
  const double span = upper - lower;
  if (layout.target_row || n < 2 || !(span > 0)) return false;
  for (int i = 0; i < n; ++i) if (!std::isfinite(mu[i])) return false;
  // The greedy fill, largest means first (ties by position).
  s.order.resize(n);
  std::iota(s.order.begin(), s.order.end(), 0);
  std::stable_sort(s.order.begin(), s.order.end(), [mu](int a, int b) { return mu[a] > mu[b]; });
  s.fill.assign(n, lower);
  s.bound_state.assign(n, -1);
  double left = total - n * lower;
  if (!(left >= 0) || !(left <= n * span)) return false;
  int partial = -1, last_upper = -1, first_lower = -1;
  for (int i : s.order) {
    const double add = std::min(span, std::max(0.0, left));
    left -= add;
    s.fill[i] = lower + add;
    if (add == span) {
      s.bound_state[i] = 1;
      last_upper = i;
    } else if (add > 0) {
      s.bound_state[i] = 0;
      partial = i;
    } else if (first_lower < 0) {
      first_lower = i;
    }
  }
  // The level c that every mean is measured against: the partial weight's
  // mean, or the boundary between the two groups.
  double level;
  if (partial >= 0) level = mu[partial];
  else if (last_upper >= 0 && first_lower >= 0) level = 0.5 * (mu[last_upper] + mu[first_lower]);
  else level = mu[last_upper >= 0 ? last_upper : first_lower];
  // A rival y that beats or ties the fill w: mu.y - mu.w = sum (mu_i - c)
  // (y_i - w_i) + c (1'y - 1'w) is at least -(both objectives' rounding).
  // Only weights free in y pass their bound, by tol at most; an asset moved
  // to its other bound gives up |mu_i - c| span.
  const double weight_size = std::max({1.0, std::fabs(total), std::fabs(lower), std::fabs(upper)});
  double mean_terms = 0, spread = 0;
  for (int i = 0; i < n; ++i) {
    mean_terms += std::fabs(mu[i]) * (std::max(std::fabs(lower), std::fabs(upper)) + tol);
    spread += std::fabs(mu[i] - level);
  }
  const double slack = 2 * rounding_bound(16, n + 2, mean_terms) +
                       std::fabs(level) * rounding_bound(16, n * n, weight_size) + tol * spread;
  s.tied.clear();
  for (int i = 0; i < n; ++i) {
    if (s.bound_state[i] == 0 || !(std::fabs(mu[i] - level) * (span - tol) > 2 * slack)) {
      s.tied.push_back(i);
    }
  }
  // Free sets of at most three weights; for each, the tied assets outside
  // it take either bound, the others their fill's. A single free weight is
  // set by the budget: sets that put it clearly out of the box are not
  // solved (the search would turn them away).
  const int tied_count = static_cast<int>(s.tied.size());
  if (tied_count > 20) return false;
  std::uint32_t tied_bits = 0;
  for (int i : s.tied) tied_bits |= std::uint32_t(1) << i;
  double sets = 0;
  const auto count_or_try = [&](std::uint32_t free_bits, bool trying, bool& fill_accepted) {
    if (!possible(free_bits)) return;
    const int tied_pinned = count_bits(tied_bits & ~free_bits);
    if (!trying) {
      sets += std::ldexp(1.0, tied_pinned);
      return;
    }
    s.state.assign(n, 0);
    for (std::uint32_t choice = 0; choice < (std::uint32_t(1) << tied_pinned); ++choice) {
      int bit = 0;
      double pinned_sum = 0;
      for (int i = 0; i < n; ++i) {
        if ((free_bits >> i) & 1u) {
          s.state[i] = 0;
          continue;
        }
        if ((tied_bits >> i) & 1u) {
          s.state[i] = ((choice >> bit++) & 1u) ? 1 : -1;
        } else {
          s.state[i] = s.bound_state[i];
        }
        pinned_sum += s.state[i] < 0 ? lower : upper;
      }
      if (count_bits(free_bits) == 1) {
        const double value = total - pinned_sum;
        const double margin = 2 * tol + rounding_bound(16, n + 2, weight_size);
        if (value < lower - margin || value > upper + margin) continue;
      }
      std::uint32_t mask = layout.all_left_out();
      for (int i = 0; i < n; ++i) {
        if (s.state[i] < 0) mask &= ~(std::uint32_t(1) << layout.lower_bit(i));
        if (s.state[i] > 0) mask &= ~(std::uint32_t(1) << layout.upper_bit(i));
      }
      const bool accepted = search.try_mask_first(mask);
      // The fill's own active set: its free weight (the partial one, or
      // the last at upper) with every other asset at its fill bound.
      bool is_fill = accepted;
      for (int i = 0; i < n && is_fill; ++i) {
        if (s.state[i] != 0 && s.state[i] != s.bound_state[i]) is_fill = false;
        if (s.state[i] == 0 && s.bound_state[i] != 0 && partial >= 0) is_fill = false;
      }
      if (is_fill) fill_accepted = true;
    }
  };
  const auto for_each_free_set = [&](bool trying, bool& fill_accepted) {
    for (int a = 0; a < n; ++a) {
      count_or_try(std::uint32_t(1) << a, trying, fill_accepted);
      for (int b = a + 1; b < n; ++b) {
        count_or_try((std::uint32_t(1) << a) | (std::uint32_t(1) << b), trying, fill_accepted);
        for (int c = b + 1; c < n; ++c) {
          count_or_try((std::uint32_t(1) << a) | (std::uint32_t(1) << b) | (std::uint32_t(1) << c),
                       trying, fill_accepted);
        }
      }
    }
  };
  bool fill_accepted = false;
  for_each_free_set(false, fill_accepted);
  if (sets > most_sets) return false;
  for_each_free_set(true, fill_accepted);
  return fill_accepted;
}

}  // namespace plomvex

#endif
