/*
 * Rejects unusable scalar arguments by raising an R error through Rcpp::stop, so a check that
 * returns has passed.
 */
#include "solver/checks.h"

#include <Rcpp.h>

#include <cmath>
#include <limits>

namespace plomvex {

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
  if (!is_finite_value(lower)) Rcpp::stop("'%s' must be finite value", "lower");
  if (!is_finite_value(upper)) Rcpp::stop("'%s' must be finite value", "upper");
  // Both bounds must be known finite first: a NaN would make this comparison false and slip
  // through.
  if (lower > upper) {
    Rcpp::stop("value of 'lower' must be less than or equal to value of 'upper'");
  }
  if (!is_finite_value(total)) Rcpp::stop("'%s' must be finite value", "total");
  // The same products go into the test and the message.
  const double total_min = static_cast<double>(n) * lower;
  // With n = 4, lower = 0 and upper = 0.5 the total may run from 0 to 2, and both ends pass.
  const double total_max = static_cast<double>(n) * upper;
  if (total_min > total || total > total_max) {
    Rcpp::stop("value of 'total' must be between %f and %f", total_min,
               total_max);
  }
}

}  // namespace plomvex
