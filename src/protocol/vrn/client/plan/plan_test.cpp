/*
 * Checks the planning rules on plain values, without dialing a leg. Routes and legs are built from
 * address texts, and a scripted coordinator supplies route tables, scores and limits where a rule
 * asks for them. Planners built without one show the defaults that session data alone gives.
 * Results are mostly compared as path key texts, so a change to the key format shows up in many
 * tests here besides the one for the keys.
 */
#include "protocol/vrn/client/plan/plan.h"

#include <gtest/gtest.h>

#include "data/records.h"
#include "protocol/vrn/client/plan/testing.h"

namespace velkor::protocol::vrn::client::plan {
namespace {

using common::metadata::ParseSocksaddr;
using testing::FakeCoordinator;
using testing::Keys;
using testing::Ref;
using testing::Relay;

// Builds a leg from address texts alone. It has no connection or writer, and its id stays 0, so it
// suits only functions that compare addresses, transport, interface and slot. The hops are those
// after the entry, except that a one-hop leg names its entry again as its only hop.
relayPath Leg(std::string entry, std::vector<std::string> hops, bool tcp, std::string iface = "eth0", int slot = 0) {
  relayPath l;
  l.entry = ParseSocksaddr(entry);
  for (auto& h : hops) l.hops.push_back(ParseSocksaddr(h));
  l.isTCP = tcp;
  l.iface = std::move(iface);
  l.slot = slot;
  return l;
}

TEST(PlanKeys, Texts) {
  auto twoHop = Ref({"198.51.100.4", "203.0.113.9"});
  EXPECT_EQ(nodeRoutePathKey(twoHop), "198.51.100.4->203.0.113.9");
  EXPECT_EQ(nodeRoutePathKey(Ref({})), "");
  // An empty hop text keeps its place between the arrows, so the number of separators still tells
  // the number of hops.
  EXPECT_EQ(nodeRoutePathKey(Ref({"a", "", "c"})), "a->->c");
  EXPECT_EQ(pathKeyFirstHop("198.51.100.4->203.0.113.9"), "198.51.100.4");
  EXPECT_EQ(pathKeyFirstHop("203.0.113.9"), "203.0.113.9");

  auto udp = Leg("198.51.100.4:443", {"203.0.113.9:443"}, false);
  EXPECT_EQ(legPathKey(udp.entry, udp.hops, false), "198.51.100.4->203.0.113.9|udp");
  EXPECT_EQ(legRouteKey(udp), "198.51.100.4->203.0.113.9");
  // A one-hop leg repeats its entry as its hop. The leg path key shows both, while the leg route
  // key folds them into one address and so equals the key of the one-hop route.
  auto oneHop = Leg("203.0.113.9:443", {"203.0.113.9:443"}, true);
  EXPECT_EQ(legPathKey(oneHop.entry, oneHop.hops, true), "203.0.113.9->203.0.113.9|tcp");
  EXPECT_EQ(legRouteKey(oneHop), "203.0.113.9");

  // This key includes the slot and the backup flag, so two legs to one entry stay distinct. The
  // endpoint key below leaves both out and matches any slot on that interface and transport. Both
  // keep the port, unlike the route keys.
  EXPECT_EQ(relayPathKey(ParseSocksaddr("203.0.113.9:443"), true, "eth0", 100, true), "203.0.113.9:443|true|eth0|100|true");
  EXPECT_EQ(relayEndpointKey(ParseSocksaddr("[2001:db8::9]:443"), false, "wlan0"), "[2001:db8::9]:443|false|wlan0");
  EXPECT_EQ(transportPathKey("eth0", true, "203.0.113.9"), "eth0|tcp|203.0.113.9");
}

TEST(PlanSlots, OperationsAndAbsentPlan) {
  relaySessionPlan p;
  // A route without hops has an empty path key, so the slot must stay unbound instead of holding
  // an empty text.
  bindSlot(&p, false, "eth0", 0, Ref({}));
  EXPECT_FALSE(slotPathKey(&p, false, "eth0", 0).second) << "a route without hops binds nothing";
  bindSlot(&p, false, "eth0", 0, Ref({"198.51.100.4", "203.0.113.9"}));
  EXPECT_EQ(slotPathKey(&p, false, "eth0", 0), (std::pair<std::string, bool>("198.51.100.4->203.0.113.9", true)));
  // The transport is part of the slot's identity: binding UDP slot 0 leaves TCP slot 0 on the same
  // interface unbound.
  EXPECT_FALSE(slotPathKey(&p, true, "eth0", 0).second);

  moveStandby(&p, true, "wlan0", kStandbySlot);
  EXPECT_TRUE(standbyMoving(&p, true, "wlan0", kStandbySlot));
  // Taking a move also clears it, so one request is acted on once and the second take answers
  // false.
  EXPECT_TRUE(takeStandbyMove(&p, true, "wlan0", kStandbySlot));
  EXPECT_FALSE(takeStandbyMove(&p, true, "wlan0", kStandbySlot));

  // These three calls have no result to check; it is enough that they return with a null plan.
  bindSlot(nullptr, false, "eth0", 0, Ref({"a"}));
  moveStandby(nullptr, false, "eth0", 0);
  setWorkingNet(nullptr, {"x"});
  EXPECT_FALSE(slotPathKey(nullptr, false, "eth0", 0).second);
  EXPECT_FALSE(takeStandbyMove(nullptr, false, "eth0", 0));
}

TEST(RoutePool, WidensByTagAndKeepsEachPathOnce) {
  auto coord = std::make_shared<FakeCoordinator>();
  // The session's tag is R-ipv4-udp, and routes are gathered by its stem R. R-ipv6-tcp and the
  // bare R belong to it, while Rx-ipv4-udp only shares the first letter and stays out. The entry
  // filed under "other" counts because the tag inside the record matches, not its table key. The
  // repeated two-hop path and the empty route must add nothing.
  coord->Script([](adapter::testing::FakeTable& t) {
    t.relay_routes["R-ipv6-tcp"] = Relay("R-ipv6-tcp", "", {{"2001:db8::1"}, {"198.51.100.4", "203.0.113.9"}});
    t.relay_routes["R"] = Relay("R", "", {{"198.51.100.5", "203.0.113.9"}, {}});
    t.relay_routes["Rx-ipv4-udp"] = Relay("Rx-ipv4-udp", "", {{"192.0.2.1"}});
    t.relay_routes["other"] = Relay("R-ipv4-udp", "", {{"192.0.2.2"}});  // its own tag matches
  });
  adapter::InboundContext md;
  md.RelayRoute = Relay("R-ipv4-udp", "203.0.113.9", {{"203.0.113.9"}, {"198.51.100.4", "203.0.113.9"}});

  relayPlanner withCoord({.coordinator = coord});
  auto keys = Keys(withCoord.expandRelayRoutePool(&md));
  // The session's own two routes must come first in their given order. The order of the added ones
  // is not part of the rule, so only that tail is sorted.
  std::sort(keys.begin() + 2, keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"203.0.113.9", "198.51.100.4->203.0.113.9", "192.0.2.2", "198.51.100.5->203.0.113.9",
                                            "2001:db8::1"}));

  relayPlanner alone({});
  EXPECT_EQ(Keys(alone.expandRelayRoutePool(&md)), (std::vector<std::string>{"203.0.113.9", "198.51.100.4->203.0.113.9"}));
  EXPECT_TRUE(alone.expandRelayRoutePool(nullptr).empty());
  // Without a relay route there is no tag to widen from, so the pool is empty even with a
  // coordinator.
  adapter::InboundContext bare;
  EXPECT_TRUE(withCoord.expandRelayRoutePool(&bare).empty());
}

TEST(RoutePool, DeadEntriesLeaveTheInterface) {
  auto coord = std::make_shared<FakeCoordinator>();
  coord->Script([](adapter::testing::FakeTable& t) {
    t.dead_filter = [](std::string_view, std::string_view, adapter::RefList<data::NodeRoute> r) {
      std::erase_if(r, [](const RouteRef& x) { return x->hops().size() >= 2 && x->hops()[0].ip() == "198.51.100.4"; });
      return r;
    };
  });
  adapter::InboundContext md;
  md.RelayRoute = Relay("R-ipv4-udp", "203.0.113.9", {{"198.51.100.4", "203.0.113.9"}, {"198.51.100.5", "203.0.113.9"}});
  relayPlanner p({.coordinator = coord});
  EXPECT_EQ(Keys(p.routesOnIface(&md, "eth0", p.expandRelayRoutePool(&md))),
            std::vector<std::string>{"198.51.100.5->203.0.113.9"});
}

TEST(LegLimits, PerInterface) {
  // Sets only the fields given, because an absent count and a count of 0 are different inputs.
  auto state = [](std::optional<uint32_t> route, std::optional<uint32_t> tcp, std::optional<uint32_t> udp) {
    auto s = std::make_shared<data::ProfileState>();
    if (route) s->set_route_connections(*route);
    if (tcp) s->set_tcp_connections(*tcp);
    if (udp) s->set_udp_connections(*udp);
    return s;
  };
  // Wanted pairs are TCP, then UDP. Failover without multipath keeps a single leg: 2+1 gives TCP,
  // a tie of 1+1 gives UDP. With the multipath flag 2+3 passes unchanged. A route_connections
  // total is split with the odd leg going to UDP, so 3 becomes 1+2; 7 is held to 2+2 and overrides
  // the separate counts of 5. When nothing is asked for, one UDP leg remains.
  struct Case {
    const char* name;
    uint32_t flags;
    bool coordinator;
    uint32_t tcp, udp;  // the coordinator's effective counts
    std::shared_ptr<data::ProfileState> st;
    std::pair<int, int> want;
  } cases[] = {
      {"failover 2+1", data::PROFILE_PREVENT_DISCONNECT, true, 2, 1, nullptr, {1, 0}},
      {"failover 1+1", data::PROFILE_PREVENT_DISCONNECT, true, 1, 1, nullptr, {0, 1}},
      {"failover 1+0", data::PROFILE_PREVENT_DISCONNECT, true, 1, 0, nullptr, {1, 0}},
      {"failover 0+1", data::PROFILE_PREVENT_DISCONNECT, true, 0, 1, nullptr, {0, 1}},
      {"failover alone", data::PROFILE_PREVENT_DISCONNECT, false, 0, 0, nullptr, {0, 1}},
      {"multipath 2+3", data::PROFILE_MULTIPATH | data::PROFILE_PREVENT_DISCONNECT, true, 2, 3, nullptr, {2, 3}},
      {"coordinator 0+0", 0, true, 0, 0, nullptr, {0, 1}},
      {"route_connections 0", 0, false, 0, 0, state(0, {}, {}), {0, 1}},
      {"route_connections 2", 0, false, 0, 0, state(2, {}, {}), {1, 1}},
      {"route_connections 3", 0, false, 0, 0, state(3, {}, {}), {1, 2}},
      {"route_connections 7", 0, false, 0, 0, state(7, 5, 5), {2, 2}},
      {"own counts", 0, false, 0, 0, state({}, 2, {}), {2, 0}},
      {"neither count", 0, false, 0, 0, state({}, {}, {}), {0, 1}},
      {"no state", 0, false, 0, 0, nullptr, {0, 1}},
  };
  for (const auto& c : cases) {
    auto coord = std::make_shared<FakeCoordinator>();
    coord->Script([&](adapter::testing::FakeTable& t) {
      t.tcp_routes["eth0"] = c.tcp;
      t.udp_routes["eth0"] = c.udp;
    });
    adapter::InboundContext md;
    auto profile = std::make_shared<data::Profile>();
    profile->set_flags(c.flags);
    md.Profile = profile;
    md.ProfileState = c.st;
    // Rows without a coordinator pass null, so the limits must come from the profile state or the
    // defaults.
    relayPlanner p({.coordinator = c.coordinator ? coord : nullptr});
    EXPECT_EQ(p.relayPathLimitsForInterface(&md, "eth0"), c.want) << c.name;
  }
}

TEST(LocalRoutes, WithoutCoordinatorFromTheState) {
  relayPlanner p({});
  adapter::InboundContext md;
  // No state at all allows local routes; a state that is present but does not grant them forbids
  // them.
  EXPECT_TRUE(p.profileAllowsLocalRoutes(&md));
  auto st = std::make_shared<data::ProfileState>();
  md.ProfileState = st;
  EXPECT_FALSE(p.profileAllowsLocalRoutes(&md));
  st->set_allow_local_routes(true);
  EXPECT_TRUE(p.profileAllowsLocalRoutes(&md));
  auto coord = std::make_shared<FakeCoordinator>();
  // The state still allows local routes here, so the false answer shows that the coordinator's
  // word comes first.
  coord->Script([](adapter::testing::FakeTable& t) { t.allow_local_routes = false; });
  coord->preferred->network = "tcp";
  relayPlanner q({.coordinator = coord});
  EXPECT_FALSE(q.profileAllowsLocalRoutes(&md));
  EXPECT_EQ(q.preferredTransportNetwork(st), "tcp");
  EXPECT_EQ(p.preferredTransportNetwork(st), "");
}

TEST(PreferEdgeEntry, Cases) {
  auto one = Ref({"203.0.113.9"});
  auto a = Ref({"198.51.100.4", "203.0.113.9"});
  auto b = Ref({"198.51.100.5", "203.0.113.9"});
  // Shares its entry with the route before it, so avoiding that entry has to rule out both and
  // lead to the last route.
  auto c = Ref({"198.51.100.4", "198.51.100.6", "203.0.113.9"});
  RouteList routes{one, a, c, b};
  std::set<std::string> avoidA{nodeRoutePathKey(a)};
  // Equals no route's full key. Only its first hop matches, which shows that an entry already in
  // use is passed over even when the rest of the path differs.
  std::set<std::string> avoidCFirstHop{"198.51.100.4->x"};
  std::set<std::string> all{nodeRoutePathKey(a), nodeRoutePathKey(b), nodeRoutePathKey(c)};
  struct Case {
    const char* name;
    RouteRef route;
    bool tcp, local;
    const std::set<std::string>* avoid;
    RouteRef want;
  } cases[] = {
      {"udp without local routes", one, false, false, nullptr, one},
      {"udp with local routes", one, false, true, nullptr, a},
      {"tcp takes the first edge", one, true, false, nullptr, a},
      {"tcp avoids a taken key", one, true, false, &avoidA, b},
      {"tcp prefers a fresh entry", one, true, false, &avoidCFirstHop, b},
      {"tcp, every edge taken", one, true, false, &all, one},
      {"an edge route comes back when first", a, true, false, nullptr, a},
      {"an edge route behind a free one", b, true, false, nullptr, a},
      {"absent", nullptr, true, true, nullptr, nullptr},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(preferEdgeEntryRoute(routes, cs.route, cs.tcp, cs.local, cs.avoid), cs.want) << cs.name;
  }
}

TEST(RankedFor, LivePathScores) {
  auto coord = std::make_shared<FakeCoordinator>();
  auto a = Ref({"192.0.2.1"}), b = Ref({"192.0.2.2"}), c = Ref({"192.0.2.3"}), d = Ref({"192.0.2.4"});
  relayPlanner p({.coordinator = coord});
  RouteList routes{a, b, c, d};
  EXPECT_EQ(p.rankedFor("eth0", routes, false), routes) << "nothing measured";
  // Stores the score under both transports, so the UDP and TCP rankings below read the same
  // figures.
  auto score = [&](std::string key, adapter::PathScore s) {
    coord->Script([&](adapter::testing::FakeTable& t) {
      t.scores["eth0|" + key + "|udp"] = s;
      t.scores["eth0|" + key + "|tcp"] = s;
    });
  };
  score("192.0.2.3", {.Score = 50, .Ping = 30});
  score("192.0.2.4", {.Score = 90, .Ping = 0});  // known, not measured
  // Only the third route is measured, so it moves to the front. The fourth has the higher score of
  // 90, but a ping of 0 counts as unmeasured, and it keeps its place behind the other two.
  EXPECT_EQ(p.rankedFor("eth0", routes, false), (RouteList{c, a, b, d}));
  score("192.0.2.2", {.Score = 50, .Ping = 20});
  score("192.0.2.1", {.Score = 70, .Ping = 90});
  // The higher score wins first, 70 before 50, despite its ping of 90. The two routes at 50 are
  // then ordered by ping, 20 before 30, and the unmeasured one stays last.
  EXPECT_EQ(p.rankedFor("eth0", routes, true), (RouteList{a, b, c, d}));
  EXPECT_EQ(p.rankedFor("", routes, true), routes);
  EXPECT_EQ(relayPlanner({}).rankedFor("eth0", routes, true), routes);
}

TEST(RelayHops, FromRoutes) {
  adapter::InboundContext md;
  // A one-hop route gives its own address as the hop. The port comes from the server version and
  // is 0 until one is set.
  EXPECT_EQ(relayHops(Ref({"192.0.2.1"}).get(), &md), std::vector<Socksaddr>{ParseSocksaddr("192.0.2.1:0")});
  auto sv = std::make_shared<data::ServerVersion>();
  sv->set_port(27015);
  md.ServerVersion = sv;
  // With several hops the first is the entry, which is dialed, so only the later ones are listed.
  EXPECT_EQ(relayHops(Ref({"192.0.2.1", "192.0.2.2", "192.0.2.3"}).get(), &md),
            (std::vector<Socksaddr>{ParseSocksaddr("192.0.2.2:27015"), ParseSocksaddr("192.0.2.3:27015")}));
  EXPECT_TRUE(relayHops(Ref({}).get(), &md).empty());
  EXPECT_TRUE(relayHops(nullptr, &md).empty());

  auto spec = relayPathSpecFromRoute(Ref({"198.51.100.4", "203.0.113.9"}), &md, 27015, true, "wlan0", 2, true);
  EXPECT_EQ(spec.entry, ParseSocksaddr("198.51.100.4:27015"));
  EXPECT_EQ(spec.hops, std::vector<Socksaddr>{ParseSocksaddr("203.0.113.9:27015")});
  EXPECT_TRUE(spec.isTCP && spec.backup && !spec.noTwoHop);
  EXPECT_EQ(spec.iface, "wlan0");
  EXPECT_EQ(spec.slot, 2);
}

TEST(RouteFromEntry, PrefersUDPCapable) {
  auto tcpOnly = Ref({"192.0.2.1", "203.0.113.9"}, false);
  auto tcpOnly2 = Ref({"192.0.2.1", "203.0.113.8"}, false);
  auto udp = Ref({"192.0.2.1"}, true);
  auto entry = ParseSocksaddr("192.0.2.1:443");
  // Null and hopless routes are skipped. The match is by address without the port, and the
  // UDP-capable route wins although a TCP-only one stands earlier; with none capable, the first
  // match is taken.
  EXPECT_EQ(routeFromEntry({nullptr, Ref({}), tcpOnly, udp}, entry), udp);
  EXPECT_EQ(routeFromEntry({tcpOnly, tcpOnly2}, entry), tcpOnly);
  EXPECT_EQ(routeFromEntry({udp}, ParseSocksaddr("192.0.2.9:443")), nullptr);
}

TEST(HopUpdates, TwoHopLegsKeepTheirHops) {
  auto B = ParseSocksaddr("192.0.2.2:443"), C = ParseSocksaddr("192.0.2.3:443");
  std::vector<relayPath> legs{Leg("192.0.2.1:443", {"192.0.2.2:443", "192.0.2.3:443"}, false),
                              Leg("192.0.2.1:443", {"192.0.2.3:443"}, false, "wlan0")};
  relayPathSpec keep{.entry = ParseSocksaddr("192.0.2.1:443"), .hops = {C}, .iface = "eth0"};
  relayPathSpec grow{.entry = ParseSocksaddr("192.0.2.1:443"), .hops = {B, C}, .iface = "wlan0"};
  // Only the wlan0 leg changes, hence 1: it grows from one hop to two. The eth0 leg already has
  // two hops, and a planned path with one must not shorten it.
  EXPECT_EQ(applyRelayPathHopsBySpec(legs, {keep, grow}), 1u);
  EXPECT_EQ(legs[0].hops, (std::vector<Socksaddr>{B, C}));
  EXPECT_EQ(legs[1].hops, (std::vector<Socksaddr>{B, C}));

  relayPathSpec otherSlot = grow;
  otherSlot.slot = 3;
  // The hops must differ from what the leg now holds, or the counts below could not tell a missed
  // match from an unchanged leg. This two-hop list may replace another two-hop list.
  otherSlot.hops = {ParseSocksaddr("192.0.2.4:443"), C};
  EXPECT_EQ(applyRelayPathHopsBySpec(legs, {otherSlot}), 0u) << "by-spec matches the slot too";
  EXPECT_EQ(applyRelayPathHopsSameEntryOnly(legs, {otherSlot}), 1u) << "the endpoint key ignores the slot";

  // Hop lists of the plain multipath mode, by entry.
  adapter::InboundContext md;
  auto rr = Relay("R", "", {{"192.0.2.1", "192.0.2.7"}});
  std::vector<std::vector<Socksaddr>> lists{{C}, {C}};
  // Lists and entries pair up by index. The first entry has a route and takes its later hop, with
  // port 0 for want of a server version; the second has none and keeps its list.
  EXPECT_EQ(applyRelayHopRoutes(lists, {ParseSocksaddr("192.0.2.1:0"), ParseSocksaddr("192.0.2.9:0")}, &md, rr.get()), 1u);
  EXPECT_EQ(lists[0], std::vector<Socksaddr>{ParseSocksaddr("192.0.2.7:0")});
  EXPECT_EQ(applyRelayHopRoutes(lists, {}, &md, nullptr), 0u);
}

TEST(RelayRouteKey, WithAndWithoutCoordinator) {
  adapter::InboundContext md;
  md.Network = "udp";
  md.Destination = ParseSocksaddr("game.example.net:3074");
  relayPlanner alone({});
  EXPECT_EQ(alone.relayRouteKey(&md), "") << "no node";
  auto node = std::make_shared<data::Node>();
  node->set_id("relayA");
  md.Node = node;
  // A destination given as a domain name counts as ipv4; only the IPv6 address below changes the
  // family part.
  EXPECT_EQ(alone.relayRouteKey(&md), "relayA-ipv4-udp");
  md.Destination = ParseSocksaddr("[2001:db8::7]:3074");
  md.Network = "tcp";
  EXPECT_EQ(alone.relayRouteKey(&md), "relayA-ipv6-tcp");
  auto coord = std::make_shared<FakeCoordinator>();
  coord->Script([](adapter::testing::FakeTable& t) {
    // Answers with a text of its own shape, so the check shows that the coordinator's tag is used
    // whole and not rebuilt from the node id.
    t.store_tag = [](std::string_view id, const Socksaddr&, std::string_view net) {
      return "store:" + std::string(id) + ":" + std::string(net);
    };
  });
  relayPlanner with({.coordinator = coord});
  EXPECT_EQ(with.relayRouteKey(&md), "store:relayA:tcp");
}

}  // namespace
}  // namespace velkor::protocol::vrn::client::plan
