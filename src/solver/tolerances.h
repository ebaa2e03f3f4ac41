// Every tolerance and margin of the solver, with the reason for its size.
// DESIGN.md (beside this file) derives the bounds that use them.
#ifndef PLOMVEX_SOLVER_TOLERANCES_H
#define PLOMVEX_SOLVER_TOLERANCES_H

#include <limits>

namespace plomvex {

constexpr double machine_epsilon = std::numeric_limits<double>::epsilon();

// Candidates may leave the box (and fall short of a required mean) by this
// much: the square root of the machine epsilon.
constexpr double feasibility_tol = 1.4901161193847656e-08;

// A reduced solve counts when its reciprocal condition estimate is at least
// the machine epsilon: below it the solution carries no correct digit.
constexpr double smallest_reciprocal_condition = machine_epsilon;

// A reduced solve passes the condition test without its estimate when a
// bound on its 1-norm condition number is at most `certain_condition`, and
// that of each triangular factor of its small system at most
// `certain_factor_condition` (DESIGN.md, "Passing the condition test
// without the estimate"): the estimate then errs by under 1% and the test
// holds with a margin of about 4000.
constexpr double certain_condition = 1e12;
constexpr double certain_factor_condition = 1e11;
// The spectral form of that bound (DESIGN.md, "Passing the condition test
// from the weight block's spectrum") also asks that the bound times the
// solve's backward error stay below `certain_backward_share`, so that the
// estimate's solves err by at most about 1%, and takes the shortcut's bound
// on |H^-1|_2 only while the Cholesky factor's backward error moves it by
// at most `certain_factor_share`.
constexpr double certain_backward_share = 1e-2;
constexpr double certain_factor_share = 1e-3;

// Largest magnitude of row data for which shortcuts, the structured solve
// and ranking active sets by their approximate objective are trusted; above
// it rounding decides which candidates pass, and only the dense solve and
// the full search reproduce that.
constexpr double shortcut_data_limit = 1e3;

// A shortcut's optimum and the solve of its active set agree to rounding;
// relative to the larger of 1, the box's width and |total|.
constexpr double shortcut_match_tol = 1e-7;

// Margins of the shortcuts, relative to the scale of the quantity they
// guard: far above rounding and above the acceptance tolerance, so any other
// active set either leaves the box by more than the tolerance or is clearly
// worse.
constexpr double slack_margin = 1e-6;       // a slack bound or target
constexpr double multiplier_margin = 1e-6;  // an active bound or target
constexpr double tie_margin = 1e-6;         // two means of a vertex

// The box test's tolerance is absolute: the margins above only mean
// something for a box much wider than it. Narrower boxes go to the search.
constexpr double shortcut_span_floor = 1e4 * feasibility_tol;

// Squared smallest Cholesky pivot against the largest diagonal entry below
// which a quadratic is too ill-conditioned for the shortcut: distinct points
// may tie.
constexpr double conditioning_floor = 1e-12;

// The shortcut's small eliminations give up on a pivot this small against
// the system's largest entry.
constexpr double shortcut_pivot_floor = 1e-10;

// Each release of a constraint of the shortcut's optimum must move that
// constraint's value by this many times the tolerance, or the released
// point, with its smaller objective, could win the search.
constexpr double release_factor = 4;

// Reduced systems with a reciprocal condition estimate at least this are
// screened from their base solution; worse ones have every active set
// solved.
constexpr double trusted_condition = 1e-10;

// A row counts as convex when its Hessian H, shifted by this much times its
// largest row sum of magnitudes, passes a Cholesky factorisation: a positive
// semi-definite estimate whose smallest eigenvalues rounding made slightly
// negative passes. The shift enters every bound of the restricted search
// (DESIGN.md, "Restricted search"), so passing never costs exactness.
constexpr double convexity_tolerance = 1e-12;

// The restricted search leaves the row to the full search, whose screens do
// better on many active sets, when more than this many remain (each costs
// about a microsecond at 14 assets; the full search of such rows, 0.1 to
// 0.5 s).
constexpr double restricted_search_most_sets = 65536;

// On a row whose optima form a flat face, the restricted search, which
// returns the full enumeration's own choice among them, runs only while
// this few active sets remain; beyond, the row settles on an optimum
// proved on the face (DESIGN.md, "Optima on a flat face").
constexpr double flat_face_most_sets = 256;

// A convex row whose restricted search has too many active sets left may
// settle on an accepted candidate whose objective is provably within this
// much (relative to the objective's size) of the least over the box: every
// optimum of such a row lies on a flat face, and the rows' results may be
// any point of it (DESIGN.md, "Optima on a flat face").
constexpr double flat_face_gap = 1e-10;

// That proof's convexity test: the shift of the Cholesky test, against H's
// largest row sum, at the level of the rounding of a positive
// semi-definite estimate (its bound enters the proof squared in the box).
constexpr double flat_face_convexity = 1e-13;

// H counts as flat on the budget plane, so that its optima may be many,
// when its least eigenvalue there is at most this much of its largest row
// sum: along such a direction the objective changes across the box by
// about this fraction of its size, below what tells two optima apart.
constexpr double flat_face_curvature = 1e-9;

// A pivot of the start's face system (scaled to unit entries) this small
// marks a flat direction, along which the objective does not change.
constexpr double flat_direction_pivot = 1e-9;

// The proximal weight of the start of the restricted search, against H's
// scale: small enough to leave the minimiser's active set alone, large
// enough to keep every working-set system far from singular.
constexpr double proximal_weight = 1e-6;

// The start's eliminations give up on a pivot this small against the
// system's largest entry (the proximal weight keeps real pivots far above).
constexpr double proximal_pivot_floor = 1e-14;

// The budget residual an accepted candidate of the branch and bound on
// non-convex rows may have, relative to the larger of 1, |total| and n x the
// largest |bound|: a backward-stable solve leaves a few epsilon times the
// pivot growth, far below; the bound pays only |budget multiplier| x this.
constexpr double nonconvex_budget_residual = 1e-9;

// A free set of a non-convex row is passed over when the Hessian on its
// plane has an eigenvalue below minus this much of its largest row sum (plus
// the eigenvalue's rounding): clearly negative curvature, never a positive
// semi-definite block that rounding made slightly indefinite.
constexpr double curvature_margin = 1e-8;

// Nodes and leaves the branch and bound may spend on a non-convex row with a
// required mean before it leaves the row to the full search: the larger of
// this and 3^n / nonconvex_target_sets_per_node: at 14 assets that many
// nodes take about as long as the full search (bench/RESULTS.md, "Non-convex
// rows with a required mean").
constexpr long nonconvex_target_budget = 400;
constexpr double nonconvex_target_sets_per_node = 120;

// Values of the target's multiplier the bound of a region of a non-convex
// row with a required mean tries, by bisection.
constexpr int lagrangian_rounds = 6;

// Bound on the rounding of a computed sum or product of `terms` terms of
// magnitude up to `size`: `factor` x terms x epsilon x size, with the factor
// chosen per site as a safety margin over the textbook gamma_terms.
constexpr double rounding_bound(double factor, double terms, double size) {
  return factor * terms * machine_epsilon * size;
}

}  // namespace plomvex

#endif
