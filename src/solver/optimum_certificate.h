// Certificates that the convex shortcut's optimum is the one the full search
// would keep: no other active set gives a candidate within the acceptance
// tolerance whose computed objective is not larger. The derivations are in
// DESIGN.md ("Certificates of the convex shortcut").
#ifndef PLOMVEX_SOLVER_OPTIMUM_CERTIFICATE_H
#define PLOMVEX_SOLVER_OPTIMUM_CERTIFICATE_H

#include "solver/armadillo.h"
#include "solver/bordered_system.h"
#include "solver/line_memory.h"
#include "solver/shortcut.h"

namespace plomvex {

// For an optimum whose only free weight the budget puts on a bound (a
// vertex): decides, and returns true with `verdict` optimum or guess; false
// when the free weight is inside the box and the general checks apply.
// `cap` is the largest row sum of |h| (it bounds the largest eigenvalue of
// h and of every principal block of it, Gershgorin) and
// `gradient_sizes` holds sum_j |h_ij| |w_j| for each i (the sums in
// ascending j), both from the shortcut's margins.
bool vertex_verdict(const arma::mat& h, const arma::vec& r, const arma::vec& w,
                    const BoxBudget& box,
                    const LineVector<ShortcutAnswer::State>& state,
                    const arma::rowvec* target_normal, double target,
                    double target_scale, double gradient_scale, double cap,
                    const double* gradient_sizes, ShortcutResult& verdict);

// True when releasing any one constraint of the working set at the optimum
// moves that constraint's value by more than release_factor x the tolerance.
bool releases_leave_tolerance(const arma::mat& h, double curvature_cap,
                              const LineVector<ShortcutAnswer::State>& state,
                              const arma::vec& multipliers, const arma::rowvec* mu,
                              bool target_active, double target_multiplier,
                              ShortcutScratch& scratch);

// True when no set of releases, with any constraints added, gives a rival
// the search would prefer. `factor` is the upper Cholesky factor of h and
// `reciprocal_pivots` the reciprocals of its diagonal, as the factorisation
// left them; `gradient_sizes`, when not null, holds sum_j |h_ij| |w_j| for each i (the
// sums in ascending j), which the certificate would otherwise compute.
bool no_rival_within_tolerance(const arma::mat& h, double cap, const arma::mat& factor,
                               const double* reciprocal_pivots, const arma::vec& r, const arma::vec& w,
                               const BoxBudget& box,
                               const LineVector<ShortcutAnswer::State>& state,
                               const arma::vec& multipliers, const arma::rowvec* mu,
                               double target, bool target_active,
                               double target_multiplier, const double* gradient_sizes,
                               ShortcutScratch& scratch);

}  // namespace plomvex

#endif
