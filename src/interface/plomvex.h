// Chief header: the four entry functions reached from R and the helpers that
// check array shapes and label results.
#ifndef PLOMVEX_INTERFACE_PLOMVEX_H
#define PLOMVEX_INTERFACE_PLOMVEX_H

#include <RcppArmadillo.h>

Rcpp::NumericMatrix roll_max_mean(const Rcpp::NumericMatrix& mu,
                                  SEXP const& sigma, SEXP const& target,
                                  const double& total, const double& lower,
                                  const double& upper);

Rcpp::NumericMatrix roll_max_utility(const Rcpp::NumericMatrix& mu,
                                     const Rcpp::NumericVector& sigma,
                                     const double& lambda, const double& total,
                                     const double& lower, const double& upper);

Rcpp::NumericMatrix roll_min_rss(const Rcpp::NumericVector& xx,
                                 const Rcpp::NumericVector& xy,
                                 const double& total, const double& lower,
                                 const double& upper);

Rcpp::NumericMatrix roll_min_var(const Rcpp::NumericVector& sigma,
                                 SEXP const& mu, SEXP const& target,
                                 const double& total, const double& lower,
                                 const double& upper);

namespace plomvex {

// Stops unless `dim` (an argument's "dim" attribute) has exactly three
// extents. The extents themselves are the caller's business.
void check_cube(SEXP const& dim, const char* name);

// Gives `result` the names of the second extent of the array `x` as column
// names, and never row names.
template <class Result, class Input>
void min_dimnames(Result& result, const Input& x) {
  Rcpp::List dimnames(Rf_getAttrib(x, R_DimNamesSymbol));
  if (dimnames.size() >= 2) {
    Rcpp::List column_only(2);
    column_only[0] = R_NilValue;
    column_only[1] = dimnames[1];
    Rf_setAttrib(result, R_DimNamesSymbol, column_only);
  }
}

// Copies the labelling attributes of the mean matrix `x` onto `result`: its
// dimnames and, for a time-series matrix, its index and class. "class" goes
// last so the object is complete before it becomes a time series. A base R
// "ts" matrix keeps its time base ("tsp"): with the class alone it would be
// a corrupt series.
template <class Result, class Input>
void xts_attr(Result& result, const Input& x) {
  static const char* const names[] = {"dimnames", "index", ".indexCLASS",
                                      ".indexTZ", "tclass", "tzone", "tsp",
                                      "class"};
  for (const char* name : names) {
    SEXP symbol = Rf_install(name);
    Rcpp::Shield<SEXP> value(Rf_getAttrib(x, symbol));
    Rf_setAttrib(result, symbol, value);
  }
}

}  // namespace plomvex

#endif
