// The .Call routines registered with R.
#ifndef PLOMVEX_INTERFACE_ROUTINES_H
#define PLOMVEX_INTERFACE_ROUTINES_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

extern "C" {
SEXP _plomvex_roll_max_mean(SEXP mu, SEXP sigma, SEXP target, SEXP total,
                            SEXP lower, SEXP upper);
SEXP _plomvex_roll_max_utility(SEXP mu, SEXP sigma, SEXP lambda, SEXP total,
                               SEXP lower, SEXP upper);
SEXP _plomvex_roll_min_rss(SEXP xx, SEXP xy, SEXP total, SEXP lower,
                           SEXP upper);
SEXP _plomvex_roll_min_var(SEXP sigma, SEXP mu, SEXP target, SEXP total,
                           SEXP lower, SEXP upper);
}

#endif
