// y[i] -= x[i] * a over a run of entries: the inner loop of the small LU
// factorisation, its triangular solves and the certificates' inverse of the
// Cholesky factor.
#ifndef PLOMVEX_SOLVER_SUBTRACT_MULTIPLE_H
#define PLOMVEX_SOLVER_SUBTRACT_MULTIPLE_H

#include <cstring>

namespace plomvex {

// y[i] -= x[i] * a for i < count (y and x apart). Two entries at a time
// where SSE2 is at hand: each lane rounds the product and then the
// difference, as the scalar loop does, so the bits are the same.
inline void subtract_multiple(double* y, const double* x, double a, int count) {
  int i = 0;
#if defined(__GNUC__) && defined(__SSE2__)
  typedef double pair __attribute__((vector_size(16)));
  const pair scale = {a, a};
  for (; i + 1 < count; i += 2) {
    pair y_pair, x_pair;
    std::memcpy(&y_pair, y + i, sizeof y_pair);
    std::memcpy(&x_pair, x + i, sizeof x_pair);
    y_pair -= x_pair * scale;
    std::memcpy(y + i, &y_pair, sizeof y_pair);
  }
#endif
  for (; i < count; ++i) y[i] -= x[i] * a;
}

}  // namespace plomvex

#endif
