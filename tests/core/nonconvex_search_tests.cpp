// Direct tests of the branch and bound on non-convex rows
// (nonconvex_search.h), built without R (make test-core): on small rows with
// indefinite weight blocks (random symmetric, pairwise-complete covariances,
// with and without a target, long-only and long-short boxes),
//   - the region bound never exceeds the objective of any accepted candidate
//     of an active set in the region, nor f at random points of the region;
//   - the whole search ends on the candidate a plain enumeration of every
//     active set picks (smallest objective, then the larger mask);
//   - with a required mean: the bound at any multiplier of the target, and
//     the verdict of judge() (the target's Lagrangian), never leave a region
//     holding a candidate at or below the ceiling.
// Prints how many leaves the search solved against the active sets there are.
#include "solver/nonconvex_search.h"
#include "plain_enumeration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

using plomvex::NonconvexRow;

using plain_enumeration::Candidate;
using plain_enumeration::enumerate;
using plain_enumeration::index_by_mask;
using plain_enumeration::objective;

namespace {

std::mt19937_64 rng(20261217);
double normal() { static std::normal_distribution<double> d(0, 1); return d(rng); }
double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }

const double tol = plomvex::feasibility_tol;

// A symmetric indefinite block: random symmetric (daily scale), or the
// pairwise-complete covariance of 2n + 2 returns with a quarter missing.
std::vector<double> make_h(const std::string& family, int n) {
  std::vector<double> s(static_cast<std::size_t>(n) * n);
  if (family == "indefinite") {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) s[i + n * j] = s[j + n * i] = 1e-4 * normal();
    return s;
  }
  const int obs = 2 * n + 2;
  std::vector<double> x(static_cast<std::size_t>(obs) * n);
  std::vector<char> seen(x.size(), 1);
  for (int j = 0; j < n; ++j) {
    const double vol = 0.01 * uniform(0.5, 2);
    for (int t = 0; t < obs; ++t) x[t + obs * j] = vol * normal() + 5e-4;
  }
  for (std::size_t k = 0; k < x.size() / 4; ++k) seen[rng() % x.size()] = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double mi = 0, mj = 0, c = 0;
      int count = 0;
      for (int t = 0; t < obs; ++t) if (seen[t + obs * i] && seen[t + obs * j]) { mi += x[t + obs * i]; mj += x[t + obs * j]; ++count; }
      if (count < 2) return make_h(family, n);
      mi /= count; mj /= count;
      for (int t = 0; t < obs; ++t) if (seen[t + obs * i] && seen[t + obs * j]) c += (x[t + obs * i] - mi) * (x[t + obs * j] - mj);
      s[i + n * j] = c / (count - 1);
    }
  }
  for (int i = 0; i < n; ++i) for (int j = 0; j < i; ++j) s[i + n * j] = s[j + n * i];
  return s;
}


// The search's comparison over candidates looked up by mask.
struct MockSearch {
  const std::map<std::uint32_t, const Candidate*>& by_mask;
  const plomvex::BorderLayout& layout;
  const Candidate* best = nullptr;
  long tried = 0;
  bool try_mask_first(std::uint32_t mask) {
    if (!layout.admissible(mask)) return false;
    ++tried;
    auto found = by_mask.find(mask);
    if (found == by_mask.end()) return false;
    const Candidate* c = found->second;
    if (!best || c->objective < best->objective ||
        (c->objective == best->objective && c->mask > best->mask)) best = c;
    return true;
  }
  bool accepted() const { return best != nullptr; }
  const double* best_weights() const { return best->w.data(); }
  double best_objective() const { return best->objective; }
  std::uint32_t best_mask() const { return best->mask; }
  void poll(unsigned = 1) {}
};

// A random point of the region of `state` (-1, 1 pinned; others in the
// widened box), the budget and the required mean; false when none found.
bool random_point(const NonconvexRow& row, const std::vector<int>& state, std::vector<double>& w) {
  const int n = row.n;
  for (int attempt = 0; attempt < 50; ++attempt) {
    double rest = row.total;
    std::vector<int> open;
    for (int i = 0; i < n; ++i) {
      if (state[i] == -1 || state[i] == 1) { w[i] = state[i] < 0 ? row.lower : row.upper; rest -= w[i]; }
      else { open.push_back(i); w[i] = uniform(row.lower - tol, row.upper + tol); rest -= w[i]; }
    }
    if (open.empty()) return false;
    // spread the budget's miss over the open weights, within the box
    for (int pass = 0; pass < 4 && std::fabs(rest) > 1e-15; ++pass) {
      for (int i : open) {
        const double target = std::min(row.upper + tol, std::max(row.lower - tol, w[i] + rest / open.size()));
        rest -= target - w[i];
        w[i] = target;
      }
    }
    if (std::fabs(rest) > 1e-15) continue;
    if (row.mu != nullptr) {
      double mean = 0;
      for (int i = 0; i < n; ++i) mean += row.mu[i] * w[i];
      if (mean < row.target - tol) continue;
    }
    return true;
  }
  return false;
}


}  // namespace

int main() {
  int failures = 0, checks = 0;
  const char* families[] = {"indefinite", "pairwise"};
  for (const char* family : families) {
    long leaves = 0, sets = 0, nodes = 0;
    int rows = 0;
    for (int n = 3; n <= 8; ++n) {
      for (int rep = 0; rep < 8; ++rep) {
        const bool long_short = rep % 4 == 3;
        const bool utility = rep % 3 == 2;
        const bool with_target = !utility && rep % 3 == 1;
        std::vector<double> sigma = make_h(family, n), h(sigma.size()), b(n, 0.0), mu(n);
        for (std::size_t k = 0; k < sigma.size(); ++k) h[k] = (utility ? 25 : 2) * sigma[k];
        for (int i = 0; i < n; ++i) mu[i] = 5e-4 + 1e-3 * normal();
        if (utility) b = mu;
        NonconvexRow row{n, h.data(), b.data(), 1.0, long_short ? -0.5 : 0.0,
                         long_short ? 1.0 : std::min(1.0, 2.5 / n)};
        if (with_target) {
          std::vector<double> sorted = mu;
          std::sort(sorted.begin(), sorted.end());
          row.mu = mu.data();
          row.target = sorted[0] + 0.7 * (sorted[n - 1] - sorted[0]) * (long_short ? 1.0 : 0.5);
        }
        const std::vector<Candidate> all = enumerate(row, tol);
        std::map<std::uint32_t, const Candidate*> by_mask;
        const Candidate* winner = index_by_mask(all, by_mask);
        const plomvex::BorderLayout layout(n, with_target);
        // The whole search.
        plomvex::NonconvexScratch scratch;
        MockSearch search{by_mask, layout};
        plomvex::NonconvexSearch<MockSearch>(search, layout, scratch).run(row, 1L << 40);
        ++checks;
        ++rows;
        leaves += search.tried;
        nodes += scratch.nodes;
        long admissible = 0;
        layout.for_each_admissible_mask([&admissible](std::uint32_t) { ++admissible; });
        sets += admissible;
        if (search.best != winner) {
          ++failures;
          std::printf("FAIL %s n=%d rep=%d: the search ends on %s, the enumeration on f=%.17g\n", family, n, rep,
                      search.best ? "another candidate" : "none", winner ? winner->objective : NAN);
        }
        // Anchored bounds: from every candidate c near the best, no candidate
        // whose kept bounds are all c's and whose objective is not above c's
        // releases a bound anchored for its kind, nor is of a kind found
        // dead.
        for (const Candidate& c : all) {
          if (c.objective > winner->objective + 1e-3 * std::fabs(winner->objective)) continue;
          plomvex::Anchors anchors;
          if (!plomvex::anchored_bounds(row, c.w.data(), c.state.data(), c.target_kept, anchors)) continue;
          for (const Candidate& y : all) {
            if (y.objective > c.objective || &y == &c) continue;
            bool holds = true;
            for (int i = 0; i < n; ++i) if (y.state[i] != 0 && y.state[i] != c.state[i]) holds = false;
            if (!holds) continue;
            ++checks;
            const std::vector<char>& anchored = y.target_kept ? anchors.kept : anchors.left_out;
            bool fault = y.target_kept ? anchors.kept_dead : anchors.left_out_dead;
            for (int k = 0; k < n; ++k) if (c.state[k] != 0 && y.state[k] == 0 && anchored[k]) fault = true;
            if (fault) {
              ++failures;
              std::printf("FAIL %s n=%d rep=%d: a candidate (f %.17g, target %s) releases a bound anchored at f %.17g\n",
                          family, n, rep, y.objective, y.target_kept ? "kept" : "left out", c.objective);
            }
          }
        }
        // A budget too small: the search says so.
        {
          plomvex::NonconvexScratch small;
          MockSearch partial{by_mask, layout};
          const bool finished = plomvex::NonconvexSearch<MockSearch>(partial, layout, small).run(row, 0);
          ++checks;
          if (finished && small.nodes + small.leaves > 0) {
            ++failures;
            std::printf("FAIL %s n=%d rep=%d: the search spent %ld nodes on a budget of 0\n", family, n, rep,
                        small.nodes + small.leaves);
          }
        }
        // Region bounds: random regions, with the best candidate as the
        // ceiling or one a little above the least candidate in the region.
        plomvex::RegionBound bound;
        bound.start_row(row);
        for (int trial = 0; trial < 12; ++trial) {
          std::vector<int> state(n);
          int pinned = 0;
          for (int i = 0; i < n; ++i) {
            const int r = static_cast<int>(rng() % 4);
            state[i] = r == 0 ? plomvex::state_lower : r == 1 ? plomvex::state_upper : plomvex::state_undecided;
            if (r < 2) ++pinned;
          }
          if (pinned > n - 1) continue;
          std::vector<double> y(n, row.total / n), w(n);
          if (!bound.feasible(state.data(), y.data())) {
            // an empty region holds no accepted candidate
            for (const Candidate& c : all) {
              bool inside = true;
              for (int i = 0; i < n; ++i) if ((state[i] == -1 || state[i] == 1) && c.state[i] != state[i]) inside = false;
              ++checks;
              if (inside) { ++failures; std::printf("FAIL %s n=%d: a candidate in a region judged empty\n", family, n); break; }
            }
            continue;
          }
          const double alpha = bound.convexifying_shift(state.data());
          for (int steps : {0, 4, 60}) {
            std::vector<double> z = y;
            bound.start_descent(state.data(), alpha, z.data());
            for (int s = 0; s < steps; ++s) {
              if (!bound.pair_step(alpha, z.data(), bound.low(), bound.high(), -HUGE_VAL)) break;
            }
            const double lower_bound = bound.bound(state.data(), alpha, z.data());
            for (const Candidate& c : all) {
              bool inside = true;
              for (int i = 0; i < n; ++i) if ((state[i] == -1 || state[i] == 1) && c.state[i] != state[i]) inside = false;
              if (!inside) continue;
              ++checks;
              if (!(lower_bound <= c.objective)) {
                ++failures;
                std::printf("FAIL %s n=%d: bound %.17g above a candidate's %.17g\n", family, n, lower_bound, c.objective);
              }
            }
            for (int k = 0; k < 20; ++k) {
              if (!random_point(row, state, w)) break;
              ++checks;
              if (!(lower_bound <= objective(row, w.data()))) {
                ++failures;
                std::printf("FAIL %s n=%d: bound %.17g above f %.17g at a point of the region\n", family, n,
                            lower_bound, objective(row, w.data()));
              }
            }
          }
        }
      }
    }
    std::printf("%-10s %d rows: %.1f active sets solved of %.1f, %.1f nodes judged (means per row)\n", family, rows,
                double(leaves) / rows, double(sets) / rows, double(nodes) / rows);
  }
  // Rows with a required mean: targets from barely binding to near the
  // largest mean the box allows, both boxes, min variance and utility.
  for (const char* family : families) {
    long leaves = 0, nodes = 0;
    int rows = 0;
    for (int n = 3; n <= 8; ++n) {
      for (int rep = 0; rep < 8; ++rep) {
        const bool long_short = rep % 2 == 1;
        const bool utility = rep % 4 == 2;
        std::vector<double> sigma = make_h(family, n), h(sigma.size()), b(n, 0.0), mu(n);
        for (std::size_t k = 0; k < sigma.size(); ++k) h[k] = (utility ? 25 : 2) * sigma[k];
        for (int i = 0; i < n; ++i) mu[i] = 5e-4 + 1e-3 * normal();
        if (utility) b = mu;
        const double lower = long_short ? -0.5 : 0.0, upper = long_short ? 1.0 : std::min(1.0, 2.5 / n);
        NonconvexRow row{n, h.data(), b.data(), 1.0, lower, upper};
        // the largest and least means of the box: greedy fills
        std::vector<int> order(n);
        for (int i = 0; i < n; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&mu](int a, int c) { return mu[a] > mu[c]; });
        double most = 0, least = 0, left = 1.0 - n * lower;
        for (int k = 0; k < n; ++k) {
          const double add = std::min(upper - lower, std::max(0.0, left));
          most += mu[order[k]] * (lower + add);
          least += mu[order[n - 1 - k]] * (lower + add);
          left -= add;
        }
        const double levels[] = {0.3, 0.7, 0.9, 0.99};
        row.mu = mu.data();
        row.target = least + levels[rep % 4] * (most - least);
        const std::vector<Candidate> all = enumerate(row, tol);
        if (all.empty()) continue;
        std::map<std::uint32_t, const Candidate*> by_mask;
        const Candidate* winner = index_by_mask(all, by_mask);
        const plomvex::BorderLayout layout(n, true);
        plomvex::NonconvexScratch scratch;
        MockSearch search{by_mask, layout};
        plomvex::NonconvexSearch<MockSearch>(search, layout, scratch).run(row, 1L << 40);
        ++checks;
        ++rows;
        leaves += search.tried;
        nodes += scratch.nodes;
        if (search.best != winner) {
          ++failures;
          std::printf("FAIL target %s n=%d rep=%d: the search ends on %s, the enumeration on f=%.17g\n", family, n,
                      rep, search.best ? "another candidate" : "none", winner->objective);
        }
        plomvex::RegionBound bound;
        bound.start_row(row);
        for (int trial = 0; trial < 16; ++trial) {
          std::vector<int> state(n);
          int pinned = 0;
          for (int i = 0; i < n; ++i) {
            const int r = static_cast<int>(rng() % 4);
            state[i] = r == 0 ? plomvex::state_lower : r == 1 ? plomvex::state_upper : plomvex::state_undecided;
            if (r < 2) ++pinned;
          }
          if (pinned > n - 1) continue;
          std::vector<double> y(n, row.total / n);
          if (!bound.feasible(state.data(), y.data())) continue;
          const double alpha = bound.convexifying_shift(state.data());
          // the least candidate of the region, and the ceilings to judge by
          double region_least = HUGE_VAL;
          for (const Candidate& c : all) {
            bool inside = true;
            for (int i = 0; i < n; ++i) if ((state[i] == -1 || state[i] == 1) && c.state[i] != state[i]) inside = false;
            if (inside) region_least = std::min(region_least, c.objective);
          }
          const double scale = std::fabs(winner->objective) + 1e-12;
          // The bound at multipliers of the target around its scale.
          for (double gamma : {0.0, 1e-3, 1e-2, 0.1, 1.0}) {
            std::vector<double> z = y;
            bound.start_descent(state.data(), alpha, z.data());
            for (int s = 0; s < 3 * n; ++s) {
              if (!bound.pair_step(alpha, z.data(), bound.low(), bound.high(), -HUGE_VAL)) break;
            }
            const double lower_bound = bound.bound(state.data(), alpha, z.data(), gamma);
            ++checks;
            if (!(lower_bound <= region_least)) {
              ++failures;
              std::printf("FAIL target %s n=%d: bound %.17g at gamma %g above the region's candidate %.17g\n", family,
                          n, lower_bound, gamma, region_least);
            }
          }
          for (double ceiling : {region_least, region_least + 1e-3 * scale, region_least - 1e-3 * scale,
                                 winner->objective}) {
            if (!std::isfinite(ceiling)) continue;
            std::vector<double> z = y;
            const bool above = bound.judge(state.data(), alpha, ceiling, z.data(), 2 * n) ==
                               plomvex::RegionBound::Verdict::above;
            ++checks;
            if (above && region_least <= ceiling) {
              ++failures;
              std::printf("FAIL target %s n=%d: a region with a candidate at %.17g judged above %.17g\n", family, n,
                          region_least, ceiling);
            }
          }
        }
      }
    }
    std::printf("%-10s %d rows with a target: %.1f active sets solved, %.1f nodes judged (means per row)\n", family,
                rows, double(leaves) / rows, double(nodes) / rows);
  }
  std::printf("nonconvex search tests: %d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
