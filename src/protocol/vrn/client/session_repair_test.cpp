// A relay session's repair rules as fake-clock timelines: path events, the
// refresh coalescer, the end of a leg's reader, path write failures and the
// active leg, interface faults and flaps, leg deaths and the pacing of
// changes. The session has no pipe and no readers here; its legs are
// in-memory connections.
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
  for (int i = 0; i < 400; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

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
    co.start = [](std::function<void()> fn) { fn(); };
    s->carrier->cooldowns = std::make_unique<plan::entryCooldowns>(co);
    s->installCarrierHooks();
    s->refresh = [this](Ref<data::RelayRoute>) {
      {
        std::lock_guard lock(mu);
        refreshedAt.push_back(clock.Now());
      }
      refreshes.fetch_add(1);
      if (gate) gate->Wait();
    };
    s->refreshReady.store(true);
  }
  ~RepairRig() {
    s->done.Fire();
    // The session's tasks hold it until they wind down.
    (void)Eventually([&] { return s.use_count() == 1; });
    (void)plan::clearSharedSilentEntries();
  }

  relayPath Leg(uint64_t id, std::string iface, std::string entry, bool tcp = false, bool backup = false) {
    relayPath l;
    conns[id] = std::make_shared<memLeg>();
    l.conn = common::bufio::NewExtendedConn(conns[id]);
    l.id = id;
    l.iface = std::move(iface);
    l.entry = Addr(entry);
    l.isTCP = tcp;
    l.backup = backup;
    l.slot = backup ? plan::kStandbySlot : 0;
    return l;
  }
  void SetLegs(std::vector<relayPath> legs) {
    s->carrier->setPaths(std::move(legs), [this](const std::vector<relayPath>& now) { s->paths = now; });
  }
  std::vector<uint64_t> Ids() {
    std::vector<uint64_t> out;
    for (const auto& l : s->pathsCopy()) out.push_back(l.id);
    return out;
  }
  // Stamps as the readers and the carrier would have left them; nullopt: none.
  void Stamp(uint64_t id, std::optional<runtime::Duration> sinceAgo, std::optional<runtime::Duration> recvAgo,
             bool seeded = false, std::optional<runtime::Duration> sendAgo = std::nullopt) {
    auto now = clock.Now();
    std::lock_guard lock(s->liveness.mu);
    if (sinceAgo) s->liveness.legSince[id] = now - *sinceAgo;
    if (recvAgo) s->liveness.lastRecv[id] = now - *recvAgo;
    if (seeded) s->liveness.seeded[id] = true;
    if (sendAgo) s->liveness.lastSend[id] = now - *sendAgo;
  }
  bool Stamped(uint64_t id) {
    std::lock_guard lock(s->liveness.mu);
    const auto& v = s->liveness;
    return v.lastRecv.contains(id) || v.seeded.contains(id) || v.lastSend.contains(id) || v.legSince.contains(id) ||
           v.blackholed.contains(id) || v.blackout.contains(id);
  }
  std::pair<bool, bool> Marks(uint64_t id) {
    std::lock_guard lock(s->liveness.mu);
    return {s->liveness.blackholed.contains(id), s->liveness.blackout.contains(id)};
  }
  int Lines(std::string_view part) {
    int n = 0;
    for (const auto& l : log->Lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> EventKinds() {
    std::vector<std::string> out;
    for (const auto& e : coord->PathEvents()) out.push_back(e.Kind + " " + e.Iface);
    return out;
  }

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

// Path events.

TEST(PathEvents, CarryTheConnectionAndTheLeg) {
  RepairRig r;
  r.s->emitRelayPathEvent("silent-redial", r.Leg(7, "wlan0", "198.51.100.7:443", true));
  r.md->ConnectionID = UUID{};
  r.md->Node = nullptr;
  r.md->Profile = nullptr;
  r.s->emitRelayPathEvent("dead-leg-redial", r.Leg(8, "eth0", "[2001:db8::7]:443"));
  auto events = r.coord->PathEvents();
  ASSERT_EQ(events.size(), 2u);
  const auto& e = events[0];
  EXPECT_EQ(e.Kind, "silent-redial");
  EXPECT_EQ(e.ID, "") << "the coordinator fills it";
  EXPECT_EQ(e.Entry, "198.51.100.7:443");
  EXPECT_EQ(e.Iface, "wlan0");
  EXPECT_TRUE(e.IsTCP);
  EXPECT_EQ(e.ProfileID, "p1");
  EXPECT_EQ(e.Destination, "203.0.113.7:27015");
  EXPECT_EQ(e.RouteTag, r.coord->RelayRouteStoreTag("relayA", r.md->Destination, r.md->Network));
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
  r.s->refreshes.scheduleRefresh();
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 1u) << "counted, but lost: no queue yet";
  r.s->refreshes.startRefreshCoalescer();
  r.s->refreshes.startRefreshCoalescer();
  for (uint64_t i = 1; i <= 10; i++) {
    r.s->refreshes.scheduleRefresh();
    ASSERT_TRUE(Eventually([&] { return r.s->refreshes.coalescerSignals.load() == i; })) << i;
    if (i < 10) r.clock.Advance(100ms);
  }
  const auto last = r.clock.Now();
  r.clock.Advance(499ms);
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
  r.gate = std::make_shared<runtime::Signal>();
  r.s->refreshes.startRefreshCoalescer();
  r.s->refreshes.scheduleRefresh();
  ASSERT_TRUE(Eventually([&] { return r.s->refreshes.coalescerSignals.load() == 1; }));
  r.clock.Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return r.refreshes.load() == 1; }));
  for (int i = 0; i < 3; i++) r.s->refreshes.scheduleRefresh();
  r.clock.Advance(2s);  // the refresh takes its time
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
  r.clock.Advance(300ms);
  r.s->done.Fire();
  ASSERT_TRUE(Eventually([&] { return r.clock.PendingTimers() == 0; })) << "the wait's timer is stopped";
  r.clock.Advance(1s);
  r.s->refreshes.scheduleRefresh();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.refreshes.load(), 0);
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 1u) << "a request after the end is dropped";
}

// The end of a leg's reader.

TEST(LegReadEnded, RetiresTheLegAndAsksForNewLegs) {
  struct Case {
    std::string name;
    std::vector<uint64_t> legs;  // 1: eth0 active, 2: wlan0 active, 3: wlan0 standby
    uint64_t ending;
    Error err;
    bool listed;          // the leg is in the list when its reader ends
    uint64_t refreshNow;  // requests right away
    uint64_t spread;      // requests within the next second
  } cases[] = {
      {"last active leg, remote error", {1, 3}, 1, ex::New("read: connection reset by peer"), true, 1, 0},
      {"another active leg remains", {1, 2}, 1, ex::New("read: connection reset by peer"), true, 0, 1},
      {"a standby beside an active leg", {1, 3}, 3, ex::ErrEOF(), true, 0, 1},
      {"local close", {1, 2}, 1, ex::ErrNetClosed(), true, 0, 0},
      {"no longer listed", {2}, 1, ex::ErrEOF(), false, 0, 0},
  };
  for (const auto& c : cases) {
    RepairRig r;
    const relayPath all[] = {r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "wlan0", "198.51.100.8:443"),
                             r.Leg(3, "wlan0", "198.51.100.9:443", false, true)};
    std::vector<relayPath> legs;
    for (auto id : c.legs) legs.push_back(all[id - 1]);
    r.SetLegs(legs);
    for (auto id : c.legs) r.Stamp(id, 1s, 1s, false, 1s);
    r.s->legReadEnded(c.err, all[c.ending - 1]);
    auto ids = r.Ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), c.ending), 0) << c.name;
    EXPECT_TRUE(r.conns[c.ending]->ended()) << c.name << ": closed";
    EXPECT_FALSE(r.Stamped(c.ending)) << c.name << ": its stamps are forgotten";
    EXPECT_EQ(r.s->refreshes.refreshRequests.load(), c.refreshNow) << c.name;
    r.clock.Advance(1s);
    EXPECT_EQ(r.s->refreshes.refreshRequests.load(), c.refreshNow + c.spread) << c.name;
  }
  // After the session's end nothing happens: its close handles the legs.
  RepairRig r;
  auto leg = r.Leg(1, "eth0", "198.51.100.7:443");
  r.SetLegs({leg});
  r.s->done.Fire();
  r.s->legReadEnded(ex::ErrEOF(), leg);
  EXPECT_EQ(r.Ids(), std::vector<uint64_t>{1});
}

TEST(LegReadEnded, ATCPLegsWriteFailureIsTheCause) {
  for (bool carrierClosed : {false, true}) {
    RepairRig r("tcp");
    auto leg = r.Leg(1, "eth0", "198.51.100.7:443", true);
    leg.tcp = wire::syncWriter::New(leg.conn);
    if (carrierClosed) {
      leg.tcp->close(wire::ErrTCPCarrierClosed());
    } else {
      r.conns[1]->failWrites(ex::New("write: broken pipe"));
      ASSERT_TRUE(leg.tcp->enqueueThen({0, 1, 9}));
      ASSERT_TRUE(Eventually([&] { return bool(leg.tcp->err()); }));
    }
    r.SetLegs({leg, r.Leg(2, "wlan0", "198.51.100.8:443", true)});
    r.s->legReadEnded(ex::New("read: i/o timeout"), leg);
    const std::string want = carrierClosed ? "err=read: i/o timeout" : "err=write: broken pipe";
    EXPECT_EQ(r.Lines("path read ended entry=198.51.100.7:443 iface=eth0 " + want), 1)
        << ::testing::PrintToString(r.log->Lines());
  }
}

// Path write failures and the active path.

TEST(WriteFailures, Table) {
  const Error timeout = ex::New("write udp 10.0.0.2:4000->198.51.100.7:443: i/o timeout");
  const Error reset = ex::New("write: connection reset by peer");
  struct Case {
    std::string name;
    std::vector<uint64_t> legs;  // 1: eth0 UDP, 2: wlan0 UDP, 3: wlan0 standby, 4: eth0 TCP
    uint64_t failing;
    Error err;
    bool hook = true;  // the session's refresh is set
    bool blackout = false;
    bool listed;  // the failed leg is listed afterwards
    bool marked;
    int warnings;
    bool redial;
    uint64_t coalesced;
    bool cooled;
    std::string activeIface;
  } cases[] = {
      {"last active UDP leg, time-out", {1}, 1, timeout, true, false, true, true, 1, true, 0, false, "wlan0"},
      {"last active UDP leg, reset by peer", {1}, 1, reset, true, false, false, false, 1, true, 0, true, "wlan0"},
      {"last active TCP leg, time-out", {4}, 4, timeout, true, false, false, false, 1, true, 0, false, "wlan0"},
      {"no longer listed", {1}, 2, reset, true, false, false, false, 0, false, 0, false, ""},
      {"closed here", {1}, 1, ex::ErrNetClosed(), true, false, true, false, 0, false, 0, false, ""},
      {"one of two active legs", {1, 2}, 1, timeout, true, false, false, false, 1, false, 0, false, ""},
      {"a standby", {1, 3}, 3, reset, true, false, false, false, 1, false, 0, true, ""},
      {"no refresh hook yet", {1}, 1, timeout, false, false, true, true, 1, false, 1, false, "wlan0"},
      {"last active leg in a blackout", {1}, 1, timeout, true, true, true, false, 0, true, 0, false, ""},
      {"the session is ending", {4, 1}, 4, timeout, true, false, true, false, 0, false, 0, false, ""},
  };
  for (const auto& c : cases) {
    RepairRig r;
    r.s->refreshReady.store(c.hook);
    const relayPath all[] = {r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "wlan0", "198.51.100.8:443"),
                             r.Leg(3, "wlan0", "198.51.100.9:443", false, true),
                             r.Leg(4, "eth0", "198.51.100.7:443", true)};
    std::vector<relayPath> legs;
    for (auto id : c.legs) legs.push_back(all[id - 1]);
    r.SetLegs(legs);
    for (auto id : c.legs) r.Stamp(id, 30s, 1s, false, 1s);
    if (c.blackout) {
      std::lock_guard lock(r.s->liveness.mu);
      r.s->liveness.blackout[c.failing] = true;
    }
    if (c.name == "the session is ending") r.s->done.Fire();
    r.s->pathWriteFailed(c.failing, c.err);
    auto ids = r.Ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), c.failing) == 1, c.listed) << c.name;
    const bool wasListed = std::count(c.legs.begin(), c.legs.end(), c.failing) == 1;
    if (wasListed && !c.listed) EXPECT_TRUE(r.conns[c.failing]->ended()) << c.name << ": closed";
    EXPECT_EQ(r.Marks(c.failing), std::make_pair(c.marked, c.marked || c.blackout)) << c.name;
    EXPECT_EQ(r.Lines("path write failed entry="), c.warnings) << c.name;
    EXPECT_EQ(r.s->refreshes.lastNoPathRedial.load() != 0, c.redial) << c.name;
    if (c.redial) EXPECT_TRUE(Eventually([&] { return r.refreshes.load() == 1; })) << c.name;
    EXPECT_EQ(r.s->refreshes.refreshRequests.load(), c.coalesced) << c.name;
    const relayPath& f = all[c.failing - 1];
    EXPECT_EQ(r.s->carrier->cooldowns->shouldSkipEntry(f.iface, f.entry, f.isTCP), c.cooled) << c.name;
    EXPECT_EQ(r.plan->activeIface, c.activeIface) << c.name;
    EXPECT_EQ(r.plan->backupIface, c.activeIface.empty() ? "" : "eth0") << c.name;
  }
}

TEST(WriteFailures, TheLastUDPLegWarnsOncePerEpisode) {
  RepairRig r;
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443")});
  const Error timeout = ex::New("i/o timeout");
  r.s->pathWriteFailed(1, timeout);
  ASSERT_TRUE(Eventually([&] { return r.refreshes.load() == 1; }));
  r.clock.Advance(2s);
  r.s->pathWriteFailed(1, timeout);
  ASSERT_TRUE(Eventually([&] { return r.refreshes.load() == 2; })) << "a no-path redial";
  EXPECT_EQ(r.Lines("relay udp path write failed entry=198.51.100.7:443 iface=eth0 err=i/o timeout"), 1);
  // The refresh clears the leg's marks: the next failure warns again.
  r.s->forgetPathLive(1);
  r.s->pathWriteFailed(1, timeout);
  EXPECT_EQ(r.Lines("path write failed"), 2);
  EXPECT_EQ(r.Ids(), std::vector<uint64_t>{1});
}

TEST(NoPathRedial, AtMostOnePerTwoSeconds) {
  RepairRig r;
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
  EXPECT_EQ(unset.s->refreshes.lastNoPathRedial.load(), 0);
}

TEST(ActivePath, OnlyStandbysPromoteTheFirstOnTheNextTick) {
  RepairRig r;
  r.plan->failover = true;
  r.plan->activeIface = "eth0";
  r.SetLegs({r.Leg(3, "wlan0", "198.51.100.8:443", false, true), r.Leg(4, "eth0", "198.51.100.9:443", false, true)});
  r.s->keepalive.runTick(keepaliveTick::kMaintenance);
  auto legs = r.s->pathsCopy();
  ASSERT_EQ(legs.size(), 2u);
  EXPECT_FALSE(legs[0].backup);
  EXPECT_EQ(legs[0].slot, 0);
  EXPECT_TRUE(legs[1].backup);
  EXPECT_EQ(r.plan->activeIface, "wlan0");
  EXPECT_EQ(r.plan->backupIface, "eth0");
  EXPECT_EQ(r.Lines("relay no active path, promoted standby entry=198.51.100.8:443 iface=wlan0"), 1);
  {
    std::lock_guard lock(r.s->liveness.mu);
    EXPECT_TRUE(r.s->liveness.seeded.contains(3)) << "a fresh start for the repair";
    EXPECT_TRUE(r.s->liveness.lastSend.contains(3));
  }
  {
    std::shared_lock lock(r.s->carrier->pathMu());
    EXPECT_FALSE(r.s->paths[0].backup) << "the session's copy too";
  }
  r.s->ensureActivePath();
  EXPECT_EQ(r.Lines("promoted standby"), 1) << "an active leg exists";

  // A failover under way: the tick is skipped.
  RepairRig busy;
  busy.SetLegs({busy.Leg(3, "wlan0", "198.51.100.8:443", false, true)});
  runtime::Signal held, release;
  std::thread t([&] {
    std::lock_guard lock(busy.s->failover.mu);
    held.Fire();
    release.Wait();
  });
  held.Wait();
  busy.s->ensureActivePath();
  release.Fire();
  t.join();
  EXPECT_TRUE(busy.s->pathsCopy()[0].backup);
  busy.s->ensureActivePath();
  EXPECT_FALSE(busy.s->pathsCopy()[0].backup);

  // No leg at all: a no-path redial.
  RepairRig none;
  none.s->ensureActivePath();
  EXPECT_TRUE(Eventually([&] { return none.refreshes.load() == 1; }));
}

TEST(ActivePath, LivenessBoundaries) {
  RepairRig r;
  auto active = r.Leg(1, "eth0", "198.51.100.7:443");
  auto standby = r.Leg(2, "wlan0", "198.51.100.8:443", false, true);
  r.Stamp(1, std::nullopt, std::nullopt, false, 12s);
  EXPECT_TRUE(r.s->pathIsLive(r.clock.Now(), active)) << "a send 12 s ago";
  EXPECT_FALSE(r.s->pathIsLive(r.clock.Now() + 1ms, active));
  r.Stamp(1, std::nullopt, 12s);
  EXPECT_TRUE(r.s->pathIsLive(r.clock.Now(), active)) << "or a receive 12 s ago";
  r.Stamp(2, std::nullopt, 0s, false, 12s);
  EXPECT_FALSE(r.s->pathIsLive(r.clock.Now() + 1ms, standby)) << "a standby lives by its sends";
  EXPECT_TRUE(r.s->pathIsLive(r.clock.Now(), standby));
  r.SetLegs({active, standby});
  EXPECT_TRUE(r.s->hasOtherActivePath(standby));
  EXPECT_FALSE(r.s->hasOtherActivePath(active)) << "a standby is not active";
  EXPECT_EQ(r.s->currentPath(2)->iface, "wlan0");
  EXPECT_FALSE(r.s->currentPath(5));
}

// Leg deaths and deliveries.

TEST(LegDeaths, YoungAndOld) {
  struct Case {
    std::string name;
    bool delivered;
    std::optional<runtime::Duration> age;  // nullopt: the reader never started
    Error err;
    bool ownInternetFails;
    bool young;
  } cases[] = {
      {"never delivered, a minute old", false, 60s, ex::New("read: connection refused"), false, true},
      {"delivered for 4.2 s", true, 4200ms, ex::New("read: connection refused"), false, true},
      {"delivered for 5 s", true, 5s, ex::New("read: connection refused"), false, false},
      {"no dial stamp", false, std::nullopt, ex::New("read: connection refused"), false, false},
      {"closed here", false, 1s, ex::ErrNetClosed(), false, false},
      {"the interface lost the network", false, 1s, ex::New("write: network is unreachable"), false, false},
      {"its own internet fails", false, 1s, ex::New("read: connection refused"), true, false},
      {"no error", false, 1s, Error(), false, true},
  };
  for (const auto& c : cases) {
    RepairRig r;
    if (c.ownInternetFails) r.coord->Script([](FakeTable& t) { t.internet_fault = {"eth0"}; });
    auto leg = r.Leg(1, "eth0", "198.51.100.7:443");
    r.SetLegs({leg});
    r.Stamp(1, c.age, 0s, !c.delivered);
    EXPECT_EQ(r.s->noteLegDeath(c.err, leg), c.young) << c.name;
    EXPECT_FALSE(r.s->noteLegDeath(c.err, leg)) << c.name << ": booked once";
    EXPECT_EQ(r.s->refreshes.redials.young(), c.young ? 1 : 0) << c.name;
    const std::string key = plan::relayEntryCoolKey("eth0", leg.entry, false);
    EXPECT_EQ(r.s->carrier->cooldowns->shouldSkipEntry("eth0", leg.entry, false), c.young) << c.name;
    EXPECT_EQ(r.memory->leftOut(key, r.clock.Now()), c.young) << c.name;
    EXPECT_EQ(r.flaps->stateForTesting("eth0").second, c.young ? 1u : 0u) << c.name;
    EXPECT_EQ(r.coord->Count("RecheckEntry"), c.young ? 1u : 0u) << c.name;
    if (c.young) {
      EXPECT_TRUE(plan::sharedEntrySilent(key, r.clock.Now() + 15s - 1ns)) << c.name;
      EXPECT_FALSE(plan::sharedEntrySilent(key, r.clock.Now() + 15s)) << c.name;
    }
  }
  RepairRig r;
  auto leg = r.Leg(1, "eth0", "198.51.100.7:443");
  r.SetLegs({leg});
  r.Stamp(1, 4200ms, 0s);
  ASSERT_TRUE(r.s->noteLegDeath(ex::New("read: connection refused"), leg));
  EXPECT_EQ(r.Lines("relay udp leg ended 4.2s after it was dialed (delivered=true); leaving entry=198.51.100.7:443 "
                    "iface=eth0 alone for 15s err=read: connection refused"),
            1)
      << ::testing::PrintToString(r.log->Lines());
  // The first delivery of a leg starts the young count again and clears its entry.
  r.s->legDelivered(1);
  EXPECT_EQ(r.s->refreshes.redials.young(), 0);
  EXPECT_FALSE(r.memory->leftOut(plan::relayEntryCoolKey("eth0", leg.entry, false), r.clock.Now()));
  EXPECT_EQ(r.s->carrier->cooldowns->nextFailCooldown("eth0", leg.entry, false), 15s) << "the failure count is cleared";
}

// Pacing.

TEST(Pacing, DeliveringLegsAndTheGate) {
  RepairRig r;
  auto leg = r.Leg(1, "eth0", "198.51.100.7:443");
  r.Stamp(1, std::nullopt, 5s);
  EXPECT_TRUE(r.s->legDelivering(1, r.clock.Now()));
  EXPECT_FALSE(r.s->legDelivering(1, r.clock.Now() + 1ns));
  r.Stamp(2, std::nullopt, 0s, true);
  EXPECT_TRUE(r.s->legDelivering(2, r.clock.Now())) << "a seed counts";
  {
    std::lock_guard lock(r.s->liveness.mu);
    r.s->liveness.blackholed[2] = true;
  }
  EXPECT_FALSE(r.s->legDelivering(2, r.clock.Now())) << "a blackholed leg never delivers";
  // A silent leg may always change, booking nothing.
  EXPECT_TRUE(r.s->mayChangeLeg(r.clock.Now() + 6s, leg));
  EXPECT_TRUE(r.s->mayChangeLeg(r.clock.Now(), leg));
  EXPECT_FALSE(r.s->mayChangeLeg(r.clock.Now(), leg)) << "the gate booked the first";
  EXPECT_FALSE(r.s->carrier->hooks.takeLegChange("wlan0"));
  r.clock.Advance(30s);
  EXPECT_TRUE(r.s->carrier->hooks.takeLegChange("wlan0"));
}

TEST(Pacing, DelayedRefreshes) {
  RepairRig r;
  r.s->refreshes.refreshLater();
  r.clock.Advance(10s);
  r.s->refreshes.refreshLater();
  EXPECT_EQ(r.clock.PendingTimers(), 1u) << "one per 30 s";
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
  r.clock.Advance(1550ms - 1ns);
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 1u);
  r.clock.Advance(1ns);
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 2u);
  EXPECT_FALSE(r.s->carrier->dialsHeld());
  r.s->refreshes.redialLater();
  r.clock.Advance(50ms);
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 3u) << "no back-off left: 50 ms";

  // The timers hold the session weakly.
  r.clock.Advance(60s);
  r.s->refreshes.refreshLater();
  r.s->refreshes.redialLater();
  std::weak_ptr<vrnRelayConn> weak = r.s;
  auto keep = r.s;
  r.s = std::make_shared<vrnRelayConn>();
  r.s->carrier = keep->carrier;
  keep.reset();
  EXPECT_TRUE(weak.expired());
  r.clock.Advance(40s);
  EXPECT_EQ(r.clock.PendingTimers(), 0u);
}

TEST(Pacing, HopChangesHoldForDeliveringAndTCPLegs) {
  RepairRig r;
  const std::vector<Socksaddr> oldHops = {Addr("203.0.113.1:7443")}, newHops = {Addr("203.0.113.2:7443")};
  auto silentUDP = r.Leg(1, "eth0", "198.51.100.7:443");
  auto deliveringUDP = r.Leg(2, "wlan0", "198.51.100.8:443");
  auto silentTCP = r.Leg(3, "eth0", "198.51.100.7:443", true);
  for (auto* l : {&silentUDP, &deliveringUDP, &silentTCP}) l->hops = newHops;
  r.SetLegs({silentUDP, deliveringUDP, silentTCP});
  r.Stamp(1, std::nullopt, 5s + 1ns);
  r.Stamp(2, std::nullopt, 1s);
  r.Stamp(3, std::nullopt, 60s);
  EXPECT_EQ(r.s->holdHopChanges({{1, oldHops}, {2, oldHops}, {3, oldHops}, {9, oldHops}}, r.clock.Now()), 2);
  auto legs = r.s->pathsCopy();
  EXPECT_EQ(legs[0].hops, newHops) << "a silent UDP leg takes the new hops";
  EXPECT_EQ(legs[1].hops, oldHops);
  EXPECT_EQ(legs[2].hops, oldHops) << "a TCP leg keeps its hops";
  EXPECT_EQ(r.s->holdHopChanges({{2, oldHops}}, r.clock.Now()), 0) << "unchanged hops";
}

// Interface faults.

TEST(InterfaceFaults, AnInterfaceAtFaultIsHeldAndItsLegsLeaveTheRepair) {
  RepairRig r;
  auto eth0 = r.Leg(1, "eth0", "198.51.100.7:443");
  auto wlanA = r.Leg(2, "wlan0", "198.51.100.8:443");
  auto wlanB = r.Leg(4, "wlan0", "198.51.100.9:443");
  auto usb = r.Leg(5, "usb0", "198.51.100.9:443");
  auto usbOk = r.Leg(6, "usb0", "198.51.100.10:443");
  std::vector<relayPath> all = {eth0, wlanA, wlanB, usb, usbOk};
  r.SetLegs(all);
  r.Stamp(1, std::nullopt, 1s);
  r.coord->Script([](FakeTable& t) { t.internet_fault = {"usb0"}; });
  auto left = r.s->splitByInternetFault(all, {wlanB, usb, wlanA, eth0}, {}, r.clock.Now());
  // eth0 is not whole-bad through two entries; wlan0 is, usb0 has its own fault.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, 1u);
  EXPECT_EQ(r.EventKinds(), (std::vector<std::string>{"internet-fault-hold usb0", "internet-fault-hold wlan0",
                                                      "internet-fault-hold wlan0"}));
  EXPECT_EQ(r.coord->PathEvents()[1].Entry, "198.51.100.9:443") << "in the order given";
  EXPECT_EQ(r.Lines("relay internet wlan0 is at fault (every leg on it failed, through 2 entry servers, while another "
                    "internet delivers); keeping its legs and routes, other internets carry the game"),
            1);
  EXPECT_EQ(r.Lines("relay internet usb0 is at fault (its own internet ping is down or lagging)"), 1);
  EXPECT_EQ(r.s->heldLegs(all, r.clock.Now()), (std::set<uint64_t>{2, 4, 5, 6}));
  // Judged again 5 s on: extended, not logged again.
  r.clock.Advance(5s);
  r.Stamp(1, std::nullopt, 1s);
  (void)r.s->splitByInternetFault(all, {wlanA, wlanB}, {}, r.clock.Now());
  EXPECT_EQ(r.Lines("relay internet wlan0 is at fault"), 1);
  EXPECT_TRUE(r.s->ifaceHeld("wlan0", r.clock.Now() + 10s));
  EXPECT_FALSE(r.s->ifaceHeld("wlan0", r.clock.Now() + 10s + 1ns));

  // Nothing else delivered within 3 s: only the own internet check holds.
  RepairRig quiet;
  quiet.SetLegs(all);
  quiet.Stamp(1, std::nullopt, 3s + 1ns);
  auto kept = quiet.s->splitByInternetFault(all, {wlanA, wlanB}, {}, quiet.clock.Now());
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(quiet.coord->PathEvents().empty());
}

TEST(InterfaceFaults, DeliveryNotesAndFlappingInterfaces) {
  RepairRig r;
  auto eth0 = r.Leg(1, "eth0", "198.51.100.7:443");
  auto wlan0 = r.Leg(2, "wlan0", "198.51.100.8:443");
  r.SetLegs({eth0, wlan0});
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
  r.Stamp(2, std::nullopt, 3s + 1ns);
  EXPECT_FALSE(r.s->carrier->skipFlappingIface("wlan0")) << "one leg received within 3 s";
  // eth0 flaps as well, 3 s on (its delivery note is older than 2 s then).
  r.clock.Advance(3s);
  for (int i = 1; i <= 4; i++) {
    (void)r.flaps->noteIfaceLegFailed("eth0", Addr("192.0.2." + std::to_string(9 + i) + ":443"), false,
                                      r.clock.Now());
  }
  r.Stamp(1, std::nullopt, 0s);
  r.Stamp(2, std::nullopt, 0s);
  EXPECT_TRUE(r.flaps->ifaceCoolingOff("eth0", r.clock.Now()));
  EXPECT_FALSE(r.s->carrier->skipFlappingIface("wlan0")) << "the other delivering interface flaps too";
  r.clock.Advance(3s);
  EXPECT_FALSE(r.s->carrier->skipFlappingIface("wlan0")) << "wlan0's hold is over";
}

}  // namespace
}  // namespace velkor::protocol::vrn::client

namespace velkor::protocol::vrn::client {
namespace {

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
  mp->setKeepaliveForTesting(false);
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
    l.iface = id % 2 ? "eth0" : "wlan0";
    l.entry = Addr("198.51.100." + std::to_string(id % 5 + 1) + ":443");
    l.backup = backup;
    l.slot = backup ? plan::kStandbySlot : 0;
    return l;
  };
  std::vector<relayPath> first;
  for (uint64_t id = 1; id <= 4; id++) first.push_back(leg(id, id > 2));
  std::vector<plan::relayLegDial> late;
  for (uint64_t id = 100; id < 112; id++) {
    plan::relayLegDial d;
    d.path = leg(id, id % 3 == 0);
    d.spec.iface = d.path->iface;
    late.push_back(d);
  }
  auto s = mp->startVrnRelay(runtime::Background(), md, "udp", first, sessionPlan);
  const Error timeout = ex::New("i/o timeout"), reset = ex::New("connection reset by peer");
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 300; i++) {
      const uint64_t id = i % 3 ? uint64_t(i % 4 + 1) : uint64_t(100 + i % 12);
      s->pathWriteFailed(id, i % 2 ? timeout : reset);
    }
  });
  threads.emplace_back([&] {
    for (const auto& d : late) {
      (void)s->attachLatePath(d);
      // The readers end a few legs behind the joins.
      if (d.path->id >= 104) conns[d.path->id - 4]->endRead(reset);
    }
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
      auto legs = s->pathsCopy();
      s->refreshes.scheduleRefresh();
      s->refreshes.redialNoPath();
      s->ensureActivePath();
      s->noteIfacesDelivering(now);
      (void)s->splitByInternetFault(legs, legs, {}, now);
      (void)s->carrier->skipFlappingIface("wlan0");
      s->markRead(uint64_t(i % 4 + 1));
      for (const auto& l : legs) (void)s->mayChangeLeg(now, l);
      for (const auto& l : legs) (void)s->tryPromoteBackup(l);
      (void)s->promoteForBlackhole(legs);
    }
  });
  threads.emplace_back([&] {
    // The refresh re-plans the live plan while promotions change it.
    for (int i = 0; i < 3; i++) s->refresh(nullptr);
  });
  for (auto& t : threads) t.join();
  s->closePaths();
  EXPECT_TRUE(s->ended());
  plan::processIfaceFlaps()->resetForTesting();
  (void)plan::clearSharedSilentEntries();
  }
}

}  // namespace
}  // namespace velkor::protocol::vrn::client

// Silent and dead leg repair, blackholes, start-overs and the give-up.
namespace velkor::protocol::vrn::client {
namespace {

std::vector<std::string> Shortages(FakeCoordinator& c) {
  std::vector<std::string> out;
  for (const auto& call : c.Calls("LegsRunningOut")) out.push_back(call.args[1]);
  return out;
}

TEST(SilentPaths, GraceAllSilentRetiredAndBlamed) {
  // Younger than 30 s: untouched, not even the downlink check.
  {
    RepairRig r;
    r.s->openedAt = r.clock.Now() - 29s;
    r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "wlan0", "198.51.100.8:443")});
    r.Stamp(1, 29s, 29s, false, 1s);
    r.Stamp(2, 29s, 29s, false, 1s);
    r.s->redialSilentPaths();
    EXPECT_TRUE(r.log->Lines().empty());
    EXPECT_EQ(r.Ids().size(), 2u);
  }
  // Two active legs quiet both ways for 13 s: only primed and reported.
  {
    RepairRig r;
    r.s->openedAt = r.clock.Now() - 60s;
    r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "wlan0", "198.51.100.8:443")});
    r.Stamp(1, 60s, 13s, false, 13s);
    r.Stamp(2, 60s, 13s, false, 13s);
    r.s->redialSilentPaths();
    EXPECT_EQ(r.Lines("relay all active paths silent; keeping sockets and priming"), 1);
    EXPECT_EQ(Shortages(*r.coord), std::vector<std::string>{"has every leg silent"});
    EXPECT_EQ(r.Ids().size(), 2u);
    EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 0u);
  }
  // Three active legs, two silent: both retired and their entries blamed; a
  // silent standby is retired and its entry cooled for 8 s.
  RepairRig r;
  r.s->openedAt = r.clock.Now() - 60s;
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "eth0", "198.51.100.8:443"),
             r.Leg(3, "eth0", "198.51.100.9:443"), r.Leg(4, "wlan0", "198.51.100.10:443", false, true)});
  r.Stamp(1, 60s, 13s, false, 13s);
  r.Stamp(2, 60s, 13s, false, 13s);
  r.Stamp(3, 60s, 0s, false, 0s);
  r.Stamp(4, 60s, 13s, false, 13s);
  r.s->redialSilentPaths();
  EXPECT_EQ(r.Ids(), std::vector<uint64_t>{3});
  EXPECT_EQ(r.EventKinds(), (std::vector<std::string>{"silent-redial eth0", "silent-redial eth0",
                                                      "backup-silent-redial wlan0"}));
  EXPECT_EQ(r.Lines("relay path silent, redialing entry=198.51.100.7:443 iface=eth0 isTCP=false"), 1);
  EXPECT_EQ(r.Lines("relay backup silent, redialing entry=198.51.100.10:443 iface=wlan0 isTCP=false"), 1);
  // Leg 3 hears the relay through another entry on eth0: the entries are at fault.
  for (const char* e : {"198.51.100.7", "198.51.100.8"})
    EXPECT_TRUE(plan::sharedEntrySilent(plan::relayEntryCoolKey("eth0", Addr(std::string(e) + ":443"), false),
                                        r.clock.Now()));
  EXPECT_TRUE(r.s->carrier->cooldowns->shouldSkipEntry("wlan0", Addr("198.51.100.10:443"), false));
  r.clock.Advance(8s);
  EXPECT_FALSE(r.s->carrier->cooldowns->shouldSkipEntry("wlan0", Addr("198.51.100.10:443"), false));
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 1u) << "one refresh signal";
}

TEST(SilentPaths, AMultipathProfileOnlyMarksOnce) {
  RepairRig r;
  r.md->Profile = testing::Profile("p1", data::PROFILE_MULTIPATH);
  r.s->openedAt = r.clock.Now() - 60s;
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "wlan0", "198.51.100.8:443")});
  r.Stamp(1, 60s, 13s, false, 13s);
  r.Stamp(2, 60s, 0s, false, 0s);
  for (int i = 0; i < 2; i++) r.s->redialSilentPaths();
  EXPECT_EQ(r.Ids().size(), 2u) << "marked, not retired";
  EXPECT_TRUE(r.Marks(1).first);
  EXPECT_EQ(r.Lines("relay path silent, redialing"), 1);
  EXPECT_EQ(r.EventKinds(), std::vector<std::string>{"silent-redial eth0"});
  EXPECT_TRUE(r.s->hasUsableLeg());
  {
    std::lock_guard lock(r.s->liveness.mu);
    r.s->liveness.blackholed[2] = true;
  }
  EXPECT_FALSE(r.s->hasUsableLeg()) << "every active leg is marked";
  EXPECT_EQ(r.s->workingLegTransports(r.clock.Now()), std::set<std::string>{});
  r.s->clearBlackholed({r.Leg(2, "wlan0", "198.51.100.8:443")});
  EXPECT_EQ(r.s->workingLegTransports(r.clock.Now()), std::set<std::string>{"wlan0|udp|198.51.100.8"});
}

TEST(SilentPaths, KeepLastWhenTheOtherLegFailsDuringThePass) {
  // From its own snapshot the pass never gets here: some active leg is live
  // (else it only primes), so each silent one still counts two or more
  // remaining. It does when the live leg goes quiet while the pass runs: a
  // write on it fails on the writer's task just as the pass retires the
  // silent leg, and as the last active UDP leg it stays, its stamps gone.
  RepairRig r;
  r.s->openedAt = r.clock.Now() - 60s;
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "wlan0", "198.51.100.8:443")});
  r.Stamp(1, 60s, 13s, false, 13s);
  r.Stamp(2, 60s, 0s, false, 0s);
  r.conns[1]->onClose([&] { r.s->pathWriteFailed(2, ex::New("i/o timeout")); });
  r.s->redialSilentPaths();
  EXPECT_EQ(r.Ids(), std::vector<uint64_t>{2}) << "the last leg stays";
  EXPECT_FALSE(r.conns[2]->ended());
  EXPECT_EQ(r.EventKinds(), (std::vector<std::string>{"silent-redial eth0", "silent-keep-last wlan0"}));
  EXPECT_EQ(r.Lines("relay path silent, keeping last active until replacement ready entry=198.51.100.8:443 "
                    "iface=wlan0 isTCP=false"),
            1)
      << ::testing::PrintToString(r.log->Lines());
  EXPECT_EQ(Shortages(*r.coord), std::vector<std::string>{"is down to its last leg"});
  EXPECT_FALSE(r.s->carrier->cooldowns->shouldSkipEntry("wlan0", Addr("198.51.100.8:443"), false))
      << "the kept leg's entry is not blamed";
  EXPECT_TRUE(r.s->carrier->cooldowns->shouldSkipEntry("eth0", Addr("198.51.100.7:443"), false));
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 1u) << "one refresh signal from the pass";
  EXPECT_TRUE(Eventually([&] { return r.refreshes.load() == 1; })) << "the write failure's no-path redial";
}

TEST(DeadLegPass, FourDeadLegsSwapAtMostTwo) {
  RepairRig r;
  r.s->openedAt = r.clock.Now() - 60s;
  std::vector<relayPath> legs;
  for (uint64_t id = 1; id <= 4; id++) legs.push_back(r.Leg(id, "eth0", "198.51.100.7:" + std::to_string(440 + id)));
  legs.push_back(r.Leg(9, "eth0", "198.51.100.7:449", false, true));
  r.SetLegs(legs);
  for (uint64_t id = 1; id <= 4; id++) r.Stamp(id, 60s, 21s, false, 0s);
  r.Stamp(9, 60s, 0s, false, 0s);  // the standby still hears the relay
  // The session read before (no never-answered case) and still delivers.
  r.s->lastLegRead.store(nanosOf(r.clock.Now() - 21s));
  const auto alive = [&] { r.s->lastDownlink.store(nanosOf(r.clock.Now())); };
  alive();
  r.s->swapDeadLegs(r.clock.Now());
  EXPECT_EQ(Shortages(*r.coord), std::vector<std::string>{"is about to run out of legs (4 of 4 failing)"});
  EXPECT_EQ(r.EventKinds(), (std::vector<std::string>{"dead-leg-redial eth0", "dead-leg-redial eth0"}));
  EXPECT_EQ(r.Lines("relay leg receives nothing while others do; replacing entry=198.51.100.7:441 iface=eth0"), 1);
  EXPECT_EQ(r.s->blackholedLegs(), (std::set<uint64_t>{1, 2}));
  EXPECT_EQ(r.Ids().size(), 5u) << "marked for the refresh, not removed";
  // The next swap waits 10 s; the marked legs are skipped meanwhile.
  r.clock.Advance(9s);
  r.Stamp(9, std::nullopt, 0s, false, 0s);
  for (uint64_t id = 3; id <= 4; id++) r.Stamp(id, std::nullopt, std::nullopt, false, 0s);
  alive();
  r.s->swapDeadLegs(r.clock.Now());
  EXPECT_EQ(r.EventKinds().size(), 2u);
  r.clock.Advance(1s);
  r.Stamp(9, std::nullopt, 0s, false, 0s);
  for (uint64_t id = 3; id <= 4; id++) r.Stamp(id, std::nullopt, std::nullopt, false, 0s);
  alive();
  r.s->swapDeadLegs(r.clock.Now());
  EXPECT_EQ(r.EventKinds().size(), 4u) << "two of four failing: both swapped";
  EXPECT_EQ(r.s->blackholedLegs(), (std::set<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(Shortages(*r.coord).size(), 1u) << "two of four left is no shortage";
  r.clock.Advance(1s);
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 2u) << "each pass asks for a spread refresh";
}

TEST(DeadLegPass, DegradedJudgementNeedsTheLinkRecord) {
  RepairRig r;
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "wlan0", "198.51.100.8:443")});
  std::vector<relayPath> dead;
  EXPECT_TRUE(r.s->addDegradedLegs(dead, r.s->pathsCopy(), {}, r.clock.Now()).empty());
  r.s->link = std::make_shared<linkQuality>([] { return uint32_t(0); });
  r.s->legStrikes = {{1, 29}, {7, 3}};
  {
    std::lock_guard lock(r.s->liveness.mu);
    r.s->liveness.blackholed[1] = true;
  }
  EXPECT_TRUE(r.s->addDegradedLegs(dead, r.s->pathsCopy(), {}, r.clock.Now()).empty()) << "nothing settled yet";
  EXPECT_TRUE(dead.empty());
  EXPECT_TRUE(r.s->legStrikes.empty()) << "a marked leg's strikes and a gone leg's are dropped";
}

TEST(DeadLegPass, DegradedSwapsOnOneInterfaceAreThirtySecondsApart) {
  // eth0 has legs 1 and 2, wlan0 legs 3 and 4; leg 4 delivers everything.
  // Leg 1 misses every packet from the start, legs 2 and 3 from second 6.
  // Nothing is sent on the legs, so no leg is dead by silence: only the
  // link statistics judge them (30 passes at 90 % loss or more).
  RepairRig r;
  r.s->openedAt = r.clock.Now() - 60s;
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "eth0", "198.51.100.8:443"),
             r.Leg(3, "wlan0", "198.51.100.9:443"), r.Leg(4, "wlan0", "198.51.100.10:443")});
  r.s->link = std::make_shared<linkQuality>([] { return uint32_t(0); });
  for (uint64_t id = 1; id <= 4; id++) r.s->link->addLeg(id, r.clock.Now());
  r.s->lastLegRead.store(nanosOf(r.clock.Now()));
  uint32_t packet = 0;
  std::vector<std::string> swaps;  // "second kind iface"
  for (int sec = 1; sec <= 100; sec++) {
    r.clock.Advance(1s);
    const auto now = r.clock.Now();
    for (int i = 0; i < 10; i++) {
      common::uuid::UUID id;
      id.bytes[0] = 0x60;
      id.bytes[15] = uint8_t(++packet);
      id.bytes[14] = uint8_t(packet >> 8);
      for (uint64_t leg = 1; leg <= 4; leg++) {
        const bool delivers = leg == 4 || (leg != 1 && sec < 6);
        if (delivers) r.s->link->observe(leg, {}, now, id);
      }
    }
    for (uint64_t leg = 2; leg <= 4; leg++)
      if (leg == 4 || sec < 6) r.Stamp(leg, std::nullopt, 0s);
    r.s->lastDownlink.store(nanosOf(now));
    const size_t before = r.EventKinds().size();
    r.s->swapDeadLegs(now);
    const auto kinds = r.EventKinds();
    for (size_t i = before; i < kinds.size(); i++) swaps.push_back(std::to_string(sec) + " " + kinds[i]);
  }
  // Leg 1 at 35; legs 2 and 3 both judged degraded at 53, but eth0 swapped
  // 18 s before: only wlan0's leg goes. Leg 2 is judged again from 63 and
  // goes at 92, 57 s after eth0's last degraded swap.
  EXPECT_EQ(swaps, (std::vector<std::string>{"35 degraded-leg-redial eth0", "53 degraded-leg-redial wlan0",
                                              "92 degraded-leg-redial eth0"}));
  EXPECT_EQ(r.Lines("relay leg degraded (losing 100% of packets other legs deliver); replacing "
                    "entry=198.51.100.7:443 iface=eth0 isTCP=false"),
            1)
      << ::testing::PrintToString(r.log->Lines());
  EXPECT_EQ(r.Lines("replacing entry=198.51.100.8:443 iface=eth0"), 1);
  EXPECT_EQ(r.s->blackholedLegs(), (std::set<uint64_t>{1, 2, 3}));
  EXPECT_EQ(r.coord->Count("AutoFixProfileLagOn"), 0u) << "one leg delivers: no profile fix";
}

TEST(Blackhole, DownlinkAndFastChecks) {
  const MonoTime now(std::chrono::hours(4));
  struct Case {
    std::string name;
    runtime::Duration sentAgo, recvAgo, sinceAgo;
    bool fires;
  } cases[] = {
      {"sending, nothing back for 12 s", 1s, 12s, 60s, true},
      {"the last send 12 s old: idle", 12s, 13s, 60s, false},
      {"sent before the last receive", 13s, 12s, 60s, false},
      {"younger than 12 s", 1s, 30s, 11s, false},
  };
  for (const auto& c : cases) {
    std::map<uint64_t, MonoTime> send = {{1, now - c.sentAgo}}, recv = {{1, now - c.recvAgo}};
    EXPECT_EQ(downlinkBlackholed({1}, send, recv, now - c.sinceAgo, now), c.fires) << c.name;
  }
  EXPECT_FALSE(downlinkBlackholed({}, {}, {}, now - 60s, now));

  struct Fast {
    uint64_t datagrams;
    runtime::Duration sentAgo;
    bool fires;
  } fast[] = {{20, 500ms, true}, {4, 500ms, false}, {20, 1500ms, false}};
  for (const auto& f : fast) {
    RepairRig r;
    r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "eth0", "198.51.100.7:444")});
    // A flow sample a second, the datagrams in the 3 s before the last receive.
    for (int i = 0; i < 7; i++) {
      {
        std::lock_guard lock(r.s->liveness.mu);
        if (i >= 1 && i <= 3) r.s->liveness.recvTotal += f.datagrams / 3 + (i == 3 ? f.datagrams % 3 : 0);
      }
      r.s->sampleFlow(r.clock.Now());
      if (i < 6) r.clock.Advance(1s);
    }
    // Last receive 3.5 s ago, last send as given.
    r.clock.Advance(500ms);
    r.Stamp(1, 60s, 3500ms, false, f.sentAgo);
    EXPECT_EQ(r.s->fastBlackhole(r.s->pathsCopy(), r.clock.Now()), f.fires) << f.datagrams << " " << f.sentAgo.count();
    if (f.fires) {
      EXPECT_EQ(r.Lines("relay sending but nothing received on any active path for 3.5s; moving off "
                        "entries=eth0/198.51.100.7:443,eth0/198.51.100.7:444"),
                1)
          << ::testing::PrintToString(r.log->Lines());
      EXPECT_EQ(r.EventKinds(), (std::vector<std::string>{"blackhole-redial eth0", "blackhole-redial eth0"}));
      EXPECT_TRUE(r.s->freshPlan.load());
      // Quiet again until something is received after the recovery.
      r.clock.Advance(5s);
      EXPECT_FALSE(r.s->fastBlackhole(r.s->pathsCopy(), r.clock.Now()));
      // Then a busy downlink again that stops: it fires once that is 3 s silent.
      for (int i = 0; i < 4; i++) {
        {
          std::lock_guard lock(r.s->liveness.mu);
          r.s->liveness.recvTotal += 3;
        }
        r.Stamp(1, std::nullopt, 0s, false, 0s);
        r.s->sampleFlow(r.clock.Now());
        r.clock.Advance(1s);
      }
      r.clock.Advance(1s);
      r.Stamp(1, std::nullopt, std::nullopt, false, 0s);
      EXPECT_FALSE(r.s->fastBlackhole(r.s->pathsCopy(), r.clock.Now())) << "2 s silent";
      r.clock.Advance(1s);
      r.Stamp(1, std::nullopt, std::nullopt, false, 0s);
      EXPECT_TRUE(r.s->fastBlackhole(r.s->pathsCopy(), r.clock.Now())) << "3 s silent";
      EXPECT_EQ(r.Lines("relay sending but nothing received on any active path for 3s;"), 1);
    }
  }
}

TEST(Blackhole, AQuietDownlinkIsLeftToTheTwelveSecondCheck) {
  // A datagram every 3 s until 15 s, then nothing while the game goes on
  // sending. Once the samples around the last receive have aged out the
  // fast check must not count every datagram since the start.
  RepairRig r;
  r.s->openedAt = r.clock.Now();
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443")});
  for (int sec = 0; sec <= 30; sec++) {
    {
      std::lock_guard lock(r.s->liveness.mu);
      if (sec <= 15 && sec % 3 == 0) r.s->liveness.recvTotal++;
    }
    if (sec <= 15 && sec % 3 == 0) r.Stamp(1, std::nullopt, 0s);
    r.Stamp(1, std::nullopt, std::nullopt, false, 0s);
    r.s->sampleFlow(r.clock.Now());
    EXPECT_FALSE(r.s->fastBlackhole(r.s->pathsCopy(), r.clock.Now())) << sec;
    if (sec < 30) r.clock.Advance(1s);
  }
  std::map<uint64_t, MonoTime> send, recv;
  {
    std::lock_guard lock(r.s->liveness.mu);
    send = r.s->liveness.lastSend;
    recv = r.s->liveness.lastRecv;
  }
  EXPECT_TRUE(downlinkBlackholed({1}, send, recv, r.s->openedAt, r.clock.Now())) << "15 s silent, still sending";
}

TEST(Blackhole, NeverAnsweredAndTheBlame) {
  RepairRig r;
  r.s->openedAt = r.clock.Now();
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "wlan0", "198.51.100.8:443")});
  r.Stamp(1, 0s, 0s, true, std::nullopt);
  r.Stamp(2, 0s, 0s, true, std::nullopt);
  r.clock.Advance(1s);
  r.Stamp(2, 0s, std::nullopt, false, 0s);  // dialled a second later
  r.clock.Advance(5s);
  r.Stamp(1, std::nullopt, std::nullopt, false, 0s);
  EXPECT_FALSE(r.s->neverAnswered(r.s->pathsCopy(), r.clock.Now())) << "leg 2 is 5 s old";
  EXPECT_FALSE(r.s->blackholedLegs()) << "nothing, not an empty set";
  r.clock.Advance(1s);
  EXPECT_TRUE(r.s->neverAnswered(r.s->pathsCopy(), r.clock.Now()));
  EXPECT_EQ(r.s->blackholedLegs(), (std::set<uint64_t>{1, 2}));
  // Two interfaces through two entries: each entry cooled, for its
  // cool-down, and remembered as never answering.
  EXPECT_TRUE(r.s->carrier->cooldowns->shouldSkipEntry("eth0", Addr("198.51.100.7:443"), false));
  EXPECT_TRUE(r.memory->leftOut(plan::relayEntryCoolKey("wlan0", Addr("198.51.100.8:443"), false), r.clock.Now()));
  EXPECT_TRUE(r.log->Has("relay sending but nothing received on any active path for 6s"));
  EXPECT_FALSE(r.s->neverAnswered(r.s->pathsCopy(), r.clock.Now())) << "once per session";

  // One interface through two hosts while another interface delivers: held, not blamed.
  RepairRig h;
  h.SetLegs({h.Leg(1, "wlan0", "198.51.100.7:443"), h.Leg(2, "wlan0", "198.51.100.8:443"),
             h.Leg(3, "eth0", "198.51.100.9:443")});
  h.Stamp(3, std::nullopt, 1s);
  h.s->moveOffBlackhole({h.Leg(1, "wlan0", "198.51.100.7:443"), h.Leg(2, "wlan0", "198.51.100.8:443")},
                        h.clock.Now(), 12s, true);
  EXPECT_TRUE(h.s->ifaceHeld("wlan0", h.clock.Now()));
  EXPECT_FALSE(h.s->carrier->cooldowns->shouldSkipEntry("wlan0", Addr("198.51.100.7:443"), false));
  EXPECT_EQ(h.coord->Count("AutoFixProfileLagOn"), 0u) << "no fix for a held interface";
}

TEST(StartOver, TimelineAndGiveUp) {
  RepairRig r;
  const auto T = r.clock.Now();
  r.s->openedAt = T - 5s;
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "wlan0", "198.51.100.8:443")});
  r.s->moveOffBlackhole(r.s->pathsCopy(), T, 12s, false);
  r.s->carrier->tcpSwitchedAt.store(T.time_since_epoch().count());  // switched to TCP at T
  std::vector<int> startOvers;
  int gaveUp = 0;
  for (int sec = 1; sec <= 31 && !r.s->ended(); sec++) {
    r.clock.Advance(1s);
    const size_t before = r.Lines("relay no leg has received anything yet; trying other routes");
    r.s->swapDeadLegs(r.clock.Now());
    if (size_t(r.Lines("relay no leg has received anything yet; trying other routes")) > before)
      startOvers.push_back(sec);
    if (r.s->ended()) gaveUp = sec;
  }
  EXPECT_EQ(startOvers, (std::vector<int>{2, 6, 14}));
  EXPECT_EQ(gaveUp, 30);
  EXPECT_EQ(r.Lines("relay received nothing for 30s through every repair; closing so the game can reconnect"), 1);
  EXPECT_EQ(r.EventKinds().back(), "session-gave-up eth0");
  EXPECT_EQ(Shortages(*r.coord), std::vector<std::string>(3, "has no leg receiving"));

  // A real read a second after the recovery: no start-over.
  RepairRig back;
  back.SetLegs({back.Leg(1, "eth0", "198.51.100.7:443")});
  back.s->moveOffBlackhole(back.s->pathsCopy(), back.clock.Now(), 12s, false);
  back.clock.Advance(1s);
  back.s->markRead(1);
  back.clock.Advance(1s);
  EXPECT_FALSE(back.s->startOverIfSilent(back.clock.Now()));

  // A TCP switch 20 s after the last read moves the give-up.
  RepairRig late;
  const auto read = late.clock.Now();
  late.s->lastLegRead.store(read.time_since_epoch().count());
  late.s->carrier->tcpSwitchedAt.store((read + 20s).time_since_epoch().count());
  EXPECT_FALSE(late.s->giveUpIfDead(read + 49s));
  EXPECT_TRUE(late.s->giveUpIfDead(read + 50s));
  RepairRig never;
  EXPECT_FALSE(never.s->giveUpIfDead(never.clock.Now() + 1h)) << "no sign of life to count from";
}

TEST(StartOver, SwitchToTCPAndProfileFixes) {
  RepairRig r;
  auto mp = std::make_shared<Multipath>(r.ctx, r.log, r.coord);
  r.s->multipath = mp;
  r.s->planner = mp->pipePlanner();
  auto udp = r.Leg(1, "eth0", "198.51.100.7:443"), tcp = r.Leg(2, "eth0", "198.51.100.7:443", true);
  r.coord->Script([](FakeTable& t) { t.transport_fallback = true; });
  auto state = std::make_shared<data::ProfileState>();
  state->set_relay_transport_fallback(false);
  r.md->ProfileState = state;
  EXPECT_FALSE(r.s->switchToTCP({udp}, r.clock.Now())) << "the profile state says no";
  r.md->ProfileState = nullptr;
  EXPECT_FALSE(r.s->switchToTCP({udp, tcp}, r.clock.Now())) << "a TCP leg failed too";
  EXPECT_TRUE(r.s->switchToTCP({udp}, r.clock.Now()));
  EXPECT_TRUE(r.s->carrier->tcpOnly.load());
  EXPECT_EQ(r.Lines("relay UDP silent on every path; switching this session to TCP"), 1);
  EXPECT_FALSE(r.s->switchToTCP({udp}, r.clock.Now())) << "already TCP only";

  r.s->requestProfileFixOn(r.clock.Now(), {"eth0"});
  r.clock.Advance(10s);
  r.s->requestProfileFixOn(r.clock.Now(), {"eth0"});
  r.clock.Advance(30s);
  r.s->requestProfileFixOn(r.clock.Now(), {"eth0", "wlan0"});
  r.clock.Advance(10s);
  r.s->requestProfileFixOn(r.clock.Now(), {"eth0", "wlan0"});
  ASSERT_TRUE(Eventually([&] { return r.coord->Count("AutoFixProfileLagOn") == 2; }));
  std::this_thread::sleep_for(20ms);
  std::vector<std::string> calls;
  for (const auto& c : r.coord->Calls("AutoFixProfileLagOn")) calls.push_back(c.args[0] + " " + c.args[1]);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"p1 eth0", "p1 eth0,wlan0"}));
}

// verifySwap on the rig's fake clock: each of its waits is one 6 s timer.
// answer(i) runs 1 s into the i-th wait (1-based), so stamps it leaves are
// later than the swap's start. Gives the number of waits that passed.
int RunSwap(RepairRig& r, const std::vector<relayPath>& fresh, const std::vector<relayPath>& old,
            const std::function<void(int)>& answer) {
  const runtime::MonoTime since = r.clock.Now();
  std::atomic<bool> finished{false};
  std::thread t([&] {
    r.s->verifySwap(fresh, old, since);
    finished = true;
  });
  int waits = 0;
  for (int i = 1; i <= 4; i++) {
    if (!Eventually([&] { return finished.load() || r.clock.PendingTimers() > 0; }) || finished.load()) break;
    r.clock.Advance(1s);
    if (answer) answer(i);
    r.clock.Advance(5s);
    waits = i;
    if (!Eventually([&] { return finished.load() || r.clock.PendingTimers() > 0; })) break;
  }
  t.join();
  return waits;
}

TEST(SwapVerdict, Table) {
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
    for (uint64_t id = 1; id <= 5; id++) all[id] = r.Leg(id, "eth0", "198.51.100." + std::to_string(id) + ":443");
    const auto pick = [&](const std::vector<uint64_t>& ids) {
      std::vector<relayPath> out;
      for (auto id : ids) out.push_back(all[id]);
      return out;
    };
    r.SetLegs(pick(c.listed));
    for (auto id : c.fresh) r.Stamp(id, 0s, 0s, true, 0s);  // the refresh's seeded stamps
    {
      std::lock_guard lock(r.s->liveness.mu);
      for (auto id : c.blackout) r.s->liveness.blackholed[id] = r.s->liveness.blackout[id] = true;
      for (auto id : c.blackholed) r.s->liveness.blackholed[id] = true;
    }
    const int waits = RunSwap(r, pick(c.fresh), pick(c.old), [&](int i) {
      if (i != 1) return;
      for (auto id : c.answering) {
        std::lock_guard lock(r.s->liveness.mu);
        r.s->liveness.lastRecv[id] = r.clock.Now();
        r.s->liveness.seeded.erase(id);
      }
    });
    EXPECT_EQ(waits, c.waits) << c.name;
    EXPECT_EQ(r.Ids(), c.remaining) << c.name;
    const auto left = r.Ids();
    for (auto id : c.listed) {
      const bool kept = std::find(left.begin(), left.end(), id) != left.end();
      EXPECT_EQ(r.conns[id]->ended(), !kept) << c.name << ": leg " << id;
      if (!kept) EXPECT_EQ(r.Marks(id), std::make_pair(false, false)) << c.name << ": leg " << id;
    }
    if (!c.line.empty()) EXPECT_EQ(r.Lines(c.line), 1) << c.name;
    EXPECT_EQ(r.Lines("relay swap rolled back"), c.line.starts_with("relay swap rolled back") ? 1 : 0) << c.name;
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
  RunSwap(r, {fresh}, {old}, [&](int) { r.Stamp(1, std::nullopt, 0s); });
  EXPECT_EQ(r.Ids(), std::vector<uint64_t>{1});
  EXPECT_TRUE(r.s->carrier->cooldowns->shouldSkipEntry("wlan0", fresh.entry, false));
  r.clock.Advance(8s);
  EXPECT_FALSE(r.s->carrier->cooldowns->shouldSkipEntry("wlan0", fresh.entry, false)) << "for 8 s";

  RepairRig ending;
  auto a = ending.Leg(1, "eth0", "198.51.100.7:443"), b = ending.Leg(2, "eth0", "198.51.100.8:443");
  ending.SetLegs({b, a});
  std::thread t([&] { ending.s->verifySwap({b}, {a}, ending.clock.Now()); });
  ASSERT_TRUE(Eventually([&] { return ending.clock.PendingTimers() > 0; }));
  ending.s->done.Fire();
  t.join();
  EXPECT_EQ(ending.Ids(), (std::vector<uint64_t>{2, 1}));
  EXPECT_FALSE(ending.conns[1]->ended());
}

TEST(Refresh, ASlimSessionWithAWorkingLegOnlyRecordsTheRoute) {
  RepairRig r;
  r.s->multipath = std::make_shared<Multipath>(r.ctx, r.log, r.coord);
  r.s->slim.store(true);
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443")});
  auto route = testing::MakeRelayRoute("route-b", {testing::MakeNodeRoute({"198.51.100.9"})});
  r.s->refreshRelay(route);
  EXPECT_EQ(r.md->RelayRoute, route);
  EXPECT_EQ(r.Ids(), std::vector<uint64_t>{1});
  EXPECT_TRUE(r.s->slim.load());
  EXPECT_EQ(r.coord->Count("GetProfileState"), 0) << "nothing re-planned";
}

}  // namespace
}  // namespace velkor::protocol::vrn::client

// Failover: promotion, the backup's upkeep and the return home; standbys of
// a multipath session with prevent-disconnect.
namespace velkor::protocol::vrn::client {
namespace {

void Failover(RepairRig& r, uint32_t flags = data::PROFILE_PREVENT_DISCONNECT) {
  r.md->Profile = testing::Profile("p1", flags);
  r.md->RelayRoute = testing::MakeRelayRoute(
      "route-a", {testing::MakeNodeRoute({"198.51.100.7"}), testing::MakeNodeRoute({"198.51.100.8"}),
                  testing::MakeNodeRoute({"198.51.100.9"}), testing::MakeNodeRoute({"198.51.100.10"})});
  r.plan->failover = flags == data::PROFILE_PREVENT_DISCONNECT;
  r.plan->activeIface = "eth0";
  r.plan->backupIface = "wlan0";
}

TEST(FailoverPromotion, ChoiceOrder) {
  struct Case {
    std::string name;
    uint32_t flags;
    std::vector<uint64_t> legs;  // 1: eth0 active; 2: usb0 backup; 3: wlan0 backup; 4: eth0 backup
    std::map<uint64_t, std::string> stamps;  // "answered", "seeded", "sent"
    uint64_t failing;
    uint64_t promoted;  // 0: none
  } cases[] = {
      {"an answering backup first, by bound order", data::PROFILE_PREVENT_DISCONNECT, {1, 2, 3},
       {{2, "answered"}, {3, "answered"}}, 1, 3},
      {"answering beats live", data::PROFILE_PREVENT_DISCONNECT, {1, 3, 2}, {{3, "sent"}, {2, "answered"}}, 1, 2},
      {"a seeded receive is no answer: the live one", data::PROFILE_PREVENT_DISCONNECT, {1, 2, 3},
       {{2, "seeded"}, {3, "sent"}}, 1, 3},
      {"then any backup on another interface", data::PROFILE_PREVENT_DISCONNECT, {1, 4, 2}, {}, 1, 2},
      {"never one on the failing interface", data::PROFILE_PREVENT_DISCONNECT, {1, 4}, {{4, "answered"}}, 1, 0},
      {"a backup is never promoted over", data::PROFILE_PREVENT_DISCONNECT, {1, 3, 2}, {{2, "answered"}}, 3, 0},
      {"not a prevent-disconnect profile", data::PROFILE_MULTIPATH, {1, 3}, {{3, "answered"}}, 1, 0},
  };
  for (const auto& c : cases) {
    RepairRig r;
    Failover(r, c.flags);
    r.plan->bindInterfaces = {"eth0", "wlan0", "lte0", "usb0"};
    const relayPath all[] = {r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "usb0", "198.51.100.9:443", false, true),
                             r.Leg(3, "wlan0", "198.51.100.8:443", false, true),
                             r.Leg(4, "eth0", "198.51.100.10:443", false, true)};
    std::vector<relayPath> legs;
    for (auto id : c.legs) legs.push_back(all[id - 1]);
    r.SetLegs(legs);
    for (const auto& [id, how] : c.stamps) {
      if (how == "answered") r.Stamp(id, 10s, 1s, false, 1s);
      if (how == "seeded") r.Stamp(id, 10s, 1s, true, 20s);
      if (how == "sent") r.Stamp(id, 10s, std::nullopt, false, 5s);
    }
    auto got = r.s->tryPromoteBackup(all[c.failing - 1]);
    EXPECT_EQ(got.value_or(0), c.promoted) << c.name;
    if (c.promoted == 0) {
      EXPECT_TRUE(r.coord->PathEvents().empty()) << c.name;
      EXPECT_FALSE(r.s->lastFailover()) << c.name;
      continue;
    }
    const relayPath& p = all[c.promoted - 1];
    EXPECT_EQ(r.EventKinds(), (std::vector<std::string>{"failover-promote " + p.iface, "failover-drop eth0"}))
        << c.name;
    auto now = r.s->pathsCopy();
    EXPECT_EQ(std::count_if(now.begin(), now.end(), [](const relayPath& l) { return l.id == 1; }), 0) << c.name;
    auto it = std::find_if(now.begin(), now.end(), [&](const relayPath& l) { return l.id == c.promoted; });
    ASSERT_NE(it, now.end());
    EXPECT_FALSE(it->backup) << c.name;
    EXPECT_EQ(it->slot, 0) << c.name << ": the failed leg's slot";
    EXPECT_EQ(plan::failoverOf(r.plan.get()).active, p.iface) << c.name;
    EXPECT_EQ(plan::failoverOf(r.plan.get()).backup, "eth0") << c.name;
    EXPECT_TRUE(plan::failoverOf(r.plan.get()).stickySet) << c.name;
    EXPECT_EQ(plan::slotPathKey(r.plan.get(), false, p.iface, 0).first, p.entry.AddrString()) << c.name;
    EXPECT_EQ(r.s->lastFailover(), r.clock.Now()) << c.name;
    EXPECT_FALSE(r.Stamped(1)) << c.name;
    EXPECT_EQ(r.Lines("relay failover promoted backup entry=" + p.entry.String() + " iface=" + p.iface), 1) << c.name;
    {
      std::lock_guard lock(r.s->liveness.mu);
      EXPECT_TRUE(r.s->liveness.seeded.contains(c.promoted)) << c.name;
    }
    // The failed leg closes 200 ms later, not at once.
    r.clock.Advance(199ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(r.conns[1]->ended()) << c.name;
    r.clock.Advance(1ms);
    EXPECT_TRUE(Eventually([&] { return r.conns[1]->ended(); })) << c.name;
  }
}

TEST(FailoverPromotion, AWriteFailureAndTheAnsweringRankWithoutAPlan) {
  RepairRig r;
  Failover(r);
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(3, "wlan0", "198.51.100.8:443", false, true)});
  r.Stamp(3, 10s, 1s, false, 1s);
  r.s->pathWriteFailed(1, ex::New("write: network is unreachable"));
  EXPECT_EQ(r.Ids(), std::vector<uint64_t>{3});
  EXPECT_FALSE(r.s->pathsCopy()[0].backup);
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 0u) << "the promotion is the repair";
  // Answering legs on interfaces no plan binds rank after bound ones.
  RepairRig u;
  u.SetLegs({u.Leg(2, "usb0", "198.51.100.9:443", false, true), u.Leg(3, "wlan0", "198.51.100.8:443", false, true)});
  u.Stamp(2, 10s, 1s);
  u.Stamp(3, 10s, 1s);
  EXPECT_EQ(u.s->pickAnsweringBackup(0, "eth0", u.clock.Now())->id, 3u);
  u.coord->Script([](FakeTable& t) { t.internet_fault = {"wlan0"}; });
  EXPECT_EQ(u.s->pickAnsweringBackup(0, "eth0", u.clock.Now())->id, 2u) << "an interface at fault is skipped";
  EXPECT_FALSE(u.s->pickAnsweringBackup(0, "eth0", u.clock.Now() + 2001ms)) << "answered more than 3 s ago";
}

TEST(FailoverBackup, RefreshRequestsForAMissingBackup) {
  RepairRig r;
  Failover(r);
  auto active = r.Leg(1, "eth0", "198.51.100.7:443");
  auto backup = r.Leg(3, "wlan0", "198.51.100.8:443", false, true);
  r.SetLegs({active, backup});
  r.s->ensureFailoverBackup();
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 0u) << "the backup is there";
  r.SetLegs({active});
  std::vector<uint64_t> requests;
  for (int i = 0; i < 12; i++) {
    r.s->ensureFailoverBackup();
    requests.push_back(r.s->refreshes.refreshRequests.load());
    r.clock.Advance(1s);
  }
  EXPECT_EQ(requests, (std::vector<uint64_t>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3})) << "at most every 5 s";
  // Never within 15 s of a promotion or a return home.
  r.s->setLastFailover(r.clock.Now());
  r.clock.Advance(14999ms);
  r.s->ensureFailoverBackup();
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 3u);
  r.clock.Advance(1ms);
  r.s->ensureFailoverBackup();
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 4u);
  // A backup on the active interface alone does not count.
  RepairRig same;
  Failover(same);
  same.SetLegs({same.Leg(1, "eth0", "198.51.100.7:443"), same.Leg(4, "eth0", "198.51.100.10:443", false, true)});
  same.s->ensureFailoverBackup();
  EXPECT_EQ(same.s->refreshes.refreshRequests.load(), 1u);
  // A backup whose probe failed (its stamps forgotten) is no longer live.
  RepairRig live;
  live.SetLegs({live.Leg(1, "eth0", "198.51.100.7:443"), live.Leg(3, "wlan0", "198.51.100.8:443", false, true)});
  live.Stamp(3, 10s, std::nullopt, false, 1s);
  EXPECT_EQ(live.s->pickHealthyBackup(0, "", "eth0")->id, 3u);
  live.s->forgetPathLive(3);
  EXPECT_FALSE(live.s->pickHealthyBackup(0, "", "eth0"));
}

TEST(Failback, HoldAndTenSecondsOfAGoodHomeLeg) {
  RepairRig r;
  Failover(r);
  auto home = r.Leg(1, "eth0", "198.51.100.7:443");
  auto away = r.Leg(3, "wlan0", "198.51.100.8:443", false, true);
  r.SetLegs({home, away});
  r.Stamp(3, 10s, 1s, false, 1s);
  ASSERT_EQ(r.s->tryPromoteBackup(home).value_or(0), 3u);
  const auto promotedAt = r.clock.Now();
  // The refresh brings a new backup on eth0; every probe pass it answers.
  auto back = r.Leg(5, "eth0", "198.51.100.7:443", false, true);
  r.SetLegs({r.s->pathsCopy()[0], back});
  std::optional<runtime::Duration> returnedAfter;
  for (int s = 1; s <= 80 && !returnedAfter; s++) {
    r.clock.Advance(1s);
    // One pass 50 s after the promotion finds no receive within 3 s.
    r.Stamp(5, 30s, r.clock.Now() - promotedAt == 50s ? 4s : 0s, false, 0s);
    if (r.s->tryFailbackToPrimary()) returnedAfter = r.clock.Now() - promotedAt;
  }
  ASSERT_TRUE(returnedAfter) << ::testing::PrintToString(r.log->Lines());
  // The hold ends at 45 s; the good run that starts then breaks at 50 s and
  // starts again at 51 s: ten seconds later.
  EXPECT_EQ(*returnedAfter, 61s);
  auto legs = r.s->pathsCopy();
  ASSERT_EQ(legs.size(), 2u);
  EXPECT_EQ(legs[0].id, 3u);
  EXPECT_TRUE(legs[0].backup) << "the former active leg stands by";
  EXPECT_EQ(legs[0].slot, plan::kStandbySlot);
  EXPECT_FALSE(legs[1].backup);
  EXPECT_EQ(legs[1].slot, 0);
  EXPECT_EQ(plan::failoverOf(r.plan.get()).active, "eth0");
  EXPECT_EQ(plan::failoverOf(r.plan.get()).backup, "wlan0");
  EXPECT_EQ(r.EventKinds().back(), "failover-failback eth0");
  EXPECT_EQ(r.Lines("relay failover returned to primary entry=198.51.100.7:443 iface=eth0"), 1);
  EXPECT_EQ(r.s->lastFailover(), r.clock.Now());
  EXPECT_FALSE(r.s->tryFailbackToPrimary()) << "already home";

  // Home fails again 60 s later: one strike, the next hold 90 s.
  r.clock.Advance(60s);
  r.Stamp(3, 30s, 1s, false, 1s);
  ASSERT_TRUE(r.s->tryPromoteBackup(legs[1]));
  EXPECT_EQ(r.s->failbackHold(), 90s);
  EXPECT_EQ(r.Lines("relay eth0 failed again 1m0s after moving back; next move back waits 1m30s (1 failed in a row)"),
            1)
      << ::testing::PrintToString(r.log->Lines());
}

TEST(Failback, PingRuleStrikesAndTheCap) {
  struct {
    int32_t home, best;
    bool ok;
  } pings[] = {{60, 40, true}, {250, 40, false}, {189, 40, true}, {190, 40, false}, {79, 20, true},
               {0, 40, true},  {250, 0, true},   {300, 200, true}};
  for (const auto& p : pings) EXPECT_EQ(homePingQualifies(p.home, p.best), p.ok) << p.home << " " << p.best;

  RepairRig r;
  Failover(r);
  const auto leave = [&](runtime::Duration after) {
    {
      std::lock_guard lock(r.s->failover.failbackMu);
      r.s->failover.lastFailbackAt = r.clock.Now();
    }
    r.clock.Advance(after);
    r.s->noteLeftHome("eth0", r.clock.Now());
  };
  std::vector<int64_t> holds;
  for (int i = 0; i < 5; i++) {
    leave(30s);
    holds.push_back(std::chrono::duration_cast<std::chrono::seconds>(r.s->failbackHold()).count());
  }
  EXPECT_EQ(holds, (std::vector<int64_t>{90, 180, 360, 600, 600}));
  EXPECT_EQ(r.Lines("next move back waits 10m0s (5 failed in a row)"), 1);
  leave(200s);
  EXPECT_EQ(r.s->failbackHold(), 600s) << "between 120 and 300 s the strikes stay";
  leave(400s);
  EXPECT_EQ(r.s->failbackHold(), 45s) << "a stay of 300 s or more wipes them";
  r.s->noteLeftHome("eth0", r.clock.Now());
  r.s->noteLeftHome("wlan0", r.clock.Now());
  EXPECT_EQ(r.s->failbackHold(), 45s) << "never came back home";
}

// Standbys of a multipath session with prevent-disconnect.

TEST(Standbys, SameInternetPromotion) {
  const uint32_t both = data::PROFILE_MULTIPATH | data::PROFILE_PREVENT_DISCONNECT;
  struct Case {
    std::string name;
    std::vector<uint64_t> standbys;  // 2: wlan0 on the failing entry; 3: wlan0 another; 4: wlan0 TCP; 5: eth0
    std::optional<runtime::Duration> recvAgo;
    bool seeded;
    bool promoted;
  } cases[] = {
      {"received 1 s ago", {3}, 1s, false, true},
      {"received exactly 3 s ago", {3}, 3s, false, true},
      {"received more than 3 s ago", {3}, 3001ms, false, false},
      {"only seeded", {3}, 1s, true, false},
      {"never on the failing leg's entry", {2}, 1s, false, false},
      {"the first other entry decides", {2, 3}, 1s, false, true},
      {"same transport and interface only", {4, 5}, 1s, false, false},
  };
  for (const auto& c : cases) {
    RepairRig r;
    Failover(r, both);
    auto failing = r.Leg(1, "wlan0", "198.51.100.8:443");
    failing.slot = 1;
    const relayPath all[] = {failing, r.Leg(2, "wlan0", "198.51.100.8:443", false, true),
                             r.Leg(3, "wlan0", "198.51.100.9:443", false, true),
                             r.Leg(4, "wlan0", "198.51.100.10:443", true, true),
                             r.Leg(5, "eth0", "198.51.100.10:443", false, true)};
    std::vector<relayPath> legs{all[0]};
    for (auto id : c.standbys) {
      legs.push_back(all[id - 1]);
      r.Stamp(id, 10s, c.recvAgo, c.seeded, 1s);
    }
    r.SetLegs(legs);
    plan::bindSlot(r.plan.get(), false, "wlan0", plan::kStandbySlot, std::make_shared<data::NodeRoute>(
                                                                           testing::MakeNodeRoute({"198.51.100.9"})));
    auto got = r.s->tryPromoteBackup(failing);
    EXPECT_EQ(got.has_value(), c.promoted) << c.name;
    if (!c.promoted) continue;
    EXPECT_EQ(*got, 3u) << c.name;
    auto now = r.s->pathsCopy();
    EXPECT_EQ(std::count_if(now.begin(), now.end(), [](const relayPath& l) { return l.id == 1; }), 0);
    auto it = std::find_if(now.begin(), now.end(), [](const relayPath& l) { return l.id == 3; });
    EXPECT_FALSE(it->backup);
    EXPECT_EQ(it->slot, 1);
    EXPECT_EQ(plan::boundSlots(r.plan.get()),
              (std::map<plan::relaySlotKey, std::string>{{{false, "wlan0", 1}, "198.51.100.9"}}))
        << "the standby's binding moved with it";
    EXPECT_EQ(r.Lines("relay standby on the same internet took over entry=198.51.100.9:443 iface=wlan0 "
                      "was=198.51.100.8:443"),
              1);
    EXPECT_EQ(r.EventKinds(), (std::vector<std::string>{"failover-promote wlan0", "failover-drop wlan0"}));
    EXPECT_EQ(r.s->lastFailover(), r.clock.Now());
    r.clock.Advance(200ms);
    EXPECT_TRUE(Eventually([&] { return r.conns[1]->ended(); })) << c.name;
  }
}

TEST(Standbys, BlackholedLegsPromoteOncePerInterfaceAndTransport) {
  RepairRig r;
  Failover(r, data::PROFILE_MULTIPATH | data::PROFILE_PREVENT_DISCONNECT);
  auto a = r.Leg(1, "wlan0", "198.51.100.7:443"), b = r.Leg(2, "wlan0", "198.51.100.8:443");
  b.slot = 1;
  r.SetLegs({a, b, r.Leg(3, "wlan0", "198.51.100.9:443", false, true),
             r.Leg(4, "wlan0", "198.51.100.10:443", false, true)});
  r.Stamp(3, 10s, 1s);
  r.Stamp(4, 10s, 1s);
  {
    std::lock_guard lock(r.s->liveness.mu);
    r.s->liveness.blackholed[1] = r.s->liveness.blackholed[2] = true;
  }
  EXPECT_FALSE(r.s->promoteForBlackhole({}));
  EXPECT_TRUE(r.s->promoteForBlackhole({a, b}));
  EXPECT_EQ(r.Ids(), (std::vector<uint64_t>{2, 3, 4})) << "the second leg was not tried";
  EXPECT_EQ(r.Marks(1).first, false);
  EXPECT_EQ(r.Marks(2).first, true);
  // The failover form: the first leg only, and every mark is cleared.
  RepairRig f;
  Failover(f);
  auto x = f.Leg(1, "eth0", "198.51.100.7:443");
  f.SetLegs({x, f.Leg(3, "wlan0", "198.51.100.8:443", false, true)});
  {
    std::lock_guard lock(f.s->liveness.mu);
    f.s->liveness.blackholed[1] = f.s->liveness.blackout[7] = true;
  }
  EXPECT_TRUE(f.s->promoteForBlackhole({x}));
  std::lock_guard lock(f.s->liveness.mu);
  EXPECT_TRUE(f.s->liveness.blackholed.empty());
  EXPECT_TRUE(f.s->liveness.blackout.empty());
}

TEST(Standbys, MissingStandbysAreAskedForAtMostEveryThirtySeconds) {
  RepairRig r;
  Failover(r, data::PROFILE_MULTIPATH | data::PROFILE_PREVENT_DISCONNECT);
  r.SetLegs({r.Leg(1, "eth0", "198.51.100.7:443"), r.Leg(2, "wlan0", "198.51.100.8:443"),
             r.Leg(3, "eth0", "198.51.100.9:443", false, true)});
  r.s->ensureMultipathStandbys(r.clock.Now());
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 1u) << "wlan0 has none";
  r.clock.Advance(29s);
  r.s->ensureMultipathStandbys(r.clock.Now());
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 1u);
  r.clock.Advance(1s);
  r.s->ensureMultipathStandbys(r.clock.Now());
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 2u);
  r.clock.Advance(60s);
  r.s->setLastFailover(r.clock.Now() - 14s);
  r.s->ensureMultipathStandbys(r.clock.Now());
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 2u) << "within 15 s of a promotion";
  r.s->setLastFailover(r.clock.Now() - 15s);
  r.s->ensureMultipathStandbys(r.clock.Now());
  EXPECT_EQ(r.s->refreshes.refreshRequests.load(), 3u);
  // Multipath alone keeps no standbys.
  RepairRig m;
  Failover(m, data::PROFILE_MULTIPATH);
  m.SetLegs({m.Leg(1, "eth0", "198.51.100.7:443")});
  m.s->ensureMultipathStandbys(m.clock.Now());
  EXPECT_EQ(m.s->refreshes.refreshRequests.load(), 0u);
}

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
    if (c.answering) r.Stamp(3, 10s, 1s);
    plan::bindSlot(r.plan.get(), false, "wlan0", plan::kStandbySlot,
                   std::make_shared<data::NodeRoute>(testing::MakeNodeRoute({"198.51.100.9"})));
    r.s->reviewStandbys(r.clock.Now());
    EXPECT_EQ(plan::standbyMoving(r.plan.get(), false, "wlan0", plan::kStandbySlot), c.moves) << c.name;
    EXPECT_EQ(plan::slotPathKey(r.plan.get(), false, "wlan0", plan::kStandbySlot).first,
              c.moves ? "198.51.100.10" : "198.51.100.9")
        << c.name;
    EXPECT_EQ(r.s->refreshes.refreshRequests.load(), c.moves ? 1u : 0u) << c.name;
    EXPECT_EQ(r.Lines("relay standby moves to a better entry iface=wlan0 was=198.51.100.9:443 now=198.51.100.10:"),
              c.moves ? 1 : 0)
        << c.name << ::testing::PrintToString(r.log->Lines());
    // The next review is 120 s on.
    r.s->liveness.mu.lock();
    r.s->liveness.lastRecv.erase(3);
    r.s->liveness.mu.unlock();
    (void)plan::takeStandbyMove(r.plan.get(), false, "wlan0", plan::kStandbySlot);
    plan::bindSlot(r.plan.get(), false, "wlan0", plan::kStandbySlot,
                   std::make_shared<data::NodeRoute>(testing::MakeNodeRoute({"198.51.100.9"})));
    r.clock.Advance(119s);
    r.s->reviewStandbys(r.clock.Now());
    EXPECT_FALSE(plan::standbyMoving(r.plan.get(), false, "wlan0", plan::kStandbySlot)) << c.name;
    r.clock.Advance(1s);
    r.s->setLastFailover(r.clock.Now() - 10s);
    r.s->reviewStandbys(r.clock.Now());
    EXPECT_FALSE(plan::standbyMoving(r.plan.get(), false, "wlan0", plan::kStandbySlot)) << c.name << ": after a failover";
  }
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
