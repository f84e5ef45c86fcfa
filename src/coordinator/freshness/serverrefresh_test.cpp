/*
 * Checks how ServerRefresh decides which server to measure next and which relays to rebuild
 * afterwards, by driving its methods directly on a fake clock. ServerRig supplies the hooks as
 * lambdas over its own plain fields, so a test sets nodes, answers and switches, calls one method,
 * and reads back what was measured, stored, queued or logged. Time moves only when a test advances
 * the clock, which lets the tests probe both sides of the 3, 5 and 60 second limits exactly. Order
 * matters inside a test: draining the rebuild queue or asking for the stalest server uses up state
 * that later lines depend on. The last test runs the real loop on its own thread with a separate
 * ServerRefresh.
 */
#include "coordinator/freshness/serverrefresh.h"

#include <gtest/gtest.h>

#include <thread>

#include "coordinator/freshness/testing.h"
#include "coordinator/optimize/testing.h"

namespace velkor::coordinator::freshness {
namespace {

using namespace std::chrono_literals;
using coordinator::testing::Eventually;

// An empty v6 leaves the IPv6 field unset, which makes the node ineligible when only IPv6 is
// measured. The relay flag decides whether a first answer can queue the node for a rebuild.
NodePtr Node(std::string id, std::string v4, std::string v6 = "", bool relay = false) {
  auto n = std::make_shared<data::Node>();
  n->set_id(id);
  n->set_name("name-" + id);
  n->set_ipv4(std::move(v4));
  if (!v6.empty()) n->set_ipv6(std::move(v6));
  if (relay) n->set_flags(data::NODE_FLAG_RELAY);
  return n;
}

// Four packets sent and four received, so these answers differ in latency alone.
EntryRoutePtr Answer(float avg) {
  auto r = std::make_shared<data::NodeRoute>();
  r->set_avg_latency(avg);
  r->set_packet_sent(4);
  r->set_packet_received(4);
  return r;
}

// One row of the server-to-server table, from the edge id to the node id. When such a leg changes,
// the node is queued before the edge.
std::shared_ptr<const data::Route> Leg(std::string from, std::string to, uint32_t avg, uint32_t loss) {
  auto r = std::make_shared<data::Route>();
  r->set_edge_id(std::move(from));
  r->set_node_id(std::move(to));
  r->set_avg_latency(avg);
  r->set_packet_loss(loss);
  r->set_ip_version(data::IPV4);
  return r;
}

// The coordinator around one ServerRefresh, on a fake clock; measure
// answers what answers holds for "id-version" (none when absent).
struct ServerRig {
  runtime::FakeClock clock;
  // Guards nodes and measured, which the loop test also touches from the loop's thread. The other
  // fields are used without it.
  std::mutex mu;
  std::vector<NodePtr> nodes;
  // 1 measures IPv4 only, 2 IPv6 only, and 0 sets no such limit.
  int route_ip = 0;
  bool paused = false;
  bool realtime = true;
  std::map<std::string, EntryRoutePtr> answers;
  std::vector<std::string> measured;  // "id-version"
  std::map<std::string, EntryRoutePtr> node_routes;
  RelayRoutePatch relay_routes;
  std::vector<std::string> rebuilt;
  std::vector<std::string> logs;
  int rtt_events = 0;
  // Runs inside the measure hook while mu is held, so a callback must not lock mu itself.
  std::function<void()> on_measure;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  // Declared last and so destroyed first, while the clock and the fields its hooks point at still
  // exist.
  std::unique_ptr<ServerRefresh> refresh;

  ServerRig() {
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    ServerRefreshHooks h;
    h.ctx = ctx;
    h.clock = &clock;
    h.debug = [this](const std::string& l) { logs.push_back(l); };
    h.nodes = [this] {
      std::lock_guard l(mu);
      return nodes;
    };
    h.route_ip = [this] { return route_ip; };
    h.paused = [this] { return paused; };
    h.measure = [this](const runtime::Context&, const data::Node& n, int v) -> EntryRoutePtr {
      std::lock_guard l(mu);
      const std::string key = n.id() + (v == 6 ? "-ipv6" : "-ipv4");
      measured.push_back(key);
      if (on_measure) on_measure();
      auto it = answers.find(key);
      // Null stands for a server that did not answer, as opposed to an answer with a high latency.
      return it == answers.end() ? nullptr : it->second;
    };
    h.node_route = [this](const std::string& k) -> EntryRoutePtr {
      auto it = node_routes.find(k);
      return it == node_routes.end() ? nullptr : it->second;
    };
    // A null route deletes the key, so a test can tell a lost entry by its absence from the map.
    h.store_node_route = [this](const std::string& k, EntryRoutePtr r) {
      if (r) node_routes[k] = std::move(r);
      else node_routes.erase(k);
    };
    h.relay_routes = [this] { return relay_routes; };
    h.rebuild_relay = [this](const std::string& id) { rebuilt.push_back(id); };
    h.emit_entry_rtts = [this] { rtt_events++; };
    h.realtime = [this] { return realtime; };
    refresh = std::make_unique<ServerRefresh>(std::move(h));
  }
  ~ServerRig() { cancel(); }
  // Pops until the queue gives an empty id. The queue is empty afterwards, so the next Drain shows
  // only what was queued in between.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    for (std::string id = refresh->nextRelayRebuild(); !id.empty(); id = refresh->nextRelayRebuild()) out.push_back(id);
    return out;
  }
  // Not a pure query: a due recheck is spent by being returned, so two calls in a row can name
  // different servers.
  std::string Stalest() {
    auto [n, v] = refresh->stalestServer(clock.Now());
    return n ? n->id() + (v == 6 ? "-ipv6" : "-ipv4") : "";
  }
};

// A tick that starts paused leaves the rebuild queue alone, so "r" is still there for the first
// tick after the pause.
TEST(ServerRefresh, PausedTickMeasuresNothing) {
  ServerRig rig;
  rig.nodes = {Node("a", "10.0.0.1")};
  rig.refresh->RecheckEntry("10.0.0.1");
  rig.clock.Advance(5s);
  rig.paused = true;
  rig.refresh->queueRelayRebuild({"r"});
  rig.refresh->serverRefreshTick();
  EXPECT_TRUE(rig.measured.empty());
  EXPECT_TRUE(rig.rebuilt.empty());
  rig.paused = false;
  rig.refresh->serverRefreshTick();
  EXPECT_EQ(rig.measured, (std::vector<std::string>{"a-ipv4"}));
  EXPECT_EQ(rig.rebuilt, (std::vector<std::string>{"r"}));
}

TEST(ServerRefresh, StalestAfterSixtySeconds) {
  ServerRig rig;
  rig.nodes = {Node("a", "10.0.0.1"), Node("b-ipv4", "10.0.0.2", "fd00::2")};
  rig.route_ip = 1;
  rig.refresh->markNodeMeasured("a", "ipv4");
  EXPECT_EQ(rig.Stalest(), "b-ipv4-ipv4");  // never measured beats measured
  // Ids "b" and "b-ipv4" share one record once the suffix is gone, so this marks the second node
  // as measured on IPv4.
  rig.refresh->markNodeMeasured("b", "v4");  // the suffix is removed, any other text is IPv4
  rig.clock.Advance(59s);
  EXPECT_EQ(rig.Stalest(), "");
  EXPECT_TRUE(rig.refresh->nodeMeasurementFresh("a"));
  // At exactly 60 s a measurement stops being fresh. Both servers are now equally old and the tie
  // goes to a.
  rig.clock.Advance(1s);
  EXPECT_EQ(rig.Stalest(), "a-ipv4");
  EXPECT_FALSE(rig.refresh->nodeMeasurementFresh("a"));
  EXPECT_FALSE(rig.refresh->nodeMeasurementFresh("never"));
  // An empty id is not recorded, so there is no time to read back for it.
  rig.refresh->markNodeMeasured("", "ipv4");
  EXPECT_FALSE(rig.refresh->nodeMeasuredAt(""));

  rig.route_ip = 2;  // IPv6 only: a has no IPv6 address
  EXPECT_EQ(rig.Stalest(), "b-ipv4-ipv6");
  rig.refresh->markNodeMeasured("b-ipv4", "ipv6");
  EXPECT_EQ(rig.Stalest(), "");
  // With no limit on the version, the 60 s old IPv4 measurement of a counts again, while the IPv6
  // one of b was only just made.
  rig.route_ip = 0;
  EXPECT_EQ(rig.Stalest(), "a-ipv4");
}

TEST(ServerRefresh, RecheckServedFiveSecondsLaterFirst) {
  ServerRig rig;
  rig.nodes = {Node("a", "10.0.0.1"), Node("b", "10.0.0.2", "fd00::2"), Node("c", "10.0.0.3")};
  rig.route_ip = 1;
  rig.refresh->markNodeMeasured("a", "ipv4");
  rig.refresh->markNodeMeasured("b", "ipv4");
  rig.refresh->RecheckEntry("fd00::2");
  rig.clock.Advance(2s);
  // The first request was at 0 s and this one is at 2 s. The recheck still falls due at 5 s; a
  // restarted wait would end at 7 s and fail the check below.
  rig.refresh->RecheckEntry("fd00::2");  // asked again: not delayed
  rig.refresh->RecheckEntry("192.0.2.1");  // no server
  rig.clock.Advance(2999ms);
  EXPECT_EQ(rig.Stalest(), "c-ipv4");
  rig.clock.Advance(1ms);
  // The version comes from the address that was asked for, so IPv6 is measured here although
  // route_ip allows IPv4 only.
  EXPECT_EQ(rig.Stalest(), "b-ipv6");  // before the never-measured c
  EXPECT_EQ(rig.Stalest(), "c-ipv4");

  // A recheck of a server gone meanwhile is spent.
  rig.refresh->RecheckEntry("10.0.0.1");
  rig.nodes.erase(rig.nodes.begin());
  rig.clock.Advance(5s);
  EXPECT_EQ(rig.Stalest(), "c-ipv4");
}

// The seventeenth distinct request, for n16, is refused because sixteen are waiting. Asking again
// for n3 takes no extra place.
TEST(ServerRefresh, SixteenRechecksPending) {
  ServerRig rig;
  for (int i = 0; i < 17; i++) rig.nodes.push_back(Node("n" + std::to_string(i), "10.0.1." + std::to_string(i)));
  for (const auto& n : rig.nodes) rig.refresh->markNodeMeasured(n->id(), "ipv4");
  for (int i = 0; i < 17; i++) rig.refresh->RecheckEntry("10.0.1." + std::to_string(i));
  rig.refresh->RecheckEntry("10.0.1.3");  // already pending: accepted
  rig.clock.Advance(5s);
  std::set<std::string> served;
  // Each call hands out at most one recheck, so twenty calls are enough to empty a list of
  // sixteen.
  for (int i = 0; i < 20; i++) {
    auto [n, v] = rig.refresh->dueRecheck(rig.clock.Now());
    if (n) served.insert(n->id());
  }
  EXPECT_EQ(served.size(), 16u);
  EXPECT_EQ(served.count("n16"), 0u);
}

TEST(ServerRefresh, SteadyBandAndFirstAnswer) {
  ServerRig rig;
  rig.nodes = {Node("e", "10.0.0.1"), Node("r1", "10.0.0.8", "", true), Node("r2", "10.0.0.9", "", true)};
  rig.route_ip = 1;
  rig.answers["e-ipv4"] = Answer(50);
  // With no earlier entry, the old figure is logged as "-" and all relays are queued, since no
  // stored path can yet tell which of them would use this entry.
  rig.refresh->refreshServer(rig.nodes[0], 4);
  // A first answer may open paths to any relay.
  EXPECT_EQ(rig.Drain(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(rig.node_routes.at("e")->avg_latency(), 50);
  EXPECT_EQ(rig.rtt_events, 1);
  ASSERT_EQ(rig.logs.size(), 1u);
  EXPECT_EQ(rig.logs[0], "background check: name-e ipv4 - -> 50ms, rebuilding its relays");

  // 54 ms stays inside the band around 50, so no relay is queued. The stored figure becomes 50.5,
  // which is 50 plus an eighth of the 4 ms step.
  rig.answers["e-ipv4"] = Answer(54);
  rig.refresh->refreshServer(rig.nodes[0], 4);
  EXPECT_TRUE(rig.Drain().empty());
  EXPECT_FLOAT_EQ(rig.node_routes.at("e-ipv4")->avg_latency(), 50.5f);  // the band's value
  EXPECT_EQ(rig.answers["e-ipv4"]->avg_latency(), 54);                 // the measurement itself untouched

  // Two excursions move the band; then the relays whose paths use it.
  rig.relay_routes["r2-ipv4-udp"] = testing::Route("r2", {{{"10.0.0.1", "10.0.0.9"}, 60}});
  rig.relay_routes["r1-ipv4-tcp"] = testing::Route("r1", {{{"10.0.0.7", "10.0.0.8"}, 60}});
  rig.answers["e-ipv4"] = Answer(120);
  // A single jump to 120 ms is held back as a possible outlier; the same figure a second time is
  // accepted and queues r2.
  rig.refresh->refreshServer(rig.nodes[0], 4);
  EXPECT_TRUE(rig.Drain().empty());
  rig.refresh->refreshServer(rig.nodes[0], 4);
  EXPECT_EQ(rig.Drain(), (std::vector<std::string>{"r2"}));

  // No answer: measured, entry deleted, relays rebuilt, "-" logged.
  rig.answers.erase("e-ipv4");
  // Makes the earlier measurements too old, so the freshness check below can pass only if the
  // failed attempt itself was recorded.
  rig.clock.Advance(61s);
  rig.refresh->refreshServer(rig.nodes[0], 4);
  EXPECT_EQ(rig.node_routes.count("e-ipv4"), 0u);
  EXPECT_EQ(rig.node_routes.count("e"), 0u);
  EXPECT_TRUE(rig.refresh->nodeMeasurementFresh("e"));
  EXPECT_EQ(rig.Drain(), (std::vector<std::string>{"r2"}));
  EXPECT_EQ(rig.logs.back(), "background check: name-e ipv4 120ms -> -, rebuilding its relays");
}

// The plain key "e" shares the route object of the chosen version. IPv4 wins at setting 0 although
// IPv6 is faster here (30 against 40 ms), and setting 2 falls back to IPv4 once the IPv6 route is
// gone.
TEST(ServerRefresh, PreferredEntryRouteFollowsTheSetting) {
  ServerRig rig;
  rig.node_routes["e-ipv4"] = Answer(40);
  rig.node_routes["e-ipv6"] = Answer(30);
  rig.refresh->storePreferredNodeRoute("e");
  EXPECT_EQ(rig.node_routes.at("e"), rig.node_routes.at("e-ipv4"));
  rig.route_ip = 2;
  rig.refresh->storePreferredNodeRoute("e");
  EXPECT_EQ(rig.node_routes.at("e"), rig.node_routes.at("e-ipv6"));
  rig.node_routes.erase("e-ipv6");
  rig.refresh->storePreferredNodeRoute("e");
  EXPECT_EQ(rig.node_routes.at("e"), rig.node_routes.at("e-ipv4"));
}

TEST(ServerRefresh, ServerLegChanges) {
  ServerRig rig;
  rig.nodes = {Node("a", "10.0.0.1", "", true), Node("b", "10.0.0.2", "", true), Node("c", "10.0.0.3", "", true)};
  rig.refresh->noteServerLatencies({Leg("a", "b", 30, 2), Leg("b", "c", 30, 2)});
  EXPECT_TRUE(rig.Drain().empty());
  rig.refresh->noteServerLatencies({Leg("a", "b", 30, 2), Leg("b", "c", 30, 2)});
  EXPECT_TRUE(rig.Drain().empty());  // the first table only primed the map
  struct Case {
    const char* name;
    uint32_t latency, loss;
    bool realtime;
    std::vector<std::string> queued;
  };
  const std::vector<Case> cases = {
      {"loss 2 to 7", 30, 7, true, {"b", "a"}},
      {"back to 2: 5 points", 30, 2, true, {"b", "a"}},
      {"loss 2 to 6 goes to the band", 30, 6, true, {}},
      {"unreachable", 30, 100, false, {"b", "a"}},
      {"reachable again", 30, 0, false, {"b", "a"}},
      {"real-time off: a latency move is ignored", 200, 0, false, {}},
      {"a second excursion moves the band", 200, 0, true, {"b", "a"}},
  };
  // The cases share one state, so each starts from what the case before left and their order must
  // be kept. Loss 2 to 7 is a change of 5 points and queues both ends at once, while 2 to 6 is
  // only 4 and does not. The last two cases both send 200 ms, and only the second of them queues
  // relays.
  for (const auto& c : cases) {
    rig.realtime = c.realtime;
    // The leg from c to d first appears in the first case and queues nothing although c is a
    // relay: a leg seen for the first time is only recorded.
    rig.refresh->noteServerLatencies({Leg("a", "b", c.latency, c.loss), Leg("b", "c", 30, 2), Leg("c", "d", 1, 0)});
    EXPECT_EQ(rig.Drain(), c.queued) << c.name;
  }
}

TEST(ServerRefresh, QueueOncePerRelay) {
  ServerRig rig;
  // Route keys are cut down to the relay id, so "r" and "r-ipv4-udp" are one entry, and the empty
  // key is skipped.
  rig.refresh->queueRelayRebuild({"r", "r-ipv4-udp", "", "s-ipv6-tcp"});
  rig.refresh->queueRelayRebuild({"r"});
  EXPECT_EQ(rig.Drain(), (std::vector<std::string>{"r", "s"}));
  // Once popped, a relay may be queued again; only waiting entries block duplicates.
  rig.refresh->queueRelayRebuild({"r"});
  EXPECT_EQ(rig.Drain(), (std::vector<std::string>{"r"}));
}

TEST(ServerRefresh, RebuildDroppedWhenPausedMidTick) {
  ServerRig rig;
  rig.nodes = {Node("a", "10.0.0.1")};
  rig.refresh->queueRelayRebuild({"r"});
  // The pause arrives after the tick has begun, between its measurement and its rebuild. Unlike a
  // tick that starts paused, this one loses the queued relay.
  rig.on_measure = [&] { rig.paused = true; };
  rig.refresh->serverRefreshTick();
  EXPECT_EQ(rig.measured.size(), 1u);
  EXPECT_TRUE(rig.rebuilt.empty());
  rig.paused = false;
  // The server was just measured and is still fresh, so on_measure does not run and cannot pause
  // this tick too. The empty result therefore means the queue itself is empty.
  rig.refresh->serverRefreshTick();
  EXPECT_TRUE(rig.rebuilt.empty());  // dropped until queued again
}

TEST(ServerRefresh, LoopTicksEveryThreeSeconds) {
  ServerRig rig;
  rig.nodes = {Node("a", "10.0.0.1"), Node("b", "10.0.0.2")};
  rig.route_ip = 1;
  std::thread loop;  // the loop's task, joined by the test
  int starts = 0;
  ServerRefreshHooks hooks;
  hooks.ctx = rig.ctx;
  hooks.clock = &rig.clock;
  hooks.nodes = [&] {
    std::lock_guard l(rig.mu);
    return rig.nodes;
  };
  hooks.route_ip = [] { return 1; };
  hooks.measure = [&](const runtime::Context&, const data::Node& n, int) -> EntryRoutePtr {
    std::lock_guard l(rig.mu);
    rig.measured.push_back(n.id());
    return nullptr;
  };
  hooks.go = [&](std::function<void()> fn) {
    starts++;
    loop = std::thread(std::move(fn));
  };
  ServerRefresh refresh(std::move(hooks));
  refresh.startServerRefreshLoop();
  refresh.startServerRefreshLoop();
  // The second start must not call go again: assigning to a std::thread that is still joinable
  // ends the program.
  ASSERT_EQ(starts, 1);
  auto count = [&] {
    std::lock_guard l(rig.mu);
    return rig.measured.size();
  };
  rig.clock.Advance(2999ms);
  EXPECT_EQ(count(), 0u);
  rig.clock.Advance(1ms);
  // Advancing the clock only wakes the loop's thread, so the result has to be waited for.
  EXPECT_TRUE(Eventually([&] { return count() == 1; }));
  rig.clock.Advance(3s);
  EXPECT_TRUE(Eventually([&] { return count() == 2; }));
  // The loop runs until its context is cancelled, so a join before this would block. After the
  // join, measured can be read without the lock.
  rig.cancel();
  loop.join();
  EXPECT_EQ(rig.measured, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace velkor::coordinator::freshness
