/*
 * Checks session plans against a scripted coordinator, mostly by comparing the full map of bound
 * slots. The fixture's planner is built on the same coordinator that the tests script, so
 * interfaces, leg counts and unified legs have to be set before a plan is built. The context comes
 * from a helper that uses the profile id under which the fake tables are filled. The spec
 * conversions at the end are plain functions and run without the fixture.
 */
#include <gtest/gtest.h>

#include "data/records.h"
#include "protocol/vrn/client/plan/plan.h"
#include "protocol/vrn/client/plan/testing.h"

namespace velkor::protocol::vrn::client::plan {
namespace {

using testing::FakeCoordinator;
using testing::Ref;
using testing::Relay;

// Each inner list in `routes` is one route's hops, entry first. The id "p1" must match the key the
// fixture uses in the fake tables. It is also written into the caller's state object, which the
// context then shares; a null state is allowed and stays null.
adapter::InboundContext PlanMD(uint32_t flags, std::shared_ptr<data::ProfileState> state,
                           std::vector<std::vector<std::string>> routes) {
  adapter::InboundContext md;
  auto profile = std::make_shared<data::Profile>();
  profile->set_id("p1");
  profile->set_flags(flags);
  md.Profile = profile;
  if (state) state->set_profileid("p1");
  md.ProfileState = std::move(state);
  md.RelayRoute = Relay("r1", "10.0.0.9", std::move(routes));
  return md;
}

class SessionPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    planner_ = std::make_unique<relayPlanner>(testing::Planner(coord_));
    // The default is one interface; a test that needs two calls Ifaces again, which replaces the
    // list.
    Ifaces({"eth0"});
  }
  void Ifaces(std::vector<std::string> names) {
    coord_->Script([&](adapter::testing::FakeTable& t) { t.profile_interfaces["p1"] = names; });
  }
  void Counts(const std::string& iface, uint32_t tcp, uint32_t udp) {
    coord_->Script([&](adapter::testing::FakeTable& t) {
      t.tcp_routes[iface] = tcp;
      t.udp_routes[iface] = udp;
    });
  }
  static std::map<relaySlotKey, std::string> Slots(relaySessionPlan& p) { return boundSlots(&p); }

  std::shared_ptr<FakeCoordinator> coord_ = std::make_shared<FakeCoordinator>();
  std::unique_ptr<relayPlanner> planner_;
};

TEST_F(SessionPlan, NoRelayRouteNoPlan) {
  adapter::InboundContext md;
  EXPECT_EQ(planner_->buildRelaySessionPlan(&md), nullptr);
  EXPECT_EQ(planner_->buildRelaySessionPlan(nullptr), nullptr);
}

TEST_F(SessionPlan, FailoverOneLegOnOneTransport) {
  // The counts are configured limits, although failover runs a single leg: 2/1 expects TCP, the
  // tie 1/1 expects UDP, and 1/0 expects TCP.
  struct {
    uint32_t tcp, udp;
    bool isTCP;
  } cases[] = {{2, 1, true}, {1, 1, false}, {1, 0, true}};
  for (const auto& c : cases) {
    Ifaces({"eth0", "wlan0"});
    Counts("eth0", c.tcp, c.udp);
    Counts("wlan0", c.tcp, c.udp);
    // The first route of two or more hops wins over the ranking of one-hop routes.
    auto md = PlanMD(data::PROFILE_PREVENT_DISCONNECT, std::make_shared<data::ProfileState>(),
                 {{"10.0.0.1"}, {"10.1.0.1", "10.0.0.9"}});
    auto p = planner_->buildRelaySessionPlan(&md);
    ASSERT_NE(p, nullptr);
    SCOPED_TRACE(std::to_string(c.tcp) + "/" + std::to_string(c.udp));
    EXPECT_TRUE(p->failover);
    EXPECT_EQ(p->activeIface, "eth0");
    EXPECT_EQ(p->backupIface, "wlan0");
    EXPECT_EQ(p->perIfaceTCP["eth0"], c.isTCP ? 1 : 0);
    EXPECT_EQ(p->perIfaceUDP["wlan0"], c.isTCP ? 0 : 1);
    EXPECT_TRUE(p->stickyProtoSet);
    EXPECT_EQ(p->stickyIsTCP, c.isTCP);
    EXPECT_EQ(Slots(*p), (std::map<relaySlotKey, std::string>{{{c.isTCP, "eth0", 0}, "10.1.0.1->10.0.0.9"},
                                                              {{c.isTCP, "wlan0", kStandbySlot}, "10.0.0.1"}}))
        << "the standby on the backup interface, through another entry";
  }

  // One bound interface: active and backup are the same.
  Ifaces({"eth0"});
  auto md = PlanMD(data::PROFILE_PREVENT_DISCONNECT, std::make_shared<data::ProfileState>(), {{"10.0.0.1"}});
  auto p = planner_->buildRelaySessionPlan(&md);
  EXPECT_EQ(p->backupIface, "eth0");
  EXPECT_EQ(p->activeIface, "eth0");
}

TEST_F(SessionPlan, SettingsSignature) {
  auto state = std::make_shared<data::ProfileState>();
  state->set_route_connections(2);
  coord_->preferred->network = "udp";
  coord_->Script([](adapter::testing::FakeTable& t) { t.replan_generation["p1"] = 3; });
  auto md = PlanMD(data::PROFILE_PREVENT_DISCONNECT, state, {{"10.0.0.1"}});
  // Only the route count is set, hence the two dashes. The 64 is the profile flag passed to
  // PlanMD, and the 3 is the scripted replan generation.
  EXPECT_EQ(planner_->relayRouteSettingsSig(&md), "2|-|-|false|udp|true|64|3");

  md.ProfileState = nullptr;
  EXPECT_EQ(planner_->relayRouteSettingsSig(&md), "");
  // A missing profile state empties the signature but does not prevent a plan.
  auto p = planner_->buildRelaySessionPlan(&md);
  EXPECT_EQ(p->settingsSig, "");
}

TEST_F(SessionPlan, ManualSlotsSpreadTCPAndUDPOverEntries) {
  Counts("eth0", 1, 1);
  auto state = std::make_shared<data::ProfileState>();
  auto md = PlanMD(data::PROFILE_MULTIPATH, state, {{"10.0.0.1"}, {"10.0.0.2"}});
  auto p = planner_->buildRelaySessionPlan(&md);
  EXPECT_EQ(Slots(*p), (std::map<relaySlotKey, std::string>{{{false, "eth0", 0}, "10.0.0.1"},
                                                            {{true, "eth0", 0}, "10.0.0.2"}}));

  // Every ranked route enters at A: both legs stay on A.
  md = PlanMD(data::PROFILE_MULTIPATH, state, {{"10.0.0.1"}, {"10.0.0.1", "10.0.0.9"}});
  p = planner_->buildRelaySessionPlan(&md);
  // With one known entry there is nothing to spread to, so the first round's bindings stand. The
  // two-hop route stays unused because each transport has just one slot.
  EXPECT_EQ(Slots(*p), (std::map<relaySlotKey, std::string>{{{false, "eth0", 0}, "10.0.0.1"},
                                                            {{true, "eth0", 0}, "10.0.0.1"}}));
  EXPECT_EQ(p->perIfaceTCP["eth0"], 1);
  EXPECT_EQ(p->perIfaceUDP["eth0"], 1);
}

TEST_F(SessionPlan, UnifiedLegs) {
  Ifaces({"eth0", "wlan0"});
  coord_->Script([](adapter::testing::FakeTable& t) {
    t.unified_legs["eth0"] = {{"10.0.0.2", "udp"}, {"10.0.0.2", "udp"}, {"10.0.0.2", "tcp"}, {"", "udp"}};
    // Every pool key is used on wlan0 before its empty leg.
    t.unified_legs["wlan0"] = {{"10.0.0.1", "udp"}, {"10.0.0.2", "tcp"}, {"", "udp"}};
  });
  auto md = PlanMD(data::PROFILE_MULTIPATH, std::make_shared<data::ProfileState>(), {{"10.0.0.1"}, {"10.0.0.2"}});
  auto p = planner_->buildRelaySessionPlan(&md);
  EXPECT_EQ(Slots(*p), (std::map<relaySlotKey, std::string>{{{false, "eth0", 0}, "10.0.0.2"},
                                                            {{false, "eth0", 1}, "10.0.0.1"},
                                                            {{true, "eth0", 0}, "10.0.0.2"},
                                                            {{false, "wlan0", 0}, "10.0.0.1"},
                                                            {{true, "wlan0", 0}, "10.0.0.2"}}));
  // Counts follow the legs bound: eth0 was offered three UDP legs and keeps two, wlan0 was offered
  // two and keeps one.
  EXPECT_EQ(p->perIfaceUDP, (std::map<std::string, int>{{"eth0", 2}, {"wlan0", 1}}));
  EXPECT_EQ(p->perIfaceTCP, (std::map<std::string, int>{{"eth0", 1}, {"wlan0", 1}}));
}

TEST(SpecConversions, TCPOnly) {
  auto specs = tcpOnlySpecs({testing::SpecAt("10.0.0.1:443", true, "eth0", 0), testing::SpecAt("10.0.0.2:443", false, "eth0", 0),
                             testing::SpecAt("10.0.0.3:443", false, "eth0", 1), testing::SpecAt("10.0.0.4:443", false, "wlan0", 0)});
  std::vector<std::pair<bool, int>> got;
  for (const auto& s : specs) got.push_back({s.isTCP, s.slot});
  // On eth0 the TCP path keeps 0, UDP 0 moves to 1, and UDP 1 finds that taken and moves to 2.
  // Slots are numbered per interface, so wlan0 stays at 0.
  EXPECT_EQ(got, (std::vector<std::pair<bool, int>>{{true, 0}, {true, 1}, {true, 2}, {true, 0}}));
}

TEST(SpecConversions, KeepWorkingTransports) {
  adapter::InboundContext md;
  auto spec = [&](std::vector<std::string> hops, bool tcp, int slot, bool backup = false) {
    return relayPathSpecFromRoute(Ref(std::move(hops)), &md, 443, tcp, "eth0", slot, backup);
  };
  relaySessionPlan p;
  std::vector<relayPathSpec> specs = {spec({"10.0.0.1"}, false, 0), spec({"10.0.0.2"}, false, 1),
                                      spec({"10.0.0.2"}, true, 0), spec({"10.0.0.3"}, false, 2),
                                      spec({"10.0.0.1"}, false, 100, true)};
  EXPECT_EQ(keepWorkingTransports(&p, specs).size(), 5u) << "nothing known to work: unchanged";
  setWorkingNet(&p, {"eth0|tcp|10.0.0.1", "eth0|tcp|10.0.0.2", "eth0|udp|10.0.0.3", "eth0|tcp|10.0.0.3"});
  auto out = keepWorkingTransports(&p, specs);
  std::vector<std::pair<bool, int>> got;
  for (const auto& s : out) got.push_back({s.isTCP, s.slot});
  EXPECT_EQ(got, (std::vector<std::pair<bool, int>>{
                     {true, 1},    // UDP not working, TCP working: flipped to the first free TCP slot
                     {false, 1},   // TCP already planned on that route
                     {true, 0}, {false, 2},  // already on a working transport
                     {false, 100}}))         // standbys stay
      ;
}

}  // namespace
}  // namespace velkor::protocol::vrn::client::plan
