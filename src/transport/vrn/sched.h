// TimedSched: the process-wide runner of timed calls that drives every pipe
// session's update tick. Put hands over a function and a due time without
// waiting; a hand-over task passes entries one by one to whichever worker is
// free first, and each worker keeps its own heap and one timer. A function
// never runs before its due time and runs exactly once, on a worker's task.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace velkor::transport::vrn {

class TimedSched {
 public:
  explicit TimedSched(int workers, runtime::Clock& clock = runtime::SystemClock());
  TimedSched(const TimedSched&) = delete;
  TimedSched& operator=(const TimedSched&) = delete;
  ~TimedSched();  // Close, then joins the tasks

  // Registers one call; safe from any task, also from inside a scheduled function.
  void Put(std::function<void()> f, runtime::MonoTime deadline);
  // Ends the hand-over task and the workers; pending entries are dropped.
  void Close();

 private:
  struct TimedFunc {
    std::function<void()> execute;
    runtime::MonoTime ts;
  };
  void Sched();
  void Prepend();

  runtime::Clock& clock_;
  std::mutex prependLock_;
  std::vector<TimedFunc> prependTasks_;  // guarded by prependLock_
  std::vector<TimedFunc> drained_;       // the hand-over task's spare list
  runtime::Chan<bool> chPrependNotify_{1};
  // Room for a drained list, so the hand-over task passes a burst of puts
  // without a rendezvous (a wake-up of both sides) for each entry.
  runtime::Chan<TimedFunc> chTask_{256};
  std::once_flag dieOnce_;
  runtime::Signal die_;
  std::vector<runtime::Task> tasks_;
};

// TickWheel: timed calls in slots of a fixed width, on one task. Put only
// wakes the task when the new call falls before the slot it sleeps for, and
// the task wakes once per slot that holds calls, so a burst of sessions'
// ticks costs no hand-off each. A call never runs before its due time and
// at most about a slot after it, exactly once, on the wheel's task; one due
// farther ahead than the wheel spans is put back until its time.
class TickWheel {
 public:
  explicit TickWheel(runtime::Clock& clock = runtime::SystemClock(),
                     runtime::Duration slot = std::chrono::milliseconds(2));
  TickWheel(const TickWheel&) = delete;
  TickWheel& operator=(const TickWheel&) = delete;
  ~TickWheel();  // Close, then joins the task

  // Safe from any task, also from inside a call.
  void Put(std::function<void()> f, runtime::MonoTime deadline);
  // Ends the task; pending calls are dropped.
  void Close();
  size_t Pending();

 private:
  static constexpr uint64_t kSlots = 512;
  struct Entry {
    std::function<void()> f;
    runtime::MonoTime ts;
  };
  uint64_t SlotOf(runtime::MonoTime t) const;
  void PutLocked(Entry e);
  // Takes the calls of every slot that has ended by now into out.
  void TakeDueLocked(std::vector<Entry>& out);
  // The wake for the first slot that holds calls, when it is not set yet.
  void ArmLocked();
  void Run();

  runtime::Clock& clock_;
  const runtime::Duration slot_;
  const runtime::MonoTime origin_;
  std::mutex mu_;
  std::vector<Entry> ready_;                 // guarded by mu_; due when put
  std::vector<std::vector<Entry>> slots_;    // guarded by mu_; kSlots, indexed by slot % kSlots
  std::array<uint64_t, kSlots / 64> used_{};  // guarded by mu_; a bit per non-empty slot
  uint64_t cursor_ = 0;                       // guarded by mu_; the first slot not taken
  size_t count_ = 0;                          // guarded by mu_; in ready_ and the slots
  uint64_t wakeSlot_ = UINT64_MAX;            // guarded by mu_; the slot whose end a wake is set for
  runtime::TimerId wakeId_ = 0;               // guarded by mu_
  // The task sleeps on a count that a waker bumps, without a lock: one futex
  // call a side. A channel and a select take locks that the woken task
  // contends for, which on one core bounced the two tasks several times for
  // each slot's wake. Shared with the clock's callbacks, which may run after
  // the wheel is gone.
  struct Bell {
    std::atomic<uint32_t> rung{0};
    std::atomic<uint32_t> sleeping{0};  // the task, while it waits
    void Ring();
  };
  const std::shared_ptr<Bell> bell_ = std::make_shared<Bell>();
  std::once_flag dieOnce_;
  runtime::Signal die_;
  runtime::Task task_;
};

// The wheel of a fed session's ticks: one of a wheel per usable core, by key.
TickWheel& SystemTickWheel(uint32_t key);

// max(2, cores): the worker count of the shared scheduler.
int SchedWorkers(unsigned cores);
// The cores this process may run on (its affinity mask), at least 1.
unsigned UsableCores();
// The one scheduler of the process, started on first use and never closed.
TimedSched& SystemTimedSched();

}  // namespace velkor::transport::vrn
