/*
 * Checks how standby routes are judged, picked, kept and added to failover and multipath plans. A
 * scripted coordinator supplies scores, rankings, usable routes and interfaces, while the entry
 * memory and the process-wide silent entries rule entries out. The tests go from single decisions
 * up to whole plans, comparing specs as short text. Fixture state carries over within a test, so a
 * later step depends on the scripts set before it.
 */
#include <gtest/gtest.h>

#include "data/records.h"
#include "protocol/vrn/client/plan/plan.h"
#include "protocol/vrn/client/plan/testing.h"

namespace velkor::protocol::vrn::client::plan {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using testing::Ref;
using testing::Relay;

std::vector<std::string> SpecsText(const std::vector<relayPathSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) {
    out.push_back(s.iface + "/" + (s.isTCP ? "tcp" : "udp") + "#" + std::to_string(s.slot) +
                  (s.backup ? "b" : "") + "=" + nodeRoutePathKey(s.route));
  }
  return out;
}

class Standby : public ::testing::Test {
 protected:
  // Silent entries are shared beyond one planner, so they are cleared before and after each test.
  // An entry left over from another test would change the pick.
  void SetUp() override {
    planner_ = std::make_unique<relayPlanner>(testing::Planner(coord_, memory_));
    (void)clearSharedSilentEntries();
  }
  void TearDown() override { (void)clearSharedSilentEntries(); }
  // The score is fixed at 1 and only the ping varies, since the standby rules shown here look at
  // the ping.
  void Score(const std::string& iface, const std::string& path, float ping, const std::string& net = "udp") {
    coord_->Script([&](adapter::testing::FakeTable& t) { t.scores[iface + "|" + path + "|" + net] = {1, 0, ping}; });
  }
  // Builds metadata with one profile and one relay, and registers the interfaces with the
  // coordinator under that profile. A second call replaces the interfaces of the first, as both
  // use "p1", so earlier metadata must be used up before.
  adapter::InboundContext MD(uint32_t flags, std::vector<std::vector<std::string>> routes,
                             std::vector<std::string> ifaces) {
    adapter::InboundContext md;
    auto profile = std::make_shared<data::Profile>();
    profile->set_id("p1");
    profile->set_flags(flags);
    md.Profile = profile;
    auto state = std::make_shared<data::ProfileState>();
    state->set_profileid("p1");
    md.ProfileState = state;
    md.RelayRoute = Relay("r1", "10.0.0.9", std::move(routes));
    coord_->Script([&](adapter::testing::FakeTable& t) { t.profile_interfaces["p1"] = ifaces; });
    return md;
  }

  std::shared_ptr<FakeCoordinator> coord_ = std::make_shared<FakeCoordinator>();
  std::shared_ptr<entryMemory> memory_ = std::make_shared<entryMemory>();
  std::unique_ptr<relayPlanner> planner_;
};

// The cases sit on both sides of the two margins and cover a missing ping on either path.
TEST_F(Standby, ClearlyBetter) {
  struct Case {
    std::optional<float> current, candidate;  // nullopt: not scored
    bool better;
  } cases[] = {
      {52, 40, true},             // 12 ms faster and 40 <= 44.2
      {100, 88, false},           // 12 ms faster, but 88 > 85
      {48, 40, false},            // only 8 ms faster
      {50, 40, true},             // exactly 10 ms and 80 %
      {100, std::nullopt, false}, // a candidate without a ping never wins
      {100, 0, false},
      {std::nullopt, 90, true},   // a current one without a ping always loses
      {0, 90, true},
  };
  auto* scorer = coord_->Optional().path_scorer;
  ASSERT_NE(scorer, nullptr);
  for (const auto& c : cases) {
    // Scores are cleared for each case, so a path without a value is really unscored and not left
    // with the ping of the case before.
    coord_->Script([](adapter::testing::FakeTable& t) { t.scores.clear(); });
    if (c.current) Score("wlan0", "10.0.0.1", *c.current);
    if (c.candidate) Score("wlan0", "10.0.0.2", *c.candidate);
    EXPECT_EQ(standbyClearlyBetter(scorer, "wlan0", "10.0.0.1", "10.0.0.2", "udp"), c.better)
        << (c.current ? *c.current : -1) << " -> " << (c.candidate ? *c.candidate : -1);
  }
  // Without a scorer there is no evidence for a change, so the answer is false.
  EXPECT_FALSE(standbyClearlyBetter(nullptr, "wlan0", "10.0.0.1", "10.0.0.2", "udp"));
  EXPECT_EQ(pathKeyHops("a->b->c"), 3);
  EXPECT_EQ(pathKeyHops("a"), 1);
  EXPECT_EQ(pathKeyHops(""), 0);
}

// The first part varies one reason to refuse a route at a time. The second leaves only shared
// entries, and the last step changes the order of the routes.
TEST_F(Standby, AllowedRoutesAndThePick) {
  const auto now = planner_->now();
  // The order matters, because without a ranking the first allowed route wins. The third route is
  // the only one with more than two listed hops.
  const RouteList routes = {Ref({"10.0.0.1"}), Ref({"10.0.0.2"}), Ref({"10.0.0.3", "10.0.0.7", "10.0.0.9"}),
                            Ref({"10.0.0.4"})};
  const std::set<std::string> none;
  struct Case {
    std::string name;
    std::set<std::string> own, other;
    int hopLimit;
    // Runs after the memory and planner have been replaced. The lambdas capture the fixture by
    // reference, so they write to the new memory.
    std::function<void()> setUp;
    std::string picked;  // empty: none
  } cases[] = {
      {"the first allowed route", none, none, 0, [] {}, "10.0.0.1"},
      {"never an own entry", {"10.0.0.1"}, none, 0, [] {}, "10.0.0.2"},
      {"another interface's entry only as the last resort", none, {"10.0.0.1", "10.0.0.2"}, 0, [] {},
       "10.0.0.3->10.0.0.7->10.0.0.9"},
      {"no route of more than two hops under the limit", none, {"10.0.0.1", "10.0.0.2"}, 2, [] {}, "10.0.0.4"},
      {"an entry silent for every session", none, none, 0,
       [&] { shareEntrySilent("wlan0", common::metadata::ParseSocksaddr("10.0.0.1:443"), false, now + 10s); },
       "10.0.0.2"},
      {"an entry cooling in the memory", none, none, 0,
       [&] { (void)memory_->failed("wlan0", common::metadata::ParseSocksaddr("10.0.0.1:443"), false, now); },
       "10.0.0.2"},
      {"silent on the other transport only", none, none, 0,
       [&] { shareEntrySilent("wlan0", common::metadata::ParseSocksaddr("10.0.0.1:443"), true, now + 10s); },
       "10.0.0.1"},
  };
  for (const auto& c : cases) {
    (void)clearSharedSilentEntries();
    memory_ = std::make_shared<entryMemory>();
    // The planner gets the memory when it is built, so a new memory needs a new planner; otherwise
    // a cooling entry from one case would reach the next.
    planner_ = std::make_unique<relayPlanner>(testing::Planner(coord_, memory_));
    c.setUp();
    RouteRef r = planner_->specs().pickStandbyRoute("wlan0", routes, false, c.own, c.other, c.hopLimit, now);
    EXPECT_EQ(r ? nodeRoutePathKey(r) : "", c.picked) << c.name;
  }
  // Every route takes another interface's entry: only a path known good there.
  const RouteList shared = {Ref({"10.0.0.1"}), Ref({"10.0.0.2"})};
  // Both entries are in use elsewhere, so each route needs a positive ping on wlan0 over UDP to be
  // picked.
  const std::set<std::string> others = {"10.0.0.1", "10.0.0.2"};
  EXPECT_EQ(planner_->specs().pickStandbyRoute("wlan0", shared, false, none, others, 0, now), nullptr);
  // A TCP score says nothing about UDP, so the pick stays empty.
  Score("wlan0", "10.0.0.2", 30, "tcp");
  EXPECT_EQ(planner_->specs().pickStandbyRoute("wlan0", shared, false, none, others, 0, now), nullptr) << "scored for TCP";
  // The score now exists for the right transport, but a ping of 0 does not count as measured.
  Score("wlan0", "10.0.0.2", 0);
  EXPECT_EQ(planner_->specs().pickStandbyRoute("wlan0", shared, false, none, others, 0, now), nullptr) << "no ping";
  Score("wlan0", "10.0.0.2", 30);
  EXPECT_EQ(nodeRoutePathKey(planner_->specs().pickStandbyRoute("wlan0", shared, false, none, others, 0, now)), "10.0.0.2");
  // The coordinator's ranking comes first.
  coord_->Script([](adapter::testing::FakeTable& t) {
    t.rank = [](std::string_view, RouteList r) {
      std::reverse(r.begin(), r.end());
      return r;
    };
  });
  // The reversed ranking puts the last route first, and no set or limit speaks against it.
  EXPECT_EQ(nodeRoutePathKey(planner_->specs().pickStandbyRoute("wlan0", routes, false, none, none, 0, now)), "10.0.0.4");
}

TEST_F(Standby, TheBoundRouteIsKeptWhileAllowed) {
  const auto now = planner_->now();
  const RouteList routes = {Ref({"10.0.0.1"}), Ref({"10.0.0.2"})};
  relaySessionPlan p;
  // The second route is bound because a fresh pick would return the first, so the result shows
  // whether the binding was used.
  bindSlot(&p, false, "wlan0", kStandbySlot, routes[1]);
  EXPECT_EQ(nodeRoutePathKey(planner_->specs().keptStandbyRoute(&p, false, "wlan0", kStandbySlot, routes, {}, {}, 0, now)),
            "10.0.0.2");
  // Its entry becomes an own entry: a new pick, bound.
  EXPECT_EQ(nodeRoutePathKey(
                planner_->specs().keptStandbyRoute(&p, false, "wlan0", kStandbySlot, routes, {"10.0.0.2"}, {}, 0, now)),
            "10.0.0.1");
  // The new pick has replaced the old binding, so a following call would keep 10.0.0.1.
  EXPECT_EQ(slotPathKey(&p, false, "wlan0", kStandbySlot).first, "10.0.0.1");
  // Without a plan there is no held path, and the plain pick returns the first route object
  // itself.
  EXPECT_EQ(planner_->specs().keptStandbyRoute(nullptr, false, "wlan0", kStandbySlot, routes, {}, {}, 0, now), routes[0]);

  // Moving takes the path along and empties the source slot, so the plan still has one binding,
  // now in slot 0.
  moveSlot(&p, {false, "wlan0", kStandbySlot}, {false, "wlan0", 0});
  EXPECT_EQ(boundSlots(&p), (std::map<relaySlotKey, std::string>{{{false, "wlan0", 0}, "10.0.0.1"}}));
  // The standby slot is empty after the first move, so a second one must not create a binding in
  // slot 1.
  moveSlot(&p, {false, "wlan0", kStandbySlot}, {false, "wlan0", 1});
  EXPECT_EQ(boundSlots(&p).size(), 1u) << "nothing to move";
  moveSlot(nullptr, {false, "wlan0", 0}, {false, "wlan0", 1});
}

// Follows one failover plan from its build through a change of roles, then repeats the planning
// with a single interface.
TEST_F(Standby, FailoverPlanOnWifiAndEth) {
  auto md = MD(data::PROFILE_PREVENT_DISCONNECT, {{"10.0.0.1"}, {"10.0.0.2"}}, {"wifi", "eth"});
  auto p = planner_->buildRelaySessionPlan(&md);
  ASSERT_NE(p, nullptr);
  // The active leg takes the first entry, so the standby on eth has to use the second.
  EXPECT_EQ(boundSlots(p.get()), (std::map<relaySlotKey, std::string>{{{false, "wifi", 0}, "10.0.0.1"},
                                                                      {{false, "eth", kStandbySlot}, "10.0.0.2"}}))
      << "the plan binds the standby through the other entry";
  auto specs = planner_->specs().planPreventDisconnectSpecs(&md, p.get());
  EXPECT_EQ(SpecsText(specs), (std::vector<std::string>{"wifi/udp#0=10.0.0.1", "eth/udp#100b=10.0.0.2"}));
  EXPECT_EQ(failoverOf(p.get()).active, "wifi");
  EXPECT_EQ(failoverOf(p.get()).backup, "eth");

  // After a promotion to eth: eth stays active, wifi is the backup, and the
  // sticky transport stays although the counts now ask for TCP.
  setFailoverIfaces(p.get(), "eth", "wifi");
  coord_->Script([](adapter::testing::FakeTable& t) {
    // The route counts now favour TCP on eth, while the plan has already worked with UDP.
    t.tcp_routes["eth"] = 1;
    t.udp_routes["eth"] = 0;
  });
  specs = planner_->specs().planPreventDisconnectSpecs(&md, p.get());
  // The roles have changed places but the entries have not: the active leg is again on the first
  // one and the standby on the second.
  EXPECT_EQ(SpecsText(specs), (std::vector<std::string>{"eth/udp#0=10.0.0.1", "wifi/udp#100b=10.0.0.2"}));
  EXPECT_EQ(failoverOf(p.get()).active, "eth");
  EXPECT_EQ(failoverOf(p.get()).backup, "wifi");

  // One interface: no standby spec.
  auto one = MD(data::PROFILE_PREVENT_DISCONNECT, {{"10.0.0.1"}, {"10.0.0.2"}}, {"lan"});
  // An empty plan is planned directly, without the build step, and yields just the active leg.
  relaySessionPlan q;
  EXPECT_EQ(SpecsText(planner_->specs().planPreventDisconnectSpecs(&one, &q)), (std::vector<std::string>{"lan/udp#0=10.0.0.1"}));
  EXPECT_EQ(failoverOf(&q).backup, "");
  // A standby of the one interface in the built plan avoids the active entry.
  auto built = planner_->buildRelaySessionPlan(&one);
  // The built plan does bind a standby slot on the same interface, and the entry of the active leg
  // is ruled out for it.
  EXPECT_EQ(slotPathKey(built.get(), false, "lan", kStandbySlot).first, "10.0.0.2");
}

TEST_F(Standby, MultipathStandbysOnePerInterface) {
  const uint32_t both = data::PROFILE_MULTIPATH | data::PROFILE_PREVENT_DISCONNECT;
  auto md = MD(both, {{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.1.1"}, {"10.0.1.2"}, {"10.0.1.3", "10.0.0.7", "10.0.0.9"}},
               {"eth0", "wlan0"});
  coord_->Script([](adapter::testing::FakeTable& t) {
    t.dead_filter = [](std::string_view, std::string_view iface, RouteList routes) {
      // Splits the pool by address, so eth0 sees two routes and wlan0 three, with no entry in
      // common. Shared entries therefore play no part in the picks.
      const std::string prefix = iface == "eth0" ? "10.0.0." : "10.0.1.";
      std::erase_if(routes, [&](const RouteRef& r) { return r->hops()[0].ip().rfind(prefix, 0) != 0; });
      return routes;
    };
  });
  relaySessionPlan p;
  p.bindInterfaces = {"eth0", "wlan0"};
  // wlan0 gets the two-hop leg through 10.0.1.3. The limit of two hops then applies to both
  // standbys, which take the first other entry of their interface.
  auto specs = planner_->specs().planRelayPathSpecsWithPlan(&md, &p);
  EXPECT_EQ(SpecsText(specs),
            (std::vector<std::string>{"eth0/udp#0=10.0.0.1", "wlan0/udp#0=10.0.1.3->10.0.0.7->10.0.0.9",
                                      "eth0/udp#100b=10.0.0.2", "wlan0/udp#100b=10.0.1.1"}))
      << "beside a two-hop leg the standby keeps to two hops";
  EXPECT_EQ(slotPathKey(&p, false, "wlan0", kStandbySlot).first, "10.0.1.1");

  // An interface with more TCP than UDP legs gets a TCP standby; the hop
  // limit holds only beside a two-hop active leg.
  coord_->Script([](adapter::testing::FakeTable& t) {
    // In reversed order the two-hop route comes first on wlan0, so the hop limit alone decides
    // whether it is taken.
    t.rank = [](std::string_view, RouteList r) {
      std::reverse(r.begin(), r.end());
      return r;
    };
  });
  for (bool twoHop : {true, false}) {
    std::vector<relayPathSpec> active = {specs[0], specs[1]};
    // wlan0 now has one TCP and no UDP leg, which makes its standby TCP.
    active[1].isTCP = true;
    // The entry is changed along with the route, because the entries to avoid are read from this
    // field and not from the hops.
    active[1].entry = common::metadata::ParseSocksaddr("10.0.1.1:443");
    active[1].route = twoHop ? Ref({"10.0.1.1", "10.0.0.7", "10.0.0.9"}) : Ref({"10.0.1.1"});
    // Each round has its own plan, so the standby bound in the first round cannot be kept in the
    // second.
    relaySessionPlan q;
    auto out =
        planner_->specs().appendMultipathStandbys(&md, &q, active, planner_->expandRelayRoutePool(&md), {"eth0", "wlan0"}, 443);
    // Two live legs and one standby for each interface, in interface order, so index 3 is the
    // standby on wlan0.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(SpecsText({out[3]}), (std::vector<std::string>{twoHop ? "wlan0/tcp#100b=10.0.1.2"
                                                                    : "wlan0/tcp#100b=10.0.1.3->10.0.0.7->10.0.0.9"}));
    // The standby's entry carries the port passed to the call.
    if (twoHop) EXPECT_EQ(out[3].entry.String(), "10.0.1.2:443");
  }

  // Multipath alone: no standbys.
  auto plain = MD(data::PROFILE_MULTIPATH, {{"10.0.0.1"}, {"10.0.0.2"}}, {"eth0"});
  // The missing flag ends the call before the plan or the pool is used, so a null plan and an
  // empty pool are enough here.
  EXPECT_EQ(planner_->specs().appendMultipathStandbys(&plain, nullptr, {specs[0]}, {}, {"eth0"}, 443).size(), 1u);
}

}  // namespace
}  // namespace velkor::protocol::vrn::client::plan
