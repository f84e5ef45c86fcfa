/*
 * Runs InterfaceLatencyOf through a table of trackers, then checks the dated points and the JSON
 * of an empty tracker. Expected scores come from scoreFromMetrics itself, so the table pins which
 * figures are handed to it and not the scoring formula.
 */
#include "coordinator/internet/latency.h"

#include <gtest/gtest.h>

#include "coordinator/optimize/probing.h"
#include "json/json.h"

namespace velkor::coordinator::internet {
namespace {

TEST(InterfaceLatency, FiguresOfATracker) {
  struct Case {
    const char* name;
    // total may exceed the raw list: the slot case counts 62 samples with a single raw one, and
    // its loss is 2 of 62, about 3.23.
    int total, failed;
    std::vector<float> values, raw;
    float loss, avg, jitter;
    // Extremes are truncated, so 10.2 and 30.6 are expected as 10 and 30.
    int32_t min, max, score;
  } cases[] = {
      {"empty", 0, 0, {}, {}, 0, 0, 0, 0, 0, 0},
      // Jitter follows the list's order: |30.6-10.2| + |20.9-30.6| over 2.
      {"answers and a loss", 4, 1, {10.2f, 30.6f, 20.9f}, {10.2f, 0, 30.6f, 20.9f}, 25, 20.566668f, 15.05f, 10, 30,
       scoreFromMetrics(20, 10, 30, 15.05f, 25)},
      {"all lost", 3, 3, {}, {0, 0, 0}, 100, 0, 0, 0, 0, scoreFromMetrics(0, 0, 0, 0, 100)},
      // A closed slot's average counts beside the raw answers.
      {"slot averages", 62, 2, {40, 12}, {40}, 100.f * 2 / 62, 26, 28, 12, 40, scoreFromMetrics(26, 12, 40, 28, 100.f * 2 / 62)},
  };
  for (const auto& c : cases) {
    auto l = InterfaceLatencyOf("10.0.0.53", c.total, c.failed, c.values, c.raw, 100'000);
    EXPECT_EQ(l.TargetIP, "10.0.0.53") << c.name;
    EXPECT_EQ(l.TotalPings, c.total) << c.name;
    EXPECT_EQ(l.FailedPings, c.failed) << c.name;
    EXPECT_FLOAT_EQ(l.PacketLoss, c.loss) << c.name;
    EXPECT_FLOAT_EQ(l.AvgLatency, c.avg) << c.name;
    EXPECT_FLOAT_EQ(l.Jitter, c.jitter) << c.name;
    EXPECT_EQ(l.MinLatency, c.min) << c.name;
    EXPECT_EQ(l.MaxLatency, c.max) << c.name;
    EXPECT_EQ(l.Score, c.score) << c.name;
    // Without samples the function returns before it makes points.
    EXPECT_EQ(l.Pings.size(), c.total ? c.raw.size() : 0u) << c.name;
  }
  // Points 500 ms apart ending now, latencies truncated, failures not ok.
  auto p = PingPointsFromRaw({10.9f, 0, 7}, 100'000);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].T, 99'000);
  EXPECT_EQ(p[0].Latency, 10u);
  EXPECT_TRUE(p[0].OK);
  EXPECT_EQ(p[1].T, 99'500);
  EXPECT_FALSE(p[1].OK);
  EXPECT_EQ(p[2].T, 100'000);
  // Zero figures stay out of the event.
  auto text = json::Marshal(InterfaceLatencyOf("8.8.8.8", 0, 0, {}, {}, 0));
  // A total of 0 leaves all but the label at its default, hence the single key.
  ASSERT_TRUE(text.Ok());
  EXPECT_EQ(*text, R"({"target_ip":"8.8.8.8"})");
}

}  // namespace
}  // namespace velkor::coordinator::internet
