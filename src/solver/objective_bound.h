// How far an objective c w'Qw - r.w can move when each weight moves by at
// most `radius` from `w`, with the rounding of evaluating it at either point
// on top (doubled, for safety). Lets the search leave unsolved an active set
// whose objective, known only approximately, is clearly worse than the best.
#ifndef PLOMVEX_SOLVER_OBJECTIVE_BOUND_H
#define PLOMVEX_SOLVER_OBJECTIVE_BOUND_H

#include <RcppArmadillo.h>

#include <cmath>
#include <limits>

namespace plomvex {

// `q` may be null (a linear objective), and so may `r` (no linear term).
inline double objective_change_bound(const arma::mat* q, double c,
                                     const arma::rowvec* r, const arma::vec& w,
                                     double radius) {
  const arma::uword n = w.n_elem;
  double slope = 0;      // sum of |gradient| at w
  double curvature = 0;  // sum of |c Q_ij|
  double size = 0;       // the terms of the objective, in magnitude
  for (arma::uword i = 0; i < n; ++i) {
    const double reach_i = std::fabs(w[i]) + radius;
    double gradient = r != nullptr ? -(*r)[i] : 0.0;
    if (r != nullptr) size += std::fabs((*r)[i]) * reach_i;
    if (q != nullptr) {
      for (arma::uword j = 0; j < n; ++j) {
        const double entry = c * (*q)(i, j);
        gradient += 2 * entry * w[j];
        curvature += std::fabs(entry);
        size += std::fabs(entry) * reach_i * (std::fabs(w[j]) + radius);
      }
    }
    slope += std::fabs(gradient);
  }
  const double change = radius * slope + radius * radius * curvature;
  const double rounding =
      8 * (n + 2) * std::numeric_limits<double>::epsilon() * size;
  return 2 * (change + rounding);
}

}  // namespace plomvex

#endif
