// The session's side of a refresh's reconciliation: the planner plans, the
// carrier answers, legs the core drops are closed here.
#include "protocol/vrn/client/reconcile.h"

#include <gtest/gtest.h>

#include "common/bufio/extended.h"
#include "protocol/vrn/client/client_testing.h"
#include "protocol/vrn/wire/testing.h"

namespace velkor::protocol::vrn::client {
namespace {

using testing::FakeCoordinator;
using testing::LogSink;
using testing::memLeg;

// Joins a real planner and a real carrier with a fake clock, coordinator and log. Planner, carrier
// and Run share one plan that binds eth0 only, so a leg on wlan0 is off the plan in these tests.
struct ReconcileRig {
  ReconcileRig() {
    md = std::make_shared<InboundContext>(wire::testing::Metadata());
    md->Profile = testing::Profile("p1", data::PROFILE_MULTIPATH);
    md->Node = testing::Node("relayA");
    md->RelayRoute = testing::MakeRelayRoute("route-a", {testing::MakeNodeRoute({"198.51.100.7"})});
    plan->bindInterfaces = {"eth0"};
    plan::relayPlanner::Options o;
    o.ctx = ctx;
    o.coordinator = coord;
    o.logger = log;
    planner = std::make_unique<plan::relayPlanner>(o);
    carrier = multipathCarrier::newMultipathCarrier(ctx, log, md, "udp", plan, {}, coord);
  }
  // Builds a leg that matches the spec over an in-memory connection. The connection is also kept
  // in conns under the leg's id, so a test can ask whether it was ended after the leg itself is
  // gone.
  relayPath Leg(const plan::relayPathSpec& s, uint64_t id) {
    relayPath l;
    conns[id] = std::make_shared<memLeg>();
    l.conn = common::bufio::NewExtendedConn(conns[id]);
    l.hops = s.hops;
    l.entry = s.entry;
    l.iface = s.iface;
    l.isTCP = s.isTCP;
    l.slot = s.slot;
    l.id = id;
    return l;
  }
  relayReconcile Run(std::vector<relayPath> live) {
    return reconcileRelayPaths(*planner, ctx, *md, std::move(live), "udp", plan.get(), carrier.get(), clock.Now());
  }

  runtime::FakeClock clock;
  // Members initialise in declaration order and this context is made from the clock, so clock has
  // to stay declared above it.
  runtime::Context ctx = runtime::WithClock(runtime::Background(), clock);
  std::shared_ptr<FakeCoordinator> coord = std::make_shared<FakeCoordinator>();
  std::shared_ptr<LogSink> log = std::make_shared<LogSink>();
  std::shared_ptr<InboundContext> md;
  std::shared_ptr<relaySessionPlan> plan = std::make_shared<relaySessionPlan>();
  std::unique_ptr<plan::relayPlanner> planner;
  std::shared_ptr<multipathCarrier> carrier;
  std::map<uint64_t, std::shared_ptr<memLeg>> conns;
};

std::vector<uint64_t> LegIdsOf(const std::vector<relayPath>& legs) {
  std::vector<uint64_t> out;
  for (const auto& l : legs) out.push_back(l.id);
  return out;
}

// Even a leg on the unplanned wlan0 survives when the route is missing, because the pass returns
// before any planning.
TEST(ReconcileRelayPaths, WithoutARouteTheLegsStayAsTheyAre) {
  ReconcileRig rig;
  plan::relayPathSpec s;
  s.iface = "wlan0";
  auto leg = rig.Leg(s, 1);
  rig.md->RelayRoute = nullptr;
  auto r = rig.Run({leg});
  EXPECT_EQ(LegIdsOf(r.legs), (std::vector<uint64_t>{1}));
  EXPECT_EQ(r.changes, 0);
  EXPECT_TRUE(r.remove.empty());
  EXPECT_FALSE(rig.conns[1]->ended());
}

TEST(ReconcileRelayPaths, LegsThatServeThePlanStayAndALegOffThePlanIsClosed) {
  ReconcileRig rig;
  // The expected specs come from a separate plan with the same interface, which leaves the rig's
  // own plan unplanned until Run.
  relaySessionPlan probe;
  probe.bindInterfaces = {"eth0"};
  auto specs = rig.planner->specs().planRelayPathSpecsWithPlan(rig.md.get(), &probe);
  ASSERT_FALSE(specs.empty());
  std::vector<relayPath> live;
  uint64_t id = 1;
  for (const auto& s : specs) live.push_back(rig.Leg(s, id++));
  // Same entry and transport as the first spec, differing only in its interface, so the interface
  // alone puts leg 9 off the plan.
  plan::relayPathSpec off = specs[0];
  off.iface = "wlan0";
  live.push_back(rig.Leg(off, 9));

  auto r = rig.Run(live);
  std::vector<uint64_t> kept;
  for (uint64_t i = 1; i < id; i++) kept.push_back(i);
  EXPECT_EQ(LegIdsOf(r.legs), kept);
  EXPECT_TRUE(r.added.empty());
  EXPECT_TRUE(r.remove.empty());
  // The planned legs count for nothing; the one change is the closing of leg 9.
  EXPECT_EQ(r.changes, 1);
  EXPECT_TRUE(rig.conns[9]->ended());
  EXPECT_FALSE(rig.conns[1]->ended());
  EXPECT_TRUE(rig.log->Has("relay path removed proto=udp entry=" + off.entry.String() + " iface=wlan0"));
  EXPECT_FALSE(rig.carrier->legChangeWaits.load());
}

// The carrier's answers reach the core: a refused change keeps the working
// leg and raises the carrier's flag; once the gate permits, the leg goes.
TEST(ReconcileRelayPaths, TheCarriersGateHoldsAWorkingLeg) {
  ReconcileRig rig;
  plan::entryCooldowns::Options co;
  co.coordinator = rig.coord;
  co.metadata = rig.md;
  co.ctx = rig.ctx;
  co.clock = &rig.clock;
  // Runs the started work inline, so nothing is left on another task when the expectations are
  // checked.
  co.start = [](std::function<void()> fn) { fn(); };
  rig.carrier->cooldowns = std::make_unique<plan::entryCooldowns>(co);
  bool refuse = true;
  rig.carrier->hooks.legWorking = [](uint64_t) { return true; };
  // Captures refuse by reference, which lets the test open the gate later without setting the hook
  // again.
  rig.carrier->hooks.takeLegChange = [&](std::string_view) { return !refuse; };

  relaySessionPlan probe;
  probe.bindInterfaces = {"eth0"};
  auto specs = rig.planner->specs().planRelayPathSpecsWithPlan(rig.md.get(), &probe);
  ASSERT_FALSE(specs.empty());
  std::vector<relayPath> live;
  uint64_t id = 1;
  for (const auto& s : specs) live.push_back(rig.Leg(s, id++));
  plan::relayPathSpec off = specs[0];
  off.iface = "wlan0";
  live.push_back(rig.Leg(off, 9));

  auto r = rig.Run(live);
  // The refused leg comes after the planned ones in the result, hence the look at the last id.
  EXPECT_EQ(LegIdsOf(r.legs).back(), 9u);
  EXPECT_TRUE(rig.carrier->legChangeWaits.load());
  EXPECT_FALSE(rig.conns[9]->ended());

  refuse = false;
  // The pass never lowers the flag itself, so it is cleared by hand; otherwise the check below
  // would see the first run's value.
  rig.carrier->legChangeWaits.store(false);
  // Run takes its legs by value, so live still holds leg 9 and the same set is offered again.
  r = rig.Run(live);
  EXPECT_EQ(LegIdsOf(r.legs).size(), specs.size());
  EXPECT_FALSE(rig.carrier->legChangeWaits.load());
  EXPECT_TRUE(rig.conns[9]->ended());
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
