// The shortcuts that are vertices of the box and budget: the single feasible
// point, the best vertex of a linear objective (the greedy fill), and the
// test that no point reaches a required mean.
#include "solver/shortcut.h"

#include "solver/tolerances.h"

#include <algorithm>
#include <cmath>

namespace plomvex {

namespace {

// Greedy fill into w (n entries): every weight at `lower`, then the assets
// with the largest r_i raised to `upper` in turn until the budget is spent.
void greedy_fill(const double* r, const BoxBudget& box, LineVector<arma::uword>& order,
                 int& partial, double* w) {
  const int n = box.n;
  // Insertion sort by decreasing r, ties in column order: the order a
  // stable sort gives, without the buffer std::stable_sort allocates.
  order.resize(n);
  for (int i = 0; i < n; ++i) {
    int j = i;
    while (j > 0 && r[order[j - 1]] < r[i]) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = i;
  }
  for (int i = 0; i < n; ++i) w[i] = box.lower;
  double remaining = box.total - n * box.lower;
  const double span = box.upper - box.lower;
  partial = -1;
  for (int k = 0; k < n && remaining > 0; ++k) {
    const arma::uword i = order[k];
    if (remaining >= span) {
      w[i] = box.upper;
      remaining -= span;
    } else {
      w[i] = box.lower + remaining;
      remaining = 0;
      partial = static_cast<int>(i);
    }
  }
}

// True when the n values are all finite, with their smallest and largest,
// in one pass.
bool finite_range(const double* values, int n, double& smallest, double& largest) {
  smallest = largest = values[0];
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
    if (values[i] > largest) largest = values[i];
    if (values[i] < smallest) smallest = values[i];
  }
  return true;
}

}  // namespace

arma::vec greedy_vertex(const arma::rowvec& r, const BoxBudget& box,
                        LineVector<arma::uword>& order, int& partial) {
  arma::vec w(box.n);
  greedy_fill(r.memptr(), box, order, partial, w.memptr());
  return w;
}

double best_mean_vertex(const arma::rowvec& mu, const BoxBudget& box,
                        ShortcutScratch& scratch) {
  int partial = -1;
  scratch.mean_vertex.set_size(box.n);
  greedy_fill(mu.memptr(), box, scratch.order, partial, scratch.mean_vertex.memptr());
  return paired_dot(mu.memptr(), scratch.mean_vertex.memptr(), box.n);
}

std::uint32_t single_point_mask(const BorderLayout& layout, const BoxBudget& box) {
  const bool at_upper = box.lower != box.upper && box.total == box.n * box.upper;
  std::uint32_t mask = layout.all_left_out();
  for (int i = 1; i < box.n; ++i) {
    const int bit = at_upper ? layout.upper_bit(i) : layout.lower_bit(i);
    mask &= ~(std::uint32_t(1) << bit);
  }
  return mask;
}

arma::vec single_point_weights(const BoxBudget& box) {
  const bool at_upper = box.lower != box.upper && box.total == box.n * box.upper;
  arma::vec w(box.n);
  w.fill(at_upper ? box.upper : box.lower);
  return w;
}

std::uint32_t ShortcutAnswer::slack_mask(const BorderLayout& layout) const {
  std::uint32_t mask = layout.all_left_out();
  for (int i = 0; i < layout.n; ++i) {
    if (state[i] == at_lower) mask &= ~(std::uint32_t(1) << layout.lower_bit(i));
    if (state[i] == at_upper) mask &= ~(std::uint32_t(1) << layout.upper_bit(i));
  }
  if (target_active) mask &= ~(std::uint32_t(1) << BorderLayout::target_bit);
  return mask;
}

ShortcutResult best_vertex(const arma::rowvec& r, const BoxBudget& box,
                           ShortcutAnswer& out, ShortcutScratch& scratch) {
  const int n = box.n;
  const double span = box.upper - box.lower;
  if (n < 2 || !(span >= shortcut_span_floor)) return ShortcutResult::none;
  double smallest, largest;
  if (!finite_range(r.memptr(), n, smallest, largest)) return ShortcutResult::none;
  const double scale = std::max(std::fabs(largest), std::fabs(smallest));
  if (!(scale > 0)) return ShortcutResult::none;
  LineVector<arma::uword>& order = scratch.order;
  int partial = -1;
  out.weights.set_size(n);
  double* w = out.weights.memptr();
  greedy_fill(r.memptr(), box, order, partial, w);
  out.state.resize(n);
  // The vertex is unique when every asset at `upper` has a clearly larger r
  // than every asset at `lower`, with the one weight in between (if any)
  // clearly between the two groups and clearly inside the box.
  double smallest_up = HUGE_VAL, largest_down = -HUGE_VAL;
  int free_asset = partial;
  for (int i = 0; i < n; ++i) {
    const bool up = w[i] == box.upper;
    out.state[i] = up ? ShortcutAnswer::at_upper : ShortcutAnswer::at_lower;
    if (i == partial) continue;
    if (up) {
      if (r[i] < smallest_up) { smallest_up = r[i]; if (partial < 0) free_asset = i; }
    } else if (r[i] > largest_down) {
      largest_down = r[i];
    }
  }
  const double gap = tie_margin * scale;
  bool clear = true;
  // A weight in between that close to a bound: pinning it there and freeing
  // a neighbour moves the neighbour past its own bound by as much, and the
  // search accepts that point (better by the difference of their r) when it
  // is within the tolerance. `release_factor` times the tolerance keeps
  // clear of it.
  const double bound_gap = std::max(slack_margin * span, release_factor * feasibility_tol);
  if (partial >= 0) {
    clear = !(w[partial] - box.lower < bound_gap || box.upper - w[partial] < bound_gap ||
              smallest_up - r[partial] < gap || r[partial] - largest_down < gap);
  } else {
    clear = !(smallest_up - largest_down < gap);
  }
  // With every weight at a bound (the budget spent exactly), the solved
  // active set leaves one of them free: the budget puts it back.
  if (free_asset < 0) free_asset = order[0];
  out.state[free_asset] = ShortcutAnswer::free_weight;
  out.target_active = false;
  return clear ? ShortcutResult::optimum : ShortcutResult::guess;
}

bool target_out_of_reach(const arma::rowvec& mu, double target,
                         const BoxBudget& box, ShortcutScratch& scratch) {
  const int n = box.n;
  const double* means = mu.memptr();
  double smallest, largest;
  if (!finite_range(means, n, smallest, largest) || !std::isfinite(target)) return false;
  const double best_mean = best_mean_vertex(mu, box, scratch);
  const double scale = std::max(std::fabs(largest), std::fabs(smallest));
  const double reach = scale * box.n * (std::fabs(box.lower) + std::fabs(box.upper) + 1);
  // The search accepts a mean down to feasibility_tol below the target (an
  // absolute tolerance): with small means a target above every reachable
  // mean can still be met that way.
  return target - best_mean > feasibility_tol + slack_margin * reach + 1e-300;
}

}  // namespace plomvex
