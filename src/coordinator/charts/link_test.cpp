/*
 * Exercises how a relay session's quality reports become a score, a ping and spans of silence.
 * LinkScore is checked alone with a table; the other tests go through a RouteChartStore on a fake
 * clock, whose hooks write what the store feeds onward into a list. A test hands in reports with
 * chosen timestamps, then takes the store's mutex and calls the Locked readers or looks into its
 * tables. The mutex is taken only after the reports are in, because the intake locks it itself.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "coordinator/charts/store.h"
#include "coordinator/charts/testing.h"
#include "data/records.h"

namespace velkor::coordinator::charts {
namespace {

using namespace testing;
using adapter::LegQuality;
using adapter::LinkQuality;

// The defaults describe a leg with no queue and no bursts that is not a backup, so a case spells
// out only the values that cost points.
LegQuality LegQ(uint32_t received, float loss, float first = 0, int32_t queue = 0, uint32_t bursts = 0,
                bool backup = false) {
  LegQuality l;
  l.Received = received;
  l.Loss = loss;
  l.First = first;
  l.Queue = queue;
  l.Bursts = bursts;
  l.Backup = backup;
  return l;
}

LinkQuality Q(int32_t rtt, int32_t jitter, float resends, std::vector<LegQuality> legs = {}) {
  LinkQuality q;
  q.RTT = rtt;
  q.Jitter = jitter;
  q.Resends = resends;
  q.Legs = std::move(legs);
  return q;
}

// Pins the caps and thresholds of the score. A leg counts from 20 received on and only if it is no
// backup, and a loss of 5 makes it bad where 4.9 does not. One bad leg alone costs 20 points, but
// only 5 beside a good one. Queue and bursts are read from the leg with the greatest first value:
// a queue of 120 costs 10 (90), and two bursts on top cost 6 more (84).
TEST(LinkScore, Table) {
  struct Case {
    const char* name;
    LinkQuality q;
    int want;
  } cases[] = {
      {"clean", Q(40, 0, 0), 100},
      {"all three at their caps", Q(240, 60, 10), 20},
      {"halfway", Q(140, 30, 2.5f), 70},
      {"far beyond the caps", Q(5'000, 5'000, 50), 20},
      {"uncounted legs", Q(40, 0, 0, {LegQ(19, 50), LegQ(100, 50, 0, 0, 0, true)}), 100},
      {"one considered leg with loss 5", Q(40, 0, 0, {LegQ(20, 5)}), 80},
      {"two considered, one good", Q(40, 0, 0, {LegQ(20, 5), LegQ(30, 4.9f)}), 95},
      {"two good", Q(40, 0, 0, {LegQ(20, 1), LegQ(30, 1)}), 100},
      {"primary has the greatest first", Q(40, 0, 0, {LegQ(20, 0, 1, 500, 9), LegQ(20, 0, 2, 120, 2)}), 84},
      {"first leg wins a tie of first", Q(40, 0, 0, {LegQ(20, 0, 2, 120, 0), LegQ(20, 0, 2, 500, 9)}), 90},
      {"bursts capped at 10", Q(40, 0, 0, {LegQ(20, 0, 0, 0, 100), LegQ(20, 0)}), 90},
      {"floor at 0", Q(240, 60, 10, {LegQ(20, 50, 0, 900, 9)}), 0},
      {"rounding", Q(41, 0, 0), 100},  // 99.9 + 0.5
      {"NaN resends are left out", Q(40, 0, std::nanf("")), 100},
  };
  // The case name goes into the failure message, since all the cases share this one line.
  for (auto& c : cases) EXPECT_EQ(LinkScore(c.q), c.want) << c.name;
}

// Store with recording hooks. Each hook appends a short text to feeds, so a test can compare both
// the content and the order of the calls. The flag starts true and can only drop to false, so one
// feed that finds the mutex held is enough to fail the check.
struct LinkFixture : ::testing::Test {
  runtime::FakeClock clock;
  std::unique_ptr<RouteChartStore> store;
  std::vector<std::string> feeds;
  bool feeds_saw_lock_free = true;

  void SetUp() override {
    StoreHooks hooks;
    // Every route tag belongs to profile p1, the profile that Report uses too.
    hooks.profile_ids_for_route_tag = [](std::string_view) { return std::vector<std::string>{"p1"}; };
    // A null quality is written down as ":none" and not ingested, as it has neither an RTT nor a
    // time to pass on.
    hooks.feed_leg_probes = [this](std::string_view tag, const std::shared_ptr<const LinkQuality>& q) {
      feeds.push_back("probes:" + std::string(tag) + (q ? "" : ":none"));
      // The leg-probe feed comes back into ingestion, which takes the mutex.
      if (q) store->IngestRouteChartProbes(tag, {Probe("eth0", "udp", "a", static_cast<float>(q->RTT))}, q->At);
    };
    hooks.feed_leg_carry = [this](const std::shared_ptr<const LinkQuality>&) {
      if (store->mu.try_lock()) {
        store->mu.unlock();
      } else {
        feeds_saw_lock_free = false;
      }
      feeds.push_back("carry");
    };
    // The sum is cut to a whole number so that the recorded text does not depend on how floats
    // print.
    hooks.actual_ping = [this](std::string_view profile, uint32_t ok, uint32_t lost, int64_t, float sum, float,
                               float) {
      feeds.push_back("ping:" + std::string(profile) + ":" + std::to_string(ok) + ":" + std::to_string(lost) + ":" +
                      std::to_string(static_cast<int>(sum)));
    };
    store = std::make_unique<RouteChartStore>(clock, std::move(hooks));
  }
  int64_t Now() { return WallMs(clock); }
  // Hands in one report for profile p1. The parameters run ok, lost, sum, min, max, while the Ping
  // aggregate takes sum, min, max, ok, lost; keep the two orders apart when changing either.
  // Jitter and resends are 0, so with an RTT of 40 the report scores 100.
  void Report(ConnID conn, int64_t at, int32_t rtt, uint32_t ok, uint32_t lost, float sum, float min, float max,
              float loss = 0) {
    // A session reports its legs; this one's delivered too little to score.
    auto q = std::make_shared<LinkQuality>(Q(rtt, 0, 0, {LegQ(0, 0)}));
    q->At = at;
    q->Loss = loss;
    q->Ping = {sum, min, max, ok, lost};
    store->SetRelaySessionQuality("p1", conn, q);
  }
};

TEST_F(LinkFixture, ReportIntakeFeedsAfterUnlocking) {
  // The legs must be known before the report: they tie the connection to route r1, the tag that
  // the probe feed is expected to carry.
  store->SetRelaySessionLegs("p1", "r1", Conn(1), std::vector{Leg("eth0", "udp", "a")});
  Report(Conn(1), Now(), 30, 2, 1, 60, 25, 35);
  EXPECT_EQ(feeds, (std::vector<std::string>{"probes:r1", "carry", "ping:p1:2:1:60"}));
  EXPECT_TRUE(feeds_saw_lock_free);
  {
    std::lock_guard lock(store->mu);
    EXPECT_EQ(store->routes["r1"].size(), 1u);  // the re-entered ingestion
    EXPECT_EQ(store->quality["p1"].size(), 1u);
    LinkHistory& h = store->links["p1"][Conn(1)];
    // Two answered and one lost ping make three samples, while the whole report makes a single
    // recent entry.
    EXPECT_EQ(h.actual.Stats(0, Now()).samples, 3u);
    EXPECT_EQ(h.recent.size(), 1u);
  }
  feeds.clear();
  // A null report ends the session's quality. Both leg feeds hear of it, but no ping is fed.
  store->SetRelaySessionQuality("p1", Conn(1), nullptr);
  EXPECT_EQ(feeds, (std::vector<std::string>{"probes:r1:none", "carry"}));
  // An empty profile or a zero connection id is ignored: the feed count stays at the two entries
  // from before.
  store->SetRelaySessionQuality("", Conn(1), nullptr);
  store->SetRelaySessionQuality("p1", ConnID{}, nullptr);
  EXPECT_EQ(feeds.size(), 2u);
  std::lock_guard lock(store->mu);
  // The profile's own entry goes together with its last connection, so the outer table is empty
  // too.
  EXPECT_TRUE(store->quality.empty());
  EXPECT_EQ(store->links["p1"].size(), 1u);  // histories stay
}

TEST_F(LinkFixture, HistoriesAndScoreLine) {
  // Rounded down to a 500 ms bucket, so that the reports at t, t + 500 and t + 1'000 fall into
  // three neighbouring buckets.
  int64_t t = Now() / 500 * 500;
  Report(Conn(1), t, 40, 0, 3, 0, 0, 0);  // only losses: no recent sample
  // The same values as the "floor at 0" case of the score table.
  auto zero = std::make_shared<LinkQuality>(Q(240, 60, 10, {LegQ(20, 50, 0, 900, 9)}));
  zero->At = t + 500;
  store->SetRelaySessionQuality("p1", Conn(1), zero);
  // Another connection's history idle for more than an hour goes with this report.
  Report(Conn(2), t + 1'000 - kChartHistoryAge - 1, 40, 1, 0, 40, 40, 40);
  // Exactly at the age limit, so this history survives the next report, while the one a
  // millisecond older is dropped.
  Report(Conn(3), t + 1'000 - kChartHistoryAge, 40, 1, 0, 40, 40, 40);
  // Carries no pings at all. It still adds a score of 100, but the ping history stays at the three
  // lost samples.
  Report(Conn(1), t + 1'000, 40, 0, 0, 0, 0, 0);
  std::lock_guard lock(store->mu);
  auto& table = store->links["p1"];
  EXPECT_EQ(table.count(Conn(2)), 0u);
  EXPECT_EQ(table.count(Conn(3)), 1u);
  LinkHistory& h = table[Conn(1)];
  EXPECT_TRUE(h.recent.empty());
  LatencyStats actual = h.actual.Stats(0, t + 1'000);
  EXPECT_EQ(actual.samples, 3u);
  EXPECT_EQ(actual.loss, 100);
  auto points = store->LinkScorePointsLocked("p1", {}, 0, t + 1'000, Conn(1));
  // One minute in buckets of 500 ms gives 120 points. The last one is t + 1'000, so index 118 is t
  // + 500 and 117 is t; 116 lies before the first report and shows the gap value -1.
  ASSERT_EQ(points.size(), 120u);
  EXPECT_EQ(points[117], 100);
  EXPECT_EQ(points[118], 0);  // a score of 0 is a sample, not a gap
  EXPECT_EQ(points[119], 100);
  EXPECT_EQ(points[116], -1);
  // The gap hold bridges two missing buckets at the 1-minute range.
  auto later = store->LinkScorePointsLocked("p1", {}, 0, t + 2'000, Conn(1));
  EXPECT_EQ(later[118], 100);
  EXPECT_EQ(later[119], 100);
  // A connection without a history gives no points at all, not a row of gaps.
  EXPECT_TRUE(store->LinkScorePointsLocked("p1", {}, 0, t, Conn(9)).empty());
}

// The ping covers the reports of the last 5'000 ms: the average is weighted by answers, and the
// jitter is the mean change between the averages of successive reports.
TEST_F(LinkFixture, ActualPing) {
  int64_t t = Now();
  Report(Conn(1), t - 5'001, 40, 1, 0, 500, 500, 500);  // too old at t
  // Two answers with a sum of 100 average 50. The bounds are rounded, 40.4 to 40 and 60.5 to 61,
  // and a single report has no step to take a jitter from.
  Report(Conn(1), t - 2'000, 40, 2, 0, 100, 40.4f, 60.5f);
  {
    std::lock_guard lock(store->mu);
    ActualPing one = store->ActualPingLocked("p1", t, Conn(1));
    ASSERT_TRUE(one.found);
    EXPECT_FLOAT_EQ(one.avg, 50);
    EXPECT_EQ(one.jitter, 0);
    EXPECT_EQ(one.min, 40);
    EXPECT_EQ(one.max, 61);
  }
  Report(Conn(1), t - 1'000, 40, 1, 0, 70, 70, 70);
  Report(Conn(1), t, 40, 1, 1, 60, 60, 60);
  std::lock_guard lock(store->mu);
  ActualPing p = store->ActualPingLocked("p1", t, Conn(1));
  // Sums of 100, 70 and 60 over 2 + 1 + 1 answers. The ping lost in the last report does not enter
  // the average.
  EXPECT_FLOAT_EQ(p.avg, 230.0f / 4);
  EXPECT_FLOAT_EQ(p.jitter, 15);  // |70-50| and |60-70| over two steps
  // The newest report is now 5'001 ms old, one past the limit.
  EXPECT_FALSE(store->ActualPingLocked("p1", t + 5'001, Conn(1)).found);
  EXPECT_FALSE(store->ActualPingLocked("p2", t, Conn(1)).found);
}

// Compares the current ping with the connection's own last minute. Against a baseline of 80 ms,
// 104 passes and 105 is noted as lag; a loss of 5 takes the note over even where the ping lags,
// and 4.9 does not count.
TEST_F(LinkFixture, LiveEstimateNotes) {
  int64_t t = Now();
  struct Case {
    float actual;
    float loss;
    const char* note;
  } cases[] = {{104, 0, ""}, {105, 0, "lag"}, {105, 5, "loss"}, {50, 4.9f, ""}};
  uint8_t n = 0;
  for (auto& c : cases) {
    // A connection of its own for each case, so that no history carries over to the next one.
    ConnID conn = Conn(++n);
    std::vector<TaggedLeg> legs = {{"r1", conn, Leg("eth0", "udp", "a")}};
    Report(conn, t, 40, 1, 0, c.actual, c.actual, c.actual, c.loss);
    std::lock_guard lock(store->mu);
    // A one-minute baseline of 80 ms.
    LinkHistory& h = store->links["p1"][conn];
    // Report has just put the case's own ping into this history, so it is replaced; otherwise that
    // sample would shift the baseline.
    h.actual = OverviewLatency{};
    h.actual.AddBatch(t - 20'000, 4, 0, 320, 80, 80);
    adapter::DiagramEstimate e;
    // A leftover note shows that the estimate overwrites it, even with an empty one.
    e.Note = "old";
    store->LiveEstimateLocked("p1", "r1", legs, e, t);
    EXPECT_EQ(e.Note, c.note) << c.actual << " " << c.loss;
    EXPECT_EQ(e.Ping, static_cast<int>(c.actual));
    EXPECT_FLOAT_EQ(e.Loss, c.loss);
    adapter::DiagramEstimate untouched;
    untouched.Note = "keep";
    // Without a route tag or without legs there is nothing to estimate, and the record must come
    // back as it went in.
    store->LiveEstimateLocked("p1", "", legs, untouched, t);
    store->LiveEstimateLocked("p1", "r1", {}, untouched, t);
    EXPECT_EQ(untouched.Note, "keep");
  }
}

// Conn(1) never reports, so the readers turn to the session named by the first leg. Its RTT of 40
// and its ping of 33 differ on purpose, which shows which of the two a reader returns.
TEST_F(LinkFixture, FallbackToTheFirstSessionLeg) {
  int64_t t = Now();
  Report(Conn(2), t, 40, 1, 0, 33, 33, 33);
  std::vector<TaggedLeg> legs = {{"r1", Conn(2), Leg("eth0", "udp", "a")}};
  std::lock_guard lock(store->mu);
  EXPECT_EQ(store->LinkQualityLocked("p1", legs, t, Conn(1))->RTT, 40);
  EXPECT_EQ(store->LinkQualityLocked("p1", legs, t + 5'001, Conn(1)), nullptr);
  EXPECT_EQ(store->LinkQualityLocked("p1", {}, t, Conn(1)), nullptr);
  auto series = store->ActualPingSeriesLocked("p1", legs, 0, t, Conn(1));
  ASSERT_NE(series, nullptr);
  EXPECT_EQ(series->Key, "actual");
  EXPECT_EQ(series->Label, "Actual");
  EXPECT_EQ(series->Points.back(), 33);
  EXPECT_EQ(series->Stats.Max, 33);
  // After 61 seconds the sample has left the one-minute range, and the series is null instead of a
  // row of gaps.
  EXPECT_EQ(store->ActualPingSeriesLocked("p1", legs, 0, t + 61'000, Conn(1)), nullptr);  // no samples
}

// When a session answers nothing: a report that lost and answered nothing
// opens a span of silence; one that sent nothing (an idle game) leaves the
// span as it is; an answer closes it. A report without any leg answers
// nothing. The live estimate and the connection's ping read no latency
// while it lasts; past a stale report the span ends with that report.
TEST_F(LinkFixture, SilenceOfASession) {
  const int64_t t0 = Now();
  struct Step {
    uint32_t ok, lost;
    bool legs;
    bool silent;
  } steps[] = {
      {2, 0, true, false}, {0, 0, true, false},  // answered, then idle
      {0, 3, true, true},  {0, 0, true, true},   // lost, then the pipe backs off
      {1, 0, true, false},                       // an answer
      {0, 0, false, true},                       // no leg left
  };
  int i = 0;
  for (const auto& st : steps) {
    // The increment happens here, so the number printed by a failing check below counts the steps
    // from 1.
    const int64_t at = t0 + 1'000 * i++;
    auto q = std::make_shared<LinkQuality>(Q(10, 0, 0, st.legs ? std::vector{LegQ(30, 0)} : std::vector<LegQuality>{}));
    q->At = at;
    q->Ping = {10.0f * static_cast<float>(st.ok), 10, 10, st.ok, st.lost};
    store->SetRelaySessionQuality("p1", Conn(1), q);
    ::data::ConnectionStats rec;
    rec.set_group_id(Conn(1).String());
    rec.set_profile_id("p1");
    // Starts with a live latency, so a zero afterwards can only come from the silence.
    rec.set_avg_latency(10);
    store->WithSessionPing({&rec});
    std::lock_guard lock(store->mu);
    // Three readers must agree at each step: the start of the silence (0 when there is none), the
    // record in the connections list and the live estimate.
    EXPECT_EQ(store->SilentSinceLocked("p1", {}, at, Conn(1)) != 0, st.silent) << i;
    EXPECT_EQ(rec.avg_latency() == 0 && rec.packet_loss() == 100, st.silent) << i;
    adapter::DiagramEstimate e;
    e.Ping = 10;
    store->LiveEstimateLocked("p1", "r1", {{"r1", Conn(1), Leg("eth0", "udp", "a")}}, e, at);
    EXPECT_EQ(e.Ping == 0 && e.Note == "loss", st.silent) << i;
  }
  std::lock_guard lock(store->mu);
  auto spans = store->SilentSpansLocked("p1", {}, t0 + 5'000, Conn(1));
  ASSERT_EQ(spans.size(), 2u);
  // Opened by the lost report, step 2 counted from 0, kept open by the idle one and closed by the
  // answer in step 4, hence 2'000 to 4'000. The end is exclusive, which is why an open span ends
  // one millisecond after its report.
  EXPECT_EQ(spans[0].from, t0 + 2'000);
  EXPECT_EQ(spans[0].to, t0 + 4'000);
  EXPECT_EQ(spans[1].from, t0 + 5'000);
  EXPECT_EQ(spans[1].to, t0 + 5'001) << "open while the report is fresh";
  spans = store->SilentSpansLocked("p1", {}, t0 + 20'000, Conn(1));
  EXPECT_EQ(spans[1].to, t0 + 5'001) << "ends with the last report once it is stale";
  EXPECT_EQ(store->SilentSinceLocked("p1", {}, t0 + 20'000, Conn(1)), 0);
}

// A session that answers nothing and then reports late (a loaded host) or
// no more (it gave up; its connection is still closing): its connection
// stays without a ping, where the route's probes of the relay host would
// show it live. An answer gives the ping back.
TEST_F(LinkFixture, ASilentSessionThatStopsReportingShowsNoPing) {
  // Builds a fresh record with healthy probe values each time, so that a result of 0 ms and 100
  // loss comes from this call and not from an earlier one.
  auto listed = [&] {
    ::data::ConnectionStats rec;
    rec.set_group_id(Conn(1).String());
    rec.set_profile_id("p1");
    rec.set_avg_latency(10);  // the route's probes
    rec.set_packet_loss(0);
    store->WithSessionPing({&rec});
    return rec;
  };
  Report(Conn(1), Now(), 10, 0, 3, 0, 0, 0);
  EXPECT_EQ(listed().packet_loss(), 100);
  // Moves the clock past the freshness limit without a new report; the silence has to outlast the
  // report that opened it.
  clock.Advance(std::chrono::milliseconds(kLinkFresh + 1'000));
  auto late = listed();
  EXPECT_EQ(late.avg_latency(), 0) << "reports late";
  EXPECT_EQ(late.packet_loss(), 100);
  // Drops the session's quality, yet the silence must still be remembered for the connection.
  store->SetRelaySessionQuality("p1", Conn(1), nullptr);
  auto gone = listed();
  EXPECT_EQ(gone.avg_latency(), 0) << "reports no more";
  EXPECT_EQ(gone.packet_loss(), 100);
  Report(Conn(1), Now(), 12, 1, 0, 12, 12, 12);
  EXPECT_FLOAT_EQ(listed().avg_latency(), 12);
}

// Fills the list records from fresh reports: pings come first, the RTT stands in when there are
// none, and a record stays untouched when neither is usable or the report is stale.
TEST_F(LinkFixture, ConnectionsListPing) {
  int64_t t = Now();
  auto conn_text = [](ConnID c) { return c.String(); };
  Report(Conn(1), t, 40, 2, 0, 100, 45, 55, 3);  // ping data
  Report(Conn(2), t, 70, 0, 0, 0, 0, 0, 2);      // RTT only
  Report(Conn(3), t, 0, 0, 0, 0, 0, 0, 9);       // nothing usable
  Report(Conn(4), t - 5'001, 90, 1, 0, 9, 9, 9, 7);  // stale
  std::vector<::data::ConnectionStats> recs(6);
  for (int i = 0; i < 4; i++) {
    recs[i].set_group_id(conn_text(Conn(static_cast<uint8_t>(i + 1))));
    recs[i].set_profile_id("p1");
    // No real latency or loss is -1, so it marks the values that were left alone.
    recs[i].set_avg_latency(-1);
    recs[i].set_packet_loss(-1);
  }
  // Ids that do not parse, or are absent, have to be passed over without disturbing the other
  // records.
  recs[4].set_group_id("not a uuid");
  recs[4].set_profile_id("p1");
  recs[5].set_profile_id("p1");  // no group id
  std::vector<::data::ConnectionStats*> list;
  // The vector already has its final size, so these pointers stay valid.
  for (auto& r : recs) list.push_back(&r);
  store->WithSessionPing(list);
  EXPECT_FLOAT_EQ(recs[0].avg_latency(), 50);
  EXPECT_EQ(recs[0].min_latency(), 45);
  EXPECT_EQ(recs[0].max_latency(), 55);
  EXPECT_FLOAT_EQ(recs[0].packet_loss(), 3);
  EXPECT_FLOAT_EQ(recs[1].avg_latency(), 70);
  // With only an RTT to go by, the minimum takes that value as well.
  EXPECT_EQ(recs[1].min_latency(), 70);
  EXPECT_FLOAT_EQ(recs[1].packet_loss(), 2);
  EXPECT_FLOAT_EQ(recs[2].avg_latency(), -1);  // left as it was, loss included
  EXPECT_FLOAT_EQ(recs[2].packet_loss(), -1);
  EXPECT_FLOAT_EQ(recs[3].avg_latency(), -1);
  EXPECT_FLOAT_EQ(recs[3].packet_loss(), -1);
}

}  // namespace
}  // namespace velkor::coordinator::charts
