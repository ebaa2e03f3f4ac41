// The bordered (KKT) system shared by every problem. Positions 0..n-1 are the
// weights, n the budget row, then (with a target) the target row, then the n
// lower-bound rows and the n upper-bound rows. Each row type writes its data
// into the weight block (and sometimes the right-hand side) of a copy of the
// template.
#ifndef PLOMVEX_SOLVER_BORDERED_SYSTEM_H
#define PLOMVEX_SOLVER_BORDERED_SYSTEM_H

#include "solver/armadillo.h"

namespace plomvex {

// Largest number of assets: 4^14 active sets per row, and masks of 2n + 1
// optional rows fit 32 bits.
constexpr int max_assets = 14;

// The constraints every row shares: weights sum to `total` and lie in
// [lower, upper].
struct BoxBudget {
  int n;
  double total;
  double lower;
  double upper;

  // Only one point is feasible: the box is a point or the budget sits at a
  // corner of it.
  bool single_point() const {
    return lower == upper || total == n * lower || total == n * upper;
  }
};

// What every row of one call shares: its constraints, the bordered system
// and right-hand side before the row's data is written in, and the value a
// row without a solution gets in each of its cells.
struct RowSetup {
  BoxBudget box;
  bool target_row;
  arma::mat kkt_template;
  arma::vec rhs_template;
  double missing;
};

// The setup for n assets; with `target_row` the target row sits at position
// n + 1 and stays zero (each row writes its means there).
RowSetup make_row_setup(int n, double total, double lower, double upper,
                        bool target_row, double missing);

}  // namespace plomvex

#endif
