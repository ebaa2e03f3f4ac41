// LAPACK's Fortran routines take hidden string lengths.
#define USE_FC_LEN_T
#include "solver/reduced_solve.h"

#include <R_ext/Lapack.h>

#include <cmath>
#include <limits>

#ifndef FCONE
#define FCONE
#endif

namespace plomvex {

DenseSolver::DenseSolver(int max_order)
    : matrix_(static_cast<std::size_t>(max_order) * max_order),
      rhs_(max_order),
      work_(4 * static_cast<std::size_t>(max_order)),
      pivots_(max_order + 2),
      iwork_(max_order) {}

bool DenseSolver::factor(int order) {
  const char norm = '1';
  int info = 0;
  order_ = order;
  norm_ = F77_CALL(dlange)(&norm, &order, &order, matrix_.data(), &order,
                           work_.data() FCONE);
  F77_CALL(dgetrf)(&order, &order, matrix_.data(), &order, pivots_.data(), &info);
  return info == 0;
}

void DenseSolver::solve_factored(double* columns, int count) const {
  const char trans = 'N';
  int info = 0;
  F77_CALL(dgetrs)(&trans, &order_, &count, matrix_.data(), &order_,
                   pivots_.data(), columns, &order_, &info FCONE);
}

bool DenseSolver::factor_and_solve(int order) {
  if (!factor(order)) return false;
  solve_factored(rhs_.data(), 1);
  return true;
}

double DenseSolver::reciprocal_condition() const {
  const char norm = '1';
  int info = 0;
  double rcond = 0;
  F77_CALL(dgecon)(&norm, &order_, matrix_.data(), &order_, &norm_, &rcond,
                   work_.data(), iwork_.data(), &info FCONE);
  return info == 0 ? rcond : 0;
}

bool ReducedSolver::solve(const double* system, int ld, const double* rhs,
                          const unsigned* kept, int order) {
  double* matrix = dense_.matrix();
  double* right = dense_.rhs();
  for (int col = 0; col < order; ++col) {
    const double* source = system + static_cast<std::size_t>(kept[col]) * ld;
    double* target = matrix + static_cast<std::size_t>(col) * order;
    for (int row = 0; row < order; ++row) target[row] = source[kept[row]];
    right[col] = rhs[kept[col]];
  }
  return dense_.factor_and_solve(order);
}

bool ReducedSolver::condition_ok() const {
  const double rcond = dense_.reciprocal_condition();
  return !std::isnan(rcond) && rcond >= std::numeric_limits<double>::epsilon();
}

}  // namespace plomvex
