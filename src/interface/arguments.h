// Argument checks and shapes: everything that stops a call with a message
// naming an R argument. Every check runs before any row is solved.
#ifndef PLOMVEX_INTERFACE_ARGUMENTS_H
#define PLOMVEX_INTERFACE_ARGUMENTS_H

#include <Rcpp.h>

#include <utility>

namespace plomvex {

// Stops unless `dim` (an argument's "dim" attribute) has exactly three
// extents. The extents themselves are the caller's business.
void check_cube(SEXP const& dim, const char* name);

// Not NaN and no larger in magnitude than the largest finite double.
bool is_finite_value(double value);

// Stops unless 1 <= n <= max_assets.
void check_n_cols(int n);

// Stops on the first of: non-finite lower, non-finite upper, lower > upper,
// non-finite total, total outside [n * lower, n * upper].
void check_box_and_budget(int n, const double& lower, const double& upper,
                          const double& total);

// Stops unless lambda is finite and not below zero.
void check_lambda(double lambda);

// `sigma` paired with a mean matrix of n_rows x n: either an array of extents
// (n, n, n_rows) or, when n is 1, a plain vector of n_rows variances. Stops
// with the first failing shape check (messages name "mu" and "sigma").
void check_covariances(const Rcpp::NumericVector& sigma, int n_rows, int n);

// The shapes of the cross-products of the regression: arrays of extents
// (n, n, n_rows) and (n, 1, n_rows), or for one regressor plain vectors (or
// arrays of extents (1, 1, n_rows)). Stops on the first failing check;
// returns (n_rows, n).
std::pair<int, int> regression_shape(const Rcpp::NumericVector& xx,
                                     const Rcpp::NumericVector& xy);

}  // namespace plomvex

#endif
