// A cheap first look at every active set. Kept bound rows only pin weights
// to bounds, and the reduced system of an active set is factorised through
// the small system of its free weights (see ReducedSolver), once per free
// set. With the structured solve, a free set whose reduced system fails the
// solve's tests is passed over whole: every one of its active sets would fail
// them. For the others, the candidate of each choice of bounds is the free
// set's base solution minus one precomputed column per pinned weight and
// bound.
//
// An active set is turned away without its own solve only when that
// candidate lies outside the box by a margin that covers the rounding of both
// ways of computing it. Choices of bounds are walked depth-first, so a whole
// branch goes when no completion can bring some free weight back into the
// box. Free sets whose reduced system is badly conditioned are not screened:
// all their active sets are solved.
//
// Given the objective and the best objective accepted so far, the walk also
// leaves every node whose active sets all have a larger objective
// (FaceBound), and, where a mean is required but the target row is left
// out, every node none of whose active sets reaches that mean.
#ifndef PLOMVEX_SOLVER_FREE_SET_SCREEN_H
#define PLOMVEX_SOLVER_FREE_SET_SCREEN_H

#include "solver/active_set.h"
#include "solver/bordered_system.h"
#include "solver/face_bound.h"
#include "solver/line_memory.h"
#include "solver/pinning_bound.h"
#include "solver/objective_bound.h"
#include "solver/reduced_solve.h"
#include "solver/tolerances.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace plomvex {

// What lets the walk cut on the objective: its terms, the best objective
// accepted so far (read at each free set and each node; +Inf before any),
// and the factor by which the rounding of the full solve can exceed the
// screen's. With a required mean, the walk also leaves the nodes of free
// sets that let the mean float (target row left out) where no active set
// can reach it, and the pinning bound allows for the target's multiplier.
struct ObjectiveCut {
  ObjectiveTerms terms;
  const double* ceiling;       // the best objective so far (HUGE_VAL: none)
  const double* best_weights;  // the weights that gave it
  double magnification;
  RequiredMean required_mean;
};

class FreeSetScreen {
 public:
  FreeSetScreen(const BorderLayout& layout, double lower, double upper,
                ReducedSolver& solver);

  // Calls visit(slack_mask, free_weights, radius) for every admissible
  // active set (at most one bound per asset, at most n constraint rows) that
  // the screen cannot turn away. `free_weights` holds the screen's values of
  // the weights of free_assets(), within `radius` of the full solve's; it is
  // null for active sets the screen could not judge. `system` and `rhs` are
  // the row's bordered system (column-major, order layout.order) and
  // right-hand side, those the solver was started on. The order of the calls
  // is not the order of the masks.
  // Free sets for which `possible(free_bits)` is false are singular by
  // construction for the problem and are skipped whole. With a `cut`, nodes
  // that cannot beat its ceiling are left too.
  template <class Possible, class Visit>
  void for_each_open_mask(const double* system, const double* rhs,
                          Possible&& possible, Visit&& visit,
                          const ObjectiveCut* cut) {
    const int n = layout_.n;
    mean_magnitude_ = 0;
    if (cut != nullptr && cut->required_mean.mu != nullptr) {
      for (int i = 0; i < n; ++i) mean_magnitude_ += std::fabs((*cut->required_mean.mu)[i]);
    }
    const bool pinning =
        cut != nullptr && pinning_.start_row(cut->terms, cut->required_mean, mean_magnitude_);
    if (cut != nullptr) face_.start_row(cut->terms);
    const int target_choices = layout_.target_row ? 2 : 1;
    for (int keep_target = 0; keep_target < target_choices; ++keep_target) {
      std::uint32_t base_mask = layout_.all_left_out();
      if (keep_target) base_mask &= ~(std::uint32_t(1) << BorderLayout::target_bit);
      const int max_fixed = n - 1 - keep_target;
      for (std::uint32_t free_bits = 0; free_bits < (std::uint32_t(1) << n); ++free_bits) {
        const int fixed_count = n - count_bits(free_bits);
        if (fixed_count > max_fixed || !possible(free_bits)) continue;
        if (pinning && *cut->ceiling < HUGE_VAL &&
            pinning_.cannot_beat(free_bits, cut->best_weights, *cut->ceiling)) {
          continue;
        }
        switch (prepare(system, rhs, free_bits, keep_target == 1)) {
          case FreeSet::fails:
            break;
          case FreeSet::unscreened:
            visit_every_choice(0, base_mask, visit);
            break;
          case FreeSet::screened:
            cut_ = cut;
            ceiling_ = nullptr;
            start_mean_cut(cut, keep_target == 1);
            visit_open_choices(0, base_mask, visit, 0.0, mean_base_);
            break;
        }
      }
    }
  }

  // The free assets of the active set being visited, ascending.
  const LineVector<int>& free_assets() const { return free_; }

 private:
  enum class FreeSet { fails, unscreened, screened };

  // Factorises the reduced system of one free set and, when it is well
  // enough conditioned, computes the base solution, the columns of the
  // pinned weights and the per-level bounds of what the remaining pinned
  // weights can add.
  FreeSet prepare(const double* system, const double* rhs, std::uint32_t free_bits,
                  bool keep_target);

  std::uint32_t at_lower(std::uint32_t mask, int level) const {
    return mask & ~(std::uint32_t(1) << layout_.lower_bit(fixed_[level]));
  }
  std::uint32_t at_upper(std::uint32_t mask, int level) const {
    return mask & ~(std::uint32_t(1) << layout_.upper_bit(fixed_[level]));
  }

  template <class Visit>
  void visit_every_choice(int level, std::uint32_t mask, Visit& visit) const {
    if (level == fixed_count_) {
      visit(mask, static_cast<const double*>(nullptr), 0.0);
      return;
    }
    visit_every_choice(level + 1, at_lower(mask, level), visit);
    visit_every_choice(level + 1, at_upper(mask, level), visit);
  }

  // Sets up the cut on the mean for the free set just prepared: the mean of
  // its candidates is affine in the pinned weights' bounds, like the free
  // weights are.
  void start_mean_cut(const ObjectiveCut* cut, bool keep_target);

  // `weights_[level]` holds the free weights with the pinned weights before
  // `level` applied; the branch goes on only while every free weight can
  // still end inside the widened box, while a required mean can still be
  // reached (`known_mean`: the mean with the levels before `level` chosen)
  // and, with a ceiling, while the face bound (`known_squares`: the sum of
  // its squares known so far) does not exceed it.
  template <class Visit>
  void visit_open_choices(int level, std::uint32_t mask, Visit& visit,
                          double known_squares, double known_mean) {
    const int k = free_count_;
    const double* current = &weights_[static_cast<std::size_t>(level) * k];
    const double* reach_low = &reach_low_[static_cast<std::size_t>(level) * k];
    const double* reach_high = &reach_high_[static_cast<std::size_t>(level) * k];
    for (int a = 0; a < k; ++a) {
      if (current[a] + reach_low[a] > upper_ + margin_ ||
          current[a] + reach_high[a] < lower_ - margin_) {
        return;
      }
    }
    if (mean_cut_ &&
        mean_target_ - (known_mean + mean_high_[level] + mean_margin_) > feasibility_tol) {
      return;
    }
    // The face bound is formed only for free sets the box leaves open, and
    // only once there is a best objective to compare with.
    if (level == 0) start_cut();
    if (ceiling_ != nullptr && face_.base() + 0.5 * known_squares > *ceiling_) return;
    if (level == fixed_count_) {
      visit(mask, current, margin_ - feasibility_tol);
      return;
    }
    double known = 0, diagonal = 0;
    if (ceiling_ != nullptr) {
      known = face_.known_part(level, chosen_.data());
      diagonal = face_.diagonal(level);
    }
    const double* column = &columns_[static_cast<std::size_t>(level + 1) * order_];
    double* next = &weights_[static_cast<std::size_t>(level + 1) * k];
    for (int a = 0; a < k; ++a) next[a] = current[a] - column[a] * lower_;
    chosen_[level] = lower_;
    const double term_lower = known + diagonal * lower_;
    visit_open_choices(level + 1, at_lower(mask, level), visit,
                       known_squares + term_lower * term_lower,
                       known_mean + mean_step_[level] * lower_);
    for (int a = 0; a < k; ++a) next[a] = current[a] - column[a] * upper_;
    chosen_[level] = upper_;
    const double term_upper = known + diagonal * upper_;
    visit_open_choices(level + 1, at_upper(mask, level), visit,
                       known_squares + term_upper * term_upper,
                       known_mean + mean_step_[level] * upper_);
  }

  void start_cut() {
    if (cut_ != nullptr && *cut_->ceiling < HUGE_VAL &&
        face_.prepare(free_, fixed_, columns_.data(), order_,
                      std::max(std::fabs(lower_), std::fabs(upper_)) + margin_,
                      (margin_ - feasibility_tol) * cut_->magnification)) {
      ceiling_ = cut_->ceiling;
    }
  }

  const BorderLayout& layout_;
  const double lower_;
  const double upper_;
  const double scale_;
  ReducedSolver& solver_;
  // The free set being walked.
  int free_count_ = 0;
  int fixed_count_ = 0;
  int order_ = 0;
  double margin_ = 0;
  LineVector<int> free_;
  LineVector<int> fixed_;
  // Column 0: the base solution; column 1 + s: the solution for a unit value
  // of pinned weight s. Leading dimension order_.
  LineVector<double> columns_;
  LineVector<double> weights_;
  LineVector<double> reach_low_;
  LineVector<double> reach_high_;
  // The cut on the objective: the free set's bound, the ceiling while it
  // applies (null otherwise), and the bounds chosen along the walk.
  FaceBound face_;
  PinningBound pinning_;
  const ObjectiveCut* cut_ = nullptr;
  const double* ceiling_ = nullptr;
  LineVector<double> chosen_;
  // The cut on a required mean: off unless the free set lets the mean
  // float. The mean at the root, the change per unit of each pinned weight,
  // the most the pinned weights from each level on can still add, and the
  // rounding allowed for.
  bool mean_cut_ = false;
  double mean_base_ = 0;
  double mean_target_ = 0;
  double mean_margin_ = 0;
  double mean_magnitude_ = 0;  // sum of |mu| over every asset, once per row
  LineVector<double> mean_step_;
  LineVector<double> mean_high_;
};

}  // namespace plomvex

#endif
