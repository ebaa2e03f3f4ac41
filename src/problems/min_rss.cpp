// Rolling minimum residual sum of squares from window cross-products: with
// xx = X'X and xy = X'y, minimising |y - Xw|^2 is maximising the utility
// with lambda = 1, mu_t = (X'y)_t and Sigma_t = (X'X)_t.
#include "interface/plomvex.h"
#include "problems/max_utility.h"
#include "solver/checks.h"

namespace plomvex {
namespace {

const char* const rows_message =
    "number of rows in '%s' must equal the number of rows in '%s'";
const char* const univariate_message =
    "number of columns in '%s' must be one for univariate '%s'";

// Checks the shapes and returns (n_rows, n).
std::pair<int, int> regression_shape(const Rcpp::NumericVector& xx,
                                     const Rcpp::NumericVector& xy) {
  SEXP xx_dim = Rf_getAttrib(xx, R_DimSymbol);
  SEXP xy_dim = Rf_getAttrib(xy, R_DimSymbol);

  if (!Rf_isNull(xx_dim) && !Rf_isNull(xy_dim)) {
    check_cube(xx_dim, "xx");
    check_cube(xy_dim, "xy");
    const Rcpp::IntegerVector xx_extents(xx_dim), xy_extents(xy_dim);
    const int n_rows = xx_extents[2];
    const int n = xx_extents[1];
    if (xx_extents[0] != xx_extents[1]) {
      Rcpp::stop("dimensions of '%s' must be square", "xx");
    }
    if (xy_extents[2] != n_rows) Rcpp::stop(rows_message, "xy", "xx");
    if (xy_extents[0] != n) {
      Rcpp::stop("number of columns in '%s' must equal the number of columns in '%s'",
                 "xy", "xx");
    }
    if (xy_extents[1] != 1) Rcpp::stop(univariate_message, "xy", "y");
    check_n_cols(n);
    return {n_rows, n};
  }

  // One regressor: plain vectors, or arrays of extents (1, 1, n_rows).
  int n_rows = 0;
  if (Rf_isNull(xx_dim)) {
    n_rows = static_cast<int>(xx.size());
  } else {
    check_cube(xx_dim, "xx");
    const Rcpp::IntegerVector xx_extents(xx_dim);
    n_rows = xx_extents[2];
    if (xx_extents[1] != 1) Rcpp::stop(univariate_message, "xx", "xy");
    if (xx_extents[0] != xx_extents[1]) {
      Rcpp::stop("dimensions of '%s' must be square", "xx");
    }
  }
  if (Rf_isNull(xy_dim)) {
    if (xy.size() != n_rows) Rcpp::stop(rows_message, "xy", "xx");
  } else {
    check_cube(xy_dim, "xy");
    const Rcpp::IntegerVector xy_extents(xy_dim);
    if (xy_extents[0] != 1) Rcpp::stop(univariate_message, "xy", "xx");
    if (xy_extents[2] != n_rows) Rcpp::stop(rows_message, "xy", "xx");
    if (xy_extents[1] != 1) Rcpp::stop(univariate_message, "xy", "y");
  }
  return {n_rows, 1};
}

}  // namespace
}  // namespace plomvex

Rcpp::NumericMatrix roll_min_rss(const Rcpp::NumericVector& xx,
                                 const Rcpp::NumericVector& xy,
                                 const double& total, const double& lower,
                                 const double& upper) {
  using namespace plomvex;
  const std::pair<int, int> shape = regression_shape(xx, xy);
  const int n_rows = shape.first;
  const int n = shape.second;

  arma::cube slices = input_view(xx, n, n, n_rows);
  // Column t of xy's storage is (X'y)_t; the means want it as row t. Copied
  // element by element: one copy, and no transpose of an empty matrix (which
  // Armadillo does through a null pointer).
  arma::mat means(n_rows, n);
  const double* xy_values = xy.begin();
  for (int t = 0; t < n_rows; ++t) {
    for (int i = 0; i < n; ++i) {
      means(t, i) = xy_values[i + static_cast<std::size_t>(t) * n];
    }
  }
  check_box_and_budget(n, lower, upper, total);
  Rcpp::NumericMatrix result = new_weights(n_rows, n);
  arma::mat weights = output_view(result);
  solve_max_utility(std::move(means), std::move(slices), 1.0, total, lower,
                    upper, weights);
  min_dimnames(result, xx);
  return result;
}
