// Registration of the .Call routines (their bodies are in interface/). R
// reaches them only through this table: dynamic symbol lookup is off.
#include "interface/routines.h"

#include <R_ext/Rdynload.h>

// Alphabetical, as R lists them.
static const R_CallMethodDef call_routines[] = {
    {"_plomvex_roll_max_mean", (DL_FUNC)&_plomvex_roll_max_mean, 6},
    {"_plomvex_roll_max_utility", (DL_FUNC)&_plomvex_roll_max_utility, 6},
    {"_plomvex_roll_min_rss", (DL_FUNC)&_plomvex_roll_min_rss, 5},
    {"_plomvex_roll_min_var", (DL_FUNC)&_plomvex_roll_min_var, 6},
    {NULL, NULL, 0}};

extern "C" void R_init_plomvex(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
