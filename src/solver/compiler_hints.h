// Hints for the small fixed-order kernels: always inline (so that an order
// known when compiling reaches the loops), unroll a loop completely, and
// dispatch an order to the code compiled for it.
#ifndef PLOMVEX_SOLVER_COMPILER_HINTS_H
#define PLOMVEX_SOLVER_COMPILER_HINTS_H

#if defined(__GNUC__)
#define PLOMVEX_ALWAYS_INLINE inline __attribute__((always_inline))
#define PLOMVEX_UNROLL _Pragma("GCC unroll 16")
#else
#define PLOMVEX_ALWAYS_INLINE inline
#define PLOMVEX_UNROLL
#endif

#include <type_traits>

namespace plomvex {
namespace fixed_order_detail {

template <int K>
struct FixedCase {
  template <class Steps, class General>
  static PLOMVEX_ALWAYS_INLINE auto call(Steps& steps, General&) {
    return steps(std::integral_constant<int, K>());
  }
};
struct GeneralCase {
  template <class Steps, class General>
  static PLOMVEX_ALWAYS_INLINE auto call(Steps&, General& general) {
    return general();
  }
};
// Orders above `Last` take the general code, and their fixed-order code is
// never compiled.
template <int K, int Last>
using OrderCase = typename std::conditional<(K <= Last), FixedCase<K>, GeneralCase>::type;

}  // namespace fixed_order_detail

// Code written once over an order known when compiling: for m from 2 to
// `Last` (at most 10), steps(std::integral_constant<int, m>()), whose loops
// the compiler then unrolls; for any other m, general().
template <int Last, class Steps, class General>
PLOMVEX_ALWAYS_INLINE auto at_fixed_order(int m, Steps steps, General general) {
  static_assert(Last <= 10, "fixed orders run from 2 to at most 10");
  using fixed_order_detail::OrderCase;
  switch (m) {
    case 2: return OrderCase<2, Last>::call(steps, general);
    case 3: return OrderCase<3, Last>::call(steps, general);
    case 4: return OrderCase<4, Last>::call(steps, general);
    case 5: return OrderCase<5, Last>::call(steps, general);
    case 6: return OrderCase<6, Last>::call(steps, general);
    case 7: return OrderCase<7, Last>::call(steps, general);
    case 8: return OrderCase<8, Last>::call(steps, general);
    case 9: return OrderCase<9, Last>::call(steps, general);
    case 10: return OrderCase<10, Last>::call(steps, general);
    default: return general();
  }
}

}  // namespace plomvex

#endif
