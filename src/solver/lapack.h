// The LAPACK routines of the dense solve, with the Fortran calling
// convention: every argument by address, and one hidden length per
// character argument, passed last.
#ifndef PLOMVEX_SOLVER_LAPACK_H
#define PLOMVEX_SOLVER_LAPACK_H

#include <cstddef>

extern "C" {
double dlange_(const char* norm, const int* m, const int* n, const double* a,
               const int* lda, double* work, std::size_t norm_length);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv,
             int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a,
             const int* lda, const int* ipiv, double* b, const int* ldb,
             int* info, std::size_t trans_length);
void dgecon_(const char* norm, const int* n, const double* a, const int* lda,
             const double* anorm, double* rcond, double* work, int* iwork,
             int* info, std::size_t norm_length);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
            double* w, double* work, const int* lwork, int* info, std::size_t jobz_length,
            std::size_t uplo_length);
}

#endif
