/*
 * Pins down how probe slots are written into relay routes, first through the single helpers and
 * then through whole propagation rounds. The helper tests feed hand-made slots to one function and
 * check the figures it writes or the slot it picks. The round tests build a fake relay setup whose
 * source callbacks read local maps and record what is published or handed to connections. Stored
 * routes are checked again after a round, since changes may only appear in copies. Expected
 * numbers differ per slot, so a figure in the result tells which slot it came from.
 */
#include "coordinator/freshness/probemetrics.h"

#include <gtest/gtest.h>

#include "coordinator/freshness/testing.h"

namespace velkor::coordinator::freshness {
namespace {

using testing::Keys;
using testing::Route;

// Builds a slot that counts as answered unless a loss of 100 is given. Jitter is fixed at 1, so a
// test that looks at jitter has to set the other side itself, as the live metrics test does with
// 2.
ProbedRouteSlot Slot(std::string path, float ms, std::string net = "udp", std::string iface = "", int32_t score = 0,
                     float loss = 0) {
  ProbedRouteSlot s;
  s.PathKey = std::move(path);
  s.Latency = ms;
  s.Network = std::move(net);
  s.Iface = std::move(iface);
  s.Score = score;
  s.PacketLoss = loss;
  s.Jitter = 1;
  return s;
}

// One latency of 12.5 ends up in three forms: the average keeps the fraction, the minimum drops it
// to 12 and the hop gets 13.
TEST(ProbeSlot, WritesOnlyAnsweredFigures) {
  data::NodeRoute p = testing::Path({{"e"}, 30, 2, 70});
  p.set_max_latency(40);
  applyProbeSlotToNodeRoute(&p, Slot("e", 12.5f, "udp", "", 0));
  EXPECT_FLOAT_EQ(p.avg_latency(), 12.5f);
  EXPECT_EQ(p.min_latency(), 12);
  // The maximum only grows: 12 is below the 40 already there. The fresh path below starts without
  // one and so takes 12.
  EXPECT_EQ(p.max_latency(), 40);
  EXPECT_EQ(p.hops(0).latency(), 13);
  EXPECT_EQ(p.score(), 70);  // a slot score of 0 keeps it
  EXPECT_FLOAT_EQ(p.packet_loss(), 0);

  data::NodeRoute fresh = testing::Path({{"e", "r"}, 0});
  applyProbeSlotToNodeRoute(&fresh, Slot("e->r", 12.5f, "udp", "", 60));
  EXPECT_EQ(fresh.max_latency(), 12);
  EXPECT_EQ(fresh.hops(0).latency(), 0);  // two hops: hop figures untouched
  EXPECT_EQ(fresh.score(), 60);

  // Latency 50 and score 10 would both show if they were written. Full loss means no answer, so
  // the whole slot is dropped, not just its latency.
  applyProbeSlotToNodeRoute(&fresh, Slot("e->r", 50, "udp", "", 10, 100));
  EXPECT_FLOAT_EQ(fresh.avg_latency(), 12.5f);  // 100 % loss keeps the old figures
}

// Each case merges into its own clone of one base route, where both paths start at 50. An expected
// 50 therefore means that no slot was allowed to write that path.
TEST(ProbeSlot, MergeFiltersInterfaceAndNetwork) {
  auto base = Route("r", {{{"a"}, 50}, {{"b"}, 50}});
  struct Case {
    const char* name;
    std::string network, iface;
    std::vector<ProbedRouteSlot> slots;
    float a, b;
  };
  // With two named interfaces and none given, the choice is ambiguous and nothing is written. One
  // named interface plus unnamed slots is no conflict, so 9 beats 10. The network filter compares
  // case as it stands: "TCP" at 6 is passed over for "tcp" at 8. Full loss takes a slot out of the
  // running, so 7 wins over 5.
  const std::vector<Case> cases = {
      {"two interfaces, none given: nothing", "", "", {Slot("a", 10, "udp", "wlan"), Slot("b", 11, "udp", "eth")}, 50, 50},
      {"one interface taken", "", "", {Slot("a", 10, "udp", "wlan"), Slot("a", 9, "udp", "")}, 9, 50},
      {"given interface and unnamed slots", "", "eth",
       {Slot("a", 10, "udp", "wlan"), Slot("a", 20, "udp", "eth"), Slot("b", 30, "", "")}, 20, 30},
      {"tcp takes tcp and unnamed only", "tcp", "",
       {Slot("a", 5, "udp"), Slot("a", 6, "TCP"), Slot("a", 8, "tcp"), Slot("b", 7, "")}, 8, 7},
      {"lowest usable latency wins", "", "", {Slot("a", 5, "udp", "", 0, 100), Slot("a", 9), Slot("a", 7)}, 7, 50},
  };
  for (const auto& c : cases) {
    auto copy = cloneRelayRoute(base.get());
    mergeProbeSlotsIntoRelayRoute(copy.get(), c.network, c.slots, c.iface);
    EXPECT_FLOAT_EQ(copy->routes(0).avg_latency(), c.a) << c.name;
    EXPECT_FLOAT_EQ(copy->routes(1).avg_latency(), c.b) << c.name;
  }
  // The clones were written five times; the base still reads 50, which shows that the copy is deep
  // down to the paths.
  EXPECT_FLOAT_EQ(base->routes(0).avg_latency(), 50);
}

// Walks down the order of choice: the default interface if the slots have it, then the preferred
// one, then the first slot's. "usb" and "lte" are not among the two slots, so the third line falls
// through to "wlan".
TEST(ProbeSlot, PreferredInterface) {
  std::vector<ProbedRouteSlot> two = {Slot("a", 1, "udp", "wlan"), Slot("a", 1, "udp", "eth")};
  EXPECT_EQ(preferredProbeIface(two, "eth", "wlan"), "eth");
  EXPECT_EQ(preferredProbeIface(two, "usb", "eth"), "eth");
  EXPECT_EQ(preferredProbeIface(two, "usb", "lte"), "wlan");
  EXPECT_EQ(preferredProbeIface({Slot("a", 1, "udp", "lte")}, "eth", ""), "lte");
  // A slot without an interface name yields an empty name, even though a default interface is
  // known.
  EXPECT_EQ(preferredProbeIface({Slot("a", 1)}, "eth", ""), "");
}

TEST(ProbeSlot, BestForAConnection) {
  std::vector<ProbedRouteSlot> slots = {Slot("p", 20, "tcp", "eth"), Slot("p", 10, "udp", "wlan"),
                                        Slot("q", 5, "udp", "eth"), Slot("p", 15, "udp", "eth", 0, 100)};
  // A TCP connection takes UDP probes; loss is not looked at.
  EXPECT_FLOAT_EQ(bestLiveProbeForPath(slots, "p", "tcp", "")->Latency, 10);
  // Naming "eth" rules out the 10 ms wlan slot. Of the two left for path "p", UDP at 15 beats TCP
  // at 20, although the UDP slot reports full loss.
  EXPECT_FLOAT_EQ(bestLiveProbeForPath(slots, "p", "tcp", "eth")->Latency, 15);
  // A UDP connection never takes TCP probes.
  EXPECT_FLOAT_EQ(bestLiveProbeForPath({slots[0]}, "p", "udp", "") == nullptr ? 0 : 1, 0);
  // Empty arguments filter nothing, so the lowest latency of all slots wins, here the one for path
  // "q".
  EXPECT_FLOAT_EQ(bestLiveProbeForPath(slots, "", "", "")->Latency, 5);
  EXPECT_EQ(bestLiveProbeForPath(slots, "z", "udp", ""), nullptr);
}

TEST(ProbeSlot, MetricsEqualIgnoresLossAndJitter) {
  auto a = Route("r", {{{"a"}, 10, 0, 50}});
  auto b = cloneRelayRoute(a.get());
  b->mutable_routes(0)->set_packet_loss(30);
  b->mutable_routes(0)->set_jitter(9);
  // The maximum is left out of the comparison too, so a round that only widens the range does not
  // count as a change.
  b->mutable_routes(0)->set_max_latency(99);
  EXPECT_TRUE(relayRouteProbeMetricsEqual(a.get(), b.get()));
  b->mutable_routes(0)->mutable_hops(0)->set_latency(3);
  EXPECT_FALSE(relayRouteProbeMetricsEqual(a.get(), b.get()));
  EXPECT_FALSE(relayRouteProbeMetricsEqual(a.get(), nullptr));
}

// A store, watched routes and connections of one relay "r".
struct World {
  RelayRoutePatch store;
  std::map<std::string, RelayRoutePtr> watched;
  struct Flow {
    RouteFlow flow;
    // Routes and live latencies handed to this connection, in call order; an empty list proves
    // that it was left alone.
    std::vector<RelayRoutePtr> updates;
    std::vector<float> live;
  };
  // Held by pointer because the callbacks keep the address of their Flow, which must stay put
  // while the vector grows.
  std::vector<std::shared_ptr<Flow>> flows;
  std::vector<std::pair<std::string, RelayRoutePatch>> published;
  std::string default_iface, preferred_iface;

  void AddFlow(RelayRoutePtr route, std::string network, std::string iface = "") {
    auto f = std::make_shared<Flow>();
    f->flow.route = std::move(route);
    f->flow.network = std::move(network);
    f->flow.default_interface = std::move(iface);
    // The callbacks capture a plain pointer. Capturing the shared pointer would make the Flow own
    // itself through its own callbacks, and it would never be freed.
    Flow* raw = f.get();
    f->flow.update_relay_route = [raw](RelayRoutePtr r) { raw->updates.push_back(std::move(r)); };
    f->flow.apply_live_probe = [raw](const ProbedRouteSlot& s) { raw->live.push_back(s.Latency); };
    flows.push_back(f);
  }
  // The callbacks capture this World, so it must outlive the sources. The handover callback stays
  // empty, which makes copies for connections run directly.
  ProbeMetricSources Sources() {
    ProbeMetricSources s;
    s.store = [this] { return store; };
    s.watched_route = [this](std::string_view k) -> RelayRoutePtr {
      auto it = watched.find(std::string(k));
      return it == watched.end() ? nullptr : it->second;
    };
    s.each_flow = [this](const std::function<void(const RouteFlow&)>& visit) {
      for (auto& f : flows) visit(f->flow);
    };
    s.default_iface = [this] { return default_iface; };
    s.preferred_iface = [this] { return preferred_iface; };
    // Only records the patch and does not write it to the store, so a test can still compare the
    // store with its state before the round.
    s.publish_probe_patch = [this](const std::string& k, const RelayRoutePatch& p) { published.emplace_back(k, p); };
    return s;
  }
};

// Neither "usb" nor "lte" was probed, so the store step falls back to "wlan", the first slot, with
// 30 for path "a->r". The later step picks by score over both interfaces, and eth's 80 beats 60,
// so the final figure is 20.
TEST(Propagate, TwoInterfacesStoreAndEdgeProbes) {
  World w;
  w.store["r-ipv4-udp"] = Route("r", {{{"a", "r"}, 50, 0, 40}, {{"b", "r"}, 50, 0, 40}});
  w.store["r-ipv4-tcp"] = Route("r", {{{"a", "r"}, 50, 0, 40}});
  // Copies the map but shares the routes. Equal pointers at the end show that the entry was not
  // replaced, and the old 50 shows that the route was not written in place.
  const auto before = w.store;
  w.default_iface = "usb";
  w.preferred_iface = "lte";
  std::vector<ProbedRouteSlot> slots = {
      Slot("a->r", 30, "udp", "wlan", 60), Slot("a->r", 20, "udp", "eth", 80),
      Slot("b->r", 25, "udp", "eth", 50),  Slot("a->r", 35, "tcp", "eth", 70),
  };
  auto out = propagateRouteProbeMetrics(w.Sources(), "r", slots);
  ASSERT_EQ(w.published.size(), 1u);
  EXPECT_EQ(w.published[0].first, "r");
  // Step 3 writes the best-scored slot of either interface per path and transport.
  const auto& udp = out.at("r-ipv4-udp");
  EXPECT_FLOAT_EQ(udp->routes(0).avg_latency(), 20);
  EXPECT_EQ(udp->routes(0).score(), 80);
  EXPECT_FLOAT_EQ(udp->routes(1).avg_latency(), 25);
  EXPECT_TRUE(udp->routes(0).udp_available());
  EXPECT_FLOAT_EQ(out.at("r-ipv4-tcp")->routes(0).avg_latency(), 35);
  // Stored records are untouched.
  EXPECT_FLOAT_EQ(before.at("r-ipv4-udp")->routes(0).avg_latency(), 50);
  EXPECT_EQ(w.store.at("r-ipv4-udp"), before.at("r-ipv4-udp"));
}

// The watched route's copy takes the round's preferred interface, as the
// store does: neither interface is the default, the preferred one is among
// them.
TEST(Propagate, WatchedCopyTakesThePreferredInterface) {
  World w;
  w.watched["r"] = Route("r", {{{"a", "r"}, 50}});
  w.default_iface = "usb";
  w.preferred_iface = "lte";
  // "wlan" stands first, so falling back to the first interface would give 30. Only picking "lte"
  // gives 20.
  std::vector<ProbedRouteSlot> slots = {Slot("a->r", 30, "udp", "wlan", 60), Slot("a->r", 20, "udp", "lte", 80)};
  auto copy = watchedRouteWithProbes(w.Sources(), "r", slots);
  ASSERT_NE(copy, nullptr);
  EXPECT_FLOAT_EQ(copy->routes(0).avg_latency(), 20);
  EXPECT_FLOAT_EQ(w.watched["r"]->routes(0).avg_latency(), 50);  // a copy
  EXPECT_EQ(watchedRouteWithProbes(w.Sources(), "x", slots), nullptr);
}

TEST(Propagate, StoreStepUsesOnlyTheFirstInterface) {
  World w;
  w.store["r-ipv4-udp"] = Route("r", {{{"a", "r"}, 50}});
  // No TCP or UDP network: only the store step can write.
  std::vector<ProbedRouteSlot> slots = {Slot("a->r", 30, "", "wlan"), Slot("a->r", 20, "", "eth")};
  // No interface is set as default or preferred, so "wlan" is taken for being first, although
  // eth's 20 is lower.
  auto out = propagateRouteProbeMetrics(w.Sources(), "r", slots);
  EXPECT_FLOAT_EQ(out.at("r-ipv4-udp")->routes(0).avg_latency(), 30);
}

TEST(Propagate, UnknownPathAppendedFromTheWatchedRoute) {
  World w;
  w.store["r-ipv4-tcp"] = Route("r", {{{"a", "r"}, 50}});
  w.store["r-ipv6-tcp"] = Route("r", {{{"a6", "r6"}, 50}});
  w.watched["r-ipv4-udp"] = Route("r", {{{"c", "r"}, 70}}, "r");
  // The slot's transport, not the route key's, decides where it goes: a TCP probe of a path known
  // from a UDP route lands in both TCP keys. Unlike the merge filter, this step accepts "TCP" in
  // capitals.
  auto out = propagateRouteProbeMetrics(w.Sources(), "r-ipv4-udp", {Slot("c->r", 33, "TCP", "", 60)});
  // A store key as route key: no entry begins with it, step 3 alone writes.
  ASSERT_EQ(out.size(), 2u);
  for (const auto* key : {"r-ipv4-tcp", "r-ipv6-tcp"}) {
    const auto& r = out.at(key);
    ASSERT_EQ(r->routes_size(), 2) << key;
    EXPECT_EQ(Keys(r.get()).back(), "c->r");
    EXPECT_FLOAT_EQ(r->routes(1).avg_latency(), 33);
    EXPECT_TRUE(r->routes(1).tcp_available());
  }
  // An unknown path with no stored key of its transport starts the IPv4 key.
  World empty;
  // The store is empty and nothing is watched, so the connection's own route is the only source
  // for path "d->r".
  empty.AddFlow(Route("r", {{{"d", "r"}, 80}}), "udp");
  auto fresh = propagateRouteProbeMetrics(empty.Sources(), "r", {Slot("d->r", 40, "udp")});
  ASSERT_EQ(fresh.count("r-ipv4-udp"), 1u);
  EXPECT_EQ(fresh.at("r-ipv4-udp")->addr(), "r");
  EXPECT_EQ(fresh.at("r-ipv4-udp")->tag(), "r");
  EXPECT_TRUE(empty.flows[0]->updates.empty());  // the publication brings them theirs
}

TEST(Propagate, NoChangeGivesConnectionsCopies) {
  World w;
  auto stored = cloneRelayRoute(Route("r", {{{"a", "r"}, 50}}).get());
  // Writes the 50 ms figures beforehand, so the round brings nothing new. Otherwise any figure it
  // filled in for the first time would count as a change and lead to a publication.
  applyProbeSlotToNodeRoute(stored->mutable_routes(0), Slot("a->r", 50, ""));
  w.store["r-ipv4-udp"] = stored;
  w.AddFlow(Route("r", {{{"a", "r"}, 50}}), "tcp", "eth");
  // Has the same path key but belongs to another relay, so it must get neither a route nor live
  // figures.
  w.AddFlow(Route("other", {{{"a", "r"}, 50}}), "tcp");
  // A new loss alone is no change; the slot's network is neither TCP nor UDP.
  auto slot = Slot("a->r", 50, "", "eth", 0, 20);
  // The copies are handed on in turn with the publications' hand-overs.
  auto src = w.Sources();
  size_t in_turn = 0;
  // Checks before and after fn show that the route is handed over inside the turn, not ahead of it
  // or later.
  src.handover = [&](const std::function<void()>& fn) {
    EXPECT_TRUE(w.flows[0]->updates.empty());
    fn();
    in_turn = w.flows[0]->updates.size();
  };
  auto out = propagateRouteProbeMetrics(src, "r", {slot});
  EXPECT_EQ(in_turn, 1u);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(w.published.empty());
  ASSERT_EQ(w.flows[0]->updates.size(), 1u);
  EXPECT_NE(w.flows[0]->updates[0], w.flows[0]->flow.route);  // a fresh copy
  EXPECT_FLOAT_EQ(w.flows[0]->updates[0]->routes(0).packet_loss(), 20);
  EXPECT_EQ(w.flows[0]->live, (std::vector<float>{50}));
  EXPECT_TRUE(w.flows[1]->updates.empty());
  EXPECT_TRUE(w.flows[1]->live.empty());
}

// The stored entry already has the same figures and the UDP flag, yet it is published. A slot with
// a TCP or UDP network marks the entries it writes as changed without comparing, unlike the
// unnamed network in the test above.
TEST(Propagate, TouchedEntryCountsAsChanged) {
  World w;
  w.store["r-ipv4-udp"] = Route("r", {{{"a", "r"}, 50}});
  w.store["r-ipv4-udp"] = [&] {
    auto r = cloneRelayRoute(w.store["r-ipv4-udp"].get());
    applyProbeSlotToNodeRoute(r->mutable_routes(0), Slot("a->r", 50, "udp"));
    r->mutable_routes(0)->set_udp_available(true);
    return r;
  }();
  auto out = propagateRouteProbeMetrics(w.Sources(), "r", {Slot("a->r", 50, "udp")});
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(w.published.size(), 1u);
}

// The first connection keeps to "eth" and gets 30 even though wlan has 20. The second names no
// interface and there is no default, so it gets the lowest.
TEST(Propagate, LiveFiguresPreferTheProfileInterface) {
  World w;
  w.AddFlow(Route("r", {{{"a", "r"}, 50}}), "udp", "eth");
  w.AddFlow(Route("r", {{{"a", "r"}, 50}}), "udp", "");
  applyLiveProbeLatencyToTrackers(w.Sources(), "r", {Slot("a->r", 30, "udp", "eth"), Slot("a->r", 20, "udp", "wlan")});
  EXPECT_EQ(w.flows[0]->live, (std::vector<float>{30}));
  EXPECT_EQ(w.flows[1]->live, (std::vector<float>{20}));
}

TEST(LiveMetrics, LowestLatencyWidestRangeWorstFigures) {
  auto route = Route("r", {{{"a"}, 12, 1, 70}});
  auto* p = std::const_pointer_cast<data::RelayRoute>(route)->mutable_routes(0);
  p->set_min_latency(10);
  p->set_max_latency(15);
  p->set_jitter(2);
  // The average is the lowest of 12, 8.4 and 7.9, and the minimum is that 7.9 cut to 7. Slot "y"
  // has no latency, so its score of 10 is ignored; otherwise the score would be 10 and not 70.
  auto m = liveRouteMetrics(route.get(), true, 8.4f, {Slot("x", 7.9f, "udp", "", 90, 4), Slot("y", 0, "udp", "", 10)});
  EXPECT_EQ(m.min_latency, 7);
  EXPECT_EQ(m.max_latency, 15);
  EXPECT_FLOAT_EQ(m.avg_latency, 7.9f);
  EXPECT_FLOAT_EQ(m.packet_loss, 4);
  EXPECT_FLOAT_EQ(m.jitter, 2);
  EXPECT_EQ(m.score, 70);  // the lowest positive score, not the best
  // A last latency of 0 counts as none. The slot's 30 is above the path's 12, so it only widens
  // the maximum from 15 to 30.
  auto low = liveRouteMetrics(route.get(), true, 0, {Slot("x", 30, "udp", "", 40)});
  EXPECT_EQ(low.score, 40);
  EXPECT_EQ(low.max_latency, 30);

  auto idle = liveRouteMetrics(route.get(), false, 8.4f, {Slot("x", 7.9f)});
  EXPECT_FLOAT_EQ(idle.avg_latency, 12);
  // Without a route the last latency alone supplies the figures, with 8.4 cut to 8 for the
  // minimum.
  auto none = liveRouteMetrics(nullptr, true, 8.4f, {});
  EXPECT_EQ(none.min_latency, 8);
  EXPECT_FLOAT_EQ(none.avg_latency, 8.4f);
}

}  // namespace
}  // namespace velkor::coordinator::freshness
