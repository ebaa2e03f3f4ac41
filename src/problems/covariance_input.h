// Reading an array of n x n matrices (one slice per row) from R storage.
#ifndef PLOMVEX_PROBLEMS_COVARIANCE_INPUT_H
#define PLOMVEX_PROBLEMS_COVARIANCE_INPUT_H

#include <RcppArmadillo.h>

namespace plomvex {

// `sigma` paired with a mean matrix of n_rows x n: either an array of extents
// (n, n, n_rows) or, when n is 1, a plain vector of n_rows variances. Stops
// with the first failing shape check (messages name "mu" and "sigma").
arma::cube covariance_slices(const Rcpp::NumericVector& sigma, int n_rows,
                             int n);

// Read-only n x m view of slice t of `cube`, without copying it and without
// the cube's lazily built slice objects.
inline const arma::mat slice_view(const arma::cube& cube, arma::uword t) {
  return arma::mat(const_cast<double*>(cube.slice_memptr(t)), cube.n_rows,
                   cube.n_cols, false, true);
}

}  // namespace plomvex

#endif
