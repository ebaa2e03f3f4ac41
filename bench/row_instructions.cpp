// Instructions per row of the solver core, for callgrind: the timing of this
// shared machine is too noisy to tell small steps apart, instruction counts
// are not. Builds the rows of bench/compiled_anchor.R (sample covariances of
// 5n returns, long-only box, upper = min(1, 2.5/n), lambda = 25, a target
// 70% of the way up the reachable means) or, with "rolling", rolling moments
// of one return series (a window of 60 dates), and solves them on one
// thread; with "reversed" the rows are solved last to first, and with
// "grouped" the rows whose optima have the same shape (how many weights lie
// inside the box, and for a required mean whether it binds) one after the
// other: the rows are solved once in order to learn the shapes, then the
// reordered rows are solved (and timed), and their weights put back in the
// original order, so that the checksum is the plain order's. The time
// against the plain order's shows what changing paths from row to row costs
// (mispredicted branches, code not in the instruction cache); under callgrind
// it counts both solves, so take instruction counts in the plain order.
//
//   g++ -std=gnu++14 $(R CMD config CXXFLAGS) $(R CMD config CXXPICFLAGS) \
//     -fvisibility=hidden -DNDEBUG -I src -I <RcppArmadillo>/include \
//     bench/row_instructions.cpp src/solver/*.cpp -o out/row_instructions \
//     -llapack -lblas -lpthread
//   valgrind --tool=callgrind --toggle-collect='*solve_rows*' \
//     out/row_instructions min_var 14 2000 iid
// Ir of the collected part over the rows is the count per row. The program
// prints a checksum of the weights, to compare two builds. With ROW_REPEATS=k
// in the environment it also prints the best of k solves' time per row; run
// two builds in turn, pinned to one CPU (taskset -c 1), a few times each, and
// compare their medians. Build with R's own flags, as the package is: the
// same code built with R's flags ran 0.94 to 1.05 of the time of a bare -O2
// build (no -fpic, no stack protector), cell by cell, more than most single
// steps it has timed.
#include "solver/bordered_system.h"
#include "solver/problem_rows.h"
#include "solver/row_procedure.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace plomvex;

namespace {

double greedy_mean(const double* mu, int n, double total, double lower, double upper,
                   double sign) {
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return sign * mu[a] > sign * mu[b]; });
  double left = total - n * lower, mean = 0;
  for (int i : order) {
    const double w = lower + std::min(upper - lower, left);
    left -= w - lower;
    mean += mu[i] * w;
  }
  return mean;
}

enum class RowOrder { plain, reversed, grouped };

// Solves every row in the plain order `repeats` times (the workspaces kept,
// as in a long call), or once last to first; returns the weights and, after
// repeated solves, prints the best time per row.
template <class Row>
std::vector<double> solve_in_order(const RowInputs& inputs, double total, double lower,
                                   double upper, bool reversed, int repeats) {
  const RowSetup setup = make_row_setup(inputs.n, total, lower, upper, Row::target_row,
                                        std::nan(""));
  std::vector<double> weights(inputs.n_rows * inputs.n);
  WeightsView view{weights.data(), inputs.n_rows};
  WorkspacePool pool;
  if (reversed) {
    for (std::size_t row = inputs.n_rows; row-- > 0;) {
      solve_rows<Row>(inputs, setup, view, row, row + 1, pool);
    }
    return weights;
  }
  double best = HUGE_VAL;
  for (int repeat = 0; repeat < std::max(1, repeats); ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    solve_rows<Row>(inputs, setup, view, 0, inputs.n_rows, pool);
    const std::chrono::duration<double, std::nano> took =
        std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  if (repeats > 0) std::printf("best ns per row %.1f\n", best / inputs.n_rows);
  return weights;
}

// The shape of each row's optimum in `weights`: twice the count of weights
// inside the box, plus 1 where the problem's required mean binds.
std::vector<int> optimum_shapes(const RowInputs& inputs, const std::vector<double>& weights,
                                double lower, double upper, bool has_target) {
  const std::size_t rows = inputs.n_rows;
  std::vector<int> shape(rows);
  for (std::size_t t = 0; t < rows; ++t) {
    int inside = 0;
    double mean = 0;
    for (int i = 0; i < inputs.n; ++i) {
      const double w = weights[t + i * rows];
      inside += w > lower + 1e-9 && w < upper - 1e-9;
      if (has_target) mean += inputs.means[t + i * rows] * w;
    }
    const bool binding = has_target && mean - inputs.targets[t] < 1e-12;
    shape[t] = 2 * inside + (binding ? 1 : 0);
  }
  return shape;
}

// ROW_REPEATS=k: the timed solve runs k times, for timing two builds against
// each other; the instruction counts need only one solve.
template <class Row>
std::vector<double> solve(const RowInputs& inputs, double total, double lower,
                          double upper, RowOrder order, int repeats) {
  if (order != RowOrder::grouped) {
    return solve_in_order<Row>(inputs, total, lower, upper, order == RowOrder::reversed,
                               repeats);
  }
  // The shapes from an untimed solve in order, then the rows sorted by shape
  // (in order within a shape).
  const std::vector<int> shape = optimum_shapes(
      inputs, solve_in_order<Row>(inputs, total, lower, upper, false, 0), lower, upper,
      Row::target_row);
  const std::size_t rows = inputs.n_rows;
  const int n = inputs.n;
  std::vector<std::size_t> sorted(rows);
  for (std::size_t t = 0; t < rows; ++t) sorted[t] = t;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](std::size_t a, std::size_t b) { return shape[a] < shape[b]; });
  const std::size_t block = static_cast<std::size_t>(n) * n;
  std::vector<double> covariances(rows * block), means(rows * n), targets(rows);
  for (std::size_t k = 0; k < rows; ++k) {
    const std::size_t t = sorted[k];
    std::copy(inputs.covariances + t * block, inputs.covariances + (t + 1) * block,
              covariances.begin() + k * block);
    for (int i = 0; i < n; ++i) means[k + i * rows] = inputs.means[t + i * rows];
    targets[k] = inputs.targets[t];
  }
  RowInputs grouped = inputs;
  grouped.covariances = covariances.data();
  grouped.means = means.data();
  grouped.targets = targets.data();
  const std::vector<double> solved =
      solve_in_order<Row>(grouped, total, lower, upper, false, repeats);
  // Back in the plain order: the checksum is then the plain order's.
  std::vector<double> weights(solved.size());
  for (std::size_t k = 0; k < rows; ++k) {
    for (int i = 0; i < n; ++i) weights[sorted[k] + i * rows] = solved[k + i * rows];
  }
  return weights;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: row_instructions PROBLEM N ROWS [iid|rolling] [reversed|grouped]\n");
    return 2;
  }
  const std::string problem = argv[1];
  const int n = std::atoi(argv[2]);
  const std::size_t rows = std::strtoul(argv[3], nullptr, 10);
  const bool rolling = argc > 4 && std::strcmp(argv[4], "rolling") == 0;
  RowOrder order = RowOrder::plain;
  if (argc > 5) {
    if (std::strcmp(argv[5], "reversed") == 0) {
      order = RowOrder::reversed;
    } else if (std::strcmp(argv[5], "grouped") == 0) {
      order = RowOrder::grouped;
    } else {
      std::fprintf(stderr, "unknown order %s (reversed or grouped)\n", argv[5]);
      return 2;
    }
  }
  const char* repeats_setting = std::getenv("ROW_REPEATS");
  const int repeats = repeats_setting ? std::max(1, std::atoi(repeats_setting)) : 0;
  const double total = 1, lower = 0, upper = std::min(1.0, 2.5 / n);

  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.5, 2);
  std::vector<double> sigma(rows * n * n), mu(rows * n), target(rows);
  const int window = rolling ? 60 : 5 * n;
  std::vector<double> scale(n);
  for (double& s : scale) s = uniform(rng);
  std::vector<double> series(rolling ? (rows + window) * n : 0);
  for (double& x : series) x = normal(rng);
  std::vector<double> x(window * n), mean(n);
  for (std::size_t t = 0; t < rows; ++t) {
    if (rolling) {
      for (int k = 0; k < window; ++k) {
        for (int i = 0; i < n; ++i) x[k * n + i] = series[(t + k) * n + i] * scale[i] * 0.01;
      }
    } else {
      for (double& s : scale) s = uniform(rng);
      for (int k = 0; k < window; ++k) {
        for (int i = 0; i < n; ++i) x[k * n + i] = normal(rng) * scale[i];
      }
    }
    for (int i = 0; i < n; ++i) {
      double m = 0;
      for (int k = 0; k < window; ++k) m += x[k * n + i];
      mean[i] = m / window;
    }
    double* s = &sigma[t * n * n];
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        double c = 0;
        for (int k = 0; k < window; ++k) c += (x[k * n + i] - mean[i]) * (x[k * n + j] - mean[j]);
        s[i + j * n] = c / (window - 1) * (rolling ? 1 : 1e-4);
      }
    }
    std::vector<double> m(n);
    for (int i = 0; i < n; ++i) {
      m[i] = rolling ? mean[i] : 5e-4 + 1e-3 * normal(rng);
      mu[t + i * rows] = m[i];
    }
    const double hi = greedy_mean(m.data(), n, total, lower, upper, 1);
    const double lo = greedy_mean(m.data(), n, total, lower, upper, -1);
    target[t] = lo + 0.7 * (hi - lo);
  }
  RowInputs inputs;
  inputs.n_rows = rows;
  inputs.n = n;
  inputs.means = mu.data();
  inputs.covariances = sigma.data();
  inputs.targets = target.data();
  std::vector<double> w;
  if (problem == "max_mean") {
    w = solve<MaxMeanRow>(inputs, total, lower, upper, order, repeats);
  } else if (problem == "min_var") {
    w = solve<MinVarRow>(inputs, total, lower, upper, order, repeats);
  } else if (problem == "min_var_target") {
    w = solve<MinVarTargetRow>(inputs, total, lower, upper, order, repeats);
  } else if (problem == "max_utility") {
    inputs.lambda = 25;
    w = solve<MaxUtilityRow>(inputs, total, lower, upper, order, repeats);
  } else if (problem == "min_rss") {
    inputs.lambda = 1;
    w = solve<MaxUtilityRow>(inputs, total, lower, upper, order, repeats);
  } else {
    std::fprintf(stderr, "unknown problem %s\n", problem.c_str());
    return 2;
  }
  // A checksum of the bits: two builds with the same weights print the same.
  unsigned long long hash = 1469598103934665603ull;
  for (double v : w) {
    unsigned long long bits;
    std::memcpy(&bits, &v, sizeof bits);
    hash = (hash ^ bits) * 1099511628211ull;
  }
  std::printf("%s n=%d rows=%zu %s: checksum %016llx\n", problem.c_str(), n, rows,
              rolling ? "rolling" : "iid", hash);
  return 0;
}
