// Solving the reduced system of one active set. The system is solved as a
// general dense square system: LU with partial pivoting and a 1-norm
// reciprocal condition estimate. The solve counts only when the
// factorisation succeeds and the estimate is at least the double machine
// epsilon: no approximate solution is ever attempted.
#ifndef PLOMVEX_SOLVER_REDUCED_SOLVE_H
#define PLOMVEX_SOLVER_REDUCED_SOLVE_H

#include <vector>

namespace plomvex {

class ReducedSolver {
 public:
  // Buffers for systems of order up to `max_order`; one solver per thread.
  explicit ReducedSolver(int max_order);

  // Solves system(kept, kept) x = rhs(kept) for the `order` positions in
  // `kept`, where `system` is column-major with leading dimension `ld`.
  // Returns false when the solve does not count.
  bool solve(const double* system, int ld, const double* rhs,
             const unsigned* kept, int order);

  // The solution of the last successful solve.
  const double* solution() const { return rhs_.data(); }

 private:
  std::vector<double> matrix_;
  std::vector<double> rhs_;
  std::vector<double> work_;
  std::vector<int> pivots_;
  std::vector<int> iwork_;
};

}  // namespace plomvex

#endif
