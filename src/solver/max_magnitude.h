// The largest absolute value of a block of doubles, shared by the row
// procedure (the scale of a row's data) and the small LU (its pivot floor).
#ifndef PLOMVEX_SOLVER_MAX_MAGNITUDE_H
#define PLOMVEX_SOLVER_MAX_MAGNITUDE_H

#include <cmath>
#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plomvex {

// Largest absolute value; NaN entries are passed over (no comparison lets
// them in). Four running maxima, so that each comparison does not wait on
// the one before it; the maximum is the same in any order. Where SSE2 is at
// hand the four run in two pairs, the magnitudes taken by clearing the sign
// bit as fabs does. With `copy`, the values are also copied there.
inline double max_magnitude_copying(const double* values, std::size_t count, double* copy) {
  const auto larger = [](double a, double b) { return a < b ? b : a; };
  std::size_t i = 0;
  double largest;
#if defined(__SSE2__)
  // maxpd(x, m) is x > m ? x : m: a NaN x leaves m, as larger() does.
  const __m128d magnitude_bits = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  __m128d low = _mm_setzero_pd(), high = _mm_setzero_pd();
  for (; i + 4 <= count; i += 4) {
    const __m128d x = _mm_loadu_pd(values + i);
    const __m128d y = _mm_loadu_pd(values + i + 2);
    if (copy != nullptr) {
      _mm_storeu_pd(copy + i, x);
      _mm_storeu_pd(copy + i + 2, y);
    }
    low = _mm_max_pd(_mm_and_pd(x, magnitude_bits), low);
    high = _mm_max_pd(_mm_and_pd(y, magnitude_bits), high);
  }
  double four[4];
  _mm_storeu_pd(four, low);
  _mm_storeu_pd(four + 2, high);
  largest = larger(larger(four[0], four[1]), larger(four[2], four[3]));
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

// The largest absolute value in a block of `rows` x `cols` entries,
// column-major with leading dimension `ld` (NaN passed over, as above).
inline double max_magnitude_columns(const double* entries, std::size_t rows, std::size_t cols,
                                    std::size_t ld) {
  const auto larger = [](double a, double b) { return a < b ? b : a; };
  double largest = 0;
#if defined(__SSE2__)
  const __m128d magnitude_bits = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  // Two running pairs, for the columns of even and of odd index.
  __m128d running[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
  for (std::size_t j = 0; j < cols; ++j) {
    const double* column = entries + j * ld;
    __m128d& pair = running[j & 1];
    std::size_t i = 0;
    for (; i + 2 <= rows; i += 2) {
      pair = _mm_max_pd(_mm_and_pd(_mm_loadu_pd(column + i), magnitude_bits), pair);
    }
    if (i < rows) largest = larger(largest, std::fabs(column[i]));
  }
  double four[4];
  _mm_storeu_pd(four, running[0]);
  _mm_storeu_pd(four + 2, running[1]);
  return larger(larger(largest, larger(four[0], four[1])), larger(four[2], four[3]));
#else
  for (std::size_t j = 0; j < cols; ++j) {
    largest = larger(largest, max_magnitude(entries + j * ld, rows));
  }
  return largest;
#endif
}

}  // namespace plomvex

#endif
