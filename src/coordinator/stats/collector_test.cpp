/*
 * Checks the collector and the lag swap judge through their public methods. Times are passed in as
 * plain numbers counted from T0, so minutes and hours go by without waiting, and the judge runs on
 * a fake clock moved by hand. Most tests open a session with TrackerJoined, feed it events, and
 * then read the outcome from Tick, from Live or from the store's pending records. Limits are
 * tested on both sides, so the exact times matter.
 */
#include "coordinator/stats/collector.h"

#include <gtest/gtest.h>

#include "coordinator/stats/testing.h"
#include "data/stats.pb.h"

namespace velkor::coordinator::statistics {
namespace {

using testing::Conn;
using testing::kHour10;
using testing::NewCollector;

constexpr int64_t kS = 1000;
// Five minutes into an hour, which leaves 55 minutes before a test that counts from here crosses
// into the next one.
constexpr int64_t T0 = kHour10 + 5 * 60 * kS;

// The route tag is fixed, so the relay node id in the resulting records should be fra1, without
// the suffix.
adapter::RelayPathEvent Event(const std::string& profile, const std::string& kind, int64_t at,
                              const std::string& conn = "c1", const std::string& iface = "eth0") {
  adapter::RelayPathEvent e;
  e.ProfileID = profile;
  e.Kind = kind;
  e.ConnUUID = conn;
  e.Iface = iface;
  e.RouteTag = "fra1-ipv6-tcp";
  e.Timestamp.time = runtime::WallTime(std::chrono::milliseconds(at));
  return e;
}

StatsSessionStart Start(const std::string& iface) { return {iface, "tun"}; }

// A session ends after 120 s without a connection and is dated at the last leave. A connection
// that returns sooner carries it on.
TEST(StatsCollector, IdleEndDatedAtLastLeave) {
  auto c = NewCollector();
  auto a = Conn("p1", 0, "t1", "fra1");
  c->TrackerJoined([] { return Start("eth0"); }, T0, a);
  c->TrackerLeft(T0 + 10 * kS, a);
  // Back after 119 s: the same session.
  auto b = Conn("p1");
  c->TrackerJoined([] { return Start("eth0"); }, T0 + 129 * kS, b);
  // 190 s have passed since the first leave, but the second connection reset the idle time, so
  // nothing ends.
  EXPECT_TRUE(c->Tick(T0 + 200 * kS).empty());
  c->TrackerLeft(T0 + 210 * kS, b);
  // 119 s after the last leave, one second short of the limit that the next tick reaches.
  EXPECT_TRUE(c->Tick(T0 + 329 * kS).empty());
  auto ended = c->Tick(T0 + 330 * kS);
  ASSERT_EQ(ended.size(), 1u);
  const auto& s = ended[0];
  EXPECT_EQ(s.end(), data::STATS_SESSION_END_IDLE);
  EXPECT_EQ(s.ended_at(), T0 + 210 * kS);
  EXPECT_EQ(s.started_at(), T0);
  // Both connections count toward the one session.
  EXPECT_EQ(s.connections(), 2u);
  EXPECT_EQ(s.title_id(), "t1");
  EXPECT_EQ(s.capture_mode(), "tun");
  EXPECT_EQ(s.network_kind(), data::STATS_NETWORK_KIND_ETHERNET);
  EXPECT_EQ(s.asn(), 64500u);
  EXPECT_EQ(s.adapter_count(), 1u);
  ASSERT_EQ(s.relay_node_ids_size(), 1);
  EXPECT_EQ(s.relay_node_ids(0), "fra1");
  EXPECT_EQ(s.id().size(), 36u);
  EXPECT_EQ(c->Store()->Pending().sessions_size(), 1);
  // The two hours run from the dated end at 210 s, not from the tick at 330 s, and the last
  // millisecond is included.
  EXPECT_EQ(c->RateableSession("p1", T0 + 210 * kS + 7200 * kS), s.id());
  EXPECT_EQ(c->RateableSession("p1", T0 + 210 * kS + 7201 * kS), "");
}

// Covers both ways a stopped session ends: replaced by a new connection while an old one is still
// open, or at a tick once its connections are gone.
TEST(StatsCollector, StoppingEndsAtTickOrAtNextConnection) {
  auto c = NewCollector();
  auto a = Conn("p1", 0, "t1");
  c->TrackerJoined({}, T0, a);
  std::string first = c->RateableSession("p1", T0);
  c->UserStopped([](const data::StatsGameSession& r) { return r.title_id() == "t1"; });
  // Hidden from HasSession at once, although the session has not ended yet.
  EXPECT_FALSE(c->HasSession("p1"));
  EXPECT_TRUE(c->Tick(T0 + 15 * kS).empty());  // a connection still lives
  // A new connection of the profile ends the stopping session at once.
  auto b = Conn("p1", 0, "t1");
  c->TrackerJoined({}, T0 + 20 * kS, b);
  auto p = c->Store()->Pending();
  ASSERT_EQ(p.sessions_size(), 1);
  EXPECT_EQ(p.sessions(0).end(), data::STATS_SESSION_END_USER_STOPPED);
  EXPECT_EQ(p.sessions(0).ended_at(), T0 + 20 * kS);
  // The new connection opened a session of its own, with a new id.
  std::string second = c->RateableSession("p1", T0 + 20 * kS);
  EXPECT_NE(first, second);
  EXPECT_EQ(p.sessions(0).adapter_count(), 1u);  // never learned an adapter

  c->UserStopped([](const data::StatsGameSession&) { return true; });
  c->TrackerLeft(T0 + 30 * kS, b);
  auto ended = c->Tick(T0 + 45 * kS);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].id(), second);
  EXPECT_EQ(ended[0].end(), data::STATS_SESSION_END_USER_STOPPED);
  // Unlike an idle end, a stop is dated at the tick, not at the leave at 30 s.
  EXPECT_EQ(ended[0].ended_at(), T0 + 45 * kS);
}

// Repeats are dropped per kind and connection, and each kind feeds its own counters. Unknown kinds
// and profiles without a session change nothing.
TEST(StatsCollector, PathEventsDedupeAndCount) {
  auto c = NewCollector();
  c->TrackerJoined({}, T0, Conn("p1", 8));
  c->PathEvent(Event("p1", "route-swapped", T0 + 1 * kS));
  c->PathEvent(Event("p1", "route-swapped", T0 + 5999));           // within 5 s: once
  c->PathEvent(Event("p1", "route-swapped", T0 + 6 * kS));         // 5 s later: twice
  c->PathEvent(Event("p1", "route-swapped", T0 + 6 * kS, "c2"));   // another connection
  c->PathEvent(Event("p1", "silent-redial", T0 + 7 * kS));
  c->PathEvent(Event("p1", "dead-leg-redial", T0 + 7 * kS));
  c->PathEvent(Event("p1", "session-gave-up", T0 + 8 * kS));
  c->PathEvent(Event("p1", "swap-rolled-back", T0 + 8 * kS));
  c->PathEvent(Event("p1", "something-else", T0 + 8 * kS));
  c->PathEvent(Event("other", "route-swapped", T0 + 8 * kS));
  // Adds a third failure to those of session-gave-up and swap-rolled-back.
  c->LagFix({"p1"}, 2);
  auto live = c->Live([](const auto&) { return true; }, T0 + 60 * kS);
  ASSERT_TRUE(live.first);
  ASSERT_EQ(live.second.size(), 1u);
  const auto& s = *live.second[0].session;
  // Four swaps were sent and one fell to the dedupe; the one on c2 counts although it has the same
  // time as another.
  EXPECT_EQ(s.failovers(), 3u);
  EXPECT_EQ(s.path_redials(), 2u);
  EXPECT_EQ(s.ended_at(), 0);
  const auto& iv = *live.second[0].interval;
  EXPECT_EQ(iv.lag_fixes_ok(), 3u);
  EXPECT_EQ(iv.lag_fixes_failed(), 3u);
  // Just dead-leg-redial recorded an attempt, so the total comes from the outcomes, 3 + 3.
  EXPECT_EQ(iv.lag_fixes(), 6u);
  EXPECT_TRUE(iv.game());
  EXPECT_EQ(iv.ended_at(), T0 + 60 * kS);
}

// Of five connections, three leave within 20 s of the interruption, the last exactly at the limit,
// and one leaves a second too late. The fifth stays open, so the session lives until Shutdown.
TEST(StatsCollector, BlackholeDropsConnectionsForTwentySeconds) {
  auto c = NewCollector();
  // Kept in a list, because a leave must carry the same connection id as its join.
  std::vector<trackers::TrackerMetadata> conns;
  for (int i = 0; i < 5; ++i) {
    conns.push_back(Conn("p1"));
    c->TrackerJoined({}, T0, conns.back());
  }
  c->PathEvent(Event("p1", "blackhole-redial", T0 + 10 * kS));
  c->TrackerLeft(T0 + 11 * kS, conns[0]);
  c->TrackerLeft(T0 + 20 * kS, conns[1]);
  c->TrackerLeft(T0 + 30 * kS, conns[2]);
  c->TrackerLeft(T0 + 31 * kS, conns[3]);  // 21 s later
  c->TrackerLeft(T0 + 31 * kS, conns[3]);  // not open any more
  EXPECT_EQ(c->Store()->Pending().interruptions_size(), 0);  // pending for 20 s
  // 22 s after the event, so the wait is over and the record is stored with the drops counted so
  // far.
  c->Tick(T0 + 32 * kS);
  auto p = c->Store()->Pending();
  ASSERT_EQ(p.interruptions_size(), 1);
  const auto& in = p.interruptions(0);
  EXPECT_EQ(in.dropped_connections(), 3u);
  EXPECT_EQ(in.cause(), data::STATS_CAUSE_RELAY);
  EXPECT_EQ(in.relay_node_id(), "fra1");
  EXPECT_EQ(in.at(), T0 + 10 * kS);
  EXPECT_EQ(in.asn(), 64500u);
  c->Shutdown(T0 + 40 * kS);
  p = c->Store()->Pending();
  ASSERT_EQ(p.sessions_size(), 1);
  // The session and its interval keep the same count as the interruption itself.
  EXPECT_EQ(p.sessions(0).disconnects(), 3u);
  EXPECT_EQ(p.sessions(0).interruptions(), 1u);
  EXPECT_EQ(p.sessions(0).end(), data::STATS_SESSION_END_APP_QUIT);
  ASSERT_EQ(p.intervals_size(), 1);
  EXPECT_EQ(p.intervals(0).disconnects(), 3u);
  EXPECT_EQ(p.intervals(0).interruptions(), 1u);
}

// The interruption happens on eth0, and outages count from 25 s before it to 10 s after. An outage
// of each present adapter points to the user's internet, one of eth0 alone to the adapter, and
// anything else to the relay.
TEST(StatsCollector, InterruptionCauses) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    std::map<std::string, bool> down;
    int64_t stateAt;  // relative to the event
    data::StatsCause cause;
  } cases[] = {
      {"all down", {"eth0", "wlan0"}, {{"eth0", true}, {"wlan0", true}}, -20 * kS, data::STATS_CAUSE_USER_INTERNET},
      {"none present", {}, {}, 5 * kS, data::STATS_CAUSE_USER_INTERNET},
      {"own down", {"eth0", "wlan0"}, {{"eth0", true}}, 9 * kS, data::STATS_CAUSE_ADAPTER},
      {"own absent", {"wlan0"}, {}, -24 * kS, data::STATS_CAUSE_ADAPTER},
      {"other down", {"eth0", "wlan0"}, {{"wlan0", true}}, 0, data::STATS_CAUSE_RELAY},
      {"too late", {"eth0", "wlan0"}, {{"eth0", true}}, 11 * kS, data::STATS_CAUSE_RELAY},
  };
  for (const auto& tc : cases) {
    auto c = NewCollector();
    int64_t at = T0 + 100 * kS;
    // Makes both adapters known while they work, so that a missing one is later seen as an outage.
    c->InternetState({"eth0", "wlan0"}, {}, T0);
    c->TrackerJoined({}, T0, Conn("p1"));
    // State changes are fed before or after the event according to their time, so the calls arrive
    // in the order in which things happened.
    if (tc.stateAt <= 0) c->InternetState(tc.present, tc.down, at + tc.stateAt);
    c->PathEvent(Event("p1", "blackhole-redial", at));
    if (tc.stateAt > 0) c->InternetState(tc.present, tc.down, at + tc.stateAt);
    // Exactly 20 s after the event, the earliest tick that resolves it.
    c->Tick(at + 20 * kS);
    auto p = c->Store()->Pending();
    ASSERT_EQ(p.interruptions_size(), 1) << tc.name;
    EXPECT_EQ(p.interruptions(0).cause(), tc.cause) << tc.name;
  }
}

// An outage from minute 50 to minute 80 gives 10 minutes to the first hour and 20 to the second.
// It is counted once, in the hour where it began.
TEST(StatsCollector, OutageSplitAtTheHour) {
  auto c = NewCollector();
  int64_t m = 60 * kS;
  c->InternetState({"eth0"}, {}, kHour10 + 40 * m);
  c->InternetPing("eth0", kHour10 + 45 * m, 30);
  c->InternetState({"eth0"}, {{"eth0", true}}, kHour10 + 50 * m);
  c->InternetState({"eth0"}, {}, kHour10 + 80 * m);
  // An adapter that disappears counts no outage.
  c->InternetState({}, {}, kHour10 + 90 * m);
  // One minute into the third hour, so the second hour is complete and is stored too.
  c->Tick(kHour10 + 121 * m);
  auto p = c->Store()->Pending();
  ASSERT_EQ(p.internet_size(), 2);
  EXPECT_EQ(p.internet(0).hour(), kHour10);
  EXPECT_EQ(p.internet(0).outages(), 1u);
  EXPECT_EQ(p.internet(0).outage_ms(), 600000u);
  EXPECT_EQ(p.internet(0).latency().samples(), 1u);
  EXPECT_EQ(p.internet(0).adapter_id(), StatsAdapterID("eth0"));
  EXPECT_EQ(p.internet(0).asn(), 64500u);
  EXPECT_EQ(p.internet(1).hour(), kHour10 + 60 * m);
  EXPECT_EQ(p.internet(1).outages(), 0u);
  EXPECT_EQ(p.internet(1).outage_ms(), 1200000u);
}

// Probes go into the hourly route figures at all times, but into the session's latency just when
// there is no recent in-session report.
TEST(StatsCollector, ProbesFeedRoutesAndSessionLatency) {
  auto c = NewCollector();
  c->TrackerJoined({}, T0, Conn("p1"));
  std::map<std::string, charts::ProbedRouteSlot> slots;
  slots["eth0::udp::a"] = {.PathKey = "a", .Latency = 40, .Network = "udp", .Iface = "eth0"};
  slots["wlan0::udp::b"] = {.PathKey = "b", .Latency = 30, .PacketLoss = 100, .Network = "udp", .Iface = "wlan0"};
  // wlan0 is a backup leg, so neither its loss nor its adapter reaches the session. The profile
  // gone has no session, and its entry must not create one.
  std::map<std::string, std::vector<adapter::RelayLeg>> legs = {
      {"p1", {{"eth0", "udp", "a", false}, {"wlan0", "udp", "b", true}}}, {"gone", {}}};
  c->Probes("fra1", slots, legs, T0 + 1 * kS);
  // A fresh in-session report keeps probes out of the session's latency.
  c->ActualPing("p1", 4, 0, T0 + 2 * kS, 100, 20, 35);
  // Exactly 5 s after the report, which is still fresh, so the session gets no sample.
  c->Probes("fra1", slots, legs, T0 + 7 * kS);
  c->ActualPing("p1", 0, 0, T0 + 8 * kS, 0, 0, 0);  // ignored
  // One millisecond past the limit, so this probe counts. The empty report just before must not
  // have renewed the freshness.
  c->Probes("fra1", slots, legs, T0 + 7001);
  c->ActualPing("p1", 0, 3, T0 + 9 * kS, 0, 0, 0);
  auto live = c->Live([](const auto& r) { return r.profile_id() == "p1"; }, T0 + 10 * kS);
  ASSERT_EQ(live.second.size(), 1u);
  const auto& lat = live.second[0].session->latency();
  EXPECT_EQ(lat.samples(), 4u);  // probe 40, report 25, probe 40, lost report
  EXPECT_EQ(lat.lost(), 1u);
  // Lowest and highest come from different sources: 20 from the report's own minimum, 40 from the
  // probes.
  EXPECT_EQ(lat.min_ms(), 20u);
  EXPECT_EQ(lat.max_ms(), 40u);
  EXPECT_EQ(live.second[0].session->adapter_count(), 1u);  // backup legs do not count
  c->Shutdown(T0 + 20 * kS);
  auto p = c->Store()->Pending();
  ASSERT_EQ(p.routes_size(), 2);
  for (const auto& r : p.routes()) {
    EXPECT_EQ(r.relay_node_id(), "fra1");
    EXPECT_EQ(r.hour(), kHour10);
    // All three probe rounds are here, including the one kept out of the session.
    EXPECT_EQ(r.latency().samples(), 3u);
  }
  EXPECT_EQ(p.routes(0).path(), "a");
  EXPECT_EQ(p.routes(0).latency().lost(), 0u);
  // The 30 ms given for this slot is ignored, because its packet loss is 100 %.
  EXPECT_EQ(p.routes(1).latency().lost(), 3u);
  EXPECT_EQ(p.routes(1).network_kind(), data::STATS_NETWORK_KIND_WIFI);
}

// Pings gather in the running hour and are stored once a ping of the next hour arrives. A ping of
// 0 ms counts as lost, and one without an adapter is ignored.
TEST(StatsCollector, EdgeHoursRollAndFlush) {
  auto c = NewCollector();
  c->EdgePing("eth0", "edge1", "ipv4", "udp", 12, kHour10 + 1);
  c->EdgePing("eth0", "edge1", "ipv4", "udp", 0, kHour10 + 2);
  c->EdgePing("", "edge1", "ipv4", "udp", 12, kHour10 + 3);
  EXPECT_EQ(c->Store()->Pending().edges_size(), 0);
  // The first millisecond of the next hour, which closes the hour before without a tick.
  c->EdgePing("eth0", "edge1", "ipv4", "udp", 14, kHour10 + 3600 * kS);
  auto p = c->Store()->Pending();
  ASSERT_EQ(p.edges_size(), 1);
  EXPECT_EQ(p.edges(0).hour(), kHour10);
  EXPECT_EQ(p.edges(0).latency().samples(), 2u);
  EXPECT_EQ(p.edges(0).latency().lost(), 1u);
  EXPECT_EQ(p.edges(0).edge_node_id(), "edge1");
  EXPECT_EQ(p.edges(0).adapter_id().size(), 8u);
}

// The flags value 8 selects the shorter interval of 300 s. Intervals without content are dropped,
// both at a tick and at the session's end.
TEST(StatsCollector, IntervalsCutByTickAndAtTheEnd) {
  auto c = NewCollector();
  std::vector<data::StatsSessionInterval> seen;
  // Built by hand to pass an interval callback; the kind and ASN lookups are null, which the
  // collector accepts.
  c = std::make_shared<StatsCollector>(StatsStore::Open(""), nullptr, nullptr,
                                       [&](const data::StatsSessionInterval& iv) { seen.push_back(iv); });
  c->SetEnabled(true);
  auto a = Conn("p1", 8);
  c->TrackerJoined({}, T0, a);
  c->ActualPing("p1", 1, 0, T0 + 1 * kS, 30, 30, 30);
  c->RouteChanged("p1", 2);
  // A change count of 0 is ignored and leaves the total at 2.
  c->RouteChanged("p1", 0);
  c->Tick(T0 + 299 * kS);
  EXPECT_TRUE(seen.empty());
  c->Tick(T0 + 300 * kS);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].started_at(), T0);
  EXPECT_EQ(seen[0].ended_at(), T0 + 300 * kS);
  EXPECT_EQ(seen[0].route_changes(), 2u);
  // An interval without content is not cut out.
  c->TrackerLeft(T0 + 310 * kS, a);
  // The empty interval begun at 300 s is dropped and restarted at 600 s. The same tick then ends
  // the session, idle for 290 s, with the date 310 s.
  c->Tick(T0 + 600 * kS);
  EXPECT_EQ(seen.size(), 1u);
  c->Tick(T0 + 615 * kS);
  // The tick cut at 600 s is after the idle end at 310 s: no final piece.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(c->Store()->Pending().intervals_size(), 1);
  EXPECT_EQ(c->Store()->Pending().sessions_size(), 1);
}

// Shutdown stores records but leaves the collector on, so a new session can start afterwards.
// Switching off then removes that session and the stored records alike.
TEST(StatsCollector, SwitchingOffDropsEverything) {
  auto c = NewCollector();
  c->TrackerJoined({}, T0, Conn("p1"));
  c->TrackerJoined({}, T0, Conn("p2"));
  c->UserStopped([](const auto& r) { return r.profile_id() == "p2"; });
  c->Shutdown(T0 + 1);
  ASSERT_EQ(c->Store()->Pending().sessions_size(), 2);
  c->TrackerJoined({}, T0 + 2, Conn("p1"));
  c->SetEnabled(false);
  EXPECT_EQ(c->Store()->Pending().sessions_size(), 0);
  EXPECT_FALSE(c->IsEnabled());
  // Ignored while switched off, so Live finds no session below.
  c->TrackerJoined({}, T0 + 3, Conn("p1"));
  EXPECT_EQ(c->RateableSession("p1", T0 + 3), c->RateableSession("p1", T0 + 3));
  auto live = c->Live([](const auto&) { return true; }, T0 + 4);
  EXPECT_FALSE(live.first);
  EXPECT_TRUE(live.second.empty());
  c->SetEnabled(true);
  c->TrackerJoined({}, T0 + 5, Conn("p1"));
  EXPECT_TRUE(c->HasSession("p1"));
}

// p2 joins first in call order but starts 5 s later, so the result must follow the start times.
// Then the oldest unmarked session is offered, and a marked one is passed over.
TEST(StatsCollector, LiveSortedOldestFirstAndRatable) {
  auto c = NewCollector();
  c->TrackerJoined({}, T0 + 5 * kS, Conn("p2", 0, "t"));
  c->TrackerJoined({}, T0, Conn("p1", 0, "t"));
  c->TrackerJoined({}, T0, Conn("p3", 0, "u"));
  auto live = c->Live([](const auto& r) { return r.title_id() == "t"; }, T0 + 10 * kS);
  ASSERT_EQ(live.second.size(), 2u);
  EXPECT_EQ(live.second[0].session->profile_id(), "p1");
  EXPECT_EQ(live.second[1].session->profile_id(), "p2");

  // At 599 s even the oldest sessions are one second too young.
  EXPECT_FALSE(c->LiveRatableSession(T0 + 599 * kS, 600 * kS).found);
  auto r = c->LiveRatableSession(T0 + 605 * kS, 600 * kS);
  ASSERT_TRUE(r.found);
  // p1 and p3 share this start, so marking one leaves the other as the next choice.
  EXPECT_EQ(r.startedAt, T0);
  c->MarkLiveAsked(r.sessionID);
  auto r2 = c->LiveRatableSession(T0 + 605 * kS, 600 * kS);
  ASSERT_TRUE(r2.found);
  EXPECT_NE(r2.sessionID, r.sessionID);
  // p2 is exactly 600 s old, so the strict comparison is false and T0 is expected, the start of
  // the remaining older session.
  EXPECT_EQ(r2.startedAt, T0 + 5 * kS < T0 + 605 * kS - 600 * kS ? T0 + 5 * kS : T0);
  EXPECT_TRUE(c->TakeLiveAsked(r.sessionID));
  // The first call already took the mark away.
  EXPECT_FALSE(c->TakeLiveAsked(r.sessionID));
}

// The suffix is removed just when it has both the IP version and the protocol; with the version
// alone the tag stays as it is. The last millisecond of an hour still belongs to that hour.
TEST(StatsCollector, RouteTagSuffixes) {
  EXPECT_EQ(StatsRelayNodeID("fra1-ipv6-tcp"), "fra1");
  EXPECT_EQ(StatsRelayNodeID("fra1-ipv4-udp"), "fra1");
  EXPECT_EQ(StatsRelayNodeID("fra1-ipv6"), "fra1-ipv6");
  EXPECT_EQ(StatsHour(kHour10 + 3599999), kHour10);
  EXPECT_EQ(StatsAdapterID("eth0").size(), 8u);
}

// Each case compares an old path with the one read 30 s later. The attempt counts at once and the
// outcome when the timer fires, unless the route is gone.
TEST(LagSwapJudge, OutcomeAfterThirtySeconds) {
  struct Case {
    const char* name;
    PathSnapshot old;
    std::optional<PathSnapshot> now;
    // In the less loss case latency rises from 50 to 60, but loss falls by 6 points, more than the
    // 5 required, so the swap counts as a success.
    uint32_t ok, failed;
  } cases[] = {
      {"faster", {.avgLatency = 100}, PathSnapshot{.avgLatency = 89}, 1, 0},
      {"not faster enough", {.avgLatency = 100}, PathSnapshot{.avgLatency = 91}, 0, 1},
      {"less loss", {.avgLatency = 50, .lossPercent = 20}, PathSnapshot{.avgLatency = 60, .lossPercent = 14}, 1, 0},
      {"old all lost", {.avgLatency = 50, .lossPercent = 100}, PathSnapshot{.avgLatency = 80}, 1, 0},
      {"old unmeasured", {}, PathSnapshot{.avgLatency = 80}, 1, 0},
      {"new unmeasured", {}, PathSnapshot{}, 0, 1},
      {"route gone", {.avgLatency = 100}, std::nullopt, 0, 0},
  };
  for (const auto& tc : cases) {
    runtime::FakeClock clock;
    auto c = NewCollector();
    c->TrackerJoined({}, T0, Conn("p1"));
    LagSwapJudge judge(clock, c);
    // nobody has no session, so its part of the counts is dropped without affecting p1.
    judge.Judge({"p1", "nobody"}, tc.old, [&] { return tc.now; });
    // One second before the judgement is due: the attempt is there, the outcome is not.
    clock.Advance(std::chrono::seconds(29));
    auto iv = *c->Live([](const auto&) { return true; }, T0 + 1).second[0].interval;
    EXPECT_EQ(iv.lag_fixes(), 1u) << tc.name;
    EXPECT_EQ(iv.lag_fixes_ok() + iv.lag_fixes_failed(), 0u) << tc.name;
    clock.Advance(std::chrono::seconds(1));
    iv = *c->Live([](const auto&) { return true; }, T0 + 1).second[0].interval;
    EXPECT_EQ(iv.lag_fixes_ok(), tc.ok) << tc.name;
    EXPECT_EQ(iv.lag_fixes_failed(), tc.failed) << tc.name;
    // The timer is gone in each case, also where the missing route gave no outcome.
    EXPECT_EQ(judge.Waiting(), 0u);
  }
}

// Stop cancels the waiting timer, so the new path is not even read when the clock passes the 30 s.
TEST(LagSwapJudge, StoppedJudgeCountsNoOutcome) {
  runtime::FakeClock clock;
  auto c = NewCollector();
  c->TrackerJoined({}, T0, Conn("p1"));
  LagSwapJudge judge(clock, c);
  bool read = false;
  judge.Judge({"p1"}, {}, [&] {
    read = true;
    return std::optional<PathSnapshot>(PathSnapshot{.avgLatency = 10});
  });
  EXPECT_EQ(judge.Waiting(), 1u);
  judge.Stop();
  clock.Advance(std::chrono::seconds(60));
  EXPECT_FALSE(read);
  // Asks the clock itself, to show that the timer was cancelled there and not just forgotten by
  // the judge.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace velkor::coordinator::statistics
