// The entry functions R reaches through .Call. Rcpp::compileAttributes()
// generates their routine bodies and registration in RcppExports.cpp (and
// R wrappers in R/RcppExports.R, which R/roll.R does not use: it calls the
// routines by .Call itself, so errors name the caller's call); each forwards to the
// interface layer. None draws R's random numbers, so none saves and restores
// R's generator state around the call (rng = false): that took a tenth of a
// short call.
#include "interface/routines.h"

// [[Rcpp::export(name = ".native_roll_max_mean", rng = false)]]
Rcpp::NumericMatrix roll_max_mean(const Rcpp::NumericMatrix& mu,
                                  SEXP const& sigma, SEXP const& target,
                                  const double& total, const double& lower,
                                  const double& upper) {
  return plomvex::max_mean_routine(mu, sigma, target, total, lower, upper);
}

// [[Rcpp::export(name = ".native_roll_max_utility", rng = false)]]
Rcpp::NumericMatrix roll_max_utility(const Rcpp::NumericMatrix& mu,
                                     const Rcpp::NumericVector& sigma,
                                     const double& lambda, const double& total,
                                     const double& lower, const double& upper) {
  return plomvex::max_utility_routine(mu, sigma, lambda, total, lower, upper);
}

// [[Rcpp::export(name = ".native_roll_min_rss", rng = false)]]
Rcpp::NumericMatrix roll_min_rss(const Rcpp::NumericVector& xx,
                                 const Rcpp::NumericVector& xy,
                                 const double& total, const double& lower,
                                 const double& upper) {
  return plomvex::min_rss_routine(xx, xy, total, lower, upper);
}

// [[Rcpp::export(name = ".native_roll_min_var", rng = false)]]
Rcpp::NumericMatrix roll_min_var(const Rcpp::NumericVector& sigma,
                                 SEXP const& mu, SEXP const& target,
                                 const double& total, const double& lower,
                                 const double& upper) {
  return plomvex::min_var_routine(sigma, mu, target, total, lower, upper);
}
