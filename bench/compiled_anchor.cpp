// The compiled anchor of bench/compiled_anchor.R: the same rows solved by
// compiled loops with no R in between, the speed a careful C++ user gets from
// a classical solver.
//
// - anchor_qp: quadprog's Fortran dual active-set routine qpgen2, called
//   through its address (R hands it over as an external pointer), once per
//   row. min 1/2 w'Dw - d'w with D = scale * the row's matrix and d the row's
//   linear term (if any); the budget as the one equality, then the target row
//   mu.w >= target (if any), then w >= lower and -w >= -upper. qpgen2
//   overwrites D (with its factor) and d (with the unconstrained minimum), so
//   both are copied in for every row; the constraint matrix is built once
//   (only the target column changes from row to row).
// - anchor_greedy: the maximum mean's exact answer, the greedy fill: every
//   weight at `lower`, then the largest means raised to `upper` in turn (ties
//   in column order) until the budget is spent.
#include <Rcpp.h>

#include <algorithm>
#include <vector>

namespace {

// SUBROUTINE qpgen2(dmat, dvec, fddmat, n, sol, lagr, crval, amat, bvec,
//                   fdamat, q, meq, iact, nact, iter, work, ierr)
// No character arguments, so no hidden lengths.
typedef void (*Qpgen2)(double* dmat, double* dvec, int* fddmat, int* n,
                       double* sol, double* lagr, double* crval, double* amat,
                       double* bvec, int* fdamat, int* q, int* meq, int* iact,
                       int* nact, int* iter, double* work, int* ierr);

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix anchor_qp(SEXP address, Rcpp::NumericVector dmats,
                              Rcpp::Nullable<Rcpp::NumericMatrix> linear,
                              Rcpp::Nullable<Rcpp::NumericMatrix> target_mu,
                              Rcpp::Nullable<Rcpp::NumericVector> target,
                              double scale, double total, double lower,
                              double upper) {
  Qpgen2 qpgen2 = reinterpret_cast<Qpgen2>(R_ExternalPtrAddr(address));
  if (qpgen2 == nullptr) Rcpp::stop("no address for qpgen2");
  Rcpp::IntegerVector dims = dmats.attr("dim");
  int n = dims[0];
  const int rows = dims[2];
  const bool has_linear = linear.isNotNull();
  const bool has_target = target_mu.isNotNull();
  Rcpp::NumericMatrix d_rows = has_linear ? Rcpp::NumericMatrix(linear.get())
                                          : Rcpp::NumericMatrix(0, 0);
  Rcpp::NumericMatrix mu_rows = has_target ? Rcpp::NumericMatrix(target_mu.get())
                                           : Rcpp::NumericMatrix(0, 0);
  Rcpp::NumericVector targets = has_target ? Rcpp::NumericVector(target.get())
                                           : Rcpp::NumericVector(0);
  int q = 1 + (has_target ? 1 : 0) + 2 * n;
  int meq = 1;
  const int first_box = 1 + (has_target ? 1 : 0);
  std::vector<double> amat(static_cast<std::size_t>(n) * q, 0.0);
  std::vector<double> bvec(q, 0.0);
  for (int i = 0; i < n; ++i) amat[i] = 1;
  bvec[0] = total;
  for (int i = 0; i < n; ++i) {
    amat[i + static_cast<std::size_t>(first_box + i) * n] = 1;
    bvec[first_box + i] = lower;
    amat[i + static_cast<std::size_t>(first_box + n + i) * n] = -1;
    bvec[first_box + n + i] = -upper;
  }
  const int r = std::min(n, q);
  std::vector<double> dmat(static_cast<std::size_t>(n) * n), dvec(n), sol(n),
      lagr(q), work(2 * n + r * (r + 5) / 2 + 2 * q + 1);
  std::vector<int> iact(q);
  int nact = 0, iter[2] = {0, 0}, ierr = 0;
  double crval = 0;
  Rcpp::NumericMatrix weights(rows, n);
  const double* all_d = dmats.begin();
  for (int t = 0; t < rows; ++t) {
    const double* source = all_d + static_cast<std::size_t>(t) * n * n;
    for (int k = 0; k < n * n; ++k) dmat[k] = scale * source[k];
    for (int i = 0; i < n; ++i) dvec[i] = has_linear ? d_rows(t, i) : 0.0;
    if (has_target) {
      for (int i = 0; i < n; ++i) amat[i + static_cast<std::size_t>(n)] = mu_rows(t, i);
      bvec[1] = targets[t];
    }
    ierr = 0;  // D is not factorised yet
    qpgen2(dmat.data(), dvec.data(), &n, &n, sol.data(), lagr.data(), &crval,
           amat.data(), bvec.data(), &n, &q, &meq, iact.data(), &nact, iter,
           work.data(), &ierr);
    for (int i = 0; i < n; ++i) weights(t, i) = ierr == 0 ? sol[i] : NA_REAL;
  }
  return weights;
}

// [[Rcpp::export]]
Rcpp::NumericMatrix anchor_greedy(Rcpp::NumericMatrix mu, double total,
                                  double lower, double upper) {
  const int rows = mu.nrow();
  const int n = mu.ncol();
  Rcpp::NumericMatrix weights(rows, n);
  double m[32];
  int order[32];
  const double span = upper - lower;
  for (int t = 0; t < rows; ++t) {
    for (int i = 0; i < n; ++i) m[i] = mu(t, i);
    // insertion sort of the columns by decreasing mean, ties in column order
    for (int i = 0; i < n; ++i) {
      int j = i;
      while (j > 0 && m[order[j - 1]] < m[i]) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = i;
    }
    double remaining = total - n * lower;
    for (int i = 0; i < n; ++i) weights(t, i) = lower;
    for (int k = 0; k < n && remaining > 0; ++k) {
      if (remaining >= span) {
        weights(t, order[k]) = upper;
        remaining -= span;
      } else {
        weights(t, order[k]) = lower + remaining;
        remaining = 0;
      }
    }
  }
  return weights;
}
