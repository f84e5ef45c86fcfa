/*
 * Checks the background upkeep of a relay session: leg reports to the coordinator, the upgrade of
 * a slim session, first-delivery bookkeeping, the quality rings, leg pings, backup probes and the
 * ticker loop. The rule tests call single parts of a Bare record, while the KeepaliveRig tests
 * start a session through Multipath over in-memory legs and mostly run its ticks by hand. Results
 * are read back from a fake coordinator, a log sink and the bytes written to the legs. Session
 * time moves only when a test advances the fake clock, but the pipe's millisecond counter runs in
 * real time, so the rig sleeps where that counter matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "adapter/charts.h"
#include "common/bufio/extended.h"
#include "protocol/vrn/client/client_testing.h"
#include "protocol/vrn/client/relay_session.h"
#include "protocol/vrn/wire/testing.h"
#include "transport/vrn/segment.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace std::chrono_literals;
using adapter::RelayLeg;
using testing::FakeCoordinator;
using testing::LogSink;
using testing::MakeNodeRoute;
using testing::MakeRelayRoute;
using testing::memLeg;
using wire::testing::Addr;

// Leaves conn unset, which is enough for tests that only look at the leg list; the rig attaches
// its in-memory connection afterwards.
relayPath Leg(uint64_t id, std::string iface, Socksaddr entry, std::vector<Socksaddr> hops, bool tcp = false,
              bool backup = false) {
  relayPath l;
  l.id = id;
  l.iface = std::move(iface);
  l.entry = std::move(entry);
  l.hops = std::move(hops);
  l.isTCP = tcp;
  l.backup = backup;
  return l;
}

// A session record without pipe or readers, over a carrier on a fake clock:
// the liveness, slim and leg report rules.
struct Bare {
  // Each flag set to false takes away one thing that reporting depends on. Without the coordinator
  // only the carrier gets null: coord itself still exists, so a test can count its calls and
  // expect none.
  explicit Bare(bool profile = true, bool route = true, bool coordinator = true) {
    md = std::make_shared<InboundContext>(wire::testing::Metadata());
    if (profile) md->Profile = testing::Profile("p1");
    if (route) md->RelayRoute = MakeRelayRoute("route-a", {MakeNodeRoute({"198.51.100.7"})});
    s = std::make_shared<vrnRelayConn>();
    s->carrier = multipathCarrier::newMultipathCarrier(ctx, log, md, "udp", nullptr, {},
                                                       coordinator ? coord : nullptr);
  }
  void SetLegs(std::vector<relayPath> legs) {
    s->carrier->setPaths(std::move(legs));
  }
  std::vector<std::string> LegCalls() {
    std::vector<std::string> out;
    for (const auto& c : coord->Calls("SetRelaySessionLegs")) out.push_back(c.args[1] + " " + c.args[3]);
    return out;
  }

  // The clock is declared first because ctx is built from it. Members are destroyed in reverse
  // order, so the record in s lets go before the clock does.
  runtime::FakeClock clock;
  runtime::Context ctx = runtime::WithClock(runtime::Background(), clock);
  std::shared_ptr<FakeCoordinator> coord = std::make_shared<FakeCoordinator>();
  std::shared_ptr<LogSink> log = std::make_shared<LogSink>();
  std::shared_ptr<InboundContext> md;
  std::shared_ptr<vrnRelayConn> s;
};

// The path part is the entry host without its port, followed by "->" and the hop's host only when
// the hop differs from the entry. A leg without hops shows the entry alone, and an IPv6 host loses
// its brackets.
TEST(LegReports, KeysAndSignature) {
  struct Case {
    relayPath leg;
    std::string text;
  } cases[] = {
      {Leg(1, "eth0", Addr("198.51.100.7:443"), {Addr("198.51.100.7:443")}), "eth0|udp|198.51.100.7|false"},
      {Leg(2, "wlan0", Addr("198.51.100.7:443"), {Addr("203.0.113.9:443")}, true),
       "wlan0|tcp|198.51.100.7->203.0.113.9|false"},
      {Leg(3, "eth0", common::metadata::ParseSocksaddrHostPort("relay.example.net", 443), {}, false, true),
       "eth0|udp|relay.example.net|true"},
      {Leg(4, "eth1", Addr("[2001:db8::1]:443"), {Addr("[2001:db8::1]:443")}), "eth1|udp|2001:db8::1|false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayLegsSignature(relayLegsOf({c.leg})), c.text);
  }
  // Sorted by text, whatever the list order.
  auto sig = relayLegsSignature(relayLegsOf({cases[1].leg, cases[0].leg}));
  // The list was passed with wlan0 first, so this order can only come from sorting.
  EXPECT_EQ(sig, "eth0|udp|198.51.100.7|false,wlan0|tcp|198.51.100.7->203.0.113.9|false");
  EXPECT_EQ(relayLegsSignature({}), "");
}

TEST(LegReports, AtStartOnChangeEveryFiveSecondsAndWithdrawn) {
  Bare b;
  b.SetLegs({Leg(1, "eth0", Addr("198.51.100.7:443"), {Addr("198.51.100.7:443")})});
  // Eleven calls at 0 to 10 s with the same legs: a call inside the five-second interval must stay
  // silent.
  for (int i = 0; i < 11; i++) {
    b.s->reports.reportLegs();
    b.clock.Advance(1s);
  }
  // Reports at 0, 5 and 10 s.
  EXPECT_EQ(b.LegCalls(), std::vector<std::string>(3, "route-a eth0/udp/198.51.100.7"));
  // Each entry changes one more reported field: interface, network, hop, then the backup flag. The
  // id stays 1 throughout, so a change has to be noticed from the reported text and not from the
  // id.
  auto changed = {
      Leg(1, "wlan0", Addr("198.51.100.7:443"), {Addr("198.51.100.7:443")}),
      Leg(1, "wlan0", Addr("198.51.100.7:443"), {Addr("198.51.100.7:443")}, true),
      Leg(1, "wlan0", Addr("198.51.100.7:443"), {Addr("203.0.113.9:443")}, true),
      Leg(1, "wlan0", Addr("198.51.100.7:443"), {Addr("203.0.113.9:443")}, true, true),
  };
  for (const auto& l : changed) {
    b.SetLegs({l});
    b.s->reports.reportLegs();
    b.clock.Advance(1s);
  }
  // Three timed reports plus four changes make seven, although the changes are only a second
  // apart.
  EXPECT_EQ(b.coord->Count("SetRelaySessionLegs"), 7u) << "each change reports at the next call";
  b.s->reports.clearReportedLegs();
  auto last = b.coord->Calls("SetRelaySessionLegs").back();
  EXPECT_EQ(last.args[1], "") << "the withdrawal has no route tag";
  EXPECT_TRUE(b.coord->selection->SessionLegs().empty());
  // Ends the session and lets ten seconds pass, so that a report would be due by time if the
  // closed state were not checked. The count of eight is the earlier seven and the withdrawal.
  b.s->done.Fire();
  b.clock.Advance(10s);
  b.s->reports.reportLegs();
  EXPECT_EQ(b.coord->Count("SetRelaySessionLegs"), 8u) << "nothing after the close";
}

// Each of the three records lacks exactly one requirement, and reporting stays silent for each of
// them.
TEST(LegReports, NeedProfileRouteAndCoordinator) {
  Bare noProfile(false), noRoute(true, false), noCoordinator(true, true, false);
  for (Bare* b : {&noProfile, &noRoute, &noCoordinator}) {
    b->SetLegs({Leg(1, "eth0", Addr("198.51.100.7:443"), {})});
    b->s->reports.reportLegs();
    EXPECT_EQ(b->coord->Count("SetRelaySessionLegs"), 0u);
  }
  // Withdrawing is less strict than reporting: it still needs the profile, but not the route,
  // since a withdrawal carries an empty route tag.
  noProfile.s->reports.clearReportedLegs();
  EXPECT_EQ(noProfile.coord->Count("SetRelaySessionLegs"), 0u);
  noRoute.s->reports.clearReportedLegs();
  EXPECT_EQ(noRoute.coord->Count("SetRelaySessionLegs"), 1u) << "withdrawn even though never reported";
}

// Equal traffic both ways, judged once a second. At 10 a second the upgrade comes on tick 4 with
// 40 sent and 40 received, at 3 a second on tick 9 with 27 each, and at 1 a second not within the
// 15 ticks tried.
TEST(SlimSessions, UpgradeTimelines) {
  struct Case {
    int perSecond;
    int upgradeTick;  // 0: never
  } cases[] = {{10, 4}, {3, 9}, {1, 0}};
  for (const auto& c : cases) {
    Bare b;
    b.s->slim.store(true);
    int upgraded = 0;
    for (int tick = 1; tick <= 15 && upgraded == 0; tick++) {
      for (int i = 0; i < c.perSecond; i++) {
        b.s->markSend(7);
        b.s->markRead(7);
      }
      b.clock.Advance(1s);
      b.s->keepalive.maybeUpgradeSlim(b.clock.Now());
      if (!b.s->slim.load()) upgraded = tick;
    }
    EXPECT_EQ(upgraded, c.upgradeTick) << c.perSecond << " a second";
    // The upgrade asks for exactly one refresh, and a session that stays slim asks for none.
    EXPECT_EQ(b.s->refreshes.refreshRequests.load(), c.upgradeTick ? 1u : 0u);
    if (c.upgradeTick == 4) {
      EXPECT_TRUE(b.log->Has("relay flow upgraded to full multipath sent=40 recv=40"));
      // The rate samples serve only the upgrade decision, so they are dropped once it is made.
      EXPECT_TRUE(b.s->keepalive.slimRate.empty());
      b.s->keepalive.maybeUpgradeSlim(b.clock.Now());
      EXPECT_EQ(b.s->refreshes.refreshRequests.load(), 1u) << "later ticks do nothing";
    }
  }
}

// Covers a flow whose answers stop. The fifth unanswered send upgrades a session that has received
// before, while one that never received anything stays slim.
TEST(SlimSessions, SendingWithoutAnswers) {
  for (bool everReceived : {true, false}) {
    Bare b;
    b.s->slim.store(true);
    if (everReceived) b.s->markRead(7);
    // Puts the sends 1.5 s after the only receive, far enough apart for the receive to count as
    // old.
    b.clock.Advance(1500ms);
    for (int i = 0; i < 4; i++) b.s->markSend(7);
    b.s->keepalive.maybeUpgradeSlim(b.clock.Now());
    EXPECT_TRUE(b.s->slim.load()) << "four sends are not enough";
    b.s->markSend(7);
    b.s->keepalive.maybeUpgradeSlim(b.clock.Now());
    EXPECT_EQ(b.s->slim.load(), !everReceived);
  }
  // The latest send must be recent and later than the latest receive.
  const runtime::MonoTime t(1h);
  // The send is at t and the receive two seconds before it. A send exactly one second old is too
  // old, while 999 ms still passes.
  EXPECT_FALSE(slimUpgradeDue(false, 3, 6, t, t - 2s, t + 1s));
  EXPECT_TRUE(slimUpgradeDue(false, 3, 6, t, t - 2s, t + 999ms));
  // The send is fresh here, but only 500 ms later than the receive, so the answers cannot yet be
  // said to have stopped.
  EXPECT_FALSE(slimUpgradeDue(false, 3, 6, t, t - 500ms, t + 100ms));
  // A zero time in the send's place must not lead to an upgrade either.
  EXPECT_FALSE(slimUpgradeDue(false, 3, 6, runtime::MonoTime{}, t - 2s, t));
}

TEST(SlimSessions, RefreshSpreadHoldsTheSessionWeakly) {
  Bare b;
  b.s->refreshes.scheduleRefreshSpread();
  // Stops one nanosecond short of a full second, by which time the refresh must have run whatever
  // delay the spread picked.
  b.clock.Advance(999999999ns);
  EXPECT_EQ(b.s->refreshes.refreshRequests.load(), 1u) << "always within the second";
  b.s->refreshes.scheduleRefreshSpread();
  // The session ends while its second refresh is still waiting, so the timer fires but must not
  // raise the count.
  b.s->done.Fire();
  b.clock.Advance(1s);
  EXPECT_EQ(b.s->refreshes.refreshRequests.load(), 1u) << "an ended session does nothing";
  b.s->refreshes.scheduleRefreshSpread();
  // Drops the test's reference with a third refresh pending. The callback has to cope with a
  // session that is gone, and no timer may stay behind.
  b.s.reset();
  b.clock.Advance(1s);  // fires into nothing
  EXPECT_EQ(b.clock.PendingTimers(), 0u);
}

// Tells a seeded receive stamp from a real datagram: markRecv only stamps the leg, while markRead
// counts as traffic and, the first time, clears the entry's failure.
TEST(Liveness, SeededLegDeliversOnItsFirstDatagram) {
  Bare b;
  auto mem = std::make_shared<plan::entryMemory>();
  // The carrier shares the test's own failure memory, so the effect of a delivery can be read from
  // it directly.
  b.s->carrier->failed = mem;
  const Socksaddr entry = Addr("198.51.100.7:443");
  b.SetLegs({Leg(5, "eth0", entry, {entry})});
  const std::string key = plan::relayEntryCoolKey("eth0", entry, false);
  (void)mem->failed("eth0", entry, false, b.clock.Now());
  b.s->markRecv(5);
  EXPECT_TRUE(mem->leftOut(key, b.clock.Now())) << "a seed is not a delivery";
  b.s->markRead(5);
  EXPECT_FALSE(mem->leftOut(key, b.clock.Now()));
  (void)mem->failed("eth0", entry, false, b.clock.Now());
  // The entry has failed again, but leg 5 already had its first datagram, so this read must leave
  // the new failure in place.
  b.s->markRead(5);
  EXPECT_TRUE(mem->leftOut(key, b.clock.Now())) << "only the first datagram counts";
  // Two reads are counted; the seed from markRecv is not part of the total.
  EXPECT_EQ(b.s->stamps.copy().recvTotal, 2u);
}

TEST(QualityRings, ResendsOverTheLastTenReports) {
  qualityRings r;
  uint64_t sent = 0, resent = 0;
  // Report i sends 100 segments and resends i of them.
  for (int i = 1; i <= 14; i++) {
    sent += 100;
    resent += uint64_t(i);
    // The counters passed in are running totals, so the rings have to work from differences
    // between reports.
    auto [resends, loss] = r.record(sent, resent, 0, 1, 0);
    float want = 0;
    // The first report has nothing to be compared with and gives zero, although one of its 100
    // segments was resent.
    if (i == 1) {
      want = 0;
    } else if (i <= 10) {
      // Until report 10 the window still reaches back to the start, so the running totals serve:
      // report 2 gives 3 of 200, or 1.5 percent.
      want = float(resent) / float(sent) * 100.f;
    } else {
      // The last ten: reports i-9 .. i.
      want = float((i - 9 + i) * 10 / 2) / 1000.f * 100.f;
    }
    // From report 11 on the oldest report drops out: report 11 covers the resends 2 to 11, which
    // is 65 of 1000 segments or 6.5 percent.
    EXPECT_FLOAT_EQ(resends, want) << "report " << i;
    EXPECT_EQ(loss, 0.f);
  }
}

TEST(QualityRings, LossOverTheRing) {
  qualityRings r;
  // 40 reports before these ten are forgotten by the ring.
  for (int i = 0; i < 40; i++) (void)r.record(0, 0, 0, 0, 9);
  float loss = 0;
  // Ten reports with one answered and three lost pings each give 30 of 40, or 75 percent. Any of
  // the earlier reports with nine losses left in the ring would push this higher.
  for (int i = 0; i < 10; i++) loss = r.record(0, 0, 0, 1, 3).second;
  EXPECT_FLOAT_EQ(loss, 75.f);
  // The previous report had a timeout counter of 0, so all 7 are new. Once a report with 7 is
  // recorded, a counter of 12 means 5 new ones.
  EXPECT_EQ(r.timedOutSince(7), 7u);
  (void)r.record(0, 0, 7, 0, 0);
  EXPECT_EQ(r.timedOutSince(12), 5u) << "against the previous report's counter";
  qualityRings fresh;
  // Without a previous report there is no baseline, so the result is zero and not the whole
  // counter.
  EXPECT_EQ(fresh.timedOutSince(7), 0u);
  EXPECT_EQ(fresh.record(0, 0, 0, 0, 0).second, 0.f) << "no pings in the window";
}

// Sessions with their pipe over in-memory legs, the keepalive ticks driven
// by hand (or by the loop on the fake clock).
class KeepaliveRig : public ::testing::Test {
 protected:
  // Starts a session with one in-memory leg for each id. Interfaces are named eth0, eth1 and so on
  // by list position, whatever the ids are, and every leg uses the same entry. With keepalive
  // false no ticker loop runs and the test calls runTick itself.
  void Start(std::string network, std::vector<uint64_t> ids, bool keepalive = false, bool profile = true) {
    mp_ = std::make_shared<Multipath>(ctx_, log_, coord_);
    // Has to be set before startVrnRelay, which is where the session and its tasks come up.
    mp_->pipes().setKeepaliveForTesting(keepalive);
    md_ = std::make_shared<InboundContext>(wire::testing::Metadata());
    md_->Network = network;
    if (profile) md_->Profile = testing::Profile("p1");
    md_->RelayRoute = MakeRelayRoute("route-a", {MakeNodeRoute({"198.51.100.7"})});
    std::vector<relayPath> paths;
    for (size_t i = 0; i < ids.size(); i++) {
      conns_.push_back(std::make_shared<memLeg>());
      relayPath l = Leg(ids[i], "eth" + std::to_string(i), Addr("198.51.100.7:443"), {Addr("198.51.100.7:443")});
      l.conn = common::bufio::NewExtendedConn(conns_.back());
      paths.push_back(l);
    }
    s_ = mp_->pipes().startVrnRelay(ctx_, md_, network, paths, nullptr);
  }
  // Some tests close the session themselves, so closePaths has to tolerate a second call here.
  void TearDown() override {
    if (s_) s_->closePaths();
  }
  // Leg pings each leg was given: a lone push segment without data.
  std::vector<size_t> Pings() {
    std::vector<size_t> out;
    for (auto& c : conns_) {
      size_t n = 0;
      // Reads the last 24 bytes of a packet as the segment header: its fifth byte must be 81, the
      // push command, and its last four bytes, the data length, must be zero.
      for (const auto& w : c->written()) n += w.size() >= 24 && w[w.size() - 20] == 81 && w.back() == 0 &&
                                               w[w.size() - 2] == 0 && w[w.size() - 3] == 0 && w[w.size() - 4] == 0;
      out.push_back(n);
    }
    return out;
  }
  // A ping is identified by its millisecond, so a second one in the same millisecond would be
  // refused. Waits in real time for the counter to move and gives up after 100 sleeps.
  static void NextPipeMs() {
    const uint32_t t = transport::vrn::CurrentMs();
    for (int i = 0; i < 100 && transport::vrn::CurrentMs() == t; i++) std::this_thread::sleep_for(1ms);
  }
  // Waits up to about two seconds of real time for the loop's own task to catch up. The final
  // check is for equality, so a tick too many fails as well.
  bool WaitTicks(keepaliveTick t, uint64_t n) {
    for (int i = 0; i < 400 && s_->keepalive.ticksRun[size_t(t)].load() < n; i++) std::this_thread::sleep_for(5ms);
    return s_->keepalive.ticksRun[size_t(t)].load() == n;
  }

  // A session's send task may still be inside a call that reads the clock
  // when the test ends: each test's clock is kept to the end of the process
  // (never freed, so the next test's objects never take its place).
  static runtime::FakeClock& KeptClock() {
    // The vector holds pointers so that a clock handed out earlier keeps its address when the
    // vector grows.
    static auto* kept = new std::vector<std::unique_ptr<runtime::FakeClock>>;
    static std::mutex mu;
    std::lock_guard lock(mu);
    return *kept->emplace_back(std::make_unique<runtime::FakeClock>());
  }
  runtime::FakeClock& clock_ = KeptClock();
  runtime::Context ctx_ = runtime::WithClock(runtime::Background(), clock_);
  std::shared_ptr<FakeCoordinator> coord_ = std::make_shared<FakeCoordinator>();
  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
  std::shared_ptr<Multipath> mp_;
  std::shared_ptr<InboundContext> md_;
  std::vector<std::shared_ptr<memLeg>> conns_;
  std::shared_ptr<vrnRelayConn> s_;
};

TEST_F(KeepaliveRig, LegPingsRotateByLegId) {
  // The ids are deliberately out of order, so rotation by id and rotation by list position give
  // different counts.
  Start("tcp", {9, 4, 7});
  std::vector<std::vector<size_t>> seen;
  for (int i = 0; i < 4; i++) {
    NextPipeMs();
    s_->keepalive.pingNextLeg(clock_.Now());
    seen.push_back(Pings());
  }
  // Legs in list order 9, 4, 7: pings to 4, 7, 9, 4.
  EXPECT_EQ(seen[0], (std::vector<size_t>{0, 1, 0}));
  EXPECT_EQ(seen[1], (std::vector<size_t>{0, 1, 1}));
  EXPECT_EQ(seen[2], (std::vector<size_t>{1, 1, 1}));
  EXPECT_EQ(seen[3], (std::vector<size_t>{1, 2, 1}));
}

// A session ping every other tick (its quiet time spans two ticks) takes
// the millisecond of that tick's leg ping, which is refused: the leg keeps
// its turn, so both legs are pinged, where one was never.
TEST_F(KeepaliveRig, ALegPingRefusedForTheSessionsPingKeepsItsTurn) {
  Start("tcp", {1, 2});
  for (int tick = 0; tick < 8; tick++) {
    NextPipeMs();
    if (tick % 2 == 1) NextPipeMs();  // past the second millisecond taken below
    if (tick % 2 == 0) {
      // Outstanding at this millisecond and the next, so the leg ping's is taken.
      const uint32_t t = transport::vrn::CurrentMs();
      // Two milliseconds are taken because the counter may move on between reading it and sending
      // the ping.
      s_->link->notePing(t, clock_.Now());
      s_->link->notePing(t + 1, clock_.Now());
    }
    s_->keepalive.pingNextLeg(clock_.Now());
  }
  EXPECT_EQ(Pings(), (std::vector<size_t>{2, 2}));
}

TEST_F(KeepaliveRig, SlimSessionRunsOnlyKeepWarmAndQuality) {
  Start("udp", {3, 8});
  s_->slim.store(true);
  // Start-up sends one leg report before any tick; later counts are measured against it.
  const size_t legReports = coord_->Count("SetRelaySessionLegs");
  EXPECT_EQ(legReports, 1u) << "reported at start-up";
  for (int i = 0; i < 8; i++) {
    // Eight seconds is longer than the five-second report interval, so a maintenance tick that
    // ignored the slim flag would show up as another leg report.
    clock_.Advance(1s);
    NextPipeMs();
    for (auto t : {keepaliveTick::kKeepWarm, keepaliveTick::kMaintenance, keepaliveTick::kPing,
                   keepaliveTick::kQuality})
      s_->keepalive.runTick(t);
  }
  EXPECT_EQ(Pings(), (std::vector<size_t>{0, 0}));
  EXPECT_EQ(s_->keepalive.legList.version(), 0u) << "no leg list announcements";
  EXPECT_EQ(coord_->Count("SetRelaySessionLegs"), legReports);
  EXPECT_EQ(coord_->Count("SetRelaySessionQuality"), 8u) << "quality is reported while slim";

  s_->slim.store(false);
  NextPipeMs();
  s_->keepalive.runTick(keepaliveTick::kPing);
  s_->keepalive.runTick(keepaliveTick::kMaintenance);
  // A leg ping, or a session ping on both legs (the pipe's send stage may
  // write it a moment later).
  for (int i = 0; i < 200 && Pings()[0] + Pings()[1] == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_GE(Pings()[0] + Pings()[1], 1u);
  EXPECT_GT(s_->keepalive.legList.version(), 0u);
  // The last report is more than five seconds old, so leaving the slim state brings exactly one
  // new one.
  EXPECT_EQ(coord_->Count("SetRelaySessionLegs"), legReports + 1);
}

TEST_F(KeepaliveRig, QualityReportRowsAndClearOnClose) {
  Start("tcp", {2, 1});
  s_->keepalive.runTick(keepaliveTick::kQuality);
  auto reports = coord_->optional->SessionQuality()[md_->ConnectionID.String()];
  ASSERT_EQ(reports.size(), 1u);
  const auto& q = *reports[0];
  // The time stamp is the wall clock in milliseconds, taken from the fake clock so that it can be
  // compared exactly.
  EXPECT_EQ(q.At, std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Wall().time_since_epoch()).count());
  EXPECT_EQ(q.Resends, 0.f) << "none on the first report";
  ASSERT_EQ(q.Legs.size(), 2u);
  EXPECT_EQ(q.Legs[0].Iface, "eth0") << "in the carrier's list order";
  EXPECT_EQ(q.Legs[0].PathKey, "198.51.100.7");
  // The session itself was started for "tcp"; the row shows the leg's own network, which is UDP
  // here.
  EXPECT_EQ(q.Legs[1].Network, "udp");
  EXPECT_EQ(coord_->Calls("SetRelaySessionQuality")[0].args[0], "p1");
  s_->closePaths();
  reports = coord_->optional->SessionQuality()[md_->ConnectionID.String()];
  // The clear is recorded as a null entry after the real report, so two entries are expected.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], nullptr) << "cleared at close";
  s_->keepalive.runTick(keepaliveTick::kQuality);
  EXPECT_EQ(coord_->Count("SetRelaySessionQuality"), 2u) << "no report after the end";
}

// Without a profile both the tick and the clear at close stay silent.
TEST_F(KeepaliveRig, NoProfileNoQuality) {
  Start("tcp", {1}, false, false);
  s_->keepalive.runTick(keepaliveTick::kQuality);
  s_->closePaths();
  EXPECT_EQ(coord_->Count("SetRelaySessionQuality"), 0u);
  EXPECT_EQ(s_->reports.quality.sendIdx, 0u) << "the rings are not advanced";
}

TEST_F(KeepaliveRig, BackupProbesAreTwentyFourZeroBytesOnBackupLegs) {
  Start("tcp", {1, 2});
  auto legs = s_->pathsCopy();
  // Turns the second leg into a standby by editing a copy of the list and putting it back, since
  // start-up made both legs active.
  legs[1].backup = true;
  legs[1].slot = plan::kStandbySlot;
  s_->carrier->setPaths(legs);
  // Probes: relay packets ending in 24 zero bytes (the start-up's own
  // datagrams may still be landing meanwhile).
  const auto probes = [&](size_t leg) {
    size_t n = 0;
    for (const auto& w : conns_[leg]->written())
      n += w.size() > 24 && std::all_of(w.end() - 24, w.end(), [](uint8_t b) { return b == 0; });
    return n;
  };
  s_->repair.probeBackupPaths();
  EXPECT_EQ(probes(0), 0u) << "an active leg carries no probe";
  EXPECT_EQ(probes(1), 1u);
  // The probe's successful write is enough to make the backup live.
  EXPECT_TRUE(s_->stamps.copy().live(legs[1], clock_.Now()));
  // A failing probe: a warning, and the backup is no longer live.
  conns_[1]->failWrites(common::exceptions::New("write: network is unreachable"));
  s_->repair.probeBackupPaths();
  EXPECT_TRUE(log_->Has("relay backup probe failed entry=198.51.100.7:443 iface=eth1 err=write: network is unreachable"))
      << ::testing::PrintToString(log_->Lines());
  // The clock has not moved since the first probe, so the leg lost its live state through the
  // failed write and not through age.
  EXPECT_FALSE(s_->stamps.copy().live(legs[1], clock_.Now()));
  // This leg was the only backup, so none is left to pick.
  EXPECT_FALSE(pickHealthyBackup(s_->repair.view(clock_.Now()), 0, "", "", clock_.Now()));
}

TEST_F(KeepaliveRig, LoopRunsTheTickersUntilTheClose) {
  // Other timers may already be pending, so the wait below looks for four more than this.
  const size_t before = clock_.PendingTimers();
  Start("tcp", {1, 2}, true);
  // The four tickers are armed once the task runs.
  for (int i = 0; i < 400 && clock_.PendingTimers() < before + 4; i++) std::this_thread::sleep_for(5ms);
  for (int i = 1; i <= 8; i++) {
    // Each step waits for its ping tick before the clock moves again, which keeps the loop in step
    // with the test. After eight steps, two seconds, maintenance and quality have run twice and
    // keep-warm not yet.
    clock_.Advance(250ms);
    ASSERT_TRUE(WaitTicks(keepaliveTick::kPing, uint64_t(i)));
  }
  ASSERT_TRUE(WaitTicks(keepaliveTick::kMaintenance, 2));
  ASSERT_TRUE(WaitTicks(keepaliveTick::kQuality, 2));
  EXPECT_EQ(s_->keepalive.ticksRun[size_t(keepaliveTick::kKeepWarm)].load(), 0u);
  for (int i = 0; i < 8; i++) {
    clock_.Advance(250ms);
    ASSERT_TRUE(WaitTicks(keepaliveTick::kPing, uint64_t(9 + i)));
  }
  EXPECT_TRUE(WaitTicks(keepaliveTick::kKeepWarm, 1));
  EXPECT_TRUE(WaitTicks(keepaliveTick::kQuality, 4));
  s_->closePaths();
  // The loop stops its tickers once done closes.
  for (int i = 0; i < 400 && clock_.PendingTimers() > 0; i++) std::this_thread::sleep_for(5ms);
  clock_.Advance(2s);
  // Gives a loop that was still running enough real time to act on the two extra seconds; the
  // count must stay at the 16 pings of the first four.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s_->keepalive.ticksRun[size_t(keepaliveTick::kPing)].load(), 16u);
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
