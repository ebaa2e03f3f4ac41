// What stops the rows of a call before they are all solved, and which rows
// that left unsolved. Two things can: the stop flag, raised by the thread
// that called (on an interrupt), after which no row matters any more; and a
// deadline, after which the rows left are to be solved elsewhere (the first
// moments of a call run on the calling thread, see interface/parallel_rows.h).
// Rows read it before each row, and a row's search every few thousand
// active sets: a row stopped midway is left whole, as if never started, and
// its weights are written only by a search that ends. A search under way at
// the deadline may run on for a grace period: stopped, it would be solved
// again from scratch elsewhere, all its work so far lost.
#ifndef PLOMVEX_SOLVER_ROW_CONTROL_H
#define PLOMVEX_SOLVER_ROW_CONTROL_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace plomvex {

// Thrown inside a row's search when the rows are to stop; caught by the row
// loop, never beyond it.
struct SearchStopped {};

class RowControl {
 public:
  using Clock = std::chrono::steady_clock;
  using Range = std::pair<std::size_t, std::size_t>;  // [first, end)

  explicit RowControl(const std::atomic<bool>& stop) : stop_(stop) {}
  RowControl(const RowControl&) = delete;
  RowControl& operator=(const RowControl&) = delete;

  // Rows stop at `deadline` too, and a search under way then at `deadline +
  // grace`, until clear_deadline(). Set and cleared only while no row runs.
  void set_deadline(Clock::time_point deadline,
                    Clock::duration grace = Clock::duration::zero()) {
    deadline_ = deadline;
    search_deadline_ = deadline + grace;
    has_deadline_ = true;
  }
  void clear_deadline() { has_deadline_ = false; }

  // Whether a row not yet started is to be left.
  bool stop_now() const { return stopped_by(deadline_); }

  // A search asks at every active set solved (`weight` 1; a step that costs
  // as much as `weight` solves counts that many); it looks once their count
  // reaches `search_period`.
  static constexpr unsigned search_period = 4096;
  void poll_search(unsigned& count, unsigned weight = 1) const {
    count += weight;
    if (count < search_period) return;
    count = 0;
    if (stopped_by(search_deadline_)) throw SearchStopped{};
  }

  // Rows [first, end) were not solved.
  void leave(std::size_t first, std::size_t end) {
    std::lock_guard<std::mutex> lock(mutex_);
    left_.emplace_back(first, end);
  }
  std::vector<Range> take_left() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Range> left;
    left.swap(left_);
    return left;
  }

 private:
  // The stop flag raised, or `deadline` (of the deadline set) passed.
  bool stopped_by(Clock::time_point deadline) const {
    return stop_.load(std::memory_order_relaxed) ||
           (has_deadline_ && Clock::now() >= deadline);
  }

  const std::atomic<bool>& stop_;
  bool has_deadline_ = false;
  Clock::time_point deadline_, search_deadline_;
  std::mutex mutex_;
  std::vector<Range> left_;
};

}  // namespace plomvex

#endif
