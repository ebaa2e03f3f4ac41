// What stops the rows of a call before they are all solved, and which rows
// that left unsolved. Two things can: the stop flag, raised by the thread
// that called (on an interrupt), after which no row matters any more; and a
// deadline, after which the rows left are to be solved elsewhere (the first
// moments of a call run on the calling thread, see interface/parallel_rows.h).
// Rows read it before each row, and a row's search every few thousand
// active sets: a row stopped midway is left whole, as if never started, and
// its weights are written only by a search that ends.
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

  // Rows stop at `deadline` too, until clear_deadline(). Set and cleared
  // only while no row runs.
  void set_deadline(Clock::time_point deadline) {
    deadline_ = deadline;
    has_deadline_ = true;
  }
  void clear_deadline() { has_deadline_ = false; }

  bool stop_now() const {
    return stop_.load(std::memory_order_relaxed) ||
           (has_deadline_ && Clock::now() >= deadline_);
  }

  // A search asks at every active set; every `search_period`-th asks.
  static constexpr unsigned search_period = 4096;
  void poll_search(unsigned& count) const {
    if (++count % search_period == 0 && stop_now()) throw SearchStopped{};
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
  const std::atomic<bool>& stop_;
  bool has_deadline_ = false;
  Clock::time_point deadline_;
  std::mutex mutex_;
  std::vector<Range> left_;
};

}  // namespace plomvex

#endif
