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

// y[i] = (y[i] - x0[i] * a0) - x1[i] * a1 for i < count (y apart from x0
// and x1): two steps of a triangular solve in one pass, each entry rounded
// as two calls of subtract_multiple, in that order, round it.
inline void subtract_two_multiples(double* y, const double* x0, double a0, const double* x1,
                                   double a1, int count) {
  int i = 0;
#if defined(__GNUC__) && defined(__SSE2__)
  typedef double pair __attribute__((vector_size(16)));
  const pair scale0 = {a0, a0};
  const pair scale1 = {a1, a1};
  for (; i + 1 < count; i += 2) {
    pair y_pair, x0_pair, x1_pair;
    std::memcpy(&y_pair, y + i, sizeof y_pair);
    std::memcpy(&x0_pair, x0 + i, sizeof x0_pair);
    std::memcpy(&x1_pair, x1 + i, sizeof x1_pair);
    y_pair -= x0_pair * scale0;
    y_pair -= x1_pair * scale1;
    std::memcpy(y + i, &y_pair, sizeof y_pair);
  }
#endif
  for (; i < count; ++i) {
    y[i] -= x0[i] * a0;
    y[i] -= x1[i] * a1;
  }
}

// y[i] /= d for i < count: two quotients at a time where SSE2 is at hand,
// each correctly rounded, so the bits are those of the scalar loop.
inline void divide_run(double* y, double d, int count) {
  int i = 0;
#if defined(__GNUC__) && defined(__SSE2__)
  typedef double pair __attribute__((vector_size(16)));
  const pair divisor = {d, d};
  for (; i + 1 < count; i += 2) {
    pair y_pair;
    std::memcpy(&y_pair, y + i, sizeof y_pair);
    y_pair /= divisor;
    std::memcpy(y + i, &y_pair, sizeof y_pair);
  }
#endif
  for (; i < count; ++i) y[i] /= d;
}

}  // namespace plomvex

#endif
