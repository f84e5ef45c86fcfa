// Short scheduler turns for threads woken per packet.
#pragma once

namespace velkor::runtime {

// Asks the scheduler for short turns for the calling thread while it lives:
// a thread that sleeps most of the time and is woken per packet then runs at
// its wake-up instead of waiting out a busy neighbour's turn. A kernel
// without per-thread turns ignores it; a thread of another policy (real-time,
// idle) keeps its own. The default turn comes back at the end, so a pooled
// thread returns to the pool as it was.
class ShortTurns {
 public:
  ShortTurns();
  ~ShortTurns();
  ShortTurns(const ShortTurns&) = delete;
  ShortTurns& operator=(const ShortTurns&) = delete;
  bool Active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace velkor::runtime
