// Solving the reduced system of one active set. The system is solved as a
// general dense square system: LU with partial pivoting and a 1-norm
// reciprocal condition estimate. The solve counts only when the
// factorisation succeeds and the estimate is at least the double machine
// epsilon: no approximate solution is ever attempted.
#ifndef PLOMVEX_SOLVER_REDUCED_SOLVE_H
#define PLOMVEX_SOLVER_REDUCED_SOLVE_H

#include <vector>

namespace plomvex {

// A dense LU solver with its own buffers; one per thread.
class DenseSolver {
 public:
  explicit DenseSolver(int max_order);

  // Factorises the `order` x `order` system held in matrix() and solves for
  // the right-hand side held in rhs(). Returns false when the factorisation
  // meets an exactly zero pivot.
  bool factor_and_solve(int order);

  // Factorises the `order` x `order` system held in matrix(); false on an
  // exactly zero pivot.
  bool factor(int order);

  // Solves the factorised system for `count` right-hand sides held
  // column-major in `columns` (overwritten by the solutions).
  void solve_factored(double* columns, int count) const;

  // The 1-norm reciprocal condition estimate of the last factorised system
  // (0 when the estimate fails).
  double reciprocal_condition() const;

  double* matrix() { return matrix_.data(); }
  double* rhs() { return rhs_.data(); }
  const double* solution() const { return rhs_.data(); }

 private:
  int order_ = 0;
  double norm_ = 0;
  std::vector<double> matrix_;
  std::vector<double> rhs_;
  mutable std::vector<double> work_;
  std::vector<int> pivots_;
  mutable std::vector<int> iwork_;
};

class ReducedSolver {
 public:
  explicit ReducedSolver(int max_order) : dense_(max_order) {}

  // Solves system(kept, kept) x = rhs(kept) for the `order` positions in
  // `kept`, where `system` is column-major with leading dimension `ld`.
  // Returns false when the factorisation fails; whether the solve counts is
  // then settled by condition_ok(), which callers may leave until the
  // solution has passed every other test.
  bool solve(const double* system, int ld, const double* rhs,
             const unsigned* kept, int order);

  // The reciprocal condition estimate is at least the machine epsilon.
  bool condition_ok() const;

  // The solution of the last solve.
  const double* solution() const { return dense_.solution(); }

 private:
  DenseSolver dense_;
};

}  // namespace plomvex

#endif
