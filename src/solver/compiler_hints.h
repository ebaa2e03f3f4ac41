// Hints for the small fixed-order kernels: always inline (so that an order
// known when compiling reaches the loops), and unroll a loop completely.
#ifndef PLOMVEX_SOLVER_COMPILER_HINTS_H
#define PLOMVEX_SOLVER_COMPILER_HINTS_H

#if defined(__GNUC__)
#define PLOMVEX_ALWAYS_INLINE inline __attribute__((always_inline))
#define PLOMVEX_UNROLL _Pragma("GCC unroll 16")
#else
#define PLOMVEX_ALWAYS_INLINE inline
#define PLOMVEX_UNROLL
#endif

#endif
