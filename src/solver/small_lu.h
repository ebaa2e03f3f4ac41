// LU factorisation with partial pivoting of small dense matrices: the
// reduced systems of the structured solve and the working-set systems of the
// shortcuts. LAPACK's call overhead is larger than the work at these sizes.
#ifndef PLOMVEX_SOLVER_SMALL_LU_H
#define PLOMVEX_SOLVER_SMALL_LU_H

#include "solver/line_memory.h"

namespace plomvex {

// LU factorisation with partial pivoting of a small dense matrix; one per
// thread.
class SmallLu {
 public:
  explicit SmallLu(int max_order);

  // The matrix to factorise, column-major with leading dimension `order`.
  double* matrix() { return lu_.data(); }

  // Factorises the `order` x `order` matrix held in matrix(); false on an
  // exactly zero pivot.
  bool factor(int order) { return factor(order, 0); }

  // Copies the `order` x `order` matrix `a` (column-major) in, factorises it
  // and solves A x = b in place. False, leaving b unsolved, on a pivot that
  // is not finite or not above shortcut_pivot_floor times the largest
  // magnitude in `a`: callers that want no doubtful solve at all.
  bool solve_guarded(const double* a, double* b, int order);

  // Takes the factors (and the order) of `other`, whose order must fit.
  void take_factors(const SmallLu& other);
  // Exchanges factors, orders and storage with `other` (no copy).
  void swap(SmallLu& other);

  // Solves A x = b, or A' x = b, in place.
  void solve(double* b) const;
  void solve_transposed(double* b) const;

  int order() const { return order_; }
  // The factors after factor(): L (unit diagonal, below) and U (on and
  // above the diagonal) of the row-exchanged matrix, column-major.
  const double* factors() const { return lu_.data(); }

 private:
  // False on a pivot not above `floor` in magnitude (a NaN pivot passes a
  // zero floor, as LAPACK lets it through).
  bool factor(int order, double floor);

  int order_ = 0;
  LineVector<double> lu_;
  LineVector<int> pivots_;
};

}  // namespace plomvex

#endif
