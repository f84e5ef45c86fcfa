/*
 * Exercises leg switching from the bottom up: the key and comparison functions on hand-made legs,
 * then the confirmation timer, then the readers of probes and chart records, and last the whole
 * switcher. The latency maps follow one convention, where 0 marks a dead leg and a missing key an
 * unmeasured one. The switcher tests share a fixture that joins a LegSwitcher to a real LagFix and
 * chart store on one fake clock, so replans, claims and record ages move together. Time passes
 * there in 500 ms ticks, and the expected moments follow from the first check falling at 0.5 s.
 */
#include "coordinator/lagrepair/switching.h"

#include <gtest/gtest.h>

#include "common/logger/logger_testing.h"
#include "coordinator/lagfix/lagfix.h"

namespace velkor::coordinator::lagrepair {
namespace {

using namespace std::chrono_literals;

// An hour past the clock's zero, so that times before it, such as kBase - 100s, stay positive.
const MonoTime kBase = MonoTime(1h);

RelayLeg L(std::string iface, std::string net, std::string path, bool backup = false) {
  return {std::move(iface), std::move(net), std::move(path), backup};
}

// Legs are stored under their normalised key, so two that differ just in backup or in the case of
// the transport share one entry and the later one wins.
LegLatencies Lat(std::initializer_list<std::pair<RelayLeg, float>> l) {
  LegLatencies out;
  for (const auto& [leg, ms] : l) out[legLatencyKey(leg)] = ms;
  return out;
}

// The transport is trimmed and lowercased and quic counts as udp. Empty parts become placeholders,
// and the backup flag leaves the key unchanged, so a leg keeps its latency when its role changes.
TEST(LegSwitching, LegLatencyKey) {
  EXPECT_EQ(legLatencyKey("eth0", " TCP ", "a->b"), "eth0::tcp::a->b");
  EXPECT_EQ(legLatencyKey("", "quic", "", true), "iface::udp::path");
  EXPECT_EQ(legLatencyKey(L("eth0", "udp", "a", true)), legLatencyKey(L("eth0", "udp", "a")));
}

// A gain has to reach both 20 ms and 15 % of the current best. 200 to 175 saves 25 ms but just
// 12.5 %, 60 to 45 saves 25 % but just 15 ms, and 100 to 80 meets both, with exactly 20 ms being
// enough.
TEST(LegSwitching, ClearlyBetterTable) {
  RelayLeg a = L("eth0", "udp", "a"), b = L("eth0", "udp", "b"), c = L("wlan0", "udp", "c"),
           d = L("wlan0", "udp", "d");
  struct Case {
    const char* name;
    std::vector<RelayLeg> cur, prop;
    LegLatencies lat;
    bool better;
  };
  // Dead legs count before speed: leaving an all-dead set wins even at 300 ms, while 100 to 10
  // loses because leg d raises the dead count from 0 to 1. Sets with equal keys in another order
  // are no change.
  std::vector<Case> cases = {
      {"100 to 80", {a}, {b}, Lat({{a, 100}, {b, 80}}), true},
      {"100 to 85: 15 ms", {a}, {b}, Lat({{a, 100}, {b, 85}}), false},
      {"200 to 175: 12.5 %", {a}, {b}, Lat({{a, 200}, {b, 175}}), false},
      {"60 to 45: 15 ms", {a}, {b}, Lat({{a, 60}, {b, 45}}), false},
      {"all dead to live", {a, c}, {b, c}, Lat({{a, 0}, {b, 300}, {c, 0}}), true},
      {"one more dead leg", {a, c}, {b, d}, Lat({{a, 100}, {b, 10}, {c, 120}, {d, 0}}), false},
      {"same keys", {a, b}, {b, a}, Lat({{a, 100}, {b, 50}}), false},
      {"unmeasured leg", {a}, {b}, Lat({{a, 100}}), false},
      {"dead proposal", {a}, {b}, Lat({{a, 100}, {b, 0}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(legsClearlyBetter(c.cur, c.prop, c.lat).better, c.better) << c.name;
  auto f = legsClearlyBetter({a}, {b}, Lat({{a, 100}, {b, 80}}));
  EXPECT_EQ(f.current, 100);
  EXPECT_EQ(f.proposed, 80);
}

// The best of the new legs may be up to 1.15 times the current best: against 100 ms, 115 still
// passes and 116 does not. The shared tb at 150 ms decides nothing, as it is the slower leg on
// both sides.
TEST(LegSwitching, LeavingAPenalisedTransport) {
  RelayLeg ua = L("eth0", "udp", "a"), ta = L("eth0", "tcp", "a"), tb = L("eth0", "tcp", "b");
  auto penalised = [](const RelayLeg& l) { return l.Network == "udp"; };
  for (auto [ms, ok] : {std::pair{114.f, true}, std::pair{115.f, true}, std::pair{116.f, false}}) {
    EXPECT_EQ(legsLeaveLaggingTransport({ua, tb}, {ta, tb}, Lat({{ua, 100}, {ta, ms}, {tb, 150}}), penalised), ok)
        << ms;
  }
  // Not fewer penalised legs, or an unmeasured one: no.
  EXPECT_FALSE(legsLeaveLaggingTransport({ta}, {tb}, Lat({{ta, 100}, {tb, 90}}), penalised));
  EXPECT_FALSE(legsLeaveLaggingTransport({ua}, {ta}, Lat({{ua, 100}}), penalised));
  // A dead current leg sets no limit to compare with, so even 400 ms is accepted.
  EXPECT_TRUE(legsLeaveLaggingTransport({ua}, {ta}, Lat({{ua, 0}, {ta, 400}}), penalised));
}

TEST(LegSwitching, LegToMoveAndChangedInterfaces) {
  RelayLeg a = L("eth0", "udp", "a"), b = L("eth0", "udp", "b"), c = L("eth0", "udp", "c"),
           t = L("eth0", "tcp", "t"), w = L("wlan0", "udp", "w"), x = L("wlan0", "udp", "x");
  // t is the fastest at 10 ms but runs over tcp, so the udp leg a has to move to b at 60 ms rather
  // than c at 70. w is in both sets and therefore not a leg that leaves.
  auto lat = Lat({{a, 120}, {b, 60}, {c, 70}, {t, 10}, {w, 90}, {x, 95}});
  auto move = legToMove({a, w}, {b, c, t, w}, lat);
  ASSERT_TRUE(move);
  EXPECT_EQ(move->leg.PathKey, "a");
  EXPECT_EQ(move->target, "b");  // same interface and transport, the fastest
  EXPECT_FALSE(legToMove({a}, {t}, lat));      // no target on its transport
  EXPECT_FALSE(legToMove({b}, {c}, lat));      // the target is slower
  EXPECT_FALSE(legToMove({a}, {a, b}, lat));   // nothing leaves

  EXPECT_EQ(changedIfaces({a, w}, {b, w}), std::vector<std::string>{"eth0"});
  EXPECT_EQ(changedIfaces({w, a}, {a}), std::vector<std::string>{"wlan0"});
  EXPECT_EQ(changedIfaces({a}, {a, b, x}), (std::vector<std::string>{"eth0", "wlan0"}));
  // Both legs on the left have the same key, so the key sets are equal and no interface is
  // reported.
  EXPECT_EQ(changedIfaces({a, L("eth0", "UDP", "a", true)}, {a}), std::vector<std::string>{});
}

TEST(LegSwitching, SightingsConfirmAfter120sOfPositiveChecks) {
  SwitchSightings s;
  // These 24 checks cover 0 to 115 s; what counts is the time since the first positive check, so
  // the one at 120 s confirms.
  for (int i = 0; i < 24; i++) EXPECT_FALSE(s.confirmed("p|r", true, kBase + std::chrono::seconds(5 * i)));
  EXPECT_TRUE(s.confirmed("p|r", true, kBase + 120s));
  EXPECT_FALSE(s.confirmed("p|r", true, kBase + 125s));  // starts again
  // The run restarted at 125 s, so 244 s is 119 s into it and 245 s completes the 120 s. The long
  // gap without checks does not break a run.
  EXPECT_FALSE(s.confirmed("p|r", true, kBase + 244s));
  EXPECT_TRUE(s.confirmed("p|r", true, kBase + 245s));

  SwitchSightings n;
  // The negative check at 60 s erases the run, so the one at 120 s is not enough. The next run
  // starts at 65 s and is confirmed at 185 s.
  for (int i = 0; i <= 24; i++) {
    MonoTime t = kBase + std::chrono::seconds(5 * i);
    EXPECT_FALSE(n.confirmed("p|r", i != 12, t)) << i;  // negative at 60 s
  }
  EXPECT_FALSE(n.confirmed("p|r", true, kBase + 184s));
  EXPECT_TRUE(n.confirmed("p|r", true, kBase + 185s));
}

ProbedRouteSlot ProbeSlot(std::string iface, std::string network, std::string path, float ms, float loss = 0) {
  ProbedRouteSlot s;
  s.Iface = std::move(iface);
  s.Network = std::move(network);
  s.PathKey = std::move(path);
  s.Latency = ms;
  s.PacketLoss = loss;
  return s;
}

// The result has five keys: the slot with an empty path adds none. For a path probed several times
// the lowest live figure counts, 50 of 55, 50 and 60, and a slot with 100 % loss does not override
// it. A path with nothing but lost probes gets 0.
TEST(LegSwitching, MeasuredLatencyFromProbesLearnedQualitiesAndCharts) {
  runtime::FakeClock clock;
  charts::RouteChartStore store(clock);
  const int64_t now_ms = store.NowMs();
  latency::Qualities q;
  for (MonoTime t = kBase - 100s; t <= kBase; t += 2s) q.Observe("eth0", "udp", "learned", 40, 0, t);
  std::vector<ProbedRouteSlot> slots = {
      ProbeSlot("eth0", "UDP", "probed", 0, 100), ProbeSlot("eth0", "udp", "probed", 55), ProbeSlot("eth0", "udp", "probed", 50),
      ProbeSlot("eth0", "udp", "probed", 60),     ProbeSlot("eth0", "udp", "learned", 10), ProbeSlot("eth0", "tcp", "dead", 0, 100),
      ProbeSlot("eth0", "udp", "", 5),
  };
  auto series = [&](const std::string& path, std::vector<float> values, int64_t last) {
    // Samples lie 500 ms apart and end at last, so the 21 values of the lossy series span 10 s and
    // all fall into the 15 s window.
    charts::RouteChartSeries se{"eth0", "udp", path, {}};
    for (size_t i = 0; i < values.size(); i++) se.lat.Add(last - int64_t(values.size() - 1 - i) * 500, values[i]);
    store.routes["r1-ipv4-udp"][legLatencyKey("eth0", "udp", path)] = se;
  };
  series("charted", {30, 32, 34}, now_ms);
  std::vector<float> lossy(20, 0.f);  // 20 of 21 lost in the last 15 s: 95.2 %
  lossy.push_back(30);
  series("lossy", lossy, now_ms);
  series("learned", {99}, now_ms);
  series("probed", {70}, now_ms - 3'600'001);  // more than an hour old
  auto lat = measuredLegLatencyOf(slots, kBase, &q, &store, "r1-ipv4-udp", now_ms);
  EXPECT_FLOAT_EQ(lat[legLatencyKey("eth0", "udp", "probed")], 50);
  EXPECT_EQ(lat[legLatencyKey("eth0", "tcp", "dead")], 0);
  EXPECT_FLOAT_EQ(lat[legLatencyKey("eth0", "udp", "learned")], 40);  // the learned quality, not the chart
  EXPECT_FLOAT_EQ(lat[legLatencyKey("eth0", "udp", "charted")], 32);
  EXPECT_EQ(lat[legLatencyKey("eth0", "udp", "lossy")], 0);
  EXPECT_EQ(lat.size(), 5u);
}

// A record exactly 15000 ms old still counts, while one of 15001 ms is erased from the store, not
// just skipped. The backup leg z is left out of the result.
TEST(LegSwitching, SessionLegsOfLiveRecords) {
  runtime::FakeClock clock;
  charts::RouteChartStore store(clock);
  const int64_t now = store.NowMs();
  charts::ConnID c1{}, c2{};
  c1.bytes[0] = 1;
  c2.bytes[0] = 2;
  store.live["p1"][c1] = {"r1-ipv4-udp", {L("eth0", "udp", "a"), L("eth0", "udp", "z", true)}, now - 15000};
  store.live["p1"][c2] = {"r1-ipv4-udp", {L("eth0", "udp", "b"), L("wlan0", "udp", "c")}, now - 15001};
  auto legs = currentSessionLegs(store, "p1", "r1-ipv4-udp", now);
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_EQ(legs[0].PathKey, "a");
  EXPECT_EQ(store.live["p1"].size(), 1u);
  EXPECT_TRUE(currentSessionLegs(store, "p1", "r2-ipv4-udp", now).empty());
}

// A profile on one route whose planner proposes eth0 path b (80 ms) over
// the live path a (100 ms); checks on the ticks of a fake clock.
struct Switching {
  runtime::FakeClock clock;
  charts::RouteChartStore store{clock};
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  lagfix::LagFix fix;
  observer::RouteActivity activity;
  bool unified = true;
  float proposed = 80;
  int explored = 0;
  std::vector<std::string> demoted;
  // Declared last and so destroyed first, while the members its hooks reach through this still
  // exist.
  std::unique_ptr<LegSwitcher> sw;

  // Called from the constructor's initialiser list, when the members declared after fix are not
  // yet initialised; it may touch just clock and store, which come before it.
  lagfix::LagFixHooks FixHooks() {
    lagfix::LagFixHooks h;
    h.clock = &clock;
    h.store = &store;
    return h;
  }
  // spawn stays empty, so explorations and replans run inline and their counters are up to date as
  // soon as a tick returns.
  Switching() : fix(FixHooks()) {
    SwitchHooks h;
    h.clock = &clock;
    h.logger = log;
    h.store = &store;
    h.profile_ids_for_route_tag = [](const std::string&) { return std::vector<std::string>{"p1"}; };
    h.route_connections = [this](const std::string&) { return unified; };
    h.proposed_legs = [](const std::string&, const std::string& relay) {
      // The switcher has to cut the relay id r1 out of the route key r1-ipv4-udp.
      EXPECT_EQ(relay, "r1");
      return std::vector<RelayLeg>{L("eth0", "udp", "b"), L("wlan0", "udp", "c")};
    };
    h.measured_leg_latency = [this](const std::string&) {
      // proposed is read at each call, so a test can change the planner's offer between runs. The
      // wlan0 leg at 120 ms is in both sets and leaves the eth0 legs to decide.
      return Lat({{L("eth0", "udp", "a"), 100}, {L("eth0", "udp", "b"), proposed}, {L("wlan0", "udp", "c"), 120}});
    };
    h.explore_relay = [this](const std::string&) { explored++; };
    h.claim_route_switch = [this](const std::string& p, Duration span) { return fix.claimRouteSwitch(p, span); };
    h.replan_profile_on = [this](const std::string& p, const std::vector<std::string>& i) {
      fix.replanProfileOn(p, i);
    };
    h.demote = [this](std::string_view iface, std::string_view net, std::string_view path, std::string_view target,
                      MonoTime) { demoted.push_back(std::string(iface) + "|" + std::string(net) + "|" +
                                                    std::string(path) + ">" + std::string(target)); };
    sw = std::make_unique<LegSwitcher>(h);
  }
  // Rewrites the same connection's record with a new time, as it would be pruned after 15 s. The
  // legs stay the old ones even after a replan, so the better offer remains and a second switch
  // can come due.
  void Live() {
    charts::ConnID conn{};
    conn.bytes[0] = 7;
    store.live["p1"][conn] = {"r1-ipv4-udp", {L("eth0", "udp", "a"), L("wlan0", "udp", "c")},
                                          store.NowMs()};
  }
  // Ticks every 500 ms; the tunnel reports its legs each second.
  void Run(Duration d) {
    // The clock advances before the tick, so the checks fall at 0.5 s, 5.5 s and so on.
    for (MonoTime end = clock.Now() + d; clock.Now() < end;) {
      clock.Advance(500ms);
      if ((clock.Now() - MonoTime{}) % 1s == 0s) Live();
      sw->improveRoutes("r1-ipv4-udp", activity, clock.Now());
    }
  }
  uint64_t Replans(const std::string& iface) { return fix.ProfileReplanGenerationOn("p1", iface); }
};

TEST(LegSwitcher, FasterLegsConfirmedOver120sAndClaimedOncePer10Minutes) {
  Switching f;
  f.Live();
  // The last check in this span is at 115.5 s, 115 s after the first; the one at 120.5 s completes
  // the confirmation.
  f.Run(120s);  // checks from 0.5 s on, every 5 s
  EXPECT_EQ(f.Replans("eth0"), 0u);
  f.Run(1s);
  EXPECT_EQ(f.Replans("eth0"), 1u);
  EXPECT_EQ(f.Replans("wlan0"), 0u);  // only the changed interface
  EXPECT_EQ(f.demoted, std::vector<std::string>{"eth0|udp|a>b"});
  EXPECT_EQ(f.log->Containing(common::logger::Level::kInfo,
                              "route switch: profile p1 best ping 100ms -> 80ms, re-planning eth0 only")
                .size(),
            1u);
  // Confirmations every 125 s from then on; those within 10 minutes of the
  // claim are refused (at 245.5, 370.5, 495.5 and 620.5 s), 745.5 s goes.
  f.Run(624s);
  EXPECT_EQ(f.Replans("eth0"), 1u);
  f.Run(125s);
  EXPECT_EQ(f.Replans("eth0"), 2u);
}

// An offer of 85 ms gains 15 ms, under the 20 needed, and the second case has route_connections
// unset. 200 s is well past the 120 s confirmation, so a switch would have shown.
TEST(LegSwitcher, NotBetterOrNotUnifiedNeverSwitches) {
  for (int kase = 0; kase < 2; kase++) {
    Switching f;
    if (kase == 0) f.proposed = 85;  // 100 to 85: not clearly better
    if (kase == 1) f.unified = false;
    f.Live();
    f.Run(200s);
    EXPECT_EQ(f.Replans("eth0"), 0u) << kase;
    EXPECT_TRUE(f.demoted.empty());
  }
}

TEST(LegSwitcher, OneNegativeCheckRestartsAndExplorationsAreSpaced) {
  Switching f;
  f.Live();
  f.Run(60s);
  f.proposed = 85;
  f.Run(5s);
  f.proposed = 80;
  f.Run(119s);
  EXPECT_EQ(f.Replans("eth0"), 0u);
  f.Run(5s);
  EXPECT_EQ(f.Replans("eth0"), 1u);
  // One exploration at the first tick and one every 60 s since (189 s in all).
  EXPECT_EQ(f.explored, 4);
}

}  // namespace
}  // namespace velkor::coordinator::lagrepair
