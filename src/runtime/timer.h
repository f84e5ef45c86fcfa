// Timers and tickers on a Clock. Stop and Reset report whether the timer was
// still pending, which callers use to know whether its function will run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "runtime/chan.h"
#include "runtime/clock.h"

namespace velkor::runtime {

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  // Runs fn once after d on the clock's timer thread (fn must be brief).
  static std::shared_ptr<Timer> AfterFunc(Clock& clock, Duration d, std::function<void()> fn);
  // A timer that delivers its firing time on C() (capacity 1).
  static std::shared_ptr<Timer> New(Clock& clock, Duration d);

  ~Timer();
  // True when the timer was pending and is now stopped before firing.
  bool Stop();
  // Re-arms for d from now; true when the timer was still pending.
  bool Reset(Duration d);
  Chan<MonoTime>& C() { return *ch_; }

 private:
  Timer(Clock& clock, std::function<void()> fn, std::shared_ptr<Chan<MonoTime>> ch);
  void ArmLocked(Duration d);
  void Fire(uint64_t generation);

  Clock& clock_;
  std::function<void()> fn_;
  std::shared_ptr<Chan<MonoTime>> ch_;
  std::mutex mu_;
  bool pending_ = false;
  uint64_t generation_ = 0;
  TimerId id_ = 0;
};

// Delivers ticks on C() (capacity 1); a slow reader misses ticks rather than
// queueing them.
class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  static std::shared_ptr<Ticker> New(Clock& clock, Duration period);
  ~Ticker();
  void Stop();
  void Reset(Duration period);
  Chan<MonoTime>& C() { return ch_; }

 private:
  explicit Ticker(Clock& clock) : clock_(clock), ch_(1) {}
  void ArmLocked(MonoTime at);
  void Tick(uint64_t generation, MonoTime at);

  Clock& clock_;
  Chan<MonoTime> ch_;
  std::mutex mu_;
  Duration period_{};
  uint64_t generation_ = 0;
  bool running_ = false;
  TimerId id_ = 0;
};

// Blocks the calling task for d on the clock (a fake clock must be advanced).
void Sleep(Clock& clock, Duration d);

class Context;
// Sleep that ends early when ctx does: true when d passed, false when ctx
// had ended or ended first.
bool SleepUnlessDone(Clock& clock, const Context& ctx, Duration d);

}  // namespace velkor::runtime
