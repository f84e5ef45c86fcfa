/*
 * Checks the latency accumulator and the interval record with small hand-computed samples. The
 * cases cover rounding at bucket edges, losses, spans, percentiles and the lag fix total.
 */
#include "coordinator/stats/latency.h"

#include <gtest/gtest.h>

#include "data/stats.pb.h"

namespace velkor::coordinator::statistics {
namespace {

// Rounding comes before the bucket choice: 130.4 becomes 130 and stays in bucket 5, 130.5 becomes
// 131 and goes to bucket 6. 0.4 rounds to 0 but still counts as answered.
TEST(StatsLatency, BucketEdges) {
  struct Case {
    float ms;
    size_t bucket;
  } cases[] = {{0.4f, 0}, {20, 0}, {20.5f, 1}, {1000, 12}, {1000.5f, 13}, {130, 5}, {130.4f, 5}, {130.5f, 6}};
  for (const auto& c : cases) {
    StatsLatency l;
    l.Add(c.ms);
    EXPECT_EQ(l.buckets[c.bucket], 1u) << c.ms;
    EXPECT_EQ(l.samples, 1u);
  }
}

TEST(StatsLatency, OnlyLostSamples) {
  StatsLatency l;
  l.Add(0);
  l.Add(-3);
  data::StatsLatency m;
  l.Proto(&m);
  EXPECT_EQ(m.samples(), 2u);
  EXPECT_EQ(m.lost(), 2u);
  ASSERT_EQ(m.buckets_size(), 14);
  for (uint32_t b : m.buckets()) EXPECT_EQ(b, 0u);
  EXPECT_EQ(m.avg_ms(), 0.f);
  EXPECT_EQ(m.p50_ms(), 0u);
  EXPECT_EQ(m.max_ms(), 0u);

  StatsLatency empty;
  // The message is used again on purpose: without the Clear in Proto it would now hold 28 buckets.
  empty.Proto(&m);
  EXPECT_EQ(m.buckets_size(), 14);
  EXPECT_EQ(m.samples(), 0u);
}

TEST(StatsLatency, MinAfterLossesAndJitterAcrossLosses) {
  StatsLatency l;
  l.Add(0);
  l.Add(30);
  l.Add(0);
  l.Add(50);
  EXPECT_EQ(l.min, 30u);
  EXPECT_EQ(l.max, 50u);
  EXPECT_EQ(l.jitterN, 1u);
  EXPECT_DOUBLE_EQ(l.jitterSum, 20.0);
  data::StatsLatency m;
  l.Proto(&m);
  EXPECT_FLOAT_EQ(m.avg_ms(), 40.f);
  EXPECT_FLOAT_EQ(m.jitter_ms(), 20.f);
}

TEST(StatsLatency, SpanWidensExtremesOnly) {
  StatsLatency l;
  l.AddSpan(40, 0, 90);
  EXPECT_EQ(l.samples, 1u);
  EXPECT_EQ(l.min, 40u);
  EXPECT_EQ(l.max, 90u);
  EXPECT_EQ(l.buckets[1], 1u);
  // 12.4 rounds to 12 and lowers min, 60 stays under the max of 90, and sum takes only the
  // averages, 40 + 50.
  l.AddSpan(50, 12.4f, 60);
  EXPECT_EQ(l.min, 12u);
  EXPECT_EQ(l.max, 90u);
  EXPECT_DOUBLE_EQ(l.sum, 90.0);
  l.AddSpan(0, 1, 500);  // a lost span changes nothing more
  EXPECT_EQ(l.lost, 1u);
  EXPECT_EQ(l.max, 90u);
}

TEST(StatsLatency, PercentilesInterpolateInBucket) {
  StatsLatency l;
  l.Add(25);
  for (int i = 0; i < 8; ++i) l.Add(30);
  l.Add(70);
  EXPECT_EQ(l.min, 25u);
  EXPECT_EQ(l.max, 70u);
  // The fifth of ten samples lies among the nine in the bucket from 20 to 40: 20 + 5 * 20 / 9 is
  // 31.1.
  EXPECT_EQ(l.Percentile(0.5), 31);
  // Target 9.5 is half a sample into the bucket from 60 to 80, which gives 70.
  EXPECT_EQ(l.Percentile(0.95), 70);
}

TEST(StatsLatency, TopBucketInterpolatesTowardsMax) {
  StatsLatency l;
  for (int i = 0; i < 19; ++i) l.Add(50);
  l.Add(1500);
  // Target 19 is met exactly by the 19 samples of 50, so the result is their bucket's upper bound
  // and the outlier is not reached.
  EXPECT_EQ(l.Percentile(0.95), 60);
  EXPECT_LE(l.Percentile(1.0), 1500);
  EXPECT_GT(l.Percentile(1.0), 1000);
  StatsLatency only;
  only.Add(1200);
  only.Add(1800);
  EXPECT_LE(only.Percentile(0.95), 1800);
  EXPECT_GE(only.Percentile(0.5), 1200);
}

TEST(StatsInterval, LagFixesAtLeastOutcomes) {
  data::StatsGameSession rec;
  rec.set_id("s");
  rec.set_profile_flags(8);
  StatsInterval iv;
  iv.from = 1000;
  iv.fixes = 1;
  iv.fixesOK = 2;
  iv.fixesFailed = 3;
  data::StatsSessionInterval m;
  IntervalProto(rec, iv, 2000, &m);
  EXPECT_EQ(m.lag_fixes(), 5u);
  EXPECT_TRUE(m.game());
  EXPECT_EQ(m.started_at(), 1000);
  EXPECT_EQ(m.ended_at(), 2000);
}

}  // namespace
}  // namespace velkor::coordinator::statistics
