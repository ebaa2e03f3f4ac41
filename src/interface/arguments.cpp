/*
 * Validates the shapes and numbers of a call, throwing through Rcpp::stop at the first failing
 * test, so a normal return means the tests passed. The two shape checks read a missing dim
 * attribute as the one-column vector form, and otherwise require a cube before they index its
 * extents. check_covariances compares against row and column counts the caller already has, while
 * regression_shape derives both from its inputs and returns them. No state is kept between calls.
 */
#include "interface/arguments.h"

#include "solver/bordered_system.h"  // max_assets

#include <cmath>
#include <limits>
#include <utility>

namespace plomvex {

void check_cube(SEXP const& dim, const char* name) {
  if (Rf_isNull(dim) || Rf_length(dim) != 3) {
    Rcpp::stop("'%s' must be cube", name);
  }
}

// Infinity fails the second test, as it exceeds the largest finite double.
bool is_finite_value(double value) {
  return !std::isnan(value) &&
         std::fabs(value) <= std::numeric_limits<double>::max();
}

void check_n_cols(int n) {
  if (n < 1 || n > max_assets) {
    Rcpp::stop("value of '%s' must be between %d and %d", "n_cols", 1,
               max_assets);
  }
}

void check_box_and_budget(int n, const double& lower, const double& upper,
                          const double& total) {
  // Finiteness comes before the comparison: a NaN bound would make lower > upper false and pass
  // it.
  if (!is_finite_value(lower)) Rcpp::stop("'%s' must be finite value", "lower");
  if (!is_finite_value(upper)) Rcpp::stop("'%s' must be finite value", "upper");
  if (lower > upper) {
    Rcpp::stop("value of 'lower' must be less than or equal to value of 'upper'");
  }
  if (!is_finite_value(total)) Rcpp::stop("'%s' must be finite value", "total");
  // The same products go into the test and the message.
  const double total_min = static_cast<double>(n) * lower;
  // With n = 4, lower = 0 and upper = 0.2 the reachable sums run from 0 to 0.8, so total = 1
  // stops; upper = 0.25 just admits it, since both ends are allowed and no tolerance is added.
  const double total_max = static_cast<double>(n) * upper;
  if (total_min > total || total > total_max) {
    Rcpp::stop("value of 'total' must be between %f and %f", total_min,
               total_max);
  }
}

void check_lambda(double lambda) {
  // Only values below zero are refused, so -0 passes.
  if (!is_finite_value(lambda) || lambda < 0) {
    Rcpp::stop("'%s' must be non-negative finite value", "lambda");
  }
}

void check_covariances(const Rcpp::NumericVector& sigma, int n_rows, int n) {
  SEXP dim = Rf_getAttrib(sigma, R_DimSymbol);
  if (Rf_isNull(dim)) {
    if (n != 1) {
      Rcpp::stop("number of columns in '%s' must be one for univariate '%s'",
                 "mu", "sigma");
    }
    if (sigma.size() != n_rows) {
      Rcpp::stop("number of rows in '%s' must equal the number of rows in '%s'",
                 "mu", "sigma");
    }
    return;
  }
  check_cube(dim, "sigma");
  const int* extents = INTEGER(dim);  // R stores every dim as integers
  if (extents[2] != n_rows) {
    Rcpp::stop("number of rows in '%s' must equal the number of rows in '%s'",
               "mu", "sigma");
  }
  // Once this and the squareness test pass, the array holds n * n values for each of the n_rows
  // rows.
  if (extents[1] != n) {
    Rcpp::stop("number of columns in '%s' must equal the number of columns in '%s'",
               "mu", "sigma");
  }
  if (extents[0] != extents[1]) {
    Rcpp::stop("dimensions of '%s' must be square", "sigma");
  }
  check_n_cols(n);
}

namespace {

const char* const rows_message =
    "number of rows in '%s' must equal the number of rows in '%s'";
const char* const univariate_message =
    "number of columns in '%s' must be one for univariate '%s'";

}  // namespace

std::pair<int, int> regression_shape(const Rcpp::NumericVector& xx,
                                     const Rcpp::NumericVector& xy) {
  SEXP xx_dim = Rf_getAttrib(xx, R_DimSymbol);
  SEXP xy_dim = Rf_getAttrib(xy, R_DimSymbol);

  // Two arrays take this branch even for one regressor; if either lacks dims, the code below
  // accepts n = 1 only.
  if (!Rf_isNull(xx_dim) && !Rf_isNull(xy_dim)) {
    check_cube(xx_dim, "xx");
    check_cube(xy_dim, "xy");
    const int* xx_extents = INTEGER(xx_dim);
    const int* xy_extents = INTEGER(xy_dim);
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
  // xx fixes the row count, by its length or third extent, and xy is then held to it. The forms
  // can be mixed: a vector of 250 values with an array of extents (1, 1, 250) returns (250, 1).
  if (Rf_isNull(xx_dim)) {
    n_rows = static_cast<int>(xx.size());
  } else {
    check_cube(xx_dim, "xx");
    const int* xx_extents = INTEGER(xx_dim);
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
    const int* xy_extents = INTEGER(xy_dim);
    if (xy_extents[0] != 1) Rcpp::stop(univariate_message, "xy", "xx");
    if (xy_extents[2] != n_rows) Rcpp::stop(rows_message, "xy", "xx");
    if (xy_extents[1] != 1) Rcpp::stop(univariate_message, "xy", "y");
  }
  return {n_rows, 1};
}

}  // namespace plomvex
