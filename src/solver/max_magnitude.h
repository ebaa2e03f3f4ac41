// The largest absolute value of a block of doubles, shared by the row
// procedure (the scale of a row's data) and the small LU (its pivot floor).
#ifndef PLOMVEX_SOLVER_MAX_MAGNITUDE_H
#define PLOMVEX_SOLVER_MAX_MAGNITUDE_H

#include <cmath>
#include <cstddef>

namespace plomvex {

// Largest absolute value (NaN-free data). Four running maxima, so that each comparison does not wait on the one
// before it (the row's whole bordered system, 43 x 43 at 14 assets, is
// scanned once per row); the maximum is the same in any order.
inline double max_magnitude(const double* values, std::size_t count) {
  const auto larger = [](double a, double b) { return a < b ? b : a; };
  double largest[4] = {0, 0, 0, 0};
  std::size_t i = 0;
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
