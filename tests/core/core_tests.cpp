// Direct tests of the solver core, built without R (make test-core): the
// condition estimate against LAPACK's, the free-set screen against every
// active set solved, the objective floor against sampled points, and whole
// rows through the row procedure.
#include "solver/bordered_system.h"
#include "solver/free_set_screen.h"
#include "solver/objective_bound.h"
#include "solver/problem_rows.h"
#include "solver/reduced_solve.h"
#include "solver/row_control.h"
#include "solver/row_procedure.h"
#include "solver/row_workspace.h"
#include "solver/shortcut.h"
#include "solver/small_lu.h"
#include "solver/subtract_multiple.h"
#include "solver/tolerances.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {

int failures = 0;
int checks = 0;

void check(bool ok, const std::string& what) {
  ++checks;
  if (!ok) {
    ++failures;
    std::printf("FAIL: %s\n", what.c_str());
  }
}

std::mt19937 rng(20261217);

double normal() { return std::normal_distribution<double>(0, 1)(rng); }
double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }

// A sample covariance of `obs` draws of n assets with unequal scales: well
// conditioned when obs is several times n, singular when obs <= n.
arma::mat sample_covariance(int n, int obs) {
  arma::mat x(obs, n);
  for (int i = 0; i < obs; ++i) {
    for (int j = 0; j < n; ++j) x(i, j) = normal() * (0.5 + j * 0.3);
  }
  return arma::cov(x);
}

// The bordered system of a minimum-variance row (with mu in the target row
// when `target_row`).
void min_var_system(const arma::mat& sigma, const arma::rowvec* mu, double target,
                    const plomvex::RowSetup& setup, arma::mat& system, arma::vec& rhs) {
  system = setup.kkt_template;
  rhs = setup.rhs_template;
  const arma::uword n = sigma.n_rows;
  system.submat(0, 0, n - 1, n - 1) = sigma;
  if (mu) {
    for (arma::uword i = 0; i < n; ++i) system(n + 1, i) = system(i, n + 1) = (*mu)[i];
    rhs[n + 1] = target;
  }
}

// The structured condition estimate runs LAPACK's dgecon steps on the whole
// reduced system, with its solves done through the small system. Both are
// Hager-Higham estimates: a lower bound on the 1-norm of the inverse, so the
// reciprocal estimate is never below the true one, and in practice within a
// small factor of it (on random systems, 100 covers the worst seen; LAPACK's own
// estimate was off by 3x where this one was off by 10x). Rounding in the two ways of solving can send the
// estimator down another path where two entries nearly tie, so the two
// estimates agree on most active sets, not all.
void condition_estimate_matches_lapack() {
  int compared = 0, same_as_lapack = 0;
  for (int n = 2; n <= 7; ++n) {
    for (int rep = 0; rep < 4; ++rep) {
      const bool with_target = rep % 2 == 1;
      const arma::mat sigma = sample_covariance(n, rep < 2 ? 3 * n : n + 1);
      arma::rowvec mu(n);
      for (int i = 0; i < n; ++i) mu[i] = normal() * 1e-2;
      const plomvex::RowSetup setup =
          plomvex::make_row_setup(n, 1.0, -0.5, 1.0, with_target, NAN);
      arma::mat system;
      arma::vec rhs;
      min_var_system(sigma, with_target ? &mu : nullptr, 0.0, setup, system, rhs);
      const plomvex::BorderLayout layout(n, with_target);
      plomvex::ReducedSolver solver(layout);
      plomvex::DenseSolver dense(layout.order);
      std::vector<unsigned> kept(layout.order);
      solver.start_row(system.memptr(), rhs.memptr(), false);
      layout.for_each_admissible_mask([&](std::uint32_t mask) {
        if (!solver.factor_for(mask)) return;
        const double structured = solver.reciprocal_condition();
        const int order = layout.kept_positions(mask, kept.data());
        arma::mat reduced(order, order);
        for (int c = 0; c < order; ++c) {
          for (int r = 0; r < order; ++r) {
            reduced(r, c) = dense.matrix()[r + c * order] = system(kept[r], kept[c]);
          }
          dense.rhs()[c] = rhs[kept[c]];
        }
        if (!dense.factor_and_solve(order)) return;
        const double lapack = dense.reciprocal_condition();
        arma::mat inverse;
        if (!arma::inv(inverse, reduced)) return;
        const double exact = 1 / (arma::norm(reduced, 1) * arma::norm(inverse, 1));
        if (!(exact > 1e-12)) return;
        ++compared;
        const bool as_lapack = std::fabs(structured - lapack) <= 1e-6 * lapack;
        if (as_lapack) ++same_as_lapack;
        check(structured >= exact * (1 - 1e-8) && (as_lapack || structured <= 100 * exact),
              "condition estimate n=" + std::to_string(n) + " mask=" + std::to_string(mask) +
                  ": " + std::to_string(structured) + ", true " + std::to_string(exact) +
                  ", LAPACK " + std::to_string(lapack));
      });
    }
  }
  check(compared > 1000 && same_as_lapack >= 0.9 * compared,
        "condition estimate equal to LAPACK's on " + std::to_string(same_as_lapack) + " of " +
            std::to_string(compared) + " active sets");
}

// The rows of the condition bounds' tests: n = 2 to 7, `reps` rows each,
// well-conditioned (reps 0 and 1), scaled by 1e-7 (2, 3), with two assets
// almost equal (4, 5), with means all but equal (6, 7); odd reps with a
// target row.
struct ConditionCase {
  int n;
  int rep;
  bool with_target;
  bool near_singular;
  arma::mat sigma;
  arma::rowvec mu;
  arma::mat system;
  arma::vec rhs;
};

template <class Visit>
void for_each_condition_case(int reps, Visit visit) {
  for (int n = 2; n <= 7; ++n) {
    for (int rep = 0; rep < reps; ++rep) {
      ConditionCase c{n, rep, rep % 2 == 1, rep >= 4 && rep < 6, {}, {}, {}, {}};
      c.sigma = sample_covariance(n, 3 * n);
      if (rep >= 2 && rep < 4) c.sigma *= 1e-7;
      if (c.near_singular) {
        c.sigma.col(n - 1) = c.sigma.col(0);
        c.sigma.row(n - 1) = c.sigma.row(0);
        c.sigma(n - 1, n - 1) = c.sigma(0, 0) * (1 + 1e-13);
      }
      c.mu.set_size(n);
      for (int i = 0; i < n; ++i) c.mu[i] = rep >= 6 ? 1e-2 + 1e-13 * normal() : normal() * 1e-2;
      const plomvex::RowSetup setup =
          plomvex::make_row_setup(n, 1.0, -0.5, 1.0, c.with_target, NAN);
      min_var_system(c.sigma, c.with_target ? &c.mu : nullptr, 0.0, setup, c.system, c.rhs);
      visit(c);
    }
  }
}

// An active set a condition bound let pass without the estimate: checks
// that its true condition number is at most `limit` and that its estimate
// passes; true when it leaves both near copies (assets 0 and n - 1) free
// without the target row, which would tell them apart.
bool check_passed_set(const ConditionCase& c, const plomvex::BorderLayout& layout,
                      plomvex::ReducedSolver& solver, std::uint32_t mask, double limit,
                      const std::string& name) {
  std::vector<unsigned> kept(layout.order);
  const int order = layout.kept_positions(mask, kept.data());
  arma::mat reduced(order, order);
  for (int col = 0; col < order; ++col) {
    for (int row = 0; row < order; ++row) reduced(row, col) = c.system(kept[row], kept[col]);
  }
  arma::mat inverse;
  const bool invertible = arma::inv(inverse, reduced);
  const double condition = arma::norm(reduced, 1) * arma::norm(inverse, 1);
  check(invertible && condition <= limit &&
            solver.reciprocal_condition() >= plomvex::smallest_reciprocal_condition,
        name + " n=" + std::to_string(c.n) + " rep=" + std::to_string(c.rep) +
            " mask=" + std::to_string(mask) + ": condition " + std::to_string(condition));
  const std::uint32_t free = layout.free_bits(mask);
  const bool free_pair = (free & 1u) != 0 && ((free >> (c.n - 1)) & 1u) != 0;
  const bool keeps_target = c.with_target && (mask & 1u) == 0;
  return c.near_singular && free_pair && !keeps_target;
}

// The condition test passes without the estimate only where the bound on
// the condition number holds it: the true condition number is then at most
// the bound's limit and the estimate passes. Well-conditioned, badly scaled
// and nearly singular covariances (two assets almost equal), every active
// set; the bound must settle many of them and none that leaves both near
// copies free without a target.
void certain_condition_is_a_bound() {
  int certain = 0, certain_near_singular = 0;
  for_each_condition_case(6, [&](const ConditionCase& c) {
    const plomvex::BorderLayout layout(c.n, c.with_target);
    plomvex::ReducedSolver solver(layout);
    solver.start_row(c.system.memptr(), c.rhs.memptr(), false);
    layout.for_each_admissible_mask([&](std::uint32_t mask) {
      if (!solver.factor_for(mask) || !solver.condition_certainly_passes()) return;
      ++certain;
      certain_near_singular += check_passed_set(c, layout, solver, mask,
                                                plomvex::certain_condition, "certain condition");
    });
  });
  check(certain > 1000, "certain condition settles " + std::to_string(certain) + " active sets");
  check(certain_near_singular == 0, "no nearly singular free set passes without its estimate");
}

// The inputs of `rows` rows of n assets over the given buffers (column-major
// means, n x n covariance slices, one target per row).
plomvex::RowInputs row_inputs(int rows, int n, const double* means, const double* sigma,
                              const double* targets, double lambda = 25) {
  plomvex::RowInputs inputs;
  inputs.n_rows = rows;
  inputs.n = n;
  inputs.means = means;
  inputs.covariances = sigma;
  inputs.targets = targets;
  inputs.lambda = lambda;
  return inputs;
}

// One well-conditioned row of type Row (a sample covariance of 3n draws,
// means 1e-2 N(0, 1), a target 30% of the way up their range, a long-only
// box with upper = min(1, 2.5 / n)): its bordered system written and its
// shortcut run, then visit(system, rhs, scratch).
template <class Row, class Visit>
void with_shortcut_row(int n, double lambda, Visit visit) {
  const arma::mat sigma = sample_covariance(n, 3 * n);
  std::vector<double> means(n);
  for (double& m : means) m = 1e-2 * normal();
  const double target = *std::max_element(means.begin(), means.end()) * 0.3 +
                        *std::min_element(means.begin(), means.end()) * 0.7;
  const plomvex::RowInputs inputs =
      row_inputs(1, n, means.data(), sigma.memptr(), &target, lambda);
  const plomvex::RowSetup setup =
      plomvex::make_row_setup(n, 1.0, 0.0, std::min(1.0, 2.5 / n), Row::target_row, NAN);
  const Row data(inputs, 0);
  arma::mat system = setup.kkt_template;
  arma::vec rhs = setup.rhs_template;
  data.write(system, rhs);
  plomvex::ShortcutAnswer answer;
  plomvex::ShortcutScratch scratch(n);
  data.shortcut(setup.box, answer, scratch);
  visit(system, rhs, scratch);
}

// The condition test's bound from the weight block's spectrum. First the
// bounds the convex shortcut offers: |h^-1|_2 and h's largest eigenvalue
// against eig_sym's, for each row type whose shortcut is the convex one.
// Then the solver's bound with such bounds offered, on well-conditioned,
// badly scaled and nearly singular covariances and on means all but equal
// (the target row nearly the budget's): every active set it passes must
// have a true condition number within the limit and an estimate that
// passes, it must pass many, and none that leaves both near copies free
// without a target.
void spectral_condition_is_a_bound() {
  // Its draws leave the later tests' data as it was.
  const std::mt19937 saved_rng = rng;
  int offered = 0;
  const auto shortcut_bounds = [&](int n) {
    return [&offered, n](const arma::mat& system, const arma::vec&,
                         const plomvex::ShortcutScratch& scratch) {
      if (!scratch.block_bounds_known) return;
      ++offered;
      const arma::mat h = system.submat(0, 0, n - 1, n - 1);
      const arma::vec eigenvalues = arma::eig_sym(h);
      check(scratch.block_bounds.inverse >= 1 / eigenvalues.min() &&
                scratch.block_bounds.column_sum >= eigenvalues.max(),
            "offered weight block bounds hold, n=" + std::to_string(n) + ": " +
                std::to_string(scratch.block_bounds.inverse) + " against " +
                std::to_string(1 / eigenvalues.min()));
    };
  };
  for (int n = 2; n <= 12; ++n) {
    with_shortcut_row<plomvex::MinVarRow>(n, 0, shortcut_bounds(n));
    with_shortcut_row<plomvex::MinVarTargetRow>(n, 0, shortcut_bounds(n));
    with_shortcut_row<plomvex::MaxUtilityRow>(n, 25, shortcut_bounds(n));
  }
  check(offered >= 20, "weight block bounds offered on " + std::to_string(offered) + " rows");

  int passed = 0, passed_near_singular = 0;
  for_each_condition_case(8, [&](const ConditionCase& c) {
    const arma::vec eigenvalues = arma::eig_sym(c.sigma);
    if (!(eigenvalues.min() > 0)) return;
    double column_sum = 0;
    for (int j = 0; j < c.n; ++j) {
      column_sum = std::max(column_sum, arma::accu(arma::abs(c.sigma.col(j))));
    }
    const plomvex::BorderLayout layout(c.n, c.with_target);
    plomvex::ReducedSolver solver(layout);
    solver.start_row(c.system.memptr(), c.rhs.memptr(), false);
    solver.offer_weight_block_bounds(
        {(1 + 1e-9) / eigenvalues.min(), column_sum, c.with_target ? arma::abs(c.mu).max() : 0.0});
    layout.for_each_admissible_mask([&](std::uint32_t mask) {
      if (!solver.factor_for(mask) || !solver.spectral_bound_passes()) return;
      ++passed;
      passed_near_singular += check_passed_set(c, layout, solver, mask,
                                               1.01 * plomvex::certain_condition,
                                               "spectral condition");
    });
  });
  check(passed > 1000, "spectral condition settles " + std::to_string(passed) + " active sets");
  check(passed_near_singular == 0,
        "no nearly singular free set passes the spectral condition");
  rng = saved_rng;
}

// The screen may only turn away active sets whose candidate the search would
// refuse: every accepted candidate's active set must be visited, and with a
// cut at the best accepted objective the winner's must still be.
void screen_never_turns_away_an_accepted_candidate() {
  for (int n = 2; n <= 6; ++n) {
    for (int rep = 0; rep < 6; ++rep) {
      const double lower = rep % 3 == 0 ? -0.3 : 0.0;
      const double upper = rep % 3 == 2 ? 2.5 / n : 1.0;
      const plomvex::RowSetup setup =
          plomvex::make_row_setup(n, 1.0, lower, upper, false, NAN);
      const arma::mat sigma = sample_covariance(n, rep < 3 ? 4 * n : n);
      arma::rowvec mu(n);
      for (int i = 0; i < n; ++i) mu[i] = normal();
      // Utility with lambda = 1: Sigma in the weight block, mu on the right.
      arma::mat system = setup.kkt_template;
      arma::vec rhs = setup.rhs_template;
      system.submat(0, 0, n - 1, n - 1) = sigma;
      for (int i = 0; i < n; ++i) rhs[i] = mu[i];
      const plomvex::BorderLayout layout(n, false);
      plomvex::ReducedSolver solver(layout);
      solver.start_row(system.memptr(), rhs.memptr(), false);

      std::set<std::uint32_t> accepted;
      double best = HUGE_VAL;
      std::uint32_t best_mask = 0;
      arma::vec best_weights(n);
      layout.for_each_admissible_mask([&](std::uint32_t mask) {
        if (!solver.solve_mask(mask)) return;
        const arma::vec w(const_cast<double*>(solver.weights()), n);
        if (!(w.min() - lower >= -plomvex::feasibility_tol) ||
            !(w.max() - upper <= plomvex::feasibility_tol) || !solver.condition_ok()) {
          return;
        }
        accepted.insert(mask);
        const double objective = 0.5 * arma::as_scalar(w.t() * sigma * w) - arma::dot(mu, w);
        if (objective < best || (objective == best && mask > best_mask)) {
          best = objective;
          best_mask = mask;
          best_weights = w;
        }
      });

      plomvex::FreeSetScreen screen(layout, lower, upper, solver);
      const auto any = [](std::uint32_t) { return true; };
      std::set<std::uint32_t> visited;
      screen.for_each_open_mask(
          system.memptr(), rhs.memptr(), any,
          [&](std::uint32_t mask, const double*, double) { visited.insert(mask); }, nullptr);
      for (std::uint32_t mask : accepted) {
        check(visited.count(mask) == 1, "screen turned away accepted mask " +
                                            std::to_string(mask) + " at n=" + std::to_string(n));
      }
      if (accepted.empty()) continue;
      const plomvex::ObjectiveCut cut{{&sigma, 0.5, &mu}, &best, best_weights.memptr(), 1.0,
                                      {nullptr, 0}};
      std::set<std::uint32_t> visited_with_cut;
      solver.start_row(system.memptr(), rhs.memptr(), false);
      screen.for_each_open_mask(
          system.memptr(), rhs.memptr(), any,
          [&](std::uint32_t mask, const double*, double) { visited_with_cut.insert(mask); },
          &cut);
      check(visited_with_cut.count(best_mask) == 1,
            "screen with a cut turned away the winner at n=" + std::to_string(n));
      check(visited_with_cut.size() <= visited.size(), "a cut never adds active sets");
    }
  }
}

// objective_floor bounds c w'Qw - r.w from below on the box of half-width
// `radius` around w, rounding included.
void objective_floor_bounds_nearby_points() {
  for (int n = 1; n <= 8; ++n) {
    const arma::mat q = sample_covariance(n, 2 * n + 2);
    arma::rowvec r(n);
    for (int i = 0; i < n; ++i) r[i] = normal();
    arma::vec w(n);
    for (int i = 0; i < n; ++i) w[i] = normal();
    for (double radius : {0.0, 1e-9, 1e-3, 0.5}) {
      const double floor = plomvex::objective_floor({&q, 0.7, &r}, w, radius);
      double lowest = HUGE_VAL;
      for (int sample = 0; sample < 2000; ++sample) {
        arma::vec y = w;
        for (int i = 0; i < n; ++i) {
          y[i] += radius * (sample % 2 == 0 ? std::uniform_real_distribution<double>(-1, 1)(rng)
                                            : (normal() > 0 ? 1.0 : -1.0));
        }
        lowest = std::min(lowest, 0.7 * arma::as_scalar(y.t() * q * y) - arma::dot(r, y));
      }
      check(floor <= lowest, "objective floor above a point within radius " +
                                 std::to_string(radius) + " at n=" + std::to_string(n));
    }
  }
}

// Whole rows: equal means are settled as the full enumeration settles them,
// and a row with NaN gets the missing value.
void rows_through_the_row_procedure() {
  struct Case {
    std::vector<double> means;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {{1, 1}, {1, 0}}, {{0, 0}, {0, 1}}, {{1, 1, 1}, {1, 0, 0}}, {{0.2, 0.5, 0.1}, {0, 1, 0}},
      {{NAN, 1}, {-7, -7}}};
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.means.size());
    plomvex::RowInputs inputs;
    inputs.n_rows = 1;
    inputs.n = n;
    inputs.means = c.means.data();
    const plomvex::RowSetup setup = plomvex::make_row_setup(n, 1.0, 0.0, 1.0, false, -7);
    std::vector<double> out(n, 99);
    plomvex::WorkspacePool pool;
    plomvex::solve_rows<plomvex::MaxMeanRow>(inputs, setup, {out.data(), 1}, 0, 1, pool);
    bool same = true;
    for (int i = 0; i < n; ++i) same = same && std::fabs(out[i] - c.expected[i]) < 1e-12;
    std::string text;
    for (double m : c.means) text += std::to_string(m) + " ";
    check(same, "max mean of means " + text);
  }
}

// Rows under a control: a raised stop flag or a passed deadline leaves the
// rows from the first unsolved one to the end of the block, writes none of
// their weights, and a search asked to stop throws only at its polls.
void rows_stop_when_told() {
  const int n = 3;
  const std::size_t n_rows = 4;
  // Column-major n_rows x n means: row t prefers asset t % n.
  std::vector<double> means(n_rows * n, 0.1);
  for (std::size_t t = 0; t < n_rows; ++t) means[t + (t % n) * n_rows] = 0.5;
  plomvex::RowInputs inputs;
  inputs.n_rows = n_rows;
  inputs.n = n;
  inputs.means = means.data();
  const plomvex::RowSetup setup = plomvex::make_row_setup(n, 1.0, 0.0, 1.0, false, -7);
  using Range = plomvex::RowControl::Range;
  using Clock = plomvex::RowControl::Clock;

  struct Case {
    const char* name;
    bool raise_flag;
    bool past_deadline;
    std::size_t begin;
    std::vector<Range> left;
  };
  const std::vector<Case> cases = {
      {"nothing stops", false, false, 0, {}},
      {"deadline still ahead", false, false, 1, {}},
      {"stop flag raised", true, false, 0, {{0, n_rows}}},
      {"deadline passed", false, true, 1, {{1, n_rows}}}};
  for (const Case& c : cases) {
    std::atomic<bool> stop{c.raise_flag};
    plomvex::RowControl control(stop);
    control.set_deadline(Clock::now() + (c.past_deadline ? -std::chrono::seconds(1)
                                                         : std::chrono::hours(1)));
    std::vector<double> out(n_rows * n, 99);
    plomvex::WorkspacePool pool;
    plomvex::solve_rows<plomvex::MaxMeanRow>(inputs, setup, {out.data(), n_rows}, c.begin,
                                             n_rows, pool, &control);
    check(control.take_left() == c.left, std::string(c.name) + ": rows left");
    bool written_as_expected = true;
    for (std::size_t t = 0; t < n_rows; ++t) {
      const bool solved = t >= c.begin && c.left.empty();
      for (int i = 0; i < n; ++i) {
        const double expected = solved ? (i == static_cast<int>(t % n) ? 1.0 : 0.0) : 99.0;
        written_as_expected = written_as_expected && out[t + i * n_rows] == expected;
      }
    }
    check(written_as_expected, std::string(c.name) + ": weights written");
  }

  // A search polls until it throws: at the poll that completes a period
  // (steps of `weight` counting that many), once the flag is raised or the
  // deadline and its grace have passed; a row not yet started stops at the
  // deadline itself.
  struct PollCase {
    const char* name;
    bool raise_flag;
    bool has_deadline;
    std::chrono::seconds from_deadline;  // now minus the deadline
    std::chrono::seconds grace;
    unsigned weight;
    bool rows_stop;
    unsigned throws_at;  // 0: never in three periods
  };
  const unsigned period = plomvex::RowControl::search_period;
  const std::vector<PollCase> poll_cases = {
      {"nothing stops", false, false, {}, {}, 1, false, 0},
      {"stop flag", true, false, {}, {}, 1, true, period},
      {"stop flag, steps of 16", true, false, {}, {}, 16, true, period / 16},
      {"deadline passed, grace left", false, true, std::chrono::seconds(1),
       std::chrono::seconds(3600), 1, true, 0},
      {"deadline and grace passed", false, true, std::chrono::seconds(3600),
       std::chrono::seconds(1), 1, true, period}};
  for (const PollCase& c : poll_cases) {
    std::atomic<bool> stop{c.raise_flag};
    plomvex::RowControl control(stop);
    if (c.has_deadline) control.set_deadline(Clock::now() - c.from_deadline, c.grace);
    unsigned polls = 0, reached = 0;
    try {
      while (reached < 3 * period) {
        ++reached;
        control.poll_search(polls, c.weight);
      }
      reached = 0;
    } catch (const plomvex::SearchStopped&) {
    }
    check(reached == c.throws_at, std::string(c.name) + ": the poll that throws");
    check(control.stop_now() == c.rows_stop, std::string(c.name) + ": rows stop");
  }
}


// The maximum mean's direct path works out the free weight of the fill by
// the reduced solve's own operations: the same bits as the solve of its
// active set, for every free asset (asset 0 has the mean in its system's
// corner, and |mean| >= 1 changes the pivot) and every choice of bounds.
void vertex_weight_is_the_reduced_solve() {
  struct Case {
    double mean_scale;
    double total, lower, upper;
  };
  const std::vector<Case> cases = {{1e-3, 1, 0, 0.3}, {0.7, 1, -0.5, 1}, {3, 1, 0, 0.4},
                                   {300, -0.2, -1, 0.5}, {1, 0, -2, 3}};
  int compared = 0;
  for (const Case& c : cases) {
    for (int n = 2; n <= 14; ++n) {
      const plomvex::RowSetup setup =
          plomvex::make_row_setup(n, c.total, c.lower, c.upper, false, NAN);
      plomvex::BorderLayout layout(n, false);
      plomvex::ReducedSolver solver(layout);
      for (int k = 0; k < n; ++k) {
        arma::rowvec mu(n);
        for (int i = 0; i < n; ++i) mu[i] = c.mean_scale * normal();
        if (k == 0 && n % 2 == 0) mu[0] = (n % 4 == 0 ? 1 : -1) * c.mean_scale;
        arma::mat system = setup.kkt_template;
        arma::vec rhs = setup.rhs_template;
        for (int j = 0; j < n; ++j) system(0, j) = system(j, 0) = mu[j];
        std::vector<double> pinned(n);
        std::uint32_t mask = layout.all_left_out();
        for (int i = 0; i < n; ++i) {
          if (i == k) continue;
          const bool up = normal() > 0;
          pinned[i] = up ? c.upper : c.lower;
          mask &= ~(std::uint32_t(1) << (up ? layout.upper_bit(i) : layout.lower_bit(i)));
        }
        solver.start_row(system.memptr(), rhs.memptr(), false);
        double weight = 0;
        const bool direct = plomvex::vertex_free_weight(mu.memptr(), n, k, c.total,
                                                        pinned.data(), weight);
        const bool solved = solver.solve_mask(mask);
        check(direct == solved, "vertex weight solvable as the solve, n=" + std::to_string(n));
        if (!direct || !solved) continue;
        ++compared;
        const double expected = solver.weights()[k];
        check(std::memcmp(&weight, &expected, sizeof weight) == 0,
              "vertex weight bits, n=" + std::to_string(n) + " k=" + std::to_string(k) +
                  " mean scale " + std::to_string(c.mean_scale));
      }
    }
  }
  check(compared > 300, "vertex weights compared");
}

// The maximum mean searched like any other row: the direct path left out.
struct MaxMeanSearchedRow : plomvex::MaxMeanRow {
  using plomvex::MaxMeanRow::MaxMeanRow;
  static constexpr bool settles_by_vertex = false;
};

// The direct path (settle_max_mean) writes, on every row it settles, the
// bits the full row procedure writes, and leaves the rows it must: ties and
// near ties across the fill's boundary and inside its groups (the partial
// weight at a tie among them), equal means within the raised group (which
// one the budget frees), all-zero, NaN and huge means. Boxes with a partial
// weight and without (the budget spent exactly on raised assets), a
// negative lower bound, |means| above 1 (asset 0's pivot) and a negative
// budget; rows of every kind interleaved in one call.
void direct_path_gives_the_search_weights() {
  struct Box {
    double total, lower, upper;
  };
  const std::vector<Box> boxes = {{1, 0, 1},      {1, 0, 0.25},   {1, 0, 0.3},
                                  {1, -0.5, 0.9}, {0.4, 0, 0.35}, {-0.2, -1, 0.5}};
  const std::size_t rows = 120;
  int settled = 0, left = 0;
  for (const Box& b : boxes) {
    for (int n = 2; n <= 14; ++n) {
      if (!(n * b.lower < b.total && b.total < n * b.upper)) continue;
      const plomvex::RowSetup setup =
          plomvex::make_row_setup(n, b.total, b.lower, b.upper, false, NAN);
      const plomvex::FillShape shape = plomvex::fill_shape(setup.box, 1);
      std::vector<int> columns(n);
      std::vector<double> means(rows * n);
      for (std::size_t t = 0; t < rows; ++t) {
        const int kind = static_cast<int>(t % 8);
        const double scale = kind == 0 ? 1e-3 : kind == 1 ? 300 : 1;
        for (int i = 0; i < n; ++i) {
          double m = scale * normal();
          if (kind == 2) m = 0.1 * (1 + static_cast<int>(rng() % 2));  // exact ties
          if (kind == 3) m = 1 + 1e-7 * static_cast<int>(rng() % 3);    // near ties
          if (kind == 4 && i > 0) m = means[t];                          // one value repeated
          if (kind == 4 && i == n - 1) m = means[t] - 1;
          if (kind == 5 && t % 16 == 5) m = 0;
          if (kind == 6 && i == n / 2 && t % 16 == 6) m = t % 32 == 6 ? NAN : 2e3;
          means[t + static_cast<std::size_t>(i) * rows] = m;
        }
        if (kind == 7) {
          // The raised assets all of one mean, clear of the partial weight's
          // and the rest's, in random columns: which one the budget frees
          // (a mean above 1 in asset 0's corner rounds its weight apart).
          for (int i = 0; i < n; ++i) columns[i] = i;
          std::shuffle(columns.begin(), columns.end(), rng);
          const double raised_mean = 1.5 + 0.1 * normal();
          for (int j = 0; j < n; ++j) {
            const double m = j < shape.raised                  ? raised_mean
                             : j == shape.raised && shape.partial ? 0
                                                                  : -1 - normal() * 1e-3;
            means[t + static_cast<std::size_t>(columns[j]) * rows] = m;
          }
        }
      }
      plomvex::RowInputs inputs;
      inputs.n_rows = rows;
      inputs.n = n;
      inputs.means = means.data();
      std::vector<double> direct(rows * n, 99), searched(rows * n, 99), alone(rows * n, 99);
      plomvex::WorkspacePool pool;
      plomvex::solve_rows<plomvex::MaxMeanRow>(inputs, setup, {direct.data(), rows}, 0, rows,
                                               pool);
      plomvex::solve_rows<MaxMeanSearchedRow>(inputs, setup, {searched.data(), rows}, 0,
                                              rows, pool);
      const std::string where = "n=" + std::to_string(n) + " box " + std::to_string(b.total) +
                                " " + std::to_string(b.lower) + " " + std::to_string(b.upper);
      check(std::memcmp(direct.data(), searched.data(), direct.size() * sizeof(double)) == 0,
            "direct path gives the search's weights, " + where);
      // Which rows it settles, each on its own.
      const double match_tol = plomvex::shortcut_match_tol *
                               std::max({1.0, b.upper - b.lower, std::fabs(b.total)});
      for (std::size_t t = 0; t < rows; ++t) {
        const bool took = shape.usable &&
                          plomvex::settle_max_mean(means.data(), rows, t, setup.box, shape,
                                                   match_tol, {alone.data(), rows});
        (took ? settled : left)++;
        const int kind = static_cast<int>(t % 8);
        if (kind == 3 || (kind == 5 && t % 16 == 5) || (kind == 6 && t % 16 == 6)) {
          check(!took, "direct path leaves a near tie, zero, NaN or huge row, " + where);
        }
        // (Unless the box leaves the partial weight within rounding of a
        // bound, as 1 = 5 x 1.4 - 6 x 0.5 does at n = 12.)
        if (kind == 7) {
          check(took == shape.usable, "direct path settles ties inside the raised group, " + where);
        }
      }
    }
  }
  check(settled > 1000 && left > 1000, "direct path settles rows and leaves rows");
}

// The convex shortcut starts each row from the previous row's optimum, or,
// on a row unlike the last, from the plane minimum's bounds: the order of
// the rows and the blocks they come in change its path, never a weight.
// Rolling covariances of one return series (so that the previous optimum is
// usually right) and rows of independent samples with their own scales
// (each row unlike the last), forwards, backwards and one row per block.
void previous_optimum_changes_no_weight() {
  for (const bool rolling : {true, false}) {
  const int n = 8, rows = 120, window = 40;
  arma::mat returns(rows + window, n);
  for (arma::uword i = 0; i < returns.n_elem; ++i) returns[i] = 0.01 * normal();
  for (int j = 0; j < n; ++j) returns.col(j) *= 0.5 + 0.2 * j;
  std::vector<double> sigma(static_cast<std::size_t>(rows) * n * n), means(rows * n),
      targets(rows);
  for (int t = 0; t < rows; ++t) {
    arma::mat window_returns = returns.rows(t, t + window - 1);
    if (!rolling) {
      for (arma::uword i = 0; i < window_returns.n_elem; ++i) window_returns[i] = 0.01 * normal();
      for (int j = 0; j < n; ++j) window_returns.col(j) *= 0.5 + 1.5 * uniform();
    }
    const arma::mat cov = arma::cov(window_returns);
    std::copy(cov.begin(), cov.end(), sigma.begin() + static_cast<std::size_t>(t) * n * n);
    const arma::rowvec m = arma::mean(window_returns, 0);
    for (int j = 0; j < n; ++j) means[t + j * rows] = m[j];
    targets[t] = arma::mean(m) + 0.3 * (m.max() - arma::mean(m));
  }
  plomvex::RowInputs inputs = row_inputs(rows, n, means.data(), sigma.data(), targets.data());
  const auto solve = [&](auto row_type, int order) {
    using Row = decltype(row_type);
    const plomvex::RowSetup setup =
        plomvex::make_row_setup(n, 1, -0.1, 0.4, Row::target_row, NAN);
    std::vector<double> w(static_cast<std::size_t>(rows) * n);
    const plomvex::WeightsView view{w.data(), static_cast<std::size_t>(rows)};
    plomvex::WorkspacePool pool;
    if (order == 0) plomvex::solve_rows<Row>(inputs, setup, view, 0, rows, pool);
    for (int t = rows - 1; order == 1 && t >= 0; --t) {
      plomvex::solve_rows<Row>(inputs, setup, view, t, t + 1, pool);
    }
    for (int t = 0; order == 2 && t < rows; ++t) {
      plomvex::WorkspacePool own;
      plomvex::solve_rows<Row>(inputs, setup, view, t, t + 1, own);
    }
    return w;
  };
  const auto same_bits = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
  };
  const auto compare = [&](auto row_type, const char* row_name, double lambda = 25) {
    inputs.lambda = lambda;
    const std::string name =
        std::string(row_name) + (rolling ? ", rolling rows" : ", independent rows");
    const std::vector<double> forwards = solve(row_type, 0);
    check(same_bits(forwards, solve(row_type, 1)), name + ": rows backwards");
    check(same_bits(forwards, solve(row_type, 2)), name + ": each row alone");
    bool solved = true;
    for (double v : forwards) solved = solved && std::isfinite(v);
    check(solved, name + ": every row solved");
  };
  compare(plomvex::MinVarRow(inputs, 0), "min var");
  compare(plomvex::MinVarTargetRow(inputs, 0), "min var with target");
  compare(plomvex::MaxUtilityRow(inputs, 0), "max utility");
  // Curvature weak next to the means: the guesses stall and the primal
  // method starts from a guess's bounds or from the greedy fill.
  compare(plomvex::MaxUtilityRow(inputs, 0), "max utility, lambda 0.05", 0.05);
  }
}

// A workspace kept from one call for the next (SpareWorkspaces) is lent only
// to rows of the same assets, target row and bounds (the same bits), and
// every call gives the bits a pool of fresh workspaces gives, whatever the
// calls before it: another budget, other bounds, another problem.
void spare_workspace_changes_no_weight() {
  const int n = 5, rows = 30;
  std::vector<double> sigma(static_cast<std::size_t>(rows) * n * n), means(rows * n),
      targets(rows);
  for (int t = 0; t < rows; ++t) {
    // Singular now and then (fewer draws than assets).
    const arma::mat cov = 1e-4 * sample_covariance(n, t % 4 == 0 ? n - 1 : 3 * n);
    std::copy(cov.begin(), cov.end(), sigma.begin() + static_cast<std::size_t>(t) * n * n);
    for (int j = 0; j < n; ++j) means[t + j * rows] = 5e-4 + 1e-3 * normal();
    targets[t] = 5e-4;
  }
  const plomvex::RowInputs inputs =
      row_inputs(rows, n, means.data(), sigma.data(), targets.data());

  struct Call { const char* problem; double total, lower, upper; };
  const Call calls[] = {
      {"min var", 1, 0, 0.5},         {"min var", 0.8, 0, 0.5},
      {"min var", 1, -0.1, 0.4},      {"min var", 1, 0, 0.5},
      {"max utility", 1, 0, 0.5},     {"max utility", 1.2, 0, 0.5},
      {"min var with target", 1, 0, 0.5}, {"min var", 1, -0.0, 0.5},
      {"min var with target", 0.9, 0, 0.5}, {"max utility", 1, -0.1, 0.4}};
  const auto solve = [&](auto row_type, const Call& call, plomvex::WorkspacePool& pool) {
    using Row = decltype(row_type);
    const plomvex::RowSetup setup =
        plomvex::make_row_setup(n, call.total, call.lower, call.upper, Row::target_row, NAN);
    std::vector<double> w(static_cast<std::size_t>(rows) * n);
    plomvex::solve_rows<Row>(inputs, setup, {w.data(), static_cast<std::size_t>(rows)}, 0,
                             rows, pool);
    return w;
  };
  const auto solve_call = [&](const Call& call, plomvex::WorkspacePool& pool) {
    const std::string problem = call.problem;
    if (problem == "min var") return solve(plomvex::MinVarRow(inputs, 0), call, pool);
    if (problem == "max utility") return solve(plomvex::MaxUtilityRow(inputs, 0), call, pool);
    return solve(plomvex::MinVarTargetRow(inputs, 0), call, pool);
  };
  plomvex::SpareWorkspaces spare;
  for (const Call& call : calls) {
    std::vector<double> kept, fresh;
    {
      plomvex::WorkspacePool pool(spare);
      kept = solve_call(call, pool);
    }
    {
      plomvex::WorkspacePool pool;
      fresh = solve_call(call, pool);
    }
    char name[120];
    std::snprintf(name, sizeof name, "%s, total %g, box [%g, %g], after a spare", call.problem,
                  call.total, call.lower, call.upper);
    check(std::memcmp(kept.data(), fresh.data(), kept.size() * sizeof(double)) == 0,
          std::string(name) + ": the bits of fresh workspaces");
  }

  // The spare is now the last call's (max utility: no target row, box
  // [-0.1, 0.4]); only rows it was built for take it.
  struct Ask { const char* name; int n; bool target_row; double lower, upper; bool taken; };
  const Ask asks[] = {{"other assets", n + 1, false, -0.1, 0.4, false},
                      {"a target row", n, true, -0.1, 0.4, false},
                      {"another lower bound", n, false, -0.2, 0.4, false},
                      {"another upper bound", n, false, -0.1, 0.5, false},
                      {"the same rows", n, false, -0.1, 0.4, true},
                      {"the same rows, taken already", n, false, -0.1, 0.4, false}};
  for (const Ask& ask : asks) {
    const bool taken = spare.take(ask.n, ask.target_row, ask.lower, ask.upper) != nullptr;
    check(taken == ask.taken, std::string("spare workspace asked for ") + ask.name);
  }
  {
    plomvex::WorkspacePool pool(spare);
    solve_call({"min var", 1, 0, 0.5}, pool);
  }
  check(spare.take(n, false, -0.0, 0.5) == nullptr && spare.take(n, false, 0, 0.5) != nullptr,
        "spare workspace: a lower bound of -0 is not one of 0");

  // A pool leaves every workspace it used (one per block running at once),
  // each lent once to the next pools, in place of those kept before.
  const auto used_at_once = [&](int workspaces) {
    plomvex::WorkspacePool pool(spare);
    std::vector<std::unique_ptr<plomvex::WorkspacePool::Lease>> leases;
    for (int i = 0; i < workspaces; ++i) {
      leases.emplace_back(new plomvex::WorkspacePool::Lease(pool));
      leases.back()->get(n, false, 0, 0.5);
    }
  };
  const auto lent = [&] {
    int count = 0;
    while (spare.take(n, false, 0, 0.5)) ++count;
    return count;
  };
  used_at_once(3);
  check(lent() == 3, "spare workspaces: three used at once, three lent");
  used_at_once(2);
  used_at_once(1);
  check(lent() == 1, "spare workspaces: the last pool's replace those kept before");
}

// The certified path leaves out the objective only where it cannot be NaN:
// every sum of c w'Qw - r.w stays far below overflow. Large data, large
// weights, a large linear term, and non-finite data are turned away.
void objective_finiteness_guard() {
  struct Case { const char* name; double q, c, r, weight; bool finite; };
  const Case cases[] = {
      {"moderate data", 2.5, 12.5, 0.3, 0.4, true},
      {"no linear term", 1e3, 1, 0, 1e3, true},
      {"quadratic near overflow", 1e298, 1, 0, 10, false},
      {"large weights", 1, 1, 0, 1e150, false},
      {"linear term near overflow", 1, 0.5, 1e299, 1, false},
      {"infinite entry", HUGE_VAL, 1, 0, 1, false},
      {"NaN weight bound", 1, 1, 1, NAN, false},
  };
  const int n = 14;
  for (const Case& c : cases) {
    arma::mat q(n, n);
    for (arma::uword i = 0; i < q.n_elem; ++i) q[i] = normal() * 1e-3;
    q(3, 5) = -c.q;
    arma::rowvec r(n, arma::fill::zeros);
    r[7] = c.r;
    const plomvex::ObjectiveTerms terms{&q, c.c, c.r != 0 ? &r : nullptr};
    check(plomvex::objective_surely_finite(terms, n, c.weight) == c.finite,
          std::string("objective guard: ") + c.name);
    // Where it says finite, the objective of any such weights is.
    if (c.finite) {
      arma::vec w(n);
      for (int i = 0; i < n; ++i) w[i] = (i % 2 ? -1 : 1) * c.weight;
      const double value = c.c * arma::as_scalar(w.t() * q * w) - arma::dot(r, w);
      check(std::isfinite(value), std::string("objective finite: ") + c.name);
    }
  }
}

// The two-at-a-time update of the small LU and its solves gives the scalar
// loop's bits at every length, odd and even, and from any offset.
void subtract_multiple_keeps_the_bits() {
  bool same = true;
  for (int count = 0; count <= 17; ++count) {
    for (int offset = 0; offset < 2; ++offset) {
      std::vector<double> x(count + 2), y(count + 2);
      for (double& v : x) v = normal() * std::pow(10.0, 3 * normal());
      for (double& v : y) v = normal();
      const double a = normal() / 3;
      std::vector<double> expected = y;
      for (int i = 0; i < count; ++i) expected[offset + i] -= x[offset + i] * a;
      plomvex::subtract_multiple(y.data() + offset, x.data() + offset, a, count);
      same = same && std::memcmp(y.data(), expected.data(), y.size() * sizeof(double)) == 0;
    }
  }
  check(same, "subtract_multiple gives the scalar loop's bits");
}

// The small LU against the one step at a time elimination it reorders (two
// steps per pass, two columns per pass in the solve), written here in plain
// scalar loops: the same factors, pivots, solutions and verdict, bit for
// bit, on orders 1 to 16, with exact zeros (skipped multipliers), a zero
// column at every position (a failing pivot at either step of a pass, where
// the factors left behind must match too), a pivot under the guarded solve's
// floor, and a NaN; the guarded solve also on dense matrices and with a NaN
// (which its floor's largest magnitude passes over).
void small_lu_keeps_the_stepwise_bits() {
  const auto reference_factor = [](std::vector<double>& a, std::vector<int>& pivots, int m,
                                   double floor) {
    for (int j = 0; j < m; ++j) {
      int pivot = j;
      double largest = std::fabs(a[j + j * m]);
      for (int i = j + 1; i < m; ++i) {
        if (std::fabs(a[i + j * m]) > largest) {
          largest = std::fabs(a[i + j * m]);
          pivot = i;
        }
      }
      pivots[j] = pivot;
      if (floor == 0 ? a[pivot + j * m] == 0 : !(largest > floor) || !std::isfinite(largest)) {
        return false;
      }
      for (int c = 0; c < m && pivot != j; ++c) std::swap(a[j + c * m], a[pivot + c * m]);
      for (int i = j + 1; i < m; ++i) a[i + j * m] /= a[j + j * m];
      for (int c = j + 1; c < m; ++c) {
        const double factor = a[j + c * m];
        if (factor == 0) continue;
        for (int i = j + 1; i < m; ++i) a[i + c * m] -= a[i + j * m] * factor;
      }
    }
    return true;
  };
  const auto reference_solve = [](const std::vector<double>& a, const std::vector<int>& pivots,
                                  int m, std::vector<double>& b) {
    for (int j = 0; j < m; ++j) std::swap(b[j], b[pivots[j]]);
    for (int j = 0; j < m; ++j) {
      for (int i = j + 1; i < m; ++i) b[i] -= a[i + j * m] * b[j];
    }
    for (int j = m - 1; j >= 0; --j) {
      b[j] /= a[j + j * m];
      for (int i = 0; i < j; ++i) b[i] -= a[i + j * m] * b[j];
    }
  };
  const auto same_bits = [](const double* x, const double* y, int count) {
    return std::memcmp(x, y, sizeof(double) * count) == 0;
  };
  int solved = 0, failed = 0;
  for (int m = 1; m <= 16; ++m) {
    // kind: 0 dense, 1 with exact zeros, 2 a zero column at `at`, 3 column
    // `at` under the guarded floor, 4 a NaN; 5 and 6, 0 and 4 guarded.
    for (int kind = 0; kind <= 6; ++kind) {
      for (int at = 0; at < (kind == 2 || kind == 3 ? m : 1); ++at) {
        const int count = m * m;
        std::vector<double> matrix(count), b(m);
        for (double& v : matrix) v = normal();
        if (kind == 1) {
          for (double& v : matrix) {
            if (uniform() < 0.35) v = 0;
          }
        }
        if (kind == 2) {
          for (int i = 0; i < m; ++i) matrix[i + at * m] = 0;
        }
        if (kind == 3) {
          for (int i = 0; i < m; ++i) matrix[i + at * m] *= 1e-40;
        }
        if (kind == 4 || kind == 6) matrix[static_cast<int>(uniform() * count)] = NAN;
        for (double& v : b) v = normal();
        const bool guarded = kind == 3 || kind >= 5;
        double largest = 0;
        for (double v : matrix) largest = std::max(largest, std::fabs(v));
        std::vector<double> expected = matrix, expected_b = b;
        std::vector<int> pivots(m);
        const bool expected_ok = reference_factor(
            expected, pivots, m, guarded ? plomvex::shortcut_pivot_floor * largest : 0);
        if (expected_ok) reference_solve(expected, pivots, m, expected_b);
        plomvex::SmallLu lu(16);
        std::vector<double> got_b = b;
        bool ok;
        if (guarded) {
          ok = lu.solve_guarded(matrix.data(), got_b.data(), m);
        } else {
          std::copy(matrix.begin(), matrix.end(), lu.matrix());
          ok = lu.factor(m);
          if (ok) lu.solve(got_b.data());
        }
        ++(ok ? solved : failed);
        check(ok == expected_ok && same_bits(lu.factors(), expected.data(), count) &&
                  (!ok || same_bits(got_b.data(), expected_b.data(), m)),
              "small LU keeps the stepwise bits: order " + std::to_string(m) + ", kind " +
                  std::to_string(kind) + ", column " + std::to_string(at));
      }
    }
  }
  check(solved > 40 && failed > 100, "small LU cases: " + std::to_string(solved) +
                                         " solved, " + std::to_string(failed) + " failed");
}

// The scans of the row's set-up against plain loops: the largest magnitude
// of a run (with its copy) and of a strided block, and the NaN screen, on
// lengths that leave every tail, with NaN (passed over by the maxima), -0,
// infinities and a largest entry at every position.
void row_scans_match_plain_loops() {
  bool same = true;
  for (int rows = 0; rows <= 9; ++rows) {
    for (int cols = 1; cols <= 4; ++cols) {
      const int ld = rows + 3;
      for (int special = 0; special < 5; ++special) {
        std::vector<double> block(static_cast<std::size_t>(ld) * cols);
        for (double& v : block) v = normal();
        const int at = rows > 0 ? static_cast<int>(uniform() * rows * cols) : 0;
        double* target = rows > 0 ? &block[(at % rows) + (at / rows) * ld] : nullptr;
        if (target != nullptr) {
          const double values[] = {-1e6, NAN, -0.0, -INFINITY, 0.5};
          *target = values[special];
        }
        double plain = 0;
        for (int j = 0; j < cols; ++j) {
          for (int i = 0; i < rows; ++i) {
            const double v = block[i + j * ld];
            if (std::fabs(v) > plain) plain = std::fabs(v);
          }
        }
        const double strided = plomvex::max_magnitude_columns(block.data(), rows, cols, ld);
        same = same && std::memcmp(&strided, &plain, sizeof plain) == 0;
        // The first column as one run, copied.
        double run_plain = 0;
        for (int i = 0; i < rows; ++i) run_plain = std::max(run_plain, std::fabs(block[i]));
        std::vector<double> copy(rows + 1, 7.0);
        const double run = plomvex::max_magnitude_copying(block.data(), rows, copy.data());
        same = same && std::memcmp(&run, &run_plain, sizeof run) == 0 &&
               std::memcmp(copy.data(), block.data(), sizeof(double) * rows) == 0 &&
               copy[rows] == 7.0;
        // The NaN screen over the whole block, gaps included.
        bool nan_all = false;
        for (double v : block) nan_all = nan_all || std::isnan(v);
        same = same && plomvex::any_nan(block.data(), block.size()) == nan_all;
      }
    }
  }
  check(same, "row scans match plain loops");
}

// The convex shortcut's optimum against every working set solved: on
// utility rows from strong to nearly linear (where the guesses stall and the
// primal method starts from their bounds or from the greedy fill, also where
// the fill spends the budget exactly) and on
// minimum-variance rows with a target, the certified optimum is the best
// feasible working-set minimum, and a workspace that saw other rows first
// reaches the same verdict and point.
void convex_shortcut_finds_the_optimum() {
  struct Case { const char* name; int n; double lambda; double lower, upper; bool target; };
  const Case cases[] = {
      {"utility, lambda 25", 6, 25, 0, 0.4, false},
      {"utility, lambda 0.5", 6, 0.5, 0, 0.4, false},
      {"utility, lambda 0.01", 7, 0.01, 0, 0.3, false},
      {"utility, lambda 0.01, shorts", 6, 0.01, -0.2, 0.5, false},
      // The fill spends the budget exactly (four or two weights at upper):
      // the method starts next to that vertex, with no weight in between.
      {"utility, lambda 0.01, exact fill", 8, 0.01, 0, 0.25, false},
      {"utility, lambda 0.5, exact fill", 6, 0.5, 0, 0.5, false},
      {"min var with target", 6, 1, 0, 0.5, true},
      // Wide boxes: the plane's minimum is mostly inside, and its point
      // stands for the working set's solve.
      {"utility, lambda 25, wide box", 5, 25, -1, 1, false},
      {"min var with target, wide box", 4, 1, -1, 1, true},
  };
  for (const Case& c : cases) {
    const int n = c.n;
    const plomvex::BoxBudget box{n, 1.0, c.lower, c.upper};
    plomvex::ShortcutScratch used(n);
    int certified = 0, agreed = 0, same_in_used = 0;
    for (int row = 0; row < 30; ++row) {
      const arma::mat h = c.lambda * sample_covariance(n, 4 * n) * 1e-2;
      arma::vec r(n);
      for (int i = 0; i < n; ++i) r[i] = 0.01 * normal();
      const arma::rowvec mu = r.t();
      const arma::vec sorted = arma::sort(r);
      const double target = arma::mean(r) + 0.3 * (sorted[n - 1] - arma::mean(r));
      const arma::vec rr = c.target ? arma::vec(n, arma::fill::zeros) : r;
      plomvex::ShortcutAnswer answer, again;
      plomvex::ShortcutScratch fresh(n);
      const plomvex::ShortcutResult result = plomvex::convex_optimum(
          h, rr, box, c.target ? &mu : nullptr, target, answer, fresh);
      // A workspace whose previous rows were others (another start).
      const plomvex::ShortcutResult result_used = plomvex::convex_optimum(
          h, rr, box, c.target ? &mu : nullptr, target, again, used);
      if (result == plomvex::ShortcutResult::optimum) {
        ++certified;
        same_in_used += result_used == result &&
                        arma::abs(again.weights - answer.weights).max() <= 1e-12;
      }
      if (result != plomvex::ShortcutResult::optimum) continue;
      // Every working set: each weight free, at lower or at upper, the
      // target binding or not; its equality-constrained minimum when it is
      // feasible, and the best of those.
      double best = HUGE_VAL;
      arma::vec best_w;
      int states = 1;
      for (int i = 0; i < n; ++i) states *= 3;
      for (int code = 0; code < states; ++code) {
        for (int binding = 0; binding < (c.target ? 2 : 1); ++binding) {
          std::vector<int> free_set;
          arma::vec w(n);
          int rest = code;
          for (int i = 0; i < n; ++i, rest /= 3) {
            if (rest % 3 == 0) free_set.push_back(i);
            w[i] = rest % 3 == 1 ? c.lower : c.upper;
          }
          const int k = static_cast<int>(free_set.size());
          const int m = k + 1 + binding;
          if (k < 1 + binding) continue;
          arma::mat a(m, m, arma::fill::zeros);
          arma::vec b(m, arma::fill::zeros);
          double pinned_sum = 0, pinned_mean = 0;
          for (int i = 0; i < n; ++i) {
            if (std::find(free_set.begin(), free_set.end(), i) != free_set.end()) continue;
            pinned_sum += w[i];
            pinned_mean += mu[i] * w[i];
          }
          for (int p = 0; p < k; ++p) {
            const int i = free_set[p];
            b[p] = rr[i];
            for (int j = 0; j < n; ++j) {
              if (std::find(free_set.begin(), free_set.end(), j) == free_set.end()) {
                b[p] -= h(i, j) * w[j];
              }
            }
            for (int q = 0; q < k; ++q) a(p, q) = h(i, free_set[q]);
            a(p, k) = a(k, p) = 1;
            if (binding) a(p, k + 1) = a(k + 1, p) = mu[i];
          }
          b[k] = 1 - pinned_sum;
          if (binding) b[k + 1] = target - pinned_mean;
          arma::vec x;
          if (!arma::solve(x, a, b, arma::solve_opts::no_approx)) continue;
          for (int p = 0; p < k; ++p) w[free_set[p]] = x[p];
          if (w.min() < c.lower - 1e-12 || w.max() > c.upper + 1e-12) continue;
          if (c.target && arma::dot(mu, w) < target - 1e-12) continue;
          const double value = 0.5 * arma::dot(w, h * w) - arma::dot(rr, w);
          if (value < best) {
            best = value;
            best_w = w;
          }
        }
      }
      agreed += !best_w.is_empty() && arma::abs(best_w - answer.weights).max() <= 1e-9;
    }
    const std::string name = c.name;
    check(certified >= 10, name + ": certified rows " + std::to_string(certified));
    check(agreed == certified, name + ": optimum is the best working set on " +
                                   std::to_string(agreed) + " of " + std::to_string(certified));
    check(same_in_used == certified, name + ": same point from another start");
  }
}

// The row's reduced solve takes the column sums of its weight rows from the
// convex shortcut's margins instead of summing them itself: the norms, and
// so every condition test of the row, keep their bits. Each row type whose
// shortcut is the convex one (its h is the weight block, for the utility
// lambda Sigma), rows of 2 to 9 assets, every admissible active set.
void offered_column_sums_keep_the_norms() {
  int compared = 0, offered = 0;
  const auto compare = [&](auto* row_type, const char* name, int n, double lambda) {
    using Row = std::remove_pointer_t<decltype(row_type)>;
    with_shortcut_row<Row>(n, lambda, [&](const arma::mat& system, const arma::vec& rhs,
                                          const plomvex::ShortcutScratch& scratch) {
      if (!scratch.column_sums_known) return;
      ++offered;
      const plomvex::BorderLayout layout(n, Row::target_row);
      plomvex::ReducedSolver given(layout), own(layout);
      given.start_row(system.memptr(), rhs.memptr(), false);
      given.offer_weight_column_sums(scratch.column_sums.data());
      own.start_row(system.memptr(), rhs.memptr(), false);
      bool same = true;
      layout.for_each_admissible_mask([&](std::uint32_t mask) {
        const bool factored = given.factor_for(mask);
        if (factored != own.factor_for(mask) || !factored) return;
        ++compared;
        const double a = given.reciprocal_condition(), b = own.reciprocal_condition();
        same = same && std::memcmp(&a, &b, sizeof a) == 0 &&
               given.condition_certainly_passes() == own.condition_certainly_passes();
      });
      check(same, std::string("offered column sums keep the norms: ") + name + ", n=" +
                      std::to_string(n));
    });
  };
  for (int n = 2; n <= 9; ++n) {
    compare(static_cast<plomvex::MinVarRow*>(nullptr), "min var", n, 0);
    compare(static_cast<plomvex::MinVarTargetRow*>(nullptr), "min var with target", n, 0);
    compare(static_cast<plomvex::MaxUtilityRow*>(nullptr), "max utility", n, 25);
  }
  check(offered >= 12 && compared > 1000,
        "column sums offered on " + std::to_string(offered) + " rows, " +
            std::to_string(compared) + " active sets compared");
}

// The condition bound's triangular part at the fixed orders (2 to 9)
// against the general code, bit for bit in all four quantities, on factors
// dense, with exact zeros, with magnitudes from 1e-150 to 1e150 (sums that
// overflow), and with a NaN or an infinity at a random entry; orders 1 to
// 12, so the general code's own orders run too.
void triangular_bounds_keep_the_general_bits() {
  const auto same = [](const plomvex::TriangularBounds& a, const plomvex::TriangularBounds& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  };
  bool all_same = true;
  int compared = 0;
  for (int m = 1; m <= 12; ++m) {
    for (int kind = 0; kind < 5; ++kind) {
      for (int rep = 0; rep < 40; ++rep) {
        std::vector<double> f(static_cast<std::size_t>(m) * m);
        for (double& v : f) {
          v = normal();
          if (kind == 1 && uniform() < 0.4) v = uniform() < 0.5 ? 0.0 : -0.0;
          if (kind == 2) v *= std::pow(10.0, 150 * (2 * uniform() - 1));
        }
        if (kind >= 3) {
          f[static_cast<std::size_t>(uniform() * f.size())] = kind == 3 ? NAN : -INFINITY;
        }
        std::vector<double> y_general(m), y_fixed(m);
        const plomvex::TriangularBounds general =
            plomvex::triangular_bounds_general(f.data(), m, y_general.data());
        const plomvex::TriangularBounds fixed =
            plomvex::triangular_bounds(f.data(), m, y_fixed.data());
        ++compared;
        if (!same(general, fixed)) {
          all_same = false;
          std::printf("  triangular bounds differ: order %d, kind %d\n", m, kind);
        }
      }
    }
  }
  check(all_same && compared > 2000, "triangular bounds keep the general code's bits");
}

// The offered factors are taken only for the very small system they were
// computed from: the offered matrix is that system but for one entry whose
// bits differ (an ulp, or 0 for -0), at every position in turn, and its
// factors are those of another matrix, which would move the weights if
// taken. Taken, the same offer with the exact matrix must move them. Rows
// of 1 to 8 assets, with and without a target, free sets with and without
// pinned weights (the small system a leading block of the row's, or not).
void offered_factors_need_the_same_bits() {
  int rejected = 0, taken = 0;
  bool right = true;
  for (int n = 1; n <= 8; ++n) {
    for (int with_target = 0; with_target < 2; ++with_target) {
      const arma::mat sigma = sample_covariance(n, 3 * n + 2);
      arma::rowvec mu(n);
      for (int i = 0; i < n; ++i) mu[i] = 1e-2 * (i + 1);
      const plomvex::RowSetup setup =
          plomvex::make_row_setup(n, 1.0, -0.5, 1.0, with_target != 0, NAN);
      arma::mat system;
      arma::vec rhs;
      min_var_system(sigma, with_target ? &mu : nullptr, 0.02, setup, system, rhs);
      const plomvex::BorderLayout layout(n, with_target != 0);
      plomvex::ReducedSolver own(layout), offered(layout);
      // Every asset free, then asset 0 at its lower bound (n > 1).
      std::vector<std::uint32_t> masks = {layout.all_left_out()};
      if (n > 1) masks.push_back(layout.all_left_out() & ~(1u << layout.lower_bit(0)));
      if (with_target) {
        for (std::size_t k = 0, count = masks.size(); k < count; ++k) {
          masks.push_back(masks[k] & ~(1u << plomvex::BorderLayout::target_bit));
        }
      }
      for (const std::uint32_t mask : masks) {
        own.start_row(system.memptr(), rhs.memptr(), false);
        if (!own.solve_mask(mask)) continue;
        const std::vector<double> expected(own.weights(), own.weights() + n);
        const int m = own.small_order();
        std::vector<double> small(static_cast<std::size_t>(m) * m);
        for (int b = 0; b < m; ++b) {
          for (int a = 0; a < m; ++a) {
            small[a + b * m] = system(own.small_position(a), own.small_position(b));
          }
        }
        // Factors of another matrix: the small system with its first
        // column doubled.
        std::vector<double> other = small;
        for (int a = 0; a < m; ++a) other[a] *= 2;
        plomvex::SmallLu other_lu(m);
        std::copy(other.begin(), other.end(), other_lu.matrix());
        if (!other_lu.factor(m)) continue;
        const auto solve_with = [&](const std::vector<double>& matrix) {
          offered.start_row(system.memptr(), rhs.memptr(), false);
          offered.offer_factors(matrix.data(), m, other_lu);
          offered.solve_mask(mask);
          return std::memcmp(offered.weights(), expected.data(), sizeof(double) * n) == 0;
        };
        if (solve_with(small)) {
          right = false;
          std::printf("  offered factors not taken: n=%d mask=%u\n", n, mask);
        } else {
          ++taken;
        }
        for (int at = 0; at < m * m; ++at) {
          std::vector<double> changed = small;
          changed[at] = changed[at] == 0 ? -changed[at]
                                         : std::nextafter(changed[at], INFINITY);
          if (!solve_with(changed)) {
            right = false;
            std::printf("  offered factors taken for another matrix: n=%d mask=%u at=%d\n", n,
                        mask, at);
          } else {
            ++rejected;
          }
        }
      }
    }
  }
  check(right && taken > 40 && rejected > 1000,
        "offered factors taken " + std::to_string(taken) + " times, for other bits refused " +
            std::to_string(rejected) + " times");
}

// Each row type's write() returns the largest magnitude among the entries
// it writes over the template, as a plain scan of the weight block, the
// target row and column and the right-hand side of the weight and target
// rows finds it (NaN passed over), and writes the entries a plain loop
// writes. Rows of 1 to 9 assets, with -0, an infinity, a NaN (the NaN
// screen would turn that row away; the scan must still pass it over) and a
// largest entry in every part.
void row_writes_return_their_scale() {
  const auto plain_scale = [](const arma::mat& system, const arma::vec& rhs, int n,
                              bool target_row) {
    double largest = 0;
    const auto take = [&largest](double v) {
      if (std::fabs(v) > largest) largest = std::fabs(v);
    };
    for (int i = 0; i < n; ++i) take(rhs[i]);
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) take(system(i, j));
    }
    if (target_row) {
      take(rhs[n + 1]);
      for (int i = 0; i < n; ++i) {
        take(system(n + 1, i));
        take(system(i, n + 1));
      }
    }
    return largest;
  };
  bool same = true;
  for (int n = 1; n <= 9; ++n) {
    for (int special = 0; special < 6; ++special) {
      const int count = n * n;
      std::vector<double> sigma(count), means(n);
      for (double& v : sigma) v = normal();
      for (double& v : means) v = normal();
      double target = normal();
      const double values[] = {-0.0, INFINITY, NAN, -50.0, 60.0, 70.0};
      const double value = values[special];
      // The special value in Sigma, in the means or in the target in turn.
      if (special < 4) sigma[static_cast<int>(uniform() * count)] = value;
      if (special == 4) means[static_cast<int>(uniform() * n)] = value;
      if (special == 5) target = value;
      const plomvex::RowInputs inputs =
          row_inputs(1, n, means.data(), sigma.data(), &target, 3.5);
      const auto compare = [&](auto* row_type, const char* name) {
        using Row = std::remove_pointer_t<decltype(row_type)>;
        const plomvex::RowSetup setup =
            plomvex::make_row_setup(n, 1.0, 0.0, 1.0, Row::target_row, NAN);
        const Row data(inputs, 0);
        arma::mat system = setup.kkt_template;
        arma::vec rhs = setup.rhs_template;
        const double written = data.write(system, rhs);
        const double plain = plain_scale(system, rhs, n, Row::target_row);
        if (std::memcmp(&written, &plain, sizeof plain) != 0) {
          same = false;
          std::printf("  %s, n=%d, special %d: scale %g, plain %g\n", name, n, special, written,
                      plain);
        }
        return system;
      };
      // The entries: Sigma (times lambda for the utility) in the weight
      // block, entry for entry.
      const arma::mat min_var = compare(static_cast<plomvex::MinVarRow*>(nullptr), "min var");
      const arma::mat utility =
          compare(static_cast<plomvex::MaxUtilityRow*>(nullptr), "max utility");
      compare(static_cast<plomvex::MinVarTargetRow*>(nullptr), "min var with target");
      compare(static_cast<plomvex::MaxMeanRow*>(nullptr), "max mean");
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
          const double direct = sigma[i + j * n], scaled = 3.5 * sigma[i + j * n];
          same = same && std::memcmp(&min_var(i, j), &direct, sizeof direct) == 0 &&
                 std::memcmp(&utility(i, j), &scaled, sizeof scaled) == 0;
        }
      }
    }
  }
  check(same, "the rows' writes return the scale of what they write");
}

}  // namespace

int main() {
  condition_estimate_matches_lapack();
  certain_condition_is_a_bound();
  spectral_condition_is_a_bound();
  screen_never_turns_away_an_accepted_candidate();
  objective_floor_bounds_nearby_points();
  rows_through_the_row_procedure();
  rows_stop_when_told();
  vertex_weight_is_the_reduced_solve();
  direct_path_gives_the_search_weights();
  previous_optimum_changes_no_weight();
  subtract_multiple_keeps_the_bits();
  small_lu_keeps_the_stepwise_bits();
  row_scans_match_plain_loops();
  offered_column_sums_keep_the_norms();
  triangular_bounds_keep_the_general_bits();
  offered_factors_need_the_same_bits();
  row_writes_return_their_scale();
  objective_finiteness_guard();
  convex_shortcut_finds_the_optimum();
  // Last: its draws leave the others' data as it was.
  spare_workspace_changes_no_weight();
  std::printf("core tests: %d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
