/*
 * Builds the matrix and right-hand side that rows start from: symmetric ones tie the weights to
 * the budget and bound rows, zeros fill the rest.
 */
#include "solver/bordered_system.h"

namespace plomvex {

RowSetup make_row_setup(int n, double total, double lower, double upper,
                        bool target_row, double missing) {
  const arma::uword size = static_cast<arma::uword>(n);
  const arma::uword order = 3 * size + (target_row ? 2 : 1);
  RowSetup setup{{n, total, lower, upper}, target_row, {}, {}, missing};
  arma::mat& kkt = setup.kkt_template;
  arma::vec& rhs = setup.rhs_template;
  kkt.zeros(order, order);
  rhs.zeros(order);
  if (size == 0) return setup;

  const arma::uword budget = size;
  for (arma::uword i = 0; i < size; ++i) kkt(budget, i) = kkt(i, budget) = 1;
  rhs(budget) = total;

  // Bound rows follow the budget row (and the target row, when there is one).
  const arma::uword first_lower = size + (target_row ? 2 : 1);
  // With n = 3 and a target row, the budget sits at 3, the target at 4, lower bounds at 5 to 7 and
  // upper bounds at 8 to 10, filling order 11.
  const arma::uword first_upper = first_lower + size;
  for (arma::uword i = 0; i < size; ++i) {
    kkt(first_lower + i, i) = kkt(i, first_lower + i) = 1;
    kkt(first_upper + i, i) = kkt(i, first_upper + i) = 1;
    rhs(first_lower + i) = lower;
    rhs(first_upper + i) = upper;
  }
  return setup;
}

}  // namespace plomvex
