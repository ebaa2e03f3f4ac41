// The row procedure every worker runs. For each row it writes the row's data
// into a copy of the bordered system, then tries every active set: bit j of
// `slack_mask` set leaves optional row j (a bound, or the target row) out of
// the system. Each reduced system that can be solved reliably gives a
// candidate; candidates inside the box (and meeting any extra test) compete
// on the problem's objective, and on equal objectives the larger mask wins.
// A row without an accepted candidate becomes a row of NA.
//
// A problem supplies a `RowData(problem, row)` type that can `write` the row into
// the system, `accepts` a candidate beyond the box test, and gives the
// candidate's `objective`.
#ifndef PLOMVEX_SOLVER_ROW_PROCEDURE_H
#define PLOMVEX_SOLVER_ROW_PROCEDURE_H

#include "solver/bordered_system.h"

#include <Rinternals.h>

#include <cstdint>
#include <limits>

namespace plomvex {

// Smallest and largest entry, NaN entries skipped (an all-NaN vector gives
// +Inf and -Inf; its NaN objective turns it away later).
inline double nan_skipping_min(const arma::vec& values) {
  double smallest = std::numeric_limits<double>::infinity();
  for (double v : values) if (v < smallest) smallest = v;
  return smallest;
}

inline double nan_skipping_max(const arma::vec& values) {
  double largest = -std::numeric_limits<double>::infinity();
  for (double v : values) if (v > largest) largest = v;
  return largest;
}

template <class Problem>
void solve_rows(const Problem& problem, const arma::mat& kkt_template,
                const arma::vec& rhs_template, const arma::vec& lower_vec,
                const arma::vec& upper_vec, int n_cols, int optional_rows,
                arma::mat& weights, std::size_t begin, std::size_t end) {
  const arma::uword n = static_cast<arma::uword>(n_cols);
  const double lower = lower_vec[0];
  const double upper = upper_vec[0];
  const std::uint32_t mask_count = std::uint32_t(1) << optional_rows;
  const arma::uword order = kkt_template.n_rows;

  arma::uvec kept_index(order);
  arma::mat reduced_system;
  arma::vec reduced_rhs, solution;

  for (std::size_t row = begin; row < end; ++row) {
    const typename Problem::RowData data(problem, row);
    arma::mat row_system = kkt_template;
    arma::vec row_rhs = rhs_template;
    data.write(row_system, row_rhs);

    double best_objective = std::numeric_limits<double>::infinity();
    int accepted_count = 0;

    for (std::uint32_t slack_mask = 0; slack_mask < mask_count; ++slack_mask) {
      // The weights and the budget row are always kept.
      arma::uword kept = 0;
      for (arma::uword position = 0; position <= n; ++position) {
        kept_index[kept++] = position;
      }
      for (int j = 0; j < optional_rows; ++j) {
        if (((slack_mask >> j) & 1u) == 0) kept_index[kept++] = n + 1 + j;
      }
      const arma::uvec kept_rows = kept_index.head(kept);
      reduced_system = row_system.submat(kept_rows, kept_rows);
      reduced_rhs = row_rhs.elem(kept_rows);

      if (!arma::solve(solution, reduced_system, reduced_rhs,
                       arma::solve_opts::no_approx)) {
        continue;
      }
      const arma::vec candidate_weights = solution.head(n);
      if (!(nan_skipping_min(candidate_weights) - lower >= -feasibility_tol)) continue;
      if (!(nan_skipping_max(candidate_weights) - upper <= feasibility_tol)) continue;
      if (!data.accepts(candidate_weights)) continue;

      const double objective = data.objective(candidate_weights);
      if (best_objective >= objective) {
        ++accepted_count;
        weights.row(row) = candidate_weights.t();
        best_objective = objective;
      }
    }
    if (accepted_count == 0) weights.row(row).fill(R_NaReal);
  }
}

}  // namespace plomvex

#endif
