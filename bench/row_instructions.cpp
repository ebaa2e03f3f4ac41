// Instructions per row of the solver core, for callgrind: the timing of this
// shared machine is too noisy to tell small steps apart, instruction counts
// are not. Builds the rows of bench/compiled_anchor.R (sample covariances of
// 5n returns, long-only box, upper = min(1, 2.5/n), lambda = 25, a target
// 70% of the way up the reachable means) or, with "rolling", rolling moments
// of one return series (a window of 60 dates), and solves them on one
// thread; with "reversed" the rows are solved last to first.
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

template <class Row>
std::vector<double> solve(const RowInputs& inputs, double total, double lower,
                          double upper, bool reversed) {
  const RowSetup setup = make_row_setup(inputs.n, total, lower, upper, Row::target_row,
                                        std::nan(""));
  std::vector<double> weights(inputs.n_rows * inputs.n);
  WeightsView view{weights.data(), inputs.n_rows};
  WorkspacePool pool;
  if (!reversed) {
    // ROW_REPEATS=k: solve the rows k times (the workspaces kept, as in a
    // long call) and print the best time per row, for timing two builds
    // against each other; the instruction counts need only one solve.
    const char* repeats_setting = std::getenv("ROW_REPEATS");
    const int repeats = repeats_setting ? std::max(1, std::atoi(repeats_setting)) : 1;
    double best = HUGE_VAL;
    for (int repeat = 0; repeat < repeats; ++repeat) {
      const auto start = std::chrono::steady_clock::now();
      solve_rows<Row>(inputs, setup, view, 0, inputs.n_rows, pool);
      const std::chrono::duration<double, std::nano> took =
          std::chrono::steady_clock::now() - start;
      best = std::min(best, took.count());
    }
    if (repeats_setting) std::printf("best ns per row %.1f\n", best / inputs.n_rows);
  } else {
    for (std::size_t row = inputs.n_rows; row-- > 0;) {
      solve_rows<Row>(inputs, setup, view, row, row + 1, pool);
    }
  }
  return weights;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: row_instructions PROBLEM N ROWS [iid|rolling] [reversed]\n");
    return 2;
  }
  const std::string problem = argv[1];
  const int n = std::atoi(argv[2]);
  const std::size_t rows = std::strtoul(argv[3], nullptr, 10);
  const bool rolling = argc > 4 && std::strcmp(argv[4], "rolling") == 0;
  const bool reversed = argc > 5 && std::strcmp(argv[5], "reversed") == 0;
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
    w = solve<MaxMeanRow>(inputs, total, lower, upper, reversed);
  } else if (problem == "min_var") {
    w = solve<MinVarRow>(inputs, total, lower, upper, reversed);
  } else if (problem == "min_var_target") {
    w = solve<MinVarTargetRow>(inputs, total, lower, upper, reversed);
  } else if (problem == "max_utility") {
    inputs.lambda = 25;
    w = solve<MaxUtilityRow>(inputs, total, lower, upper, reversed);
  } else if (problem == "min_rss") {
    inputs.lambda = 1;
    w = solve<MaxUtilityRow>(inputs, total, lower, upper, reversed);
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
