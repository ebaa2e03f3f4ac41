// Positions in the bordered system and the active sets that are tried.
#ifndef PLOMVEX_SOLVER_ACTIVE_SET_H
#define PLOMVEX_SOLVER_ACTIVE_SET_H

#include <cstdint>

namespace plomvex {

// The number of bits set, without a library call where the target has no
// population count instruction (__builtin_popcount calls one there).
inline int count_bits(std::uint32_t x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0fu;
  return static_cast<int>((x * 0x01010101u) >> 24);
}

// Where each row of the bordered system sits: weights 0..n-1, the budget row
// at n, the target row at n + 1 when there is one, then the n lower-bound
// rows and the n upper-bound rows. Optional row j sits at n + 1 + j.
struct BorderLayout {
  int n;
  bool target_row;
  int order;        // 3n + 1, or 3n + 2 with a target row
  int first_lower;  // position of asset 0's lower-bound row
  int first_upper;  // position of asset 0's upper-bound row

  BorderLayout(int n_assets, bool with_target)
      : n(n_assets), target_row(with_target),
        order(3 * n_assets + (with_target ? 2 : 1)),
        first_lower(n_assets + (with_target ? 2 : 1)),
        first_upper(n_assets + (with_target ? 2 : 1) + n_assets) {}

  // Mask bits of asset i's bound rows and of the target row.
  int lower_bit(int i) const { return first_lower - n - 1 + i; }
  int upper_bit(int i) const { return first_upper - n - 1 + i; }
  static constexpr int target_bit = 0;

  // The positions a mask keeps, ascending; returns their count.
  int kept_positions(std::uint32_t slack_mask, unsigned* kept) const {
    int count = 0;
    for (int position = 0; position <= n; ++position) kept[count++] = position;
    const int optional_rows = order - n - 1;
    for (int j = 0; j < optional_rows; ++j) {
      if (((slack_mask >> j) & 1u) == 0) kept[count++] = n + 1 + j;
    }
    return count;
  }

  // The assets a mask leaves free (neither bound kept), as bits.
  std::uint32_t free_bits(std::uint32_t slack_mask) const {
    return asset_bits(slack_mask, lower_bit(0)) & asset_bits(slack_mask, upper_bit(0));
  }

  // True when the mask keeps at most one bound per asset and at most n
  // constraint rows in all: the masks for_each_admissible_mask visits.
  bool admissible(std::uint32_t slack_mask) const {
    const std::uint32_t keeps_lower = asset_bits(~slack_mask, lower_bit(0));
    const std::uint32_t keeps_upper = asset_bits(~slack_mask, upper_bit(0));
    if ((keeps_lower & keeps_upper) != 0) return false;
    const int fixed = count_bits(keeps_lower | keeps_upper);
    const bool keeps_target = target_row && ((slack_mask >> target_bit) & 1u) == 0;
    return fixed <= n - 1 - (keeps_target ? 1 : 0);
  }

  // Bits `first` to `first + n - 1` of a mask (one kind of bound row, asset
  // i at bit i).
  std::uint32_t asset_bits(std::uint32_t mask, int first) const {
    return (mask >> first) & ((std::uint32_t(1) << n) - 1u);
  }

  // Mask with every optional row left out, then rows kept by clearing bits.
  std::uint32_t all_left_out() const {
    const int optional_rows = order - n - 1;
    return optional_rows >= 32 ? ~std::uint32_t(0)
                               : (std::uint32_t(1) << optional_rows) - 1;
  }

  // Calls visit(mask) for every mask that keeps at most one bound per asset
  // and at most n constraint rows (budget, target, bounds) in all.
  template <class Visit>
  void for_each_admissible_mask(Visit&& visit) const {
    const std::uint32_t none_kept = all_left_out();
    const int target_choices = target_row ? 2 : 1;
    for (int keep_target = 0; keep_target < target_choices; ++keep_target) {
      std::uint32_t mask = none_kept;
      if (keep_target) mask &= ~(std::uint32_t(1) << target_bit);
      const int max_fixed = n - 1 - keep_target;
      if (max_fixed < 0) continue;
      visit_assets(0, max_fixed, mask, visit);
    }
  }

 private:
  template <class Visit>
  void visit_assets(int asset, int fixed_left, std::uint32_t mask,
                    Visit& visit) const {
    if (asset == n) {
      visit(mask);
      return;
    }
    visit_assets(asset + 1, fixed_left, mask, visit);
    if (fixed_left == 0) return;
    visit_assets(asset + 1, fixed_left - 1,
                 mask & ~(std::uint32_t(1) << lower_bit(asset)), visit);
    visit_assets(asset + 1, fixed_left - 1,
                 mask & ~(std::uint32_t(1) << upper_bit(asset)), visit);
  }
};

}  // namespace plomvex

#endif
