/*
 * Runs the spreading rules against a scripted coordinator and checks the planned paths, the log
 * and the plan's memory. The fixture builds specs from hop lists, and its pass helper takes bound
 * slots, derives settled flags and then spreads, so repeated passes on one plan see earlier
 * decisions. Cases that need a clean memory use a plan of their own and hand the flags in
 * directly. Scores and usable routes are changed between passes to force a leg to move, share,
 * wait or be dropped.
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

// Routes of the fixtures: one-hop A, B; two-hop X, Y, Z (entry, middle, relay).
const std::vector<std::string> kA = {"10.0.0.1"}, kB = {"10.0.0.2"};
// Three listed hops put these over the limit of two, so they are treated as two-hop paths.
const std::vector<std::string> kX = {"10.1.0.1", "10.9.0.1", "10.0.0.9"}, kY = {"10.1.0.2", "10.9.0.2", "10.0.0.9"},
                               kZ = {"10.1.0.3", "10.9.0.3", "10.0.0.9"};

std::string Key(const std::vector<std::string>& hops) { return nodeRoutePathKey(Ref(hops)); }

class Spread : public ::testing::Test {
 protected:
  // The logger is put into the options before the planner is built from them, so the tests can
  // count its messages.
  void SetUp() override {
    auto o = testing::Planner(coord_);
    o.logger = logger_;
    planner_ = std::make_unique<relayPlanner>(o);
    UsePool({kA, kB});
  }
  void UsePool(std::vector<std::vector<std::string>> routes) { md_.RelayRoute = Relay("r1", "10.0.0.9", std::move(routes)); }
  // Scores are filed under interface, path and transport. The ping is fixed at 20, so between two
  // scored legs only the score differs.
  void Score(const std::string& iface, const std::vector<std::string>& hops, bool tcp, int32_t score) {
    coord_->Script([&](adapter::testing::FakeTable& t) {
      t.scores[iface + "|" + Key(hops) + "|" + (tcp ? "tcp" : "udp")] = adapter::PathScore{score, 0, 20};
    });
  }
  relayPathSpec S(const std::vector<std::string>& hops, std::string iface, bool tcp = false, int slot = 0,
                  bool backup = false) {
    return relayPathSpecFromRoute(Ref(hops), &md_, 443, tcp, iface, slot, backup);
  }
  // One pass as the planning runs it: settled flags from the plan, then spreading.
  std::vector<relayPathSpec> Pass(std::vector<relayPathSpec> specs) {
    // Bound slots are read before spreading, which rebinds them.
    auto bound = boundSlots(&plan_);
    auto [kept, settled] = settledSpecs(&plan_, std::move(specs), bound);
    return planner_->specs().spreadPaths(&md_, &plan_, kept, settled);
  }
  // "iface/udp/path" of every planned path, and "!" for noTwoHop unset.
  static std::vector<std::string> Text(const std::vector<relayPathSpec>& specs) {
    std::vector<std::string> out;
    for (const auto& s : specs) {
      out.push_back(s.iface + "/" + (s.isTCP ? "tcp" : "udp") + (s.backup ? "/backup" : "") + "/" +
                    nodeRoutePathKey(s.route) + (s.noTwoHop ? "" : "!"));
    }
    return out;
  }
  // Counts log lines containing the text; a line with several matches counts once.
  size_t Lines(std::string_view part) {
    size_t n = 0;
    for (const auto& l : logger_->Lines()) n += l.find(part) != std::string::npos;
    return n;
  }

  std::shared_ptr<FakeCoordinator> coord_ = std::make_shared<FakeCoordinator>();
  std::shared_ptr<testing::LineLogger> logger_ = std::make_shared<testing::LineLogger>();
  std::unique_ptr<relayPlanner> planner_;
  adapter::InboundContext md_;
  relaySessionPlan plan_;
};

TEST(PathRank, Order) {
  struct {
    pathRank a, b;
    bool better;
  } cases[] = {
      {{true, false, 0, 0}, {false, true, 99, 5}, true},   // live first
      {{true, true, 0, 0}, {true, false, 0, 0}, true},     // measured first
      {{true, true, 60, 90}, {true, true, 50, 10}, true},  // higher score
      {{true, true, 50, 5}, {true, true, 50, 0}, true},    // a positive ping beats none
      {{true, true, 50, 30}, {true, true, 50, 10}, false},
      {{true, true, 50, 0}, {true, true, 50, -1}, false},  // a tie
  };
  for (const auto& c : cases) {
    EXPECT_EQ(betterRank(c.a, c.b), c.better) << c.a.score << "/" << c.a.ping << " vs " << c.b.score << "/" << c.b.ping;
  }
}

// Both legs want A and wlan0 wins with 80 against 40. eth0 loses, and B is the only unclaimed path
// in the pool.
TEST_F(Spread, OnePathProposedOnTwoInterfaces) {
  Score("wlan0", kA, false, 80);
  Score("eth0", kA, false, 40);
  EXPECT_EQ(Text(Pass({S(kA, "eth0"), S(kA, "wlan0")})),
            (std::vector<std::string>{"eth0/udp/10.0.0.2", "wlan0/udp/10.0.0.1"}))
      << "the better-ranked leg keeps the path, the other moves to a free one";

  // No free path: the loser would wait, but its interface keeps no other leg.
  UsePool({kA});
  // A new plan is used because the first pass has already bound slots in plan_.
  relaySessionPlan fresh;
  auto out = planner_->specs().spreadPaths(&md_, &fresh, {S(kA, "eth0"), S(kA, "wlan0")}, {});
  // wlan0 owns A but has one live leg, so it cannot step back for eth0. The two then share A and
  // neither is left waiting.
  EXPECT_EQ(Text(out), (std::vector<std::string>{"eth0/udp/10.0.0.1", "wlan0/udp/10.0.0.1"}));
  EXPECT_TRUE(fresh.waitingSlots.empty());
}

// The owner key normally includes the transport, so UDP and TCP on A do not meet. With one
// transport set the keys are equal, and the UDP leg wins the tie by coming first.
TEST_F(Spread, TCPAndUDPOnOnePath) {
  std::vector<relayPathSpec> specs = {S(kA, "eth0", false), S(kA, "eth0", true)};
  EXPECT_EQ(Text(Pass(specs)), (std::vector<std::string>{"eth0/udp/10.0.0.1", "eth0/tcp/10.0.0.1"}));

  relaySessionPlan single;
  setOneTransport(&single, true);
  EXPECT_EQ(Text(planner_->specs().spreadPaths(&md_, &single, specs, {})),
            (std::vector<std::string>{"eth0/udp/10.0.0.1", "eth0/tcp/10.0.0.2"}))
      << "one transport: they collide, the later one moves";

  // Without a free path the later one waits, logged in its first pass only.
  UsePool({kA});
  relaySessionPlan waits;
  setOneTransport(&waits, true);
  // Here eth0 still has its UDP leg, so the waiting TCP leg is not released. The plan remembers
  // the waiting slot from pass to pass, which keeps the log at one line.
  for (int pass = 0; pass < 3; pass++) {
    EXPECT_EQ(Text(planner_->specs().spreadPaths(&md_, &waits, specs, {})), (std::vector<std::string>{"eth0/udp/10.0.0.1"}));
    EXPECT_TRUE(wasWaiting(&waits, true, "eth0", 0));
  }
  EXPECT_EQ(Lines("relay path on eth0 left out: its path is another leg's and no free one is left"), 1u);
}

TEST_F(Spread, OneTwoHopLegPerSession) {
  UsePool({kX, kY, kZ, kA});
  // Only Y is scored, so wlan0 is the one measured two-hop leg and is chosen over the earlier eth0
  // leg.
  Score("wlan0", kY, false, 90);
  coord_->Script([](adapter::testing::FakeTable& t) {
    // usb0 has no shorter path of its own.
    t.dead_filter = [](std::string_view, std::string_view iface, RouteList routes) {
      // Removes the one-hop routes on usb0, which leaves movePaths with no option for that leg.
      if (iface == "usb0") std::erase_if(routes, [](const auto& r) { return r->hops().size() < 3; });
      return routes;
    };
  });
  std::vector<relayPathSpec> specs = {S(kX, "eth0"), S(kY, "wlan0"), S(kZ, "usb0")};
  EXPECT_EQ(Text(Pass(specs)), (std::vector<std::string>{"eth0/udp/10.0.0.1", "wlan0/udp/" + Key(kY) + "!"}))
      << "the best two-hop leg stays, eth0 moves to the free one-hop path, usb0 is dropped";
  EXPECT_EQ(Lines("relay path on usb0 dropped: no 2-hop path left for it and this internet has no shorter one"), 1u);

  // The dropped slot stays out of every later pass of this plan.
  EXPECT_EQ(Text(Pass(specs)), (std::vector<std::string>{"eth0/udp/10.0.0.1", "wlan0/udp/" + Key(kY) + "!"}));
  // settledSpecs removed the usb0 slot before spreading, so it is neither judged nor logged again.
  EXPECT_EQ(Lines("dropped"), 1u);

  // With a shorter path usable on usb0 but taken by eth0, usb0 shares it.
  coord_->Script([](adapter::testing::FakeTable& t) { t.dead_filter = nullptr; });
  // plan_ would still filter out the dropped usb0 slot, so sharing is tried on an empty plan.
  relaySessionPlan fresh;
  // eth0 and usb0 both have A as their option. eth0 comes first in the tie and claims it; usb0 has
  // no live leg and takes A in the sharing round.
  EXPECT_EQ(Text(planner_->specs().spreadPaths(&md_, &fresh, specs, {})),
            (std::vector<std::string>{"eth0/udp/10.0.0.1", "wlan0/udp/" + Key(kY) + "!", "usb0/udp/10.0.0.1"}));
}

// Two settled two-hop legs both stay, and both may keep using two hops, although just one of them
// is the chosen leg.
TEST_F(Spread, SettledLegsKeepTheirPaths) {
  UsePool({kX, kY, kA});
  EXPECT_EQ(Text(planner_->specs().spreadPaths(&md_, &plan_, {S(kX, "eth0"), S(kY, "wlan0")}, {true, true})),
            (std::vector<std::string>{"eth0/udp/" + Key(kX) + "!", "wlan0/udp/" + Key(kY) + "!"}));

  // A settled owner is never displaced, even by a better-ranked leg.
  UsePool({kX, kA, kB});
  // With 99 on A, wlan0 would win an open contest. The settled flag of eth0 skips the comparison,
  // and wlan0 gets B because A is claimed.
  Score("wlan0", kA, false, 99);
  relaySessionPlan p;
  EXPECT_EQ(Text(planner_->specs().spreadPaths(&md_, &p, {S(kA, "eth0"), S(kA, "wlan0")}, {true, false})),
            (std::vector<std::string>{"eth0/udp/10.0.0.1", "wlan0/udp/10.0.0.2"}))
      << "wlan0 moves to the free shorter path";
}

TEST_F(Spread, BackupsNeverWaitAndBareSpecsPass) {
  UsePool({kA});
  // An empty hop list gives an empty path key, so this leg takes no part in the contest for A.
  relayPathSpec bare = S({}, "eth0", false, 1);
  // The standby proposes the path of the live leg and no other is free. It still goes out, on the
  // shared path.
  auto out = Pass({S(kA, "eth0"), S(kA, "eth0", false, kStandbySlot, true), bare});
  EXPECT_EQ(Text(out), (std::vector<std::string>{"eth0/udp/10.0.0.1", "eth0/udp/backup/10.0.0.1", "eth0/udp/"}));
  EXPECT_TRUE(plan_.waitingSlots.empty());
}

TEST_F(Spread, PassesRememberWhatTheyDecided) {
  // Equal ranks: eth0's first proposal owns A; wlan0 would keep no leg, and
  // eth0 can spare one, so wlan0 takes A and eth0's slot 0 waits.
  auto first = Pass({S(kA, "eth0"), S(kA, "wlan0"), S(kB, "eth0", false, 1)});
  // The result follows input order with the waiting leg missing, so wlan0 comes first.
  EXPECT_EQ(Text(first), (std::vector<std::string>{"wlan0/udp/10.0.0.1", "eth0/udp/10.0.0.2"}));
  EXPECT_TRUE(plan_.spreadDone);
  auto [kept, settled] =
      settledSpecs(&plan_, {S(kA, "eth0"), S(kA, "wlan0"), S(kB, "wlan0", false, 1)}, boundSlots(&plan_));
  EXPECT_EQ(settled, (std::vector<bool>{false, true, false})) << "waiting, bound to the same path, not bound";

  // Carrying: slots of interfaces still bound and not re-planned come over.
  relaySessionPlan next;
  next.bindInterfaces = {"eth0", "wlan0"};
  // The pass above dropped nothing, so a dropped slot is added by hand to see it carried.
  plan_.droppedSlots.insert({false, "eth0", 5});
  carrySlots(&next, &plan_, {"wlan0"});
  // eth0 slot 0 waited in its only pass and was not bound, and wlan0 is planned again. That leaves
  // slot 1 as the one path to carry.
  EXPECT_EQ(next.slotRoutes, (std::map<relaySlotKey, std::string>{{{false, "eth0", 1}, "10.0.0.2"}}));
  EXPECT_EQ(next.carriedSlots.size(), 1u);
  EXPECT_EQ(next.waitingSlots, (std::set<relaySlotKey>{{false, "eth0", 0}}));
  EXPECT_EQ(next.droppedSlots, (std::set<relaySlotKey>{{false, "eth0", 5}}));
  EXPECT_FALSE(next.spreadDone);
  // The new plan has run no pass, so this answer comes from the carried slot alone; wlan0 was not
  // carried and stays undecided.
  EXPECT_TRUE(pathDecided(&next, false, "eth0", 1));
  EXPECT_FALSE(pathDecided(&next, false, "wlan0", 0));
  auto [carried, flags] = settledSpecs(
      &next, {S(kB, "eth0", false, 1), S(kA, "eth0", false, 5), S(kA, "eth0", false, 0)}, boundSlots(&next));
  EXPECT_EQ(carried.size(), 2u) << "the dropped slot is removed";
  // Slot 1 is carried and so settled, while slot 0 came over as waiting and has to compete again.
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace velkor::protocol::vrn::client::plan
