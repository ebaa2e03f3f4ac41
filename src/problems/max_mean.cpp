// Rolling maximum mean: for each row of `mu`, the weights that maximise
// mu_t . w within the budget and the box.
#include "interface/plomvex.h"
#include "problems/covariance_input.h"
#include "solver/bordered_system.h"
#include "solver/checks.h"
#include "solver/row_procedure.h"

#include "interface/parallel_rows.h"

namespace plomvex {

class RollMaxMeanSigmaFALSE : public RcppParallel::Worker {
 public:
  const arma::mat mu;
  const int n_rows;
  const int n_cols;
  const double total;
  const arma::vec lower_vec;
  const arma::vec upper_vec;
  const arma::vec ones_vec;
  const arma::mat identity;
  const arma::mat kkt_template;
  const arma::vec rhs_template;
  arma::mat& weights;
  WorkspacePool workspaces;  // one per thread, reused by its blocks of rows

  RollMaxMeanSigmaFALSE(arma::mat mu, int n_rows, int n_cols, double total,
                        arma::vec lower_vec, arma::vec upper_vec,
                        arma::vec ones_vec, arma::mat identity,
                        arma::mat kkt_template, arma::vec rhs_template,
                        arma::mat& weights)
      : mu(std::move(mu)), n_rows(n_rows), n_cols(n_cols), total(total),
        lower_vec(std::move(lower_vec)), upper_vec(std::move(upper_vec)),
        ones_vec(std::move(ones_vec)), identity(std::move(identity)),
        kkt_template(std::move(kkt_template)),
        rhs_template(std::move(rhs_template)), weights(weights) {}

  // The means fill the first row and the first column of the weight block;
  // the right-hand side of the weight rows stays zero.
  struct RowData {
    const arma::rowvec mu_t;
    RowData(const RollMaxMeanSigmaFALSE& worker, std::size_t row)
        : mu_t(worker.mu.row(row)) {}
    void write(arma::mat& row_system, arma::vec&) const {
      for (arma::uword j = 0; j < mu_t.n_elem; ++j) row_system(0, j) = mu_t[j];
      for (arma::uword i = 0; i < mu_t.n_elem; ++i) row_system(i, 0) = mu_t[i];
    }
    bool has_nan() const { return mu_t.has_nan(); }
    // The weight block is zero outside the first row and column, so its rank
    // is at most 2 when asset 0 is free and 0 otherwise; the budget adds at
    // most 2 more. A free set of k weights needs rank k + 1: at most 3 free
    // weights with asset 0 among them, at most 1 without it. Larger free sets
    // give singular systems that rounding alone may let through.
    bool possible_free_set(std::uint32_t free_bits) const {
      const int free_count = __builtin_popcount(free_bits);
      return (free_bits & 1u) ? free_count <= 3 : free_count <= 1;
    }
    // The best vertex: the largest means at `upper`, one weight in between.
    ShortcutResult shortcut(const BoxBudget& box, Shortcut& out) const {
      return best_vertex(mu_t, box, out);
    }
    double objective(const arma::vec& w) const { return -arma::dot(mu_t, w); }
    ObjectiveTerms objective_terms() const { return {nullptr, 0, &mu_t}; }
    RequiredMean required_mean() const { return {nullptr, 0}; }
  };

  void operator()(std::size_t begin, std::size_t end) override {
    solve_rows(*this, kkt_template, rhs_template, lower_vec, upper_vec, n_cols,
               total, false, weights, begin, end, workspaces);
  }
};

}  // namespace plomvex

Rcpp::NumericMatrix roll_max_mean(const Rcpp::NumericMatrix& mu,
                                  SEXP const& sigma, SEXP const& target,
                                  const double& total, const double& lower,
                                  const double& upper) {
  using namespace plomvex;
  if (!Rf_isNull(sigma)) Rcpp::warning("'sigma' is not supported");
  if (!Rf_isNull(target)) Rcpp::warning("'target' is not supported");

  const int n_rows = mu.nrow();
  const int n = mu.ncol();
  check_n_cols(n);
  check_box_and_budget(n, lower, upper, total);

  BorderedTemplates t = build_templates(n, total, lower, upper, false);
  Rcpp::NumericMatrix result = new_weights(n_rows, n);
  arma::mat weights = output_view(result);
  {
    RollMaxMeanSigmaFALSE worker(input_view(mu), n_rows, n, total,
                                 std::move(t.lower_vec), std::move(t.upper_vec),
                                 std::move(t.ones_vec), std::move(t.identity),
                                 std::move(t.kkt_template),
                                 std::move(t.rhs_template), weights);
    parallel_rows(n_rows, worker);
  }
  xts_attr(result, mu);
  return result;
}
