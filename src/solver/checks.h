// Argument checks shared by every problem: the number of assets and the
// box-and-budget scalars.
#ifndef PLOMVEX_SOLVER_CHECKS_H
#define PLOMVEX_SOLVER_CHECKS_H

namespace plomvex {

// Largest number of assets: 4^14 active sets per row.
constexpr int max_assets = 14;

// Not NaN and no larger in magnitude than the largest finite double.
bool is_finite_value(double value);

// Stops unless 1 <= n <= max_assets.
void check_n_cols(int n);

// Stops on the first of: non-finite lower, non-finite upper, lower > upper,
// non-finite total, total outside [n * lower, n * upper].
void check_box_and_budget(int n, const double& lower, const double& upper,
                          const double& total);

}  // namespace plomvex

#endif
