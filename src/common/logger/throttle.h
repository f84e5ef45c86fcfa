// Lets one line of a kind through per interval and counts the ones it held
// back, so that a flood of one failure costs a line per interval, not a line
// per event.
#pragma once

#include <cstdint>
#include <mutex>

#include "runtime/clock.h"

namespace velkor::common::logger {

class Throttle {
 public:
  explicit Throttle(runtime::Duration interval = std::chrono::seconds(10), runtime::Clock* clock = nullptr)
      : interval_(interval), clock_(clock ? *clock : runtime::SystemClock()) {}

  // True when a line may be written now; *held_back gets the number of
  // events held back since the last line that passed.
  bool Allow(uint64_t* held_back) {
    runtime::MonoTime now = clock_.Now();
    std::lock_guard lock(mu_);
    if (passed_ && now < last_ + interval_) {
      held_++;
      return false;
    }
    passed_ = true;
    last_ = now;
    *held_back = held_;
    held_ = 0;
    return true;
  }

 private:
  const runtime::Duration interval_;
  runtime::Clock& clock_;
  std::mutex mu_;
  bool passed_ = false;
  runtime::MonoTime last_{};
  uint64_t held_ = 0;
};

}  // namespace velkor::common::logger
