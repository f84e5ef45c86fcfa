// The scheduler on the real clock: only lower bounds on timing are asserted
// tightly; upper bounds are generous so that a loaded machine does not fail them.
#include "transport/vrn/sched.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace velkor::transport::vrn {
namespace {

using Clock = std::chrono::steady_clock;
runtime::MonoTime At(int ms) { return runtime::SystemClock().Now() + runtime::milliseconds(ms); }

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

TEST(TimedSched, WorkerCount) {
  EXPECT_EQ(SchedWorkers(1), 2);
  EXPECT_EQ(SchedWorkers(0), 2);
  EXPECT_EQ(SchedWorkers(8), 8);
}

TEST(TimedSched, UsableCoresFollowsTheAffinityMask) {
  // A thread pinned to one core the way taskset pins the relay.
  unsigned pinned = 0;
  std::thread t([&] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) first++;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    pinned = UsableCores();
  });
  t.join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_GE(UsableCores(), 1u);
}

TEST(TimedSched, PastDueRunsInPutOrder) {
  TimedSched s(1);
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 100; i++) {
    s.Put([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }, At(-5));
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 100;
  }));
  for (int i = 0; i < 100; i++) EXPECT_EQ(order[i], i);
}

TEST(TimedSched, NeverEarlyAndExactlyOnce) {
  TimedSched s(2);
  std::atomic<int> late_runs{0}, early_runs{0};
  auto due = At(50);
  Clock::time_point ran;
  s.Put([&] {
    ran = Clock::now();
    late_runs++;
  }, due);
  // Earlier entries arriving afterwards on the same workers.
  for (int i = 0; i < 10; i++) s.Put([&] { early_runs++; }, At(5));
  ASSERT_TRUE(WaitFor([&] { return late_runs.load() == 1 && early_runs.load() == 10; }));
  EXPECT_GE(ran.time_since_epoch(), due.time_since_epoch());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(late_runs.load(), 1);
  EXPECT_EQ(early_runs.load(), 10);
}

TEST(TimedSched, SelfReschedulingKeepsItsInterval) {
  TimedSched s(2);
  std::mutex mu;
  std::vector<Clock::time_point> runs;
  std::function<void()> tick = [&] {
    std::lock_guard lock(mu);
    runs.push_back(Clock::now());
    if (runs.size() < 10) s.Put(tick, At(10));
  };
  s.Put(tick, At(0));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return runs.size() == 10;
  }));
  for (size_t i = 1; i < runs.size(); i++) EXPECT_GE(runs[i] - runs[i - 1], std::chrono::milliseconds(10));
}

TEST(TimedSched, BlockedWorkerDoesNotStopTheOther) {
  // Declared before the scheduler, so they outlive its workers.
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  TimedSched s(2);
  s.Put([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }, At(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 5; i++) s.Put([&] { done++; }, At(10 * i));
  EXPECT_TRUE(WaitFor([&] { return done.load() == 5; }));
  release = true;
}

// The wheel on a fake clock: a call runs once its slot has ended, never
// before its time, exactly once; one due beyond the wheel's span waits.
TEST(TickWheel, RunsEachCallOnceItsSlotHasEnded) {
  runtime::FakeClock clock;
  TickWheel w(clock, runtime::milliseconds(2));
  const auto start = clock.Now();
  std::mutex mu;
  std::vector<std::pair<int, runtime::MonoTime>> ran;
  auto put = [&](int id, runtime::Duration after) {
    w.Put([&, id] {
      std::lock_guard lock(mu);
      ran.emplace_back(id, clock.Now());
    }, start + after);
  };
  put(1, runtime::milliseconds(5));
  put(2, runtime::milliseconds(-3));  // past due
  put(3, runtime::milliseconds(40));
  put(4, runtime::seconds(3));        // beyond the wheel's span
  auto count = [&] {
    std::lock_guard lock(mu);
    return ran.size();
  };
  // Each runs once the 2 ms slot its time falls in has ended.
  auto want = [&] {
    const auto now = clock.Now() - start;
    return size_t(1) + (now >= runtime::milliseconds(6)) + (now >= runtime::milliseconds(42)) +
           (now >= runtime::milliseconds(3002));
  };
  for (int ms = 0; ms <= 3010; ms++) {
    ASSERT_TRUE(WaitFor([&] { return count() >= want(); })) << ms;
    ASSERT_EQ(count(), want()) << ms;  // none early
    clock.Advance(runtime::milliseconds(1));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(ran.size(), 4u);
  const int order[] = {2, 1, 3, 4};
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(ran[i].first, order[i]) << i;
  EXPECT_EQ(w.Pending(), 0u);
}

TEST(TickWheel, CallsPutFromACallRunLater) {
  runtime::FakeClock clock;
  TickWheel w(clock, runtime::milliseconds(2));
  std::atomic<int> runs{0};
  std::function<void()> tick = [&] {
    if (++runs < 5) w.Put(tick, clock.Now() + runtime::milliseconds(10));
  };
  w.Put(tick, clock.Now());
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
  // The run counts before it puts the next: the clock moves only after that
  // put, which reads it.
  ASSERT_TRUE(WaitFor([&] { return w.Pending() == 1u; }));
  for (int i = 2; i <= 5; i++) {
    // Not before its time...
    clock.Advance(runtime::milliseconds(9));
    EXPECT_EQ(runs.load(), i - 1);
    // ...and once its slot has passed.
    clock.Advance(runtime::milliseconds(3));
    ASSERT_TRUE(WaitFor([&] { return runs.load() == i; })) << i;
    // The next put happens on the wheel's task after the run.
    ASSERT_TRUE(WaitFor([&] { return w.Pending() == (i < 5 ? 1u : 0u); })) << i;
  }
}

TEST(TickWheel, PutsFromOtherTasksWakeItAndNoneIsLost) {
  runtime::FakeClock clock;
  auto w = std::make_unique<TickWheel>(clock, runtime::milliseconds(2));
  constexpr int kTasks = 4, kEach = 200;
  std::vector<std::atomic<int>> runs(kTasks * kEach);
  std::atomic<int> total{0};
  std::vector<std::thread> putters;
  for (int t = 0; t < kTasks; t++) {
    putters.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        const int id = t * kEach + i;
        // Half due at once, half a few slots on: both kinds of wake.
        const auto at = clock.Now() + runtime::milliseconds(i % 2 ? 0 : 1 + i % 7);
        w->Put([&, id] {
          runs[id]++;
          total++;
        }, at);
      }
    });
  }
  for (auto& p : putters) p.join();
  for (int ms = 0; ms < 10; ms++) clock.Advance(runtime::milliseconds(1));
  ASSERT_TRUE(WaitFor([&] { return total.load() == kTasks * kEach; })) << total.load();
  for (int id = 0; id < kTasks * kEach; id++) EXPECT_EQ(runs[id].load(), 1) << id;
  // Asleep with a call pending: Close wakes the task, and it ends without running it.
  w->Put([&] { total++; }, clock.Now() + runtime::milliseconds(50));
  ASSERT_TRUE(WaitFor([&] { return w->Pending() == 1u; }));
  w->Close();
  w.reset();  // joins the task
  clock.Advance(runtime::milliseconds(100));
  EXPECT_EQ(total.load(), kTasks * kEach);
}

}  // namespace
}  // namespace velkor::transport::vrn
