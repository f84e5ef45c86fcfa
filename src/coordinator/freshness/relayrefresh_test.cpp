/*
 * Drives RelayRefresh through in-memory hooks and checks where each publication arrives. The rig
 * holds a store map, records notifications, watched routes, events and connection updates, and
 * answers an optimisation with the patch the test put in run. A test typically fills the store and
 * that patch, calls one method, then compares the store with what was recorded. Time comes from a
 * fake clock that the tests advance by hand, so throttle and deadline checks are exact. The last
 * test checks the choice of node ids on its own.
 */
#include "coordinator/freshness/relayrefresh.h"

#include <gtest/gtest.h>

#include "coordinator/freshness/scope.h"
#include "coordinator/freshness/testing.h"
#include "coordinator/optimize/assembly.h"
#include "coordinator/optimize/testing.h"

namespace velkor::coordinator::freshness {
namespace {

using namespace std::chrono_literals;
using testing::Keys;
using testing::Route;

// The store, the watched routes, the sessions, the connections and the
// front end around one RelayRefresh, with a stand-in optimisation run.
struct RefreshRig {
  runtime::FakeClock clock;
  RelayRoutePatch store;
  std::vector<std::string> notified;  // store keys
  std::function<void(const std::string& key)> on_notify;  // another writer, between the store and the hand-over
  std::vector<std::pair<std::string, RelayRoutePtr>> watched;
  std::vector<RelayRoutePatch> events;
  struct Flow {
    RouteFlow flow;
    std::vector<RelayRoutePtr> updates;
  };
  // Held by pointer because each update callback keeps the address of its Flow, which must stay
  // good when the vector grows.
  std::vector<std::shared_ptr<Flow>> flows;
  RelayRoutePatch run;  // what the run returns
  int runs = 0;
  // These two start at the opposite of what a scoped, non-committing run must show, so the checks
  // cannot pass unless the run happened.
  bool last_commit = true;
  bool last_scoped = false;
  std::optional<runtime::MonoTime> last_deadline;
  std::vector<std::string> last_items;
  std::unique_ptr<RelayRefresh> refresh;

  // The hooks capture this, so a rig must stay at the address where it was built.
  RefreshRig() {
    RefreshHooks h;
    h.ctx = runtime::Background();
    h.clock = &clock;
    h.load = [this](std::string_view k) -> RelayRoutePtr {
      auto it = store.find(std::string(k));
      return it == store.end() ? nullptr : it->second;
    };
    h.store = [this](const std::string& k, RelayRoutePtr r) { store[k] = std::move(r); };
    // The server route table keeps only paths not through "banned".
    h.allowed_relay_route = [](std::string_view, RelayRoutePtr r) -> RelayRoutePtr {
      // The route is shared with other holders, so the filter works on a copy. It looks at the
      // first hop only, which means a path needs at least one hop, and a route that loses its last
      // path comes back empty, not null.
      auto copy = std::make_shared<data::RelayRoute>(*r);
      copy->clear_routes();
      for (const auto& p : r->routes())
        if (p.hops(0).ip() != "banned") *copy->add_routes() = p;
      return copy;
    };
    h.notify_relay_route_updated = [this](const std::string& k, RelayRoutePtr) {
      notified.push_back(k);
      if (on_notify) on_notify(k);
    };
    h.update_watched_route = [this](const std::string& k, RelayRoutePtr r) { watched.emplace_back(k, r); };
    h.each_flow = [this](const std::function<void(const RouteFlow&)>& visit) {
      for (auto& f : flows) visit(f->flow);
    };
    h.emit = [this](std::string_view name, std::any v) {
      if (name == "relay-routes") events.push_back(std::any_cast<RelayRoutePatch>(v));
    };
    h.optimize = [this](const runtime::Context& ctx, const std::vector<std::string>& items) {
      runs++;
      const bool* commit = ctx.Get(assembleCommitKey);
      last_commit = commit == nullptr || *commit;
      // A context without a scope admits any relay, so asking about "other" as well tells a scope
      // of r from no scope at all.
      last_scoped = relayInScope(ctx, "r") && !relayInScope(ctx, "other");
      last_deadline = ctx.Deadline();
      last_items = items;
      return run;
    };
    h.relay_optimize_items = [](const std::string& relay, bool) { return std::vector<std::string>{relay, "e1"}; };
    h.desired_slots = [](const std::string&) { return 2; };
    refresh = std::make_unique<RelayRefresh>(std::move(h));
  }
  Flow& AddFlow(RelayRoutePtr route, std::string network, bool ipv6) {
    auto f = std::make_shared<Flow>();
    f->flow.route = std::move(route);
    f->flow.network = std::move(network);
    f->flow.ipv6_destination = ipv6;
    Flow* raw = f.get();
    f->flow.update_relay_route = [raw](RelayRoutePtr r) { raw->updates.push_back(std::move(r)); };
    flows.push_back(f);
    return *raw;
  }
};

// The stamps of r fall at 0 s and, forced, at 10 s. The try at 24 s is 14 s after the forced one
// and is refused; at 25 s exactly 15 s have passed, which is enough. Stamps are kept per relay, so
// "other" passes while r waits.
TEST(RelayRefresh, ThrottleOfFifteenSeconds) {
  RefreshRig rig;
  EXPECT_TRUE(rig.refresh->tryBeginRelayRefresh("r", false));
  rig.clock.Advance(10s);
  EXPECT_FALSE(rig.refresh->tryBeginRelayRefresh("r", false));
  EXPECT_TRUE(rig.refresh->tryBeginRelayRefresh("other", false));
  EXPECT_TRUE(rig.refresh->tryBeginRelayRefresh("r", true));  // forced, and it restarts the wait
  rig.clock.Advance(14s);
  EXPECT_FALSE(rig.refresh->tryBeginRelayRefresh("r", false));
  rig.clock.Advance(1s);
  EXPECT_TRUE(rig.refresh->tryBeginRelayRefresh("r", false));
}

TEST(RelayRefresh, ScopedRunMergedAndPublished) {
  RefreshRig rig;
  rig.store["r-ipv4-udp"] = Route("r", {{{"s1", "r"}, 30, 0, 90}});
  rig.run["r-ipv4-udp"] = Route("r", {{{"u1", "r"}, 40, 0, 80}, {{"banned", "r"}, 45, 0, 70}});
  rig.run["r-ipv4-tcp"] = Route("r", {{{"u2", "r"}, 40, 0, 80}});
  rig.run["other-ipv4-udp"] = Route("other", {{{"x"}, 1, 0, 99}});
  auto& tcp = rig.AddFlow(Route("r", {{{"old"}, 1}}), "tcp", false);

  auto patch = rig.refresh->refreshWatchedRelayRoute("r", kRefreshLimit, false);
  ASSERT_TRUE(patch);
  EXPECT_EQ(rig.runs, 1);
  EXPECT_FALSE(rig.last_commit);
  EXPECT_TRUE(rig.last_scoped);
  EXPECT_EQ(rig.last_deadline, rig.clock.Now() + kRefreshLimit);
  EXPECT_EQ(rig.last_items, (std::vector<std::string>{"r", "e1"}));
  // Two slots: the stored first path stays beside the best new one.
  EXPECT_EQ(Keys(rig.store.at("r-ipv4-udp").get()), (std::vector<std::string>{"s1->r", "u1->r"}));
  // Pointer equality: the caller receives the very route that was stored, with the banned path
  // already filtered out.
  EXPECT_EQ(patch->at("r-ipv4-udp"), rig.store.at("r-ipv4-udp"));
  EXPECT_EQ(rig.store.count("other-ipv4-udp"), 0u);
  EXPECT_EQ(rig.notified, (std::vector<std::string>{"r-ipv4-tcp", "r-ipv4-udp"}));
  ASSERT_EQ(rig.watched.size(), 1u);
  EXPECT_EQ(rig.watched[0].first, "r");
  // Of the two changed keys, the bare relay id is given the IPv4 UDP one, although the TCP key
  // sorts first.
  EXPECT_EQ(rig.watched[0].second, rig.store.at("r-ipv4-udp"));
  ASSERT_EQ(tcp.updates.size(), 1u);
  EXPECT_EQ(tcp.updates[0], rig.store.at("r-ipv4-tcp"));
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].size(), 2u);

  // Within 15 s nothing runs; an unchanged result publishes nothing.
  EXPECT_FALSE(rig.refresh->refreshWatchedRelayRoute("r", kRefreshLimit, false));
  EXPECT_EQ(rig.runs, 1);
  rig.clock.Advance(15s);
  rig.run.erase("r-ipv4-tcp");
  // The same paths as stored, with 31 for 30 and 41 for 40: the run is counted, yet a shift this
  // small puts nothing into the patch.
  rig.run["r-ipv4-udp"] = Route("r", {{{"s1", "r"}, 31, 0, 90}, {{"u1", "r"}, 41, 0, 80}});
  EXPECT_FALSE(rig.refresh->refreshWatchedRelayRoute("r", kRefreshLimit, false));
  EXPECT_EQ(rig.runs, 2);
  EXPECT_EQ(rig.events.size(), 1u);
  // The clock has not moved since the last run, so only force gets past the throttle; a run
  // without routes still yields no patch.
  rig.run.clear();
  EXPECT_FALSE(rig.refresh->refreshWatchedRelayRoute("r", kRefreshLimit, true));
}

TEST(RelayRefresh, TrackersGetTheKeyOfTheirFamilyAndTransport) {
  RefreshRig rig;
  auto& v4tcp = rig.AddFlow(Route("r", {{{"old"}, 1}}), "tcp", false);
  auto& v6udp = rig.AddFlow(Route("r", {{{"old"}, 1}}), "udp", true);
  // This connection's route is built under a store key, so it does not match the bare id r.
  auto& keyed = rig.AddFlow(Route("r-ipv4-tcp", {{{"old"}, 1}}), "tcp", false);
  auto& v4udp = rig.AddFlow(Route("r", {{{"old"}, 1}}), "udp", false);
  RelayRoutePatch patch = {{"r-ipv4-udp", Route("r", {{{"a"}, 1}})},
                           {"r-ipv4-tcp", Route("r", {{{"b"}, 1}})},
                           {"r-ipv6-udp", Route("r", {{{"banned"}, 1}})}};  // filtered to no path
  auto out = rig.refresh->publishRelayRoutePatch("r", patch);
  ASSERT_TRUE(out);
  ASSERT_EQ(v4tcp.updates.size(), 1u);
  EXPECT_EQ(Keys(v4tcp.updates[0].get()), (std::vector<std::string>{"b"}));
  // The filter emptied the IPv6 UDP route, so the connection keeps the route it has, while the
  // store and the returned patch take the empty one.
  EXPECT_TRUE(v6udp.updates.empty());
  EXPECT_TRUE(keyed.updates.empty());
  ASSERT_EQ(v4udp.updates.size(), 1u);
  EXPECT_EQ(out->at("r-ipv6-udp")->routes_size(), 0);
  EXPECT_EQ(rig.store.at("r-ipv6-udp")->routes_size(), 0);

  // Under a store key: any entry stands for the relay, no tracker matches.
  rig.refresh->publishRelayRoutePatch("r-ipv4-tcp", {{"r-ipv4-tcp", Route("r", {{{"c"}, 1}})}});
  EXPECT_EQ(rig.watched.back().first, "r-ipv4-tcp");
  EXPECT_EQ(v4tcp.updates.size(), 1u);
  EXPECT_FALSE(rig.refresh->publishRelayRoutePatch("r", {}));
}

// Two publications overlap: a probe round stores its route after this
// rebuild stored its own and before the rebuild reaches the connections.
// The connection takes what is stored, whichever hand-over comes last.
TEST(RelayRefresh, ConnectionsTakeTheStoredRouteAtTheirHandOver) {
  RefreshRig rig;
  rig.store["r-ipv4-tcp"] = Route("r", {{{"a", "r"}, 30, 0, 90}, {{"b", "r"}, 40, 0, 80}});
  // With two slots the direct path r and the stored a->r remain, and b->r falls out.
  rig.run["r-ipv4-tcp"] = Route("r", {{{"r"}, 10, 0, 95}, {{"a", "r"}, 30, 0, 90}, {{"b", "r"}, 90, 0, 60}});
  auto& conn = rig.AddFlow(rig.store.at("r-ipv4-tcp"), "tcp", false);
  const auto later = Route("r", {{{"r"}, 11, 0, 95}, {{"a", "r"}, 31, 0, 90}, {{"b", "r"}, 95, 0, 60}});
  // Called inside the publication, after the rebuild stored its own route, so this write lands in
  // the gap before the hand-over.
  rig.on_notify = [&](const std::string& k) {
    if (k == "r-ipv4-tcp") rig.store[k] = later;
  };
  auto patch = rig.refresh->refreshWatchedRelayRoute("r", kRefreshLimit, true);
  ASSERT_TRUE(patch);
  EXPECT_EQ(Keys(patch->at("r-ipv4-tcp").get()), (std::vector<std::string>{"r", "a->r"}));
  ASSERT_EQ(conn.updates.size(), 1u);
  // The same pointer as later, so the connection got the store's content and not the route in the
  // returned patch.
  EXPECT_EQ(conn.updates[0], later);
}

TEST(RelayRefresh, CommittedResultsPublishedPerRelay) {
  RefreshRig rig;
  rig.refresh->syncCommittedRelayRoutes({{"a-ipv4-udp", Route("a", {{{"x"}, 1}})},
                                         {"a-ipv6-udp", Route("a", {{{"y"}, 1}})},
                                         {"b-ipv4-udp", Route("b", {{{"z"}, 1}})},
                                         {"c-ipv4-udp", nullptr}});
  // Four results make two events: both keys of a go out together, b goes alone, and the null route
  // of c publishes nothing.
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.events[0].size(), 2u);
  EXPECT_EQ(rig.events[1].count("b-ipv4-udp"), 1u);
  EXPECT_EQ(rig.watched.size(), 2u);
}

TEST(RelayRefresh, SingleReplacementAndFreshRun) {
  RefreshRig rig;
  rig.store["r-ipv4-udp"] = Route("r", {{{"a"}, 1}, {{"b"}, 2}});
  rig.store["r-ipv4-tcp"] = Route("r", {{{"b"}, 1}, {{"c"}, 2}});
  auto c = testing::Ptr({{"c"}, 5});
  auto patch = rig.refresh->ApplySingleRouteReplacement("r", 0, c);
  ASSERT_TRUE(patch);
  // Already at position 1 of the TCP route: only the UDP route changes.
  EXPECT_EQ(patch->size(), 1u);
  EXPECT_EQ(Keys(rig.store.at("r-ipv4-udp").get()), (std::vector<std::string>{"c", "b"}));
  EXPECT_FALSE(rig.refresh->ApplySingleRouteReplacement("r", 1, c));
  EXPECT_FALSE(rig.refresh->ApplySingleRouteReplacement("r", -1, c));

  rig.refresh->optimizeRelayFresh("r");
  EXPECT_EQ(rig.runs, 1);
  EXPECT_TRUE(rig.last_commit);  // the run stores and publishes itself
  EXPECT_EQ(rig.last_deadline, rig.clock.Now() + kFreshRunLimit);
  // The fresh run stamped the relay, so an unforced refresh has to wait its 15 s.
  EXPECT_FALSE(rig.refresh->tryBeginRelayRefresh("r", false));
  auto cands = rig.refresh->RefreshWatchedRelayRouteCandidates("r", kRefreshFastLimit);
  EXPECT_EQ(rig.runs, 2);  // no throttle
  EXPECT_FALSE(rig.last_commit);
  // A result is present although the run returned no routes; refreshWatchedRelayRoute gives none
  // in that case.
  EXPECT_TRUE(cands);
}

TEST(RelayOptimizeItems, RelayThenStaleEntries) {
  NodeMap all;
  const std::vector<std::pair<std::string, std::string>> nodes = {
      {"r", "10.0.0.9"}, {"e1", "10.0.0.1"}, {"e2", "10.0.0.2"}, {"e3", "bad"}};
  for (const auto& [id, ip] : nodes) all[id] = coordinator::testing::MakeNode(id, ip);
  // r stands among the entries too, yet comes out once and first. e3 has no usable address and is
  // skipped even with all_entries; e2 is fresh, so only all_entries brings it in.
  NodeMap entries = {{"e1", all["e1"]}, {"e2", all["e2"]}, {"e3", all["e3"]}, {"r", all["r"]}};
  auto fresh = [](const std::string& id) { return id == "e2"; };
  EXPECT_EQ(relayOptimizeItems("r", all, entries, false, fresh), (std::vector<std::string>{"r", "e1"}));
  EXPECT_EQ(relayOptimizeItems("r", all, entries, true, fresh), (std::vector<std::string>{"r", "e1", "e2"}));
  EXPECT_EQ(relayOptimizeItems("gone", all, {}, false, fresh), std::vector<std::string>{});
}

}  // namespace
}  // namespace velkor::coordinator::freshness
