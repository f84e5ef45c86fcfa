/*
 * Checks the rings in two ways: small hand-worked cases with exact expected numbers, and long
 * random traces compared with models that keep the samples and recompute the buckets on read. The
 * hand-worked cases cover slot reuse, late samples, losses, rounding, gap filling and scales. In
 * the random tests the ring set and its model get the same samples in the same order, and at
 * intervals the ranges are read from both at the same time. The latency model must follow the
 * ring's slot rule and its order of float additions, since the results are compared for equality.
 */
#include "coordinator/charts/rings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "coordinator/charts/testing.h"

namespace velkor::coordinator::charts {
namespace {

using namespace testing;


TEST(Rings, StaleSlotIsClearedAndLongPauseShowsNothing) {
  OverviewLatency set;
  set.Add(T0, 40);
  // 120 buckets later the same slot holds a newer step: the old sample goes.
  set.Add(T0 + 120 * 500, 50);
  const LatencyRing& r = set.RingAt(0);
  auto points = LatencyPoints(r, T0 + 120 * 500);
  EXPECT_EQ(points.back(), 50);
  EXPECT_EQ(set.Stats(0, T0 + 120 * 500).samples, 1u);
  // After a pause longer than the span every point is a gap.
  for (int range = 0; range < kRangeCount; range++) {
    // In each range the span is exactly 120 latency buckets, so one span plus one bucket moves the
    // whole window past the last sample.
    int64_t later = T0 + 120 * 500 + kChartRanges[range].span + kChartRanges[range].latency_bucket;
    auto after = LatencyPoints(set.RingAt(range), later);
    EXPECT_EQ(std::count(after.begin(), after.end(), -1), 120) << range;
    EXPECT_EQ(set.Stats(range, later).samples, 0u);
  }
}

TEST(Rings, LateSampleLandsInItsBucketOnly) {
  OverviewLatency set;
  set.Add(T0 + 5'000, 40);
  set.Add(T0 + 6'000, 60);  // jitter step 20
  // Older than lastSampleAt, so it goes into its bucket and the totals but leaves lastValue,
  // lastGood and lastSampleAt as they were.
  set.Add(T0 + 1'000, 100);  // late
  EXPECT_EQ(set.lastValue, 60);
  EXPECT_EQ(set.lastGood, 60);
  EXPECT_EQ(set.lastSampleAt, T0 + 6'000);
  LatencyStats st = set.Stats(0, T0 + 6'000);
  EXPECT_EQ(st.samples, 3u);
  EXPECT_EQ(st.max, 100);
  EXPECT_FLOAT_EQ(st.jitter, 20);  // the late sample adds no step
  // The late sample is 5,000 ms before the read, which is 10 buckets of 500 ms back from the last
  // position.
  auto points = LatencyPoints(set.RingAt(0), T0 + 6'000);
  EXPECT_EQ(points[119 - 10], 100);
}

TEST(Rings, FirstAnsweredSampleAfterLossesAddsNoJitter) {
  OverviewLatency set;
  set.Add(T0, 0);
  set.Add(T0 + 500, -1);
  // lastGood is still 0 here because neither loss set it, so 80 has nothing to be measured against
  // and adds no step.
  set.Add(T0 + 1'000, 80);
  LatencyStats st = set.Stats(0, T0 + 1'000);
  EXPECT_EQ(st.jitter, 0);
  EXPECT_EQ(st.samples, 3u);
  EXPECT_NEAR(st.loss, 66.6667f, 1e-3);
  set.Add(T0 + 1'500, 0);    // a loss keeps lastGood
  set.Add(T0 + 2'000, 90);   // step against 80
  EXPECT_FLOAT_EQ(set.Stats(0, T0 + 2'000).jitter, 10);
}

TEST(Rings, StatsTruncateAndPointsRound) {
  OverviewLatency set;
  set.Add(T0, 12.9f);
  set.Add(T0 + 500, 13.2f);
  set.Add(T0 + 1'000, 0.3f);
  set.Add(T0 + 1'500, 0);
  LatencyStats st = set.Stats(0, T0 + 1'500);
  EXPECT_EQ(st.min, 0);  // 0.3 truncates to 0
  // A second set without the 0.3 sample, so that the truncation of 12.9 to 12 shows in the
  // minimum.
  OverviewLatency two;
  two.Add(T0, 12.9f);
  two.Add(T0 + 500, 13.2f);
  EXPECT_EQ(two.Stats(0, T0 + 500).min, 12);
  EXPECT_EQ(two.Stats(0, T0 + 500).max, 13);
  // Samples are 500 ms apart and the read is at the last one, so the four take positions 116 to
  // 119 and 115 is a gap.
  auto p = LatencyPoints(set.RingAt(0), T0 + 1'500);
  EXPECT_EQ(p[116], 13);  // 12.9 + 0.5
  EXPECT_EQ(p[117], 13);  // 13.2 + 0.5 = 13.7 truncates
  EXPECT_EQ(p[118], 1);   // 0.3 rounds to 1
  EXPECT_EQ(p[119], 0);   // only losses
  EXPECT_EQ(p[115], -1);
}

TEST(Rings, BatchAndRecentLoss) {
  OverviewLatency set;
  set.AddBatch(T0, 3, 1, 150, 40, 60);
  set.AddBatch(T0 + 500, 0, 2, 0, 0, 0);
  set.AddBatch(T0 + 1'000, 2, 0, 140, 65, 75);  // avg 70, step 20 against 50
  // By hand: 5 answered and 3 lost make 8 samples and 3 / 8 = 37.5 % loss. The average is (150 +
  // 140) / 5 = 58, weighted by answers rather than by batches.
  LatencyStats st = set.Stats(0, T0 + 1'000);
  EXPECT_EQ(st.samples, 8u);
  EXPECT_EQ(st.min, 40);
  EXPECT_EQ(st.max, 75);
  EXPECT_FLOAT_EQ(st.avg, 58);
  EXPECT_FLOAT_EQ(st.jitter, 20);
  EXPECT_FLOAT_EQ(st.loss, 37.5f);
  EXPECT_FLOAT_EQ(set.lastGood, 70);
  // Only the last 15 s count for the recent loss.
  EXPECT_FLOAT_EQ(set.RecentLoss(T0 + 1'000), 37.5f);
  EXPECT_FLOAT_EQ(set.RecentLoss(T0 + 14'999), 37.5f);
  // Without the first batch 2 of 4 probes are lost. Another 500 ms on, the batch of two losses
  // leaves as well and only the two answers remain.
  EXPECT_FLOAT_EQ(set.RecentLoss(T0 + 15'000), 50.0f);  // T0 fell out
  EXPECT_FLOAT_EQ(set.RecentLoss(T0 + 15'500), 0.0f);
}

TEST(Rings, HoldLatencyPoints) {
  // The cases show, in order: a long gap filled only for its first two points; a gap after a 0
  // taking the next answer; a leading gap left alone; a search stopped by another 0 and, later in
  // the same list, an answer just out of reach; and two lists where hold 1 fills nothing.
  struct Case {
    std::vector<int32_t> in;
    int hold;
    std::vector<int32_t> want;
  } cases[] = {
      {{40, -1, -1, -1, 50}, 3, {40, 40, 40, -1, 50}},
      {{0, -1, -1, 60}, 3, {0, 60, 60, 60}},
      {{-1, -1, 70}, 3, {-1, -1, 70}},
      {{0, -1, 0, -1, -1, -1, 5}, 3, {0, -1, 0, -1, -1, -1, 5}},
      {{40, -1, -1, -1, 50}, 1, {40, -1, -1, -1, 50}},
      {{0, -1, 60}, 1, {0, -1, 60}},
  };
  for (auto& c : cases) {
    auto p = c.in;
    HoldLatencyPoints(p, c.hold);
    EXPECT_EQ(p, c.want) << ::testing::PrintToString(c.in) << " hold " << c.hold;
  }
}

TEST(Rings, Ceilings) {
  // Worked through: 100 grows to 115 and takes the step 200. 800 grows to 920, above the step 500,
  // and becomes 1,024. 1,000,000 grows to 1,150,000, about 1.1 units of 1,048,576, and takes two
  // of them.
  std::pair<int64_t, int64_t> bytes[] = {{0, 1'048'576}, {-5, 1'048'576}, {100, 200}, {800, 1'024},
                                         {1'000, 2'048}, {50'000, 102'400}, {1'000'000, 2'097'152}};
  for (auto [v, want] : bytes) EXPECT_EQ(NiceByteCeiling(v), want) << v;
  // The pairs 49 and 50, and 1,999 and 2,000, sit on both sides of a step, because the ceiling has
  // to be strictly above the value.
  std::pair<int32_t, int32_t> lat[] = {{0, 50}, {49, 50}, {50, 100}, {1'999, 2'000}, {2'000, 3'000}, {2'240, 3'000}};
  for (auto [v, want] : lat) EXPECT_EQ(NiceLatencyCeiling(v), want) << v;
  EXPECT_EQ(TruncI32(std::nanf("")), 0);
  EXPECT_EQ(TruncI32(1e20f), INT32_MAX);
}

TEST(Rings, TrafficChart) {
  std::map<std::string, OverviewTraffic> table;
  OverviewTraffic sum;
  table["wlan0"].Add(T0, 3'000, 100);
  table["wlan0"].Add(T0 + 200, 1'000, 300);  // same second: averages 2000 / 200
  table["eth0"].Add(T0 + 1'000, 0, 0);       // never moved: no series
  table["dsl"].Add(T0 + 1'000, 500, 0);
  // The sum set is fed by hand with the same samples, since TrafficChart takes its statistics from
  // this set and does not add up the table.
  sum.Add(T0, 3'000, 100);
  sum.Add(T0 + 200, 1'000, 300);
  sum.Add(T0 + 1'000, 500, 0);

  auto chart = TrafficChart(&table, &sum, 0, T0 + 1'500);
  EXPECT_EQ(chart.Step, 1'000);
  // The end is floored to the 1,000 ms step, so the last position is the second that starts at T0
  // + 1,000 and wlan0's samples are one position before it.
  EXPECT_EQ(chart.End, T0 + 1'000);
  ASSERT_EQ(chart.Series.size(), 2u);
  // Series come out by name, not in the order the interfaces were first added.
  EXPECT_EQ(chart.Series[0].Name, "dsl");
  EXPECT_EQ(chart.Series[1].Name, "wlan0");
  ASSERT_EQ(chart.Series[1].Download.size(), 60u);
  EXPECT_EQ(chart.Series[1].Download[58], 2'000);
  EXPECT_EQ(chart.Series[1].Upload[58], 200);
  // wlan0 has no sample in the last second, which is a gap (-1) and not zero traffic.
  EXPECT_EQ(chart.Series[1].Download[59], -1);
  EXPECT_EQ(chart.Series[0].Download[59], 500);
  EXPECT_EQ(chart.YMax, NiceByteCeiling(2'000));
  EXPECT_EQ(chart.Stats.AvgDownload, 4'500 / 3);
  EXPECT_EQ(chart.Stats.AvgUpload, 400 / 3);
  // The peak is the largest single sample, 3,000, although that second averages 2,000.
  EXPECT_EQ(chart.Stats.PeakDownload, 3'000);
  EXPECT_EQ(chart.Stats.PeakUpload, 300);
  EXPECT_EQ(chart.Stats.LiveDownload, 500);

  // The read is 3,001 ms after the last sample of the sum, 1 ms beyond the limit for live values.
  auto old = TrafficChart(&table, &sum, 1, T0 + 1'000 + 3'001);
  EXPECT_EQ(old.Step, 2'500);
  EXPECT_EQ(old.Series[0].Download.size(), 120u);
  EXPECT_EQ(old.Stats.LiveDownload, 0);  // the sum's last sample is over 3 s old

  auto empty = TrafficChart(nullptr, nullptr, 3, T0 + 45'000);
  EXPECT_EQ(empty.Step, 30'000);
  EXPECT_EQ(empty.End, T0 + 30'000);
  // With neither source the function returns before the scale is computed; otherwise even an idle
  // chart would get 1,048,576.
  EXPECT_EQ(empty.YMax, 0);
  EXPECT_TRUE(empty.Series.empty());
}

// The trivial reference: every sample is kept; a read replays them into
// buckets by the ring's own slot rule (a slot belongs to the last step that
// wrote it), so late samples and long pauses behave alike.
struct Reference {
  // The jitter flag and step are fixed when the sample arrives, because they depend on the
  // lastGood of that moment and could not be worked out from a bucket's samples later.
  struct Sample {
    int64_t t;
    float v;
    bool jitter;
    float step;
  };
  std::vector<Sample> samples;
  float lastGood = 0, lastValue = 0;
  int64_t lastSampleAt = 0;

  void Add(int64_t t, float v) {
    bool in_order = t >= lastSampleAt;
    bool j = in_order && v > 0 && lastGood > 0;
    samples.push_back({t, v, j, j ? std::fabs(v - lastGood) : 0});
    if (in_order) {
      if (v > 0) lastGood = v;
      lastValue = v;
      lastSampleAt = t;
    }
  }
  // The bucket of ring `range` at slot id `id` as a list of samples, or
  // nullopt when the slot belongs to another step.
  std::optional<std::vector<Sample>> Bucket(int range, int64_t id) const {
    int64_t step = kChartRanges[range].latency_bucket;
    auto slot = [](int64_t x) { return ((x % 120) + 120) % 120; };
    // Starts at 0 like the ids of a new ring. Samples are walked in arrival order, and one from
    // another step of the same slot takes the slot over and drops what was collected, as Locate
    // does.
    int64_t owner = 0;
    std::vector<Sample> in;
    for (const auto& s : samples) {
      int64_t sid = s.t / step;
      if (slot(sid) != slot(id)) continue;
      if (sid != owner) {
        owner = sid;
        in.clear();
      }
      in.push_back(s);
    }
    if (owner != id) return std::nullopt;
    return in;
  }
  std::vector<int32_t> Points(int range, int64_t t) const {
    std::vector<int32_t> out;
    int64_t current = t / kChartRanges[range].latency_bucket;
    for (int64_t i = 0; i < 120; i++) {
      auto b = Bucket(range, current - 119 + i);
      if (!b) {
        out.push_back(-1);
        continue;
      }
      float sum = 0;
      uint32_t ok = 0;
      for (auto& s : *b) {
        if (s.v > 0) sum += s.v, ok++;
      }
      // Same rounding as LatencyPoints: the average plus 0.5, truncated, with a floor of 1 so that
      // an answer cannot look like a loss.
      out.push_back(ok == 0 ? 0 : std::max(static_cast<int32_t>(sum / static_cast<float>(ok) + 0.5f), 1));
    }
    return out;
  }
  LatencyStats Stats(int range, int64_t t) const {
    LatencyStats st;
    int64_t current = t / kChartRanges[range].latency_bucket;
    float total = 0, jit = 0;
    uint64_t ok = 0, lost = 0, jn = 0;
    bool seen = false;
    for (int64_t i = 0; i < 120; i++) {
      auto b = Bucket(range, current - 119 + i);
      if (!b) continue;
      // Sums are built per bucket and only then added to the totals, as the ring does. Float
      // addition is not associative, so one running total could differ in its last bits and fail
      // the exact comparison.
      float bsum = 0, bmin = 0, bmax = 0, bj = 0;
      uint32_t bok = 0;
      for (auto& s : *b) {
        if (!(s.v > 0)) {
          lost++;
          continue;
        }
        if (bok == 0 || s.v < bmin) bmin = s.v;
        bmax = std::max(bmax, s.v);
        bsum += s.v;
        bok++;
        if (s.jitter) bj += s.step, jn++;
      }
      if (bok > 0) {
        int32_t lo = static_cast<int32_t>(bmin);
        if (!seen || lo < st.min) st.min = lo;
        st.max = std::max(st.max, static_cast<int32_t>(bmax));
        seen = true;
      }
      total += bsum;
      ok += bok;
      jit += bj;
    }
    st.avg = ok ? total / static_cast<float>(ok) : 0;
    st.jitter = jn ? jit / static_cast<float>(jn) : 0;
    st.loss = ok + lost ? static_cast<float>(lost) / static_cast<float>(lost + ok) * 100.0f : 0;
    st.samples = static_cast<uint32_t>(ok + lost);
    return st;
  }
};

TEST(Rings, MatchesReferenceOnRandomTraces) {
  // The seeds are fixed and the output of std::mt19937 is set by the C++ standard, so a failing
  // trace can be replayed from the seed and index in the message.
  for (uint32_t seed : {1u, 7u, 42u, 2024u}) {
    std::mt19937 rng(seed);
    OverviewLatency set;
    Reference ref;
    int64_t t = T0 + static_cast<int64_t>(rng() % 1'000);
    for (int i = 0; i < 1'500; i++) {
      uint32_t r = rng() % 100;
      if (r < 3) {
        t += 3'600'000 + static_cast<int64_t>(rng() % 7'200'000);  // a pause longer than every span
      } else {
        t += static_cast<int64_t>(rng() % 4'000);
      }
      int64_t at = t;
      // Up to 200 s late is more than the 60 s of the first ring, so a late sample can also take a
      // slot back from a newer step. Only this sample's time moves back; t itself keeps growing.
      if (r >= 3 && r < 13) at -= static_cast<int64_t>(rng() % 200'000);  // a late sample
      float v = (rng() % 5 == 0) ? 0.0f : static_cast<float>(rng() % 30'000) / 100.0f;
      set.Add(at, v);
      ref.Add(at, v);
      // The model replays its whole history for each bucket, so the two are compared on every 50th
      // sample only.
      if (i % 50 != 0) continue;
      for (int range = 0; range < kRangeCount; range++) {
        // Reading up to 3 s after the newest sample also covers windows that end in empty buckets.
        int64_t read = t + static_cast<int64_t>(rng() % 3'000);
        ASSERT_EQ(LatencyPoints(set.RingAt(range), read), ref.Points(range, read)) << seed << " " << i;
        LatencyStats a = set.Stats(range, read), b = ref.Stats(range, read);
        ASSERT_EQ(a.samples, b.samples);
        ASSERT_EQ(a.min, b.min);
        ASSERT_EQ(a.max, b.max);
        ASSERT_EQ(a.avg, b.avg);
        ASSERT_EQ(a.jitter, b.jitter);
        ASSERT_EQ(a.loss, b.loss);
      }
      ASSERT_EQ(set.lastGood, ref.lastGood);
      ASSERT_EQ(set.lastValue, ref.lastValue);
      ASSERT_EQ(set.lastSampleAt, ref.lastSampleAt);
    }
  }
}

// The same for traffic: every sample kept, per-step averages and peaks
// computed on read, compared with the chart built from the rings.
TEST(Rings, TrafficMatchesReferenceOnRandomTraces) {
  struct Sample {
    int64_t t, down, up;
  };
  for (uint32_t seed : {3u, 11u, 99u}) {
    std::mt19937 rng(seed);
    std::map<std::string, OverviewTraffic> table;
    std::vector<Sample> kept;
    int64_t t = T0;
    for (int i = 0; i < 1'200; i++) {
      // About one step in 50 is a pause of an hour or more, enough to empty the window of the
      // longest ring.
      t += rng() % 50 == 0 ? 3'600'000 + static_cast<int64_t>(rng() % 3'600'000) : static_cast<int64_t>(rng() % 3'000);
      int64_t down = rng() % 4 == 0 ? 0 : static_cast<int64_t>(rng() % 100'000);
      int64_t up = static_cast<int64_t>(rng() % 5'000);
      table["eth0"].Add(t, down, up);
      kept.push_back({t, down, up});
      if (i % 40 != 0) continue;
      for (int range = 0; range < kRangeCount; range++) {
        int64_t end = t + static_cast<int64_t>(rng() % 2'000);
        int64_t step = kChartRanges[range].traffic_step;
        int64_t n = static_cast<int64_t>(OverviewTraffic::Len(range));
        // The one interface also serves as the sum set, so a single list of samples checks both
        // the series and the statistics.
        auto chart = TrafficChart(&table, &table["eth0"], range, end);
        std::vector<int64_t> want_down(n, -1), want_up(n, -1);
        int64_t total_down = 0, total_up = 0, total_n = 0, peak_down = 0, peak_up = 0;
        int64_t current = end / step;
        for (int64_t pos = 0; pos < n; pos++) {
          // No slot rule is needed here: times never go back, so a step that was overwritten in
          // the ring is at least n steps old and outside this window.
          int64_t id = current - n + 1 + pos;
          int64_t sd = 0, su = 0, cnt = 0, pd = 0, pu = 0;
          for (auto& s : kept) {  // samples are in time order here
            if (s.t / step != id) continue;
            sd += s.down, su += s.up, cnt++;
            pd = std::max(pd, s.down), pu = std::max(pu, s.up);
          }
          if (cnt == 0) continue;
          want_down[pos] = sd / cnt, want_up[pos] = su / cnt;
          total_down += sd, total_up += su, total_n += cnt;
          peak_down = std::max(peak_down, pd), peak_up = std::max(peak_up, pu);
        }
        bool moved = false;
        // Mirrors the rule that an interface whose averages are all 0 gets no series, even when it
        // has samples.
        for (int64_t pos = 0; pos < n; pos++) moved |= want_down[pos] > 0 || want_up[pos] > 0;
        ASSERT_EQ(chart.Series.size(), moved ? 1u : 0u) << seed << " " << i << " " << range;
        if (moved) {
          ASSERT_EQ(chart.Series[0].Download, want_down);
          ASSERT_EQ(chart.Series[0].Upload, want_up);
        }
        ASSERT_EQ(chart.Stats.AvgDownload, total_n ? total_down / total_n : 0);
        ASSERT_EQ(chart.Stats.AvgUpload, total_n ? total_up / total_n : 0);
        ASSERT_EQ(chart.Stats.PeakDownload, peak_down);
        ASSERT_EQ(chart.Stats.PeakUpload, peak_up);
      }
    }
  }
}

}  // namespace
}  // namespace velkor::coordinator::charts
