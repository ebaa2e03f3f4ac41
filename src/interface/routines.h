// The four problems as R sees them: each checks its arguments, hands views
// of R's storage to the core, and labels the weights it returns. The entry
// functions R calls (gateways.cpp) forward here.
#ifndef PLOMVEX_INTERFACE_ROUTINES_H
#define PLOMVEX_INTERFACE_ROUTINES_H

#include <Rcpp.h>

namespace plomvex {

Rcpp::NumericMatrix max_mean_routine(const Rcpp::NumericMatrix& mu, SEXP sigma,
                                     SEXP target, double total, double lower,
                                     double upper);

Rcpp::NumericMatrix min_var_routine(const Rcpp::NumericVector& sigma, SEXP mu,
                                    SEXP target, double total, double lower,
                                    double upper);

Rcpp::NumericMatrix max_utility_routine(const Rcpp::NumericMatrix& mu,
                                        const Rcpp::NumericVector& sigma,
                                        double lambda, double total,
                                        double lower, double upper);

Rcpp::NumericMatrix min_rss_routine(const Rcpp::NumericVector& xx,
                                    const Rcpp::NumericVector& xy, double total,
                                    double lower, double upper);

}  // namespace plomvex

#endif
