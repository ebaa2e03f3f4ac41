// The one way the core reaches Armadillo. The configuration is fixed here,
// so every file of the core sees the same library whether it is built inside
// the R package or on its own: 32-bit sizes, LAPACK and BLAS as the linker
// finds them (R's, inside the package), no OpenMP (the threads are the
// caller's), no printed warnings or errors.
#ifndef PLOMVEX_SOLVER_ARMADILLO_H
#define PLOMVEX_SOLVER_ARMADILLO_H

#ifndef ARMA_32BIT_WORD
#define ARMA_32BIT_WORD 1
#endif
#ifndef ARMA_USE_LAPACK
#define ARMA_USE_LAPACK
#endif
#ifndef ARMA_USE_BLAS
#define ARMA_USE_BLAS
#endif
#define ARMA_DONT_USE_WRAPPER
#define ARMA_DONT_USE_OPENMP
#undef ARMA_WARN_LEVEL
#define ARMA_WARN_LEVEL 0

#include <armadillo>

#endif
