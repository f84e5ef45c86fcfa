#include "transport/vrn/sched.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "runtime/timer.h"

namespace velkor::transport::vrn {

TimedSched::TimedSched(int workers, runtime::Clock& clock) : clock_(clock) {
  for (int i = 0; i < workers; i++) {
    tasks_.push_back(runtime::Task::Spawn([this] { Sched(); }, {.name = "vrn-sched"}));
  }
  tasks_.push_back(runtime::Task::Spawn([this] { Prepend(); }, {.name = "vrn-prepend"}));
}

TimedSched::~TimedSched() {
  Close();
  tasks_.clear();
}

void TimedSched::Close() {
  std::call_once(dieOnce_, [this] { die_.Fire(); });
}

void TimedSched::Put(std::function<void()> f, runtime::MonoTime deadline) {
  {
    std::lock_guard lock(prependLock_);
    prependTasks_.push_back({std::move(f), deadline});
  }
  bool signal = true;
  chPrependNotify_.TrySend(signal);
}

void TimedSched::Prepend() {
  for (;;) {
    std::optional<bool> note;
    runtime::RecvCase notified(chPrependNotify_, note);
    runtime::SignalCase died(die_);
    if (runtime::Select({&notified, &died}) == 1) return;
    {
      // The two lists alternate, so steady operation allocates nothing.
      std::lock_guard lock(prependLock_);
      std::swap(prependTasks_, drained_);
    }
    for (TimedFunc& t : drained_) {
      runtime::SendCase<TimedFunc> send(chTask_, t);
      runtime::SignalCase died2(die_);
      if (runtime::Select({&send, &died2}) == 1) return;
      t = TimedFunc{};
    }
    drained_.clear();
  }
}

void TimedSched::Sched() {
  auto later = [](const TimedFunc& a, const TimedFunc& b) { return a.ts > b.ts; };
  std::vector<TimedFunc> heap;
  auto timer = runtime::Timer::New(clock_, runtime::Duration::zero());
  bool drained = false;  // the timer's last firing was taken off its queue
  for (;;) {
    std::optional<TimedFunc> task;
    std::optional<runtime::MonoTime> fired;
    runtime::SignalCase died(die_);
    runtime::RecvCase got(chTask_, task);
    runtime::RecvCase tick(timer->C(), fired);
    switch (runtime::Select({&died, &got, &tick})) {
      case 0:
        timer->Stop();
        return;
      case 1: {
        if (!task) break;
        runtime::MonoTime now = clock_.Now();
        if (now > task->ts) {
          task->execute();
          break;
        }
        // The timer is armed for the front whenever the heap holds entries,
        // so only a new front re-arms it: most puts are a session's next
        // tick, later than what is queued already.
        const bool front = heap.empty() || task->ts < heap.front().ts;
        heap.push_back(std::move(*task));
        std::push_heap(heap.begin(), heap.end(), later);
        if (!front) break;
        if (!timer->Stop() && !drained) timer->C().TryRecv();
        timer->Reset(heap.front().ts - now);
        drained = false;
        break;
      }
      default: {
        if (!fired) break;
        drained = true;
        while (!heap.empty()) {
          if (*fired > heap.front().ts) {
            std::pop_heap(heap.begin(), heap.end(), later);
            TimedFunc due = std::move(heap.back());
            heap.pop_back();
            due.execute();
          } else {
            timer->Reset(heap.front().ts - *fired);
            drained = false;
            break;
          }
        }
      }
    }
  }
}

int SchedWorkers(unsigned cores) { return std::max(2, static_cast<int>(cores)); }

unsigned UsableCores() {
  // A process pinned to fewer cores than the host has (taskset, a cgroup's
  // cpuset) gains nothing from more workers than it may run on.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

TimedSched& SystemTimedSched() {
  // Never destroyed: sessions may tick until the process ends.
  static TimedSched* sched = new TimedSched(SchedWorkers(UsableCores()));
  return *sched;
}

}  // namespace velkor::transport::vrn
