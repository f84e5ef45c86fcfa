/*
 * Drives OverviewStats with hand-picked sample times around T0 and checks the chart it returns:
 * which ranges are due, where the charts end, how the scale grows, which interface is called best
 * and when data ages out. Each test starts from an empty object, and all times are passed in, so
 * nothing waits. The two score functions stand in for the real one: the first ranks by average,
 * the second makes every series tie.
 */
#include "coordinator/charts/overview.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "coordinator/charts/testing.h"

namespace velkor::coordinator::charts {
namespace {

using namespace testing;


// Score: 100 minus the average, so a lower average scores higher.
int32_t Score(int32_t avg, int32_t, int32_t, float, float) { return std::max(0, 100 - avg); }
int32_t Flat(int32_t, int32_t, int32_t, float, float) { return 70; }

TEST(Overview, DueFollowsTheWatchers) {
  OverviewStats o;
  // Uses up tick 1, so the loop below starts on an even tick, where the longer ranges are due.
  EXPECT_TRUE(o.Due().empty());  // tick 1
  EXPECT_EQ(o.SetActive("w1", "5m"), 1);
  EXPECT_EQ(o.SetActive("w2", "60m"), 3);
  // Shares its range with w2; index 3 must still come out only once per tick.
  EXPECT_EQ(o.SetActive("w3", "60m"), 3);
  std::vector<std::vector<int>> got;
  for (int i = 0; i < 4; i++) {
    got.push_back(o.Due());
    // Sorted because the order follows the watchers' names, which is not what this test is about.
    std::sort(got.back().begin(), got.back().end());
  }
  EXPECT_EQ(got, (std::vector<std::vector<int>>{{1, 3}, {}, {1, 3}, {}}));  // ticks 2 to 5
  EXPECT_EQ(o.SetActive("w4", "1m"), 0);
  // Ticks 6 and 7, taken in that order: the even one brings all ranges, the odd one only the
  // shortest.
  auto a = o.Due(), b = o.Due();
  std::sort(a.begin(), a.end());
  EXPECT_EQ(a, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(b, std::vector<int>{0});
  EXPECT_EQ(o.SetActive("w4", "2m"), -1);  // removes the watcher
  EXPECT_EQ(o.SetActive("w1", ""), -1);
  EXPECT_EQ(o.SetActive("w2", "bogus"), -1);
  EXPECT_EQ(o.SetActive("w3", "bogus"), -1);
  EXPECT_TRUE(o.Due().empty());
  EXPECT_TRUE(o.Due().empty());
}

TEST(Overview, StaleLatencyEndsAtNowWithPendingBuckets) {
  OverviewStats o;
  int64_t now = T0 + 10'000;
  // 2'100 ms old and so past the 2'000 ms limit, which makes the chart end at now.
  o.AddLatency("eth0", now - 2'100, 30);
  auto chart = o.Snapshot(0, now, Score);
  EXPECT_EQ(chart.Range, "1m");
  EXPECT_EQ(chart.Latency.End, now);
  EXPECT_EQ(chart.Latency.Pending, (1'000 + 2'999) / 500);
  // A fresh sample: the chart ends at its bucket.
  o.AddLatency("eth0", now - 100, 30);
  chart = o.Snapshot(0, now, Score);
  // The sample at now - 100 lies in the bucket that starts at now - 500, and the end is rounded
  // down to it.
  EXPECT_EQ(chart.Latency.End, now - 500);
  EXPECT_EQ(chart.Latency.Pending, (500 + 2'999) / 500);
  // Buckets of 30 seconds put the end at T0, 10'000 ms before now, so 52'999 / 30'000 leaves one
  // pending bucket.
  EXPECT_EQ(o.Snapshot(3, now, Score).Latency.Pending, (60'000 - 10'000 + 2'999) / 30'000);
}

// The scale stays at 500 up to and including a peak of 500. Above that it is at least 1'000, and a
// peak of 1'000 needs 1'500 because of the headroom added on top.
TEST(Overview, LatencyScale) {
  struct Case {
    float top;
    int32_t want;
  } cases[] = {{500, 500}, {30, 500}, {600, 1'000}, {1'000, 1'500}};
  for (auto& c : cases) {
    OverviewStats o;
    o.AddLatency("a", T0, 20);
    o.AddLatency("b", T0, c.top);
    EXPECT_EQ(o.Snapshot(0, T0, Score).Latency.YMax, c.want) << c.top;
  }
}

// wlan0 averages 50 and scores 50, eth0 scores 30, and dsl answered nothing, so it cannot win
// although its average of 0 is the lowest. The latency shown is the last answer, 60, not the
// average.
TEST(Overview, QualityPicksTheBestSeries) {
  OverviewStats o;
  o.AddLatency("wlan0", T0, 40);
  o.AddLatency("wlan0", T0 + 500, 60);  // average 50, last answered 60
  o.AddLatency("eth0", T0, 70);
  o.AddLatency("dsl", T0, 0);
  auto q = o.Snapshot(0, T0 + 500, Score).Quality;
  EXPECT_EQ(q.Best, "wlan0");
  EXPECT_EQ(q.Latency, 60);
  EXPECT_EQ(q.Score, 50);
  // The one step from 40 to 60.
  EXPECT_FLOAT_EQ(q.Jitter, 20);
  // Equal scores: the lower average wins.
  q = o.Snapshot(0, T0 + 500, Flat).Quality;
  EXPECT_EQ(q.Best, "wlan0");
  EXPECT_EQ(q.Score, 70);

  auto chart = o.Snapshot(0, T0 + 500, Score).Latency;
  ASSERT_EQ(chart.Series.size(), 3u);
  // A series without any answer is still drawn.
  EXPECT_EQ(chart.Series[0].Name, "dsl");
  EXPECT_EQ(chart.Stats.Avg, 50);  // the lowest average above 0
}

// Both 0 and -1 count as a lost ping. With samples but no answers the loss is 100, while an object
// that never got a sample reports 0.
TEST(Overview, AllLostMeansNoBest) {
  OverviewStats o;
  for (int i = 0; i < 120; i++) {
    o.AddLatency("eth0", T0 + i * 500, 0);
    o.AddLatency("wlan0", T0 + i * 500, -1);
  }
  auto q = o.Snapshot(0, T0 + 119 * 500, Score).Quality;
  EXPECT_EQ(q.Best, "");
  EXPECT_EQ(q.Score, 0);
  EXPECT_EQ(q.Loss, 100);
  OverviewStats none;
  EXPECT_EQ(none.Snapshot(0, T0, Score).Quality.Loss, 0);
}

TEST(Overview, TrafficAndAgeing) {
  OverviewStats o;
  int64_t t = T0;
  // The last two values are upload and download, so the sums are 100 up and 6'000 down.
  o.AddTraffic({{"eth0", 0, 0, 100, 5'000}, {"wlan0", 0, 0, 0, 1'000}}, t);
  auto fresh = o.Snapshot(0, t + 2'999, Score);
  EXPECT_EQ(fresh.Quality.Download, 6'000);
  EXPECT_EQ(fresh.Quality.Upload, 100);
  EXPECT_EQ(fresh.Traffic.End, t);
  ASSERT_EQ(fresh.Traffic.Series.size(), 2u);
  EXPECT_EQ(fresh.Traffic.Stats.LiveDownload, 6'000);
  // One millisecond past the limit the live speeds read 0, and the chart ends at now, rounded down
  // to its 500 ms bucket.
  auto old = o.Snapshot(0, t + 3'001, Score);
  EXPECT_EQ(old.Quality.Download, 0);
  EXPECT_EQ(old.Quality.Upload, 0);
  EXPECT_EQ(old.Traffic.End, t + 3'000);
  // A series is dropped by the first snapshot more than an hour after its last sample.
  o.AddLatency("eth0", t, 20);
  // Exactly an hour after the last samples both series must survive; the snapshot one millisecond
  // later drops them.
  o.Snapshot(0, t + 3'600'000, Score);
  bool latency = false, traffic = false;
  o.WithLatency("eth0", [&](const OverviewLatency* s) { latency = s != nullptr; });
  o.WithTraffic("eth0", [&](const OverviewTraffic* s) { traffic = s != nullptr; });
  EXPECT_TRUE(latency && traffic);
  o.Snapshot(0, t + 3'600'001, Score);
  o.WithLatency("eth0", [&](const OverviewLatency* s) { latency = s != nullptr; });
  o.WithTraffic("eth0", [&](const OverviewTraffic* s) { traffic = s != nullptr; });
  EXPECT_FALSE(latency || traffic);
  // Added again so that the reset has something to clear.
  o.AddLatency("eth0", t, 20);
  o.ResetLatency();
  o.WithLatency("eth0", [&](const OverviewLatency* s) { latency = s != nullptr; });
  EXPECT_FALSE(latency);
}

}  // namespace
}  // namespace velkor::coordinator::charts
