// The store and the overview driven from several threads at once, as the
// route observer, the tunnel, the chart loop and the front end do; run under
// ThreadSanitizer. The hooks keep the real lock order: the probe recorder
// takes the store mutex itself, the route-change counter takes the
// statistics mutex under the store mutex, the link feeds re-enter ingestion.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "coordinator/charts/overview.h"
#include "coordinator/charts/series.h"
#include "coordinator/charts/testing.h"
#include "data/records.h"

namespace velkor::coordinator::charts {
namespace {

using namespace testing;

// Five threads share one store. Apart from the few counts checked after the joins, the test relies
// on ThreadSanitizer to report races and lock-order inversions.
TEST(ChartConcurrency, ReportsIngestionCountersAndSnapshots) {
  runtime::FakeClock clock;
  std::mutex stats_mu;
  int64_t route_changes = 0, pings = 0;
  // The hooks need the store but are built before it, so they reach it through this pointer, which
  // is set before the first thread starts.
  RouteChartStore* self = nullptr;
  StoreHooks hooks;
  hooks.profile_ids_for_route_tag = [](std::string_view) { return std::vector<std::string>{"p1", "p2"}; };
  // Takes the store mutex first and the statistics mutex second, the same order as a route change
  // counted under the store mutex. The reverse order in either place could deadlock two threads.
  hooks.record_stats_probes = [&](std::string_view, const std::vector<std::string>&,
                                  const std::map<std::string, ProbedRouteSlot>&, int64_t) {
    std::lock_guard lock(self->mu);
    std::lock_guard stats(stats_mu);
  };
  hooks.route_changed = [&](std::string_view, int64_t n) {
    std::lock_guard stats(stats_mu);
    route_changes += n;
  };
  // Runs after SetRelaySessionQuality has released the store mutex, so it may ingest again. The
  // tag is empty when the connection has no live entry, and the report may be null.
  hooks.feed_leg_probes = [&](std::string_view tag, const std::shared_ptr<const adapter::LinkQuality>& q) {
    if (q && !tag.empty()) self->IngestRouteChartProbes(tag, {Probe("eth0", "udp", "leg", static_cast<float>(q->RTT))}, q->At);
  };
  hooks.actual_ping = [&](std::string_view, uint32_t ok, uint32_t, int64_t, float, float, float) {
    std::lock_guard stats(stats_mu);
    pings += ok;
  };
  RouteChartStore store(clock, std::move(hooks));
  self = &store;
  constexpr int kRounds = 300;
  const int64_t t0 = store.NowMs();
  std::atomic<int64_t> counted{0};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // the tunnel's leg reports
    for (int i = 0; i < kRounds; i++) {
      // Connection ids cycle through 1 to 30, and each comes back with the other first leg: at i =
      // 5 connection 6 has leg a, at i = 35 leg b. As 30 is even, an id also keeps its profile.
      ConnID conn = Conn(static_cast<uint8_t>(i % 30 + 1));
      std::vector<adapter::RelayLeg> legs = {Leg("eth0", "udp", (i / 30) % 2 ? "a" : "b"), Leg("wlan0", "tcp", "c")};
      store.SetRelaySessionLegs(i % 2 ? "p1" : "p2", "r1", conn, legs);
      // Passes no legs for p1. At i = 7 the connection was set under p1 just before; at i = 14 it
      // was set under p2, so p1 is asked about a connection it was not given.
      if (i % 7 == 0) store.SetRelaySessionLegs("p1", "r1", conn, std::nullopt);
    }
  });
  threads.emplace_back([&] {  // the route observer's probe batches
    for (int i = 0; i < kRounds; i++) {
      store.IngestRouteChartProbes(i % 2 ? "r1" : "r2",
                                   {Probe("eth0", "udp", "a", static_cast<float>(20 + i % 9)),
                                    Probe("eth0", "udp", "b", i % 5 ? 30.0f : 0.0f), Probe("wlan0", "tcp", "c", 40)},
                                   t0 + i * 500);
    }
  });
  threads.emplace_back([&] {  // plain relay legs counting bytes
    // The two counters are fetched once and used for all 3000 rounds, so they must go on working
    // after the history is cleared at round 1500.
    auto [up, down] = store.RelayLegCounters("p1", "eth0");
    for (int i = 0; i < kRounds * 10; i++) {
      up(100);
      down(1'000);
      // Relaxed order is enough: the total is read only after the join, which already makes every
      // increment visible.
      counted.fetch_add(1, std::memory_order_relaxed);
      if (i == kRounds * 5) store.ClearProfileRouteChartHistory("p1");  // the leg keeps counting
    }
  });
  threads.emplace_back([&] {  // link reports
    for (int i = 0; i < kRounds; i++) {
      auto q = std::make_shared<adapter::LinkQuality>();
      q->At = t0 + i * 1'000;
      q->RTT = 30 + i % 10;
      // Sum, minimum, maximum, answered, lost: two answers that average 30 ms, with none lost.
      q->Ping = {60, 25, 35, 2, 0};
      store.SetRelaySessionQuality("p1", Conn(static_cast<uint8_t>(i % 30 + 1)), q);
    }
  });
  threads.emplace_back([&] {  // the chart loop and the front end
    for (int i = 0; i < kRounds; i++) {
      int64_t now = t0 + i * 500;
      if (i % 2 == 0) store.SampleTraffic(now);
      store.PruneRouteChartHistory(now);
      store.LiveLegsForRelayTag("r1");
      std::vector<::data::ConnectionStats> recs(1);
      recs[0].set_group_id(Conn(static_cast<uint8_t>(i % 30 + 1)).String());
      recs[0].set_profile_id("p1");
      std::vector<::data::ConnectionStats*> list{&recs[0]};
      // WithSessionPing locks the store mutex itself, so it has to come before the lock taken
      // below.
      store.WithSessionPing(list);
      // Held to the end of the round, because the Locked methods and the direct walk over
      // store.live both rely on the caller's lock.
      std::lock_guard lock(store.mu);
      auto [cands, keys] = store.SlotChartCands("p1", "", now, Conn(static_cast<uint8_t>(i % 30 + 1)));
      auto chart = ProfileLatencyChart(cands, keys, i % 4, now);
      std::vector<TaggedLeg> legs;
      for (auto& [conn, entry] : store.live["p1"]) {
        for (auto& l : entry.legs) legs.push_back({entry.routeTag, conn, l});
      }
      auto session = SessionLegs(legs, Conn(1));
      store.LinkScorePointsLocked("p1", session, 0, now, Conn(1));
      store.ActualPingSeriesLocked("p1", session, 0, now, Conn(1));
      EXPECT_LE(chart.Series.size(), keys.size());
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(counted.load(), kRounds * 10);
  std::lock_guard lock(store.mu);
  EXPECT_GT(route_changes, 0);
  // Each of the 300 reports brings two answers, and the hook must see each report exactly once, so
  // the sum is 600 whatever the interleaving.
  EXPECT_EQ(pings, 2 * kRounds);
  EXPECT_FALSE(store.routes["r1"].empty());
}

// Nothing is asserted here: latency samples, traffic and a reader run against each other, and the
// sanitizer judges the result.
TEST(ChartConcurrency, OverviewFromItsCallers) {
  OverviewStats o;
  constexpr int kRounds = 300;
  const int64_t t0 = 1'700'000'010'000;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; i++) o.AddLatency(i % 2 ? "eth0" : "wlan0", t0 + i * 500, static_cast<float>(i % 50));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; i++) o.AddTraffic({{"eth0", 0, 0, i, i * 10}}, t0 + i * 1'000);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; i++) {
      o.SetActive("w", i % 3 ? "1m" : "60m");
      for (int r : o.Due()) o.Snapshot(r, t0 + i * 500, [](int32_t a, int32_t, int32_t, float, float) { return 100 - a; });
      // Resets in rounds 99, 199 and 299, while the first thread may be adding samples.
      if (i % 100 == 99) o.ResetLatency();
      // The callback can be handed null when the interface has no latency record, so it checks
      // before reading the ring.
      o.WithLatency("eth0", [](const OverviewLatency* s) {
        if (s) LatencyPoints(s->RingAt(0), s->lastSampleAt);
      });
    }
  });
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace velkor::coordinator::charts
