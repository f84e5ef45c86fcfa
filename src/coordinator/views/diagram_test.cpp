/*
 * Checks how the profile diagram picks, ranks and estimates routes, pinning each threshold with
 * values on either side of it. The plain functions get hand-built routes and must return an exact
 * order or set. The builder tests follow the real data path: a FakeWorld supplies profiles, relay
 * routes and round trips through ViewHooks, probes are ingested into a RouteChartStore, and
 * DiagramBuilder joins the two. Order matters there: candidates pass through FillDiagramHops
 * before DiagramRoute reads them, and the store's mutex is held while a diagram or route is built.
 * World values may change after the hooks are made, and the builder is expected to see the new
 * ones.
 */
#include "coordinator/views/diagram.h"

#include <gtest/gtest.h>

#include "coordinator/views/testing.h"
#include "runtime/clock.h"

namespace velkor::coordinator::views {
namespace {

using namespace testing;

// Cuts the path at each "->" and makes one hop per piece, so Hops and PathKey cannot disagree:
// "a->b" gives hops a and b. A latency of 0 makes the route an unmeasured one.
adapter::DiagramRoute R(std::string iface, std::string net, std::string path, int32_t latency, float loss = 0) {
  adapter::DiagramRoute r;
  r.Iface = std::move(iface);
  r.Network = std::move(net);
  r.PathKey = path;
  r.Latency = latency;
  r.PacketLoss = loss;
  size_t start = 0;
  for (;;) {
    size_t at = path.find("->", start);
    // On the last piece find returns npos, and substr with npos takes the rest of the string. The
    // break must come after the push, or the final hop would be lost.
    r.Hops.push_back({path.substr(start, at == std::string::npos ? at : at - start), "", 0});
    if (at == std::string::npos) break;
    start = at + 2;
  }
  return r;
}

// Keeps rank order and drops interface and network, so a comparison checks the sequence as well as
// the selection.
std::vector<std::string> Paths(const Ranked& r) {
  std::vector<std::string> out;
  for (const auto& x : r.routes) out.push_back(x.PathKey);
  return out;
}

TEST(TopConnection, PinStickinessAndSwitch) {
  // A challenger must reach both bounds, and both are inclusive. 12,400 against 10,000 is 2,400
  // more but 1.24 times, so it fails; 12,500 is exactly 1.25 times and wins. 2,900 against 1,000
  // is 2.9 times but just 1,900 more, so it fails; 3,048 is exactly 2,048 more and wins.
  struct Case {
    const char* name;
    int64_t prev_speed, new_speed;
    const char* want;
  } cases[] = {
      {"below 1.25 times", 10'000, 12'400, "prev"},
      {"at 1.25 times", 10'000, 12'500, "new"},
      {"less than 2048 more", 1'000, 2'900, "prev"},
      {"both hold", 1'000, 3'048, "new"},
  };
  auto relay = std::make_shared<data::RelayRoute>();
  relay->set_tag("r1-ipv4-udp");
  for (const auto& c : cases) {
    std::vector<ProfileConn> conns{RelayConn("prev", 1, c.prev_speed, relay), RelayConn("new", 2, c.new_speed, relay)};
    const ProfileConn* got = PickTopConnection(conns, "", "prev");
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(got->id, c.want) << c.name;
  }
  // Relay-carried first, whatever the speed; a pin wins.
  std::vector<ProfileConn> conns{RelayConn("direct", 1, 90'000, nullptr), RelayConn("relay", 2, 10, relay)};
  EXPECT_EQ(PickTopConnection(conns, "", "")->id, "relay");
  EXPECT_EQ(PickTopConnection(conns, "direct", "")->id, "direct");
  EXPECT_EQ(PickTopConnection({}, "", ""), nullptr);

  // A pin that matches nothing falls back and leaves topID alone.
  DiagramState ds;
  ds.pinned = "gone";
  ds.topID = "old";
  EXPECT_EQ(TopConnection(ds, conns)->id, "relay");
  EXPECT_EQ(ds.topID, "old");
  // With the pin gone the choice is automatic again, so it is now written over "old", which names
  // no connection in the list.
  ds.pinned.clear();
  TopConnection(ds, conns);
  EXPECT_EQ(ds.topID, "relay");
}

TEST(DiagramCands, PlannedNetworksAndAppend) {
  data::ProfileState udp_only;
  udp_only.set_udp_connections(2);
  udp_only.set_tcp_connections(0);
  data::ProfileState both;
  both.set_udp_connections(1);
  both.set_tcp_connections(1);
  // A route_connections count overrides the per-protocol counts: despite the one UDP connection,
  // the fallback network is returned. The fallback also applies when the counts are zero or the
  // state is null, and it is passed through even when empty.
  data::ProfileState unified;
  unified.set_route_connections(2);
  unified.set_udp_connections(1);
  data::ProfileState zero;
  zero.set_udp_connections(0);
  EXPECT_EQ(PlannedLegNetworks(&udp_only, "tcp"), std::vector<std::string>{"udp"});
  EXPECT_EQ(PlannedLegNetworks(&both, "tcp"), (std::vector<std::string>{"udp", "tcp"}));
  EXPECT_EQ(PlannedLegNetworks(&unified, "tcp"), std::vector<std::string>{"tcp"});
  EXPECT_EQ(PlannedLegNetworks(&zero, "tcp"), std::vector<std::string>{"tcp"});
  EXPECT_EQ(PlannedLegNetworks(nullptr, ""), std::vector<std::string>{""});

  std::vector<DiagramCand> cands;
  std::set<std::string> seen;
  auto tcp_only = FakeWorld::Path({"1.1.1.1", "2.2.2.2"});
  tcp_only->set_udp_available(false);
  tcp_only->set_tcp_available(true);
  // With no network given, it is taken from what the path offers, not from the tag: the tag ends
  // in udp, yet the candidate becomes tcp. That is why the next call is a duplicate. An explicit
  // udp is accepted further down although the path is marked as not available over UDP.
  AppendDiagramCand(cands, seen, "r-ipv4-udp", "", tcp_only);
  AppendDiagramCand(cands, seen, "r-ipv4-udp", "tcp", tcp_only);  // same network and path: once
  AppendDiagramCand(cands, seen, "r-ipv4-udp", "udp", tcp_only);
  AppendDiagramCand(cands, seen, "r-ipv4-udp", "udp", std::make_shared<data::NodeRoute>());  // no path
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].network, "tcp");
  EXPECT_EQ(cands[0].pathKey, "1.1.1.1->2.2.2.2");
  EXPECT_EQ(cands[1].network, "udp");

  auto r = NodeRouteFromPathKey("a->b->c");
  ASSERT_EQ(r->hops_size(), 3);
  EXPECT_EQ(r->hops(2).ip(), "c");
  // An empty key still yields one hop, so this is not the exact inverse of NodeRoutePathKey, which
  // gives an empty key for a route without hops.
  EXPECT_EQ(NodeRouteFromPathKey("")->hops_size(), 1);
  EXPECT_EQ(RelayNodeIDOfTag("relay-ipv4-udp"), "relay");
  EXPECT_EQ(RelayNodeIDOfTag("relay-ipv6-tcp"), "relay");
  // A tag without family and network ending comes back unchanged, so a bare node ID can be passed
  // where a tag is expected.
  EXPECT_EQ(RelayNodeIDOfTag("relay"), "relay");
}

TEST(DiagramCands, TwoConnectionsOnOneRelayGiveEachPathOncePerNetwork) {
  FakeWorld w;
  auto& rr =
      w.AddRelayRoute("r-ipv4-udp", {FakeWorld::Path({"1.1.1.1", "9.9.9.9"}, 40), FakeWorld::Path({"9.9.9.9"}, 30)});
  Ref<data::RelayRoute> ref = w.relayRoutes["r-ipv4-udp"];
  (void)rr;
  auto& st = w.State("p");
  st.set_udp_connections(2);
  st.set_tcp_connections(0);
  ViewHooks hooks = w.Hooks();
  runtime::FakeClock clock;
  charts::RouteChartStore store(clock);
  DiagramBuilder b(hooks, store);
  // The second connection runs over TCP, but the profile plans UDP legs alone, so the planned
  // networks decide and both candidates are udp. Two connections sharing a relay with two paths
  // still give two candidates, not four.
  std::vector<ProfileConn> conns{RelayConn("a", 1, 5, ref), RelayConn("b", 2, 5, ref, "tcp")};
  auto planned = b.DiagramCandidates(conns, &conns[0], &st);
  ASSERT_EQ(planned.cands.size(), 2u);
  for (const auto& c : planned.cands) EXPECT_EQ(c.network, "udp");
  EXPECT_EQ(planned.tag, "r-ipv4-udp");
  EXPECT_FALSE(planned.guessed);

  // Without connections the best relay is guessed from the relay routes.
  w.AddNode("r", "9.9.9.9", "DE", "Berlin");
  auto guessed = b.DiagramCandidates({}, nullptr, &st);
  EXPECT_TRUE(guessed.guessed);
  // A guess carries the bare node ID as its tag, while a connection gives the full route tag.
  EXPECT_EQ(guessed.tag, "r");
  EXPECT_EQ(guessed.cands.size(), 2u);
  // Direct routing: nothing guessed, a direct preview.
  st.set_mode(data::ROUTING_MODE_DIRECT);
  EXPECT_TRUE(b.DiagramCandidates({}, nullptr, &st).cands.empty());
  EXPECT_TRUE(b.DiagramPreview(&st, {"eth0"})->Direct);
}

TEST(RankDiagramRoutes, StickyOrderAndDisplacement) {
  auto A = R("eth0", "udp", "A", 100);
  auto B = R("eth0", "udp", "B", 97);
  auto C = R("eth0", "udp", "C", 90);
  std::string ka = DiagramRouteKey(A), kb = DiagramRouteKey(B);
  // B 3 ms faster than A: [A, B] stays.
  EXPECT_EQ(Paths(RankDiagramRoutes({A, B}, {ka, kb}, 2, false, false)), (std::vector<std::string>{"A", "B"}));
  // C at 90 ms: A (10 ms and 10 % slower) gives way; B shown before leads.
  EXPECT_EQ(Paths(RankDiagramRoutes({A, B, C}, {ka, kb}, 2, false, false)), (std::vector<std::string>{"B", "C"}));
  // C at 96 ms: 4 ms is not enough.
  auto C96 = R("eth0", "udp", "C", 96);
  EXPECT_EQ(Paths(RankDiagramRoutes({A, C96}, {ka}, 1, false, false)), std::vector<std::string>{"A"});
  // An unmeasured previous route yields to a measured one; an unmeasured
  // candidate never displaces.
  auto U = R("eth0", "udp", "U", 0);
  // keep_unmeasured is true so that U really competes for the single place. With false it would be
  // dropped beside the measured C, and displacement would not be tested.
  EXPECT_EQ(Paths(RankDiagramRoutes({U, C}, {DiagramRouteKey(U)}, 1, false, true)), std::vector<std::string>{"C"});
  // By key alone U would come before U2, so U2 in front shows that the earlier choice was held.
  auto U2 = R("eth0", "udp", "U2", 0);
  EXPECT_EQ(Paths(RankDiagramRoutes({U, U2}, {DiagramRouteKey(U2)}, 1, false, true)),
            std::vector<std::string>{"U2"});
  // Measured routes only unless kept; with none measured all are ranked by key.
  EXPECT_EQ(Paths(RankDiagramRoutes({U, C}, {}, 2, false, false)), std::vector<std::string>{"C"});
  EXPECT_EQ(Paths(RankDiagramRoutes({U2, U}, {}, 2, false, false)), (std::vector<std::string>{"U", "U2"}));
  // Equal latency: key order on one network, UDP first across networks.
  auto T = R("eth0", "tcp", "A", 50), Ud = R("eth0", "udp", "Z", 50);
  EXPECT_EQ(RankDiagramRoutes({T, Ud}, {}, 2, false, false).routes[0].Network, "udp");
  // By path: one path once, one entry per interface.
  auto P1 = R("eth0", "udp", "1.1.1.1->9.9.9.9", 40), P2 = R("wlan0", "udp", "1.1.1.1->9.9.9.9", 41);
  auto P3 = R("eth0", "udp", "1.1.1.1->8.8.8.8", 42);
  // P1 takes the single place: P2 repeats its path on another interface, and P3 has a new path but
  // the same interface. The count of 3 is therefore not reached.
  EXPECT_EQ(RankDiagramRoutes({P1, P2, P3}, {}, 3, true, false).routes.size(), 1u);
}

TEST(RankWithSplit, PerProtocolQuotas) {
  data::ProfileState st;
  st.set_udp_connections(1);
  st.set_tcp_connections(1);
  std::vector<adapter::DiagramRoute> routes;
  for (int i = 0; i < 3; i++) {
    routes.push_back(R("eth0", "udp", "u" + std::to_string(i), 10 + i));
    routes.push_back(R("eth0", "tcp", "t" + std::to_string(i), 20 + i));
  }
  DiagramState ds;
  // The limit of 8 is not what cuts here. The quota of 2 per network drops u2 and t2, and the UDP
  // group stands ahead of the TCP group.
  Ranked r = RankWithSplit(ds, routes, &st, 8, 2, "#best", false, false);
  EXPECT_EQ(Paths(r), (std::vector<std::string>{"u0", "u1", "t0", "t1"}));
  // The order is remembered per label and network, so the next call can stay close to it. The call
  // below uses another label and thus starts without a remembered order.
  EXPECT_EQ(ds.ifaceOrd["#best#udp"].size(), 2u);
  EXPECT_EQ(RankWithSplit(ds, routes, &st, 3, 2, "#cap", false, false).routes.size(), 3u);
  // Fill tops up with by-path fillers that are not yet shown.
  Ranked one = RankWithSplit(ds, {routes[0]}, nullptr, 3, 1, "eth0", false, false);
  // u0 is offered again and skipped, so the result ends at two routes although the limit is 3.
  Ranked filled = FillDiagram(ds, one, 3, {routes[0], R("eth0", "udp", "f", 70)}, "eth0");
  EXPECT_EQ(Paths(filled), (std::vector<std::string>{"u0", "f"}));
}

TEST(SpreadDiagramRoutes, MultiHopOnceAndPass2Reuse) {
  auto long1 = R("eth0", "udp", "1.0.0.1->2.0.0.2->3.0.0.3", 10);
  auto long2 = R("wlan0", "udp", "1.0.0.9->2.0.0.2->3.0.0.3", 11);
  auto a = R("eth0", "udp", "4.0.0.4->3.0.0.3", 20);
  auto a_w = R("wlan0", "udp", "4.0.0.4->3.0.0.3", 21);
  // Two routes fit per interface. long1 and a fill eth0. long2 differs from long1 in both
  // interface and first hop, so it is refused purely for being a second three-hop route, which
  // leaves wlan0 empty for the reuse of a's path.
  std::set<std::string> got = SpreadDiagramRoutes({long1, long2, a, a_w}, nullptr, 2, {});
  EXPECT_TRUE(got.count(DiagramRouteKey(long1)));
  EXPECT_FALSE(got.count(DiagramRouteKey(long2)));  // one route of three hops in all
  EXPECT_TRUE(got.count(DiagramRouteKey(a)));
  // wlan0 has room and no other path: the same path goes there in pass 2.
  EXPECT_TRUE(got.count(DiagramRouteKey(a_w)));
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(SpreadDiagramRoutes({}, nullptr, 2, {}).empty());
  // A route spread last time wins a near-tie.
  auto b = R("eth0", "udp", "5.0.0.5->3.0.0.3", 18);
  // One place is left for two routes: b is 2 ms faster at 18 against 20, but a was spread before
  // and keeps it.
  auto prev = SpreadDiagramRoutes({a, b}, nullptr, 1, {DiagramRouteKey(a)});
  EXPECT_TRUE(prev.count(DiagramRouteKey(a)));
}

TEST(DiagramEstimate, NotesBestAndHopPing) {
  auto e = DiagramEstimate({});
  EXPECT_EQ(e.Best, -1);
  // Routes this lossy give no best, so Best stays -1 as for an empty list. The loss reported is
  // the lower of the two, 95.
  auto lossy = DiagramEstimate({R("eth0", "udp", "a", 50, 97), R("eth0", "udp", "b", 40, 95)});
  EXPECT_EQ(lossy.Best, -1);
  EXPECT_FLOAT_EQ(lossy.Loss, 95);
  EXPECT_EQ(lossy.Note, "loss");
  auto tcp = R("eth0", "tcp", "t", 80, 1);
  auto fast = R("eth0", "udp", "u", 30);
  // Best is an index into the list passed in. The note is lag even though the best route has no
  // loss, and one UDP route is enough to make TcpOnly false.
  auto with_tcp = DiagramEstimate({fast, tcp});
  EXPECT_EQ(with_tcp.Best, 0);
  EXPECT_EQ(with_tcp.Note, "lag");
  EXPECT_FALSE(with_tcp.TcpOnly);
  auto loss = DiagramEstimate({R("eth0", "udp", "u", 30, 2)});
  EXPECT_EQ(loss.Note, "loss");
  auto lag = R("eth0", "udp", "u", 80);
  lag.Avg = 50;
  EXPECT_EQ(DiagramEstimate({lag}).Note, "lag");
  lag.Avg = 60;  // 80 < 1.3 * 60
  EXPECT_EQ(DiagramEstimate({lag}).Note, "");
  auto hop = R("eth0", "udp", "a->b", 60);
  // A hop slower than the whole route raises the ping above the route's own latency: 60 for the
  // route and 100 for the hop give 85.
  hop.Hops[1].Latency = 100;
  EXPECT_EQ(DiagramEstimate({hop}).Ping, 85);
  EXPECT_TRUE(DiagramEstimate({tcp}).TcpOnly);
}

struct BuilderFixture : ::testing::Test {
  runtime::FakeClock clock;
  FakeWorld w;
  ViewHooks hooks;
  std::unique_ptr<charts::RouteChartStore> store;
  int64_t now = T0;
  void SetUp() override {
    hooks = w.Hooks(&clock);
    store = std::make_unique<charts::RouteChartStore>(clock);
    w.AddNode("entry", "1.1.1.1", "DE", "Frankfurt", false);
    w.AddNode("relay", "9.9.9.9", "NL", "Amsterdam");
  }
  // Derives the route from the path key so the two match. The hop data and rest are left unset, so
  // FillDiagramHops has to run on the candidate before DiagramRoute.
  DiagramCand Cand(std::string path, std::string net = "udp", std::string iface = "") {
    DiagramCand c;
    c.tag = "relay-ipv4-udp";
    c.network = std::move(net);
    c.pathKey = path;
    c.route = NodeRouteFromPathKey(path);
    c.iface = std::move(iface);
    return c;
  }
};

TEST_F(BuilderFixture, SeriesFreshnessAndEntryRTT) {
  DiagramBuilder b(hooks, *store);
  store->IngestRouteChartProbes("relay-ipv4-udp", {Probe("eth0", "udp", "9.9.9.9", 42)}, now);
  auto one = Cand("9.9.9.9");
  std::vector<DiagramCand> cands{one};
  b.FillDiagramHops(cands);
  std::lock_guard lock(store->mu);
  EXPECT_EQ(b.DiagramRoute("eth0", 0, now + 10'000, cands[0]).Latency, 42);
  EXPECT_EQ(b.DiagramRoute("eth0", 0, now + 10'000, cands[0]).Hops[0].Latency, 42);
  // The freshness limit is inclusive: at 10,000 ms the series still counts, one millisecond later
  // it does not. Unmeasured shows as 0 on a route but as -1 on a hop.
  auto stale = b.DiagramRoute("eth0", 0, now + 10'001, cands[0]);
  EXPECT_EQ(stale.Latency, 0);
  EXPECT_EQ(stale.Hops[0].Latency, -1);

  // The range is tested on the raw round trip, before rounding: 499.9 is accepted and then becomes
  // 500, while a raw 500 is refused. The two-hop route adds the 15 ms leg between the nodes, so 20
  // gives 35 and 499.9 gives 515.
  struct Case {
    float rtt;
    int32_t one_hop, two_hop;
  } cases[] = {{19.9f, 0, 0}, {20, 20, 35}, {499.9f, 500, 515}, {500, 0, 0}};
  w.legPings["1.1.1.1->9.9.9.9"] = 15;
  for (const auto& c : cases) {
    // The round trip is looked up for the first hop's node, so both are set: the one-hop route
    // enters at relay, the two-hop route at entry. No probes exist for wlan0, which forces the
    // estimate.
    w.entryRTT["wlan0|relay|ipv4|udp"] = c.rtt;
    w.entryRTT["wlan0|entry|ipv4|udp"] = c.rtt;
    std::vector<DiagramCand> cs{Cand("9.9.9.9"), Cand("1.1.1.1->9.9.9.9")};
    b.FillDiagramHops(cs);
    EXPECT_EQ(cs[1].rest, 15);
    EXPECT_EQ(b.DiagramRoute("wlan0", 0, now, cs[0]).Latency, c.one_hop) << c.rtt;
    EXPECT_EQ(b.DiagramRoute("wlan0", 0, now, cs[1]).Latency, c.two_hop) << c.rtt;
  }
}

TEST_F(BuilderFixture, EntryHopFromFreshProtocolProbe) {
  DiagramBuilder b(hooks, *store);
  w.legPings["1.1.1.1->9.9.9.9"] = 50;
  w.entryRTT["eth0|entry|ipv4|udp"] = 27;
  w.fresh = true;
  // The entry hop is the end-to-end time less the 50 ms leg. 80 leaves 30, which is shown; 65
  // leaves 15, which is not used, and the entry round trip of 27 takes its place.
  for (auto [end_to_end, entry] : {std::pair{80, 30}, std::pair{65, 27}}) {
    store->IngestRouteChartProbes("relay-ipv4-udp",
                                  {Probe("eth0", "udp", "1.1.1.1->9.9.9.9", static_cast<float>(end_to_end))}, now);
    std::vector<DiagramCand> cs{Cand("1.1.1.1->9.9.9.9")};
    b.FillDiagramHops(cs);
    std::lock_guard lock(store->mu);
    auto r = b.DiagramRoute("eth0", 0, now, cs[0]);
    EXPECT_EQ(r.Latency, end_to_end);
    EXPECT_EQ(r.Hops[0].Latency, entry) << end_to_end;
    // Moves past the 10-second freshness limit, as the second pass expects a plain 65 with no
    // trace of the earlier 80.
    now += 20'000;
  }
  w.entryRTT.clear();
  std::vector<DiagramCand> cs{Cand("1.1.1.1->9.9.9.9")};
  b.FillDiagramHops(cs);
  std::lock_guard lock(store->mu);
  // The loop left now 20,000 ms after the last probe, so the series is 120,000 ms old here. With
  // the round trips cleared too, the known leg alone cannot give the entry hop a value.
  EXPECT_EQ(b.DiagramRoute("eth0", 0, now + 100'000, cs[0]).Hops[0].Latency, -1);
}

TEST_F(BuilderFixture, ProfileDiagramCapsBackupsAndShow) {
  auto& p = w.AddProfile("p", 2);
  w.ifaces["p"] = {"eth0", "wlan0", "usb0"};
  w.AddRelayRoute("relay-ipv4-udp", {FakeWorld::Path({"9.9.9.9"}), FakeWorld::Path({"1.1.1.1", "9.9.9.9"})});
  Ref<data::RelayRoute> rr = w.relayRoutes["relay-ipv4-udp"];
  std::vector<ProfileConn> conns{RelayConn("c1", 1, 100, rr)};
  DiagramBuilder b(hooks, *store);
  charts::ProfileChartWatch watch;
  {
    // This lock ends with the inner block, so the lock_guard further down does not try to take a
    // mutex the thread already holds.
    std::lock_guard lock(store->mu);
    auto d = b.ProfileDiagram(&p, nullptr, conns, 2, watch, now, &conns[0], {});
    EXPECT_TRUE(d.Show);
    // Three interfaces with up to two routes each could show six, but the cap is 4.
    EXPECT_EQ(d.RouteCap, 4);
    EXPECT_EQ(d.PrimaryRelayID, "relay");
    EXPECT_EQ(d.TopConnectionID, "c1");
    EXPECT_FALSE(d.Idle);
    for (const auto& i : d.Interfaces) EXPECT_LE(i.View.Routes.size(), 2u);
    // The profile keeps this single interface for the rest of the test, including the live legs.
    w.ifaces["p"] = {"eth0"};
    EXPECT_EQ(b.ProfileDiagram(&p, nullptr, conns, 1, watch, now, &conns[0], {}).RouteCap, 1);
    // Without the flags, or with another action: nothing.
    auto plain = p;
    // plain is a copy, so p keeps its flags for the later diagram.
    plain.set_flags(0);
    EXPECT_FALSE(b.ProfileDiagram(&plain, nullptr, conns, 2, watch, now, nullptr, {}).Show);
    // The flags are put back so that the route action is the only reason left for showing nothing.
    plain.set_flags(2);
    plain.set_route_action("direct");
    EXPECT_FALSE(b.ProfileDiagram(&plain, nullptr, conns, 2, watch, now, nullptr, {}).Show);
    EXPECT_FALSE(b.ProfileDiagram(nullptr, nullptr, conns, 2, watch, now, nullptr, {}).Show);
  }

  // Live legs: planned paths at 30 % loss are no backups; a three-hop
  // planned path is never a filler; five live legs fill the best view.
  for (int i = 0; i < 10; i++) {  // 30 % of the one-hop path's probes lost
    // A probe value of 0 counts as lost, so three in ten give the one-hop path its 30 %. The times
    // run from now - 5,000 to now - 500, which keeps both series fresh.
    store->IngestRouteChartProbes(
        "relay-ipv4-udp",
        {Probe("eth0", "udp", "9.9.9.9", i < 3 ? 0.f : 40.f), Probe("eth0", "udp", "1.1.1.1->9.9.9.9", 50)},
        now - 5'000 + i * 500);
  }
  std::vector<DiagramCand> live;
  for (int i = 0; i < 5; i++) live.push_back(Cand("7.7.7." + std::to_string(i) + "->9.9.9.9", "udp", "eth0"));
  std::lock_guard lock(store->mu);
  auto d = b.ProfileDiagram(&p, nullptr, conns, 1, watch, now, &conns[0], live);
  EXPECT_EQ(d.RouteCap, 1);
  EXPECT_EQ(d.Best.Routes.size(), 5u);
  EXPECT_EQ(d.Backups.Count, 1);
  EXPECT_EQ(d.Backups.Ping, 50);
  // The best view is remembered in the watch under the empty key, apart from any interface name.
  EXPECT_EQ(watch.diagram.shown[""].size(), 5u);
}

TEST_F(BuilderFixture, PreviewAndInterfaces) {
  DiagramBuilder b(hooks, *store);
  auto& st = w.State("p");
  st.add_network_interfaces("-");
  st.add_network_interfaces("*");
  // Replacing the hook after the builder was made still works because the builder keeps a
  // reference to hooks, not a copy.
  hooks.default_interface = [] { return std::string("eth9"); };
  {
    std::lock_guard lock(store->mu);
    // "-" and "*" do not count as interface names, so the default interface is used. One real
    // name, added next, is enough to push the default out.
    EXPECT_EQ(b.DiagramInterfaces({}, &st), std::vector<std::string>{"eth9"});
    st.add_network_interfaces("wlan0");
    EXPECT_EQ(b.DiagramInterfaces({}, &st), std::vector<std::string>{"wlan0"});
  }
  // 500 lies just outside the believed range, so eth0 alone gives 0, and once wlan0 is added its
  // 30 is used and eth0 is ignored.
  w.entryRTT["eth0|relay|ipv4|udp"] = 500;
  EXPECT_EQ(b.PreviewEntryRTT("relay", {"eth0"}), 0);
  w.entryRTT["wlan0|relay|ipv4|udp"] = 30;
  EXPECT_EQ(b.PreviewEntryRTT("relay", {"eth0", "wlan0"}), 30);
  auto prev = b.DiagramPreview(&st, {"eth0"});
  EXPECT_EQ(prev->RelayNodeID, "relay");
}

}  // namespace
}  // namespace velkor::coordinator::views
