#include "coordinator/optimize/probed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/testing.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;


ProbedRouteSlot Slot() {
  ProbedRouteSlot s;
  s.Iface = "eth0";
  s.Network = "UDP";
  s.PathKey = "10.0.0.1->10.0.0.2";
  s.Latency = 99;
  s.Score = 1;
  return s;
}

TEST(LearnedSlot, FromTheQualitiesOfThePath) {
  const runtime::MonoTime t0(std::chrono::hours(5));
  EXPECT_FALSE(learnedSlot(t0, Slot(), nullptr).second);
  latency::Qualities qs;
  EXPECT_EQ(learnedSlot(t0, Slot(), &qs).first.Latency, 99);  // no entry: unchanged
  for (int i = 0; i < 3; i++) qs.Observe("eth0", "udp", "10.0.0.1->10.0.0.2", 40, 0, t0 + std::chrono::seconds(i));
  auto [slot, found] = learnedSlot(t0 + 3s, Slot(), &qs);
  ASSERT_TRUE(found);
  EXPECT_EQ(slot.Latency, 40);  // the recent minimum
  EXPECT_EQ(slot.PacketLoss, 0);
  // Cost 48.61 rounds to 49; availability 100 leaves no loss penalty.
  EXPECT_EQ(slot.Score, scoreFromMetrics(49, 40, 40, 0, 0));
}

TEST(LearnedSlot, TooLittleLearnedAndNoProbes) {
  const runtime::MonoTime t0(std::chrono::hours(5));
  latency::Quality two;
  two.Observe(40, 0, t0);
  two.Observe(40, 0, t0 + 1s);
  EXPECT_EQ(learnedSlotFromQuality(t0 + 2s, Slot(), two).PacketLoss, 100);

  latency::Quality bare;  // three samples, 20 % loss, a model that saw nothing
  bare.samples = 3;
  bare.Latency = 30;
  bare.Loss = 20;
  auto s = learnedSlotFromQuality(t0, Slot(), bare);
  EXPECT_EQ(s.Latency, 30);  // no floor nor cost: the quality's latency
  EXPECT_EQ(s.PacketLoss, 20);
  EXPECT_EQ(s.Score, scoreFromMetrics(30, 30, 30, 0, 100));

  latency::Quality lossy = bare;
  lossy.Loss = 90;
  EXPECT_EQ(learnedSlotFromQuality(t0, Slot(), lossy).PacketLoss, 100);
}

TEST(ProbedSnapshotCache, KeptOneSecondWhileTheGenerationStands) {
  runtime::FakeClock clock;
  ProbedSnapshotCache cache(&clock);
  int builds = 0;
  auto build = [&] {
    builds++;
    return std::vector<ProbedRouteSlot>{Slot()};
  };
  auto a = cache.get(build);
  clock.Advance(999ms);
  EXPECT_EQ(cache.get(build), a);
  EXPECT_EQ(builds, 1);
  cache.Bump();
  auto b = cache.get(build);
  EXPECT_NE(b, a);
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(b->gen, 1u);
  clock.Advance(1s);
  EXPECT_NE(cache.get(build), b);  // aged out
  EXPECT_EQ(builds, 3);
}

TEST(PoolSyncThrottle, OneRunASecondAndDropsWhilePending) {
  runtime::FakeClock clock;
  auto t = std::make_shared<PoolSyncThrottle>(runtime::Background(), &clock);
  std::mutex mu;
  std::vector<std::string> ran;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard l(mu);
      ran.push_back(what);
    };
  };
  t->run("k", note("first"));  // at once
  EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
  clock.Advance(300ms);
  t->run("k", note("armed"));
  t->run("k", note("dropped"));
  t->run("other", note("other"));  // another key is not held back
  EXPECT_EQ(ran.size(), 2u);
  clock.Advance(699ms);
  EXPECT_EQ(ran.size(), 2u);
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return t->RunningTasks() == 0 && ran.size() == 3; }));
  EXPECT_EQ(ran.back(), "armed");
  // The delayed run counts as the last one.
  t->run("k", note("too soon"));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return t->RunningTasks() == 0 && ran.size() == 4; }));
  EXPECT_EQ(ran.back(), "too soon");
}

// The clock fires after the coordinator's close as well: a delayed run
// armed before the observer's context ended starts no task then (the sync
// would reach into the coordinator after its close waited).
TEST(PoolSyncThrottle, NoDelayedRunOnceTheContextEnded) {
  runtime::FakeClock clock;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto t = std::make_shared<PoolSyncThrottle>(ctx, &clock);
  std::atomic<int> ran{0};
  t->run("k", [&] { ran++; });  // at once
  t->run("k", [&] { ran++; });  // armed for a second later
  cancel();
  ASSERT_EQ(t->RunningTasks(), 0);  // the close finds nothing running
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return t->RunningTasks() == 0; }));
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace velkor::coordinator
