// The search restricted to the active sets that can still win on a convex
// row whose weight block may be singular (face_restriction.h), and its
// start: an active set near a minimiser, from proximal point iterations of
// a primal active-set method whose working-set systems are nonsingular
// whatever the weight block. Nothing the start computes reaches the result:
// it only proposes the active set solved first. Why the search ends on the
// full enumeration's winner: DESIGN.md, "Restricted search". Plain
// column-major arrays.
#ifndef PLOMVEX_SOLVER_FACE_SEARCH_H
#define PLOMVEX_SOLVER_FACE_SEARCH_H

#include "solver/active_set.h"
#include "solver/face_restriction.h"
#include "solver/tolerances.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace plomvex {

// Working storage of the proximal active-set method, reused from row to row.
struct ProximalScratch {
  std::vector<int> state;  // -1 at lower, 0 free, 1 at upper
  bool target_active = false;
  std::vector<double> w, anchor, step, system, rhs, gradient;
  std::vector<int> free_set;
  std::vector<char> held;  // per asset, then the target: not to be released
};

namespace face_detail {

// Gaussian elimination with partial pivoting, in place; false on a pivot
// that is not finite or below proximal_pivot_floor of the largest entry.
inline bool eliminate(double* a, double* rhs, int order) {
  double largest_entry = 0;
  for (int k = 0; k < order * order; ++k) largest_entry = std::max(largest_entry, std::fabs(a[k]));
  for (int k = 0; k < order; ++k) {
    int pivot = k;
    for (int i = k + 1; i < order; ++i) {
      if (std::fabs(a[i + k * order]) > std::fabs(a[pivot + k * order])) pivot = i;
    }
    const double size = std::fabs(a[pivot + k * order]);
    if (!(size > proximal_pivot_floor * largest_entry) || !std::isfinite(size)) return false;
    if (pivot != k) {
      for (int j = 0; j < order; ++j) std::swap(a[k + j * order], a[pivot + j * order]);
      std::swap(rhs[k], rhs[pivot]);
    }
    for (int i = k + 1; i < order; ++i) {
      const double factor = a[i + k * order] / a[k + k * order];
      if (factor == 0) continue;
      for (int j = k + 1; j < order; ++j) a[i + j * order] -= factor * a[k + j * order];
      rhs[i] -= factor * rhs[k];
    }
  }
  for (int k = order - 1; k >= 0; --k) {
    double value = rhs[k];
    for (int j = k + 1; j < order; ++j) value -= a[k + j * order] * rhs[j];
    rhs[k] = value / a[k + k * order];
  }
  return true;
}

}  // namespace face_detail

// An active set near a minimiser of 1/2 w'Hw - b.w over the budget, the
// box and any target: `state` per asset (-1 at lower, 0 free, 1 at upper),
// `target_active`. False when the method does not settle (the caller then
// searches in full).
inline bool proximal_active_set(const FaceRow& row, ProximalScratch& s) {
  const int n = row.n;
  const double span = row.upper - row.lower;
  if (n < 2 || !(span > 0)) return false;
  double cap = 0;
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    for (int j = 0; j < n; ++j) sum += std::fabs(row.h[i + static_cast<std::size_t>(j) * n]);
    cap = std::max(cap, sum);
  }
  double b_size = 0;
  for (int i = 0; i < n; ++i) b_size = std::max(b_size, std::fabs(row.b[i]));
  // The proximal weight against H's scale (or b's, for a zero H).
  const double rho = proximal_weight * std::max(cap, b_size / std::max(span, 1e-300)) + 1e-300;
  const double* mu = row.mu;
  s.state.assign(n, 0);
  s.target_active = false;
  s.w.assign(n, row.total / n);
  if (mu) {
    // Equal weights moved towards the greedy vertex of the best mean, half
    // way past the target.
    double start_mean = 0;
    for (int i = 0; i < n; ++i) start_mean += mu[i] * s.w[i];
    if (!(start_mean > row.target)) {
      s.free_set.resize(n);
      for (int i = 0; i < n; ++i) s.free_set[i] = i;
      std::stable_sort(s.free_set.begin(), s.free_set.end(),
                       [mu](int a, int b) { return mu[a] > mu[b]; });
      s.step.assign(n, row.lower);
      double left = row.total - n * row.lower, best_mean = 0;
      for (int i : s.free_set) {
        const double add = std::min(span, std::max(0.0, left));
        s.step[i] += add;
        left -= add;
      }
      for (int i = 0; i < n; ++i) best_mean += mu[i] * s.step[i];
      if (!(best_mean > row.target)) return false;
      const double theta =
          (row.target + 0.5 * (best_mean - row.target) - start_mean) / (best_mean - start_mean);
      for (int i = 0; i < n; ++i) s.w[i] += theta * (s.step[i] - s.w[i]);
    }
  }
  for (int i = 0; i < n; ++i) {
    if (!(s.w[i] > row.lower && s.w[i] < row.upper)) return false;
  }
  s.anchor = s.w;
  s.step.assign(n, 0.0);
  std::vector<int> previous_state;
  bool previous_target = false;
  for (int outer = 0; outer < 12; ++outer) {
    bool converged = false;
    // A constraint released on a multiplier of the wrong sign at rounding
    // level can block the very next step at length zero, and the two moves
    // would alternate to the iteration limit: once that happens it is held
    // in the working set for the rest of this pass (index n: the target).
    s.held.assign(n + 1, 0);
    int just_released = -1;
    for (int iteration = 0; iteration < 8 * n + 20 && !converged; ++iteration) {
      s.free_set.clear();
      for (int i = 0; i < n; ++i) if (s.state[i] == 0) s.free_set.push_back(i);
      const int k = static_cast<int>(s.free_set.size());
      const int equalities = s.target_active ? 2 : 1;
      if (k < equalities) return false;
      const int order = k + equalities;
      s.system.assign(static_cast<std::size_t>(order) * order, 0.0);
      s.rhs.assign(order, 0.0);
      double fixed_sum = 0, fixed_mean = 0;
      for (int i = 0; i < n; ++i) {
        if (s.state[i] != 0) {
          fixed_sum += s.w[i];
          if (mu) fixed_mean += mu[i] * s.w[i];
        }
      }
      for (int a = 0; a < k; ++a) {
        const int i = s.free_set[a];
        double value = row.b[i] + rho * s.anchor[i];
        for (int j = 0; j < n; ++j) {
          if (s.state[j] != 0) value -= row.h[i + static_cast<std::size_t>(j) * n] * s.w[j];
        }
        s.rhs[a] = value;
        for (int c = 0; c < k; ++c) {
          s.system[a + static_cast<std::size_t>(c) * order] =
              row.h[i + static_cast<std::size_t>(s.free_set[c]) * n] + (a == c ? rho : 0.0);
        }
        s.system[a + static_cast<std::size_t>(k) * order] = 1;
        s.system[k + static_cast<std::size_t>(a) * order] = 1;
        if (s.target_active) {
          s.system[a + static_cast<std::size_t>(k + 1) * order] = mu[i];
          s.system[k + 1 + static_cast<std::size_t>(a) * order] = mu[i];
        }
      }
      s.rhs[k] = row.total - fixed_sum;
      if (s.target_active) s.rhs[k + 1] = row.target - fixed_mean;
      if (!face_detail::eliminate(s.system.data(), s.rhs.data(), order)) return false;
      // The longest feasible step towards the working set's minimum.
      double alpha = 1;
      int blocking = -1, blocking_state = 0;
      bool target_blocks = false;
      for (int a = 0; a < k; ++a) {
        const int i = s.free_set[a];
        const double step = s.rhs[a] - s.w[i];
        s.step[i] = step;
        if (step < 0) {
          const double reach = (row.lower - s.w[i]) / step;
          if (reach < alpha) { alpha = reach; blocking = i; blocking_state = -1; }
        } else if (step > 0) {
          const double reach = (row.upper - s.w[i]) / step;
          if (reach < alpha) { alpha = reach; blocking = i; blocking_state = 1; }
        }
      }
      if (mu && !s.target_active) {
        double change = 0, mean = 0;
        for (int a = 0; a < k; ++a) change += mu[s.free_set[a]] * s.step[s.free_set[a]];
        for (int i = 0; i < n; ++i) mean += mu[i] * s.w[i];
        if (change < 0) {
          const double reach = std::max(0.0, (row.target - mean) / change);
          if (reach < alpha) { alpha = reach; blocking = -1; target_blocks = true; }
        }
      }
      for (int a = 0; a < k; ++a) s.w[s.free_set[a]] += alpha * s.step[s.free_set[a]];
      const int released = just_released;
      just_released = -1;
      if (blocking >= 0) {
        if (alpha == 0 && blocking == released) s.held[blocking] = 1;
        s.w[blocking] = blocking_state < 0 ? row.lower : row.upper;
        s.state[blocking] = blocking_state;
        continue;
      }
      if (target_blocks) {
        if (alpha == 0 && released == n) s.held[n] = 1;
        s.target_active = true;
        continue;
      }
      // Multipliers: release the worst wrong sign. Stationarity reads
      // g + nu 1 + gamma' mu + y = 0 with the budget's and the target's
      // rows as written; a weight at lower may rise when g + nu + gamma' mu
      // < 0, at upper when > 0; the target may go when gamma' > 0.
      const double nu = s.rhs[k];
      const double target_multiplier = s.target_active ? s.rhs[k + 1] : 0.0;
      int release = -1;
      double worst = 0;
      for (int i = 0; i < n; ++i) {
        if (s.state[i] == 0 || s.held[i]) continue;
        double g = -row.b[i] - rho * s.anchor[i] + rho * s.w[i];
        for (int j = 0; j < n; ++j) g += row.h[i + static_cast<std::size_t>(j) * n] * s.w[j];
        const double slope = g + nu + (s.target_active ? target_multiplier * mu[i] : 0.0);
        const double wrong = s.state[i] < 0 ? -slope : slope;
        if (wrong > worst) { worst = wrong; release = i; }
      }
      const bool release_target = s.target_active && !s.held[n] && target_multiplier > worst;
      if (release_target) {
        s.target_active = false;
        just_released = n;
      } else if (release < 0) {
        converged = true;
      } else {
        s.state[release] = 0;
        just_released = release;
      }
    }
    if (!converged) return false;
    if (outer > 0 && s.state == previous_state && s.target_active == previous_target) break;
    previous_state = s.state;
    previous_target = s.target_active;
    s.anchor = s.w;
  }
  return true;
}

// The slack mask of per-asset states and the target row's.
inline std::uint32_t mask_of_states(const BorderLayout& layout, const int* state,
                                    bool target_kept = false) {
  std::uint32_t mask = layout.all_left_out();
  for (int i = 0; i < layout.n; ++i) {
    if (state[i] < 0) mask &= ~(std::uint32_t(1) << layout.lower_bit(i));
    if (state[i] > 0) mask &= ~(std::uint32_t(1) << layout.upper_bit(i));
  }
  if (target_kept && layout.target_row) mask &= ~(std::uint32_t(1) << BorderLayout::target_bit);
  return mask;
}

namespace face_detail {

// The direction of a null vector of the symmetric `order` x `order` matrix
// `a` (column-major, overwritten) by elimination with complete pivoting:
// false when every pivot exceeds `floor` (no null vector), else `null`
// holds one, from the first column the elimination could not use.
inline bool null_vector(std::vector<double>& a, int order, double floor,
                        std::vector<int>& rows, std::vector<int>& cols,
                        std::vector<double>& null) {
  const auto at = [&a, order](int i, int j) -> double& {
    return a[i + static_cast<std::size_t>(j) * order];
  };
  rows.resize(order);
  cols.resize(order);
  for (int i = 0; i < order; ++i) rows[i] = cols[i] = i;
  int rank = 0;
  for (; rank < order; ++rank) {
    int pi = rank, pj = rank;
    double largest = -1;
    for (int j = rank; j < order; ++j) {
      for (int i = rank; i < order; ++i) {
        const double v = std::fabs(at(rows[i], cols[j]));
        if (v > largest) { largest = v; pi = i; pj = j; }
      }
    }
    if (!(largest > floor)) break;
    std::swap(rows[rank], rows[pi]);
    std::swap(cols[rank], cols[pj]);
    const double pivot = at(rows[rank], cols[rank]);
    for (int i = rank + 1; i < order; ++i) {
      const double factor = at(rows[i], cols[rank]) / pivot;
      at(rows[i], cols[rank]) = factor;
      if (factor == 0) continue;
      for (int j = rank + 1; j < order; ++j) at(rows[i], cols[j]) -= factor * at(rows[rank], cols[j]);
    }
  }
  if (rank == order) return false;
  // U11 x1 = -U12 e, x2 = e: the first unused column.
  null.assign(order, 0.0);
  null[cols[rank]] = 1;
  for (int k = rank - 1; k >= 0; --k) {
    double value = -at(rows[k], cols[rank]);
    for (int j = k + 1; j < rank; ++j) value -= at(rows[k], cols[j]) * null[cols[j]];
    null[cols[k]] = value / at(rows[k], cols[k]);
  }
  return true;
}

}  // namespace face_detail

// Working storage of pin_flat_directions().
struct FlatScratch {
  std::vector<double> system, null;
  std::vector<int> free_set, rows, cols;
};

// Makes the start's face nonsingular: while its system (the free weights'
// block of H bordered by the budget and a kept target) has a flat direction
// d (H_FF d in the span of 1 and mu, 1'd = 0 and mu'd = 0: the objective
// and the stationarity hold along it), moves the start's point along d, one
// way or the other, to the nearest bound a free weight meets, and pins that
// weight there (or to the target, which the face then keeps). `state` and `w` of `s` change; false when the flat
// directions do not go away (a target row that repeats the budget, say).
inline bool pin_flat_directions(const FaceRow& row, ProximalScratch& s, FlatScratch& f) {
  const int n = row.n;
  const double* mu = row.mu;
  for (int round = 0; round <= n + 1; ++round) {
    f.free_set.clear();
    for (int i = 0; i < n; ++i) if (s.state[i] == 0) f.free_set.push_back(i);
    const int m = static_cast<int>(f.free_set.size());
    const bool with_target = s.target_active && mu != nullptr;
    const int order = m + (with_target ? 2 : 1);
    if (m < order - m) return false;
    // Scaled to unit entries: H_FF by its largest row sum, the target's
    // border by its largest mean (a flat direction keeps its weights).
    double cap = 0, mu_scale = 0;
    for (int a = 0; a < m; ++a) {
      double sum = 0;
      for (int c = 0; c < m; ++c) {
        sum += std::fabs(row.h[f.free_set[a] + static_cast<std::size_t>(f.free_set[c]) * n]);
      }
      cap = std::max(cap, sum);
      if (with_target) mu_scale = std::max(mu_scale, std::fabs(mu[f.free_set[a]]));
    }
    if (!std::isfinite(cap) || (with_target && !(mu_scale > 0))) return false;
    if (cap == 0) cap = 1;
    f.system.assign(static_cast<std::size_t>(order) * order, 0.0);
    for (int a = 0; a < m; ++a) {
      for (int c = 0; c < m; ++c) {
        f.system[a + static_cast<std::size_t>(c) * order] =
            row.h[f.free_set[a] + static_cast<std::size_t>(f.free_set[c]) * n] / cap;
      }
      f.system[a + static_cast<std::size_t>(m) * order] = 1;
      f.system[m + static_cast<std::size_t>(a) * order] = 1;
      if (with_target) {
        f.system[a + static_cast<std::size_t>(m + 1) * order] = mu[f.free_set[a]] / mu_scale;
        f.system[m + 1 + static_cast<std::size_t>(a) * order] = mu[f.free_set[a]] / mu_scale;
      }
    }
    if (!face_detail::null_vector(f.system, order, flat_direction_pivot, f.rows, f.cols,
                                  f.null)) {
      return true;
    }
    double d_size = 0, size = 0;
    for (int k = 0; k < order; ++k) size = std::max(size, std::fabs(f.null[k]));
    for (int a = 0; a < m; ++a) d_size = std::max(d_size, std::fabs(f.null[a]));
    if (!(d_size > 1e-8 * size)) return false;  // the multipliers' rows, not a direction
    // The nearest bound along d or -d.
    int hit = -1, hit_state = 0;
    double step = HUGE_VAL, sign = 1;
    for (int a = 0; a < m; ++a) {
      const double d = f.null[a];
      if (std::fabs(d) <= 1e-8 * d_size) continue;
      const int i = f.free_set[a];
      const double to_upper = std::max(0.0, (row.upper - s.w[i]) / std::fabs(d));
      const double to_lower = std::max(0.0, (s.w[i] - row.lower) / std::fabs(d));
      // Along +d a rising weight meets upper, a falling one lower; along -d
      // the other way round.
      const double plus = d > 0 ? to_upper : to_lower;
      const double minus = d > 0 ? to_lower : to_upper;
      if (plus < step) { step = plus; hit = i; hit_state = d > 0 ? 1 : -1; sign = 1; }
      if (minus < step) { step = minus; hit = i; hit_state = d > 0 ? -1 : 1; sign = -1; }
    }
    // A target the face leaves out holds along d only until the mean
    // meets it: there the face keeps the target row instead.
    bool target_blocks = false;
    if (mu != nullptr && !s.target_active) {
      double mean = 0, change = 0;
      for (int i = 0; i < n; ++i) mean += mu[i] * s.w[i];
      for (int a = 0; a < m; ++a) change += mu[f.free_set[a]] * f.null[a];
      const double room = std::max(0.0, mean - row.target);
      if (change < 0 && room / -change < step) {
        step = room / -change; sign = 1; target_blocks = true;
      }
      if (change > 0 && room / change < step) {
        step = room / change; sign = -1; target_blocks = true;
      }
    }
    if (hit < 0 && !target_blocks) return false;
    for (int a = 0; a < m; ++a) s.w[f.free_set[a]] += sign * step * f.null[a];
    if (target_blocks) {
      s.target_active = true;
      continue;
    }
    s.w[hit] = hit_state < 0 ? row.lower : row.upper;
    s.state[hit] = hit_state;
  }
  return false;
}

// The per-asset states of a slack mask (-1 at lower, 0 free, 1 at upper)
// into `state`; true when it keeps the target row.
inline bool states_of_mask(const BorderLayout& layout, std::uint32_t mask,
                           std::vector<int>& state) {
  state.assign(layout.n, 0);
  for (int i = 0; i < layout.n; ++i) {
    if (((mask >> layout.lower_bit(i)) & 1u) == 0) state[i] = -1;
    if (((mask >> layout.upper_bit(i)) & 1u) == 0) state[i] = 1;
  }
  return layout.target_row && ((mask >> BorderLayout::target_bit) & 1u) == 0;
}

// Lets the start's active set compete, and when its system is singular (a
// flat direction among its free weights: duplicated or collinear assets),
// the active set its flat directions lead to (pin_flat_directions), then
// those that pin one of its free weights at its nearer bound, nearest
// first, until one is accepted. Any accepted candidate
// serves the restricted search; a closer one restricts more.
template <class Search>
void try_start(Search& search, const BorderLayout& layout, const FaceRow& row,
               ProximalScratch& start, ProximalScratch& flat_start, FlatScratch& flat) {
  const int n = layout.n;
  if (search.try_mask_first(mask_of_states(layout, start.state.data(), start.target_active))) {
    return;
  }
  // The face the flat directions lead to, from a copy of the start.
  flat_start = start;
  if (pin_flat_directions(row, flat_start, flat) &&
      search.try_mask_first(
          mask_of_states(layout, flat_start.state.data(), flat_start.target_active))) {
    return;
  }
  start.free_set.clear();
  for (int i = 0; i < n; ++i) if (start.state[i] == 0) start.free_set.push_back(i);
  const auto gap = [&](int i) { return std::min(start.w[i] - row.lower, row.upper - start.w[i]); };
  std::stable_sort(start.free_set.begin(), start.free_set.end(),
                   [&](int a, int b) { return gap(a) < gap(b); });
  for (int i : start.free_set) {
    start.state[i] = start.w[i] - row.lower <= row.upper - start.w[i] ? -1 : 1;
    const bool accepted =
        search.try_mask_first(mask_of_states(layout, start.state.data(), start.target_active));
    start.state[i] = 0;
    if (accepted) return;
  }
}

// Draws, from the best candidate so far, the states face_restriction.h
// allows into `allowed`, and returns how many active sets they leave; +Inf
// when no candidate was accepted or the restriction cannot be drawn.
// `Search` offers accepted(), best_weights() and best_mask().
template <class Search>
double restrict_from_best(const Search& search, const BorderLayout& layout, const FaceRow& row,
                          double tau, AllowedStates& allowed, std::vector<int>& state) {
  if (layout.target_row != (row.mu != nullptr) || !search.accepted()) return HUGE_VAL;
  const bool target_kept = states_of_mask(layout, search.best_mask(), state);
  if (!restrict_states(row, search.best_weights(), state.data(), target_kept, tau, allowed)) {
    return HUGE_VAL;
  }
  double sets = 1;
  for (unsigned a : allowed.asset) sets *= count_bits(a);
  if (layout.target_row) sets *= (allowed.target_left_out ? 1 : 0) + (allowed.target_kept ? 1 : 0);
  return sets;
}

// Solves every active set `allowed` leaves (`Search` offers
// try_mask_first(mask): solves an admissible, possible active set and lets
// it compete). `state` is scratch.
template <class Search>
void search_allowed(Search& search, const BorderLayout& layout, const AllowedStates& allowed,
                    std::vector<int>& state) {
  const int n = layout.n;
  state.resize(n);
  // Odometer over the allowed states of every asset, for each allowed
  // choice of the target row.
  static const int order_of_states[3] = {0, -1, 1};
  const auto state_at = [&allowed](int i, int d) {
    int seen = 0;
    for (int s : order_of_states) {
      const unsigned bit = s == 0 ? allow_free : s < 0 ? allow_lower : allow_upper;
      if (allowed.asset[i] & bit) {
        if (seen == d) return s;
        ++seen;
      }
    }
    return 0;
  };
  std::vector<int> digit(n);
  for (int keep = 0; keep < 2; ++keep) {
    if (layout.target_row ? !(keep ? allowed.target_kept : allowed.target_left_out) : keep == 1) {
      continue;
    }
    std::fill(digit.begin(), digit.end(), 0);
    for (;;) {
      for (int i = 0; i < n; ++i) state[i] = state_at(i, digit[i]);
      if (free_set_allowed(allowed, state.data(), keep == 1)) {
        search.try_mask_first(mask_of_states(layout, state.data(), keep == 1));
      }
      int i = 0;
      while (i < n) {
        if (++digit[i] < count_bits(allowed.asset[i])) break;
        digit[i] = 0;
        ++i;
      }
      if (i == n) break;
    }
  }
}

// Both: solves every active set that face_restriction.h allows from the
// best candidate so far. Returns false, having solved nothing more, when no
// candidate was accepted, when the restriction cannot be drawn, or when
// more than `most_sets` active sets remain: the caller then runs the full
// search.
template <class Search>
bool restricted_search(Search& search, const BorderLayout& layout, const FaceRow& row,
                       double tau, double most_sets, AllowedStates& allowed,
                       std::vector<int>& state) {
  if (!(restrict_from_best(search, layout, row, tau, allowed, state) <= most_sets)) return false;
  search_allowed(search, layout, allowed, state);
  return true;
}

// True when the best accepted candidate is an optimum of the row up to
// flat_face_gap of its objective's size (optimality_gap(), with the
// convexity shift at flat_face_convexity): the row may then settle on it.
// Used where the restricted search has too many active sets left, which
// happens where flat directions leave every free weight all three states:
// there every optimum lies on a flat face and any point of it may be the
// row's result (DESIGN.md, "Optima on a flat face").
template <class Search>
bool optimum_on_flat_face(const Search& search, const BorderLayout& layout, const FaceRow& row,
                          std::vector<double>& scratch, std::vector<int>& state,
                          KktReading& reading) {
  const int n = layout.n;
  if (!search.accepted() || n < 2) return false;
  const bool target_kept = states_of_mask(layout, search.best_mask(), state);
  if (!read_kkt(row, search.best_weights(), state.data(), target_kept, reading)) return false;
  const double tau = convexity_shift(row.h, n, scratch, flat_face_convexity);
  if (tau < 0) return false;
  // Only a row with a flat direction of H on the budget plane has optima
  // that are not unique (two optima differ by d with Hd = 0). Elsewhere the
  // optimum is one point, and the enumeration's winner may be a near copy
  // of it up to the tolerance outside the box, which only the search finds.
  std::vector<int>& everyone = state;
  everyone.resize(n);
  for (int i = 0; i < n; ++i) everyone[i] = i;
  least_curvature_on_budget_plane(row.h, n, everyone, scratch);
  if (!(scratch[0] <= flat_face_curvature * reading.cap)) return false;
  return optimality_gap(reading, tau) <= flat_face_gap * reading.size;
}

}  // namespace plomvex

#endif
