/*
 * Runs the reconciliation against a plan and scripted hooks, and checks the leg list, closings,
 * removals, change counts and exact log lines. A test fills the fixture's sets with ids, hosts or
 * interface names, calls Run() and reads back what the hooks recorded. Live legs carry small ids
 * given by the test and dialed ones count up from 100, so the id in a leg's text tells the two
 * apart. The plan, the recorded calls and the id counter last for the whole test: a second Run()
 * builds on the first unless the test clears them.
 */
#include "protocol/vrn/client/plan/reconcile.h"

#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "protocol/vrn/client/plan/testing.h"

namespace velkor::protocol::vrn::client::plan {
namespace {

using common::logger::Level;
using testing::LegOf;
using testing::Ref;

// A planned path on "host:7000" whose route goes through that host.
relayPathSpec Spec(const std::string& host, bool tcp, const std::string& iface, int slot = 0, bool backup = false) {
  relayPathSpec s = testing::SpecAt(host + ":7000", tcp, iface, slot, backup);
  // The route has the host as its one hop, so the slot checks can compare Slot() with the entry's
  // address.
  s.route = Ref({host});
  return s;
}

// "iface/udp#slot@host id" of each leg.
std::vector<std::string> Text(const std::vector<relayPath>& legs) {
  std::vector<std::string> out;
  for (const auto& l : legs) {
    out.push_back(l.iface + "/" + (l.isTCP ? "tcp" : "udp") + "#" + std::to_string(l.slot) + "@" +
                  l.entry.AddrString() + (l.backup ? " standby" : "") + " " + std::to_string(l.id));
  }
  return out;
}

using Lines = std::vector<std::string>;

// The session's answers, set per test; hooks record what they were asked.
class Reconcile : public ::testing::Test {
 protected:
  // keepsLastLegOn turns down an interface the plan isn't bound to, so wlan0 must be listed here
  // for its last leg to be kept.
  void SetUp() override { plan_.bindInterfaces = {"eth0", "wlan0"}; }

  // Leaves ifaceFlapping, dialsHeld, dialed and bindLegRoutes unset, so the runs take their
  // neutral answers: no flapping, no hold, and slots that keep the planned route.
  reconcileHooks Hooks() {
    reconcileHooks h;
    h.legWorking = [this](const relayPath& l, MonoTime now) {
      // now_ is far from the default time, so a call that doesn't pass on the input's time shows
      // up here.
      EXPECT_EQ(now, now_);
      return working_.count(l.id) > 0;
    };
    h.takeLegChange = [this](std::string_view iface, MonoTime) {
      // Recorded before the answer, so a test can tell a gate that wasn't asked from one that
      // agreed.
      gateAsked_.push_back(std::string(iface));
      return refused_.count(std::string(iface)) == 0;
    };
    h.entryCooling = [this](const relayPathSpec& s) { return cooling_.count(s.entry.AddrString()) > 0; };
    h.alternate = [this](const relayPathSpec& s, const std::set<std::string>*, const std::set<std::string>* avoid) {
      // Records just whether a set of taken paths came along. Its content isn't applied, so the
      // offered host depends on alternates_ alone.
      altAsked_.push_back(avoid != nullptr);
      auto it = alternates_.find(s.entry.AddrString());
      if (it == alternates_.end()) return std::optional<relayPathSpec>();
      relayPathSpec alt = Spec(it->second, s.isTCP, s.iface, s.slot, s.backup);
      return std::optional<relayPathSpec>(alt);
    };
    h.ifaceReady = [this](std::string_view iface) { return notReady_.count(std::string(iface)) == 0; };
    h.dial = [this](const reconcileDial& d) {
      // Recorded before the outcome, so failed dials are in dials_ too, while an id is used up on
      // success alone.
      dials_.push_back(d);
      relayDialResult r;
      // Echoes the asked spec: the transport doesn't switch here, whatever flip says.
      r.spec = d.spec;
      if (failing_.count(d.spec.entry.AddrString()) > 0) {
        r.err = E("refused");
      } else {
        r.path = LegOf(d.spec, nextId_++);
      }
      return r;
    };
    h.openTCP = [this](const relayPath&) { return authFails_ ? E("broken pipe") : Error(); };
    return h;
  }

  // Works on the one plan_ of the test, so slots bound and marks taken by one run are still there
  // for the next.
  reconcileResult Run(std::vector<relayPath> live, std::vector<relayPathSpec> specs, bool tcpOnly = false) {
    reconcileInput in;
    in.live = std::move(live);
    in.specs = std::move(specs);
    in.demoted = demoted_;
    in.fallback = fallback_;
    in.tcpOnly = tcpOnly;
    in.now = now_;
    return reconcileRelayPaths(&plan_, std::move(in), Hooks());
  }

  static Error E(const char* text) { return common::exceptions::New(text); }

  static Lines NotesAt(const reconcileResult& r, Level level) {
    Lines out;
    for (const auto& n : r.notes) {
      if (n.level == level) out.push_back(n.text);
    }
    return out;
  }

  std::string Slot(bool tcp, const std::string& iface, int slot) { return slotPathKey(&plan_, tcp, iface, slot).first; }

  relaySessionPlan plan_;
  MonoTime now_ = MonoTime{} + std::chrono::seconds(500);
  std::set<uint64_t> working_, demoted_;
  std::set<std::string> refused_, cooling_, notReady_, failing_;
  // From the host asked about to the host offered; a host that isn't listed has no alternate.
  std::map<std::string, std::string> alternates_;
  bool fallback_ = false, authFails_ = false;
  uint64_t nextId_ = 100;
  std::vector<reconcileDial> dials_;
  Lines gateAsked_;
  std::vector<bool> altAsked_;
};

// Re-plans that existing legs can serve dial nothing and close nothing.
TEST_F(Reconcile, ReplansServedByLiveLegs) {
  // working_ stays empty, so these legs are kept though none counts as working: reuse doesn't
  // depend on the working test.
  struct Case {
    const char* name;
    std::vector<relayPath> live;
    std::vector<relayPathSpec> specs;
    bool tcpOnly;
    Lines legs;
  };
  const Case cases[] = {
      {"slot only", {LegOf(Spec("10.0.0.1", false, "eth0", 0), 1)}, {Spec("10.0.0.1", false, "eth0", 1)}, false,
       {"eth0/udp#1@10.0.0.1 1"}},
      {"other entry on the interface", {LegOf(Spec("10.0.0.1", false, "eth0", 0), 1)},
       {Spec("10.0.0.2", false, "eth0", 0)}, false, {"eth0/udp#0@10.0.0.1 1"}},
      {"changed settings swap slots",
       {LegOf(Spec("10.0.0.1", false, "eth0", 0), 1), LegOf(Spec("10.0.0.2", false, "eth0", 1), 2)},
       {Spec("10.0.0.2", false, "eth0", 0), Spec("10.0.0.1", false, "eth0", 1)}, false,
       {"eth0/udp#0@10.0.0.2 2", "eth0/udp#1@10.0.0.1 1"}},
      {"tcp only after a switch", {LegOf(Spec("10.0.0.1", true, "eth0", 0), 1)}, {Spec("10.0.0.1", false, "eth0", 0)},
       true, {"eth0/tcp#0@10.0.0.1 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the slots so that a route bound by the case before can't satisfy the slot check.
    plan_.slotRoutes.clear();
    dials_.clear();
    auto r = Run(c.live, c.specs, c.tcpOnly);
    EXPECT_EQ(Text(r.legs), c.legs);
    EXPECT_TRUE(dials_.empty());
    EXPECT_TRUE(r.close.empty());
    EXPECT_TRUE(r.remove.empty());
    EXPECT_EQ(r.changes, 0);
    for (const auto& s : c.specs) EXPECT_EQ(Slot(c.tcpOnly || s.isTCP, s.iface, s.slot), s.entry.AddrString());
  }
}

TEST_F(Reconcile, TwoReturningLegsAgainstThreeNewOnes) {
  // The two matching legs are placed first, so the dial for slot 2 sees both: eth0 isn't sole,
  // their hosts are to be avoided and their two paths are taken.
  auto a = Spec("10.0.0.1", false, "eth0", 0), b = Spec("10.0.0.2", false, "eth0", 1),
       c = Spec("10.0.0.3", false, "eth0", 2);
  working_ = {1, 2};
  auto r = Run({LegOf(a, 1), LegOf(b, 2)}, {a, b, c});
  EXPECT_EQ(Text(r.legs), (Lines{"eth0/udp#0@10.0.0.1 1", "eth0/udp#1@10.0.0.2 2", "eth0/udp#2@10.0.0.3 100"}));
  EXPECT_EQ(Text(r.added), (Lines{"eth0/udp#2@10.0.0.3 100"}));
  ASSERT_EQ(dials_.size(), 1u);
  EXPECT_FALSE(dials_[0].sole);
  EXPECT_EQ(dials_[0].avoidEntries, (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(dials_[0].takenPaths.size(), 2u);
  EXPECT_EQ(r.changes, 1);
  EXPECT_TRUE(r.remove.empty());
  EXPECT_EQ(NotesAt(r, Level::kInfo),
            (Lines{"relay path added proto=udp entry=10.0.0.3:7000 iface=eth0 slot=2 backup=false id=100"}));
  EXPECT_TRUE(gateAsked_.empty());  // the returning legs are exact: no working leg stands in the new one's place
}

TEST_F(Reconcile, DemotedLegWaitsForTheGateThenMakesWay) {
  // Leg 1 works but is demoted, so it isn't re-aimed at the new entry. While the gate refuses, it
  // stays and nothing is dialed; once the gate agrees, the new leg is dialed and the old one goes
  // to remove, which makes two changes.
  auto old = LegOf(Spec("10.0.0.1", false, "eth0", 0), 1);
  auto want = Spec("10.0.0.2", false, "eth0", 0);
  working_ = {1};
  demoted_ = {1};
  refused_ = {"eth0"};
  auto held = Run({old}, {want});
  EXPECT_EQ(Text(held.legs), (Lines{"eth0/udp#0@10.0.0.1 1"}));
  EXPECT_TRUE(held.legChangeWaits);
  EXPECT_TRUE(dials_.empty());
  EXPECT_TRUE(held.remove.empty());
  EXPECT_EQ(NotesAt(held, Level::kDebug),
            (Lines{"relay leg change waits its turn; keeping working leg entry=10.0.0.1:7000 iface=eth0 for "
                   "entry=10.0.0.2:7000"}));

  refused_.clear();
  auto moved = Run({old}, {want});
  EXPECT_FALSE(moved.legChangeWaits);
  EXPECT_EQ(Text(moved.legs), (Lines{"eth0/udp#0@10.0.0.2 100"}));
  EXPECT_EQ(Text(moved.remove), (Lines{"eth0/udp#0@10.0.0.1 1"}));
  EXPECT_EQ(moved.changes, 2);
}

// A realignment leaves a working active leg that no planned path wants.
TEST_F(Reconcile, LeftOverWorkingLegs) {
  // The plan wants eth0 alone and leg 1 serves it, so leg 2 on wlan0 is the one left over. A
  // refusing gate ends the check before the last-leg rule, which is why that row waits but reports
  // no shortage.
  struct Case {
    const char* name;
    bool working, refused, zeroCounts, failover;
    Lines legs;
    bool waits, runsOut, closed;
  };
  const Case cases[] = {
      {"keep-last", true, false, false, false, {"eth0/udp#0@10.0.0.1 1", "wlan0/udp#0@10.0.0.5 2"}, false, true, false},
      {"gate refuses", true, true, false, false, {"eth0/udp#0@10.0.0.1 1", "wlan0/udp#0@10.0.0.5 2"}, true, false,
       false},
      {"interface planned empty", true, false, true, false, {"eth0/udp#0@10.0.0.1 1"}, false, false, true},
      {"failover plan", true, false, false, true, {"eth0/udp#0@10.0.0.1 1"}, false, false, true},
      {"not working", false, false, false, false, {"eth0/udp#0@10.0.0.1 1"}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plan_.perIfaceTCP.clear();
    plan_.perIfaceUDP.clear();
    // Absent counts don't mean zero, so the row has to write both to plan the interface empty.
    if (c.zeroCounts) plan_.perIfaceTCP["wlan0"] = plan_.perIfaceUDP["wlan0"] = 0;
    plan_.failover = c.failover;
    working_ = c.working ? std::set<uint64_t>{1, 2} : std::set<uint64_t>{};
    refused_ = c.refused ? std::set<std::string>{"wlan0"} : std::set<std::string>{};
    auto a = Spec("10.0.0.1", false, "eth0");
    auto r = Run({LegOf(a, 1), LegOf(Spec("10.0.0.5", false, "wlan0"), 2)}, {a});
    EXPECT_EQ(Text(r.legs), c.legs);
    EXPECT_EQ(r.legChangeWaits, c.waits);
    EXPECT_EQ(!r.runningOut.empty(), c.runsOut);
    EXPECT_EQ(Text(r.close), c.closed ? Lines{"wlan0/udp#0@10.0.0.5 2"} : Lines{});
    EXPECT_EQ(r.changes, c.closed ? 1 : 0);
    // A realignment reports the legs it drops under close; remove belongs to the walk over the
    // planned paths.
    EXPECT_TRUE(r.remove.empty());
    if (c.runsOut) {
      EXPECT_EQ(r.runningOut, (Lines{"found no route on wlan0 for its last leg there"}));
      EXPECT_EQ(NotesAt(r, Level::kInfo),
                (Lines{"relay keeping the last working leg on wlan0: the plan has no other leg there "
                       "entry=10.0.0.5:7000 id=2"}));
    }
    if (c.closed) {
      EXPECT_EQ(NotesAt(r, Level::kInfo),
                (Lines{"relay path removed proto=udp entry=10.0.0.5:7000 iface=wlan0 slot=0 backup=false id=2"}));
    }
  }
}

TEST_F(Reconcile, KeepsLastLegOnTable) {
  auto active = LegOf(Spec("10.0.0.1", false, "wlan0"), 1);
  auto standby = LegOf(Spec("10.0.0.1", false, "wlan0", kStandbySlot, true), 2);
  struct Case {
    const char* name;
    std::string iface;
    std::vector<relayPath> legs;
    // An unset value leaves the interface out of the map, which isn't the same as a count of 0.
    std::optional<int> tcp, udp;
    bool failover, want;
  };
  const Case cases[] = {
      {"no leg there", "wlan0", {}, {}, {}, false, true},
      {"only a standby there", "wlan0", {standby}, {}, {}, false, true},
      {"an active leg there", "wlan0", {active}, {}, {}, false, false},
      {"not bound", "usb0", {}, {}, {}, false, false},
      {"both counts zero", "wlan0", {}, 0, 0, false, false},
      {"a missing count is not zero", "wlan0", {}, {}, 0, false, true},
      {"failover", "wlan0", {}, {}, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relaySessionPlan p;
    p.bindInterfaces = {"eth0", "wlan0"};
    p.failover = c.failover;
    if (c.tcp) p.perIfaceTCP[c.iface] = *c.tcp;
    if (c.udp) p.perIfaceUDP[c.iface] = *c.udp;
    EXPECT_EQ(keepsLastLegOn(&p, c.iface, c.legs), c.want);
  }
  EXPECT_FALSE(keepsLastLegOn(nullptr, "wlan0", {}));
}

// Dials that cannot go ahead as planned: cooled entries, taken paths, an
// interface that is not ready.
TEST_F(Reconcile, SkippedAndRedirectedDials) {
  auto a = Spec("10.0.0.1", false, "eth0", 0);
  auto w = Spec("10.0.0.5", false, "wlan0", 0);
  working_ = {1};

  SCOPED_TRACE("cooled without an alternate");
  cooling_ = {"10.0.0.5"};
  auto r = Run({LegOf(a, 1)}, {a, w});
  EXPECT_TRUE(dials_.empty());
  EXPECT_EQ(Text(r.legs), (Lines{"eth0/udp#0@10.0.0.1 1"}));
  EXPECT_EQ(NotesAt(r, Level::kInfo), (Lines{"relay path dial skipped cooled entry=10.0.0.5:7000 iface=wlan0"}));
  EXPECT_EQ(altAsked_, (std::vector<bool>{true, false}));  // sole: asked again without the taken paths

  SCOPED_TRACE("cooled with an alternate");
  alternates_ = {{"10.0.0.5", "10.0.0.6"}};
  r = Run({LegOf(a, 1)}, {a, w});
  ASSERT_EQ(dials_.size(), 1u);
  EXPECT_EQ(dials_[0].spec.entry.AddrString(), "10.0.0.6");
  EXPECT_TRUE(dials_[0].sole);
  EXPECT_EQ(NotesAt(r, Level::kInfo)[0],
            "relay path cooled, trying alternate entry=10.0.0.6:7000 iface=wlan0 was=10.0.0.5:7000");
  EXPECT_EQ(Text(r.added), (Lines{"wlan0/udp#0@10.0.0.6 100"}));

  SCOPED_TRACE("interface not ready");
  cooling_.clear();
  dials_.clear();
  notReady_ = {"wlan0"};
  auto w1 = Spec("10.0.0.7", false, "wlan0", 1);
  // The live leg starts in slot 3 and comes out in slot 0 without a dial. The two planned paths on
  // wlan0 are checked one by one and give a warning each.
  r = Run({LegOf(Spec("10.0.0.1", false, "eth0", 3), 1)}, {a, w, w1});
  EXPECT_TRUE(dials_.empty());
  EXPECT_EQ(Text(r.legs), (Lines{"eth0/udp#0@10.0.0.1 1"}));
  EXPECT_EQ(NotesAt(r, Level::kWarn),
            (Lines{"relay path dial skipped iface not ready iface=wlan0 entry=10.0.0.5:7000",
                   "relay path dial skipped iface not ready iface=wlan0 entry=10.0.0.7:7000"}));
}

TEST_F(Reconcile, PathTakenOnAnotherInterface) {
  auto onWlan = Spec("10.0.0.5", false, "wlan0", 0);
  auto onEth = Spec("10.0.0.5", false, "eth0", 0);
  auto other = Spec("10.0.0.1", false, "eth0", 1);

  SCOPED_TRACE("sole: dialled as planned");
  // Both paths have the same entry and transport, so the one for eth0 is already taken; with no
  // leg on eth0 it is dialed regardless.
  Run({LegOf(onWlan, 1)}, {onWlan, onEth});
  ASSERT_EQ(dials_.size(), 1u);
  EXPECT_EQ(dials_[0].spec.entry.AddrString(), "10.0.0.5");
  EXPECT_TRUE(dials_[0].sole);

  SCOPED_TRACE("not sole, no alternate: skipped");
  dials_.clear();
  // Leg 2 gives eth0 an active leg, which ends the exception for a sole path, so the taken path is
  // skipped.
  auto r = Run({LegOf(onWlan, 1), LegOf(other, 2)}, {onWlan, other, onEth});
  EXPECT_TRUE(dials_.empty());
  EXPECT_EQ(NotesAt(r, Level::kDebug),
            (Lines{"relay path dial skipped: another leg uses this path entry=10.0.0.5:7000 iface=eth0"}));
  EXPECT_EQ(Text(r.legs), (Lines{"wlan0/udp#0@10.0.0.5 1", "eth0/udp#1@10.0.0.1 2"}));

  SCOPED_TRACE("not sole, an alternate");
  alternates_ = {{"10.0.0.5", "10.0.0.8"}};
  r = Run({LegOf(onWlan, 1), LegOf(other, 2)}, {onWlan, other, onEth});
  ASSERT_EQ(dials_.size(), 1u);
  EXPECT_EQ(dials_[0].spec.entry.AddrString(), "10.0.0.8");
  EXPECT_EQ(Text(r.added), (Lines{"eth0/udp#0@10.0.0.8 101"}));  // 100 went to the first run
}

TEST_F(Reconcile, FailedOpeningsAndDuplicateEndpoints) {
  SCOPED_TRACE("tcp opening fails");
  // The dial succeeds and the opening write fails, so leg 100 goes to close and appears in neither
  // legs nor added.
  authFails_ = true;
  auto a = Spec("10.0.0.1", false, "eth0", 0);
  auto t = Spec("10.0.0.2", true, "eth0", 0);
  auto r = Run({LegOf(a, 1)}, {a, t});
  EXPECT_EQ(Text(r.legs), (Lines{"eth0/udp#0@10.0.0.1 1"}));
  EXPECT_EQ(Text(r.close), (Lines{"eth0/tcp#0@10.0.0.2 100"}));
  EXPECT_TRUE(r.added.empty());
  EXPECT_EQ(NotesAt(r, Level::kWarn), (Lines{"relay tcp path auth failed entry=10.0.0.2:7000 err=broken pipe"}));

  SCOPED_TRACE("an alternate on a served endpoint is not dialled");
  authFails_ = false;
  alternates_ = {{"10.0.0.3", "10.0.0.1"}};
  cooling_ = {"10.0.0.3"};
  // Slot 1 doesn't make the alternate a different endpoint: it has the host, transport and
  // interface of the path already served in slot 0.
  auto c = Spec("10.0.0.3", false, "eth0", 1);
  r = Run({LegOf(a, 1)}, {a, c});
  EXPECT_TRUE(dials_.size() == 1u);  // the tcp one of the first run only: the alternate's endpoint is served
  EXPECT_EQ(Text(r.legs), (Lines{"eth0/udp#0@10.0.0.1 1"}));
}

// Nothing new comes out of the reconciliation.
TEST_F(Reconcile, EmptyResults) {
  failing_ = {"10.0.0.2", "10.0.0.6"};
  auto eth = Spec("10.0.0.2", true, "eth0", 0);

  SCOPED_TRACE("roll back to the old legs on planned interfaces");
  // The TCP dial fails and no live leg counts as working, so the walk yields nothing. eth0 is
  // planned and keeps its old UDP leg, as the transport isn't compared; wlan0 isn't planned, so
  // its leg is closed.
  auto r = Run({LegOf(Spec("10.0.0.1", false, "eth0"), 1), LegOf(Spec("10.0.0.5", false, "wlan0"), 2)}, {eth});
  EXPECT_EQ(Text(r.legs), (Lines{"eth0/udp#0@10.0.0.1 1"}));
  EXPECT_EQ(Text(r.close), (Lines{"wlan0/udp#0@10.0.0.5 2"}));
  EXPECT_TRUE(r.remove.empty());
  EXPECT_EQ(NotesAt(r, Level::kWarn), (Lines{"relay tcp path dial failed entry=10.0.0.2:7000 iface=eth0 err=refused",
                                             "relay path reconcile kept existing paths count=1"}));

  SCOPED_TRACE("no specs: every live leg is kept");
  r = Run({LegOf(Spec("10.0.0.5", false, "wlan0"), 2)}, {});
  EXPECT_EQ(Text(r.legs), (Lines{"wlan0/udp#0@10.0.0.5 2"}));

  SCOPED_TRACE("nothing to keep");
  // The one live leg is on an interface outside the plan, so it is closed and the list stays
  // empty.
  r = Run({LegOf(Spec("10.0.0.5", false, "wlan0"), 2)}, {eth});
  EXPECT_TRUE(r.legs.empty());
  EXPECT_TRUE(r.remove.empty());
  EXPECT_EQ(NotesAt(r, Level::kWarn).back(), "relay path reconcile produced no working paths");

  SCOPED_TRACE("no legs at all");
  r = Run({}, {eth});
  EXPECT_TRUE(r.legs.empty());
  EXPECT_TRUE(r.close.empty());
}

TEST_F(Reconcile, OneWorkingStandbyKeptWhenItsSpecFails) {
  // A dial for the planned standby would fail. Of the two old standbys that work, the first in the
  // live list stays and the second goes to remove.
  failing_ = {"10.0.0.9"};
  auto a = Spec("10.0.0.1", false, "eth0", 0);
  auto standby = Spec("10.0.0.9", false, "eth0", kStandbySlot, true);
  auto s1 = LegOf(Spec("10.0.0.3", false, "eth0", kStandbySlot, true), 2);
  auto s2 = LegOf(Spec("10.0.0.4", false, "eth0", kStandbySlot, true), 3);
  working_ = {1, 2, 3};
  // Sets the mark that the planned standby has to use up, though no new leg comes of it.
  moveStandby(&plan_, false, "eth0", kStandbySlot);
  auto r = Run({LegOf(a, 1), s1, s2}, {a, standby});
  EXPECT_EQ(Text(r.legs), (Lines{"eth0/udp#0@10.0.0.1 1", "eth0/udp#100@10.0.0.3 standby 2"}));
  EXPECT_EQ(Text(r.remove), (Lines{"eth0/udp#100@10.0.0.4 standby 3"}));
  EXPECT_FALSE(standbyMoving(&plan_, false, "eth0", kStandbySlot));  // the planned standby took its move mark
}

TEST_F(Reconcile, BindLiveStandbysTakesWorkingStandbyRoutes) {
  adapter::InboundContext md;
  md.RelayRoute = testing::Relay("r1", "10.0.0.9", {{"10.0.0.3"}, {"10.0.0.4"}});
  RouteList pool = {Ref({"10.0.0.3"}), Ref({"10.0.0.4"})};
  auto standbyOn = [&](const std::string& host, const std::string& iface, uint64_t id) {
    relayPath l = LegOf(Spec(host, false, iface, kStandbySlot, true), id);
    l.hops = relayHops(pool[host == "10.0.0.3" ? 0 : 1].get(), &md);
    return l;
  };
  auto eth = standbyOn("10.0.0.3", "eth0", 1);
  auto wlan = standbyOn("10.0.0.4", "wlan0", 2);
  auto active = LegOf(Spec("10.0.0.4", false, "usb0"), 3);
  moveStandby(&plan_, false, "wlan0", kStandbySlot);
  // All three legs count as working here, so the move mark and the backup flag decide which slots
  // are bound.
  bindLiveStandbys(&plan_, &md, pool, {eth, wlan, active}, [](const relayPath&) { return true; });
  EXPECT_EQ(Slot(false, "eth0", kStandbySlot), "10.0.0.3");
  EXPECT_EQ(Slot(false, "wlan0", kStandbySlot), "");  // its standby is moving
  EXPECT_EQ(Slot(false, "usb0", kStandbySlot), "");   // not a standby

  // Starts from an empty plan, because plan_ already holds the eth0 route: a working test that
  // says no, or none at all, must bind nothing.
  relaySessionPlan fresh;
  bindLiveStandbys(&fresh, &md, pool, {eth}, [](const relayPath&) { return false; });
  bindLiveStandbys(&fresh, &md, pool, {eth}, nullptr);
  EXPECT_TRUE(fresh.slotRoutes.empty());
}

}  // namespace
}  // namespace velkor::protocol::vrn::client::plan
