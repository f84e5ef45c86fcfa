/*
 * Checks how session plans become planned paths and how live legs are matched to them, using a
 * scripted coordinator in place of a real one. The SpecPlan tests share a fixture whose planner
 * reads the route pool from md_ and writes slot bindings and counts into the plan it is given.
 * Their expected lists are ordered, so they fix the slot numbers and the UDP-before-TCP order as
 * well as the routes. The LiveLegs tests need no planner: they pass hand-made legs and planned
 * paths straight to the matching functions.
 */
#include <gtest/gtest.h>

#include "data/records.h"
#include "protocol/vrn/client/plan/plan.h"
#include "protocol/vrn/client/plan/testing.h"

namespace velkor::protocol::vrn::client::plan {
namespace {

using testing::FakeCoordinator;
using testing::LegOf;
using testing::Ref;
using testing::Relay;
using testing::SpecAt;

// "iface/udp#slot=path" of every planned path.
std::vector<std::string> SpecsText(const std::vector<relayPathSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) {
    out.push_back(s.iface + "/" + (s.isTCP ? "tcp" : "udp") + "#" + std::to_string(s.slot) + "=" +
                  nodeRoutePathKey(s.route));
  }
  return out;
}

// Starts each test with three one-hop routes, one interface and an empty set of slots. The profile
// carries the multipath flag alone, so no standby shows up in the expected lists.
class SpecPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    planner_ = std::make_unique<relayPlanner>(testing::Planner(coord_));
    auto profile = std::make_shared<data::Profile>();
    profile->set_id("p1");
    profile->set_flags(data::PROFILE_MULTIPATH);
    md_.Profile = profile;
    state_->set_profileid("p1");
    md_.ProfileState = state_;
    Pool({{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.3"}});
    plan_.bindInterfaces = {"eth0"};
  }
  // Replaces the relay in md_, so a test can change the routes halfway and the next planning call
  // sees the new pool.
  void Pool(std::vector<std::vector<std::string>> routes) { md_.RelayRoute = Relay("r1", "10.0.0.9", std::move(routes)); }
  // Plans into plan_, so bindings and counts from one call are there for the next.
  std::vector<relayPathSpec> Plan() { return planner_->specs().planRelayPathSpecsWithPlan(&md_, &plan_); }

  std::shared_ptr<FakeCoordinator> coord_ = std::make_shared<FakeCoordinator>();
  std::shared_ptr<data::ProfileState> state_ = std::make_shared<data::ProfileState>();
  std::unique_ptr<relayPlanner> planner_;
  adapter::InboundContext md_;
  relaySessionPlan plan_;
};

// UDP slots 0 and 1 share a route, so the second is dropped and slot 2 comes back as slot 1. TCP
// has its own numbering and starts at 0.
TEST_F(SpecPlan, StickySlotsComeBackNumberedFromZero) {
  plan_.perIfaceUDP["eth0"] = 3;
  plan_.perIfaceTCP["eth0"] = 1;
  plan_.spreadDone = true;  // decided: one-hop slots keep their routes
  bindSlot(&plan_, false, "eth0", 0, Ref({"10.0.0.3"}));
  bindSlot(&plan_, false, "eth0", 1, Ref({"10.0.0.3"}));
  bindSlot(&plan_, false, "eth0", 2, Ref({"10.0.0.1"}));
  bindSlot(&plan_, true, "eth0", 0, Ref({"10.0.0.2"}));
  EXPECT_EQ(SpecsText(Plan()), (std::vector<std::string>{"eth0/udp#0=10.0.0.3", "eth0/udp#1=10.0.0.1", "eth0/tcp#0=10.0.0.2"}));
  // The sticky slots settle the interface before the coordinator would be asked for legs.
  EXPECT_EQ(coord_->Count("UnifiedRouteLegsForInterface"), 0u);

  // An undecided one-hop slot takes a free edge-entry route.
  Pool({{"10.0.0.1"}, {"10.1.0.1", "10.0.0.9"}});
  // spreadDone is not set on this plan, which leaves the one-hop slot open to a swap. The function
  // is called directly, so no later step can change the result.
  relaySessionPlan fresh;
  fresh.perIfaceUDP["eth0"] = 1;
  bindSlot(&fresh, false, "eth0", 0, Ref({"10.0.0.1"}));
  auto routes = planner_->routesOnIface(&md_, "eth0", planner_->expandRelayRoutePool(&md_));
  EXPECT_EQ(SpecsText(stickyUnifiedSpecsForIface(&fresh, "eth0", routes, &md_, 443)),
            (std::vector<std::string>{"eth0/udp#0=10.1.0.1->10.0.0.9"}));
}

// UDP slot 1 has a count but no binding. That one gap voids the sticky result for the whole
// interface, bound slots included.
TEST_F(SpecPlan, OneUnboundSlotIsNotSticky) {
  plan_.perIfaceUDP["eth0"] = 2;
  plan_.perIfaceTCP["eth0"] = 1;
  bindSlot(&plan_, false, "eth0", 0, Ref({"10.0.0.1"}));
  bindSlot(&plan_, true, "eth0", 0, Ref({"10.0.0.2"}));
  auto routes = planner_->expandRelayRoutePool(&md_);
  EXPECT_TRUE(stickyUnifiedSpecsForIface(&plan_, "eth0", routes, &md_, 443).empty());
  // Planned from the counts instead: UDP slot 1 takes the route at index 1.
  EXPECT_EQ(SpecsText(Plan()), (std::vector<std::string>{"eth0/udp#0=10.0.0.1", "eth0/udp#1=10.0.0.2", "eth0/tcp#0=10.0.0.2"}));
}

TEST_F(SpecPlan, UnifiedLegs) {
  coord_->Script([](adapter::testing::FakeTable& t) {
    t.unified_legs["eth0"] = {{"10.0.0.2", "udp"}, {"10.0.0.2", "udp"}, {"10.7.7.7", "tcp"}};
  });
  EXPECT_EQ(SpecsText(Plan()), (std::vector<std::string>{"eth0/udp#0=10.0.0.2", "eth0/tcp#0=10.0.0.1"}))
      << "a repeated leg gives one planned path; a key not usable here takes the first free interface key";
  // One, not two: the stored count follows the planned paths and not the three legs offered.
  EXPECT_EQ(plan_.perIfaceUDP["eth0"], 1);
  EXPECT_EQ(plan_.perIfaceTCP["eth0"], 1);
}

TEST_F(SpecPlan, CountsFill) {
  struct {
    const char* name;
    std::vector<std::pair<int, std::vector<std::string>>> bound;  // TCP slot -> hops
    std::vector<std::string> want;
    std::vector<std::vector<std::string>> pool = {{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.3"}};
  } cases[] = {
      {"slot 0 bound to C", {{0, {"10.0.0.3"}}}, {"eth0/tcp#0=10.0.0.3", "eth0/tcp#1=10.0.0.2"}},
      {"two slots bound to one route", {{0, {"10.0.0.1"}}, {1, {"10.0.0.1"}}}, {"eth0/tcp#0=10.0.0.1"}},
      // A rebuilt route put the relay's own address first; slot 1's old
      // route is gone. The route slot 0 passed over fills slot 1.
      {"slot 0 bound to the last route",
       {{0, {"10.1.0.1", "10.0.0.9"}}, {1, {"10.2.0.1", "10.0.0.9"}}},
       {"eth0/tcp#0=10.1.0.1->10.0.0.9", "eth0/tcp#1=10.0.0.9"},
       {{"10.0.0.9"}, {"10.1.0.1", "10.0.0.9"}}},
  };
  // Two TCP paths and no UDP are allowed. No unified legs are scripted, so planning gets as far as
  // the counts.
  coord_->Script([](adapter::testing::FakeTable& t) {
    t.tcp_routes["eth0"] = 2;
    t.udp_routes["eth0"] = 0;
  });
  for (const auto& c : cases) {
    Pool(c.pool);
    // A new plan per case, since planning binds slots and would carry them into the next case.
    relaySessionPlan p;
    p.bindInterfaces = {"eth0"};
    for (const auto& [slot, hops] : c.bound) bindSlot(&p, true, "eth0", slot, Ref(hops));
    EXPECT_EQ(SpecsText(planner_->specs().planRelayPathSpecsWithPlan(&md_, &p)), c.want) << c.name;
  }
}

TEST_F(SpecPlan, ALegOnEveryInterface) {
  auto pool = planner_->expandRelayRoutePool(&md_);
  relaySessionPlan p;
  // eth0 has an active leg, while wlan0 has nothing but a standby, so one leg is added, for wlan0.
  std::vector<relayPathSpec> specs = {SpecAt("10.0.0.1:443", true, "eth0"), SpecAt("10.0.0.2:443", false, "wlan0", 100, true)};
  auto out = planner_->specs().legOnEveryIface(&md_, &p, specs, {"eth0", "wlan0"}, pool, 443);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(SpecsText({out[2]}), (std::vector<std::string>{"wlan0/udp#0=10.0.0.1"})) << "a standby is not a leg";
  // The added leg is also bound in the plan, so a later plan can find it again.
  EXPECT_EQ(slotPathKey(&p, false, "wlan0", 0).first, "10.0.0.1");

  // With route connections set, the two paths come back unchanged.
  state_->set_route_connections(2);
  EXPECT_EQ(planner_->specs().legOnEveryIface(&md_, &p, specs, {"eth0", "wlan0"}, pool, 443).size(), 2u);
}

TEST_F(SpecPlan, LegsLabel) {
  Pool({{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.3"}, {"10.0.0.4"}, {"10.0.0.5"}});
  coord_->Script([](adapter::testing::FakeTable& t) {
    // Cuts wlan0 down to 3 of the 5 routes, which shows that the label counts the routes usable on
    // each interface and not the pool.
    t.dead_filter = [](std::string_view, std::string_view iface, RouteList routes) {
      if (iface == "wlan0") routes.resize(3);
      return routes;
    };
  });
  plan_.bindInterfaces = {"eth0", "wlan0"};
  std::vector<relayPathSpec> specs = {SpecAt("10.0.0.1:443", true, "eth0"), SpecAt("10.0.0.2:443", false, "eth0"),
                                      SpecAt("10.0.0.3:443", false, "wlan0"), SpecAt("10.0.0.4:443", false, "wlan0", 100, true)};
  // The wlan0 standby is missing from the 1, as it is not an active leg.
  EXPECT_EQ(planner_->specs().planLegsLabel(&md_, &plan_, specs), "eth0=2/5 wlan0=1/3");
}

TEST(LiveLegs, MatchWithAndWithoutFallback) {
  auto tcp = SpecAt("10.0.0.1:443", true, "eth0", 0);
  auto udp = SpecAt("10.0.0.1:443", false, "eth0", 0);
  struct {
    const char* name;
    std::vector<relayPath> legs;
    std::vector<relayPathSpec> specs;
    bool allowOther, want;
  } cases[] = {
      {"empty lists", {}, {}, false, true},
      {"same leg", {LegOf(tcp, 1)}, {tcp}, false, true},
      {"other transport", {LegOf(udp, 1)}, {tcp}, false, false},
      {"other transport allowed", {LegOf(udp, 1)}, {tcp}, true, true},
      {"other slot", {LegOf(SpecAt("10.0.0.1:443", true, "eth0", 1), 1)}, {tcp}, true, false},
      {"lengths differ", {LegOf(tcp, 1), LegOf(udp, 2)}, {tcp}, true, false},
      {"one leg for two planned paths", {LegOf(tcp, 1), LegOf(SpecAt("10.0.0.2:443", true, "eth0", 1), 2)}, {tcp, tcp}, true, false},
  };
  // In the last case both lists hold two items, so the length check passes; the second planned
  // path then fails because leg 1 is already matched.
  for (const auto& c : cases) EXPECT_EQ(relayPathSpecsMatchWithFallback(c.legs, c.specs, c.allowOther), c.want) << c.name;
}

TEST(LiveLegs, Realignment) {
  auto a0 = SpecAt("10.0.0.1:443", false, "eth0", 0);
  auto a1 = SpecAt("10.0.0.1:443", false, "eth0", 1);  // the same endpoint as a0
  auto b0 = SpecAt("10.0.0.2:443", true, "eth0", 0);
  // Both legs go to one endpoint and differ in slot and id, so the ids show which leg was chosen.
  std::vector<relayPath> legs = {LegOf(a0, 1), LegOf(a1, 2)};

  auto [shared, ok] = realignRelayPathsLeaving(legs, {a0, a1}, false, nullptr);
  ASSERT_TRUE(ok);
  ASSERT_EQ(shared.size(), 1u) << "two planned paths sharing one endpoint: only the first gets a leg";
  EXPECT_EQ(shared[0].id, 1u);

  // A planned path with no leg of its own takes an active leg on its interface
  // that no other planned path wants; the new slot and flag travel with it,
  // not its entry.
  auto c1 = SpecAt("10.0.0.3:443", false, "eth0", 1);
  std::vector<relayPath> other = {LegOf(a0, 1), LegOf(c1, 2)};
  // b0 finds no leg by place or by entry, and no TCP leg is live. The second pass looks at UDP,
  // where leg 1 is taken by a0, so leg 2 moves from slot 1 to slot 0.
  auto [moved, ok2] = realignRelayPathsLeaving(other, {a0, b0}, true, nullptr);
  ASSERT_TRUE(ok2);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[1].id, 2u);
  EXPECT_EQ(moved[1].slot, 0);
  EXPECT_EQ(moved[1].entry.String(), "10.0.0.3:443");
  EXPECT_FALSE(moved[1].isTCP);
  // A leg whose endpoint another planned path wants is not taken.
  EXPECT_FALSE(realignRelayPathsLeaving(legs, {a0, b0}, true, nullptr).second);

  // Rejected legs, or a transport not allowed, leave the planned path without
  // a leg.
  auto reject = [](const relayPath& l) { return l.id == 2; };
  // Leg 2 was the last choice for b0. Rejecting it also drops the leg already found for a0, as the
  // empty list shows.
  auto [none, found] = realignRelayPathsLeaving(other, {a0, b0}, true, reject);
  EXPECT_FALSE(found);
  EXPECT_TRUE(none.empty());
  // b0 wants TCP and the live legs are UDP, so without the other transport nothing fits.
  EXPECT_FALSE(realignRelayPathsLeaving(other, {a0, b0}, false, nullptr).second);
  // An empty list of planned paths counts as a failure, not as a trivial match.
  EXPECT_FALSE(realignRelayPathsLeaving(legs, {}, true, nullptr).second);

  EXPECT_EQ(firstHopsOnIface({LegOf(a0, 1), LegOf(b0, 2), LegOf(SpecAt("10.0.0.3:443", false, "wlan0"), 3)}, "eth0"),
            (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
}

}  // namespace
}  // namespace velkor::protocol::vrn::client::plan
