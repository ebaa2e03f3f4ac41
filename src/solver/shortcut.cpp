#include "solver/shortcut.h"

#include "solver/bordered_system.h"
#include "solver/max_magnitude.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace plomvex {
namespace {

// Margins, relative to the scale of the quantity they guard. They are far
// above rounding and above the acceptance tolerance, so any other active set
// either leaves the box by more than the tolerance or is clearly worse.
constexpr double slack_margin = 1e-6;
// The box test's tolerance is absolute too: the margins above only mean
// something for a box much wider than it. Narrower boxes go to the search.
constexpr double shortcut_span_floor = 1e4 * feasibility_tol;
constexpr double multiplier_margin = 1e-6;
constexpr double tie_margin = 1e-6;
constexpr double conditioning_floor = 1e-12;

// The search accepts candidates up to feasibility_tol outside the box and
// below the target. A constraint of the optimum's active set whose release
// gives a face optimum that close to it would let that optimum, with its
// smaller objective, win the search: each release must move its
// constraint's value by this many times the tolerance.
constexpr double release_factor = 4;

// Greedy fill: every weight at `lower`, then the assets with the largest
// r_i raised to `upper` in turn until the budget is spent.
arma::vec greedy_vertex(const arma::rowvec& r, const BoxBudget& box,
                        LineVector<arma::uword>& order, int& partial) {
  const int n = box.n;
  order.resize(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&r](arma::uword a, arma::uword b) { return r[a] > r[b]; });
  arma::vec w(n);
  w.fill(box.lower);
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
  return w;
}

// Gaussian elimination with partial pivoting on a small dense system
// (column-major, order `order`), solving in place into `rhs`. False on a
// pivot that is not finite or tiny against the largest entry: the shortcut
// then leaves the row to the full search. The working-set systems are far
// too small for LAPACK's call overhead.
bool small_dense_solve(double* a, double* rhs, int order) {
  const double smallest_pivot = 1e-10 * max_magnitude(a, static_cast<arma::uword>(order) * order);
  for (int k = 0; k < order; ++k) {
    int pivot = k;
    double largest = std::fabs(a[k + k * order]);
    for (int i = k + 1; i < order; ++i) {
      const double size = std::fabs(a[i + k * order]);
      if (size > largest) { largest = size; pivot = i; }
    }
    if (!(largest > smallest_pivot) || !std::isfinite(largest)) return false;
    if (pivot != k) {
      for (int j = 0; j < order; ++j) std::swap(a[k + j * order], a[pivot + j * order]);
      std::swap(rhs[k], rhs[pivot]);
    }
    const double inverse = 1 / a[k + k * order];
    for (int i = k + 1; i < order; ++i) {
      const double factor = a[i + k * order] * inverse;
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

// The largest row sum of |h|: it bounds the largest eigenvalue of h and of
// every principal block of it (Gershgorin).
double largest_row_sum(const arma::mat& h) {
  double largest = 0;
  for (arma::uword i = 0; i < h.n_rows; ++i) {
    double sum = 0;
    for (arma::uword j = 0; j < h.n_cols; ++j) sum += std::fabs(h(i, j));
    largest = std::max(largest, sum);
  }
  return largest;
}

// v'Pv for P the inverse of h on the plane of the weights in `in_face` that
// keeps the budget, and mu . d too when `mu` is given: the solution x of the
// plane's bordered system for v gives v'Pv = v . x. NaN when that system is
// too close to singular. `scratch` lends its buffers.
template <class InFace>
double plane_quadratic(const arma::mat& h, int n, InFace in_face, const arma::rowvec* mu,
                       const double* v, Shortcut& scratch) {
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
  if (!small_dense_solve(system.data(), solution.data(), order)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  double quadratic = 0;
  for (int a = 0; a < m; ++a) quadratic += v[face[a]] * solution[a];
  return quadratic;
}

// A face's count of weights and, when mu matters, the mean and centred sum of
// squares of their mu (Welford): a face with one weight more is read off in
// O(1).
struct FaceMeans {
  bool with_mu;
  int count = 0;
  double mean = 0;
  double spread = 0;

  explicit FaceMeans(bool use_mu) : with_mu(use_mu) {}

  void add(double mu_j) {
    ++count;
    if (!with_mu) return;
    const double step = mu_j - mean;
    mean += step / count;
    spread += step * (mu_j - mean);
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
};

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
                              const LineVector<Shortcut::State>& state,
                              const arma::vec& multipliers, const arma::rowvec* mu,
                              bool target_active, double target_multiplier,
                              Shortcut& scratch) {
  const int n = static_cast<int>(state.size());
  const double required = release_factor * feasibility_tol;
  const auto is_free = [&state](int j) { return state[j] == Shortcut::free_weight; };
  // The free weights, with a binding target their mu too.
  FaceMeans free_weights(target_active);
  for (int j = 0; j < n; ++j) {
    if (is_free(j)) free_weights.add(target_active ? (*mu)[j] : 0.0);
  }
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


// A bound on the rounding in two computed objectives 0.5 w'Hw - r.w of
// points near w: what can make the search order them the wrong way.
double objective_rounding(const arma::mat& h, const arma::vec& r, const arma::vec& w) {
  const int n = static_cast<int>(w.n_elem);
  double objective_size = 0;
  for (int j = 0; j < n; ++j) {
    const double* h_column = h.colptr(j);
    double column = 0;
    for (int i = 0; i < n; ++i) column += std::fabs(h_column[i] * w[i]);
    objective_size += std::fabs(w[j]) * (0.5 * column + std::fabs(r[j]));
  }
  return 16.0 * (n + 2) * std::numeric_limits<double>::epsilon() * objective_size +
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

// The rest of the guard below for a row without anchors, the budget the only
// equality: every free weight is within its reach of a bound. The weights
// free in y then have gradients at w within W <= sqrt(2 cap d'Hd) of each
// other. When they include a weight free at w, or weights on both sides of
// the budget's level c (the gradient of the free weights at w), each
// released multiplier |g_i - c| is at most W, and W^2 <= 4 cap (rounding +
// tol (count) W): every multiplier above twice the W that allows rules that
// out. Otherwise every weight free at w is at a bound in y, the weights free
// in y are released ones on one side, and d'Hd is at least
// d_F'(P_FF)^-1 d_F over the free weights F, d_F their moves to the bounds
// and P the inverse of H on the budget plane. For every choice of bounds
// that the released weights can balance, that energy must outweigh what the
// released multipliers can give back. `inverse` holds R^-1.
bool no_rival_without_anchor(const arma::mat& h, double cap, const arma::vec& w,
                             const BoxBudget& box, const LineVector<Shortcut::State>& state,
                             const arma::vec& multipliers, double rounding,
                             int constraint_count, const LineVector<double>& inverse,
                             Shortcut& scratch) {
  const int n = box.n;
  const double largest_released =
      4 * cap * feasibility_tol * constraint_count + 2 * std::sqrt(cap * rounding);
  LineVector<int>& free_set = scratch.face;
  free_set.clear();
  double largest_multiplier = 0, smallest_multiplier = HUGE_VAL;
  for (int i = 0; i < n; ++i) {
    if (state[i] == Shortcut::free_weight) {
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
    // The released weights, all on one side, take up -net_move between them
    // and move out of the box by tol each at most: by count x tol in all.
    // f(y) - f(w) = d'Hd / 2 + sum of lambda_i d_i over them, and that sum
    // is at least
    // - beyond count x tol, where only the side that moves in can take it
    //   up: (smallest multiplier) |net_move| - (largest) count tol;
    // - otherwise, the multipliers spanning W, and the weights moving by
    //   2 count tol + |net_move| in all:
    //   -W (count tol + |net_move| / 2) - (largest multiplier) |net_move|,
    //   with W <= sqrt(2 cap d'Hd); past d'Hd = 2 cap (count tol +
    //   |net_move| / 2)^2 that bound on f(y) - f(w) grows with d'Hd.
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

// True when no other active set can give the search a candidate it would
// prefer to the optimum w: one within the tolerance of every constraint
// whose computed objective is not above w's. The release guard above looks
// at one release at a time; this one covers any set of releases together
// with any constraints added.
//
// Such a candidate y, with d = y - w, lies on the budget plane, and
//   f(y) - f(w) = sum over released constraints k of lambda_k a_k.d + d'Hd/2
// with a_k.d >= -tol for each of them, so d'Hd <= 2 (rounding + tol x the
// sum of the released multipliers). Hence no weight moves by more than its
// reach, sqrt(that bound x (H^-1)_ii), and the mean by no more than
// sqrt(that bound x mu'H^-1 mu):
// - a fixed weight cannot cross the box, so every released bound leaves its
//   weight free in y;
// - a free weight whose slack exceeds its reach stays free in y: an anchor.
// The gradients at y and w differ by H d. On the anchors and on a released
// weight i, H d is nu 1 + c mu (the budget, and a target that may hold at
// either point) plus lambda_i at weight i. Minimising d'Hd over what H d
// may be elsewhere gives d'Hd >= lambda_i^2 e_i'P e_i, P the inverse of H
// on the plane of the anchors and i within the budget (and mu); a released
// target gives gamma^2 mu'P mu on the anchors' plane. The largest released
// multiplier therefore obeys
//   lambda^2 e'Pe <= 2 (rounding + tol min(count x lambda, sum of all)),
// and no release is possible when every multiplier clearly breaks that.
// Without a release, y only adds constraints to w's face and is worse by
// d'Hd / 2: more than the rounding once every slack exceeds twice its reach
// for the rounding alone. e'Pe >= (squared distance of e from the span of 1
// and mu over the face) / cap, cap >= H's largest eigenvalue, settles most
// multipliers without a solve.
bool no_rival_within_tolerance(const arma::mat& h, double cap, const arma::mat& factor,
                               const arma::vec& r,
                               const arma::vec& w, const BoxBudget& box,
                               const LineVector<Shortcut::State>& state,
                               const arma::vec& multipliers, const arma::rowvec* mu,
                               double target, bool target_active, double target_multiplier,
                               Shortcut& scratch) {
  const int n = box.n;
  const double tol = feasibility_tol;
  const double span = box.upper - box.lower;
  const double* upper_factor = factor.memptr();  // H = R'R, R upper, column-major

  const double rounding = objective_rounding(h, r, w);

  int constraint_count = 0;
  double multiplier_sum = 0;
  for (int i = 0; i < n; ++i) {
    if (state[i] == Shortcut::free_weight) continue;
    ++constraint_count;
    multiplier_sum += std::fabs(multipliers[i]);
  }
  if (target_active) {
    ++constraint_count;
    multiplier_sum += std::fabs(target_multiplier);
  }
  const double energy = 2 * (rounding + tol * multiplier_sum);

  // (H^-1)_ii: the squared row norms of R^-1, built column by column.
  LineVector<double>& reciprocal = scratch.working_rhs;
  reciprocal.resize(n);
  for (int k = 0; k < n; ++k) reciprocal[k] = 1 / upper_factor[k + k * n];
  LineVector<double>& inverse = scratch.working_system;
  inverse.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (int j = 0; j < n; ++j) {
    double* column = inverse.data() + static_cast<std::size_t>(j) * n;
    column[j] = 1;
    for (int k = j; k >= 0; --k) {
      column[k] *= reciprocal[k];
      const double value = column[k];
      const double* factor_column = upper_factor + static_cast<std::size_t>(k) * n;
      for (int i = 0; i < k; ++i) column[i] -= factor_column[i] * value;
    }
  }
  LineVector<double>& inverse_diagonal = scratch.inverse_diagonal;
  inverse_diagonal.assign(n, 0.0);
  for (int j = 0; j < n; ++j) {
    const double* column = inverse.data() + static_cast<std::size_t>(j) * n;
    for (int i = 0; i <= j; ++i) inverse_diagonal[i] += column[i] * column[i];
  }

  // A target that holds at w, or may hold at y, puts mu into H d.
  bool mu_in_gradient = target_active;
  if (mu && !target_active) {
    LineVector<double>& along_mu = scratch.working_rhs;
    transposed_inverse_times(inverse, n, mu->memptr(), along_mu);
    double mu_quadratic = 0;
    for (int j = 0; j < n; ++j) mu_quadratic += along_mu[j] * along_mu[j];
    const double slack = arma::dot(*mu, w) - target;
    if (!(slack > 2 * std::sqrt(2 * rounding * mu_quadratic))) return false;
    mu_in_gradient = !(slack > 2 * std::sqrt(energy * mu_quadratic));
  }

  // The anchors, their count, and with mu in play their mean and centred sum
  // of squares of mu.
  LineVector<unsigned char>& anchor = scratch.anchor;
  anchor.assign(n, 0);
  FaceMeans anchors(mu_in_gradient);
  for (int i = 0; i < n; ++i) {
    if (state[i] == Shortcut::free_weight) {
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

  // The largest multiplier a release could have, with a margin against
  // rounding: lambda^2 e'Pe against 1.5 x the bound.
  const auto released_within_tolerance = [&](double multiplier, double curvature) {
    const double size = std::fabs(multiplier);
    const double energy_bound =
        2 * (rounding + tol * std::min(constraint_count * size, multiplier_sum));
    return !(size * size * curvature > 1.5 * energy_bound);
  };
  for (int i = 0; i < n; ++i) {
    if (state[i] == Shortcut::free_weight) continue;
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

}  // namespace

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

std::uint32_t Shortcut::slack_mask(const BorderLayout& layout) const {
  std::uint32_t mask = layout.all_left_out();
  for (int i = 0; i < layout.n; ++i) {
    if (state[i] == at_lower) mask &= ~(std::uint32_t(1) << layout.lower_bit(i));
    if (state[i] == at_upper) mask &= ~(std::uint32_t(1) << layout.upper_bit(i));
  }
  if (target_active) mask &= ~(std::uint32_t(1) << BorderLayout::target_bit);
  return mask;
}

ShortcutResult best_vertex(const arma::rowvec& r, const BoxBudget& box,
                           Shortcut& out) {
  const int n = box.n;
  const double span = box.upper - box.lower;
  if (n < 2 || !(span >= shortcut_span_floor) || !r.is_finite()) return ShortcutResult::none;
  LineVector<arma::uword>& order = out.order;
  int partial = -1;
  const arma::vec w = greedy_vertex(r, box, order, partial);
  const double scale = std::max(std::fabs(r.max()), std::fabs(r.min()));
  if (!(scale > 0)) return ShortcutResult::none;
  out.state.assign(n, Shortcut::at_lower);
  for (int i = 0; i < n; ++i) {
    if (w[i] == box.upper) out.state[i] = Shortcut::at_upper;
  }
  // The vertex is unique when every asset at `upper` has a clearly larger r
  // than every asset at `lower`, with the one weight in between (if any)
  // clearly between the two groups and clearly inside the box.
  double smallest_up = HUGE_VAL, largest_down = -HUGE_VAL;
  int free_asset = partial;
  for (int i = 0; i < n; ++i) {
    if (i == partial) continue;
    if (out.state[i] == Shortcut::at_upper) {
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
  out.state[free_asset] = Shortcut::free_weight;
  out.target_active = false;
  out.weights = w;
  return clear ? ShortcutResult::optimum : ShortcutResult::guess;
}

bool target_out_of_reach(const arma::rowvec& mu, double target,
                         const BoxBudget& box, Shortcut& scratch) {
  if (!mu.is_finite() || !std::isfinite(target)) return false;
  int partial = -1;
  const arma::vec w = greedy_vertex(mu, box, scratch.order, partial);
  const double best_mean = arma::dot(mu, w);
  const double scale = std::max(std::fabs(mu.max()), std::fabs(mu.min()));
  const double reach = scale * box.n * (std::fabs(box.lower) + std::fabs(box.upper) + 1);
  // The search accepts a mean down to feasibility_tol below the target (an
  // absolute tolerance): with small means a target above every reachable
  // mean can still be met that way.
  return target - best_mean > feasibility_tol + slack_margin * reach + 1e-300;
}

ShortcutResult convex_optimum(const arma::mat& h, const arma::vec& r,
                              const BoxBudget& box,
                              const arma::rowvec* target_normal, double target,
                              Shortcut& out) {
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
      const arma::vec best = greedy_vertex(mu, box, out.order, partial);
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

  LineVector<Shortcut::State>& state = out.working_state;
  state.assign(n, Shortcut::free_weight);
  bool target_active = false;
  LineVector<arma::uword>& free_set = out.free_set;
  // Working-set systems: at most n free weights, the budget and the target.
  LineVector<double>& working_system = out.working_system;
  working_system.assign(static_cast<std::size_t>(n + 2) * (n + 2), 0.0);
  LineVector<double>& working_rhs = out.working_rhs;
  working_rhs.assign(n + 2, 0.0);
  arma::vec multipliers(n);
  double budget_multiplier = 0, target_multiplier = 0;
  bool converged = false;

  for (int iteration = 0; iteration < 6 * n + 20 && !converged; ++iteration) {
    free_set.clear();
    for (int i = 0; i < n; ++i) if (state[i] == Shortcut::free_weight) free_set.push_back(i);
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
      if (state[i] != Shortcut::free_weight) {
        fixed_sum += w[i];
        if (target_normal) fixed_mean += (*target_normal)[i] * w[i];
      }
    }
    for (arma::uword a = 0; a < k; ++a) {
      const arma::uword i = free_set[a];
      double fixed_part = 0;
      for (int j = 0; j < n; ++j) {
        if (state[j] != Shortcut::free_weight) fixed_part += h(i, j) * w[j];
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
    if (!small_dense_solve(system, solution, static_cast<int>(rows))) return ShortcutResult::none;

    arma::vec step(n, arma::fill::zeros);
    for (arma::uword a = 0; a < k; ++a) step[free_set[a]] = solution[a] - w[free_set[a]];

    // The longest step that stays feasible, and the constraint that blocks it.
    double alpha = 1;
    int blocking = -1;
    Shortcut::State blocking_state = Shortcut::free_weight;
    bool target_blocks = false;
    for (arma::uword a = 0; a < k; ++a) {
      const arma::uword i = free_set[a];
      if (step[i] < 0) {
        const double reach = (box.lower - w[i]) / step[i];
        if (reach < alpha) { alpha = reach; blocking = i; blocking_state = Shortcut::at_lower; target_blocks = false; }
      } else if (step[i] > 0) {
        const double reach = (box.upper - w[i]) / step[i];
        if (reach < alpha) { alpha = reach; blocking = i; blocking_state = Shortcut::at_upper; target_blocks = false; }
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
      w[blocking] = blocking_state == Shortcut::at_lower ? box.lower : box.upper;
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
      if (state[i] == Shortcut::free_weight) continue;
      double y = r[i] - gradient[i] - budget_multiplier;
      if (target_active) y -= target_multiplier * (*target_normal)[i];
      multipliers[i] = y;
      const double wrong = state[i] == Shortcut::at_lower ? y : -y;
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
      state[release] = Shortcut::free_weight;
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
      state.begin(), state.end(), Shortcut::free_weight));
  if (free_count == 1 && !target_active) {
    // The budget alone fixes the last weight. When it lands on a bound too,
    // the optimum is a vertex with every weight at a bound, and any n - 1 of
    // those bounds give it. It is the unique optimum when some budget
    // multiplier makes every bound multiplier clearly of the right sign:
    // the gradients of the assets at `lower` clearly exceed those at `upper`.
    const int last = static_cast<int>(
        std::find(state.begin(), state.end(), Shortcut::free_weight) - state.begin());
    const bool last_at_lower = w[last] - box.lower < slack_margin * span;
    const bool last_at_upper = box.upper - w[last] < slack_margin * span;
    if (last_at_lower || last_at_upper) {
      const arma::vec gradient = h * w - r;
      double lowest_at_lower = HUGE_VAL, highest_at_upper = -HUGE_VAL;
      for (int i = 0; i < n; ++i) {
        const bool at_lower = i == last ? last_at_lower : state[i] == Shortcut::at_lower;
        if (at_lower) lowest_at_lower = std::min(lowest_at_lower, gradient[i]);
        else highest_at_upper = std::max(highest_at_upper, gradient[i]);
      }
      if (lowest_at_lower - highest_at_upper < 2 * multiplier_margin * gradient_scale) {
        return ShortcutResult::guess;
      }
      // Freeing any two weights (the budget keeps their sum) moves them by
      // |g_i - g_j| / (e_i - e_j)'h(e_i - e_j), and that curvature is at most
      // 2 lambda: every two gradients must differ clearly more than that
      // times the tolerance.
      arma::vec sorted_gradient = arma::sort(gradient);
      const double cap = largest_row_sum(h);
      const double required_gap = 2 * cap * release_factor * feasibility_tol;
      for (int i = 1; i < n; ++i) {
        if (!(sorted_gradient[i] - sorted_gradient[i - 1] > required_gap)) {
          return ShortcutResult::guess;
        }
      }
      if (target_normal &&
          arma::dot(*target_normal, w) - target < slack_margin * target_scale + 1e-300) {
        return ShortcutResult::guess;
      }
      // Any rival y within the tolerance, d = y - w: with c between the two
      // groups of gradients and lambda_i = |g_i - c| (at least half their gap),
      //   d'Hd / 2 + sum over weights moved into the box of lambda_i |d_i|
      //     <= rounding + tol x (sum of lambda_i over weights moved out),
      // weights moved out of the box moving by tol at most. So no weight
      // crosses the box, and the weights move by at most that right side over
      // half the gap, plus n tol, in all, which bounds the move of the mean.
      // The m >= 2 weights free in y have equal gradients there, and their
      // gradients at w span W = |(Hd)_i - (Hd)_j| <= sqrt(2 cap d'Hd) at
      // most. If they sit on both sides of the gap, W exceeds the gap and
      // bounds each lambda_i, so W^2 <= 4 cap (rounding + tol m W). If on one
      // side, the budget keeps their sum, so they move by 2 (m - 1) tol in
      // all, f(y) - f(w) >= d'Hd / 2 - W (m - 1) tol, and again
      // W^2 <= 4 cap (rounding + tol (m - 1) W), where W spans m - 1
      // consecutive gaps. Each condition below holds with a margin of two.
      const double rounding = objective_rounding(h, r, w);
      const double split = 0.5 * (lowest_at_lower + highest_at_upper);
      const double half_gap = 0.5 * (lowest_at_lower - highest_at_upper);
      double multiplier_sum = 0;
      for (int i = 0; i < n; ++i) multiplier_sum += std::fabs(gradient[i] - split);
      const double allowance = 2 * (rounding + feasibility_tol * multiplier_sum);
      if (!(half_gap * span > allowance)) return ShortcutResult::guess;
      const double rounding_spread = 2 * std::sqrt(cap * rounding);
      if (!(2 * half_gap > 2 * (4 * cap * feasibility_tol * n + rounding_spread))) {
        return ShortcutResult::guess;
      }
      for (int i = 1; i < n; ++i) {
        const double gap = sorted_gradient[i] - sorted_gradient[i - 1];
        if (!(gap > 2 * (4 * cap * feasibility_tol + rounding_spread))) return ShortcutResult::guess;
      }
      if (target_normal) {
        const arma::rowvec& mu = *target_normal;
        const double half_range = 0.5 * (mu.max() - mu.min());
        const double moved = allowance / half_gap + 2 * n * feasibility_tol;
        if (!(arma::dot(mu, w) - target > half_range * moved)) return ShortcutResult::guess;
      }
      return ShortcutResult::optimum;
    }
  }
  int fixed = 0;
  for (int i = 0; i < n; ++i) {
    if (state[i] == Shortcut::free_weight) {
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
                                target_active, target_multiplier, out)) {
    return ShortcutResult::guess;
  }
  if (!no_rival_within_tolerance(h, curvature_cap, factor, r, w, box, state, multipliers,
                                 target_normal, target, target_active, target_multiplier,
                                 out)) {
    return ShortcutResult::guess;
  }

  return ShortcutResult::optimum;
}

}  // namespace plomvex
