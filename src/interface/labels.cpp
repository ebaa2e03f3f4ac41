/*
 * Throws through Rcpp::stop unless dim is non-null with three extents.
 */
#include "interface/plomvex.h"

namespace plomvex {

void check_cube(SEXP const& dim, const char* name) {
  if (Rf_isNull(dim) || Rf_length(dim) != 3) {
    Rcpp::stop("'%s' must be cube", name);
  }
}

}  // namespace plomvex
