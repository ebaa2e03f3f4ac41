// A lower bound on the objective of every active set below a node of the
// free-set screen's walk.
//
// With the free set fixed, an active set is the choice of bound v_s of each
// pinned weight s, and its candidate is affine in v: the free weights are the
// base solution less one column per pinned weight (see FreeSetScreen). So its
// objective c w'Qw - r.w is a quadratic in v,
//   q(v) = f0 + g.v + v'Mv / 2.
// When M is positive definite, write M = A'A with A lower triangular (a
// Cholesky factorisation taken from the last pinned weight back) and solve
// A'h = g; then
//   q(v) = f0 - h.h / 2 + |A v + h|^2 / 2,
// and term k of A v + h depends only on v_0 .. v_k. Once the walk has chosen
// the bounds of the first L pinned weights, the first L terms are known and
// the others are squares: no active set below the node has an objective
// below f0 - h.h / 2 plus half the sum of the known squares. The walk leaves
// a node whose bound exceeds the best candidate already accepted: none of its
// active sets could win, not even a tie.
//
// The bound is taken down by the rounding of everything that leads to it
// (forming q, the factorisation, the sums along the walk), by the rounding of
// the screen's weights against the solved ones, and by the rounding of the
// objective itself, all bounded over every active set of the free set at
// once, so that the walk needs no more than one multiply-add per level.
#ifndef PLOMVEX_SOLVER_FACE_BOUND_H
#define PLOMVEX_SOLVER_FACE_BOUND_H

#include "solver/line_memory.h"
#include "solver/objective_bound.h"

#include <vector>

namespace plomvex {

class FaceBound {
 public:
  FaceBound(int n, double lower, double upper);

  // The row's objective. Without a quadratic term no bound is offered.
  void start_row(const ObjectiveTerms& terms);

  // Forms the bound for one free set: `free` and `fixed` (ascending) split
  // the assets; `columns` holds the base solution and one column per pinned
  // weight, leading dimension `order`, the free weights first in each;
  // `weight_reach` bounds the magnitude of every weight the walk can reach,
  // and `radius` how far the screen's weights can be from the solved ones.
  // False when no bound is available (M not clearly positive definite).
  bool prepare(const LineVector<int>& free, const LineVector<int>& fixed,
               const double* columns, int order, double weight_reach,
               double radius);

  // The bound at the root, before any pinned weight is chosen.
  double base() const { return base_; }

  // Term `level` of A v + h before v_level's own contribution, given the
  // values chosen for the levels before it.
  double known_part(int level, const double* chosen) const {
    const double* row = &factor_[static_cast<std::size_t>(level) * fixed_count_];
    double value = h_[level];
    for (int j = 0; j < level; ++j) value += row[j] * chosen[j];
    return value;
  }
  // The diagonal entry A(level, level).
  double diagonal(int level) const {
    return factor_[static_cast<std::size_t>(level) * fixed_count_ + level];
  }

 private:
  const int n_;
  const double bound_size_;
  bool quadratic_ = false;
  // c times the symmetric part of Q, and r (zero when absent).
  LineVector<double> s_;
  LineVector<double> r_;
  double q_size_ = 0;  // sum of |c Q_ij|
  double r_size_ = 0;  // sum of |r_i|
  // The free set's quadratic and its factor (row-major, lower triangle).
  int fixed_count_ = 0;
  double base_ = 0;
  LineVector<double> a_;         // the base weights, zero where pinned
  LineVector<double> gradient_;  // 2 S a - r
  LineVector<double> s_b_;       // S B, column-major n x p
  LineVector<double> column_size_;  // |B| 1: how far v moves each weight
  LineVector<double> factor_;
  LineVector<double> h_;
};

}  // namespace plomvex

#endif
