/*
 * Tests how running sessions share their routes, from the bare registry up to a new session's
 * plan. The first two tests work on plain records and plans; the others use RunningRig, which
 * joins a session, its plan and a fake clock around a Multipath. Sessions see each other's records
 * only when their rigs are given the same Multipath, as its pipes hold the registry.
 */
#include "protocol/vrn/client/shared_routes.h"

#include <gtest/gtest.h>

#include "data/records.h"
#include "protocol/vrn/client/client_testing.h"
#include "protocol/vrn/client/relay_session.h"
#include "protocol/vrn/wire/testing.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace std::chrono_literals;
using plan::relaySlotKey;
using testing::LogSink;
using testing::MakeNodeRoute;
using testing::MakeRelayRoute;
using wire::testing::Addr;

// The identity that RunningRig's metadata and plan also produce; the interface order is part of
// it.
const sharedIdentity kId{"p1", "203.0.113.1", "sig", "eth0|wlan0"};

sharedRoutes Record(runtime::MonoTime since, runtime::MonoTime at, std::string route, sharedIdentity id = kId) {
  return {std::move(id), since, at, {{relaySlotKey{false, "eth0", 0}, std::move(route)}}};
}

// Each losing record fails for one reason: c and d opened first, at t, but c lists the interfaces
// in another order and d was last published 7 s before the lookup. Of the two left, b opened at t
// + 1 s and beats a at t + 2 s.
TEST(RunningSessions, OldestFreshRecordOfTheSameIdentity) {
  runningSessions reg;
  const runtime::MonoTime t(1h);
  // Only the addresses matter, as registry keys; the values are never read.
  int a, b, c, d;
  reg.publish(&a, Record(t + 2s, t + 5s, "later"));
  reg.publish(&b, Record(t + 1s, t + 5s, "earlier"));
  reg.publish(&c, Record(t, t + 5s, "other ifaces", {"p1", "203.0.113.1", "sig", "wlan0|eth0"}));
  reg.publish(&d, Record(t, t + 1s, "stale"));
  auto routes = reg.oldest(t + 8s, kId);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes.begin()->second, "earlier");
  EXPECT_TRUE(reg.oldest(t + 8s, {"p1", "203.0.113.1", "sig", "eth0"}).empty()) << "one interface fewer";
  // The freshest records were published at t + 5 s, so one millisecond past t + 8 s rules them out
  // too.
  EXPECT_TRUE(reg.oldest(t + 8001ms, kId).empty()) << "records older than 3 s are ignored";
  reg.remove(&b);
  // Removing an absent key does nothing, so a session may be removed twice.
  reg.remove(&b);
  EXPECT_EQ(reg.oldest(t + 8s, kId).begin()->second, "later");
}

// Each case lets one slot follow path P. Another slot of the same transport that already holds P
// takes over the follower's old path, so the two do not end up on one route. The swap is left out
// when that slot is carried, when there is no old path to give, or when the follower is the
// standby slot.
TEST(FollowSlots, AdoptsAndSwaps) {
  const relaySlotKey s0{false, "eth0", 0}, s1{false, "eth0", 1}, t0{true, "eth0", 0}, standby{false, "eth0", 100};
  struct Case {
    std::string name;
    std::map<relaySlotKey, std::string> before;
    std::set<relaySlotKey> carried;
    relaySlotKey slot;
    std::map<relaySlotKey, std::string> after;
  } cases[] = {
      {"slot 1 takes slot 0's old path", {{s0, "A"}, {s1, "P"}}, {}, s0, {{s0, "P"}, {s1, "A"}}},
      {"a carried slot 1 keeps p", {{s0, "A"}, {s1, "P"}}, {s1}, s0, {{s0, "P"}, {s1, "P"}}},
      {"no old path: nothing to swap", {{s1, "P"}}, {}, s0, {{s0, "P"}, {s1, "P"}}},
      {"other transport untouched", {{s0, "A"}, {t0, "P"}}, {}, s0, {{s0, "P"}, {t0, "P"}}},
      {"the standby slot never swaps", {{s0, "P"}, {standby, "A"}}, {}, standby, {{s0, "P"}, {standby, "P"}}},
  };
  for (const auto& c : cases) {
    plan::relaySessionPlan p;
    p.slotRoutes = c.before;
    p.carriedSlots = c.carried;
    plan::follow(&p, c.slot.isTCP, c.slot.iface, c.slot.slot, "P");
    EXPECT_EQ(p.slotRoutes, c.after) << c.name;
    // Following marks a slot as carried, which shields it from later swaps; the standby slot is
    // never marked.
    EXPECT_EQ(p.carriedSlots.contains(c.slot), c.slot.slot != plan::kStandbySlot) << c.name;
  }
}

// A running session record over a carrier with a plan, on a fake clock.
struct RunningRig {
  // Builds a session whose identity equals kId. A given Multipath is shared with another rig,
  // otherwise the rig makes its own; failover gives a plan that has no identity.
  explicit RunningRig(std::shared_ptr<Multipath> mp = nullptr, bool failover = false) {
    md = std::make_shared<InboundContext>(wire::testing::Metadata());
    md->Profile = testing::Profile("p1");
    auto state = std::make_shared<data::ProfileState>();
    state->set_profileid("p1");
    md->ProfileState = state;
    // The first route has no hops and must be skipped, so the relay is the last hop of the second,
    // 203.0.113.1. The three routes are also the pool that followed paths are checked against.
    md->RelayRoute = MakeRelayRoute("route-a", {MakeNodeRoute({}), MakeNodeRoute({"198.51.100.7", "203.0.113.1"}),
                                                MakeNodeRoute({"198.51.100.8"})});
    plan = std::make_shared<plan::relaySessionPlan>();
    plan->settingsSig = "sig";
    plan->bindInterfaces = {"eth0", "wlan0"};
    plan->failover = failover;
    // Two UDP legs on eth0: slots 0 and 1 exist, slot 2 does not.
    plan->perIfaceUDP = {{"eth0", 2}};
    mp_ = mp ? mp : std::make_shared<Multipath>(ctx, log, nullptr);
    s = std::make_shared<vrnRelayConn>();
    s->multipath = mp_;
    s->openedAt = clock.Now();
    s->carrier = multipathCarrier::newMultipathCarrier(ctx, log, md, "tcp", plan, {}, nullptr);
  }
  void SetLegs(std::vector<relayPath> legs) {
    s->carrier->setPaths(std::move(legs));
  }
  static relayPath Path(uint64_t id, std::string entry, int slot, bool backup = false) {
    relayPath l;
    l.id = id;
    l.iface = "eth0";
    l.entry = Addr(entry + ":443");
    l.hops = {Addr("203.0.113.1:443")};
    l.slot = slot;
    l.backup = backup;
    return l;
  }
  // Looks for the record whatever its age, so it tells a withdrawn record from one that is merely
  // stale.
  bool Published() { return mp_->pipes().running().has(s.get()); }
  // Needs metadata and a plan that give an identity, as the optional is dereferenced unchecked.
  sharedRouteMap Routes() { return mp_->pipes().running().oldest(clock.Now(), *sharedRoutesOf(md.get(), plan.get())); }

  // Stays ahead of ctx, whose initialiser uses it: members are initialised in the order of their
  // declaration.
  runtime::FakeClock clock;
  runtime::Context ctx = runtime::WithClock(runtime::Background(), clock);
  std::shared_ptr<LogSink> log = std::make_shared<LogSink>();
  std::shared_ptr<InboundContext> md;
  std::shared_ptr<plan::relaySessionPlan> plan;
  std::shared_ptr<Multipath> mp_;
  std::shared_ptr<vrnRelayConn> s;
};

TEST(SharedRoutes, IdentityOfASession) {
  RunningRig r;
  auto id = sharedRoutesOf(r.md.get(), r.plan.get());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (sharedIdentity{"p1", "203.0.113.1", "sig", "eth0|wlan0"})) << "the relay: first route with hops";
  RunningRig failover(nullptr, true);
  EXPECT_FALSE(sharedRoutesOf(failover.md.get(), failover.plan.get()));
  EXPECT_FALSE(sharedRoutesOf(r.md.get(), nullptr));
  r.md->RelayRoute = MakeRelayRoute("route-a", {MakeNodeRoute({})});
  EXPECT_FALSE(sharedRoutesOf(r.md.get(), r.plan.get())) << "no relay address";
}

// A leg is shared once it has delivered data, which markRead records and markRecv does not. Leg 2
// is never read and so stays out; leg 3 is a backup and is published under slot 100, not under its
// own slot 0.
TEST(SharedRoutes, PublishesWorkingLegsOnly) {
  RunningRig r;
  r.SetLegs({RunningRig::Path(1, "198.51.100.7", 0), RunningRig::Path(2, "198.51.100.8", 1),
             RunningRig::Path(3, "198.51.100.9", 0, true)});
  r.s->reports.shareRoutes(r.clock.Now());
  EXPECT_FALSE(r.Published()) << "no leg delivered yet";
  r.s->markRecv(1);
  r.s->reports.shareRoutes(r.clock.Now());
  EXPECT_FALSE(r.Published()) << "a seed is no delivery";
  r.s->markRead(1);
  r.s->markRead(3);
  r.s->reports.shareRoutes(r.clock.Now());
  EXPECT_EQ(r.Routes(), (sharedRouteMap{{{false, "eth0", 0}, "198.51.100.7->203.0.113.1"},
                                        {{false, "eth0", 100}, "198.51.100.9->203.0.113.1"}}));
  // Silent for more than 5 s: gone at the next tick.
  r.clock.Advance(5s);
  r.s->reports.shareRoutes(r.clock.Now());
  EXPECT_FALSE(r.Published());

  for (int variant = 0; variant < 2; variant++) {
    // The delivery is renewed in each round, so the session is published first and the condition
    // under test is what withdraws it.
    r.s->markRead(1);
    r.s->reports.shareRoutes(r.clock.Now());
    ASSERT_TRUE(r.Published());
    if (variant == 0) r.s->slim.store(true);
    if (variant == 1) plan::setOneTransport(r.plan.get(), true);
    r.s->reports.shareRoutes(r.clock.Now());
    EXPECT_FALSE(r.Published()) << (variant == 0 ? "slim" : "one transport");
    // Without this reset the second round would still be slim and could not publish.
    r.s->slim.store(false);
  }
  plan::setOneTransport(r.plan.get(), false);
  r.s->markRead(1);
  // Publishes once more, so that the removal checked below is the work of endReports.
  r.s->reports.shareRoutes(r.clock.Now());
  r.s->reports.endReports();
  EXPECT_FALSE(r.Published()) << "removed at close";
}

// The hand-made record opened 1 s before a's own and therefore wins. Of its four slots, 0 and 100
// are adopted; slot 1 names a path outside the pool and slot 2 lies beyond the plan's two legs.
TEST(SharedRoutes, NewSessionFollowsTheOldest) {
  RunningRig a;
  a.SetLegs({RunningRig::Path(1, "198.51.100.7", 0)});
  a.s->markRead(1);
  a.s->reports.shareRoutes(a.clock.Now());
  // Published by hand as well: a slot beyond the new plan's count, the
  // standby slot, and a path the pool does not have.
  sharedRoutes extra{*sharedRoutesOf(a.md.get(), a.plan.get()), a.clock.Now() - 1s, a.clock.Now(),
                     {{{false, "eth0", 0}, "198.51.100.8"},
                      {{false, "eth0", 1}, "192.0.2.99"},
                      {{false, "eth0", 2}, "198.51.100.7->203.0.113.1"},
                      {{false, "eth0", 100}, "198.51.100.7->203.0.113.1"}}};
  // Stands in for a second session; only its address is used.
  int older;
  a.mp_->pipes().running().publish(&older, extra);

  RunningRig b(a.mp_);
  a.mp_->pipes().followRunningSession(*b.md, b.plan.get());
  EXPECT_EQ(b.plan->slotRoutes, (std::map<relaySlotKey, std::string>{
                                    {{false, "eth0", 0}, "198.51.100.8"},
                                    {{false, "eth0", 100}, "198.51.100.7->203.0.113.1"}}))
      << "the oldest session's routes";
  // The standby's route is adopted too, but only slot 0 is marked as carried.
  EXPECT_EQ(b.plan->carriedSlots, (std::set<relaySlotKey>{{false, "eth0", 0}}));
  EXPECT_TRUE(a.log->Has("debug: relay new connection starts on a running one's routes legs=2"))
      << ::testing::PrintToString(a.log->Lines());

  RunningRig c(a.mp_);
  // The same two interfaces in reverse give "wlan0|eth0", a different identity.
  c.plan->bindInterfaces = {"wlan0", "eth0"};
  a.mp_->pipes().followRunningSession(*c.md, c.plan.get());
  EXPECT_TRUE(c.plan->slotRoutes.empty()) << "another interface order follows nothing";
  RunningRig d(a.mp_, true);
  a.mp_->pipes().followRunningSession(*d.md, d.plan.get());
  EXPECT_TRUE(d.plan->slotRoutes.empty()) << "failover plans do not follow";
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
