// The worker for maximum mean-variance utility, also used with lambda = 1 by
// the constrained regression on cross-products.
#ifndef PLOMVEX_PROBLEMS_MAX_UTILITY_H
#define PLOMVEX_PROBLEMS_MAX_UTILITY_H

#include "problems/covariance_input.h"
#include "solver/bordered_system.h"
#include "solver/row_procedure.h"

#include "interface/parallel_rows.h"

namespace plomvex {

class RollMaxUtility : public RcppParallel::Worker {
 public:
  const arma::mat mu;
  const arma::cube sigma;
  const int n_rows;
  const int n_cols;
  const double lambda;
  const double total;
  const arma::vec lower_vec;
  const arma::vec upper_vec;
  const arma::vec ones_vec;
  const arma::mat identity;
  const arma::mat kkt_template;
  const arma::vec rhs_template;
  arma::mat& weights;
  WorkspacePool workspaces;  // one per thread, reused by its blocks of rows

  RollMaxUtility(arma::mat mu, arma::cube sigma, int n_rows, int n_cols,
                 double lambda, double total, arma::vec lower_vec,
                 arma::vec upper_vec, arma::vec ones_vec, arma::mat identity,
                 arma::mat kkt_template, arma::vec rhs_template,
                 arma::mat& weights)
      : mu(std::move(mu)), sigma(std::move(sigma)), n_rows(n_rows),
        n_cols(n_cols), lambda(lambda), total(total),
        lower_vec(std::move(lower_vec)), upper_vec(std::move(upper_vec)),
        ones_vec(std::move(ones_vec)), identity(std::move(identity)),
        kkt_template(std::move(kkt_template)),
        rhs_template(std::move(rhs_template)), weights(weights) {}

  // Stationarity of the utility: lambda Sigma_t w + (multipliers) = mu_t, so
  // the weight block is lambda Sigma_t and the weight rows' right-hand side
  // is mu_t. Candidates compete on the negated utility.
  struct RowData {
    const arma::mat sigma_t;
    const arma::rowvec mu_t;
    const double lambda;
    RowData(const RollMaxUtility& worker, std::size_t row)
        : sigma_t(slice_view(worker.sigma, row)), mu_t(worker.mu.row(row)),
          lambda(worker.lambda) {}
    void write(arma::mat& row_system, arma::vec& row_rhs) const {
      const arma::uword n = mu_t.n_elem;
      for (arma::uword j = 0; j < n; ++j) {
        for (arma::uword i = 0; i < n; ++i) {
          row_system(i, j) = lambda * sigma_t(i, j);
        }
        row_rhs[j] = mu_t[j];
      }
    }
    bool possible_free_set(std::uint32_t) const { return true; }
    bool has_nan() const { return sigma_t.has_nan() || mu_t.has_nan(); }
    // Without risk aversion only the mean counts: the best vertex wins.
    ShortcutResult shortcut(const BoxBudget& box, Shortcut& out) const {
      return lambda == 0
                 ? best_vertex(mu_t, box, out)
                 : convex_optimum(lambda * sigma_t, mu_t.t(), box, nullptr, 0, out);
    }
    double objective(const arma::vec& w) const {
      const double quadratic = arma::as_scalar(w.t() * sigma_t * w);
      return (0.5 * lambda) * quadratic - arma::dot(mu_t, w);
    }
    ObjectiveTerms objective_terms() const { return {&sigma_t, 0.5 * lambda, &mu_t}; }
    RequiredMean required_mean() const { return {nullptr, 0}; }
  };

  void operator()(std::size_t begin, std::size_t end) override {
    solve_rows(*this, kkt_template, rhs_template, lower_vec, upper_vec, n_cols,
               total, false, weights, begin, end, workspaces);
  }
};

// Shared tail of the two drivers, once the box and budget are checked:
// builds the templates and solves every row into `weights` (n_rows x n).
void solve_max_utility(arma::mat mu, arma::cube sigma, double lambda,
                       double total, double lower, double upper,
                       arma::mat& weights);

}  // namespace plomvex

#endif
