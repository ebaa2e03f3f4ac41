// The bordered (KKT) system shared by every problem. Positions 0..n-1 are the
// weights, n the budget row, then (with a target) the target row, then the n
// lower-bound rows and the n upper-bound rows. Each worker writes its row's
// data into the weight block (and sometimes the right-hand side).
#ifndef PLOMVEX_SOLVER_BORDERED_SYSTEM_H
#define PLOMVEX_SOLVER_BORDERED_SYSTEM_H

#include <RcppArmadillo.h>

namespace plomvex {

// Candidates may leave the box by this much (the square root of the double
// machine epsilon).
constexpr double feasibility_tol = 1.4901161193847656e-08;

struct BorderedTemplates {
  arma::vec lower_vec;
  arma::vec upper_vec;
  arma::vec ones_vec;
  arma::mat identity;
  arma::mat kkt_template;
  arma::vec rhs_template;
};

// Builds the templates for n assets; with `target_row` the target row sits
// at position n + 1 and stays zero (each row writes its means there).
BorderedTemplates build_templates(int n, double total, double lower,
                                  double upper, bool target_row);

}  // namespace plomvex

#endif
