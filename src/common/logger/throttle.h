// Lets one line of a kind (or a few) through per interval and counts the ones
// it held back, so that a flood of one failure costs a line per interval, not
// a line per event.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/clock.h"

namespace velkor::common::logger {

class Throttle {
 public:
  // burst: the lines let through per interval (the first of them starts it).
  explicit Throttle(runtime::Duration interval = std::chrono::seconds(10), runtime::Clock* clock = nullptr,
                    uint64_t burst = 1)
      : interval_(interval), clock_(clock ? *clock : runtime::SystemClock()), burst_(burst ? burst : 1) {}

  // True when a line may be written now; *held_back gets the number of
  // events held back since the last line that passed.
  bool Allow(uint64_t* held_back) {
    runtime::MonoTime now = clock_.Now();
    std::lock_guard lock(mu_);
    if (!passed_ || now >= start_ + interval_) {
      passed_ = true;
      start_ = now;
      lines_ = 0;
    }
    if (lines_ >= burst_) {
      held_++;
      return false;
    }
    lines_++;
    *held_back = held_;
    held_ = 0;
    return true;
  }

 private:
  const runtime::Duration interval_;
  runtime::Clock& clock_;
  const uint64_t burst_;
  std::mutex mu_;
  bool passed_ = false;
  runtime::MonoTime start_{};
  uint64_t lines_ = 0;
  uint64_t held_ = 0;
};

// What a line that passed says of those held back before it: "" or
// " (and N more since the last report)".
inline std::string HeldBackNote(uint64_t held_back) {
  return held_back ? " (and " + std::to_string(held_back) + " more since the last report)" : "";
}

}  // namespace velkor::common::logger
