// The largest absolute value of a block of doubles, shared by the row
// procedure (the scale of a row's data) and the small LU (its pivot floor).
#ifndef PLOMVEX_SOLVER_MAX_MAGNITUDE_H
#define PLOMVEX_SOLVER_MAX_MAGNITUDE_H

#include <cmath>
#include <cstddef>
#include <cstring>

namespace plomvex {

// Largest absolute value; NaN entries are passed over (no comparison lets
// them in). Four running maxima, so that each comparison does not wait on
// the one before it (the row's whole bordered system, 43 x 43 at 14 assets,
// is scanned once per row); the maximum is the same in any order. Where SSE2
// is at hand the four run in two pairs, the magnitudes taken by clearing the
// sign bit as fabs does. With `copy`, the values are also copied there.
inline double max_magnitude_copying(const double* values, std::size_t count, double* copy) {
  const auto larger = [](double a, double b) { return a < b ? b : a; };
  std::size_t i = 0;
  double largest;
#if defined(__GNUC__) && defined(__SSE2__)
  typedef double pair __attribute__((vector_size(16)));
  typedef long long bits_pair __attribute__((vector_size(16)));
  const bits_pair magnitude_bits = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  pair low = {0, 0}, high = {0, 0};
  for (; i + 4 <= count; i += 4) {
    pair x, y;
    std::memcpy(&x, values + i, sizeof x);
    std::memcpy(&y, values + i + 2, sizeof y);
    if (copy != nullptr) {
      std::memcpy(copy + i, &x, sizeof x);
      std::memcpy(copy + i + 2, &y, sizeof y);
    }
    x = reinterpret_cast<pair>(reinterpret_cast<bits_pair>(x) & magnitude_bits);
    y = reinterpret_cast<pair>(reinterpret_cast<bits_pair>(y) & magnitude_bits);
    low = low < x ? x : low;
    high = high < y ? y : high;
  }
  largest = larger(larger(low[0], low[1]), larger(high[0], high[1]));
#else
  double four[4] = {0, 0, 0, 0};
  for (; i + 4 <= count; i += 4) {
    for (int k = 0; k < 4; ++k) {
      if (copy != nullptr) copy[i + k] = values[i + k];
      four[k] = larger(four[k], std::fabs(values[i + k]));
    }
  }
  largest = larger(larger(four[0], four[1]), larger(four[2], four[3]));
#endif
  for (; i < count; ++i) {
    if (copy != nullptr) copy[i] = values[i];
    largest = larger(largest, std::fabs(values[i]));
  }
  return largest;
}

inline double max_magnitude(const double* values, std::size_t count) {
  return max_magnitude_copying(values, count, nullptr);
}

}  // namespace plomvex

#endif
