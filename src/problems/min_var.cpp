// Rolling minimum variance: for each slice of `sigma`, the weights that
// minimise w' Sigma_t w within the budget and the box, optionally with the
// portfolio mean mu_t . w at least target[t].
#include "interface/plomvex.h"
#include "problems/covariance_input.h"
#include "solver/bordered_system.h"
#include "solver/checks.h"
#include "solver/row_procedure.h"

#include "interface/parallel_rows.h"

namespace plomvex {

// Worker for the problem without a target. Threads share its inputs as const members; RowData
// picks out what one row needs, and solve_rows asks it for the system, the shortcut and the
// objective.
class RollMinVarMuFALSE : public RcppParallel::Worker {
 public:
  const arma::cube sigma;
  const int n_rows;
  const int n_cols;
  const double total;
  const arma::vec lower_vec;
  const arma::vec upper_vec;
  const arma::vec ones_vec;
  const arma::mat identity;
  const arma::mat kkt_template;
  const arma::vec rhs_template;
  // Refers to the caller's view of the R result, which must outlive the worker.
  arma::mat& weights;
  WorkspacePool workspaces;  // one per thread, reused by its blocks of rows

  // Inside the initialisers' parentheses the names mean the parameters, not the members. Nothing
  // is checked here, so the sizes must already agree.
  RollMinVarMuFALSE(arma::cube sigma, int n_rows, int n_cols, double total,
                    arma::vec lower_vec, arma::vec upper_vec,
                    arma::vec ones_vec, arma::mat identity,
                    arma::mat kkt_template, arma::vec rhs_template,
                    arma::mat& weights)
      : sigma(std::move(sigma)), n_rows(n_rows), n_cols(n_cols), total(total),
        lower_vec(std::move(lower_vec)), upper_vec(std::move(upper_vec)),
        ones_vec(std::move(ones_vec)), identity(std::move(identity)),
        kkt_template(std::move(kkt_template)),
        rhs_template(std::move(rhs_template)), weights(weights) {}

  // The weight block is Sigma_t itself (not 2 Sigma_t); the right-hand side
  // of the weight rows stays zero.
  struct RowData {
    // Points into the worker's cube, so a RowData must not outlive its worker.
    const arma::mat sigma_t;
    RowData(const RollMinVarMuFALSE& worker, std::size_t row)
        : sigma_t(slice_view(worker.sigma, row)) {}
    void write(arma::mat& row_system, arma::vec&) const {
      // Stationarity is 2 Sigma_t w + (multipliers) = 0; halving it only rescales the multipliers.
      // With Sigma_t = diag(1, 3), a total of 1 and no bound active, w is (0.75, 0.25) for either
      // scaling. The block needs n >= 1, as n_rows - 1 is unsigned.
      row_system.submat(0, 0, sigma_t.n_rows - 1, sigma_t.n_cols - 1) = sigma_t;
    }
    // Sigma_t can have full rank, so no free set is ruled out by its size, unlike in the maximum
    // mean problem.
    bool possible_free_set(std::uint32_t) const { return true; }
    // R stores a missing double as a NaN, so NA counts here; infinities do not.
    bool has_nan() const { return sigma_t.has_nan(); }
    ShortcutResult shortcut(const BoxBudget& box, Shortcut& out) const {
      const arma::vec no_linear_term(box.n, arma::fill::zeros);
      return convex_optimum(sigma_t, no_linear_term, box, nullptr, 0, out);
    }
    double objective(const arma::vec& w) const {
      return arma::as_scalar(w.t() * sigma_t * w);
    }
    // The same function as objective() in parts: factor 1 on the quadratic form and no linear
    // term. Change the two together, or candidates would be scored on different scales.
    ObjectiveTerms objective_terms() const { return {&sigma_t, 1, nullptr}; }
    RequiredMean required_mean() const { return {nullptr, 0}; }
  };

  // Handles rows [begin, end). The `false` says there is no target row and must match the
  // templates built in min_var_no_target.
  void operator()(std::size_t begin, std::size_t end) override {
    solve_rows(*this, kkt_template, rhs_template, lower_vec, upper_vec, n_cols,
               total, false, weights, begin, end, workspaces);
  }
};

// Worker for the problem with a floor on the portfolio mean. It differs from RollMinVarMuFALSE in
// the extra target row of the system and in the required mean that shortcut and required_mean hand
// on.
class RollMinVarMuTRUE : public RcppParallel::Worker {
 public:
  const arma::cube sigma;
  const arma::mat mu;
  const int n_rows;
  const int n_cols;
  const double total;
  // One target per row, read by the same row index as mu and the slices of sigma.
  const arma::vec target_vec;
  const arma::vec lower_vec;
  const arma::vec upper_vec;
  const arma::vec ones_vec;
  const arma::mat identity;
  const arma::mat kkt_template;
  const arma::vec rhs_template;
  arma::mat& weights;
  WorkspacePool workspaces;  // one per thread, reused by its blocks of rows

  RollMinVarMuTRUE(arma::cube sigma, arma::mat mu, int n_rows, int n_cols,
                   double total, arma::vec target_vec, arma::vec lower_vec,
                   arma::vec upper_vec, arma::vec ones_vec, arma::mat identity,
                   arma::mat kkt_template, arma::vec rhs_template,
                   arma::mat& weights)
      : sigma(std::move(sigma)), mu(std::move(mu)), n_rows(n_rows),
        n_cols(n_cols), total(total), target_vec(std::move(target_vec)),
        lower_vec(std::move(lower_vec)), upper_vec(std::move(upper_vec)),
        ones_vec(std::move(ones_vec)), identity(std::move(identity)),
        kkt_template(std::move(kkt_template)),
        rhs_template(std::move(rhs_template)), weights(weights) {}

  // Sigma_t fills the weight block; the target row (position n + 1) holds
  // mu_t and the row's target. Leaving it out of a mask lets the mean float,
  // and the required mean keeps it at or above the target either way.
  struct RowData {
    const arma::mat sigma_t;
    const arma::rowvec mu_t;
    const double target_t;
    RowData(const RollMinVarMuTRUE& worker, std::size_t row)
        : sigma_t(slice_view(worker.sigma, row)), mu_t(worker.mu.row(row)),
          target_t(worker.target_vec[row]) {}
    void write(arma::mat& row_system, arma::vec& row_rhs) const {
      const arma::uword n = mu_t.n_elem;
      row_system.submat(0, 0, n - 1, n - 1) = sigma_t;
      // The row states mu_t . w = target_t; the mirrored column brings that constraint's
      // multiplier into the stationarity rows, so both are needed. With n = 3 the weights use
      // positions 0 to 2 and the target uses 4.
      for (arma::uword i = 0; i < n; ++i) {
        row_system(n + 1, i) = mu_t[i];
        row_system(i, n + 1) = mu_t[i];
      }
      row_rhs[n + 1] = target_t;
    }
    bool possible_free_set(std::uint32_t) const { return true; }
    // A NaN in the covariances, the means or the target is enough to flag the row.
    bool has_nan() const {
      return sigma_t.has_nan() || mu_t.has_nan() || std::isnan(target_t);
    }
    ShortcutResult shortcut(const BoxBudget& box, Shortcut& out) const {
      // Reachability is settled before optimising. With means (0.01, 0.03), a box of [0, 1] and a
      // total of 1, no portfolio has a mean above 0.03, so a target of 0.05 has no solution.
      if (target_out_of_reach(mu_t, target_t, box, out)) return ShortcutResult::no_solution;
      const arma::vec no_linear_term(box.n, arma::fill::zeros);
      return convex_optimum(sigma_t, no_linear_term, box, &mu_t, target_t, out);
    }
    // Variance alone is scored. The mean is a constraint, so a candidate below the target has to
    // be rejected through required_mean, not by its score.
    double objective(const arma::vec& w) const {
      return arma::as_scalar(w.t() * sigma_t * w);
    }
    ObjectiveTerms objective_terms() const { return {&sigma_t, 1, nullptr}; }
    // Holds a pointer to this object's mu_t, so it is valid only while the RowData lives.
    RequiredMean required_mean() const { return {&mu_t, target_t}; }
  };

  void operator()(std::size_t begin, std::size_t end) override {
    // `true` announces the target row and must match the templates built in min_var_target;
    // write() relies on position n + 1 existing.
    solve_rows(*this, kkt_template, rhs_template, lower_vec, upper_vec, n_cols,
               total, true, weights, begin, end, workspaces);
  }
};

namespace {

Rcpp::NumericMatrix min_var_no_target(const Rcpp::NumericVector& sigma,
                                      const double& total, const double& lower,
                                      const double& upper) {
  SEXP dim = Rf_getAttrib(sigma, R_DimSymbol);
  // With no mu to compare against, sigma alone supplies the sizes. A plain vector of variances is
  // therefore stopped here, and a single asset needs extents (1, 1, n_rows).
  check_cube(dim, "sigma");
  const Rcpp::IntegerVector extents(dim);
  const int n_rows = extents[2];
  const int n = extents[1];
  if (extents[0] != extents[1]) {
    Rcpp::stop("dimensions of '%s' must be square", "sigma");
  }
  check_n_cols(n);
  check_box_and_budget(n, lower, upper, total);

  arma::cube slices = input_view(sigma, n, n, n_rows);
  BorderedTemplates t = build_templates(n, total, lower, upper, false);
  Rcpp::NumericMatrix result = new_weights(n_rows, n);
  arma::mat weights = output_view(result);
  {
    // The inner block destroys the worker and its workspaces before the result is labelled.
    RollMinVarMuFALSE worker(std::move(slices), n_rows, n, total,
                             std::move(t.lower_vec), std::move(t.upper_vec),
                             std::move(t.ones_vec), std::move(t.identity),
                             std::move(t.kkt_template),
                             std::move(t.rhs_template), weights);
    parallel_rows(n_rows, worker);
  }
  min_dimnames(result, sigma);
  return result;
}

Rcpp::NumericMatrix min_var_target(const Rcpp::NumericVector& sigma,
                                   SEXP const& mu_arg, SEXP const& target_arg,
                                   const double& total, const double& lower,
                                   const double& upper) {
  // Converted here, in parameter order, by the same rules as the routine
  // arguments.
  const Rcpp::NumericMatrix mu(mu_arg);
  // Integer input is coerced into new double storage that these locals keep protected, so mu and
  // target must outlive the views given to the worker.
  const Rcpp::NumericVector target(target_arg);
  const int n_rows = mu.nrow();
  const int n = mu.ncol();
  // Targets are not recycled: a single value for 60 rows of means is refused.
  if (target.size() != n_rows) {
    Rcpp::stop("number of rows in '%s' must equal the number of rows in '%s'",
               "mu", "target");
  }
  arma::cube slices = covariance_slices(sigma, n_rows, n);
  check_box_and_budget(n, lower, upper, total);

  // Built once and shared by all rows; `true` makes room for the target row that RowData::write
  // fills in.
  BorderedTemplates t = build_templates(n, total, lower, upper, true);
  Rcpp::NumericMatrix result = new_weights(n_rows, n);
  arma::mat weights = output_view(result);
  {
    RollMinVarMuTRUE worker(std::move(slices), input_view(mu), n_rows, n,
                            total, input_view(target),
                            std::move(t.lower_vec), std::move(t.upper_vec),
                            std::move(t.ones_vec), std::move(t.identity),
                            std::move(t.kkt_template),
                            std::move(t.rhs_template), weights);
    parallel_rows(n_rows, worker);
  }
  xts_attr(result, mu);
  return result;
}

}  // namespace
}  // namespace plomvex

// Chooses the problem by which optional arguments are NULL: neither gives plain minimum variance,
// both give the version with a target.
Rcpp::NumericMatrix roll_min_var(const Rcpp::NumericVector& sigma,
                                 SEXP const& mu, SEXP const& target,
                                 const double& total, const double& lower,
                                 const double& upper) {
  const bool has_mu = !Rf_isNull(mu);
  const bool has_target = !Rf_isNull(target);
  if (has_mu != has_target) {
    Rcpp::stop("requires both '%s' and 'target'", "mu");
  }
  // The flags are equal from here on, so testing has_mu settles both.
  if (!has_mu) return plomvex::min_var_no_target(sigma, total, lower, upper);
  return plomvex::min_var_target(sigma, mu, target, total, lower, upper);
}
