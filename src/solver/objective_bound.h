// A lower bound on an objective c w'Qw - r.w near a point: how far it can
// move when each weight moves by at most `radius`, with the rounding of
// evaluating it at either point on top (doubled, for safety). Lets the
// search leave unsolved an active set whose objective, known only
// approximately, is clearly worse than the best.
#ifndef PLOMVEX_SOLVER_OBJECTIVE_BOUND_H
#define PLOMVEX_SOLVER_OBJECTIVE_BOUND_H

#include "solver/armadillo.h"
#include "solver/tolerances.h"

#include <cmath>
#include <limits>

namespace plomvex {

// The terms of an objective c w'Qw - r.w. `q` may be null (a linear
// objective), and so may `r` (no linear term).
struct ObjectiveTerms {
  const arma::mat* q;
  double c;
  const arma::rowvec* r;
};

// Bounds on |Q|max and |r|max of a row's ObjectiveTerms known without a
// scan; negative where unknown.
struct ObjectiveSizes {
  double q = -1;
  double r = -1;
};

// A mean every accepted candidate must reach: mu.w >= target, up to
// feasibility_tol. `mu` is null when the problem asks for none.
struct RequiredMean {
  const arma::rowvec* mu;
  double target;
};

// The least value the objective c w'Qw - r.w can take within `radius` of
// each weight of `w`, with the rounding of evaluating it (here and in any
// other summation order) taken off too. One pass over Q gives the objective
// at w and the bound on its change.
inline double objective_floor(const ObjectiveTerms& terms, const arma::vec& w,
                              double radius) {
  const arma::mat* q = terms.q;
  const double c = terms.c;
  const arma::rowvec* r = terms.r;
  const arma::uword n = w.n_elem;
  double value = 0;      // the objective at w
  double slope = 0;      // sum of |gradient| at w
  double curvature = 0;  // sum of |c Q_ij|
  double size = 0;       // the terms of the objective, in magnitude
  for (arma::uword i = 0; i < n; ++i) {
    const double reach_i = std::fabs(w[i]) + radius;
    double row = 0;  // (c Q w)_i
    if (q != nullptr) {
      for (arma::uword j = 0; j < n; ++j) {
        const double entry = c * (*q)(i, j);
        row += entry * w[j];
        curvature += std::fabs(entry);
        size += std::fabs(entry) * reach_i * (std::fabs(w[j]) + radius);
      }
    }
    double gradient = 2 * row;
    value += w[i] * row;
    if (r != nullptr) {
      gradient -= (*r)[i];
      value -= (*r)[i] * w[i];
      size += std::fabs((*r)[i]) * reach_i;
    }
    slope += std::fabs(gradient);
  }
  const double change = radius * slope + radius * radius * curvature;
  const double rounding =
      rounding_bound(8, n + 2, size);
  return value - 2 * (change + rounding);
}

}  // namespace plomvex

#endif
