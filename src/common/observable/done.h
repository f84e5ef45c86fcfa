// A one-shot done signal whose test and firing take no lock, so that a
// producer may check it on every offer. It also carries the wake-up word the
// consumer of the paired queue waits on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/signal.h"

namespace velkor::common::observable {

class Done {
 public:
  Done();

  bool Fired() const { return state_->fired.load(std::memory_order_acquire); }
  // True for the call that fired it; later calls do nothing.
  bool Fire() const;
  void Wait() const;
  // For Select: fires together with this signal.
  runtime::Signal& Signal() const { return state_->signal; }

  bool operator==(const Done& other) const { return state_ == other.state_; }

  // The queue side: a counter bumped by every offer and by firing.
  uint32_t Events() const { return state_->events.load(std::memory_order_acquire); }
  void Notify() const;
  // Blocks until the counter differs from seen.
  void WaitEvents(uint32_t seen) const { state_->events.wait(seen, std::memory_order_acquire); }

 private:
  struct State {
    std::atomic<bool> fired{false};
    std::atomic<uint32_t> events{0};
    runtime::Signal signal;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velkor::common::observable
