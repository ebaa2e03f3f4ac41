#include "solver/small_lu.h"

#include "solver/compiler_hints.h"
#include "solver/max_magnitude.h"
#include "solver/subtract_multiple.h"
#include "solver/tolerances.h"

#include <cmath>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plomvex {
namespace {

// Column j of the m x m matrix `a`, with every earlier step applied: its
// pivot, the row exchange (across all columns) and its multipliers. False on
// a pivot not above `floor` in magnitude (or not finite), or exactly zero
// with a zero floor.
PLOMVEX_ALWAYS_INLINE bool eliminate_column(double* a, int m, int j, double floor, int* pivots) {
  double* column = a + static_cast<std::size_t>(j) * m;
  // The first entry of largest magnitude, as LAPACK picks it.
  int pivot = j;
  double largest = std::fabs(column[j]);
  for (int i = j + 1; i < m; ++i) {
    if (std::fabs(column[i]) > largest) {
      largest = std::fabs(column[i]);
      pivot = i;
    }
  }
  pivots[j] = pivot;
  if (floor == 0 ? column[pivot] == 0 : !(largest > floor) || !std::isfinite(largest)) {
    return false;
  }
  if (pivot != j) {
    for (int c = 0; c < m; ++c) {
      std::swap(a[j + static_cast<std::size_t>(c) * m], a[pivot + static_cast<std::size_t>(c) * m]);
    }
  }
  divide_run(column + j + 1, column[j], m - j - 1);
  return true;
}

// The elimination one step at a time, at an order known when compiling
// (orders 2 to 9: the systems of up to seven assets): the loops unroll, and
// the steps are the ones the general code takes, so the bits are the same.
// Quotients one at a time round as divide_run's pairs do.
template <int M>
bool factor_fixed(double* a, int* pivots, double floor) {
  PLOMVEX_UNROLL
  for (int j = 0; j < M; ++j) {
    double* column = a + j * M;
    // The first entry of largest magnitude, as LAPACK picks it.
    int pivot = j;
    double largest = std::fabs(column[j]);
    PLOMVEX_UNROLL
    for (int i = j + 1; i < M; ++i) {
      if (std::fabs(column[i]) > largest) {
        largest = std::fabs(column[i]);
        pivot = i;
      }
    }
    pivots[j] = pivot;
    if (floor == 0 ? column[pivot] == 0 : !(largest > floor) || !std::isfinite(largest)) {
      return false;
    }
    if (pivot != j) {
      PLOMVEX_UNROLL
      for (int c = 0; c < M; ++c) std::swap(a[j + c * M], a[pivot + c * M]);
    }
    const double diagonal = column[j];
    PLOMVEX_UNROLL
    for (int i = j + 1; i < M; ++i) column[i] /= diagonal;
    PLOMVEX_UNROLL
    for (int c = j + 1; c < M; ++c) {
      double* target = a + c * M;
      const double factor = target[j];
      if (factor == 0) continue;
      PLOMVEX_UNROLL
      for (int i = j + 1; i < M; ++i) target[i] -= column[i] * factor;
    }
  }
  return true;
}

// The solve's plain steps at a fixed order, on a copy of b held in
// registers. An exchange of an entry with itself changes nothing, so every
// exchange is made.
template <int M>
void solve_fixed(const double* a, const int* pivots, double* b) {
  PLOMVEX_UNROLL
  for (int j = 0; j < M; ++j) {
    const int p = pivots[j];
    const double t = b[p];
    b[p] = b[j];
    b[j] = t;
  }
  double x[M];
  PLOMVEX_UNROLL
  for (int i = 0; i < M; ++i) x[i] = b[i];
  PLOMVEX_UNROLL
  for (int j = 0; j < M; ++j) {
    PLOMVEX_UNROLL
    for (int i = j + 1; i < M; ++i) x[i] -= a[i + j * M] * x[j];
  }
  PLOMVEX_UNROLL
  for (int j = M - 1; j >= 0; --j) {
    x[j] /= a[j + j * M];
    PLOMVEX_UNROLL
    for (int i = 0; i < j; ++i) x[i] -= a[i + j * M] * x[j];
  }
  PLOMVEX_UNROLL
  for (int i = 0; i < M; ++i) b[i] = x[i];
}

}  // namespace

namespace {

// The elimination at any order (the fixed-order code's steps, in the same
// order on each entry).
bool factor_any_order(double* a, int m, double floor, int* pivots) {
  const auto eliminate = [a, m, floor, pivots](int j) {
    return eliminate_column(a, m, j, floor, pivots);
  };
  // Step j of the elimination on the columns from `first` on.
  const auto update = [a, m](int j, int first) {
    const double* l = a + static_cast<std::size_t>(j) * m + j + 1;
    for (int c = first; c < m; ++c) {
      double* target = a + static_cast<std::size_t>(c) * m;
      const double factor = target[j];
      if (factor != 0) subtract_multiple(target + j + 1, l, factor, m - j - 1);
    }
  };
  // Two steps per pass: column j + 1 takes step j alone, to find its pivot;
  // the columns to its right then take steps j and j + 1 in one pass. Every
  // entry takes the same products and differences in the same order as one
  // step at a time, and a zero multiplier still skips its column's step.
  // Exchanging rows j + 1 and p before step j reaches the columns to the
  // right gives what exchanging them after it gives, for the multipliers of
  // column j are exchanged with them.
  int j = 0;
  for (; j + 1 < m; j += 2) {
    if (!eliminate(j)) return false;
    double* column0 = a + static_cast<std::size_t>(j) * m;
    double* column1 = column0 + m;
    if (column1[j] != 0) subtract_multiple(column1 + j + 1, column0 + j + 1, column1[j], m - j - 1);
    if (!eliminate(j + 1)) {
      update(j, j + 2);  // as one step at a time leaves them
      return false;
    }
    const double* l0 = column0 + j + 2;
    const double* l1 = column1 + j + 2;
    const double l0_next = column0[j + 1];
    const int below = m - j - 2;
    for (int c = j + 2; c < m; ++c) {
      double* target = a + static_cast<std::size_t>(c) * m;
      const double factor0 = target[j];
      if (factor0 != 0) target[j + 1] -= l0_next * factor0;
      const double factor1 = target[j + 1];
      if (factor0 != 0 && factor1 != 0) {
        subtract_two_multiples(target + j + 2, l0, factor0, l1, factor1, below);
      } else if (factor0 != 0) {
        subtract_multiple(target + j + 2, l0, factor0, below);
      } else if (factor1 != 0) {
        subtract_multiple(target + j + 2, l1, factor1, below);
      }
    }
  }
  if (j < m && !eliminate(j)) return false;
  return true;
}

// The solve at any order.
void solve_any_order(const double* a, const int* pivots, int m, double* b) {
  for (int j = 0; j < m; ++j) {
    if (pivots[j] != j) std::swap(b[j], b[pivots[j]]);
  }
  // L, then U, two columns per pass: each entry takes the two columns'
  // products in the order one column at a time takes them.
  int j = 0;
  for (; j + 1 < m; j += 2) {
    const double* column0 = a + static_cast<std::size_t>(j) * m;
    const double* column1 = column0 + m;
    b[j + 1] -= column0[j + 1] * b[j];
    subtract_two_multiples(b + j + 2, column0 + j + 2, b[j], column1 + j + 2, b[j + 1],
                           m - j - 2);
  }
  // j == m - 1 here when m is odd: the last column of L has nothing below.
  j = m - 1;
  for (; j >= 1; j -= 2) {
    const double* column1 = a + static_cast<std::size_t>(j) * m;
    const double* column0 = column1 - m;
    b[j] /= column1[j];
    b[j - 1] -= column1[j - 1] * b[j];
    b[j - 1] /= column0[j - 1];
    subtract_two_multiples(b, column1, b[j], column0, b[j - 1], j - 1);
  }
  if (j == 0) b[0] /= a[0];
}

}  // namespace

SmallLu::SmallLu(int max_order)
    : lu_(static_cast<std::size_t>(max_order) * max_order), pivots_(max_order) {}

bool SmallLu::factor(int order, double floor) {
  order_ = order;
  double* a = lu_.data();
  int* pivots = pivots_.data();
  return at_fixed_order<9>(
      order, [=](auto fixed) { return factor_fixed<decltype(fixed)::value>(a, pivots, floor); },
      [=] { return factor_any_order(a, order, floor, pivots); });
}

void SmallLu::solve(double* b) const {
  const int m = order_;
  const double* a = lu_.data();
  const int* pivots = pivots_.data();
  at_fixed_order<9>(
      m, [=](auto fixed) { solve_fixed<decltype(fixed)::value>(a, pivots, b); },
      [=] { solve_any_order(a, pivots, m, b); });
}

void SmallLu::solve_transposed(double* b) const {
  // A = P' L U, so A' = U' L' P: solve with U', then L', then undo the row
  // exchanges in reverse order.
  const int m = order_;
  const double* a = lu_.data();
  for (int j = 0; j < m; ++j) {
    const double* column = a + static_cast<std::size_t>(j) * m;
    double sum = b[j];
    for (int i = 0; i < j; ++i) sum -= column[i] * b[i];
    b[j] = sum / column[j];
  }
  for (int j = m - 1; j >= 0; --j) {
    const double* column = a + static_cast<std::size_t>(j) * m;
    double sum = b[j];
    for (int i = j + 1; i < m; ++i) sum -= column[i] * b[i];
    b[j] = sum;
  }
  for (int j = m - 1; j >= 0; --j) {
    if (pivots_[j] != j) std::swap(b[j], b[pivots_[j]]);
  }
}

void SmallLu::take_factors(const SmallLu& other) {
  order_ = other.order_;
  const std::size_t count = static_cast<std::size_t>(order_) * order_;
  for (std::size_t i = 0; i < count; ++i) lu_[i] = other.lu_[i];
  for (int j = 0; j < order_; ++j) pivots_[j] = other.pivots_[j];
}

void SmallLu::swap(SmallLu& other) {
  std::swap(order_, other.order_);
  lu_.swap(other.lu_);
  pivots_.swap(other.pivots_);
}

namespace {

// The guarded solve at an order known when compiling: the copy, its
// largest magnitude, the factors and the solve, each the code of the
// general path at that order.
// max_magnitude_copying(a, M * M, lu), unrolled: the same maximum (NaN
// passed over) of the same magnitudes.
template <int M>
double copy_with_magnitude(const double* a, double* lu) {
  constexpr int count = M * M;
  const auto larger = [](double x, double y) { return x < y ? y : x; };
  double largest = 0;
  int i = 0;
#if defined(__SSE2__)
  const __m128d magnitude_bits = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  __m128d running = _mm_setzero_pd();
  PLOMVEX_UNROLL
  for (; i + 2 <= count; i += 2) {
    const __m128d x = _mm_loadu_pd(a + i);
    _mm_storeu_pd(lu + i, x);
    // maxpd(x, m) is x > m ? x : m: a NaN x leaves m.
    running = _mm_max_pd(_mm_and_pd(x, magnitude_bits), running);
  }
  double two[2];
  _mm_storeu_pd(two, running);
  largest = larger(two[0], two[1]);
#endif
  PLOMVEX_UNROLL
  for (; i < count; ++i) {
    lu[i] = a[i];
    largest = larger(largest, std::fabs(a[i]));
  }
  return largest;
}

template <int M>
bool solve_guarded_fixed(const double* a, double* b, double* lu, int* pivots) {
  const double magnitude = copy_with_magnitude<M>(a, lu);
  if (!factor_fixed<M>(lu, pivots, shortcut_pivot_floor * magnitude)) return false;
  solve_fixed<M>(lu, pivots, b);
  return true;
}

}  // namespace

bool SmallLu::solve_guarded(const double* a, double* b, int order) {
  double* lu = lu_.data();
  int* pivots = pivots_.data();
  // The factors' order, as factor() records it.
  order_ = order;
  return at_fixed_order<9>(
      order,
      [=](auto fixed) { return solve_guarded_fixed<decltype(fixed)::value>(a, b, lu, pivots); },
      [=] {
        const std::size_t count = static_cast<std::size_t>(order) * order;
        // The copy and max_magnitude(a, count) in one pass.
        const double magnitude = max_magnitude_copying(a, count, lu);
        if (!factor(order, shortcut_pivot_floor * magnitude)) return false;
        solve(b);
        return true;
      });
}

}  // namespace plomvex
