// Loop: one thread that runs many connections to completion, each a record
// whose work starts when its descriptor is ready or its timer is due, not a
// thread of its own. A round waits once (epoll) for every watched
// descriptor and the earliest timer, dispatches what is ready, runs the
// functions posted from other threads and the timers due, then the round's
// end hooks (where batched writes leave together).
//
// Watch, Unwatch, timers and round hooks belong to the loop's own thread;
// other threads Post. After Unwatch returns no event reaches the watcher,
// also one the round already took from the kernel. A loop that stops tells
// what it still watches (OnLoopStop) and drops what is still posted, on its
// own thread, before Stop returns. A loop runs on the injected clock: with
// a clock other than the system's, its timers wake it through the clock's
// own scheduling (a test's FakeClock advancing).
//
// LoopGroup: a loop per core, the data path of a server.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "common/ioloop/wheel.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace velkor::common::ioloop {

class Watcher {
 public:
  virtual void OnEvents(uint32_t events) = 0;
  // The loop stops with this still watched, and no event comes after:
  // what ends with the loop ends here (it may Unwatch; what it frees at the
  // round's end is freed before Stop returns).
  virtual void OnLoopStop() {}

 protected:
  ~Watcher() = default;
};

// A watcher that calls a function.
class FnWatcher final : public Watcher {
 public:
  explicit FnWatcher(std::function<void(uint32_t)> fn) : fn_(std::move(fn)) {}
  void OnEvents(uint32_t events) override { fn_(events); }

 private:
  std::function<void(uint32_t)> fn_;
};

// Whether a loop's pace pays: a paced round sleeps for the rest of the pace
// to take what comes meanwhile in one round, which saves wake-ups only
// while about a descriptor or more turns ready a pace; below that each
// sleep is one wake-up more per arrival, and a delay. The gauge keeps moving
// averages of the descriptors a round found ready and of the time between
// rounds, and compares their ratio (a rate: arrivals that come in bursts,
// a datagram, its answer and an acknowledgement, count at their mean rate).
class PaceGauge {
 public:
  explicit PaceGauge(runtime::Duration pace);
  // A round found ready descriptors gap after the previous one began.
  void Round(size_t ready, runtime::Duration gap);
  bool Pays() const;

 private:
  const int64_t pace_ns_;
  int64_t ready_ = 0;  // in 1/256
  int64_t gap_ns_;     // a fresh loop counts as idle
};

// Work for the end of the round (flushing a batch), queued at most once.
class RoundHook {
 public:
  virtual void OnRoundEnd() = 0;

 protected:
  ~RoundHook() = default;

 private:
  friend class Loop;
  bool queued_ = false;
};

struct LoopOptions {
  std::string name = "io-loop";  // the thread's name
  int cpu = -1;                  // pinned to this CPU when not negative
  runtime::Clock* clock = nullptr;
  runtime::Duration slot = std::chrono::milliseconds(1);  // the timers' resolution
  // A round that follows a busy one closer than this waits for the rest of
  // it first, so a busy loop takes what came meanwhile in one round: fewer
  // wake-ups of the loop and of the peers its batches go to, for at most
  // this much delay, and only while arrivals come about this close (after
  // an idle wait it runs at once; see PaceGauge). Zero: off. On the system
  // clock only.
  runtime::Duration pace{};
};

class Loop {
 public:
  static Result<std::unique_ptr<Loop>> Start(LoopOptions options = {});
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Stop.
  ~Loop();

  // Ends the thread after its round and waits for it (not from the loop
  // itself). Posted functions not yet run are dropped, on the loop's thread
  // as it ends, after its watchers heard OnLoopStop.
  void Stop();

  // The loop this thread runs, or null.
  static Loop* Current();
  bool InLoop() const { return Current() == this; }

  // The loop's thread only. id identifies the watch for Modify and Unwatch.
  Error Watch(int fd, uint32_t events, Watcher* watcher, uint64_t* id);
  Error Modify(uint64_t id, int fd, uint32_t events);
  // fd: the watched descriptor, still open (or -1 once closed: a closed
  // descriptor has left the set by itself).
  void Unwatch(uint64_t id, int fd);
  void Arm(Timer& t, runtime::MonoTime due) { wheel_.Arm(t, due); }
  void Disarm(Timer& t) { wheel_.Disarm(t); }
  void AtRoundEnd(RoundHook& hook);
  // The time this round began: one clock read a round.
  runtime::MonoTime Now() const { return now_; }
  // The time for work on the loop's thread that may share one reading: a
  // reading serves the unit of work it was taken in (one watcher's events,
  // one timer, one round hook, one posted function) and at most
  // kReadingShare callers there, so it is never older than the work of a
  // few such callers (a few datagrams); the next caller reads again.
  runtime::MonoTime RecentNow() {
    const uint64_t unit = units_ + wheel_.Runs();
    if (unit != reading_unit_ || reading_uses_ >= kReadingShare) {
      reading_ = clock_.Now();
      reading_unit_ = unit;
      reading_uses_ = 0;
    }
    reading_uses_++;
    return reading_;
  }
  static constexpr uint32_t kReadingShare = 8;
  // Whether the loop runs on the process's own clock.
  bool OnSystemClock() const { return system_clock_; }
  // Whether the round after a busy one now waits for the rest of the pace.
  bool Paces() const { return pacing_ && gauge_.Pays(); }

  // Any thread: fn runs on the loop, in the order posted.
  void Post(std::function<void()> fn);
  // As Post, but once the loop has ended fn is refused (false) and dropped
  // here on the caller's thread, not kept until the loop is destroyed.
  bool TryPost(std::function<void()> fn);
  runtime::Clock& Clock() const { return clock_; }
  const std::string& Name() const { return name_; }
  // The kernel's id of the loop's thread, once it runs.
  long ThreadId() const { return tid_.load(); }
  size_t Watched() const { return watched_; }
  size_t TimersArmed() const { return wheel_.Size(); }
  // Its place in its group (0 alone).
  size_t Index() const { return index_; }

 private:
  struct Slot {
    Watcher* watcher = nullptr;
    uint32_t generation = 0;
  };
  Loop(LoopOptions options, int epoll, int wake);
  void Run();
  void Round(int timeout_ms);
  int TimeoutMs(runtime::MonoTime now);
  void Wake();
  void RunPosted();
  void RunHooks();
  // On the loop's thread once its rounds ended.
  void End();
  // A non-system clock: the loop's next wake, scheduled on it.
  void ScheduleFakeWake(runtime::MonoTime at);

  const std::string name_;
  const int cpu_;
  const runtime::Duration pace_;
  bool busy_ = false;  // the last round had events
  runtime::Clock& clock_;
  const bool system_clock_;
  const bool pacing_;
  PaceGauge gauge_;
  const int epoll_;
  const int wake_;
  TimerWheel wheel_;
  runtime::MonoTime now_{};
  // RecentNow's reading and the unit it was taken in (units_ counts the
  // watchers' dispatches, the hooks and the posted functions; the wheel its timers).
  uint64_t units_ = 0;
  uint64_t reading_unit_ = ~uint64_t(0);
  uint32_t reading_uses_ = 0;
  runtime::MonoTime reading_{};
  std::vector<Slot> slots_;  // slot 0: the wake
  std::vector<uint32_t> free_;
  size_t watched_ = 0;
  std::vector<RoundHook*> hooks_, running_hooks_;
  std::mutex post_mu_;
  std::vector<std::function<void()>> posted_, running_posted_;  // posted_ under post_mu_
  bool ended_ = false;                                          // under post_mu_
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> stop_{false};
  std::atomic<long> tid_{0};
  size_t index_ = 0;
  friend class LoopGroup;
  runtime::TimerId fake_wake_ = 0;
  runtime::MonoTime fake_wake_at_{};
  std::shared_ptr<std::atomic<Loop*>> alive_;
  runtime::Task task_;
};

// A loop per core, started together.
class LoopGroup {
 public:
  // n loops named name-0, name-1 ...; pinned to cpus[i] when given.
  static Result<std::unique_ptr<LoopGroup>> Start(size_t n, std::string name, std::vector<int> cpus = {},
                                                  runtime::Clock* clock = nullptr, runtime::Duration pace = {});
  size_t Size() const { return loops_.size(); }
  Loop& At(size_t i) { return *loops_[i % loops_.size()]; }
  // The loop for a key (a connection's hash).
  Loop& For(uint64_t key) { return At(size_t(key % loops_.size())); }
  // The calling thread's loop when it is one of the group's, else null.
  Loop* Here();
  void Stop();

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
};

// The cores this process may run on (its affinity mask: a relay pinned by
// taskset to two cores runs two loops), at least 1.
unsigned UsableCores();

// The pace of the data-path loops: under load a round takes 0.2 ms of
// arrivals at once. bench/relay on one core, 256 sessions: 75-77 % of the
// core against 86-89 % unpaced (46 against 55 us of CPU a message); a pace
// of 0.5 ms gained nothing more (49-54 against 46-50 us, p50 1.1 ms).
inline constexpr runtime::Duration kDataLoopPace = std::chrono::microseconds(200);

// The process's data-path loops, one per usable core, started on first use
// and never stopped (connections may run on them until the process ends);
// null when they could not start.
LoopGroup* DataLoops();

// The loop work under this context belongs to (a connection's), so what it
// opens (a socket to the destination) is served there too.
runtime::Context WithLoop(const runtime::Context& ctx, Loop* loop);
Loop* LoopOf(const runtime::Context& ctx);

}  // namespace velkor::common::ioloop
