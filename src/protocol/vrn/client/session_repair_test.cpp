// A relay session's repair shell over in-memory legs, on a fake clock:
// what it does with each action of the repair core (the legs, stamps and
// plan edited, the entries cooled and remembered, the path events and
// lines, the refresh requests, the close), the carrier's hooks and the
// readers' ends reaching the core, the refresh coalescer and the delayed
// refreshes, the swap verdict's waits, and the races the repair lock
// settles. The session has no pipe and no readers here unless a test
// starts one. The decisions themselves are repair_core_test's traces.
#include <gtest/gtest.h>

#include <thread>

#include "common/bufio/extended.h"
#include "common/exceptions/exceptions.h"
#include "protocol/vrn/client/client_testing.h"
#include "protocol/vrn/client/relay_session.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "protocol/vrn/wire/testing.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using testing::FakeTable;
using testing::LogSink;
using testing::memLeg;
using wire::testing::Addr;
namespace ex = common::exceptions;

template <class F>
bool Eventually(F done) {
  // Polls in real time for up to 400 x 5 ms = 2 s. The fake clock governs only the session's
  // timers; its threads still need real time to run. The last call after the loop catches a change
  // during the final sleep.
  for (int i = 0; i < 400; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A session without a pipe, built by hand: real carrier, cool-downs and repair shell over
// in-memory legs, with a fake coordinator, clock and log. A test sets legs and stamps, calls a
// hook or the shell, then reads back the legs, the plan and the log.
struct RepairRig {
  explicit RepairRig(std::string network = "udp") {
    md = std::make_shared<InboundContext>(wire::testing::Metadata());
    md->Profile = testing::Profile("p1");
    md->Node = testing::Node("relayA");
    md->RelayRoute = testing::MakeRelayRoute("route-a", {testing::MakeNodeRoute({"198.51.100.7"})});
    plan = std::make_shared<relaySessionPlan>();
    plan->bindInterfaces = {"eth0", "wlan0"};
    s = std::make_shared<vrnRelayConn>();
    s->carrier = multipathCarrier::newMultipathCarrier(ctx, log, md, network, plan, {}, coord);
    s->carrier->flaps = flaps;
    s->carrier->failed = memory;
    plan::entryCooldowns::Options co;
    co.coordinator = coord;
    co.metadata = md;
    co.failed = memory;
    co.flaps = flaps;
    co.logger = log;
    co.ctx = ctx;
    co.clock = &clock;
    // Work the cool-downs start runs at once on the caller, so a test can count entry rechecks
    // right after the call without waiting.
    co.start = [](std::function<void()> fn) { fn(); };
    s->carrier->cooldowns = std::make_unique<plan::entryCooldowns>(co);
    s->installCarrierHooks();
    // Stands in for the real refresh and only records it. The time is stored before the counter
    // goes up, so a test that has seen the count may read refreshedAt.
    s->refresh = [this](Ref<data::RelayRoute>) {
      {
        std::lock_guard lock(mu);
        refreshedAt.push_back(clock.Now());
      }
      refreshes.fetch_add(1);
      if (gate) gate->Wait();
    };
    // Without this flag redialNoPath does nothing, as the NoPathRedial test checks with its second
    // rig.
    s->refreshReady.store(true);
  }
  ~RepairRig() {
    // The refresh callback captures this rig, so tasks that still hold the session must end before
    // the members go. Firing done stops them, and the wait below gives them up to 2 s. The shared
    // silent entries outlive a rig and would leak into the next test.
    s->done.Fire();
    // The session's tasks hold it until they wind down.
    (void)Eventually([&] { return s.use_count() == 1; });
    (void)plan::clearSharedSilentEntries();
  }

  relayPath Leg(uint64_t id, std::string iface, std::string entry, bool tcp = false, bool backup = false) {
    relayPath l = testing::TestLeg(id, std::move(iface), std::move(entry), tcp, backup);
    // The rig keeps its own reference, so a test can still ask whether a leg was closed after the
    // session has dropped it. Reusing an id replaces the earlier entry.
    conns[id] = std::make_shared<memLeg>();
    l.conn = common::bufio::NewExtendedConn(conns[id]);
    return l;
  }
  // Replaces the whole list and touches no stamps; tests set those separately with Stamp.
  void SetLegs(std::vector<relayPath> legs) { s->carrier->setPaths(std::move(legs)); }
  std::vector<uint64_t> Ids() {
    std::vector<uint64_t> out;
    for (const auto& l : s->pathsCopy()) out.push_back(l.id);
    return out;
  }
  // Stamps as the readers and the carrier would have left them; nullopt: none.
  void Stamp(uint64_t id, std::optional<runtime::Duration> sinceAgo, std::optional<runtime::Duration> recvAgo,
             bool seeded = false, std::optional<runtime::Duration> sendAgo = std::nullopt) {
    // Only the stamps given are written; the others stay as they were. Passing seeded = false does
    // not take an earlier seed away.
    auto now = clock.Now();
    s->stamps.edit([&](legStamps& st) {
      if (sinceAgo) st.legSince[id] = now - *sinceAgo;
      if (recvAgo) st.lastRecv[id] = now - *recvAgo;
      if (seeded) st.seeded.insert(id);
      if (sendAgo) st.lastSend[id] = now - *sendAgo;
    });
  }
  bool Stamped(uint64_t id) {
    // True if any of the six kinds of stamp or mark is left, so a false result proves that the leg
    // was forgotten completely.
    const legStamps v = s->stamps.copy();
    return v.lastRecv.contains(id) || v.seeded.contains(id) || v.lastSend.contains(id) || v.legSince.contains(id) ||
           v.blackholed.contains(id) || v.blackout.contains(id);
  }
  std::pair<bool, bool> Marks(uint64_t id) {
    // The first value is the blackholed mark, the second the blackout mark.
    const legStamps v = s->stamps.copy();
    return {v.blackholed.contains(id), v.blackout.contains(id)};
  }
  int Lines(std::string_view part) {
    int n = 0;
    // Counts lines that contain the text, so a line with two matches still counts once.
    for (const auto& l : log->Lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> EventKinds() {
    std::vector<std::string> out;
    // Gives each event as "kind iface" in the order it was recorded, so tests can check the order
    // of events as well.
    for (const auto& e : coord->selection->PathEvents()) out.push_back(e.Kind + " " + e.Iface);
    return out;
  }
  // The shell applies actions as the core would have given them.
  void Apply(std::vector<repairAction> actions) { s->repair.apply(std::move(actions), clock.Now()); }

  // Must stay above ctx, whose initializer uses it. Being first, it is also destroyed last, after
  // the session and the cool-downs that point to it.
  runtime::FakeClock clock;
  runtime::Context ctx = runtime::WithClock(runtime::Background(), clock);
  std::shared_ptr<FakeCoordinator> coord = std::make_shared<FakeCoordinator>();
  std::shared_ptr<LogSink> log = std::make_shared<LogSink>();
  std::shared_ptr<plan::ifaceFlapTable> flaps = std::make_shared<plan::ifaceFlapTable>();
  std::shared_ptr<plan::entryMemory> memory = std::make_shared<plan::entryMemory>();
  std::shared_ptr<InboundContext> md;
  std::shared_ptr<relaySessionPlan> plan;
  std::map<uint64_t, std::shared_ptr<memLeg>> conns;
  std::shared_ptr<vrnRelayConn> s;
  std::mutex mu;
  std::vector<runtime::MonoTime> refreshedAt;  // guarded by mu
  std::atomic<int> refreshes{0};
  std::shared_ptr<runtime::Signal> gate;  // set: each refresh waits for it
};

void Failover(RepairRig& r, uint32_t flags = data::PROFILE_PREVENT_DISCONNECT) {
  // Replaces the rig's profile and its single route with four routes, so that a promotion or a
  // review has other entries to choose from.
  r.md->Profile = testing::Profile("p1", flags);
  r.md->RelayRoute = testing::MakeRelayRoute(
      "route-a", {testing::MakeNodeRoute({"198.51.100.7"}), testing::MakeNodeRoute({"198.51.100.8"}),
                  testing::MakeNodeRoute({"198.51.100.9"}), testing::MakeNodeRoute({"198.51.100.10"})});
  // An exact comparison: with PROFILE_MULTIPATH added the plan is not in failover form, though
  // both interface names are still set.
  r.plan->failover = flags == data::PROFILE_PREVENT_DISCONNECT;
  r.plan->activeIface = "eth0";
  r.plan->backupIface = "wlan0";
}

// Path events.

TEST(PathEvents, CarryTheConnectionAndTheLeg) {
  RepairRig r;
  // The leg is in no list; the event is built from the leg passed in and the session's metadata.
  r.s->repair.emitRelayPathEvent("silent-redial", r.Leg(7, "wlan0", "198.51.100.7:443", true));
  // Cleared between the two events. The first keeps its values and the second shows empty ones, so
  // the metadata is read when the event is emitted.
  r.md->ConnectionID = UUID{};
  r.md->Node = nullptr;
  r.md->Profile = nullptr;
  r.s->repair.emitRelayPathEvent("dead-leg-redial", r.Leg(8, "eth0", "[2001:db8::7]:443"));
  auto events = r.coord->selection->PathEvents();
  ASSERT_EQ(events.size(), 2u);
  const auto& e = events[0];
  EXPECT_EQ(e.Kind, "silent-redial");
  EXPECT_EQ(e.ID, "") << "the coordinator fills it";
  EXPECT_EQ(e.Entry, "198.51.100.7:443");
  EXPECT_EQ(e.Iface, "wlan0");
  EXPECT_TRUE(e.IsTCP);
  EXPECT_EQ(e.ProfileID, "p1");
  EXPECT_EQ(e.Destination, "203.0.113.7:27015");
  EXPECT_EQ(e.RouteTag, r.coord->Optimization().RelayRouteStoreTag("relayA", r.md->Destination, r.md->Network));
  EXPECT_FALSE(e.RouteTag.empty());
  EXPECT_NE(e.ConnUUID, "");
  EXPECT_EQ(e.Timestamp.time, r.clock.Wall());
  EXPECT_EQ(events[1].ConnUUID, "") << "the all-zero id";
  EXPECT_EQ(events[1].RouteTag, "") << "no relay node";
  EXPECT_EQ(events[1].ProfileID, "");
  EXPECT_EQ(events[1].Entry, "[2001:db8::7]:443");
}

// The refresh coalescer.

TEST(RefreshCoalescer, TenRequestsGiveOneRefreshAfterTheLast) {
  RepairRig r;
  // Made before the coalescer starts: the request is counted, yet leads to no refresh. That is why
  // the signals below count from 1 while the requests already stand at 1.
  r.s->refreshes.scheduleRefresh();
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 1u) << "counted, but lost: no queue yet";
  r.s->refreshes.startRefreshCoalescer();
  // A second start must change nothing: below, signals still match requests one for one and a
  // single refresh comes.
  r.s->refreshes.startRefreshCoalescer();
  for (uint64_t i = 1; i <= 10; i++) {
    r.s->refreshes.scheduleRefresh();
    // Waits until the coalescer has taken this request before time moves on. Otherwise two
    // requests could merge into one signal and the restarted wait would begin at an unknown time.
    ASSERT_TRUE(Eventually([&] { return r.s->refreshes.coalescerSignals.load() == i; })) << i;
    // No step after the tenth request, so last is the moment of that request. The ten span 900 ms,
    // longer than one 500 ms wait, which shows that each request starts the wait again.
    if (i < 10) r.clock.Advance(100ms);
  }
  const auto last = r.clock.Now();
  r.clock.Advance(499ms);
  // Gives the coalescer's thread real time to refresh too early, if it were going to.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.refreshes.load(), 0);
  r.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return r.refreshes.load() == 1; }));
  r.clock.Advance(5s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.refreshes.load(), 1);
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.refreshedAt[0] - last, 500ms);
}

TEST(RefreshCoalescer, RequestsDuringARefreshGiveOneMore) {
  RepairRig r;
  // Holds the first refresh open inside the callback, so the next requests arrive while it is
  // still running.
  r.gate = std::make_shared<runtime::Signal>();
  r.s->refreshes.startRefreshCoalescer();
  r.s->refreshes.scheduleRefresh();
  ASSERT_TRUE(Eventually([&] { return r.s->refreshes.coalescerSignals.load() == 1; }));
  r.clock.Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return r.refreshes.load() == 1; }));
  // Three requests, but the signal count goes only from 1 to 2: they merge into the one signal
  // that can wait.
  for (int i = 0; i < 3; i++) r.s->refreshes.scheduleRefresh();
  r.clock.Advance(2s);  // the refresh takes its time
  // The quiet time runs from here and not from the requests. Those are already 2 s old, and the
  // second refresh still comes 500 ms after the first one ended.
  const auto ended = r.clock.Now();
  r.gate->Fire();
  ASSERT_TRUE(Eventually([&] { return r.s->refreshes.coalescerSignals.load() == 2; })) << "one signal waited";
  r.clock.Advance(499ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.refreshes.load(), 1);
  r.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return r.refreshes.load() == 2; }));
  r.clock.Advance(5s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.refreshes.load(), 2);
  EXPECT_EQ(r.s->refreshes.coalescerSignals.load(), 2u);
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.refreshedAt[1] - ended, 500ms);
}

TEST(RefreshCoalescer, ClosingDuringTheWaitGivesNone) {
  RepairRig r;
  r.s->refreshes.startRefreshCoalescer();
  r.s->refreshes.scheduleRefresh();
  ASSERT_TRUE(Eventually([&] { return r.s->refreshes.coalescerSignals.load() == 1; }));
  // 300 ms into the 500 ms wait, so the session ends while the timer is running.
  r.clock.Advance(300ms);
  r.s->done.Fire();
  ASSERT_TRUE(Eventually([&] { return r.clock.PendingTimers() == 0; })) << "the wait's timer is stopped";
  // Goes past the point where the refresh would have been due, so a timer that survived the close
  // would show up in the count.
  r.clock.Advance(1s);
  r.s->refreshes.scheduleRefresh();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.refreshes.load(), 0);
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 1u) << "a request after the end is dropped";
}

// Reader ends and write failures.

TEST(LegReadEnded, ATCPLegsWriteFailureIsTheCause) {
  // Both runs end the reader with the same timeout. Only the state of the TCP writer differs, and
  // with it the error that reaches the log.
  for (bool carrierClosed : {false, true}) {
    RepairRig r("tcp");
    auto leg = r.Leg(1, "eth0", "198.51.100.7:443", true);
    leg.tcp = wire::syncWriter::New(leg.conn);
    if (carrierClosed) {
      // The writer now holds the carrier's own close error, which legReadEnded passes over in
      // favor of the reader's error.
      leg.tcp->close(wire::ErrTCPCarrierClosed());
    } else {
      r.conns[1]->failWrites(ex::New("write: broken pipe"));
      ASSERT_TRUE(leg.tcp->enqueueThen({0, 1, 9}));
      // The write fails on the writer's own task. Without this wait the reader's end could be
      // handled before the writer holds an error, and the timeout would be blamed.
      ASSERT_TRUE(Eventually([&] { return bool(leg.tcp->err()); }));
    }
    r.SetLegs({leg, r.Leg(2, "wlan0", "198.51.100.8:443", true)});
    r.s->repair.legReadEnded(ex::New("read: i/o timeout"), leg);
    const std::string want = carrierClosed ? "err=read: i/o timeout" : "err=write: broken pipe";
    EXPECT_EQ(r.Lines("path read ended entry=198.51.100.7:443 iface=eth0 " + want), 1)
        << ::testing::PrintToString(r.log->Lines());
  }
}

// A reader's end and a failed send reach the core through the shell, which
// closes, marks and re-plans.
TEST(LegReadEnded, TheLegIsClosedForgottenAndARefreshSpread) {
  RepairRig r;
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "wlan0", "198.51.100.8:443")});
  r.Stamp(1, 1s, 1s, false, 1s);
  r.Stamp(2, 1s, 1s, false, 1s);
  // A copy of the leg is passed, as a reader would hold one; the shell finds the listed leg by its
  // id.
  r.s->repair.legReadEnded(ex::New("read: connection reset by peer"), r.s->pathsCopy()[0]);
  EXPECT_EQ(r.Ids(), std::vector<uint64_t>{2});
  EXPECT_TRUE(r.conns[1]->ended()) << "closed";
  EXPECT_FALSE(r.Stamped(1)) << "its stamps are forgotten";
  // The request is spread over the next second by a timer, so nothing is counted until the fake
  // clock moves.
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 0u);
  r.clock.Advance(1s);
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 1u) << "a request within the next second";
  // After the session's end nothing happens: its close handles the legs.
  r.s->done.Fire();
  r.s->repair.legReadEnded(ex::ErrEOF(), r.s->pathsCopy()[0]);
  EXPECT_EQ(r.Ids(), std::vector<uint64_t>{2});
}

// One UDP leg fails with two kinds of error. A timeout may pass, so the last leg stays and is
// marked; a reset retires it even though the list is then empty.
TEST(WriteFailures, TheCarriersHookMarksRetiresAndReplans) {
  struct Case {
    std::string name;
    Error err;
    bool listed, marked, cooled, closed;
  } cases[] = {
      {"the last UDP leg timed out: kept, marked", ex::New("i/o timeout"), true, true, false, false},
      {"reset by the relay: retired, its entry cooled", ex::New("write: connection reset by peer"), false, false, true,
       true},
  };
  for (const auto& c : cases) {
    RepairRig r;
    r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443")});
    // Dialed 30 s ago and heard 1 s ago: an established leg that was still receiving when the
    // write failed.
    r.Stamp(1, 30s, 1s, false, 1s);
    r.s->carrier->hooks.onPathWriteFailed(1, c.err);
    EXPECT_EQ(r.Ids().size() == 1, c.listed) << c.name;
    // One expected value serves both marks, as they are set together or not at all in these rows.
    EXPECT_EQ(r.Marks(1), std::make_pair(c.marked, c.marked)) << c.name;
    EXPECT_EQ(r.s->carrier->cooldowns->shouldSkipEntry("eth0", Addr("198.51.100.7:443"), false), c.cooled) << c.name;
    EXPECT_EQ(r.conns[1]->ended(), c.closed) << c.name;
    EXPECT_EQ(r.Lines("relay udp path write failed entry=198.51.100.7:443 iface=eth0 err=" + c.err.Text()), 1)
        << c.name;
    // The rig sets no failover interfaces, so both names come from the handling of this failure:
    // the interface that failed becomes the backup.
    EXPECT_EQ(r.plan->activeIface, "wlan0") << c.name;
    EXPECT_EQ(r.plan->backupIface, "eth0") << c.name;
    // No coalescer was started, so this refresh can only have come straight from the no-path
    // redial.
    EXPECT_TRUE(Eventually([&] { return r.refreshes.load() == 1; })) << c.name << ": the no-path redial";
  }
  // An ending session closes its legs itself.
  RepairRig ending;
  // The only leg, and a TCP one. With done fired, the hook returns before any decision: the leg
  // stays listed and no line is logged.
  ending.SetLegs({ending.Leg(4, "eth0", "198.51.100.7:443", true)});
  ending.s->done.Fire();
  ending.s->carrier->hooks.onPathWriteFailed(4, ex::New("i/o timeout"));
  EXPECT_EQ(ending.Ids(), std::vector<uint64_t>{4});
  EXPECT_EQ(ending.Lines("path write failed"), 0);
}

TEST(NoPathRedial, AtMostOnePerTwoSeconds) {
  RepairRig r;
  // The calls fall at 0, 1000 and 1999 ms. Only the first refreshes; the one at exactly 2000 ms
  // below is the next allowed.
  for (auto step : {0ms, 1000ms, 999ms}) {
    r.clock.Advance(step);
    r.s->refreshes.redialNoPath();
  }
  ASSERT_TRUE(Eventually([&] { return r.refreshes.load() == 1; }));
  r.clock.Advance(1ms);
  r.s->refreshes.redialNoPath();
  ASSERT_TRUE(Eventually([&] { return r.refreshes.load() == 2; })) << "2 s after the first";
  r.clock.Advance(10s);
  r.s->done.Fire();
  r.s->refreshes.redialNoPath();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.refreshes.load(), 2) << "an ended session refreshes nothing";
  RepairRig unset;
  unset.s->refreshReady.store(false);
  unset.s->refreshes.redialNoPath();
  // A redial refused because the session is not ready must not book the time, or it would hold
  // back the first real one.
  EXPECT_EQ(unset.s->refreshes.lastNoPathRedial.load(), 0);
}

TEST(ActivePath, TheTickWaitsForADecisionUnderWay) {
  RepairRig r;
  r.plan->failover = true;
  r.plan->activeIface = "eth0";
  // Both legs are backups, so the session has no active path and the next decision has to promote
  // one.
  r.SetLegs({r.Leg(3, "wlan0", "198.51.100.8:443", false, true), r.Leg(4, "eth0", "198.51.100.9:443", false, true)});
  runtime::Signal held, release;
  std::thread t([&] {
    // Another thread takes the repair lock, as a decision under way would. held shows that it has
    // the lock, and release lets it go.
    std::lock_guard lock(r.s->repair.lockForTesting());
    held.Fire();
    release.Wait();
  });
  held.Wait();
  // Must return at once. If it waited for the lock, the test would hang here, because release
  // fires only afterwards.
  r.s->repair.ensureActivePath();
  release.Fire();
  t.join();
  EXPECT_TRUE(r.s->pathsCopy()[0].backup) << "skipped while the repair lock is held";
  // The same check through the keepalive, now with the lock free. The first standby in the list is
  // promoted although the plan names eth0 as active, so the plan's interfaces swap.
  r.s->keepalive.runTick(keepaliveTick::kMaintenance);
  auto legs = r.s->pathsCopy();
  ASSERT_EQ(legs.size(), 2u);
  EXPECT_FALSE(legs[0].backup);
  EXPECT_EQ(legs[0].slot, 0);
  EXPECT_TRUE(legs[1].backup);
  EXPECT_EQ(r.plan->activeIface, "wlan0");
  EXPECT_EQ(r.plan->backupIface, "eth0");
  EXPECT_EQ(r.Lines("relay no active path, promoted standby entry=198.51.100.8:443 iface=wlan0"), 1);
  const legStamps st = r.s->stamps.copy();
  EXPECT_TRUE(st.seeded.contains(3)) << "a fresh start for the repair";
  EXPECT_TRUE(st.lastSend.contains(3));
  // No leg at all: a no-path redial.
  RepairRig none;
  none.s->repair.ensureActivePath();
  EXPECT_TRUE(Eventually([&] { return none.refreshes.load() == 1; }));
}

// A young death: the redial back-off and the entry's cool-down, shared
// silence, memory and the interface's failure count; a leg's first
// delivery clears them.
TEST(LegDeaths, AYoungDeathIsBookedAndTheFirstDeliveryClearsIt) {
  // The same early end twice. When the coordinator reports a fault on eth0's own internet, the
  // entry is not to blame and nothing is booked against it.
  for (bool ownInternetFails : {false, true}) {
    RepairRig r;
    if (ownInternetFails) r.coord->Script([](FakeTable& t) { t.internet_fault = {"eth0"}; });
    auto leg = r.Leg(1, "eth0", "198.51.100.7:443");
    r.SetLegs({leg, r.Leg(2, "wlan0", "198.51.100.8:443")});
    // Dialed 4.2 s ago and just heard: the leg did deliver, yet it still counts as a young death.
    r.Stamp(1, 4200ms, 0s);
    r.s->repair.legReadEnded(ex::New("read: connection refused"), leg);
    const bool young = !ownInternetFails;
    // The cool-down, the shared silence and the memory all know an entry by this key, made of
    // interface, address and transport.
    const std::string key = plan::relayEntryCoolKey("eth0", leg.entry, false);
    EXPECT_EQ(r.s->refreshes.redials.young(), young ? 1 : 0) << ownInternetFails;
    EXPECT_EQ(r.s->carrier->cooldowns->shouldSkipEntry("eth0", leg.entry, false), young);
    EXPECT_EQ(r.memory->leftOut(key, r.clock.Now()), young);
    EXPECT_EQ(r.flaps->stateForTesting("eth0").second, young ? 1u : 0u);
    EXPECT_EQ(r.coord->Count("RecheckEntry"), young ? 1u : 0u);
    if (!young) continue;
    // The 15 s have an open end: still silent 1 ns before, free again at exactly 15 s. No clock
    // step is needed, as the time is passed in.
    EXPECT_TRUE(plan::sharedEntrySilent(key, r.clock.Now() + 15s - 1ns));
    EXPECT_FALSE(plan::sharedEntrySilent(key, r.clock.Now() + 15s));
    EXPECT_EQ(r.Lines("relay udp leg ended 4.2s after it was dialed (delivered=true); leaving entry=198.51.100.7:443 "
                      "iface=eth0 alone for 15s err=read: connection refused"),
              1)
        << ::testing::PrintToString(r.log->Lines());
    // The first delivery of a leg on that entry starts the young count again
    // and clears the entry.
    auto again = r.Leg(3, "eth0", "198.51.100.7:443");
    // A new id on the same entry. Leg 3 has no stamps yet, so the marks below are its first
    // delivery.
    r.SetLegs({again});
    r.s->markRecv(3);
    r.s->markRead(3);
    EXPECT_EQ(r.s->refreshes.redials.young(), 0);
    EXPECT_FALSE(r.memory->leftOut(key, r.clock.Now()));
    // The next failure would again cost 15 s, the same as the first one did above.
    EXPECT_EQ(r.s->carrier->cooldowns->nextFailCooldown("eth0", leg.entry, false), 15s)
        << "the failure count is cleared";
  }
}

// Pacing.

TEST(Pacing, TheGateAndTheDeliveringHook) {
  RepairRig r;
  auto leg = r.Leg(1, "eth0", "198.51.100.7:443");
  // Heard exactly 5 s ago still counts as working; 1 ns more does not.
  r.Stamp(1, std::nullopt, 5s);
  EXPECT_TRUE(r.s->carrier->hooks.legWorking(1));
  r.clock.Advance(1ns);
  EXPECT_FALSE(r.s->carrier->hooks.legWorking(1));
  r.Stamp(1, std::nullopt, 0s);
  // A silent leg may always change, booking nothing.
  EXPECT_TRUE(r.s->refresher.mayChangeLeg(r.clock.Now() + 6s, leg));
  EXPECT_TRUE(r.s->refresher.mayChangeLeg(r.clock.Now(), leg));
  EXPECT_FALSE(r.s->refresher.mayChangeLeg(r.clock.Now(), leg)) << "the gate booked the first";
  // The booking is shared by the interfaces: the change just allowed was for a leg on eth0, yet
  // wlan0 has to wait for the 30 s as well.
  EXPECT_FALSE(r.s->carrier->hooks.takeLegChange("wlan0"));
  r.clock.Advance(30s);
  EXPECT_TRUE(r.s->carrier->hooks.takeLegChange("wlan0"));
}

TEST(Pacing, DelayedRefreshes) {
  RepairRig r;
  r.s->refreshes.refreshLater();
  r.clock.Advance(10s);
  // The second call, 10 s on, neither adds a timer nor moves the first one.
  r.s->refreshes.refreshLater();
  EXPECT_EQ(r.clock.PendingTimers(), 1u) << "one per 30 s";
  // 10 s + 21 s = 31 s since the first call, less 1 ns.
  r.clock.Advance(21s - 1ns);
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 0u);
  r.clock.Advance(1ns);
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 1u) << "31 s after it was armed";

  // The redial back-off: two young deaths, the last dial 500 ms ago.
  r.s->refreshes.redials.diedYoung();
  r.s->refreshes.redials.diedYoung();
  r.s->carrier->hooks.dialed();
  EXPECT_TRUE(r.s->carrier->dialsHeld());
  EXPECT_TRUE(r.s->carrier->dialWaits.load());
  r.clock.Advance(500ms);
  r.s->refreshes.redialLater();
  r.s->refreshes.redialLater();
  EXPECT_EQ(r.clock.PendingTimers(), 1u) << "one pending";
  // 500 ms + 1550 ms = 2050 ms since the dial, which is the 2 s hold and 50 ms on top. The second
  // redialLater added no timer, so only one request comes.
  r.clock.Advance(1550ms - 1ns);
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 1u);
  r.clock.Advance(1ns);
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 2u);
  EXPECT_FALSE(r.s->carrier->dialsHeld());
  // With the hold over, only the 50 ms are left to wait.
  r.s->refreshes.redialLater();
  r.clock.Advance(50ms);
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 3u) << "no back-off left: 50 ms";

  // The timers hold the session weakly.
  r.clock.Advance(60s);
  r.s->refreshes.refreshLater();
  r.s->refreshes.redialLater();
  // Both timers are pending here. The session is then replaced in the rig and the last strong
  // reference dropped; if a timer owned the session, weak would not expire.
  std::weak_ptr<vrnRelayConn> weak = r.s;
  auto keep = r.s;
  r.s = std::make_shared<vrnRelayConn>();
  // The new session borrows the old carrier, so that the rig's destructor still has a session to
  // end.
  r.s->carrier = keep->carrier;
  keep.reset();
  EXPECT_TRUE(weak.expired());
  // Long enough for both timers to fire although their session is gone.
  r.clock.Advance(40s);
  EXPECT_EQ(r.clock.PendingTimers(), 0u);
}

TEST(Pacing, HopChangesHoldForDeliveringAndTCPLegs) {
  RepairRig r;
  const std::vector<Socksaddr> oldHops = {Addr("203.0.113.1:7443")}, newHops = {Addr("203.0.113.2:7443")};
  auto silentUDP = r.Leg(1, "eth0", "198.51.100.7:443");
  auto deliveringUDP = r.Leg(2, "wlan0", "198.51.100.8:443");
  auto silentTCP = r.Leg(3, "eth0", "198.51.100.7:443", true);
  // The legs already carry the new hops, as after a re-plan; the call below puts the old ones back
  // where a change has to wait.
  for (auto* l : {&silentUDP, &deliveringUDP, &silentTCP}) l->hops = newHops;
  r.SetLegs({silentUDP, deliveringUDP, silentTCP});
  // Just past the 5 s limit, so leg 1 is silent. Leg 3 has been silent much longer, which makes no
  // difference for TCP.
  r.Stamp(1, std::nullopt, 5s + 1ns);
  r.Stamp(2, std::nullopt, 1s);
  r.Stamp(3, std::nullopt, 60s);
  // The result counts the legs that were held: 2 and 3. Leg 9 is not in the list and is passed
  // over.
  EXPECT_EQ(r.s->refresher.holdHopChanges({{1, oldHops}, {2, oldHops}, {3, oldHops}, {9, oldHops}}, r.clock.Now()), 2);
  auto legs = r.s->pathsCopy();
  EXPECT_EQ(legs[0].hops, newHops) << "a silent UDP leg takes the new hops";
  EXPECT_EQ(legs[1].hops, oldHops);
  EXPECT_EQ(legs[2].hops, oldHops) << "a TCP leg keeps its hops";
  // Leg 2 already has its old hops again, so nothing is put back and the count is 0.
  EXPECT_EQ(r.s->refresher.holdHopChanges({{2, oldHops}}, r.clock.Now()), 0) << "unchanged hops";
}

// Interface flaps.

TEST(InterfaceFaults, DeliveryNotesAndFlappingInterfaces) {
  RepairRig r;
  auto eth0 = r.Leg(1, "eth0", "198.51.100.7:443");
  auto wlan0 = r.Leg(2, "wlan0", "198.51.100.8:443");
  r.SetLegs({eth0, wlan0});
  // Exactly at the 2 s limit, which still counts as delivering.
  r.Stamp(1, std::nullopt, 2s);
  r.Stamp(2, std::nullopt, 0s, true);
  r.s->keepalive.runTick(keepaliveTick::kQuality);
  EXPECT_TRUE(r.flaps->ifaceDeliversNow("eth0", r.clock.Now()));
  EXPECT_FALSE(r.flaps->ifaceDeliversNow("wlan0", r.clock.Now())) << "a seed is no delivery";

  // wlan0 flaps: four entries fail on it within a minute.
  for (int i = 1; i <= 4; i++) {
    r.s->carrier->cooldowns->noteIfaceFailure("wlan0", Addr("192.0.2." + std::to_string(i) + ":443"), false);
  }
  EXPECT_EQ(r.Lines("internet wlan0 keeps dropping legs; no new legs on it for 5s while another internet delivers"), 1);
  EXPECT_TRUE(r.s->carrier->skipFlappingIface("wlan0")) << "eth0 is calm and two legs received";
  EXPECT_FALSE(r.s->carrier->skipFlappingIface("eth0")) << "not flapping";
  // Just outside the 3 s window. eth0 is still calm, but with only one fresh leg the call refuses
  // to leave wlan0 out.
  r.Stamp(2, std::nullopt, 3s + 1ns);
  EXPECT_FALSE(r.s->carrier->skipFlappingIface("wlan0")) << "one leg received within 3 s";
  // eth0 flaps as well, 3 s on (its delivery note is older than 2 s then).
  r.clock.Advance(3s);
  // Addresses .10 to .13, none of them used for wlan0 above. wlan0's 5 s hold has 2 s left, so
  // both interfaces are cooling off together.
  for (int i = 1; i <= 4; i++) {
    (void)r.flaps->noteIfaceLegFailed("eth0", Addr("192.0.2." + std::to_string(9 + i) + ":443"), false,
                                      r.clock.Now());
  }
  // Both legs are fresh again, so the next refusal can only come from eth0 no longer being calm.
  r.Stamp(1, std::nullopt, 0s);
  r.Stamp(2, std::nullopt, 0s);
  EXPECT_TRUE(r.flaps->ifaceCoolingOff("eth0", r.clock.Now()));
  EXPECT_FALSE(r.s->carrier->skipFlappingIface("wlan0")) << "the other delivering interface flaps too";
  // 6 s after wlan0 began to flap, past its 5 s hold.
  r.clock.Advance(3s);
  EXPECT_FALSE(r.s->carrier->skipFlappingIface("wlan0")) << "wlan0's hold is over";
}

// The shell's actions.

// What the shell does with each action the core gives.
TEST(Actions, EachReachesItsPlace) {
  // Gives the shell one or a few actions at a time and checks the place each should reach. The
  // steps build on one another: the cool-downs are over or cleared before the next is tested, and
  // the closes come last because they end the legs.
  RepairRig r;
  auto a = r.Leg(1, "eth0", "198.51.100.7:443"), b = r.Leg(2, "wlan0", "198.51.100.8:443");
  r.SetLegs({a, b});
  const auto skip = [&](const relayPath& l) { return r.s->carrier->cooldowns->shouldSkipEntry(l.iface, l.entry, l.isTCP); };
  const auto key = [](const relayPath& l) { return plan::relayEntryCoolKey(l.iface, l.entry, l.isTCP); };

  // Entries: silent for every session, cooled here for 8 s or its next
  // failure's cool-down, rechecked, failed, remembered, cleared.
  r.Apply({{.op = repairOp::kEntrySilent, .leg = a}});
  EXPECT_TRUE(plan::sharedEntrySilent(key(a), r.clock.Now()));
  // Rechecks may have happened already, so the next step is measured as a difference.
  const size_t rechecks = r.coord->Count("RecheckEntry");
  // Given a duration, kCoolEntry uses it, here 8 s. Without one, as a few lines on, it takes the
  // entry's next failure cool-down, over after 15 s.
  r.Apply({{.op = repairOp::kCoolEntry, .leg = b, .d = kBackupSilentCool}, {.op = repairOp::kRecheckEntry, .leg = b}});
  EXPECT_TRUE(skip(b));
  EXPECT_EQ(r.coord->Count("RecheckEntry"), rechecks + 1);
  r.clock.Advance(8s);
  EXPECT_FALSE(skip(b)) << "for 8 s";
  r.Apply({{.op = repairOp::kCoolEntry, .leg = b}});
  EXPECT_TRUE(skip(b)) << "its next failure's cool-down";
  r.clock.Advance(15s);
  EXPECT_FALSE(skip(b));
  r.Apply({{.op = repairOp::kCoolEntryHere, .leg = b}});
  EXPECT_TRUE(skip(b));
  // Clears what kCoolEntryHere left behind, so the next check can pass only through kEntryFailed.
  EXPECT_TRUE(r.s->carrier->cooldowns->clearEntryCooldowns());
  r.Apply({{.op = repairOp::kEntryFailed, .leg = b}});
  EXPECT_TRUE(skip(b));
  r.Apply({{.op = repairOp::kClearCooldowns}});
  EXPECT_FALSE(skip(b));
  r.Apply({{.op = repairOp::kRemember, .leg = a}});
  EXPECT_TRUE(r.memory->leftOut(key(a), r.clock.Now()));
  r.Apply({{.op = repairOp::kShortage, .text = "has no leg receiving"}});
  EXPECT_EQ(r.coord->Calls("LegsRunningOut").back().args[1], "has no leg receiving");

  // The stamps and the plan, under the repair lock.
  r.Apply({{.op = repairOp::kMark, .leg = a, .flag = true}, {.op = repairOp::kMark, .leg = b}});
  // With flag set kMark gives both marks, without it only blackholed.
  EXPECT_EQ(r.Marks(1), std::make_pair(true, true));
  EXPECT_EQ(r.Marks(2), std::make_pair(true, false));
  r.Apply({{.op = repairOp::kUnmark, .leg = a}});
  // kUnmark takes away blackholed and leaves blackout; only kUnmarkAll below clears both.
  EXPECT_EQ(r.Marks(1), std::make_pair(false, true));
  r.Apply({{.op = repairOp::kUnmarkAll}, {.op = repairOp::kSeed, .leg = b}, {.op = repairOp::kSend, .leg = b}});
  EXPECT_EQ(r.Marks(1), std::make_pair(false, false));
  EXPECT_TRUE(r.s->stamps.copy().seeded.contains(2));
  r.Apply({{.op = repairOp::kFailoverIfaces, .text = "wlan0", .text2 = "eth0"}});
  EXPECT_EQ(r.plan->activeIface, "wlan0");
  EXPECT_EQ(r.plan->backupIface, "eth0");
  r.Apply({{.op = repairOp::kSwitchTCP}, {.op = repairOp::kFreshPlan}});
  EXPECT_TRUE(r.s->carrier->tcpOnly.load());
  // The time of the switch is stored with the flag, as nanoseconds, and view hands it to the core
  // as tcpSwitchedAt.
  EXPECT_EQ(r.s->carrier->tcpSwitchedAt.load(), nanosOf(r.clock.Now()));
  EXPECT_TRUE(r.s->refresher.freshPlan.load());

  // What is told: lines, path events, the profile fix on a task of its own.
  r.Apply({{.op = repairOp::kLog, .text = "relay a line", .level = common::logger::Level::kWarn},
           {.op = repairOp::kEvent, .leg = b, .text = "dead-leg-redial"},
           {.op = repairOp::kProfileFix, .list = {"eth0", "wlan0"}}});
  EXPECT_EQ(r.Lines("relay a line"), 1);
  EXPECT_EQ(r.EventKinds(), std::vector<std::string>{"dead-leg-redial wlan0"});
  // The fix runs on another task, so unlike the line and the event it may not be there yet.
  ASSERT_TRUE(Eventually([&] { return r.coord->Count("AutoFixProfileLagOn") == 1; }));
  EXPECT_EQ(r.coord->Calls("AutoFixProfileLagOn")[0].args[0] + " " + r.coord->Calls("AutoFixProfileLagOn")[0].args[1],
            "p1 eth0,wlan0");

  // Refresh requests: now, spread over a second, the no-path redial.
  r.s->refreshes.startRefreshCoalescer();
  r.Apply({{.op = repairOp::kRefresh}, {.op = repairOp::kRefreshSpread}});
  // kRefresh counts at once. The spread request waits on a timer of at most 1 s and makes it 2
  // after the step below.
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 1u);
  r.clock.Advance(1s);
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 2u);
  r.Apply({{.op = repairOp::kRedialNoPath}});
  EXPECT_NE(r.s->refreshes.lastNoPathRedial.load(), 0);

  // The legs: a retire closes at once, a replaced leg 200 ms on.
  r.Apply({{.op = repairOp::kRetire, .leg = a}});
  EXPECT_EQ(r.Ids(), std::vector<uint64_t>{2});
  EXPECT_TRUE(r.conns[1]->ended());
  // The action closes by the leg it carries. The connection must stay open through 199 ms and
  // close at 200 ms.
  r.Apply({{.op = repairOp::kCloseLater, .leg = b, .text = "relay-failover-close", .d = kFailedLegCloseAfter}});
  r.clock.Advance(199ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(r.conns[2]->ended());
  r.clock.Advance(1ms);
  EXPECT_TRUE(Eventually([&] { return r.conns[2]->ended(); }));
}

// A promotion edits the carrier's list and the plan (failover interfaces,
// the slot's route, the sticky transport); a standby's takes its slot's
// binding with it; a list the refresh changed meanwhile drops the rest of
// the decision.
TEST(Actions, PromotionsEditTheListAndThePlan) {
  // The first of three rigs: a failover promotion through the carrier's write hook, with one
  // active leg and a standby on the other interface.
  RepairRig r;
  Failover(r);
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(3, "wlan0", "198.51.100.8:443", false, true)});
  r.Stamp(1, 10s, 1s, false, 1s);
  r.Stamp(3, 10s, 1s, false, 1s);
  // One failed write sets off the whole decision: the standby takes over, the plan's interfaces
  // swap and the failed leg leaves the list.
  r.s->carrier->hooks.onPathWriteFailed(1, ex::New("write: network is unreachable"));
  auto legs = r.s->pathsCopy();
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_EQ(legs[0].id, 3u);
  EXPECT_FALSE(legs[0].backup);
  EXPECT_EQ(plan::failoverOf(r.plan.get()).active, "wlan0");
  EXPECT_EQ(plan::failoverOf(r.plan.get()).backup, "eth0");
  EXPECT_TRUE(plan::failoverOf(r.plan.get()).stickySet);
  // Slot 0 on wlan0 is now bound to the promoted leg's entry, so a later re-plan keeps to it.
  EXPECT_EQ(plan::slotPathKey(r.plan.get(), false, "wlan0", 0).first, "198.51.100.8");
  EXPECT_EQ(r.EventKinds(), (std::vector<std::string>{"failover-promote wlan0", "failover-drop eth0"}));
  EXPECT_EQ(r.Lines("relay failover promoted backup entry=198.51.100.8:443 iface=wlan0"), 1);
  EXPECT_FALSE(r.Stamped(1));
  EXPECT_TRUE(r.s->stamps.copy().seeded.contains(3));
  EXPECT_EQ(r.s->repair.core.failover().lastFailover(), r.clock.Now());
  // The failed leg is off the list and its stamps are gone, yet its connection stays open until
  // the delayed close.
  EXPECT_FALSE(r.conns[1]->ended()) << "closed 200 ms later";
  r.clock.Advance(200ms);
  EXPECT_TRUE(Eventually([&] { return r.conns[1]->ended(); }));

  RepairRig m;
  Failover(m, data::PROFILE_MULTIPATH | data::PROFILE_PREVENT_DISCONNECT);
  auto failing = m.Leg(1, "wlan0", "198.51.100.8:443");
  // Any slot but 0 would do to show that the standby takes over the failed leg's slot and not a
  // fixed one.
  failing.slot = 1;
  m.SetLegs({failing, m.Leg(3, "wlan0", "198.51.100.9:443", false, true)});
  m.Stamp(3, 10s, 1s, false, 1s);
  plan::bindSlot(m.plan.get(), false, "wlan0", plan::kStandbySlot,
                 std::make_shared<data::NodeRoute>(testing::MakeNodeRoute({"198.51.100.9"})));
  m.s->repair.legReadEnded(ex::New("read: connection refused"), failing);
  // The map has a single entry: slot 1 has the standby's route, and the standby slot itself is
  // bound no more.
  EXPECT_EQ(plan::boundSlots(m.plan.get()),
            (std::map<plan::relaySlotKey, std::string>{{{false, "wlan0", 1}, "198.51.100.9"}}))
      << "the standby's binding moved with it";
  EXPECT_EQ(m.Lines("relay standby on the same internet took over entry=198.51.100.9:443 iface=wlan0 "
                    "was=198.51.100.8:443"),
            1);
  m.clock.Advance(200ms);
  EXPECT_TRUE(Eventually([&] { return m.conns[1]->ended(); }));

  // The list changed under the decision: nothing of it happens.
  RepairRig x;
  Failover(x);
  // gone is never put in the list, as if a refresh had replaced it after the core decided.
  auto gone = x.Leg(1, "eth0", "198.51.100.7:443"), backup = x.Leg(3, "wlan0", "198.51.100.8:443", false, true);
  x.SetLegs({backup});
  relayPath promoted = backup;
  promoted.backup = false;
  // The promotion names gone as the leg to replace, which the list no longer has. That edit fails,
  // so the event and the delayed close behind it must be dropped too.
  x.Apply({{.op = repairOp::kPromote, .leg = promoted, .other = gone},
           {.op = repairOp::kEvent, .leg = promoted, .text = "failover-promote"},
           {.op = repairOp::kCloseLater, .leg = gone, .text = "relay-failover-close", .d = kFailedLegCloseAfter}});
  EXPECT_TRUE(x.s->pathsCopy()[0].backup);
  EXPECT_TRUE(x.EventKinds().empty());
  // No timer means that the delayed close was never armed.
  EXPECT_EQ(x.clock.PendingTimers(), 0u);
}

// The give-up closes the session: the game's connection reads as closed.
TEST(Actions, TheGiveUpClosesTheGameConnection) {
  runtime::FakeClock clock;
  auto log = std::make_shared<LogSink>();
  // This test needs a session started by a pipe, as the game's connection has to sit on top of it;
  // the rig's hand-built one is not used.
  auto mp = std::make_shared<Multipath>(runtime::WithClock(runtime::Background(), clock), log, nullptr);
  // Keeps the keepalive from running, so the only thing that can close the session is the action
  // below.
  mp->pipes().setKeepaliveForTesting(false);
  auto md = std::make_shared<InboundContext>(wire::testing::Metadata());
  md->Network = "tcp";
  auto conn = std::make_shared<memLeg>();
  relayPath l;
  l.conn = common::bufio::NewExtendedConn(conn);
  l.id = 1;
  l.iface = "eth0";
  auto s = mp->pipes().startVrnRelay(runtime::WithClock(runtime::Background(), clock), md, "tcp", {l}, nullptr);
  auto stream = std::make_shared<vrnStreamConn>(s);
  std::atomic<bool> read{false};
  Error readErr;
  // Reads on a thread of its own because the call blocks until the session ends. readErr is not
  // atomic, so it is looked at only after the join.
  std::thread reader([&] {
    uint8_t b[64];
    readErr = stream->Read(b).err;
    read = true;
  });
  s->repair.apply({{.op = repairOp::kGiveUp}}, clock.Now());
  EXPECT_TRUE(s->ended());
  ASSERT_TRUE(Eventually([&] { return read.load(); }));
  reader.join();
  EXPECT_TRUE(readErr) << "the game connection is closed";
  EXPECT_FALSE(ex::IsTimeout(readErr)) << "closed, not timed out: " << readErr.Text();
  EXPECT_TRUE(conn->ended()) << "its legs with it";
}

// The view's queries reach the coordinator and the planner.
TEST(Actions, TheViewAsksTheCoordinatorAndThePlanner) {
  RepairRig r;
  r.s->multipath = std::make_shared<Multipath>(r.ctx, r.log, r.coord);
  // canSwitchTCP needs the multipath, the session's own planner and metadata together. The rig has
  // only the metadata to begin with.
  r.s->planner = r.s->multipath->pipes().pipePlanner();
  r.s->link = std::make_shared<linkQuality>([] { return uint32_t(0); });
  r.coord->Script([](FakeTable& t) {
    t.transport_fallback = true;
    t.internet_fault = {"usb0"};
  });
  auto state = std::make_shared<data::ProfileState>();
  // Set to false while the coordinator says true, so the first answer shows that the profile's
  // state wins.
  state->set_relay_transport_fallback(false);
  r.md->ProfileState = state;
  repairView v = r.s->repair.view(r.clock.Now());
  EXPECT_TRUE(v.canSwitchTCP);
  EXPECT_FALSE(v.transportFallback()) << "the profile state says no";
  r.md->ProfileState = nullptr;
  // With the state gone, a new view falls back to what the coordinator says.
  EXPECT_TRUE(r.s->repair.view(r.clock.Now()).transportFallback()) << "the coordinator's answer";
  EXPECT_TRUE(v.faultOn("usb0"));
  EXPECT_FALSE(v.faultOn("eth0"));
  EXPECT_TRUE(v.ifaceReady);
  EXPECT_TRUE(v.linkStats);
  EXPECT_TRUE(v.canFixProfile);
  // Comes from the rig's bindInterfaces, in the same order.
  EXPECT_EQ(v.plan.bound, (std::vector<std::string>{"eth0", "wlan0"}));
}

// Races the repair lock settles.

std::vector<std::string> Shortages(FakeCoordinator& c) {
  // The second argument of each call is the text of the shortage.
  std::vector<std::string> out;
  for (const auto& call : c.Calls("LegsRunningOut")) out.push_back(call.args[1]);
  return out;
}

TEST(SilentPaths, KeepLastWhenTheOtherLegFailsDuringThePass) {
  // From its own snapshot the pass never gets here: some active leg is live
  // (else it only primes), so each silent one still counts two or more
  // remaining. It does when the live leg goes quiet while the pass runs: a
  // write on it fails on the writer's task just as the pass retires the
  // silent leg, and as the last active UDP leg it stays, its stamps gone.
  RepairRig r;
  // Makes the session a minute old, in line with the legs' stamps.
  r.s->openedAt = r.clock.Now() - 60s;
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "wlan0", "198.51.100.8:443")});
  // Leg 1 has been silent for 13 s and leg 2 was heard just now, so the pass begins with one live
  // leg and retires the other.
  r.Stamp(1, 60s, 13s, false, 13s);
  r.Stamp(2, 60s, 0s, false, 0s);
  // Runs while the shell closes leg 1, inside the pass and on the same thread. It takes the repair
  // lock again, which works only because effects run after the lock is released.
  r.conns[1]->onClose([&] { r.s->repair.pathWriteFailed(2, ex::New("i/o timeout")); });
  r.s->repair.redialSilentPaths();
  EXPECT_EQ(r.Ids(), std::vector<uint64_t>{2}) << "the last leg stays";
  EXPECT_FALSE(r.conns[2]->ended());
  EXPECT_EQ(r.EventKinds(), (std::vector<std::string>{"silent-redial eth0", "silent-keep-last wlan0"}));
  EXPECT_EQ(r.Lines("relay path silent, keeping last active until replacement ready entry=198.51.100.8:443 "
                    "iface=wlan0 isTCP=false"),
            1)
      << ::testing::PrintToString(r.log->Lines());
  // Retiring leg 1 leaves one leg, which is reported once; keeping leg 2 reports no second
  // shortage.
  EXPECT_EQ(Shortages(*r.coord), std::vector<std::string>{"is down to its last leg"});
  EXPECT_FALSE(r.s->carrier->cooldowns->shouldSkipEntry("wlan0", Addr("198.51.100.8:443"), false))
      << "the kept leg's entry is not blamed";
  EXPECT_TRUE(r.s->carrier->cooldowns->shouldSkipEntry("eth0", Addr("198.51.100.7:443"), false));
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 1u) << "one refresh signal from the pass";
  // No coalescer runs here, so the pass's signal stays a count, and the one refresh seen is the
  // direct one.
  EXPECT_TRUE(Eventually([&] { return r.refreshes.load() == 1; })) << "the write failure's no-path redial";
}

// Write failures, reader ends, ticks and repair calls of one session at once,
// over a running pipe (for the thread sanitizer).
TEST(RepairConcurrency, WriteFailuresReaderEndsAndTicksAtOnce) {
  // Multipath legs, the failover form (promotions on every task while the
  // keepalive probes, returns home and the refresh re-plans) and standbys.
  for (uint32_t flags : {uint32_t(data::PROFILE_MULTIPATH), uint32_t(data::PROFILE_PREVENT_DISCONNECT),
                         uint32_t(data::PROFILE_MULTIPATH | data::PROFILE_PREVENT_DISCONNECT)}) {
  SCOPED_TRACE(flags);
  auto log = std::make_shared<LogSink>();
  auto coord = std::make_shared<FakeCoordinator>();
  auto mp = std::make_shared<Multipath>(runtime::Background(), log, coord);
  // The ticks come from a test thread instead, as fast as it can run them.
  mp->pipes().setKeepaliveForTesting(false);
  auto md = std::make_shared<InboundContext>(wire::testing::Metadata());
  md->Network = "udp";
  md->Profile = testing::Profile("p1", flags);
  md->Node = testing::Node("relayA");
  // Loopback entries: a refresh that runs during the test dials nothing else.
  md->RelayRoute = testing::MakeRelayRoute("route-a", {testing::MakeNodeRoute({"127.0.0.7"}),
                                                       testing::MakeNodeRoute({"127.0.0.8"})});
  auto sessionPlan = std::make_shared<relaySessionPlan>();
  sessionPlan->bindInterfaces = {"eth0", "wlan0"};
  sessionPlan->failover = flags == data::PROFILE_PREVENT_DISCONNECT;
  sessionPlan->activeIface = "eth0";
  sessionPlan->backupIface = "wlan0";
  std::map<uint64_t, std::shared_ptr<memLeg>> conns;
  auto leg = [&](uint64_t id, bool backup) {
    conns[id] = std::make_shared<memLeg>();
    relayPath l;
    l.conn = common::bufio::NewExtendedConn(conns[id]);
    l.id = id;
    // Odd ids go to eth0 and even ones to wlan0. The entry repeats every five ids, so several legs
    // share an address.
    l.iface = id % 2 ? "eth0" : "wlan0";
    l.entry = Addr("198.51.100." + std::to_string(id % 5 + 1) + ":443");
    l.backup = backup;
    l.slot = backup ? plan::kStandbySlot : 0;
    return l;
  };
  std::vector<relayPath> first;
  // Legs 1 and 2 are active, 3 and 4 are standbys, with one of each on both interfaces.
  for (uint64_t id = 1; id <= 4; id++) first.push_back(leg(id, id > 2));
  std::vector<plan::relayLegDial> late;
  // Twelve legs that join while the session runs, 100 to 111. Those divisible by 3, such as 102
  // and 105, join as standbys.
  for (uint64_t id = 100; id < 112; id++) {
    plan::relayLegDial d;
    d.path = leg(id, id % 3 == 0);
    d.spec.iface = d.path->iface;
    late.push_back(d);
  }
  auto s = mp->pipes().startVrnRelay(runtime::Background(), md, "udp", first, sessionPlan);
  const Error timeout = ex::New("i/o timeout"), reset = ex::New("connection reset by peer");
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 300; i++) {
      // Two in three failures hit the first four legs. The rest have i divisible by 3, so they hit
      // 100, 103, 106 or 109, which may not have joined yet or may be gone.
      const uint64_t id = i % 3 ? uint64_t(i % 4 + 1) : uint64_t(100 + i % 12);
      s->repair.pathWriteFailed(id, i % 2 ? timeout : reset);
    }
  });
  threads.emplace_back([&] {
    for (const auto& d : late) {
      (void)s->attachLatePath(d);
      // The readers end a few legs behind the joins.
      if (d.path->id >= 104) conns[d.path->id - 4]->endRead(reset);
    }
    // Ends the readers of the remaining legs too. The threads share conns without a lock: it is
    // filled before they start and only looked up afterwards.
    for (auto& [id, c] : conns) c->endRead(reset);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 100; i++)
      for (auto t : {keepaliveTick::kKeepWarm, keepaliveTick::kMaintenance, keepaliveTick::kPing,
                     keepaliveTick::kQuality})
        s->keepalive.runTick(t);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; i++) {
      auto now = runtime::SystemClock().Now();
      // Copied before the lock is taken, so the core below may be handed legs that have left the
      // list in the meantime.
      auto legs = s->pathsCopy();
      s->refreshes.scheduleRefresh();
      s->refreshes.redialNoPath();
      s->repair.ensureActivePath();
      s->repair.noteIfacesDelivering(now);
      s->repair.decide(
          [&](repairView v) {
            // Calls parts of the core directly on a decision built by hand, so promotions are
            // tried on each round whether or not a leg is really failing. It must go through
            // decide, as core is guarded by mu_.
            repairDecision d(std::move(v), now);
            (void)s->repair.core.splitByInternetFault(d, legs, legs, {});
            for (const auto& l : legs) (void)s->repair.core.tryPromoteBackup(d, l);
            (void)s->repair.core.blackhole().promoteForBlackhole(s->repair.core, d, legs);
            return std::move(d.actions);
          },
          now);
      (void)s->carrier->skipFlappingIface("wlan0");
      s->markRead(uint64_t(i % 4 + 1));
      for (const auto& l : legs) (void)s->refresher.mayChangeLeg(now, l);
    }
  });
  threads.emplace_back([&] {
    // The refresh re-plans the live plan while promotions change it.
    for (int i = 0; i < 3; i++) s->refresh(nullptr);
  });
  // The legs are closed only after the threads are done, so their calls raced with one another and
  // not with the test's own cleanup.
  for (auto& t : threads) t.join();
  s->closePaths();
  EXPECT_TRUE(s->ended());
  // This table belongs to the process, so failures noted here would otherwise count in the next
  // run and in later tests.
  plan::processIfaceFlaps()->resetForTesting();
  (void)plan::clearSharedSilentEntries();
  }
}

// The refresh: the swap verdict's waits, a slim session, the standby review.

// verifySwap on the rig's fake clock: each of its waits is one 6 s timer.
// answer(i) runs 1 s into the i-th wait (1-based), so stamps it leaves are
// later than the swap's start. Gives the number of waits that passed.
int RunSwap(RepairRig& r, const std::vector<relayPath>& fresh, const std::vector<relayPath>& old,
            const std::function<void(int)>& answer) {
  // Read before the thread starts, so an answer stamped 1 s into a wait is later than the swap's
  // start.
  const runtime::MonoTime since = r.clock.Now();
  std::atomic<bool> finished{false};
  std::thread t([&] {
    r.s->refresher.verifySwap(fresh, old, since);
    finished = true;
  });
  int waits = 0;
  for (int i = 1; i <= 4; i++) {
    // Moves the clock only once a wait is armed. Stepping earlier would use up time that no timer
    // sees, and the worker would then wait forever.
    if (!Eventually([&] { return finished.load() || r.clock.PendingTimers() > 0; }) || finished.load()) break;
    r.clock.Advance(1s);
    if (answer) answer(i);
    // 1 s + 5 s completes the 6 s wait, so it counts as passed only after this step.
    r.clock.Advance(5s);
    waits = i;
    // Either the verdict is in or the next wait is armed; this keeps a slow worker from being
    // taken for a finished one.
    if (!Eventually([&] { return finished.load() || r.clock.PendingTimers() > 0; })) break;
  }
  t.join();
  return waits;
}

TEST(SwapVerdict, Table) {
  // Each row gives the legs, who answers in the first wait and what is left. With both sides
  // silent all four waits pass, 24 s, and the new leg stays. In the row with two returning legs,
  // three new ones were dialed; legs 1 and 2 come back, 3 and 4 are closed, and three remain, as
  // many as were dialed.
  struct Case {
    std::string name;
    std::vector<uint64_t> listed;    // the carrier's list when the verdict comes
    std::vector<uint64_t> fresh;     // new legs
    std::vector<uint64_t> old;       // legs under verification
    std::set<uint64_t> answering;    // answer in the first wait
    std::set<uint64_t> blackout;     // marked blacked out and blackholed
    std::set<uint64_t> blackholed;   // marked blackholed only
    int waits;
    std::vector<uint64_t> remaining;
    std::string line;
    std::vector<std::string> events;
  } cases[] = {
      {"the new legs answer", {2, 1}, {2}, {1}, {2}, {}, {}, 1, {2}, "", {}},
      {"only the old legs answer", {2, 1}, {2}, {1}, {1}, {}, {}, 1, {1},
       "relay swap rolled back: new legs received nothing count=1", {"swap-rolled-back eth0"}},
      {"both sides silent", {2, 1}, {2}, {1}, {}, {}, {}, 4, {2}, "", {}},
      {"a verdict never empties the list", {1}, {2}, {1}, {}, {}, {}, 4, {1}, "", {}},
      {"two blacked-out legs return beside three new", {3, 4, 5, 1, 2}, {3, 4, 5}, {1, 2}, {1, 2, 3}, {1, 2}, {},
       1, {5, 1, 2}, "relay legs answer again after the blackout; keeping 2 and closing 2 dialed to replace them",
       {}},
      {"off a blackhole", {2, 1}, {2}, {1}, {2}, {}, {1}, 1, {2}, "", {"route-swapped eth0"}},
  };
  for (const auto& c : cases) {
    RepairRig r;
    std::map<uint64_t, relayPath> all;
    // Makes all five legs, whatever the row uses, so an id can be looked up in both lists and
    // later in conns.
    for (uint64_t id = 1; id <= 5; id++) all[id] = r.Leg(id, "eth0", "198.51.100." + std::to_string(id) + ":443");
    const auto pick = [&](const std::vector<uint64_t>& ids) {
      std::vector<relayPath> out;
      for (auto id : ids) out.push_back(all[id]);
      return out;
    };
    r.SetLegs(pick(c.listed));
    // Seeded receive stamps look fresh but are no answer; a row's new legs count only once the
    // seed is gone.
    for (auto id : c.fresh) r.Stamp(id, 0s, 0s, true, 0s);  // the refresh's seeded stamps
    r.s->stamps.edit([&](legStamps& st) {
      // A blacked-out leg has both marks, while the other set gets only blackholed. The rows tell
      // the two cases apart by this.
      for (auto id : c.blackout) st.blackholed.insert(id), st.blackout.insert(id);
      for (auto id : c.blackholed) st.blackholed.insert(id);
    });
    const int waits = RunSwap(r, pick(c.fresh), pick(c.old), [&](int i) {
      // Answers come in the first wait only, so a row with an answer is settled after one wait.
      if (i != 1) return;
      for (auto id : c.answering) {
        r.s->stamps.edit([&](legStamps& st) {
          st.lastRecv[id] = r.clock.Now();
          // A real delivery takes the seed away, so the new stamp counts as an answer.
          st.seeded.erase(id);
        });
      }
    });
    EXPECT_EQ(waits, c.waits) << c.name;
    EXPECT_EQ(r.Ids(), c.remaining) << c.name;
    const auto left = r.Ids();
    for (auto id : c.listed) {
      const bool kept = std::find(left.begin(), left.end(), id) != left.end();
      // Closed and listed are exact opposites: a dropped leg must not stay open, and a kept one
      // must not be closed.
      EXPECT_EQ(r.conns[id]->ended(), !kept) << c.name << ": leg " << id;
      if (!kept) EXPECT_EQ(r.Marks(id), std::make_pair(false, false)) << c.name << ": leg " << id;
    }
    if (!c.line.empty()) EXPECT_EQ(r.Lines(c.line), 1) << c.name;
    // Checks the rows without this line as well, so a roll-back that nobody expected is caught.
    EXPECT_EQ(r.Lines("relay swap rolled back"), c.line.starts_with("relay swap rolled back") ? 1 : 0) << c.name;
    // Waits for the expected number, as events may come after the verdict. The exact comparison
    // below then rules out extra ones.
    EXPECT_TRUE(Eventually([&] { return r.EventKinds().size() >= c.events.size(); })) << c.name;
    EXPECT_EQ(r.EventKinds(), c.events) << c.name;
    for (auto id : c.blackout)
      if (c.answering.contains(id)) EXPECT_EQ(r.Marks(id), std::make_pair(false, false)) << c.name << ": returned";
  }
}

TEST(SwapVerdict, RollBackCoolsTheNewEntriesAndAnEndedSessionDecidesNothing) {
  RepairRig r;
  auto old = r.Leg(1, "eth0", "198.51.100.7:443"), fresh = r.Leg(2, "wlan0", "198.51.100.8:443");
  r.SetLegs({fresh, old});
  // Only the old leg answers, so the swap is rolled back. The verdict comes as the wait ends and
  // the clock then stands still, so the cool-down is checked from its very start.
  RunSwap(r, {fresh}, {old}, [&](int) { r.Stamp(1, std::nullopt, 0s); });
  EXPECT_EQ(r.Ids(), std::vector<uint64_t>{1});
  EXPECT_TRUE(r.s->carrier->cooldowns->shouldSkipEntry("wlan0", fresh.entry, false));
  r.clock.Advance(8s);
  EXPECT_FALSE(r.s->carrier->cooldowns->shouldSkipEntry("wlan0", fresh.entry, false)) << "for 8 s";

  RepairRig ending;
  auto a = ending.Leg(1, "eth0", "198.51.100.7:443"), b = ending.Leg(2, "eth0", "198.51.100.8:443");
  ending.SetLegs({b, a});
  // Run by hand and not through RunSwap, because here the session has to end in the middle of the
  // first wait.
  std::thread t([&] { ending.s->refresher.verifySwap({b}, {a}, ending.clock.Now()); });
  ASSERT_TRUE(Eventually([&] { return ending.clock.PendingTimers() > 0; }));
  ending.s->done.Fire();
  t.join();
  // Both legs are still listed in the same order and open: the verdict leaves them to the
  // session's own close.
  EXPECT_EQ(ending.Ids(), (std::vector<uint64_t>{2, 1}));
  EXPECT_FALSE(ending.conns[1]->ended());
}

TEST(Refresh, ASlimSessionWithAWorkingLegOnlyRecordsTheRoute) {
  RepairRig r;
  r.s->multipath = std::make_shared<Multipath>(r.ctx, r.log, r.coord);
  r.s->slim.store(true);
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443")});
  auto route = testing::MakeRelayRoute("route-b", {testing::MakeNodeRoute({"198.51.100.9"})});
  // Calls the refresher itself; the rig's recording callback is not involved.
  r.s->refresher.refreshRelay(route);
  EXPECT_EQ(r.md->RelayRoute, route);
  EXPECT_EQ(r.Ids(), std::vector<uint64_t>{1});
  EXPECT_TRUE(r.s->slim.load());
  // Stands as the sign of a re-plan: a refresh that goes further would ask for the profile's
  // state.
  EXPECT_EQ(r.coord->Count("GetProfileState"), 0) << "nothing re-planned";
}

// 52 to 40 and 100 to 88 both save 12 ms, but that is 23% of the first and 12% of the second. 48
// to 40 saves 17% but only 8 ms. Only the first is a clear gain, and a standby that does not
// answer moves without one.
TEST(Standbys, TheReviewMovesAStandbyOnlyToAClearlyBetterEntry) {
  struct Case {
    std::string name;
    float current, candidate;
    bool answering;
    bool moves;
  } cases[] = {
      {"52 to 40 ms", 52, 40, true, true},
      {"100 to 88 ms", 100, 88, true, false},
      {"48 to 40 ms", 48, 40, true, false},
      {"a standby that does not answer", 48, 40, false, true},
  };
  for (const auto& c : cases) {
    RepairRig r;
    Failover(r, data::PROFILE_MULTIPATH | data::PROFILE_PREVENT_DISCONNECT);
    plan::relayPlanner::Options o;
    o.coordinator = r.coord;
    o.failed = r.memory;
    o.clock = &r.clock;
    r.s->planner = std::make_shared<plan::relayPlanner>(o);
    r.coord->Script([&](FakeTable& t) {
      // The last route ranks first on wlan0.
      t.rank = [](std::string_view, plan::RouteList routes) {
        std::reverse(routes.begin(), routes.end());
        return routes;
      };
      t.scores["wlan0|198.51.100.9|udp"] = {1, 0, c.current};
      t.scores["wlan0|198.51.100.10|udp"] = {1, 0, c.candidate};
    });
    r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "wlan0", "198.51.100.8:443"),
               r.Leg(3, "wlan0", "198.51.100.9:443", false, true)});
    // Without stamps the standby counts as not answering.
    if (c.answering) r.Stamp(3, 10s, 1s);
    plan::bindSlot(r.plan.get(), false, "wlan0", plan::kStandbySlot,
                   std::make_shared<data::NodeRoute>(testing::MakeNodeRoute({"198.51.100.9"})));
    r.s->repair.reviewStandbys(r.clock.Now());
    // The review marks the slot as moving and binds it to the new route, but the leg is not
    // redialed here; the single refresh request checked below stands for that.
    EXPECT_EQ(plan::standbyMoving(r.plan.get(), false, "wlan0", plan::kStandbySlot), c.moves) << c.name;
    EXPECT_EQ(plan::slotPathKey(r.plan.get(), false, "wlan0", plan::kStandbySlot).first,
              c.moves ? "198.51.100.10" : "198.51.100.9")
        << c.name;
    EXPECT_EQ(r.s->refreshes.refreshRequests.load(), c.moves ? 1u : 0u) << c.name;
    EXPECT_EQ(r.Lines("relay standby moves to a better entry iface=wlan0 was=198.51.100.9:443 now=198.51.100.10:"),
              c.moves ? 1 : 0)
        << c.name << ::testing::PrintToString(r.log->Lines());
    // The next review is 120 s on.
    r.s->stamps.edit([](legStamps& st) { st.lastRecv.erase(3); });
    (void)plan::takeStandbyMove(r.plan.get(), false, "wlan0", plan::kStandbySlot);
    // Puts the slot back to its first route with no stamp and no move pending, so a review that
    // did run would move the standby in each row.
    plan::bindSlot(r.plan.get(), false, "wlan0", plan::kStandbySlot,
                   std::make_shared<data::NodeRoute>(testing::MakeNodeRoute({"198.51.100.9"})));
    r.clock.Advance(119s);
    r.s->repair.reviewStandbys(r.clock.Now());
    EXPECT_FALSE(plan::standbyMoving(r.plan.get(), false, "wlan0", plan::kStandbySlot)) << c.name;
    r.clock.Advance(1s);
    // 120 s have passed, so a review is due. The failover 10 s ago lies within the 15 s of quiet,
    // and that alone has to stop it.
    r.s->repair.core.failover().setLastFailover(r.clock.Now() - 10s);
    r.s->repair.reviewStandbys(r.clock.Now());
    EXPECT_FALSE(plan::standbyMoving(r.plan.get(), false, "wlan0", plan::kStandbySlot)) << c.name << ": after a failover";
  }
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
