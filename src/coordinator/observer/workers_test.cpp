#include "coordinator/observer/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "coordinator/observer/testing.h"

namespace velkor::coordinator::observer {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Jobs that wait until the test opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0}, ran{0}, peak{0};
  void Job() {
    int now = ++waiting;
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    waiting--;
    ran++;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(ProbeWorkers, ThreadsAreReusedAndBounded) {
  ProbeWorkers w("t", 3);
  // One job after another keeps one thread.
  std::atomic<int> done{0};
  for (int i = 0; i < 20; i++) {
    w.Submit([&] { done++; });
    ASSERT_TRUE(Eventually([&] { return done.load() == i + 1 && w.Idle() == 1; }));
  }
  EXPECT_EQ(w.Peak(), 1u);

  // Past the limit jobs queue and run once a thread is free.
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 7; i++) w.Submit([gate] { gate->Job(); });
  ASSERT_TRUE(Eventually([&] { return gate->waiting.load() == 3; }));
  EXPECT_EQ(w.Threads(), 3u);
  gate->Open();
  ASSERT_TRUE(Eventually([&] { return gate->ran.load() == 7; }));
  EXPECT_EQ(gate->peak.load(), 3);
  EXPECT_EQ(w.Peak(), 3u);
}

TEST(ProbeWorkers, IdleThreadsLeaveAndQueuedJobsOutliveThePool) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> after{0};
  {
    ProbeWorkers w("t", 1, 1ms);
    w.Submit([] {});
    ASSERT_TRUE(Eventually([&] { return w.Threads() == 0; }));
    w.Submit([gate] { gate->Job(); });
    w.Submit([&after] { after++; });
    ASSERT_TRUE(Eventually([&] { return gate->waiting.load() == 1; }));
  }
  // The pool is gone; its thread still runs what was queued, then leaves.
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return after.load() == 1; }));
}

}  // namespace
}  // namespace velkor::coordinator::observer
