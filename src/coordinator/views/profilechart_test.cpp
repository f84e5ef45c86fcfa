/*
 * Drives ProfileCharts by hand against a fake clock and an in-memory catalogue, so each probe,
 * tick and emission has an exact time. A test seeds the chart store with probes, legs or quality
 * reports, opens a watch, and then reads the returned chart, the store's own maps or the emissions
 * that the fixture's hooks recorded. Time moves only through clock.Advance, so steps without one
 * share the same millisecond. The last test runs the real loop on a second thread and has to wait
 * for it around each advance.
 */
#include "coordinator/views/profilechart.h"

#include <gtest/gtest.h>

#include <thread>

#include "coordinator/views/testing.h"
#include "runtime/context.h"

namespace velkor::coordinator::views {
namespace {

using namespace testing;

// One emission, stamped with the fake wall clock at the moment the emit hook ran.
struct Emitted {
  std::string profile;
  int64_t at;
};

// Hooks are copied into charts_ in SetUp, so tests steer them afterwards through the members the
// lambdas read: background, probe and w.
struct ChartFixture : ::testing::Test {
  runtime::FakeClock clock{runtime::MonoTime(std::chrono::hours(1)),
                           runtime::WallTime(std::chrono::milliseconds(T0))};
  FakeWorld w;
  std::shared_ptr<charts::RouteChartStore> store;
  std::unique_ptr<ProfileCharts> charts_;
  // Guards emitted and builds, which the hooks append to.
  std::mutex mu;
  std::vector<Emitted> emitted;
  // Times at which effective_interfaces was asked for a profile; the loop test takes each call as
  // one diagram build.
  std::map<std::string, std::vector<int64_t>> builds;
  // When set, emit_due answers yes at most once every three seconds instead of always.
  bool background = false;
  std::optional<runtime::MonoTime> last_due;
  std::function<std::vector<Ref<data::NodeRoute>>(const std::vector<Ref<data::NodeRoute>>&, std::string_view)> probe;

  void SetUp() override {
    charts::StoreHooks sh;
    // Any route tag resolves to p1 alone, so probes ingested under whatever tag concern p1 and not
    // p2.
    sh.profile_ids_for_route_tag = [](std::string_view) { return std::vector<std::string>{"p1"}; };
    store = std::make_shared<charts::RouteChartStore>(clock, sh);
    w.AddProfile("p1");
    w.AddProfile("p2");
    w.AddNode("relay", "9.9.9.9", "NL", "Amsterdam");
    w.AddRelayRoute("relay-ipv4-udp", {FakeWorld::Path({"9.9.9.9"}, 30)});
    ViewHooks h = w.Hooks(&clock);
    // Replaces the hook of the fake world, so its ifaces map has no effect here and each profile
    // has eth0.
    h.effective_interfaces = [this](const data::Profile* p, const data::ProfileState*) {
      std::lock_guard lock(mu);
      builds[p->id()].push_back(NowMs());
      return std::vector<std::string>{"eth0"};
    };
    h.emit = [this](std::string_view name, std::any v) {
      // A fatal assertion only leaves this lambda; the test body goes on and ends as failed.
      ASSERT_EQ(name, "profile-chart");
      auto chart = std::any_cast<adapter::ProfileChart>(v);
      std::lock_guard lock(mu);
      emitted.push_back({chart.ProfileID, NowMs()});
    };
    h.emit_due = [this](std::string_view) {
      if (!background) return true;
      auto now = clock.Now();
      // Exactly three seconds after the last yes is due again. A refusal leaves last_due alone, so
      // repeated questions do not push the next yes back.
      if (last_due && now - *last_due < std::chrono::seconds(3)) return false;
      last_due = now;
      return true;
    };
    h.probe_node_routes = [this](const std::vector<Ref<data::NodeRoute>>& routes, std::string_view iface) {
      // With no probe function set, probing yields no routes.
      return probe ? probe(routes, iface) : std::vector<Ref<data::NodeRoute>>{};
    };
    charts_ = std::make_unique<ProfileCharts>(h, store);
  }
  int64_t NowMs() { return charts::testing::WallMs(clock); }
};

TEST_F(ChartFixture, WatchStopsOnEmptyOrUnknownRange) {
  // The padded id must end up as the plain key "p1", so the watch is looked up without the spaces.
  ASSERT_TRUE(charts_->WatchProfileChart(" p1 ", "1m", "", ""));
  EXPECT_EQ(store->watches.count("p1"), 1u);
  EXPECT_FALSE(charts_->WatchProfileChart("p1", "2m", "", ""));
  EXPECT_EQ(store->watches.count("p1"), 0u);
  ASSERT_TRUE(charts_->WatchProfileChart("p1", "15m", "eth0", ""));
  EXPECT_FALSE(charts_->WatchProfileChart("p1", "", "", ""));
  EXPECT_EQ(store->watches.count("p1"), 0u);
  EXPECT_FALSE(charts_->WatchProfileChart("", "1m", "", ""));
  EXPECT_FALSE(charts_->Snapshot("nobody", NowMs()));
  // A range change keeps the watch; a filter change replaces it.
  charts_->WatchProfileChart("p1", "1m", "", "");
  // A planted key shows whether the watch object survives: it stays when only the range changes
  // and is gone once the interface filter makes a new watch.
  store->watches["p1"].diagram.ifaceOrd["x"] = {"k"};
  charts_->WatchProfileChart("p1", "5m", "", "");
  EXPECT_EQ(store->watches["p1"].diagram.ifaceOrd.count("x"), 1u);
  EXPECT_EQ(store->watches["p1"].rng, 1);
  charts_->WatchProfileChart("p1", "5m", "wlan0", "");
  EXPECT_EQ(store->watches["p1"].diagram.ifaceOrd.count("x"), 0u);
}

TEST_F(ChartFixture, ChartEndAndPending) {
  int64_t now = NowMs();
  w.State("p1").add_network_interfaces("eth0");
  // One millisecond past kChartStale (5500), so the chart ends at now and not at the probe.
  store->IngestRouteChartProbes("relay-ipv4-udp", {Probe("eth0", "udp", "9.9.9.9", 30)}, now - 5'501);
  auto chart = charts_->WatchProfileChart("p1", "1m", "", "");
  ASSERT_TRUE(chart);
  EXPECT_EQ(chart->Latency.End, now);
  EXPECT_EQ(chart->Latency.Pending, 7);
  EXPECT_EQ(chart->Interfaces, std::vector<std::string>{"eth0"});
  // No connection, no leg, no pin: no lines and no traffic series, while
  // the diagram and the interface list are filled.
  EXPECT_TRUE(chart->Latency.Series.empty());
  EXPECT_TRUE(chart->Traffic.Series.empty());
  EXPECT_TRUE(chart->Diagram.Show);
  EXPECT_FALSE(chart->Diagram.Best.Routes.empty());

  // At 5000 ms the newest probe is within the limit, so the chart ends at that probe and nothing
  // is pending.
  store->IngestRouteChartProbes("relay-ipv4-udp", {Probe("eth0", "udp", "9.9.9.9", 30)}, now - 5'000);
  auto fresh = charts_->Snapshot("p1", now);
  EXPECT_EQ(fresh->Latency.End, now - 5'000);
  EXPECT_EQ(fresh->Latency.Pending, 0);
}

TEST_F(ChartFixture, TwoTagsOnOnePathFollowTheSessionTag) {
  int64_t now = NowMs();
  // Both tags report the same interface, network and path, and differ only in latency, so the 90
  // or 10 in the diagram tells which tag won.
  store->IngestRouteChartProbes("other-ipv4-udp", {Probe("eth0", "udp", "9.9.9.9", 90)}, now);
  store->IngestRouteChartProbes("relay-ipv4-udp", {Probe("eth0", "udp", "9.9.9.9", 10)}, now);
  w.conns["p1"] = {RelayConn("c1", 1, 100, w.relayRoutes["relay-ipv4-udp"])};
  // "other" sorts first and meets the path first; the session's tag takes
  // the candidate over.
  ASSERT_TRUE(charts_->WatchProfileChart("p1", "1m", "", ""));
  // Conn(1) has to match the connID that RelayConn built from 1, or the legs would belong to
  // another connection.
  store->SetRelaySessionLegs("p1", "relay-ipv4-udp", Conn(1), std::vector<adapter::RelayLeg>{Leg("eth0", "udp", "9.9.9.9")});
  charts_->WatchProfileChart("p1", "1m", "", "c1");  // a new pin forces a build
  auto live = charts_->Snapshot("p1", now);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->Diagram.Best.Routes.size(), 1u);
  EXPECT_EQ(live->Diagram.Best.Routes[0].Latency, 10);
  EXPECT_EQ(live->Diagram.TopConnectionID, "c1");
  ASSERT_TRUE(live->Diagram.Session);
  EXPECT_EQ(live->Diagram.Session->Internets, std::vector<std::string>{"eth0"});
  EXPECT_FALSE(live->Latency.Series.empty());
}

TEST_F(ChartFixture, ProbedPathOnBothNetworksFeedsEachSeriesOnce) {
  int64_t now = NowMs();
  ASSERT_TRUE(charts_->WatchProfileChart("p1", "1m", "", ""));
  auto path = FakeWorld::Path({"9.9.9.9"}, 30);
  {
    // The lock covers only the planting of candidates; the block ends it before
    // ProbeProfileRoutes, which works on the same store.
    std::lock_guard lock(store->mu);
    auto cand = [&](std::string network) {
      DiagramCand c;
      c.tag = "relay-ipv4-udp";
      c.network = std::move(network);
      c.pathKey = "9.9.9.9";
      c.route = path;
      return c;
    };
    // Both candidates share one route object and path key, and differ only in network.
    store->watches["p1"].diagram.shown["eth0"] = {cand("udp"), cand("tcp")};
  }
  float next = 40;
  probe = [&](const std::vector<Ref<data::NodeRoute>>& routes, std::string_view) {
    std::vector<Ref<data::NodeRoute>> out;
    for (const auto& r : routes) {
      // The probe answers with copies, because writing into the shared route would change both
      // candidates at once.
      auto copy = std::make_shared<data::NodeRoute>(*r);
      copy->set_avg_latency(next);
      // Each probed route gets its own latency, 40 then 50, so a result stored under the wrong
      // network, or stored twice, shows in the average or the sample count.
      next += 10;
      out.push_back(copy);
    }
    return out;
  };
  charts_->ProbeProfileRoutes("p1", "eth0");
  std::lock_guard lock(store->mu);
  auto& table = store->routes["relay-ipv4-udp"];
  // Series keys are interface, network and path joined by "::".
  for (auto [key, ms] : {std::pair<std::string, float>{"eth0::udp::9.9.9.9", 40}, {"eth0::tcp::9.9.9.9", 50}}) {
    ASSERT_EQ(table.count(key), 1u) << key;
    charts::LatencyStats st = table.at(key).lat.Stats(0, now);
    EXPECT_EQ(st.samples, 1u) << key;
    EXPECT_EQ(st.avg, ms) << key;
  }
}

TEST_F(ChartFixture, LoopTraceOnFakeClock) {
  charts_->WatchProfileChart("p1", "1m", "", "");
  charts_->WatchProfileChart("p2", "5m", "", "");
  {
    std::lock_guard lock(mu);
    // Opening the watches may already have built diagrams; only builds made by ticks should count.
    builds.clear();
  }
  // Twenty ticks of 500 ms cover ten seconds.
  for (int tick = 0; tick < 20; tick++) {
    clock.Advance(kChartTick);
    charts_->Tick(NowMs());
  }
  std::map<std::string, std::vector<int64_t>> per;
  for (const auto& e : emitted) per[e.profile].push_back(e.at);
  EXPECT_EQ(per["p1"].size(), 20u);  // every tick
  ASSERT_EQ(per["p2"].size(), 10u);  // every second tick, from the second on
  EXPECT_EQ(per["p2"][0], T0 + 1'000);
  for (const auto& [id, at] : builds) {
    // Ticks come twice as often as kDiagramEvery allows builds, so some of them must reuse the
    // last diagram.
    for (size_t i = 1; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], kDiagramEvery) << id;
    EXPECT_GE(at.size(), 9u) << id;
  }

  emitted.clear();
  // last_due is still unset, since the foreground answer returns before touching it, so the first
  // question passes. With ticks every 500 ms, the next yes comes six ticks later.
  background = true;
  for (int tick = 0; tick < 20; tick++) {
    clock.Advance(kChartTick);
    charts_->Tick(NowMs());
  }
  std::vector<int64_t> times;
  for (const auto& e : emitted) {
    if (e.profile == "p1") times.push_back(e.at);
  }
  // Without this the spacing check below would pass on an empty list.
  ASSERT_FALSE(times.empty());
  for (size_t i = 1; i < times.size(); i++) EXPECT_GE(times[i] - times[i - 1], 3'000);
}

// The chart of a carried game whose relay stops carrying while its host
// still answers echo probes: the lines show 10 ms while the session's pings
// are answered, lost from the report that lost them with none answered (and
// after that, while the pipe backs off and later when no leg is left), and
// answered again from the next answer.
TEST_F(ChartFixture, LinesOfASessionThatAnswersNothing) {
  w.conns["p1"] = {RelayConn("c1", 1, 100, w.relayRoutes["relay-ipv4-udp"])};
  ASSERT_TRUE(charts_->WatchProfileChart("p1", "1m", "", ""));
  auto report = [&](uint32_t ok, uint32_t lost, bool legs) {
    auto q = std::make_shared<adapter::LinkQuality>();
    q->At = NowMs();
    // The RTT stays at 10 even in reports without an answer, so the lines must follow the ping
    // counts and not this value.
    q->RTT = 10;
    q->Ping = {10.0f * static_cast<float>(ok), 10, 10, ok, lost};
    if (legs) {
      adapter::LegQuality l;
      l.Iface = "eth0";
      l.Network = "udp";
      l.PathKey = "9.9.9.9";
      q->Legs = {l};
    }
    store->SetRelaySessionQuality("p1", Conn(1), q);
  };
  // phase: 0 carried, 1 lost, 2 the pipe backs off, 3 no leg left, 4 back.
  std::vector<int> phase_at;
  // Each phase lasts six seconds, so they start at 0, 6, 12, 18 and 24 s after T0 and all fit in
  // the one-minute range.
  for (int phase = 0; phase < 5; phase++) {
    phase_at.push_back(static_cast<int>(NowMs() - T0));
    std::vector<adapter::RelayLeg> legs;
    if (phase != 3) legs.push_back(Leg("eth0", "udp", "9.9.9.9"));
    store->SetRelaySessionLegs("p1", "relay-ipv4-udp", Conn(1), legs);
    for (int s = 0; s < 6; s++) {
      // The host's probes answer in every phase; only the session's report changes.
      store->IngestRouteChartProbes("relay-ipv4-udp", {Probe("eth0", "udp", "9.9.9.9", 10)}, NowMs());
      // Two answers when carried, three losses in phase 1, and neither in phases 2 and 3.
      report(phase == 0 || phase == 4 ? 2 : 0, phase == 1 ? 3 : 0, phase != 3);
      clock.Advance(std::chrono::seconds(1));
    }
    // The connection's ping follows the session the same way.
    ::data::ConnectionStats rec;
    rec.set_group_id(Conn(1).String());
    rec.set_profile_id("p1");
    // Starts at 10, so a 0 afterwards shows that the store overwrote it.
    rec.set_avg_latency(10);
    store->WithSessionPing({&rec});
    EXPECT_EQ(rec.avg_latency(), phase == 0 || phase == 4 ? 10 : 0) << phase;
    EXPECT_EQ(rec.packet_loss(), phase == 0 || phase == 4 ? 0 : 100) << phase;
  }
  auto chart = charts_->Snapshot("p1", NowMs());
  ASSERT_TRUE(chart);
  ASSERT_FALSE(chart->Latency.Series.empty());
  ASSERT_TRUE(chart->Latency.Actual);
  const int64_t step = chart->Latency.Step, end = chart->Latency.End;
  // Reads the point for a time after T0 by counting steps back from End: three steps before End is
  // the fourth value from the back. A time outside the series gives -2.
  auto at = [&](const std::vector<int32_t>& points, int ms) {
    size_t back = static_cast<size_t>((end - (T0 + ms)) / step);
    return back < points.size() ? points[points.size() - 1 - back] : -2;
  };
  for (const auto* points : {&chart->Latency.Series[0].Points, &chart->Latency.Actual->Points}) {
    for (int phase = 0; phase < 5; phase++) {
      SCOPED_TRACE(phase);
      // Two seconds into the phase, clear of the change at its start.
      const int32_t got = at(*points, phase_at[phase] + 2'000);
      if (phase == 0 || phase == 4) {
        EXPECT_EQ(got, 10);
      } else {
        EXPECT_LE(got, 0) << "no latency while nothing answers";
      }
    }
  }
}

TEST_F(ChartFixture, RunTicksUntilTheContextEnds) {
  // Atomic because the loop's thread counts while the test thread polls.
  std::atomic<int> dues{0};
  ViewHooks h = w.Hooks(&clock);
  h.emit_due = [&](std::string_view) {
    dues++;
    return true;
  };
  // A plain int is enough: the loop's thread writes it and the test reads it only after the join.
  int samples = 0;
  h.sample_conn_traffic = [&](int64_t) { samples++; };
  ProfileCharts loop(h, store);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // The init capture gives the thread its own copy of ctx, as C++17 lambdas cannot capture a
  // structured binding by name.
  std::thread t([&, ctx = ctx] { loop.Run(ctx); });
  for (int want = 1; want <= 4; want++) {
    // The loop's ticker must be armed before time moves.
    for (int i = 0; i < 2000 && clock.PendingTimers() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock.Advance(kChartTick);
    // Waits up to about two seconds of real time for the tick to be handled, so that two advances
    // do not run together.
    for (int i = 0; i < 2000 && dues.load() < want; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Not a fatal check: an early return would skip the join, and destroying a joinable thread
    // ends the process.
    EXPECT_EQ(dues.load(), want);
  }
  cancel();
  t.join();
  EXPECT_EQ(samples, 2);  // the second and fourth tick
}

}  // namespace
}  // namespace velkor::coordinator::views
