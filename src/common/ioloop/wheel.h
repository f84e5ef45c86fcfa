// TimerWheel: the timers of one I/O loop, in slots of a fixed width. A timer
// is a node its owner keeps (a session's tick, a stream's deadline): arming,
// re-arming and disarming it link and unlink it, with no allocation, so a
// loop can re-arm thousands of them a second. A timer never runs before its
// due time and at most about a slot after it; one due farther ahead than the
// wheel spans waits in the wheel's last slot and is put back until its time.
//
// Not locked: the loop's own thread uses it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "runtime/clock.h"

namespace velkor::common::ioloop {

class TimerWheel;

class Timer {
 public:
  explicit Timer(std::function<void()> fn = nullptr) : fn_(std::move(fn)) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Leaves its wheel when still armed.
  ~Timer();

  // Set before arming; called on the wheel's thread.
  void SetCallback(std::function<void()> fn) { fn_ = std::move(fn); }
  bool Armed() const { return wheel_ != nullptr; }
  runtime::MonoTime Due() const { return due_; }

 private:
  friend class TimerWheel;
  std::function<void()> fn_;
  TimerWheel* wheel_ = nullptr;
  Timer* prev_ = nullptr;
  Timer* next_ = nullptr;
  runtime::MonoTime due_{};
  size_t list_ = 0;  // the slot it is linked in, or kReady
};

class TimerWheel {
 public:
  static constexpr size_t kSlots = 1024;

  explicit TimerWheel(runtime::MonoTime origin, runtime::Duration slot = std::chrono::milliseconds(1));
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;
  // Disarms what is left; no callback runs.
  ~TimerWheel();

  // (Re-)arms t for due. A due time already past runs at the next Expire.
  void Arm(Timer& t, runtime::MonoTime due);
  void Disarm(Timer& t);
  // Runs every timer whose slot has ended by now, in slot order; a callback
  // may arm or disarm any timer. The number run.
  size_t Expire(runtime::MonoTime now);
  // When the next Expire has work: the end of the earliest slot that holds
  // timers (the past when some are already due); none when empty.
  std::optional<runtime::MonoTime> NextWake() const;
  size_t Size() const { return count_; }
  // Timers run so far.
  uint64_t Runs() const { return runs_; }

 private:
  static constexpr size_t kReady = kSlots;
  struct List {
    Timer* head = nullptr;
    Timer* tail = nullptr;
  };
  uint64_t SlotIndex(runtime::MonoTime t) const;
  runtime::MonoTime SlotEnd(uint64_t index) const;
  List& ListOf(size_t list);
  void Link(Timer& t, size_t list);
  void Unlink(Timer& t);
  // Runs the due timers of one list, putting back those not yet due.
  size_t RunList(size_t list, runtime::MonoTime now);
  // The first used slot at or after cursor_, as an absolute index.
  std::optional<uint64_t> FirstUsed() const;

  const runtime::MonoTime origin_;
  const runtime::Duration width_;
  std::array<List, kSlots + 1> lists_{};  // the slots, then the ready list
  List running_{};                        // the list whose timers run now
  std::array<uint64_t, kSlots / 64> used_{};
  uint64_t cursor_ = 0;  // the first slot not yet expired
  size_t count_ = 0;
  uint64_t runs_ = 0;
};

}  // namespace velkor::common::ioloop
