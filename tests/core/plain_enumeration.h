// The plain enumeration the core tests compare the searches against: every
// admissible active set (each weight at lower, free or at upper; with a
// target row, kept as an equality or left out) solved by Gaussian
// elimination on its reduced KKT system, the candidates within `tol` of the
// box and the target kept. `Row` offers n, h (n x n, column-major), b,
// total, lower, upper, mu (null without a target) and target; the objective
// is 1/2 w'Hw - b.w.
#ifndef PLOMVEX_TESTS_CORE_PLAIN_ENUMERATION_H
#define PLOMVEX_TESTS_CORE_PLAIN_ENUMERATION_H

#include "solver/face_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

namespace plain_enumeration {

struct Candidate {
  std::uint32_t mask;
  bool target_kept;
  std::vector<int> state;  // -1 at lower, 0 free, 1 at upper
  std::vector<double> w;
  double objective;
};

template <class Row>
double objective(const Row& row, const double* w) {
  double f = 0;
  for (int i = 0; i < row.n; ++i) {
    double hw = 0;
    for (int j = 0; j < row.n; ++j) hw += row.h[i + row.n * j] * w[j];
    f += w[i] * (0.5 * hw - row.b[i]);
  }
  return f;
}

// Gaussian elimination with partial pivoting; false on a pivot below
// 1e-13 of the largest entry (a system the search would not trust).
inline bool dense_solve(std::vector<double> a, std::vector<double>& rhs, int order) {
  double largest_entry = 0;
  for (double v : a) largest_entry = std::max(largest_entry, std::fabs(v));
  for (int k = 0; k < order; ++k) {
    int p = k;
    for (int i = k + 1; i < order; ++i) if (std::fabs(a[i + k * order]) > std::fabs(a[p + k * order])) p = i;
    if (!(std::fabs(a[p + k * order]) > 1e-13 * largest_entry)) return false;
    if (p != k) { for (int j = 0; j < order; ++j) std::swap(a[k + j * order], a[p + j * order]); std::swap(rhs[k], rhs[p]); }
    for (int i = k + 1; i < order; ++i) {
      const double f = a[i + k * order] / a[k + k * order];
      for (int j = k; j < order; ++j) a[i + j * order] -= f * a[k + j * order];
      rhs[i] -= f * rhs[k];
    }
  }
  for (int k = order - 1; k >= 0; --k) {
    double v = rhs[k];
    for (int j = k + 1; j < order; ++j) v -= a[k + j * order] * rhs[j];
    rhs[k] = v / a[k + k * order];
  }
  return true;
}

template <class Row>
std::vector<Candidate> enumerate(const Row& row, double tol) {
  const int n = row.n;
  const bool with_target = row.mu != nullptr;
  const plomvex::BorderLayout layout(n, with_target);
  std::vector<Candidate> out;
  std::vector<int> state(n, 0);
  long total_sets = 1;
  for (int i = 0; i < n; ++i) total_sets *= 3;
  for (int keep = 0; keep < (with_target ? 2 : 1); ++keep) {
    for (long code = 0; code < total_sets; ++code) {
      long c = code; int pinned_count = 0;
      for (int i = 0; i < n; ++i) { state[i] = static_cast<int>(c % 3) - 1; c /= 3; if (state[i]) ++pinned_count; }
      if (pinned_count > n - 1 - keep) continue;
      std::vector<int> free_set;
      std::vector<double> w(n);
      for (int i = 0; i < n; ++i) {
        if (state[i] == 0) free_set.push_back(i);
        else w[i] = state[i] < 0 ? row.lower : row.upper;
      }
      const int m = static_cast<int>(free_set.size()), order = m + 1 + keep;
      std::vector<double> a(static_cast<std::size_t>(order) * order, 0.0), rhs(order, 0.0);
      double fixed_sum = 0, fixed_mean = 0;
      for (int i = 0; i < n; ++i) if (state[i]) { fixed_sum += w[i]; if (with_target) fixed_mean += row.mu[i] * w[i]; }
      for (int p = 0; p < m; ++p) {
        double r = row.b[free_set[p]];
        for (int j = 0; j < n; ++j) if (state[j]) r -= row.h[free_set[p] + n * j] * w[j];
        rhs[p] = r;
        for (int q = 0; q < m; ++q) a[p + order * q] = row.h[free_set[p] + n * free_set[q]];
        a[p + order * m] = a[m + order * p] = 1;
        if (keep) a[p + order * (m + 1)] = a[m + 1 + order * p] = row.mu[free_set[p]];
      }
      rhs[m] = row.total - fixed_sum;
      if (keep) rhs[m + 1] = row.target - fixed_mean;
      if (!dense_solve(a, rhs, order)) continue;
      bool inside = true;
      for (int p = 0; p < m; ++p) {
        w[free_set[p]] = rhs[p];
        if (rhs[p] < row.lower - tol || rhs[p] > row.upper + tol) inside = false;
      }
      if (with_target) {
        double mean = 0;
        for (int i = 0; i < n; ++i) mean += row.mu[i] * w[i];
        if (!(row.target - mean <= tol)) inside = false;
      }
      if (!inside) continue;
      out.push_back({plomvex::mask_of_states(layout, state.data(), keep == 1), keep == 1, state, w,
                     objective(row, w.data())});
    }
  }
  return out;
}

// Indexes `all` by mask; returns the enumeration's winner (the smallest
// objective, ties to the larger slack mask), or null when there is none.
inline const Candidate* index_by_mask(const std::vector<Candidate>& all,
                                      std::map<std::uint32_t, const Candidate*>& by_mask) {
  const Candidate* winner = nullptr;
  for (const Candidate& c : all) {
    by_mask[c.mask] = &c;
    if (!winner || c.objective < winner->objective ||
        (c.objective == winner->objective && c.mask > winner->mask)) winner = &c;
  }
  return winner;
}

}  // namespace plain_enumeration

#endif
