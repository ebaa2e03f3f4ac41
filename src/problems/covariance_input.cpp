/*
 * Pairs sigma with the n_rows x n mean matrix by checking its shape, then exposes it as a cube
 * with slice t for row t. A sigma without a "dim" attribute takes the univariate branch and
 * becomes 1 x 1 slices.
 */
#include "problems/covariance_input.h"

#include "interface/plomvex.h"
#include "solver/checks.h"

namespace plomvex {

arma::cube covariance_slices(const Rcpp::NumericVector& sigma, int n_rows,
                             int n) {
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
    return input_view(sigma, 1, 1, n_rows);
  }
  check_cube(dim, "sigma");
  const Rcpp::IntegerVector extents(dim);
  // A 60 x 3 mean matrix needs extents (3, 3, 60); rows are compared first, so (2, 2, 50) reports
  // the row mismatch.
  if (extents[2] != n_rows) {
    Rcpp::stop("number of rows in '%s' must equal the number of rows in '%s'",
               "mu", "sigma");
  }
  if (extents[1] != n) {
    Rcpp::stop("number of columns in '%s' must equal the number of columns in '%s'",
               "mu", "sigma");
  }
  if (extents[0] != extents[1]) {
    Rcpp::stop("dimensions of '%s' must be square", "sigma");
  }
  check_n_cols(n);
  return input_view(sigma, n, n, n_rows);
}

}  // namespace plomvex
