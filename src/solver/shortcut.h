// Shortcuts to the winning active set. The search over active sets keeps the
// candidate with the smallest objective; for most rows that winner can be
// found directly, by the classical method for the problem, and then only its
// own active set needs to be solved. A shortcut is offered only when the
// optimum is unique with a clear margin: bounds either clearly active (a
// multiplier well away from zero) or clearly slack, no near-ties between
// assets, and a strictly convex quadratic. Anything closer than that is left
// to the full search, so the result is the one the full search gives.
#ifndef PLOMVEX_SOLVER_SHORTCUT_H
#define PLOMVEX_SOLVER_SHORTCUT_H

#include "solver/active_set.h"
#include "solver/line_memory.h"

#include <RcppArmadillo.h>

#include <cstdint>
#include <vector>

namespace plomvex {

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

// The active set and weights of that point: asset 0 free, the others at the
// bound the budget forces.
std::uint32_t single_point_mask(const BorderLayout& layout, const BoxBudget& box);
arma::vec single_point_weights(const BoxBudget& box);

// What a shortcut found: the active set of a clear, unique optimum; the
// certainty that nothing is feasible; an active set close to the optimum but
// without the margins that make it certain (worth solving first: a good
// candidate lets the full search leave more active sets unsolved); or
// nothing.
enum class ShortcutResult { none, optimum, no_solution, guess };

// Where the optimum sits: per asset free, at its lower or at its upper bound,
// and whether the target row holds as an equality.
struct Shortcut {
  enum State : unsigned char { free_weight, at_lower, at_upper };
  LineVector<State> state;
  bool target_active = false;
  arma::vec weights;  // the optimum, to check the solved active set against

  // Scratch of the shortcuts, kept from row to row: rows do not allocate.
  LineVector<arma::uword> order;
  LineVector<State> working_state;
  LineVector<arma::uword> free_set;
  LineVector<double> working_system;
  LineVector<double> working_rhs;
  LineVector<int> face;
  LineVector<double> direction;
  LineVector<double> inverse_diagonal;
  LineVector<unsigned char> anchor;

  std::uint32_t slack_mask(const BorderLayout& layout) const;
};

// The vertex that maximises r . w over the box and the budget.
ShortcutResult best_vertex(const arma::rowvec& r, const BoxBudget& box, Shortcut& out);

// The minimiser of 0.5 w'Hw - r.w over the box and the budget, and, when
// `target_normal` is given, the constraint target_normal . w >= target.
ShortcutResult convex_optimum(const arma::mat& h, const arma::vec& r,
                              const BoxBudget& box,
                              const arma::rowvec* target_normal, double target,
                              Shortcut& out);

// True when no point of the box and budget reaches the target, with a margin
// far beyond the acceptance tolerance: the row then has no solution.
// `scratch` lends its buffers.
bool target_out_of_reach(const arma::rowvec& mu, double target,
                         const BoxBudget& box, Shortcut& scratch);

}  // namespace plomvex

#endif
