// The largest absolute value of a block of doubles, shared by the row
// procedure (the scale of a row's data) and the shortcut (its pivot floor).
#ifndef PLOMVEX_SOLVER_MAX_MAGNITUDE_H
#define PLOMVEX_SOLVER_MAX_MAGNITUDE_H

#include <RcppArmadillo.h>

#include <cmath>

namespace plomvex {

// Largest absolute value (NaN-free data). A plain loop: element-wise matrix
// expressions of this size would start OpenMP teams inside worker threads.
// Four running maxima, so that each comparison does not wait on the one
// before it (the row's whole bordered system, 43 x 43 at 14 assets, is
// scanned once per row); the maximum is the same in any order.
inline double max_magnitude(const double* values, arma::uword count) {
  const auto larger = [](double a, double b) { return a < b ? b : a; };
  double largest[4] = {0, 0, 0, 0};
  arma::uword i = 0;
  for (; i + 4 <= count; i += 4) {
    for (int k = 0; k < 4; ++k) {
      largest[k] = larger(largest[k], std::fabs(values[i + k]));
    }
  }
  for (; i < count; ++i) largest[0] = larger(largest[0], std::fabs(values[i]));
  return larger(larger(largest[0], largest[1]), larger(largest[2], largest[3]));
}

}  // namespace plomvex

#endif
