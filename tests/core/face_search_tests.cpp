// Direct tests of the restricted search (face_restriction.h, face_search.h),
// built without R (make test-core): against a plain enumeration of every
// active set on singular and near-singular convex rows, from every accepted
// candidate c near the best, every candidate whose objective is not above
// c's takes only states that restrict_states(c) allows; the whole path
// (proximal start, then the restricted search) ends on the enumeration's
// winner; the convexity test on its boundary. Prints how many active sets
// remain per family.
#include "solver/face_restriction.h"
#include "solver/face_search.h"
#include "plain_enumeration.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <cstdio>
#include <random>
#include <string>

using plomvex::FaceRow;
using plomvex::restrict_states;
using plain_enumeration::Candidate;
using plain_enumeration::enumerate;

namespace {

std::mt19937_64 rng(12345);
double normal() { static std::normal_distribution<double> d(0, 1); return d(rng); }
double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }

// Sample covariance of `obs` daily returns of n assets (column-major n x n).
std::vector<double> sample_covariance(int obs, int n, const std::string& family) {
  std::vector<double> x(static_cast<std::size_t>(obs) * n);
  for (int j = 0; j < n; ++j) {
    const double vol = 0.01 * uniform(0.5, 2);
    for (int t = 0; t < obs; ++t) x[t + obs * j] = vol * normal() + 5e-4;
  }
  if (family == "cash_zero") for (int t = 0; t < obs; ++t) x[t + obs * (n - 1)] = 1e-4;
  if (family == "cash_tiny") for (int t = 0; t < obs; ++t) x[t + obs * (n - 1)] = 1e-4 + 1e-8 * normal();
  if (family == "duplicated") for (int t = 0; t < obs; ++t) x[t + obs * (n - 1)] = x[t];
  std::vector<double> s(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double mi = 0, mj = 0, c = 0;
      for (int t = 0; t < obs; ++t) { mi += x[t + obs * i]; mj += x[t + obs * j]; }
      mi /= obs; mj /= obs;
      for (int t = 0; t < obs; ++t) c += (x[t + obs * i] - mi) * (x[t + obs * j] - mj);
      s[i + n * j] = c / (obs - 1);
    }
  }
  if (family == "cash_zero") for (int i = 0; i < n; ++i) s[i + n * (n - 1)] = s[(n - 1) + n * i] = 0;
  return s;
}

// A covariance whose minimum-variance point under the budget alone is w
// (sigma0 + c c' / (c'w), c = nu 1 - sigma0 w): with w_0 a few 1e-9 below
// zero, the active set that releases asset 0 gives a candidate inside the
// acceptance tolerance with a smaller objective than the one that pins it.
// With `mu`, w is instead the minimum on the budget and the target plane
// mu.w = target (c = nu 1 + gamma mu - sigma0 w): asset 0's bound is then
// weakly active beside a binding target, whose multiplier makes gamma tol a
// large part of what a rival may gain.
std::vector<double> near_release(int n, std::vector<double>* mu = nullptr, double* target = nullptr) {
  std::vector<double> s = sample_covariance(5 * n, n, "well"), w(n), c(n);
  const double eps = 5e-9 * uniform(0.3, 0.9);
  double sum = 0;
  for (int i = 1; i < n; ++i) { w[i] = uniform(0.5, 1.5); sum += w[i]; }
  for (int i = 1; i < n; ++i) w[i] *= (1 + eps) / sum;
  w[0] = -eps;
  double wsw = 0;
  for (int i = 0; i < n; ++i) for (int j = 0; j < n; ++j) wsw += w[i] * s[i + n * j] * w[j];
  const double nu = 2 * wsw;
  double gamma = 0;
  if (mu) {
    mu->resize(n);
    *target = 0;
    for (int i = 0; i < n; ++i) { (*mu)[i] = 1e-3 + 1e-3 * normal(); *target += (*mu)[i] * w[i]; }
    gamma = 2 * wsw / 1e-3;
    if (nu + gamma * *target <= 2 * wsw) gamma = 0;  // c'w must stay positive
  }
  double cw = 0;
  for (int i = 0; i < n; ++i) {
    double sw = 0;
    for (int j = 0; j < n; ++j) sw += s[i + n * j] * w[j];
    c[i] = nu + (mu ? gamma * (*mu)[i] : 0.0) - sw;
    cw += c[i] * w[i];
  }
  for (int i = 0; i < n; ++i) for (int j = 0; j < n; ++j) s[i + n * j] += c[i] * c[j] / cw;
  for (int i = 0; i < n; ++i) for (int j = 0; j < i; ++j) s[i + n * j] = s[j + n * i];
  return s;
}

std::vector<double> make_h(const std::string& family, int n, std::vector<double>* mu = nullptr,
                           double* target = nullptr) {
  if (family == "near_release") return near_release(n);
  if (family == "near_release_target") return near_release(n, mu, target);
  if (family == "factor") {
    const int k = std::max(1, n / 3);
    std::vector<double> b(static_cast<std::size_t>(n) * k), s(static_cast<std::size_t>(n) * n, 0.0);
    for (double& v : b) v = 0.01 * normal();
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        for (int f = 0; f < k; ++f) s[i + n * j] += b[i + n * f] * b[j + n * f];
    return s;
  }
  const int obs = family == "short_window" ? std::max(2, n / 2) :
                  family == "equal_window" ? n : 5 * n;
  return sample_covariance(obs, n, family);
}


// The search's comparison over candidates looked up by mask: the smallest
// objective, then the larger mask.
struct MockSearch {
  const std::map<std::uint32_t, const Candidate*>& by_mask;
  const Candidate* best = nullptr;
  int tried = 0;
  bool try_mask_first(std::uint32_t mask) {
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
  std::uint32_t best_mask() const { return best->mask; }
};

bool state_allowed(int state, unsigned allowed) {
  const unsigned bit = state == 0 ? plomvex::allow_free : state < 0 ? plomvex::allow_lower : plomvex::allow_upper;
  return (allowed & bit) != 0;
}

}  // namespace

// The convexity test on its boundary: H = Q diag(l) Q' with a smallest
// eigenvalue of -t x the largest. Tiny negatives (rounding of a positive
// semi-definite estimate) pass with a shift that covers them; clearly
// negative ones fail.
int convexity_boundary(int& checks) {
  int failures = 0;
  const double cases[][2] = {{0, 1}, {1e-16, 1}, {1e-14, 1}, {1e-13, 1}, {1e-10, 0}, {1e-6, 0}, {0.1, 0}};
  for (int n = 2; n <= 12; n += 5) {
    for (const auto& c : cases) {
      // a random orthogonal Q from Gram-Schmidt
      std::vector<double> q(static_cast<std::size_t>(n) * n);
      for (double& v : q) v = normal();
      for (int j = 0; j < n; ++j) {
        for (int k = 0; k < j; ++k) {
          double dot = 0;
          for (int i = 0; i < n; ++i) dot += q[i + n * j] * q[i + n * k];
          for (int i = 0; i < n; ++i) q[i + n * j] -= dot * q[i + n * k];
        }
        double norm = 0;
        for (int i = 0; i < n; ++i) norm += q[i + n * j] * q[i + n * j];
        for (int i = 0; i < n; ++i) q[i + n * j] /= std::sqrt(norm);
      }
      std::vector<double> l(n);
      for (int i = 0; i < n; ++i) l[i] = 1e-4 * uniform(0.1, 1);
      l[0] = -c[0] * 1e-4;
      std::vector<double> h(static_cast<std::size_t>(n) * n, 0.0), scratch, values;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          for (int k = 0; k < n; ++k) h[i + n * j] += q[i + n * k] * l[k] * q[j + n * k];
      for (int i = 0; i < n; ++i) for (int j = 0; j < i; ++j) h[i + n * j] = h[j + n * i];
      const double tau = plomvex::convexity_shift(h.data(), n, scratch);
      std::vector<double> copy = h;
      plomvex::symmetric_eigenvalues(copy, n, values);
      ++checks;
      const bool convex = tau >= 0;
      if (convex != (c[1] == 1) || (convex && values[0] + tau < 0)) {
        ++failures;
        std::printf("FAIL convexity n=%d smallest eigenvalue %g: shift %g\n", n, values[0], tau);
      }
    }
  }
  return failures;
}

int main() {
  const char* families[] = {"well", "cash_zero", "cash_tiny", "short_window", "equal_window", "duplicated",
                            "factor", "near_release", "near_release_target"};
  int failures = 0, checks = 0;
  failures += convexity_boundary(checks);
  for (const char* family : families) {
    double kept_share_sum = 0, left_sum = 0, tried_sum = 0;
    int rows = 0, restricted_rows = 0, released = 0, no_start = 0, searched = 0, not_searched = 0;
    int flat_settled = 0;
    for (int n = 3; n <= 9; ++n) {
      for (int rep = 0; rep < 6; ++rep) {
        const bool near = std::string(family) == "near_release";
        const bool near_target = std::string(family) == "near_release_target";
        const bool long_short = !near && !near_target && rep % 2;
        std::vector<double> built_mu;
        double built_target = 0;
        std::vector<double> sigma = make_h(family, n, &built_mu, &built_target);
        const bool utility = !near && !near_target && rep % 3 == 2;
        // Every third row of a family has a target: 70% of the way from the
        // lowest to the highest mean of the box.
        const bool with_target = near_target || (!near && !utility && rep % 3 == 1);
        std::vector<double> h(sigma.size()), b(n, 0.0);
        for (std::size_t k = 0; k < sigma.size(); ++k) h[k] = (utility ? 25 : 2) * sigma[k];
        if (utility) for (int i = 0; i < n; ++i) b[i] = 5e-4 + 1e-3 * normal();
        FaceRow row{n, h.data(), b.data(), 1.0, long_short ? -0.5 : 0.0,
                    long_short || near || near_target ? 1.0 : std::min(1.0, 2.5 / n), 1.4901161193847656e-08};
        std::vector<double> mu(n);
        for (int i = 0; i < n; ++i) mu[i] = 5e-4 + 1e-3 * normal();
        if (std::string(family) == "duplicated") mu[n - 1] = mu[0];
        if (near_target) {
          mu = built_mu;
          row.mu = mu.data();
          row.target = built_target;
        } else if (with_target) {
          // the greedy vertices of the highest and the lowest mean
          std::vector<int> order(n);
          for (int i = 0; i < n; ++i) order[i] = i;
          std::sort(order.begin(), order.end(), [&mu](int x, int y) { return mu[x] > mu[y]; });
          const auto greedy_mean = [&](bool highest) {
            double left = row.total - n * row.lower, mean = 0;
            for (int k = 0; k < n; ++k) {
              const int i = order[highest ? k : n - 1 - k];
              const double add = std::min(row.upper - row.lower, std::max(0.0, left));
              left -= add;
              mean += mu[i] * (row.lower + add);
            }
            return mean;
          };
          const double hi = greedy_mean(true), lo = greedy_mean(false);
          row.mu = mu.data();
          row.target = lo + 0.7 * (hi - lo);
        }
        // tau: the shift that makes H positive semi-definite, from its
        // eigenvalues (Jacobi), with a margin.
        std::vector<double> copy = h, values;
        plomvex::symmetric_eigenvalues(copy, n, values);
        double cap = 0;
        for (int i = 0; i < n; ++i) { double s = 0; for (int j = 0; j < n; ++j) s += std::fabs(h[i + n * j]); cap = std::max(cap, s); }
        const double tau = plomvex::convexity_shift(h.data(), n, copy);
        if (tau < 0 || values[0] + tau < 0) {
          ++failures;
          std::printf("FAIL %s n=%d rep=%d: convexity shift %g, smallest eigenvalue %g\n",
                      family, n, rep, tau, values[0]);
          continue;
        }
        const std::vector<Candidate> all = enumerate(row, row.tol);
        if (all.empty()) continue;
        double best = HUGE_VAL;
        const Candidate* winner = nullptr;
        for (const Candidate& c : all) if (c.objective < best) { best = c.objective; winner = &c; }
        if ((near || near_target) && winner->state[0] == 0) ++released;
        // The whole path: a start from the proximal active-set method, then
        // the restricted search, must end on the enumeration's winner.
        {
          std::map<std::uint32_t, const Candidate*> by_mask;
          const Candidate* enumerated = plain_enumeration::index_by_mask(all, by_mask);
          plomvex::ProximalScratch scratch, flat_start;
          plomvex::FlatScratch flat;
          plomvex::KktReading reading;
          std::vector<double> flat_scratch;
          MockSearch search{by_mask};
          const plomvex::BorderLayout layout(n, with_target);
          plomvex::AllowedStates allowed;
          std::vector<int> state;
          if (plomvex::proximal_active_set(row, scratch)) {
            plomvex::try_start(search, layout, row, scratch, flat_start, flat);
          } else {
            ++no_start;
          }
          // Where the restricted search would have too many sets to solve, a
          // best candidate proved optimal on a flat face settles the row. It
          // must be an optimum: its objective the enumeration's winner's up
          // to the objective's rounding (1e-9 of its size, as
          // bench/agreement.R compares such rows), the objective flat between
          // the two.
          MockSearch capped = search;
          if (!plomvex::restricted_search(capped, layout, row, tau, plomvex::flat_face_most_sets,
                                          allowed, state) &&
              plomvex::optimum_on_flat_face(search, layout, row, flat_scratch, state, reading)) {
            ++flat_settled;
            ++checks;
            const Candidate& got = *search.best;
            double dhd = 0, dhd_size = 0;
            for (int i = 0; i < n; ++i) {
              for (int j = 0; j < n; ++j) {
                const double di = got.w[i] - enumerated->w[i], dj = got.w[j] - enumerated->w[j];
                dhd += di * h[i + n * j] * dj;
                dhd_size += std::fabs(di * h[i + n * j] * dj);
              }
            }
            if (!(got.objective - enumerated->objective <= 1e-9 * reading.size) ||
                !(std::fabs(dhd) <= 1e-8 * dhd_size)) {
              ++failures;
              std::printf("FAIL %s n=%d rep=%d: settled on a flat face %.3g above the winner (size %.3g), d'Hd %.3g of %.3g\n",
                          family, n, rep, got.objective - enumerated->objective, reading.size, dhd, dhd_size);
            }
          }
          if (plomvex::restricted_search(search, layout, row, tau, 1e9, allowed, state)) {
            ++searched;
            tried_sum += search.tried;
            ++checks;
            if (search.best != enumerated) {
              ++failures;
              std::printf("FAIL %s n=%d rep=%d: the restricted search ends on another candidate\n", family, n, rep);
            }
          } else {
            ++not_searched;
            if (std::getenv("FACE_VERBOSE")) {
              std::printf("  not searched: %s n=%d rep=%d accepted=%d", family, n, rep, search.accepted());
              for (int i = 0; i < n; ++i) std::printf(" %d", scratch.state[i]);
              std::printf(" | winner");
              for (int i = 0; i < n; ++i) std::printf(" %d", enumerated->state[i]);
              std::printf(" f=%.3g\n", enumerated->objective);
            }
          }
        }
        {
          plomvex::AllowedStates allowed;
          double left = 1;
          if (restrict_states(row, winner->w.data(), winner->state.data(), winner->target_kept, tau, allowed))
            for (unsigned a : allowed.asset) left *= __builtin_popcount(a);
          else
            for (int i = 0; i < n; ++i) left *= 3;
          left_sum += left;
        }
        const double margin = 1e-6 * (std::fabs(best) + 1e-12);
        ++rows;
        bool any_restricted = false;
        for (const Candidate& c : all) {
          if (c.objective > best + margin) continue;
          plomvex::AllowedStates allowed;
          if (!restrict_states(row, c.w.data(), c.state.data(), c.target_kept, tau, allowed)) continue;
          double kept = 1;
          for (unsigned a : allowed.asset) kept *= __builtin_popcount(a) / 3.0;
          if (kept < 1) any_restricted = true;
          kept_share_sum += kept / 1.0;
          for (const Candidate& rival : all) {
            if (rival.objective > c.objective) continue;
            ++checks;
            if (with_target && !(rival.target_kept ? allowed.target_kept : allowed.target_left_out)) {
              ++failures;
              std::printf("FAIL %s n=%d rep=%d: target row %s not allowed\n", family, n, rep,
                          rival.target_kept ? "kept" : "left out");
              continue;
            }
            if (!plomvex::free_set_allowed(allowed, rival.state.data(), rival.target_kept)) {
              ++failures;
              std::printf("FAIL %s n=%d rep=%d: the rival's free set is not allowed; f(c)=%.17g f(rival)=%.17g\n",
                          family, n, rep, c.objective, rival.objective);
              continue;
            }
            for (int i = 0; i < n; ++i) {
              if (!state_allowed(rival.state[i], allowed.asset[i])) {
                ++failures;
                std::printf("FAIL %s n=%d rep=%d asset %d: state %d not allowed (%u); f(c)=%.17g f(rival)=%.17g\n",
                            family, n, rep, i, rival.state[i], allowed.asset[i], c.objective, rival.objective);
                break;
              }
            }
          }
        }
        if (any_restricted) ++restricted_rows;
      }
    }
    std::printf("%-13s rows %3d, restricted on %3d, mean states left from the winner %8.1f (of 3^n), winner releases asset 0 on %d\n",
                family, rows, restricted_rows, left_sum / rows, released);
    std::printf("%-13s restricted search on %d rows (mean %.1f sets solved), not on %d; no start on %d; "
                "proved optimal on a flat face on %d\n",
                "", searched, searched ? tried_sum / searched : 0.0, not_searched, no_start, flat_settled);
    // Rows built with a flat direction must reach the proof on some rows,
    // or the path that settles them has gone away.
    const std::string name = family;
    if ((name == "duplicated" || name == "factor" || name == "short_window") && flat_settled == 0) {
      ++failures;
      std::printf("FAIL %s: no row proved optimal on a flat face\n", family);
    }
  }
  std::printf("face search tests: %d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
