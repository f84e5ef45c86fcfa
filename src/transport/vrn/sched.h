// TimedSched: the process-wide runner of timed calls that drives every pipe
// session's update tick. Put hands over a function and a due time without
// waiting; a hand-over task passes entries one by one to whichever worker is
// free first, and each worker keeps its own heap and one timer. A function
// never runs before its due time and runs exactly once, on a worker's task.
#pragma once

#include <functional>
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

// max(2, cores): the worker count of the shared scheduler.
int SchedWorkers(unsigned cores);
// The cores this process may run on (its affinity mask), at least 1.
unsigned UsableCores();
// The one scheduler of the process, started on first use and never closed.
TimedSched& SystemTimedSched();

}  // namespace velkor::transport::vrn
