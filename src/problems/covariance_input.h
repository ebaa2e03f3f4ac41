// Reading the inputs from R storage (an array of n x n matrices has one
// slice per row) and writing the weights into it, without copies.
#ifndef PLOMVEX_PROBLEMS_COVARIANCE_INPUT_H
#define PLOMVEX_PROBLEMS_COVARIANCE_INPUT_H

#include <RcppArmadillo.h>

namespace plomvex {

// `sigma` paired with a mean matrix of n_rows x n: either an array of extents
// (n, n, n_rows) or, when n is 1, a plain vector of n_rows variances. Stops
// with the first failing shape check (messages name "mu" and "sigma"). The
// cube is a read-only view of R's storage (input_view).
arma::cube covariance_slices(const Rcpp::NumericVector& sigma, int n_rows,
                             int n);

// Read-only views of R's storage, which stays protected for the whole call:
// the workers read every row from where R keeps it, and no copy of the input
// is made. Nothing writes through them (the workers hold them const).
inline arma::mat input_view(const Rcpp::NumericMatrix& x) {
  return arma::mat(const_cast<double*>(x.begin()), x.nrow(), x.ncol(), false, true);
}
inline arma::vec input_view(const Rcpp::NumericVector& x) {
  return arma::vec(const_cast<double*>(x.begin()), x.size(), false, true);
}
inline arma::cube input_view(const Rcpp::NumericVector& x, int n_rows, int n_cols,
                             int n_slices) {
  return arma::cube(const_cast<double*>(x.begin()), n_rows, n_cols, n_slices, false,
                    true);
}

// The R matrix of weights a call returns, left unfilled: every row writes
// all of its cells (its weights or NA), so a fill would be one more pass over
// the result in the calling thread alone, and the first touch of its pages
// falls to the threads that solve the rows.
inline Rcpp::NumericMatrix new_weights(int n_rows, int n_cols) {
  return Rcpp::no_init_matrix(n_rows, n_cols);
}

// The weights go straight into the R matrix the call returns: `result` must
// outlive the view.
inline arma::mat output_view(Rcpp::NumericMatrix& result) {
  return arma::mat(result.begin(), result.nrow(), result.ncol(), false, true);
}

// Read-only n x m view of slice t of `cube`, without copying it and without
// the cube's lazily built slice objects.
inline const arma::mat slice_view(const arma::cube& cube, arma::uword t) {
  return arma::mat(const_cast<double*>(cube.slice_memptr(t)), cube.n_rows,
                   cube.n_cols, false, true);
}

}  // namespace plomvex

#endif
