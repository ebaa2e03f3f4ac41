// The .Call routines. Each body follows Rcpp's wrapper protocol:
// random-number scope, argument conversion in parameter order, the entry
// function, and every C++ exception turned into an R condition.
#include "interface/routines.h"

#include "interface/plomvex.h"

RcppExport SEXP _plomvex_roll_max_mean(SEXP muSEXP, SEXP sigmaSEXP,
                                       SEXP targetSEXP, SEXP totalSEXP,
                                       SEXP lowerSEXP, SEXP upperSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type mu(muSEXP);
  Rcpp::traits::input_parameter<SEXP const&>::type sigma(sigmaSEXP);
  Rcpp::traits::input_parameter<SEXP const&>::type target(targetSEXP);
  Rcpp::traits::input_parameter<const double&>::type total(totalSEXP);
  Rcpp::traits::input_parameter<const double&>::type lower(lowerSEXP);
  Rcpp::traits::input_parameter<const double&>::type upper(upperSEXP);
  rcpp_result_gen =
      Rcpp::wrap(roll_max_mean(mu, sigma, target, total, lower, upper));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _plomvex_roll_max_utility(SEXP muSEXP, SEXP sigmaSEXP,
                                          SEXP lambdaSEXP, SEXP totalSEXP,
                                          SEXP lowerSEXP, SEXP upperSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type mu(muSEXP);
  Rcpp::traits::input_parameter<const Rcpp::NumericVector&>::type sigma(
      sigmaSEXP);
  Rcpp::traits::input_parameter<const double&>::type lambda(lambdaSEXP);
  Rcpp::traits::input_parameter<const double&>::type total(totalSEXP);
  Rcpp::traits::input_parameter<const double&>::type lower(lowerSEXP);
  Rcpp::traits::input_parameter<const double&>::type upper(upperSEXP);
  rcpp_result_gen =
      Rcpp::wrap(roll_max_utility(mu, sigma, lambda, total, lower, upper));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _plomvex_roll_min_rss(SEXP xxSEXP, SEXP xySEXP,
                                      SEXP totalSEXP, SEXP lowerSEXP,
                                      SEXP upperSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<const Rcpp::NumericVector&>::type xx(xxSEXP);
  Rcpp::traits::input_parameter<const Rcpp::NumericVector&>::type xy(xySEXP);
  Rcpp::traits::input_parameter<const double&>::type total(totalSEXP);
  Rcpp::traits::input_parameter<const double&>::type lower(lowerSEXP);
  Rcpp::traits::input_parameter<const double&>::type upper(upperSEXP);
  rcpp_result_gen = Rcpp::wrap(roll_min_rss(xx, xy, total, lower, upper));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _plomvex_roll_min_var(SEXP sigmaSEXP, SEXP muSEXP,
                                      SEXP targetSEXP, SEXP totalSEXP,
                                      SEXP lowerSEXP, SEXP upperSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<const Rcpp::NumericVector&>::type sigma(
      sigmaSEXP);
  Rcpp::traits::input_parameter<SEXP const&>::type mu(muSEXP);
  Rcpp::traits::input_parameter<SEXP const&>::type target(targetSEXP);
  Rcpp::traits::input_parameter<const double&>::type total(totalSEXP);
  Rcpp::traits::input_parameter<const double&>::type lower(lowerSEXP);
  Rcpp::traits::input_parameter<const double&>::type upper(upperSEXP);
  rcpp_result_gen =
      Rcpp::wrap(roll_min_var(sigma, mu, target, total, lower, upper));
  return rcpp_result_gen;
  END_RCPP
}
