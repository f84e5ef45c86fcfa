/*
 * Checks which lines a chart shows and the figures computed for it, with inputs small enough to
 * work out on paper. The picking tests set score, average and loss by hand; the chart and loss
 * tests add samples to the series behind the candidates. The functions are called without a store,
 * so no mutex is held.
 */
#include "coordinator/charts/series.h"

#include <gtest/gtest.h>

#include <deque>

#include "coordinator/charts/testing.h"

namespace velkor::coordinator::charts {
namespace {

using namespace testing;


// Owns the series that list points to. A deque's push_back leaves existing elements in place, so
// those pointers and the references from Add survive later calls.
struct Cands {
  std::deque<RouteChartSeries> series;  // stable addresses
  std::vector<RouteChartCand> list;

  RouteChartSeries& Add(std::string key, std::string iface, std::string network, int sc, float avg, float loss = 0) {
    series.push_back({iface, network, "p-" + key, OverviewLatency{}});
    RouteChartCand c;
    c.key = std::move(key);
    c.se = &series.back();
    c.sc = sc;
    c.st.avg = avg;
    c.st.loss = loss;
    list.push_back(c);
    return series.back();
  }
};

// Against 50 ms, 45 ms is 5 ms and 10 % faster and wins; 595 against 600 ms is also 5 ms but just
// 0.8 % and loses.
TEST(StickySeries, KeepsALineUntilClearlyBeaten) {
  struct Case {
    const char* name;
    int cur_sc;
    float cur_avg, cur_loss;
    int best_sc;
    float best_avg, best_loss;
    bool stays;
  } cases[] = {
      {"4 points better stays", 80, 50, 0, 84, 50, 0, true},
      {"5 points better replaces", 80, 50, 0, 85, 50, 0, false},
      {"5 ms and 1% faster replaces", 80, 50, 0, 80, 45, 0, false},
      {"4.9 ms faster stays", 80, 50, 0, 80, 45.1f, 0, true},
      {"5 ms but under 1% stays", 80, 600, 0, 80, 595, 0, true},
      {"faster with more loss stays", 80, 50, 1, 80, 40, 2, true},
      {"current without average yields", 80, 0, 0, 84, 40, 0, false},
      {"best without average never wins on latency", 80, 0, 0, 84, 0, 0, true},
      {"unscored current yields to a scored one", -1, 10, 0, 0, 90, 50, false},
      {"unscored against unscored stays", -1, 50, 0, -1, 10, 0, true},
  };
  for (auto& c : cases) {
    Cands cands;
    cands.Add("cur", "eth0", "udp", c.cur_sc, c.cur_avg, c.cur_loss);
    cands.Add("best", "eth0", "udp", c.best_sc, c.best_avg, c.best_loss);
    auto got = PickStickyChartSeries(cands.list, {"cur"}, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.stays ? "cur" : "best") << c.name;
  }
}

TEST(StickySeries, RankingAndPositions) {
  Cands cands;
  cands.Add("b", "eth0", "tcp", 50, 30);
  cands.Add("a", "eth0", "tcp", 50, 30);
  cands.Add("z", "eth0", "udp", 50, 30);  // udp before tcp on a full tie
  cands.Add("top", "eth0", "tcp", 90, 60);
  EXPECT_EQ(PickStickyChartSeries(cands.list, {}, 10), (std::vector<std::string>{"top", "z", "a", "b"}));
  EXPECT_EQ(PickStickyChartSeries(cands.list, {}, 2), (std::vector<std::string>{"top", "z"}));
  // Previous lines keep their places; a vanished one is replaced by the best left.
  EXPECT_EQ(PickStickyChartSeries(cands.list, {"gone", "b"}, 3), (std::vector<std::string>{"top", "b", "z"}));
  EXPECT_TRUE(PickStickyChartSeries({}, {"a"}, 3).empty());
}

TEST(PickChartSeries, LiveLegsBeyondTheCapKeepTheirPositions) {
  Cands cands;
  // Add puts p- before the whole key, so the series' path key differs from the leg's and the match
  // has to come from the candidate key.
  for (const char* p : {"a", "b", "c", "d"}) cands.Add(SeriesKey("eth0", "udp", std::string("p-") + p), "eth0", "udp", 50, 30);
  std::vector<adapter::RelayLeg> legs = {Leg("eth0", "udp", "p-c"), Leg("eth0", "udp", "p-a"),
                                         Leg("eth0", "udp", "p-d")};
  // a keeps place 0 from its first mention, b has no live leg and gives place 1 to c, and d is
  // appended although the cap is 1.
  auto got = PickChartSeries(cands.list, {"eth0::udp::p-a", "eth0::udp::p-b", "eth0::udp::p-a"}, 1, legs);
  EXPECT_EQ(got, (std::vector<std::string>{"eth0::udp::p-a", "eth0::udp::p-c", "eth0::udp::p-d"}));
  // Without live keys the sticky choice and its cap apply.
  EXPECT_EQ(PickChartSeries(cands.list, {}, 1, {Leg("wlan0", "udp", "x")}).size(), 1u);
}

TEST(ProfileLatencyChart, LabelsScaleAndBestStats) {
  Cands cands;
  int64_t end = T0 + 1'200;
  auto& a = cands.Add("a", "eth0", "udp", 0, 0);
  a.lat.Add(T0, 100);
  a.lat.Add(T0 + 500, 180);
  auto& c = cands.Add("c", "wlan0", "tcp", 0, 0);
  c.lat.Add(T0, 90);
  c.lat.Add(T0 + 500, 0);  // 50 % loss, lower average
  cands.list[0].paths = {{T0, "p-a", "udp"}};
  auto chart = ProfileLatencyChart(cands.list, {"a", "missing", "c"}, 0, end);
  EXPECT_EQ(chart.Step, 500);
  EXPECT_EQ(chart.End, T0 + 1'000);
  // The key without a candidate gets no series, yet it still uses up number 2, so c is labelled
  // Route 3.
  ASSERT_EQ(chart.Series.size(), 2u);
  EXPECT_EQ(chart.Series[0].Label, "Route 1 (eth0)");
  EXPECT_EQ(chart.Series[1].Label, "Route 3 (wlan0)");
  EXPECT_EQ(chart.Series[1].Network, "tcp");
  EXPECT_EQ(chart.Series[1].PathKey, "p-c");
  EXPECT_EQ(chart.Series[0].Paths.size(), 1u);
  EXPECT_EQ(chart.Series[0].Points[118], 180);
  EXPECT_EQ(chart.YMax, 300);  // 180 x 1.12 = 201.6 -> 201 -> 300
  // c has the lower average but more than 2 points more loss.
  EXPECT_EQ(chart.Stats.Avg, 140);
  // c lost its probe at T0 + 500 but a answered there, so c's own 50 % does not show up.
  EXPECT_EQ(chart.Stats.Loss, 0);  // no bucket where every route lost
  EXPECT_EQ(chart.Unstable, nullptr);

  Cands big;
  big.Add("x", "eth0", "udp", 0, 0).lat.Add(T0, 2'000);
  EXPECT_EQ(ProfileLatencyChart(big.list, {"x"}, 0, T0).YMax, 3'000);
  EXPECT_EQ(ProfileLatencyChart({}, {}, 3, T0).YMax, 50);
}

TEST(MultipathLoss, OnlyBucketsWhereEveryRouteLost) {
  // -1 stands for no data and 0 for a lost probe; with no bucket to judge, the share is 0.
  EXPECT_EQ(MultipathLoss({}), 0);
  EXPECT_EQ(MultipathLoss({{-1, -1}, {-1, -1}}), 0);
  // Positions: both lost, one answered, no data anywhere, lost and no data.
  EXPECT_FLOAT_EQ(MultipathLoss({{0, 0, -1, 0}, {0, 30, -1, -1}}), 100.0f * 2 / 3);

  Cands cands;
  auto& a = cands.Add("a", "eth0", "udp", 0, 0);
  auto& b = cands.Add("b", "wlan0", "udp", 0, 0);
  int64_t end = T0 + 14'500;
  // The samples fill T0 to end in 30 buckets of 500 ms. Both routes lose the first three, and in
  // the next three b loses while a answers: 3 of 30 is 10 %.
  for (int i = 0; i < 30; i++) {
    int64_t t = T0 + i * 500;
    a.lat.Add(t, i < 3 ? 0 : 20);
    b.lat.Add(t, i < 6 ? 0 : 25);
  }
  // Both lost here as well, so counting this bucket would give 4 of 31, about 12.9 %.
  a.lat.Add(T0 - 500, 0);  // outside the last 15 s
  b.lat.Add(T0 - 500, 0);
  SeriesByKey by_key{{"a", &a}, {"b", &b}};
  auto [n, loss] = RecentMultipathLoss({"a", "b", "none"}, by_key, end);
  EXPECT_EQ(n, 2u);
  EXPECT_FLOAT_EQ(loss, 10);
  auto warn = LossWarning({"a", "b"}, by_key, end);
  ASSERT_NE(warn, nullptr);
  EXPECT_FLOAT_EQ(warn->Loss, 10);
  EXPECT_EQ(LossWarning({"none"}, by_key, end), nullptr);
  // The chart reaches back past T0 - 500, yet its loss is 10 too: it comes from the last 15 s, not
  // from all the buckets drawn.
  auto chart = ProfileLatencyChart(cands.list, {"a", "b"}, 0, end);
  EXPECT_FLOAT_EQ(chart.Stats.Loss, 10);
  ASSERT_NE(chart.Unstable, nullptr);
}

}  // namespace
}  // namespace velkor::coordinator::charts
