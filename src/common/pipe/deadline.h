// Deadline: a settable point in time that turns into a one-shot signal any
// number of waiters can wait on. Re-arming after a firing hands out a fresh
// signal; waiters keep the object they were given, so an old fired signal is
// never woken again by a new deadline.
//
// Locking: mu_ guards timer_ and cancel_. The timer routine fires the signal it
// was armed with and takes no lock; Set waits for that routine when the timer
// could no longer be stopped, so a signal is never fired after it was replaced.
#pragma once

#include <memory>
#include <mutex>

#include "runtime/clock.h"
#include "runtime/signal.h"
#include "runtime/timer.h"

namespace velkor::common::pipe {

class Deadline {
 public:
  explicit Deadline(runtime::Clock& clock = runtime::SystemClock());
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Arms, fires or clears the signal: a time in the past fires at once, a
  // future one fires when it comes, the zero time (MonoTime{}) clears.
  void Set(runtime::MonoTime t);
  // The current signal object; wait on it among other events.
  std::shared_ptr<runtime::Signal> Wait();
  runtime::Clock& Clock() const { return clock_; }

 private:
  runtime::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<runtime::Timer> timer_;
  std::shared_ptr<runtime::Signal> cancel_;
};

}  // namespace velkor::common::pipe
