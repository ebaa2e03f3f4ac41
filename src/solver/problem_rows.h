// The row types: what each problem adds to the row procedure.
//
// A row type is built from the call's inputs and a row index, and gives the
// row procedure (row_procedure.h) everything it needs:
//   - `target_row` (static): whether the bordered system has a target row;
//   - `write(system, rhs)`: the row's data into a copy of the template, in
//     the weight block, the target row and column, and the right-hand side
//     of the weight rows and of the target row only; returns the largest
//     magnitude among the entries it wrote (NaN passed over), from which,
//     with the template's, the row procedure takes the row's scale;
//   - `has_nan()`: true when the row's data holds NaN (the row is missing);
//   - `possible_free_set(bits)`: false for free sets whose reduced system is
//     singular whatever the data (the search never tries them);
//   - `shortcut(box, answer, scratch)`: the active set of a clear, unique
//     optimum, the certainty that nothing is feasible, a guess, or nothing;
//   - `objective(w)`: the value candidates compete on (smaller wins);
//   - `objective_terms()`: Q, c and r of that objective, c w'Qw - r.w, from
//     which the search bounds active sets it has not solved;
//   - `required_mean()`: the one acceptance test beyond the box, if any;
//   - `objective_sizes(scale)`: bounds on |Q|max and |r|max of
//     objective_terms() from the row's scale (the largest magnitude among
//     the entries of the row's system), where they follow from it;
//   - optionally `settles_by_vertex` (static, true): its optimum is the
//     greedy fill of the row's means (RowInputs::means), and the row
//     procedure's direct path (settle_max_mean) may settle the row from them
//     before the row type is even built.
// The regression on cross-products is the utility row with lambda = 1.
#ifndef PLOMVEX_SOLVER_PROBLEM_ROWS_H
#define PLOMVEX_SOLVER_PROBLEM_ROWS_H

#include "solver/armadillo.h"
#include "solver/bordered_system.h"
#include "solver/compiler_hints.h"
#include "solver/max_magnitude.h"
#include "solver/objective_bound.h"
#include "solver/shortcut.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plomvex {

// Plain views of one call's inputs, in the layout R keeps them: the means
// are an n_rows x n matrix (column-major), the covariances n x n slices one
// after the other, the targets one per row. Unused inputs stay null.
struct RowInputs {
  std::size_t n_rows = 0;
  int n = 0;
  const double* means = nullptr;
  const double* covariances = nullptr;
  const double* targets = nullptr;
  double lambda = 0;

  arma::rowvec mean_row(std::size_t row) const {
    arma::rowvec mu_t(n);
    for (int j = 0; j < n; ++j) mu_t[j] = means[row + j * n_rows];
    return mu_t;
  }
  // Read-only view of slice `row`, without a copy.
  const arma::mat covariance(std::size_t row) const {
    const std::size_t size = static_cast<std::size_t>(n) * n;
    return arma::mat(const_cast<double*>(covariances + row * size), n, n, false, true);
  }
};

// True when any of `count` values is NaN, the verdict of arma's has_nan(),
// without a branch per entry (rows with NaN are rare).
inline bool any_nan(const double* values, std::size_t count) {
  std::size_t i = 0;
  bool found = false;
#if defined(__SSE2__)
  __m128d unordered = _mm_setzero_pd();
  for (; i + 2 <= count; i += 2) {
    const __m128d x = _mm_loadu_pd(values + i);
    unordered = _mm_or_pd(unordered, _mm_cmpunord_pd(x, x));
  }
  found = _mm_movemask_pd(unordered) != 0;
#endif
  for (; i < count; ++i) found |= values[i] != values[i];
  return found;
}

// Sigma_t (n x n, column-major), or lambda Sigma_t with `Scaled`, into the
// weight block (the top left n x n) of the row's system (leading dimension
// `order`), column by column; returns the largest magnitude written (NaN
// passed over, as max_magnitude does). Each product is the one rounding of
// lambda x Sigma_ij either way, so the entries are the same bits two at a
// time or one.
template <bool Scaled>
PLOMVEX_ALWAYS_INLINE double write_block(const double* source, std::size_t n, double lambda,
                                       double* target, std::size_t order) {
  const auto larger = [](double a, double b) { return a < b ? b : a; };
  double largest = 0;
  std::size_t pairs_end = 0;
#if defined(__SSE2__)
  pairs_end = n & ~std::size_t(1);
  const __m128d magnitude_bits = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const __m128d scale = _mm_set1_pd(lambda);
  // maxpd(x, m) is x > m ? x : m: a NaN x leaves m.
  __m128d running = _mm_setzero_pd();
#endif
  PLOMVEX_UNROLL
  for (std::size_t j = 0; j < n; ++j) {
    const double* from = source + j * n;
    double* to = target + j * order;
#if defined(__SSE2__)
    PLOMVEX_UNROLL
    for (std::size_t i = 0; i < pairs_end; i += 2) {
      __m128d x = _mm_loadu_pd(from + i);
      if (Scaled) x = _mm_mul_pd(scale, x);
      _mm_storeu_pd(to + i, x);
      running = _mm_max_pd(_mm_and_pd(x, magnitude_bits), running);
    }
#endif
    PLOMVEX_UNROLL
    for (std::size_t i = pairs_end; i < n; ++i) {
      const double x = Scaled ? lambda * from[i] : from[i];
      to[i] = x;
      largest = larger(largest, std::fabs(x));
    }
  }
#if defined(__SSE2__)
  double two[2];
  _mm_storeu_pd(two, running);
  largest = larger(largest, larger(two[0], two[1]));
#endif
  return largest;
}

// write_block at the orders of two to seven assets known when compiling
// (the loops unroll), and at any other order.
template <bool Scaled>
inline double write_weight_block(const double* source, std::size_t n, double lambda,
                                 double* target, std::size_t order) {
  switch (n) {
    case 2: return write_block<Scaled>(source, 2, lambda, target, order);
    case 3: return write_block<Scaled>(source, 3, lambda, target, order);
    case 4: return write_block<Scaled>(source, 4, lambda, target, order);
    case 5: return write_block<Scaled>(source, 5, lambda, target, order);
    case 6: return write_block<Scaled>(source, 6, lambda, target, order);
    case 7: return write_block<Scaled>(source, 7, lambda, target, order);
    default: return write_block<Scaled>(source, n, lambda, target, order);
  }
}

// Sigma_t into the weight block of the row's system; the largest magnitude
// written.
inline double write_weight_block(const arma::mat& sigma_t, arma::mat& row_system) {
  return write_weight_block<false>(sigma_t.memptr(), sigma_t.n_rows, 1.0,
                                   row_system.memptr(), row_system.n_rows);
}

// Maximum mean: the means fill the first row and the first column of the
// weight block; the right-hand side of the weight rows stays zero.
struct MaxMeanRow {
  static constexpr bool target_row = false;
  const arma::rowvec mu_t;
  MaxMeanRow(const RowInputs& inputs, std::size_t row) : mu_t(inputs.mean_row(row)) {}
  double write(arma::mat& row_system, arma::vec&) const {
    for (arma::uword j = 0; j < mu_t.n_elem; ++j) row_system(0, j) = mu_t[j];
    for (arma::uword i = 0; i < mu_t.n_elem; ++i) row_system(i, 0) = mu_t[i];
    return max_magnitude(mu_t.memptr(), mu_t.n_elem);
  }
  bool has_nan() const { return mu_t.has_nan(); }
  static constexpr bool settles_by_vertex = true;
  // The weight block is zero outside the first row and column, so its rank
  // is at most 2 when asset 0 is free and 0 otherwise; the budget adds at
  // most 2 more. A free set of k weights needs rank k + 1: at most 3 free
  // weights with asset 0 among them, at most 1 without it. Larger free sets
  // give singular systems that rounding alone may let through.
  bool possible_free_set(std::uint32_t free_bits) const {
    const int free_count = count_bits(free_bits);
    return (free_bits & 1u) ? free_count <= 3 : free_count <= 1;
  }
  // The best vertex: the largest means at `upper`, one weight in between.
  ShortcutResult shortcut(const BoxBudget& box, ShortcutAnswer& answer,
                          ShortcutScratch& scratch) const {
    return best_vertex(mu_t, box, answer, scratch);
  }
  double objective(const arma::vec& w) const { return -arma::dot(mu_t, w); }
  ObjectiveTerms objective_terms() const { return {nullptr, 0, &mu_t}; }
  // r is the means it writes.
  ObjectiveSizes objective_sizes(double scale) const { return {-1, scale}; }
  RequiredMean required_mean() const { return {nullptr, 0}; }
};

// Minimum variance: the weight block is Sigma_t itself (not 2 Sigma_t); the
// right-hand side of the weight rows stays zero.
struct MinVarRow {
  static constexpr bool target_row = false;
  const arma::mat sigma_t;
  MinVarRow(const RowInputs& inputs, std::size_t row) : sigma_t(inputs.covariance(row)) {}
  double write(arma::mat& row_system, arma::vec&) const {
    return write_weight_block(sigma_t, row_system);
  }
  bool has_nan() const { return any_nan(sigma_t.memptr(), sigma_t.n_elem); }
  bool possible_free_set(std::uint32_t) const { return true; }
  ShortcutResult shortcut(const BoxBudget& box, ShortcutAnswer& answer,
                          ShortcutScratch& scratch) const {
    const arma::vec no_linear_term(box.n, arma::fill::zeros);
    return convex_optimum(sigma_t, no_linear_term, box, nullptr, 0, answer, scratch);
  }
  double objective(const arma::vec& w) const {
    return arma::as_scalar(w.t() * sigma_t * w);
  }
  ObjectiveTerms objective_terms() const { return {&sigma_t, 1, nullptr}; }
  // Q is the weight block it writes, entry for entry.
  ObjectiveSizes objective_sizes(double scale) const { return {scale, -1}; }
  RequiredMean required_mean() const { return {nullptr, 0}; }
};

// Minimum variance with a required mean: Sigma_t fills the weight block; the
// target row (position n + 1) holds mu_t and the row's target. Leaving it
// out of a mask lets the mean float, and the required mean keeps it at or
// above the target either way.
struct MinVarTargetRow {
  static constexpr bool target_row = true;
  const arma::mat sigma_t;
  const arma::rowvec mu_t;
  const double target_t;
  MinVarTargetRow(const RowInputs& inputs, std::size_t row)
      : sigma_t(inputs.covariance(row)), mu_t(inputs.mean_row(row)),
        target_t(inputs.targets[row]) {}
  double write(arma::mat& row_system, arma::vec& row_rhs) const {
    const std::size_t n = mu_t.n_elem;
    const std::size_t order = row_system.n_rows;
    const double block = write_weight_block(sigma_t, row_system);
    double* target_row_entries = row_system.memptr() + (n + 1);
    double* target_column = row_system.memptr() + (n + 1) * order;
    const double* mu = mu_t.memptr();
    for (std::size_t i = 0; i < n; ++i) {
      target_row_entries[i * order] = mu[i];
      target_column[i] = mu[i];
    }
    row_rhs.memptr()[n + 1] = target_t;
    const double means = max_magnitude(mu, n);
    // NaN passed over, as everywhere above.
    double largest = block < means ? means : block;
    if (largest < std::fabs(target_t)) largest = std::fabs(target_t);
    return largest;
  }
  bool has_nan() const {
    return any_nan(sigma_t.memptr(), sigma_t.n_elem) || mu_t.has_nan() || std::isnan(target_t);
  }
  bool possible_free_set(std::uint32_t) const { return true; }
  ShortcutResult shortcut(const BoxBudget& box, ShortcutAnswer& answer,
                          ShortcutScratch& scratch) const {
    const arma::vec no_linear_term(box.n, arma::fill::zeros);
    const ShortcutResult result =
        convex_optimum(sigma_t, no_linear_term, box, &mu_t, target_t, answer, scratch);
    // A certified optimum is a point of the box and budget on the target:
    // only the other rows can have the target out of reach.
    if (result != ShortcutResult::optimum &&
        target_out_of_reach(mu_t, target_t, box, scratch)) {
      return ShortcutResult::no_solution;
    }
    return result;
  }
  double objective(const arma::vec& w) const {
    return arma::as_scalar(w.t() * sigma_t * w);
  }
  ObjectiveTerms objective_terms() const { return {&sigma_t, 1, nullptr}; }
  // Q is the weight block it writes, entry for entry.
  ObjectiveSizes objective_sizes(double scale) const { return {scale, -1}; }
  RequiredMean required_mean() const { return {&mu_t, target_t}; }
};

// Maximum utility. Stationarity reads lambda Sigma_t w + (multipliers) =
// mu_t, so the weight block is lambda Sigma_t and the weight rows'
// right-hand side is mu_t. Candidates compete on the negated utility.
struct MaxUtilityRow {
  static constexpr bool target_row = false;
  const arma::mat sigma_t;
  const arma::rowvec mu_t;
  const double lambda;
  MaxUtilityRow(const RowInputs& inputs, std::size_t row)
      : sigma_t(inputs.covariance(row)), mu_t(inputs.mean_row(row)),
        lambda(inputs.lambda) {}
  double write(arma::mat& row_system, arma::vec& row_rhs) const {
    const std::size_t n = mu_t.n_elem;
    const double block = write_weight_block<true>(sigma_t.memptr(), n, lambda,
                                                  row_system.memptr(), row_system.n_rows);
    double* right = row_rhs.memptr();
    for (std::size_t j = 0; j < n; ++j) right[j] = mu_t[j];
    const double means = max_magnitude(mu_t.memptr(), n);
    return block < means ? means : block;
  }
  bool has_nan() const { return any_nan(sigma_t.memptr(), sigma_t.n_elem) || mu_t.has_nan(); }
  bool possible_free_set(std::uint32_t) const { return true; }
  // Without risk aversion only the mean counts: the best vertex wins.
  ShortcutResult shortcut(const BoxBudget& box, ShortcutAnswer& answer,
                          ShortcutScratch& scratch) const {
    if (lambda == 0) return best_vertex(mu_t, box, answer, scratch);
    // lambda Sigma_t, each product as armadillo's lambda * sigma_t makes it;
    // the means read in place as a column.
    const std::size_t count = sigma_t.n_elem;
    const double* sigma = sigma_t.memptr();
    double* scaled = scratch.scaled.memptr();
    for (std::size_t i = 0; i < count; ++i) scaled[i] = sigma[i] * lambda;
    const arma::vec means(const_cast<double*>(mu_t.memptr()), mu_t.n_elem, false, true);
    return convex_optimum(scratch.scaled, means, box, nullptr, 0, answer, scratch);
  }
  double objective(const arma::vec& w) const {
    const double quadratic = arma::as_scalar(w.t() * sigma_t * w);
    return (0.5 * lambda) * quadratic - arma::dot(mu_t, w);
  }
  ObjectiveTerms objective_terms() const { return {&sigma_t, 0.5 * lambda, &mu_t}; }
  // r is the means it writes; Q = Sigma_t, whose entries times lambda it
  // writes: |s| <= |fl(lambda s)| (1 + 2^-52) / lambda where the product is
  // a normal number, and below 2^-1022 / lambda, under 1e-300 / lambda,
  // where it is not (lambda >= 1e-100); the last factor covers the
  // quotient's rounding.
  ObjectiveSizes objective_sizes(double scale) const {
    if (!(lambda >= 1e-100)) return {-1, scale};
    return {(scale + 1e-300) / lambda * (1 + 1e-12), scale};
  }
  RequiredMean required_mean() const { return {nullptr, 0}; }
};

}  // namespace plomvex

#endif
