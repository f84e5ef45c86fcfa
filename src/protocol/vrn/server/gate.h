// A token bucket over one kind of control message: `burst` at once, then
// `per_second`. Not locked: its owner locks. I/O-free.
#pragma once

#include <algorithm>

#include "runtime/clock.h"

namespace velkor::protocol::vrn::server {

class rateGate {
 public:
  rateGate(double burst, double per_second) : burst_(burst), rate_(per_second), tokens_(burst) {}

  // True when one more message may pass now; a refusal takes nothing.
  bool take(runtime::MonoTime now) {
    refill(now);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  // Nothing taken that has not come back by now.
  bool full(runtime::MonoTime now) {
    refill(now);
    return tokens_ >= burst_;
  }

 private:
  void refill(runtime::MonoTime now) {
    if (started_ && now > last_) {
      tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    }
    if (!started_ || now > last_) last_ = now;
    started_ = true;
  }

  const double burst_, rate_;
  double tokens_;
  runtime::MonoTime last_{};
  bool started_ = false;
};

// Leg lists a route session and a user have handled: the client sends one
// version a second at most, a copy on each leg, so a session needs a list
// of copies at once and a few versions a second; a user's burst covers
// many sessions re-planned together (an interface that went away). The rest
// are dropped before they are decoded.
inline constexpr double kLegListsSessionBurst = 32;
inline constexpr double kLegListsSessionPerSecond = 16;
inline constexpr double kLegListsUserBurst = 256;
inline constexpr double kLegListsUserPerSecond = 64;

}  // namespace velkor::protocol::vrn::server
