/*
 * Pins the arithmetic of the band and of the median judgements with small hand-computed inputs.
 * Band cases start from a base of 50, where the width is 15, and check the state left behind as
 * well as the result. Stats and series cases sit on either side of the limits for age, count and
 * the 13 values a judgement needs. Many comparisons are exact, so changing a rate or factor in the
 * models shows up here.
 */
#include "coordinator/latency/band.h"

#include <gtest/gtest.h>

namespace velkor::coordinator::latency {
namespace {

TEST(Band, FirstValueIsTheBaseAndUnsetStaysUnset) {
  Band b;
  // A value of 0 is stored as the base, which still reads as unset, so the next value replaces it
  // without any band check.
  EXPECT_EQ(b.Observe(0), std::make_pair(false, 0.0f));
  EXPECT_EQ(b.Observe(-3), std::make_pair(false, -3.0f));  // still unset: the next value is the base
  EXPECT_EQ(b.Observe(50), std::make_pair(false, 50.0f));
  EXPECT_EQ(b.Base(), 50);
}

TEST(Band, WidthAndInBandStep) {
  Band b{.base = 50};
  EXPECT_EQ(b.Width(), 15);
  EXPECT_EQ(Band{.base = 200}.Width(), 40);
  EXPECT_EQ((Band{.base = 50, .jitter = 10}).Width(), 30);
  // 64 is 14 away, inside the width of 15, so the base moves by an eighth: 50 + 1.75.
  auto [shifted, base] = b.Observe(64);
  EXPECT_FALSE(shifted);
  EXPECT_EQ(base, 51.75f);
  EXPECT_EQ(b.jitter, 3.5f);  // 0.25 x 14
  Band c{.base = 50};
  EXPECT_EQ(c.Observe(66), std::make_pair(false, 50.0f));  // excursion
  EXPECT_EQ(c.out, 1);
  EXPECT_EQ(c.sign, 1);
  EXPECT_EQ(c.jitter, 2.0f);  // half rate: 0.125 x 16
}

TEST(Band, ShiftNeedsTwoExcursionsOnOneSide) {
  struct Case {
    const char* name;
    std::vector<float> values;  // after a base of 50
    std::vector<bool> shifted;
  };
  // In the second case 10 starts a new run below, and 12 completes it: jitter has grown to about
  // 10.5 by then, but 38 away still exceeds the width of about 31.4. In the third, 52 clears the
  // count, so the last 100 is a first excursion again.
  std::vector<Case> cases = {
      {"two above", {100, 110}, {false, true}},
      {"above then two below", {100, 10, 12}, {false, false, true}},
      {"in band between", {100, 52, 100}, {false, false, false}},
  };
  for (const auto& c : cases) {
    Band b;
    b.Observe(50);
    for (size_t i = 0; i < c.values.size(); i++) {
      auto [shifted, base] = b.Observe(c.values[i]);
      EXPECT_EQ(shifted, c.shifted[i]) << c.name << " #" << i;
      if (shifted) {
        EXPECT_EQ(base, c.values[i]) << c.name;
      }
    }
  }
  Band b;
  b.Observe(50);
  b.Observe(100);
  EXPECT_EQ(b.Observe(110), std::make_pair(true, 110.0f));
  EXPECT_EQ(b.out, 0);
}

TEST(Bands, KeysAreIndependentAndReset) {
  Bands bands;
  EXPECT_FALSE(bands.Has("leg|a"));
  bands.Observe("leg|a", 50);
  bands.Observe("b", 10);
  EXPECT_TRUE(bands.Has("leg|a"));
  EXPECT_EQ(bands.Observe("leg|a", 64).second, 51.75f);
  bands.Reset("leg|a");
  EXPECT_FALSE(bands.Has("leg|a"));
  // With the entry gone, 90 becomes the base at once; against the old 51.75 it would have been an
  // excursion and left the base in place.
  EXPECT_EQ(bands.Observe("leg|a", 90), std::make_pair(false, 90.0f));
  EXPECT_EQ(bands.Observe("b", 11).second, 10.125f);
}

TEST(Stats, BoundsByValueCountAndAge) {
  MonoTime t0(std::chrono::hours(1));
  Stats s;
  s.Add(t0, 0);
  s.Add(t0, -1);
  EXPECT_TRUE(s.Samples().empty());
  // All 601 samples lie within 600 ms, so only the count limit acts, and it drops the value 1.
  for (int i = 0; i < 601; i++) s.Add(t0 + std::chrono::milliseconds(i), static_cast<float>(i + 1));
  ASSERT_EQ(s.Samples().size(), 600u);
  EXPECT_EQ(s.Samples().front().ms, 2);

  Stats a;
  a.Add(t0, 1);
  a.Add(t0 + std::chrono::milliseconds(500), 2);
  a.Add(t0 + std::chrono::milliseconds(300'500), 3);  // the first is 300.5 s older, the second exactly 300 s
  ASSERT_EQ(a.Samples().size(), 2u);
  EXPECT_EQ(a.Samples().front().ms, 2);
}

TEST(Stats, JudgeNeedsThirteenValues) {
  MonoTime t0(std::chrono::hours(1));
  Stats s;
  for (int i = 0; i < 12; i++) s.Add(t0 + std::chrono::seconds(i), 20);
  EXPECT_FALSE(s.Judge().second);
  EXPECT_FALSE(Stats{}.Judge().second);
  // The thirteenth value completes 10 older and 3 recent ones. A single 40 among the recent three
  // doesn't move their median.
  s.Add(t0 + std::chrono::seconds(12), 40);
  auto [j, ok] = s.Judge();
  ASSERT_TRUE(ok);
  EXPECT_EQ(j.Baseline, 20);  // first 10
  EXPECT_EQ(j.Current, 20);   // 20, 20, 40
  EXPECT_EQ(j.Spread, 0);
  EXPECT_EQ(j.Jitter, 0);
}

TEST(Judgement, SeriesFiltersAndMedians) {
  EXPECT_EQ(median({1, 2, 3, 10}), 2.5f);
  EXPECT_EQ(median({5}), 5);
  EXPECT_EQ(median({}), 0);
  std::vector<float> in = {3, 1, 2};
  median(in);
  EXPECT_EQ(in, (std::vector<float>{3, 1, 2}));

  // A leading 0 is dropped before counting: 12 values left are too few for 3 recent.
  std::vector<float> twelve = {0, 10, 12, 10, 12, 10, 12, 10, 12, 10, 12, 30, 30};
  EXPECT_FALSE(JudgeSeries(twelve, 3).second);
  EXPECT_FALSE(JudgeSeries({10, 10, 10}, 0).second);
  // Now 13 values above 0 remain: ten alternating ones, then 30, 30 and 34. Every older value is 1
  // from the baseline of 11 and every step is 2, which gives the spread and jitter below.
  twelve.push_back(34);
  auto [j, ok] = JudgeSeries(twelve, 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(j.Baseline, 11);  // 10,12 x5 alternate
  EXPECT_EQ(j.Current, 30);
  EXPECT_EQ(j.Spread, 1.4826f);
  EXPECT_EQ(j.Jitter, 2);
}

TEST(Judgement, RiseLessSpikeAndLimit) {
  EXPECT_EQ((Judgement{.Baseline = 0, .Current = 30}).Rise(), 0);
  EXPECT_EQ((Judgement{.Baseline = 20, .Current = 20}).Rise(), 0);
  EXPECT_EQ((Judgement{.Baseline = 20, .Current = 26}).Rise(), 6);
  Judgement j{.Baseline = 20, .Current = 22, .Spread = 1, .Jitter = 2};
  EXPECT_EQ(j.Less(5).Current, 20);
  EXPECT_EQ(j.Less(1).Current, 21);
  EXPECT_EQ(j.Less(0).Current, 22);
  EXPECT_EQ(j.Less(5).Jitter, 2);

  struct Case {
    Judgement j;
    float min_rise, factor;
    bool spike;
  };
  // A rise from 20 to 35 is 15. Factor 1.5 asks for 30 and passes, 1.8 asks for 36 and fails.
  // Spread 5 raises the needed rise to 20. The last case has thresholds of 0 and is refused for
  // its missing baseline alone.
  Case cases[] = {
      {{20, 35, 1, 1}, 10, 1.5f, true},
      {{20, 35, 1, 1}, 10, 1.8f, false},
      {{20, 35, 5, 1}, 10, 1.5f, false},
      {{20, 35, 1, 6}, 10, 1.5f, false},  // 3 x jitter 18 above the rise
      {{0, 35, 0, 0}, 0, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.j.Spike(c.min_rise, c.factor), c.spike) << c.j.Spread << " " << c.factor;
  // 3 x 2 + 10 is 16, which beats a floor of 5 but not one of 30.
  EXPECT_EQ((Judgement{.Jitter = 2}).JitterLimit(5), 16);
  EXPECT_EQ((Judgement{.Jitter = 2}).JitterLimit(30), 30);
}

}  // namespace
}  // namespace velkor::coordinator::latency
