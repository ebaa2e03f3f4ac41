// Solving off the R thread, so that an interrupt can stop a call.
//
// R's interrupt (Ctrl-C, SIGINT) only sets a flag that R looks at when code
// asks; code that never asks holds R until it ends. Only the R thread may
// ask, and asking can longjmp, which must never cross C++ frames. So the
// rows of a call that outlasts its first moments (interface/parallel_rows.h)
// run on another thread, which may share them with more threads, while the
// R thread waits for it and, every few hundredths of a second, asks R
// inside R_ToplevelExec, which stops the jump. On an interrupt it raises the
// stop flag, which the solving threads read before each row (and a row's
// search every few thousand active sets), waits until that thread has
// returned, and only then throws Rcpp's InterruptedException: the routine's
// END_RCPP turns it into R's own interrupt condition once its C++ objects
// are gone.
#ifndef PLOMVEX_INTERFACE_INTERRUPTIBLE_H
#define PLOMVEX_INTERFACE_INTERRUPTIBLE_H

#include <Rcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace plomvex {

namespace interrupt_detail {

inline void check_interrupt(void*) { R_CheckUserInterrupt(); }

// True when R has an interrupt pending. R_CheckUserInterrupt() jumps on an
// interrupt; R_ToplevelExec() stops the jump and returns FALSE.
inline bool interrupt_pending() {
  return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
}

}  // namespace interrupt_detail

// How often the R thread looks for an interrupt while the rows run.
constexpr std::chrono::milliseconds interrupt_poll{20};

// Runs `solve()` on a thread of its own while this (the R) thread looks
// for interrupts, and raises `stop`, the flag the solving threads read, on
// one. Rethrows on
// this thread what `solve` threw; throws Rcpp::internal::InterruptedException
// after an interrupt, once `solve` has returned. Without a thread to be had,
// solves here, and then cannot be interrupted.
template <class Solve>
void run_interruptible(std::atomic<bool>& stop, Solve&& solve) {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::exception_ptr failure;
  std::thread solver;
  try {
    solver = std::thread([&] {
      try {
        solve();
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      done_signal.notify_one();
    });
  } catch (const std::system_error&) {
    solve();
    return;
  }
  bool interrupted = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (!done_signal.wait_for(lock, interrupt_poll, [&] { return done; })) {
      if (interrupted) continue;
      lock.unlock();
      interrupted = interrupt_detail::interrupt_pending();
      if (interrupted) stop.store(true, std::memory_order_relaxed);
      lock.lock();
    }
  }
  solver.join();
  if (interrupted) throw Rcpp::internal::InterruptedException();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace plomvex

#endif
