#include "interface/routines.h"

#include "interface/arguments.h"
#include "interface/labels.h"
#include "interface/parallel_rows.h"
#include "solver/bordered_system.h"
#include "solver/problem_rows.h"

#include <cstddef>
#include <vector>

namespace plomvex {
namespace {

// The R matrix of weights a call returns, left unfilled: every row writes
// all of its cells (its weights or NA), so a fill would be one more pass over
// the result in the calling thread alone, and the first touch of its pages
// falls to the threads that solve the rows.
Rcpp::NumericMatrix new_weights(int n_rows, int n_cols) {
  return Rcpp::no_init_matrix(n_rows, n_cols);
}

// Solves every row of `inputs` with row type Row into a new weights matrix.
// The threads read the inputs where R keeps them (protected for the whole
// call) and write into the matrix returned.
template <class Row>
Rcpp::NumericMatrix solve_into_weights(const RowInputs& inputs, double total,
                                       double lower, double upper) {
  const RowSetup setup =
      make_row_setup(inputs.n, total, lower, upper, Row::target_row, R_NaReal);
  Rcpp::NumericMatrix result = new_weights(static_cast<int>(inputs.n_rows), inputs.n);
  const WeightsView weights{result.begin(), inputs.n_rows};
  solve_all_rows<Row>(inputs, setup, weights);
  return result;
}

RowInputs means_inputs(const Rcpp::NumericMatrix& mu) {
  RowInputs inputs;
  inputs.n_rows = static_cast<std::size_t>(mu.nrow());
  inputs.n = mu.ncol();
  inputs.means = mu.begin();
  return inputs;
}

Rcpp::NumericMatrix min_var_no_target(const Rcpp::NumericVector& sigma,
                                      double total, double lower, double upper) {
  SEXP dim = Rf_getAttrib(sigma, R_DimSymbol);
  check_cube(dim, "sigma");
  const int* extents = INTEGER(dim);  // R stores every dim as integers
  const int n_rows = extents[2];
  const int n = extents[1];
  if (extents[0] != extents[1]) {
    Rcpp::stop("dimensions of '%s' must be square", "sigma");
  }
  check_n_cols(n);
  check_box_and_budget(n, lower, upper, total);

  RowInputs inputs;
  inputs.n_rows = static_cast<std::size_t>(n_rows);
  inputs.n = n;
  inputs.covariances = sigma.begin();
  Rcpp::NumericMatrix result = solve_into_weights<MinVarRow>(inputs, total, lower, upper);
  min_dimnames(result, sigma);
  return result;
}

Rcpp::NumericMatrix min_var_target(const Rcpp::NumericVector& sigma, SEXP mu_arg,
                                   SEXP target_arg, double total, double lower,
                                   double upper) {
  // Converted here, in parameter order, by the same rules as the routine
  // arguments.
  const Rcpp::NumericMatrix mu(mu_arg);
  const Rcpp::NumericVector target(target_arg);
  const int n_rows = mu.nrow();
  const int n = mu.ncol();
  if (target.size() != n_rows) {
    Rcpp::stop("number of rows in '%s' must equal the number of rows in '%s'",
               "mu", "target");
  }
  check_covariances(sigma, n_rows, n);
  check_box_and_budget(n, lower, upper, total);

  RowInputs inputs = means_inputs(mu);
  inputs.covariances = sigma.begin();
  inputs.targets = target.begin();
  Rcpp::NumericMatrix result =
      solve_into_weights<MinVarTargetRow>(inputs, total, lower, upper);
  xts_attr(result, mu);
  return result;
}

}  // namespace

Rcpp::NumericMatrix max_mean_routine(const Rcpp::NumericMatrix& mu, SEXP sigma,
                                     SEXP target, double total, double lower,
                                     double upper) {
  if (!Rf_isNull(sigma)) Rcpp::warning("'sigma' is not supported");
  if (!Rf_isNull(target)) Rcpp::warning("'target' is not supported");
  const int n = mu.ncol();
  check_n_cols(n);
  check_box_and_budget(n, lower, upper, total);

  Rcpp::NumericMatrix result =
      solve_into_weights<MaxMeanRow>(means_inputs(mu), total, lower, upper);
  xts_attr(result, mu);
  return result;
}

Rcpp::NumericMatrix min_var_routine(const Rcpp::NumericVector& sigma, SEXP mu,
                                    SEXP target, double total, double lower,
                                    double upper) {
  const bool has_mu = !Rf_isNull(mu);
  const bool has_target = !Rf_isNull(target);
  if (has_mu != has_target) {
    Rcpp::stop("requires both '%s' and 'target'", "mu");
  }
  if (!has_mu) return min_var_no_target(sigma, total, lower, upper);
  return min_var_target(sigma, mu, target, total, lower, upper);
}

Rcpp::NumericMatrix max_utility_routine(const Rcpp::NumericMatrix& mu,
                                        const Rcpp::NumericVector& sigma,
                                        double lambda, double total,
                                        double lower, double upper) {
  const int n_rows = mu.nrow();
  const int n = mu.ncol();
  check_covariances(sigma, n_rows, n);
  check_lambda(lambda);
  check_box_and_budget(n, lower, upper, total);

  RowInputs inputs = means_inputs(mu);
  inputs.covariances = sigma.begin();
  inputs.lambda = lambda;
  Rcpp::NumericMatrix result =
      solve_into_weights<MaxUtilityRow>(inputs, total, lower, upper);
  xts_attr(result, mu);
  return result;
}

// With xx = X'X and xy = X'y, minimising |y - Xw|^2 is maximising the
// utility with lambda = 1, the means (X'y)_t and the covariances (X'X)_t.
Rcpp::NumericMatrix min_rss_routine(const Rcpp::NumericVector& xx,
                                    const Rcpp::NumericVector& xy, double total,
                                    double lower, double upper) {
  const std::pair<int, int> shape = regression_shape(xx, xy);
  const std::size_t n_rows = static_cast<std::size_t>(shape.first);
  const int n = shape.second;
  check_box_and_budget(n, lower, upper, total);

  // Column t of xy's storage is (X'y)_t; the row types read the means as an
  // n_rows x n matrix, so xy is laid out that way once.
  std::vector<double> means(n_rows * n);
  const double* xy_values = xy.begin();
  for (std::size_t t = 0; t < n_rows; ++t) {
    for (int i = 0; i < n; ++i) means[t + i * n_rows] = xy_values[i + t * n];
  }
  RowInputs inputs;
  inputs.n_rows = n_rows;
  inputs.n = n;
  inputs.means = means.data();
  inputs.covariances = xx.begin();
  inputs.lambda = 1.0;
  Rcpp::NumericMatrix result =
      solve_into_weights<MaxUtilityRow>(inputs, total, lower, upper);
  min_dimnames(result, xx);
  return result;
}

}  // namespace plomvex
