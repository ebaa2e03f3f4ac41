// Rolling maximum utility: for each row, the weights that maximise
// mu_t . w - (lambda / 2) w' Sigma_t w within the budget and the box.
#include "problems/max_utility.h"

#include "interface/plomvex.h"
#include "solver/checks.h"

namespace plomvex {

// Takes mu and sigma by value and moves them into the worker, while `weights` stays a reference,
// so the solution lands in the caller's matrix. The `false` given to build_templates must agree
// with the one RollMaxUtility passes to solve_rows.
void solve_max_utility(arma::mat mu, arma::cube sigma, double lambda,
                       double total, double lower, double upper,
                       arma::mat& weights) {
  // Both sizes come from mu alone, so sigma must already have been checked as n x n x n_rows.
  const int n_rows = static_cast<int>(mu.n_rows);
  const int n = static_cast<int>(mu.n_cols);
  BorderedTemplates t = build_templates(n, total, lower, upper, false);
  RollMaxUtility worker(std::move(mu), std::move(sigma), n_rows, n, lambda,
                        total, std::move(t.lower_vec), std::move(t.upper_vec),
                        std::move(t.ones_vec), std::move(t.identity),
                        std::move(t.kkt_template), std::move(t.rhs_template),
                        weights);
  parallel_rows(n_rows, worker);
}

}  // namespace plomvex

Rcpp::NumericMatrix roll_max_utility(const Rcpp::NumericMatrix& mu,
                                     const Rcpp::NumericVector& sigma,
                                     const double& lambda, const double& total,
                                     const double& lower, const double& upper) {
  using namespace plomvex;
  const int n_rows = mu.nrow();
  const int n = mu.ncol();
  arma::cube slices = covariance_slices(sigma, n_rows, n);
  // Only values below zero are refused, so -0 passes.
  if (!is_finite_value(lambda) || lambda < 0) {
    // NaN < 0 is false, so the sign test alone would let NaN through. Zero is accepted and sends
    // each row to the best-vertex shortcut.
    Rcpp::stop("'%s' must be non-negative finite value", "lambda");
  }
  check_box_and_budget(n, lower, upper, total);
  Rcpp::NumericMatrix result = new_weights(n_rows, n);
  // Shares memory with `result`, which is why `result` can be labelled and returned without
  // copying the weights back.
  arma::mat weights = output_view(result);
  solve_max_utility(input_view(mu), std::move(slices), lambda, total, lower,
                    upper, weights);
  xts_attr(result, mu);
  return result;
}
