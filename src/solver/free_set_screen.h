// A cheap first look at an active set. Its kept bound rows only pin weights
// to bounds, so eliminating them leaves a small system in the weights that
// move, the budget and (when kept) the target row. That system gives the
// same candidate as the full reduced system; when the candidate lies clearly
// outside the box, or the small system is exactly singular (and so the full
// one), the active set can be turned away without the full solve. Anything
// less clear goes on to the full solve.
#ifndef PLOMVEX_SOLVER_FREE_SET_SCREEN_H
#define PLOMVEX_SOLVER_FREE_SET_SCREEN_H

#include "solver/active_set.h"
#include "solver/reduced_solve.h"

#include <cstdint>
#include <vector>

namespace plomvex {

class FreeSetScreen {
 public:
  FreeSetScreen(const BorderLayout& layout, double lower, double upper);

  // `system` and `rhs` are the row's bordered system (column-major, order
  // layout.order) and right-hand side.
  bool rejects(const double* system, const double* rhs, std::uint32_t slack_mask);

 private:
  const BorderLayout& layout_;
  const double lower_;
  const double upper_;
  const double scale_;
  DenseSolver dense_;
  std::vector<int> free_;
  std::vector<int> fixed_;
  std::vector<double> fixed_value_;
};

}  // namespace plomvex

#endif
