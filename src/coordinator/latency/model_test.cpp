#include "coordinator/latency/model.h"

#include <gtest/gtest.h>

#include <cmath>

#include "data/records.h"

namespace velkor::coordinator::latency {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const MonoTime T0(std::chrono::hours(10));

TEST(Model, FirstFailureAndEmptyCost) {
  Model m;
  EXPECT_EQ(m.Availability(), 0);  // nothing observed yet
  m.Observe(0, 100, T0);
  EXPECT_EQ(m.Availability(), 98);
  EXPECT_EQ(m.Floor(), 0);
  EXPECT_EQ(m.Cost(T0), 0);
  EXPECT_EQ(m.Confidence(), 0);
  m.Observe(30, 100, T0);  // loss 100 is a failure even with a latency
  EXPECT_EQ(m.Replies(), 0);
}

TEST(Model, FloorWithinOneBucketAndSpikes) {
  Model m;
  float floors[] = {50, 40, 40, 40};
  float replies[] = {50, 40, 45, 35};
  for (int i = 0; i < 4; i++) {
    m.Observe(replies[i], 0, T0 + seconds(i));
    EXPECT_EQ(m.Floor(), floors[i]) << i;
  }
  struct Case {
    float floor, reply;
    bool spike;
  };
  Case cases[] = {{40, 81, true}, {40, 80, false}, {20, 51, true}, {20, 50, false}};
  for (const auto& c : cases) {
    Model s;
    s.Observe(c.floor, 0, T0);
    s.Observe(c.reply, 0, T0 + seconds(1));
    EXPECT_EQ(s.SpikeRate() > 0, c.spike) << c.floor << " " << c.reply;
    if (c.spike) {
      EXPECT_EQ(s.SpikeRate(), 0.02f);
    }
  }
}

TEST(Model, BucketCloseMovesTheFloor) {
  struct Case {
    float bucket_min;
    float floor;
  };
  Case cases[] = {{30, 37}, {50, 40.1f}};
  for (const auto& c : cases) {
    Model m;
    // Four replies set the floor to 40 and end its fast learning.
    for (int i = 0; i < 4; i++) m.Observe(40, 0, T0 + seconds(i));
    m.Observe(100, 0, T0 + seconds(10));  // closes the first bucket (min 40): no change
    EXPECT_EQ(m.Floor(), 40);
    m.Observe(c.bucket_min, 0, T0 + seconds(11));
    m.Observe(c.bucket_min + 5, 0, T0 + seconds(15));
    // The bucket's min is 100 at first then bucket_min; it closes at 20 s.
    m.Observe(200, 0, T0 + seconds(20));
    EXPECT_EQ(m.Floor(), c.floor) << c.bucket_min;
  }
}

TEST(Model, OneBucketClosesPerObservationAfterAPause) {
  Model m;
  m.Observe(40, 0, T0);
  m.Observe(40, 0, T0 + seconds(1000));
  auto [min, n] = m.RecentMin(seconds(120), T0 + seconds(1000));
  EXPECT_EQ(min, 40);
  EXPECT_EQ(n, 1);  // only the new bucket is recent
  EXPECT_EQ(m.Min(T0 + seconds(1000)), 40);  // too few recent replies: the floor
}

TEST(Model, RiseAndProven) {
  Model m;
  for (int i = 0; i < 4; i++) m.Observe(40, 0, T0 + seconds(i));
  m.Observe(70, 0, T0 + seconds(10));
  m.Observe(65, 0, T0 + seconds(12));
  auto [rise, recent] = m.Rise(seconds(5), 2, T0 + seconds(14));
  EXPECT_EQ(recent, 40);  // the older bucket's 40 is still within 5 + 10 s
  EXPECT_EQ(rise, 0);
  std::tie(rise, recent) = m.Rise(seconds(1), 2, T0 + seconds(14));
  EXPECT_EQ(rise, 25);
  EXPECT_EQ(recent, 65);
  EXPECT_EQ(m.Rise(seconds(1), 3, T0 + seconds(14)).first, 0);

  Model two;
  two.Observe(40, 0, T0);
  two.Observe(40, 0, T0 + seconds(1));
  EXPECT_FALSE(two.Proven(T0 + seconds(100)));
  Model three;
  for (int i = 0; i < 3; i++) three.Observe(40, 0, T0 + seconds(i));
  EXPECT_FALSE(three.Proven(T0 + seconds(59)));
  EXPECT_TRUE(three.Proven(T0 + seconds(60)));
  // Availability just under 90: five failures bring 100 down to about 90.4,
  // one more to about 88.6; a reply then gives about 88.8.
  Model flaky;
  for (int i = 0; i < 3; i++) flaky.Observe(40, 0, T0 + seconds(i));
  for (int i = 0; i < 6; i++) flaky.Observe(0, 100, T0 + seconds(3 + i));
  EXPECT_LT(flaky.Availability(), 90);
  EXPECT_FALSE(flaky.Proven(T0 + seconds(100)));
}

TEST(Model, CostAndCarry) {
  Model m;
  for (int i = 0; i < 3; i++) m.Observe(40, 0, T0 + seconds(i));
  EXPECT_EQ(m.Min(T0 + seconds(3)), 40);
  float want = 40 + 10 * static_cast<float>(std::exp(-0.15));
  EXPECT_NEAR(m.Cost(T0 + seconds(3)), 48.61f, 0.005f);
  EXPECT_NEAR(m.Cost(T0 + seconds(3)), want, 1e-4);

  m.ObserveCarry(30, 0.5f, 0);
  m.ObserveCarry(10, 1, 60);
  auto c = m.Carry();
  EXPECT_EQ(c.carried, 2);
  EXPECT_EQ(c.loss, 29);
  EXPECT_EQ(c.lead, 0.525f);
  EXPECT_EQ(c.ping, 60);
  // Loss capped at 20, ping above the minimum adds half the difference.
  EXPECT_NEAR(m.Cost(T0 + seconds(3)), 48.61f + 20 + 10, 0.005f);
  m.ObserveCarry(0, 0, 100);
  EXPECT_EQ(m.Carry().ping, 62);
}

TEST(Quality, SmoothingAndStepLimit) {
  Quality q;
  q.Observe(100, 0, T0);
  EXPECT_EQ(q.Latency, 100);
  EXPECT_EQ(q.Loss, 0);
  q.Observe(300, 0, T0 + seconds(1));  // 0.08 x 200 = 16, above the limit 15
  EXPECT_EQ(q.Latency, 115);
  EXPECT_EQ(q.Jitter, 20);
  q.Observe(0, 100, T0 + seconds(2));
  EXPECT_EQ(q.Loss, 8);
  EXPECT_EQ(q.Latency, 115);
  EXPECT_TRUE(q.Usable());
  Quality lossy;
  lossy.Latency = 10;
  lossy.Loss = 90;
  lossy.samples = 3;
  EXPECT_FALSE(lossy.Usable());
}

TEST(Qualities, IdleRestartKeepsTheModelUpToSixHours) {
  Qualities qs;
  qs.Observe("eth0", "", "1.1.1.1->2.2.2.2", 40, 0, T0);
  EXPECT_EQ(qs.Size(), 0u + 1);
  qs.Observe("eth0", "UDP", "", 40, 0, T0);  // no path key: never stored
  EXPECT_EQ(qs.Size(), 1u);
  for (int i = 0; i < 3; i++) qs.Observe("eth0", "UDP", "a->b", 40, 0, T0 + seconds(i));
  EXPECT_TRUE(qs.Get("eth0", "udp", "a->b", T0 + seconds(2)).second);
  EXPECT_FALSE(qs.Get("eth0", "udp", "a->b", T0 + seconds(603)).second);

  qs.Observe("eth0", "udp", "a->b", 60, 0, T0 + seconds(603));  // 601 s after the last
  qs.Observe("eth0", "udp", "a->b", 60, 0, T0 + seconds(604));
  EXPECT_FALSE(qs.Get("eth0", "udp", "a->b", T0 + seconds(604)).second);  // 2 samples
  qs.Observe("eth0", "udp", "a->b", 60, 0, T0 + seconds(605));
  auto [q, ok] = qs.Get("eth0", "udp", "a->b", T0 + seconds(605));
  ASSERT_TRUE(ok);
  EXPECT_EQ(q.samples, 3);
  EXPECT_EQ(q.Latency, 60);
  EXPECT_EQ(q.Model.Replies(), 6);

  // More than 6 h later the model starts again too.
  MonoTime t6 = T0 + seconds(605) + std::chrono::hours(6) + seconds(1);
  for (int i = 0; i < 3; i++) qs.Observe("eth0", "udp", "a->b", 70, 0, t6 + seconds(i));
  EXPECT_EQ(qs.Get("eth0", "udp", "a->b", t6 + seconds(2)).first.Model.Replies(), 3);
}

TEST(Qualities, CarryNeedsALiveEntryAndSweepDropsIdle) {
  Qualities qs;
  qs.ObserveCarry("eth0", "udp", "a->b", 5, 1, 30, T0);
  qs.Observe("eth0", "udp", "c", 40, 0, T0);
  EXPECT_EQ(qs.Size(), 1u);  // carry never creates
  qs.ObserveCarry("eth0", "udp", "c", 5, 1, 30, T0 + seconds(1));
  qs.Observe("eth0", "udp", "c", 40, 0, T0 + seconds(2));
  qs.Observe("eth0", "udp", "c", 40, 0, T0 + seconds(3));
  EXPECT_EQ(qs.Get("eth0", "udp", "c", T0 + seconds(3)).first.Model.Carry().carried, 1);
  qs.ObserveCarry("eth0", "udp", "c", 5, 1, 30, T0 + seconds(604));  // idle: ignored
  qs.Observe("eth0", "udp", "c", 40, 0, T0 + seconds(604));
  EXPECT_EQ(qs.Get("eth0", "udp", "c", T0 + seconds(604)).first.Model.Carry().carried, 0);  // restarted entry
  // The 4096th observation sweeps entries idle for more than 6 h.
  MonoTime late = T0 + std::chrono::hours(7);
  for (int i = 0; i < 4096 - 4; i++) qs.Observe("eth1", "udp", "d", 40, 0, late);
  EXPECT_EQ(qs.Size(), 1u);
}

TEST(PingTracker, RawSlotsPointsAndStats) {
  PingTracker p(milliseconds(500));
  WallTime now(seconds(1'700'000'000));
  EXPECT_TRUE(p.ChartPoints(now).empty());
  EXPECT_FALSE(p.HasSuccess());
  for (int i = 0; i < 59; i++) p.Add(0);
  EXPECT_TRUE(p.ChartPoints(now).empty());
  p.Add(-1);  // the 60th sample fills the first slot: 60 failures
  auto points = p.ChartPoints(now);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_FALSE(points[0].ok());
  EXPECT_EQ(points[0].latency(), 0u);
  EXPECT_EQ(points[0].t(), (1'700'000'000LL - 30) * 1000);  // the newest slot
  for (int i = 0; i < 60; i++) p.Add(i % 2 ? 10.0f : 0.0f);
  points = p.ChartPoints(now);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_TRUE(points[1].ok());
  EXPECT_EQ(points[1].latency(), 10u);
  EXPECT_EQ(points[0].t(), (1'700'000'000LL - 60) * 1000);
  EXPECT_EQ(points[1].t(), (1'700'000'000LL - 30) * 1000);
  p.Add(25.5f);  // the 121st sample drops the oldest raw value
  ASSERT_EQ(p.Recent().size(), 120u);
  EXPECT_EQ(p.Recent().front(), 0);  // the first of the second block
  EXPECT_EQ(p.Recent().back(), 25.5f);
  EXPECT_TRUE(p.HasSuccess());
  auto s = p.Stats();
  EXPECT_EQ(s.total, 120 + 120);
  EXPECT_EQ(s.failed, 59 + 30 + 60 + 30);  // raw failures, then the slots' (counted twice)
  ASSERT_EQ(s.values.size(), 30u + 1 + 1);
  EXPECT_EQ(s.values.back(), 10);
}

}  // namespace
}  // namespace velkor::coordinator::latency
