// Certificates of the shortcut's optimum: checks that no other active set
// can give the search a candidate it would prefer, allowing for the
// acceptance tolerance and for rounding. DESIGN.md derives each bound.
#include "solver/optimum_certificate.h"

#include "solver/subtract_multiple.h"
#include "solver/tolerances.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plomvex {

namespace {

// v'Pv for P the inverse of h on the plane of the weights in `in_face` that
// keeps the budget, and mu . d too when `mu` is given: the solution x of the
// plane's bordered system for v gives v'Pv = v . x. NaN when that system is
// too close to singular. `scratch` lends its buffers.
template <class InFace>
double plane_quadratic(const arma::mat& h, int n, InFace in_face, const arma::rowvec* mu,
                       const double* v, ShortcutScratch& scratch) {
  LineVector<int>& face = scratch.face;
  face.clear();
  for (int j = 0; j < n; ++j) if (in_face(j)) face.push_back(j);
  const int m = static_cast<int>(face.size());
  const int order = m + 1 + (mu ? 1 : 0);
  LineVector<double>& system = scratch.working_system;
  LineVector<double>& solution = scratch.working_rhs;
  system.assign(static_cast<std::size_t>(order) * order, 0.0);
  solution.assign(order, 0.0);
  for (int a = 0; a < m; ++a) {
    for (int b = 0; b < m; ++b) system[a + b * order] = h(face[a], face[b]);
    system[a + m * order] = system[m + a * order] = 1;
    if (mu) system[a + (m + 1) * order] = system[m + 1 + a * order] = (*mu)[face[a]];
    solution[a] = v[face[a]];
  }
  if (!scratch.lu.solve_guarded(system.data(), solution.data(), order)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  double quadratic = 0;
  for (int a = 0; a < m; ++a) quadratic += v[face[a]] * solution[a];
  return quadratic;
}

// A face's count of weights and, when mu matters, the mean and centred sum of
// squares of their mu: a face with one weight more is read off in O(1).
// The sums run over each mu less the first, without a division per weight
// (each would wait on the one before); centred at a value of the face, the
// difference of the two sums cancels by at most a factor of the count.
// finish() takes the mean and the spread once every weight is added.
struct FaceMeans {
  bool with_mu;
  int count = 0;
  double mean = 0;
  double spread = 0;

  explicit FaceMeans(bool use_mu) : with_mu(use_mu) {}

  void add(double mu_j) {
    if (with_mu) {
      if (count == 0) first_ = mu_j;
      const double offset = mu_j - first_;
      sum_ += offset;
      squares_ += offset * offset;
    }
    ++count;
  }

  void finish() {
    if (!with_mu || count == 0) return;
    const double mean_offset = sum_ / count;
    mean = first_ + mean_offset;
    spread = std::max(0.0, squares_ - sum_ * mean_offset);
  }

  // The squared distance of e_i from the span of 1 (and mu) over the face
  // with weight i added: the share of e_i left on the face's plane.
  double share_on_plane(double mu_i) const {
    const int m = count + 1;
    double share = 1.0 - 1.0 / m;
    if (with_mu) {
      const double offset = mu_i - mean;
      const double spread_with_i = spread + offset * offset * count / m;
      if (spread_with_i > 0) {
        const double centred = offset * count / m;
        share -= centred * centred / spread_with_i;
      }
    }
    return share;
  }

 private:
  double first_ = 0, sum_ = 0, squares_ = 0;
};

}  // namespace

// True when releasing any one constraint of the working set at the optimum
// moves that constraint's value by more than release_factor x the tolerance.
//
// Releasing bound i, with multiplier y_i, moves w_i by |y_i| e_i'P e_i, P the
// inverse of h on the face's plane (the free weights and i, within the budget
// and any binding target). Releasing the target moves the mean by
// |gamma| mu'P mu, P on the free weights' plane within the budget. A cheap
// lower bound settles almost every release: v'Pv >= |v projected onto the
// plane|^2 / lambda, lambda the largest eigenvalue of h (at most its largest
// row sum of magnitudes). Only where it does not is v'Pv solved for.

bool releases_leave_tolerance(const arma::mat& h, double curvature_cap,
                              const LineVector<ShortcutAnswer::State>& state,
                              const arma::vec& multipliers, const arma::rowvec* mu,
                              bool target_active, double target_multiplier,
                              ShortcutScratch& scratch) {
  const int n = static_cast<int>(state.size());
  const double required = release_factor * feasibility_tol;
  const auto is_free = [&state](int j) { return state[j] == ShortcutAnswer::free_weight; };
  // The free weights, with a binding target their mu too.
  FaceMeans free_weights(target_active);
  for (int j = 0; j < n; ++j) {
    if (is_free(j)) free_weights.add(target_active ? (*mu)[j] : 0.0);
  }
  free_weights.finish();
  for (int i = 0; i < n; ++i) {
    if (is_free(i)) continue;
    const auto in_face = [&](int j) { return j == i || is_free(j); };
    const double projected = free_weights.share_on_plane(target_active ? (*mu)[i] : 0.0);
    const double move = std::fabs(multipliers[i]);
    if (move * projected > required * curvature_cap) continue;
    LineVector<double>& direction = scratch.direction;
    direction.assign(n, 0.0);
    direction[i] = 1;
    const double exact = plane_quadratic(h, n, in_face, target_active ? mu : nullptr,
                                         direction.data(), scratch);
    if (!(move * exact > required)) return false;
  }
  if (target_active) {
    const double move = std::fabs(target_multiplier);
    if (!(move * free_weights.spread > required * curvature_cap)) {
      const double exact = plane_quadratic(h, n, is_free, nullptr, mu->memptr(), scratch);
      if (!(move * exact > required)) return false;
    }
  }
  return true;
}


namespace {

// A bound on the rounding in two computed objectives 0.5 w'Hw - r.w of
// points near w: what can make the search order them the wrong way.
// `column_sizes`, when given, holds sum_i |h_ij| |w_i| for each j, summed
// over i in ascending order: |h_ij w_i| and |h_ij| |w_i| are the same
// double (rounding is symmetric in sign), so the bound has the same bits.
double objective_rounding(const arma::mat& h, const arma::vec& r, const arma::vec& w,
                          const double* column_sizes = nullptr) {
  const int n = static_cast<int>(w.n_elem);
  double objective_size = 0;
  for (int j = 0; j < n; ++j) {
    double column;
    if (column_sizes != nullptr) {
      column = column_sizes[j];
    } else {
      const double* h_column = h.colptr(j);
      column = 0;
      for (int i = 0; i < n; ++i) column += std::fabs(h_column[i] * w[i]);
    }
    objective_size += std::fabs(w[j]) * (0.5 * column + std::fabs(r[j]));
  }
  return rounding_bound(16, n + 2, objective_size) +
         std::numeric_limits<double>::min();
}

// R'^-1 v from R^-1 (column-major, upper triangular, order n): entry j is
// column j of R^-1 dotted with v. |R'^-1 v|^2 = v'H^-1 v for H = R'R.
void transposed_inverse_times(const LineVector<double>& inverse, int n, const double* v,
                              LineVector<double>& out) {
  out.assign(n, 0.0);
  for (int j = 0; j < n; ++j) {
    const double* column = inverse.data() + static_cast<std::size_t>(j) * n;
    for (int i = 0; i <= j; ++i) out[j] += column[i] * v[i];
  }
}

// The guard below for a row without anchors, the budget the only equality.
// (derivation: DESIGN.md, "Certificates: no rival without an anchor")
bool no_rival_without_anchor(const arma::mat& h, double cap, const arma::vec& w,
                             const BoxBudget& box, const LineVector<ShortcutAnswer::State>& state,
                             const arma::vec& multipliers, double rounding,
                             int constraint_count, const LineVector<double>& inverse,
                             ShortcutScratch& scratch) {
  const int n = box.n;
  const double largest_released =
      4 * cap * feasibility_tol * constraint_count + 2 * std::sqrt(cap * rounding);
  LineVector<int>& free_set = scratch.face;
  free_set.clear();
  double largest_multiplier = 0, smallest_multiplier = HUGE_VAL;
  for (int i = 0; i < n; ++i) {
    if (state[i] == ShortcutAnswer::free_weight) {
      free_set.push_back(i);
    } else if (!(std::fabs(multipliers[i]) > 2 * largest_released)) {
      return false;
    } else {
      largest_multiplier = std::max(largest_multiplier, std::fabs(multipliers[i]));
      smallest_multiplier = std::min(smallest_multiplier, std::fabs(multipliers[i]));
    }
  }
  // Two to the number of free weights choices of bounds: few free weights only.
  const int m = static_cast<int>(free_set.size());
  constexpr int most_free_weights = 6;
  if (m > most_free_weights) return false;

  // P = H^-1 - H^-1 1 1'H^-1 / (1'H^-1 1) on F, from the rows of R^-1 and
  // its column sums t (H^-1 1 = R^-1 t, 1'H^-1 1 = t't).
  const auto inverse_at = [&inverse, n](int i, int j) { return inverse[i + static_cast<std::size_t>(j) * n]; };
  LineVector<double>& column_sums = scratch.direction;
  LineVector<double>& ones = scratch.working_rhs;
  ones.assign(n, 1.0);
  transposed_inverse_times(inverse, n, ones.data(), column_sums);
  double sum_of_squares = 0;
  for (int j = 0; j < n; ++j) sum_of_squares += column_sums[j] * column_sums[j];
  LineVector<double>& along_ones = scratch.working_rhs;  // (H^-1 1) on F
  along_ones.assign(m, 0.0);
  for (int a = 0; a < m; ++a) {
    for (int l = free_set[a]; l < n; ++l) along_ones[a] += inverse_at(free_set[a], l) * column_sums[l];
  }
  arma::mat plane_inverse(m, m);
  for (int a = 0; a < m; ++a) {
    for (int b = 0; b <= a; ++b) {
      double value = 0;
      for (int l = std::max(free_set[a], free_set[b]); l < n; ++l) {
        value += inverse_at(free_set[a], l) * inverse_at(free_set[b], l);
      }
      value -= along_ones[a] * along_ones[b] / sum_of_squares;
      plane_inverse(a, b) = plane_inverse(b, a) = value;
    }
  }
  arma::mat plane_factor;
  if (!arma::chol(plane_factor, plane_inverse)) return false;
  const arma::mat plane_factor_lower = plane_factor.t();
  const double shift_limit = constraint_count * feasibility_tol;
  arma::vec moves(m);
  for (int pattern = 0; pattern < (1 << m); ++pattern) {
    double net_move = 0;
    for (int a = 0; a < m; ++a) {
      const int i = free_set[a];
      moves[a] = ((pattern >> a) & 1) ? box.upper - w[i] : box.lower - w[i];
      net_move += moves[a];
    }
    // d_F'(P_FF)^-1 d_F = |R_P'^-1 d_F|^2.
    const arma::vec solved = arma::solve(arma::trimatl(plane_factor_lower), moves);
    const double least_energy = arma::dot(solved, solved);
    // What the released multipliers can give back against that energy
    // (derivation: DESIGN.md, "Certificates: the loss bound without an anchor")
    const double size = std::fabs(net_move);
    double loss;
    if (size > shift_limit) {
      loss = largest_multiplier * shift_limit + rounding - smallest_multiplier * size;
    } else {
      const double reach = shift_limit + 0.5 * size;
      if (!(least_energy > 2 * cap * reach * reach)) return false;
      loss = std::sqrt(2 * cap * least_energy) * reach + largest_multiplier * size + rounding;
    }
    if (!(0.5 * least_energy > 2 * loss)) return false;
  }
  return true;
}

}  // namespace

// True when no other active set can give the search a candidate it would
// prefer to the optimum w, within the tolerance and rounding
// (derivation: DESIGN.md, "Certificates: no rival within the tolerance")
bool no_rival_within_tolerance(const arma::mat& h, double cap, const arma::mat& factor,
                               const double* reciprocal_pivots, const arma::vec& r,
                               const arma::vec& w, const BoxBudget& box,
                               const LineVector<ShortcutAnswer::State>& state,
                               const arma::vec& multipliers, const arma::rowvec* mu,
                               double target, bool target_active, double target_multiplier,
                               const double* gradient_sizes, ShortcutScratch& scratch) {
  const int n = box.n;
  const double tol = feasibility_tol;
  const double span = box.upper - box.lower;
  const double* upper_factor = factor.memptr();  // H = R'R, R upper, column-major

  const double rounding = objective_rounding(h, r, w, gradient_sizes);

  int constraint_count = 0;
  double multiplier_sum = 0;
  for (int i = 0; i < n; ++i) {
    if (state[i] == ShortcutAnswer::free_weight) continue;
    ++constraint_count;
    multiplier_sum += std::fabs(multipliers[i]);
  }
  if (target_active) {
    ++constraint_count;
    multiplier_sum += std::fabs(target_multiplier);
  }
  const double energy = 2 * (rounding + tol * multiplier_sum);

  // A target that holds at w, or may hold at y, puts mu into H d. Not
  // binding at w, it is out of reach unless mu'H^-1 mu = |z|^2, R'z = mu,
  // lets y reach it.
  bool mu_in_gradient = target_active;
  if (mu && !target_active) {
    LineVector<double>& along_mu = scratch.working_rhs;
    along_mu.resize(n);
    double* z = along_mu.data();
    double mu_quadratic = 0;
    for (int j = 0; j < n; ++j) {
      const double* column = upper_factor + static_cast<std::size_t>(j) * n;
      double value = (*mu)[j];
      for (int i = 0; i < j; ++i) value -= column[i] * z[i];
      z[j] = value * reciprocal_pivots[j];
      mu_quadratic += z[j] * z[j];
    }
    const double slack = paired_dot(mu->memptr(), w.memptr(), n) - target;
    if (!(slack > 2 * std::sqrt(2 * rounding * mu_quadratic))) return false;
    mu_in_gradient = !(slack > 2 * std::sqrt(energy * mu_quadratic));
  }
  // The anchors (free weights whose slack exceeds their reach), their count,
  // and with mu in play their mean and centred sum of squares of mu.
  LineVector<unsigned char>& anchor = scratch.anchor;
  FaceMeans anchors(mu_in_gradient);

  // The reaches need (H^-1)_ii. A bound that costs one triangular solve
  // instead of R^-1 settles them on a well-conditioned h: |R^-1| <= M(R)^-1
  // entry by entry (M(R): |r_ii| on the diagonal, -|r_ij| off it; its
  // inverse is nonnegative), so row i of R^-1 has 1-norm at most
  // s_i = (M(R)^-1 1)_i, and (H^-1)_ii, its squared 2-norm, at most s_i^2.
  // When every free weight's slack and every pinned weight's span exceed
  // the reach by that bound, every test below on (H^-1)_ii passes, and
  // every free weight is an anchor. A face without a free weight needs R^-1
  // (no_rival_without_anchor).
  bool all_anchored = false;
  {
    // The s_i, in the buffer of (H^-1)_ii (which the exact route refills).
    LineVector<double>& row_bound = scratch.inverse_diagonal;
    row_bound.resize(n);
    const double reach_scale = 2 * std::sqrt(energy);
    bool passes = true;
    int free_count = 0;
    double bound_squares = 0;
    for (int i = n - 1; i >= 0; --i) {
      const double* factor_row = upper_factor + i;  // r_ij at factor_row[j * n]
      double sum = 1;
      for (int j = i + 1; j < n; ++j) {
        sum += std::fabs(factor_row[static_cast<std::size_t>(j) * n]) * row_bound[j];
      }
      row_bound[i] = sum * reciprocal_pivots[i];
      bound_squares += row_bound[i] * row_bound[i];
      const double reach = reach_scale * row_bound[i];
      if (state[i] == ShortcutAnswer::free_weight) {
        ++free_count;
        const double slack = std::min(w[i] - box.lower, box.upper - w[i]);
        if (!(slack > reach)) passes = false;
      } else if (!(span > reach)) {
        passes = false;
      }
    }
    all_anchored = passes && free_count > 0;
    // The same bound gives |(R'R)^-1|_2 <= |R^-1|_F^2 <= sum of s_i^2, and
    // H differs from R'R by the factor's backward error (DESIGN.md,
    // "Passing the condition test from the weight block's spectrum").
    const double factor_error = static_cast<double>(n) * (n + 8) * machine_epsilon * cap;
    if (bound_squares * factor_error <= certain_factor_share) {
      scratch.block_bounds.inverse = bound_squares / (1 - 1.01 * certain_factor_share);
      scratch.block_bounds.column_sum = cap;
      scratch.block_bounds_known = true;
    }
  }
  if (all_anchored) {
    // Nothing to release: only the slacks against the rounding (energy is
    // then 2 x rounding), which passed.
    if (constraint_count == 0) return true;
    anchor.resize(n);
    for (int i = 0; i < n; ++i) {
      const bool free = state[i] == ShortcutAnswer::free_weight;
      anchor[i] = free ? 1 : 0;
      if (free) anchors.add(mu_in_gradient ? (*mu)[i] : 0.0);
    }
  } else {
    // (H^-1)_ii: the squared row norms of R^-1, built column by column.
    // Only the upper triangle of R^-1 is ever read, and each column starts
    // from zeros above its diagonal; in buffers of their own, which keep
    // their size from row to row.
    // Two columns at a time, j and j + 1, so that their back substitutions
    // (each a chain of dependent steps) overlap; each column takes the same
    // steps in the same order, and so the same bits.
    LineVector<double>& inverse = scratch.factor_inverse;
    inverse.resize(static_cast<std::size_t>(n) * n);
    const auto back_substitution_step = [upper_factor, reciprocal_pivots, n](double* column,
                                                                             int k) {
      column[k] *= reciprocal_pivots[k];
      subtract_multiple(column, upper_factor + static_cast<std::size_t>(k) * n, column[k], k);
    };
    for (int j = 0; j < n; j += 2) {
      double* column = inverse.data() + static_cast<std::size_t>(j) * n;
      for (int i = 0; i < j; ++i) column[i] = 0;
      column[j] = 1;
      if (j + 1 < n) {
        double* next = column + n;
        for (int i = 0; i <= j; ++i) next[i] = 0;
        next[j + 1] = 1;
        back_substitution_step(next, j + 1);
        for (int k = j; k >= 0; --k) {
          back_substitution_step(column, k);
          back_substitution_step(next, k);
        }
      } else {
        for (int k = j; k >= 0; --k) back_substitution_step(column, k);
      }
    }
    LineVector<double>& inverse_diagonal = scratch.inverse_diagonal;
    inverse_diagonal.assign(n, 0.0);
    for (int j = 0; j < n; ++j) {
      const double* column = inverse.data() + static_cast<std::size_t>(j) * n;
      for (int i = 0; i <= j; ++i) inverse_diagonal[i] += column[i] * column[i];
    }

    anchor.assign(n, 0);
    for (int i = 0; i < n; ++i) {
      if (state[i] == ShortcutAnswer::free_weight) {
        const double slack = std::min(w[i] - box.lower, box.upper - w[i]);
        if (!(slack > 2 * std::sqrt(2 * rounding * inverse_diagonal[i]))) return false;
        if (!(slack > 2 * std::sqrt(energy * inverse_diagonal[i]))) continue;
        anchor[i] = 1;
        anchors.add(mu_in_gradient ? (*mu)[i] : 0.0);
      } else if (!(span > 2 * std::sqrt(energy * inverse_diagonal[i]))) {
        return false;
      }
    }
    if (constraint_count == 0) return true;
    if (anchors.count == 0) {
      return !mu_in_gradient &&
             no_rival_without_anchor(h, cap, w, box, state, multipliers, rounding,
                                     constraint_count, inverse, scratch);
    }
  }

  anchors.finish();
  // The largest multiplier a release could have, with a margin against
  // rounding: lambda^2 e'Pe against 1.5 x the bound.
  const auto released_within_tolerance = [&](double multiplier, double curvature) {
    const double size = std::fabs(multiplier);
    const double energy_bound =
        2 * (rounding + tol * std::min(constraint_count * size, multiplier_sum));
    return !(size * size * curvature > 1.5 * energy_bound);
  };
  for (int i = 0; i < n; ++i) {
    if (state[i] == ShortcutAnswer::free_weight) continue;
    const double projected = anchors.share_on_plane(mu_in_gradient ? (*mu)[i] : 0.0);
    if (!released_within_tolerance(multipliers[i], projected / cap)) continue;
    LineVector<double>& direction = scratch.direction;
    direction.assign(n, 0.0);
    direction[i] = 1;
    const auto in_face = [&anchor, i](int j) { return j == i || anchor[j] != 0; };
    const double exact = plane_quadratic(h, n, in_face, mu_in_gradient ? mu : nullptr,
                                         direction.data(), scratch);
    if (released_within_tolerance(multipliers[i], exact)) return false;
  }
  if (target_active && released_within_tolerance(target_multiplier, anchors.spread / cap)) {
    const auto in_face = [&anchor](int j) { return anchor[j] != 0; };
    const double exact = plane_quadratic(h, n, in_face, nullptr, mu->memptr(), scratch);
    if (released_within_tolerance(target_multiplier, exact)) return false;
  }
  return true;
}

// The budget alone fixes the last weight. When it lands on a bound too,
// the optimum is a vertex with every weight at a bound, and any n - 1 of
// those bounds give it. It is the unique optimum when some budget
// multiplier makes every bound multiplier clearly of the right sign:
// the gradients of the assets at `lower` clearly exceed those at `upper`.
// Decides (returns true, with `verdict`) for an optimum whose one free
// weight sits on a bound; returns false when that weight is inside the box.
bool vertex_verdict(const arma::mat& h, const arma::vec& r, const arma::vec& w,
                    const BoxBudget& box,
                    const LineVector<ShortcutAnswer::State>& state,
                    const arma::rowvec* target_normal, double target,
                    double target_scale, double gradient_scale, double cap,
                    const double* gradient_sizes, ShortcutResult& verdict) {
  const int n = box.n;
  const double span = box.upper - box.lower;
  const auto decided = [&verdict](ShortcutResult result) {
    verdict = result;
    return true;
  };
  const int last = static_cast<int>(
      std::find(state.begin(), state.end(), ShortcutAnswer::free_weight) - state.begin());
  const bool last_at_lower = w[last] - box.lower < slack_margin * span;
  const bool last_at_upper = box.upper - w[last] < slack_margin * span;
  if (last_at_lower || last_at_upper) {
    // h w - r, row i read as column i (h is symmetric), each sum in order.
    if (n > max_assets) return false;  // the general checks apply
    double gradient[max_assets], sorted_gradient[max_assets];
    const double* weights = w.memptr();
    for (int i = 0; i < n; ++i) {
      const double* column = h.memptr() + static_cast<std::size_t>(i) * n;
      double sum = 0;
      for (int j = 0; j < n; ++j) sum += column[j] * weights[j];
      gradient[i] = sum - r[i];
    }
    double lowest_at_lower = HUGE_VAL, highest_at_upper = -HUGE_VAL;
    for (int i = 0; i < n; ++i) {
      const bool at_lower = i == last ? last_at_lower : state[i] == ShortcutAnswer::at_lower;
      if (at_lower) lowest_at_lower = std::min(lowest_at_lower, gradient[i]);
      else highest_at_upper = std::max(highest_at_upper, gradient[i]);
    }
    if (lowest_at_lower - highest_at_upper < 2 * multiplier_margin * gradient_scale) {
      return decided(ShortcutResult::guess);
    }
    // Freeing any two weights (the budget keeps their sum) moves them by
    // |g_i - g_j| / (e_i - e_j)'h(e_i - e_j), and that curvature is at most
    // 2 lambda: every two gradients must differ clearly more than that
    // times the tolerance.
    // Ascending, by insertion (a few entries).
    for (int i = 0; i < n; ++i) {
      int j = i;
      while (j > 0 && sorted_gradient[j - 1] > gradient[i]) {
        sorted_gradient[j] = sorted_gradient[j - 1];
        --j;
      }
      sorted_gradient[j] = gradient[i];
    }
    const double required_gap = 2 * cap * release_factor * feasibility_tol;
    for (int i = 1; i < n; ++i) {
      if (!(sorted_gradient[i] - sorted_gradient[i - 1] > required_gap)) {
        return decided(ShortcutResult::guess);
      }
    }
    const double mean = target_normal ? paired_dot(target_normal->memptr(), weights, n) : 0;
    if (target_normal && mean - target < slack_margin * target_scale + 1e-300) {
      return decided(ShortcutResult::guess);
    }
    // No rival within the tolerance: gaps against rounding and tolerance
    // (derivation: DESIGN.md, "Certificates: a vertex optimum")
    const double rounding = objective_rounding(h, r, w, gradient_sizes);
    const double split = 0.5 * (lowest_at_lower + highest_at_upper);
    const double half_gap = 0.5 * (lowest_at_lower - highest_at_upper);
    double multiplier_sum = 0;
    for (int i = 0; i < n; ++i) multiplier_sum += std::fabs(gradient[i] - split);
    const double allowance = 2 * (rounding + feasibility_tol * multiplier_sum);
    if (!(half_gap * span > allowance)) return decided(ShortcutResult::guess);
    const double rounding_spread = 2 * std::sqrt(cap * rounding);
    if (!(2 * half_gap > 2 * (4 * cap * feasibility_tol * n + rounding_spread))) {
      return decided(ShortcutResult::guess);
    }
    for (int i = 1; i < n; ++i) {
      const double gap = sorted_gradient[i] - sorted_gradient[i - 1];
      if (!(gap > 2 * (4 * cap * feasibility_tol + rounding_spread))) return decided(ShortcutResult::guess);
    }
    if (target_normal) {
      double smallest, largest;
      value_range(target_normal->memptr(), n, smallest, largest);
      const double half_range = 0.5 * (largest - smallest);
      const double moved = allowance / half_gap + 2 * n * feasibility_tol;
      if (!(mean - target > half_range * moved)) return decided(ShortcutResult::guess);
    }
    return decided(ShortcutResult::optimum);
  }
  return false;
}

}  // namespace plomvex
