// The injectable clock: monotonic and wall time plus the one timer service that
// every timer, ticker and context deadline schedules on. Tests use FakeClock,
// whose timers fire only when the test advances it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace velkor::runtime {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using TimerId = uint64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() = 0;
  virtual WallTime Wall() = 0;
  // Runs fn at (or soon after) the given monotonic instant, on the timer
  // service's thread (the advancing thread for FakeClock). fn must be brief:
  // it fires a signal, sends on a channel or starts a task.
  virtual TimerId Schedule(MonoTime at, std::function<void()> fn) = 0;
  // Removes a scheduled callback; true when it had not started yet.
  virtual bool Cancel(TimerId id) = 0;
};

// The process clock, backed by steady_clock, system_clock and one timer thread.
Clock& SystemClock();

class FakeClock final : public Clock {
 public:
  explicit FakeClock(MonoTime start = MonoTime(std::chrono::hours(1)),
                     WallTime wall = WallTime(std::chrono::seconds(1700000000)));
  MonoTime Now() override;
  WallTime Wall() override;
  TimerId Schedule(MonoTime at, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;

  // Moves time forward, running every callback that falls due, in time order,
  // with Now() set to each callback's instant while it runs.
  void Advance(Duration d);
  // Moves the wall clock only (a clock step, as NTP would make).
  void StepWall(Duration d);
  size_t PendingTimers();

 private:
  std::mutex mu_;
  MonoTime now_;
  Duration wall_offset_;
  TimerId next_id_ = 1;
  std::multimap<MonoTime, TimerId> queue_;
  std::unordered_map<TimerId, std::pair<std::multimap<MonoTime, TimerId>::iterator, std::function<void()>>> timers_;
};

}  // namespace velkor::runtime
