/*
 * Exercises the route observer against a scripted peer and a fake clock, so intervals, soft waits
 * and delays elapse when a test advances the clock, not in real time. The fixture wires the
 * observer's hooks to counters and recorded lists; a test starts a watch, runs passes, and then
 * compares those records with the route's activity record. Work runs on other threads, so a test
 * has to wait for a task or a timer to reach a known state before it moves the clock or reads
 * results. The path history, snapshot and fetch interval helpers are plain functions and are
 * called directly with hand-made samples.
 */
#include "coordinator/observer/observer.h"

#include <gtest/gtest.h>

#include <thread>

#include "coordinator/observer/targets.h"
#include "coordinator/observer/testing.h"
#include "data/records.h"

namespace velkor::coordinator::observer {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Peer;
using testing::Script;
using testing::To;

// Differs in the first byte alone, which is enough to tell connections of one route apart.
UUID Id(uint8_t n) {
  UUID u{};
  u.bytes[0] = n;
  return u;
}

// Builds a relay route whose tag doubles as the route key in these tests. The parsed path is
// dereferenced unchecked, so each entry must be a valid path key, hops joined by "->". An empty
// list gives a stored route without paths, which a later watch may replace.
RelayRoutePtr RouteOf(const std::string& tag, std::vector<std::string> paths) {
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag(tag);
  for (const auto& p : paths) *r->add_routes() = *RouteFromPathKey(p);
  return r;
}


// Owns the observer and what its hooks write to. The hooks capture this, so the fixture must
// outlive every task of the observer. obs is declared last and is therefore destroyed first, while
// the peer, the clock and the mutex still exist. mu guards events, chartTimes and targets, which
// worker threads touch; the counters are atomic instead.
struct ObserverFixture {
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  runtime::FakeClock clock;
  std::mutex mu;
  std::vector<adapter::RouteProbeEvent> events;
  std::vector<int64_t> chartTimes;
  std::atomic<int> syncs{0}, repairs{0}, switches{0};
  std::vector<RouteProbeTarget> targets = {To("10.0.0.1", 0), To("10.0.0.2->10.0.0.9", 1, "wlan0")};
  ObserverHooks hooks;
  std::shared_ptr<RouteObserver> obs;

  // Runs adjust after the defaults are in place, so a test can replace a default hook or add one.
  // The observer takes its hooks by value, so changing hooks after construction has no effect on
  // it.
  explicit ObserverFixture(const std::function<void(ObserverHooks&)>& adjust = nullptr) {
    hooks.clock = &clock;
    hooks.pool = testing::PeerPool(peer, &clock);
    // Counts the times the observer asks for the route's targets, which is how the tests see a
    // pool sync. The list is read afresh on each call, so a test that wants other targets sets
    // them before it starts watching.
    hooks.probe_targets = [this](const std::string&) {
      syncs++;
      std::lock_guard lock(mu);
      return targets;
    };
    // The any must hold exactly a RouteProbeEvent; another type makes any_cast throw. A failed
    // ASSERT here leaves just this lambda, not the test.
    hooks.emit = [this](std::string_view name, std::any v) {
      ASSERT_EQ(name, "route-probe");
      std::lock_guard lock(mu);
      events.push_back(std::any_cast<adapter::RouteProbeEvent>(v));
    };
    hooks.ingest_chart_probes = [this](const std::string&, const std::vector<ProbedRouteSlot>&, int64_t at) {
      std::lock_guard lock(mu);
      chartTimes.push_back(at);
    };
    hooks.auto_repair_relay = [this](const std::string&, const std::vector<std::string>&) { repairs++; };
    hooks.improve_routes = [this](const std::string&, RouteActivity&, runtime::MonoTime) { switches++; };
    if (adjust) adjust(hooks);
    obs = std::make_shared<RouteObserver>(hooks, runtime::Background());
  }
  // Lets the work still out come to an end before the members go. Held probes are released first,
  // then the clock passes the round deadline for rounds and collectors still waiting on it. Once
  // no task runs and no one else holds the observer, its destructor runs on this thread rather
  // than on one of its own workers.
  ~ObserverFixture() {
    peer->ReleaseAll();
    clock.Advance(kRoundDeadline);
    Eventually([&] { return obs->RunningTasks() == 0; });
    Eventually([&] { return obs.use_count() == 1; });
  }
  // Runs one pass at the clock's current time and returns when its ticks have ended, so their
  // effects can be read right after. It waits for zero running tasks, so it does not suit a test
  // with the monitoring loop running or with a held probe, since both keep a task alive.
  void Pass() {
    obs->SchedulePass();
    ASSERT_TRUE(Eventually([&] { return obs->RunningTasks() == 0; }));
  }
  // Tells how many ticks the route has started, as the tests use it: an unchanged number means the
  // pass skipped the route. The key must be watched, because Activity gives null otherwise.
  uint64_t Generation(const std::string& key) {
    auto a = obs->Routes().Activity(key);
    std::shared_lock lock(a->Mutex);
    return a->ProbeGeneration;
  }
  runtime::Duration Interval(const std::string& key) {
    auto a = obs->Routes().Activity(key);
    std::shared_lock lock(a->Mutex);
    return a->ProbeInterval;
  }
};

// A watch with an empty key files the route under its tag. The connections are counted by id, and
// the route's record lives until the last of them stops.
TEST(RouteObserver, WatchRecordsAndRouteReplacement) {
  ObserverFixture f;
  f.obs->StartWatching("", RouteOf("r1-ipv4-udp", {}), false, Id(1));
  EXPECT_TRUE(f.obs->Routes().Watched("r1-ipv4-udp"));
  // An empty stored route is replaced by a later watch that brings paths ...
  f.obs->StartWatching("r1-ipv4-udp", RouteOf("r1-ipv4-udp", {"10.0.0.1"}), false, Id(2));
  EXPECT_EQ(f.obs->Routes().Route("r1-ipv4-udp")->routes_size(), 1);
  // ... a stored route with paths only by UpdateRoute.
  f.obs->StartWatching("r1-ipv4-udp", RouteOf("r1-ipv4-udp", {"10.0.0.1", "10.0.0.2"}), false, Id(3));
  EXPECT_EQ(f.obs->Routes().Route("r1-ipv4-udp")->routes_size(), 1);
  f.obs->UpdateRoute("r1-ipv4-udp", RouteOf("r1-ipv4-udp", {"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(f.obs->Routes().Route("r1-ipv4-udp")->routes_size(), 2);
  EXPECT_EQ(f.obs->Routes().GetRouteConnections("r1-ipv4-udp"), 3);
  // Without a key and without a tag there is nothing to file under: a null route and an untagged
  // one are both ignored, so Id(4) adds neither a route nor a connection.
  f.obs->StartWatching("", nullptr, false, Id(4));
  f.obs->StartWatching("", RouteOf("", {"10.0.0.1"}), false, Id(4));
  EXPECT_EQ(f.obs->Routes().WatchedKeys().size(), 1u);
  for (uint8_t i = 1; i <= 3; i++) f.obs->StopWatching("r1-ipv4-udp", Id(i));
  EXPECT_FALSE(f.obs->Routes().Watched("r1-ipv4-udp"));
  // The activity record goes with the last connection, so code that looks it up must be ready for
  // null.
  EXPECT_EQ(f.obs->Routes().Activity("r1-ipv4-udp"), nullptr);
  EXPECT_EQ(f.obs->Routes().GetRouteConnections("r1-ipv4-udp"), 0);
  EXPECT_FALSE(f.obs->Routes().routeHasGamePacket("r1-ipv4-udp"));
}

// The interval follows the connections and the traffic; a pass every
// 500 ms ticks a 500 ms route every pass (400 ms threshold), a 1 s route
// every second pass (900 ms) and an idle one every sixth.
TEST(RouteObserver, IntervalsAndTheirThresholds) {
  ObserverFixture f;
  const std::string key = "r1-ipv4-udp";
  f.obs->StartWatching(key, RouteOf(key, {"10.0.0.1"}), true, Id(1));
  f.obs->StartWatching(key, RouteOf(key, {"10.0.0.1"}), false, Id(2));
  // The plain connection joined last, yet the interval stays at the game connection's 500 ms: the
  // fastest need on the route wins.
  EXPECT_EQ(f.Interval(key), 500ms);
  std::vector<uint64_t> gens;
  for (int i = 0; i < 4; i++) {
    f.obs->Routes().NotifyDataActivity(key, 100, 100, 0);
    f.Pass();
    gens.push_back(f.Generation(key));
    f.clock.Advance(500ms);
  }
  EXPECT_EQ(gens, (std::vector<uint64_t>{1, 2, 3, 4}));
  f.obs->StopWatching(key, Id(1));
  // The interval changes as soon as the game connection stops, without waiting for a pass.
  EXPECT_EQ(f.Interval(key), 1s);
  gens.clear();
  // With the start as 0, the last tick was at 1.5 s and these passes run at 2.0, 2.5, 3.0 and 3.5
  // s. At 2.0 s only 500 ms have gone by, less than 900 ms, so the generation stays 4; at 2.5 s a
  // full second has, and it becomes 5.
  for (int i = 0; i < 4; i++) {
    f.obs->Routes().NotifyDataActivity(key, 100, 100, 0);
    f.Pass();
    gens.push_back(f.Generation(key));
    f.clock.Advance(500ms);
  }
  EXPECT_EQ(gens, (std::vector<uint64_t>{4, 5, 5, 6}));
  // Quiet for 2 s: 3 s at the next pass, due 2.9 s after the last tick.
  f.clock.Advance(1500ms);
  gens.clear();
  // The last tick and the last traffic were both at 3.5 s, and these passes run from 5.5 to 9.5 s.
  // The first finds the route quiet for 2 s and slows it down, so the next tick is due at 6.4 s.
  // The pass at 6.5 s makes it, and after that the one at 9.5 s.
  for (int i = 0; i < 9; i++) {
    f.Pass();
    gens.push_back(f.Generation(key));
    f.clock.Advance(500ms);
  }
  EXPECT_EQ(f.Interval(key), 3s);
  EXPECT_EQ(gens, (std::vector<uint64_t>{6, 6, 7, 7, 7, 7, 7, 7, 8}));
}

TEST(RouteObserver, BusyTickIsSkipped) {
  ObserverFixture f;
  const std::string key = "r1-ipv4-udp";
  f.obs->StartWatching(key, RouteOf(key, {"10.0.0.1"}), true, Id(1));
  auto a = f.obs->Routes().Activity(key);
  {
    std::unique_lock lock(a->Mutex);
    // Set by hand and never cleared, as if a tick were stuck. Six passes span 2.5 s, far more than
    // the 500 ms interval, so the flag alone holds the ticks back; a forced probe has to respect
    // it too.
    a->ProbeInFlight = true;
  }
  for (int i = 0; i < 6; i++) {
    f.Pass();
    f.clock.Advance(500ms);
  }
  EXPECT_EQ(f.Generation(key), 0u);
  f.obs->forceProbeRoute(key);
  EXPECT_EQ(f.Generation(key), 0u);
}

TEST(RouteObserver, PoolSyncThrottle) {
  ObserverFixture f;
  const std::string key = "r1-ipv4-udp";
  f.obs->StartWatching(key, RouteOf(key, {"10.0.0.1"}), false, Id(1));
  // The watch and this update come at the same instant and cost one sync between them.
  f.obs->UpdateRoute(key, RouteOf(key, {"10.0.0.2"}));
  EXPECT_EQ(f.syncs.load(), 1);
  f.clock.Advance(300ms);
  f.obs->UpdateRoute(key, RouteOf(key, {"10.0.0.3"}));
  f.clock.Advance(200ms);
  // Each update pushes the waiting sync back to 500 ms after itself. The updates come at 0, 300
  // and 500 ms, so the sync is due at 1000 ms: nothing at 999 ms, one sync a millisecond later.
  // Without the restart it would have run at 500 ms.
  f.obs->UpdateRoute(key, RouteOf(key, {"10.0.0.4"}));
  EXPECT_EQ(f.syncs.load(), 1);
  f.clock.Advance(499ms);
  EXPECT_EQ(f.syncs.load(), 1);
  f.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return f.syncs.load() == 2; }));
  // An unwatched key does nothing.
  f.obs->UpdateRoute("r2", RouteOf("r2", {"10.0.0.1"}));
  EXPECT_FALSE(f.obs->Routes().Watched("r2"));
}

// Two rounds of a game route: the held entry straggles past the soft wait
// and its answer is filed by the next tick with the first round's time. The
// lag judgement gets each pass's own time, not the end of its round.
TEST(RouteObserver, TickFilesLateResultsWithTheirRoundsTime) {
  // Shared pointers captured by value, so the hook copies inside the observer keep them alive on
  // their own.
  auto stored = std::make_shared<std::atomic<int>>(0);
  auto judged = std::make_shared<std::vector<runtime::MonoTime>>();
  ObserverFixture f([stored, judged](ObserverHooks& h) {
    h.after_result = [stored](const RouteProbeTarget&) { (*stored)++; };
    h.should_replace_route = [judged](const std::string&, runtime::MonoTime tick) {
      judged->push_back(tick);
      return false;
    };
  });
  const std::string key = "r1-ipv4-udp";
  const runtime::MonoTime first_tick = f.clock.Now();
  // The last flag holds the probe at the peer until Release, which makes this entry the straggler.
  f.peer->Set("10.0.0.2", Script{25ms, false, true});
  f.obs->StartWatching(key, RouteOf(key, {"10.0.0.1"}), true, Id(1));
  f.obs->Routes().NotifyDataActivity(key, 10, 20, 0);
  int64_t first_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(f.clock.Wall().time_since_epoch()).count();
  f.obs->SchedulePass();
  // The fast entry's result is stored before the clock reaches the soft wait.
  ASSERT_TRUE(Eventually([&] { return f.peer->Held() == 1 && *stored == 1 && f.clock.PendingTimers() >= 2; }));
  // The timers must be armed before the clock moves, or they would count from the later time and
  // the tick would not return here.
  f.clock.Advance(450ms);
  auto a = f.obs->Routes().Activity(key);
  // The tick returned at the soft wait; the held probe and its collector
  // are still out.
  ASSERT_TRUE(Eventually([&] {
    std::shared_lock lock(a->Mutex);
    return !a->ProbeInFlight;
  }));
  {
    std::shared_lock lock(a->Mutex);
    EXPECT_EQ(a->Straggling.size(), 1u);
    EXPECT_EQ(a->ProbedSlots.size(), 1u);
  }
  f.peer->Release("10.0.0.2");
  // The released answer moves from Straggling to LateProbes and waits there, since the tick that
  // sent it is already over.
  ASSERT_TRUE(Eventually([&] {
    std::shared_lock lock(a->Mutex);
    return a->LateProbes.size() == 1 && a->Straggling.empty();
  }));
  f.peer->Set("10.0.0.2", Script{25ms});
  // Brings the time since the first tick to exactly 500 ms, the value the last chart time and the
  // second judged tick are checked against.
  f.clock.Advance(50ms);
  f.Pass();
  std::lock_guard lock(f.mu);
  // The first round files its fast entry, then the second tick files the late batch before its own
  // round. That gives three filings, the first two with the first round's time.
  ASSERT_EQ(f.chartTimes.size(), 3u);
  EXPECT_EQ(f.chartTimes[0], first_ms);
  EXPECT_EQ(f.chartTimes[1], first_ms);
  EXPECT_EQ(f.chartTimes[2], first_ms + 500);
  std::shared_lock alock(a->Mutex);
  // The history goes by interface and path. The late answer comes first with the older time, so
  // the samples stay in time order.
  const auto& h = a->PathProbeHistory.at("wlan0|10.0.0.2->10.0.0.9");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Latency, 25);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(h[0].Timestamp.wall.time_since_epoch()).count(),
            first_ms);
  // Late results get no event of their own: two ticks, two events, and the first shows just the
  // entry that had answered by then.
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].Upload, 10);
  EXPECT_EQ(f.events[0].Connections, 1);
  EXPECT_EQ(f.events[0].Slots.size(), 1u);
  EXPECT_EQ(*judged, (std::vector<runtime::MonoTime>{first_tick, first_tick + 500ms}));
}

// A target that never answers walks lanes 0..7 over eight rounds and is
// left out of the ninth.
TEST(RouteObserver, LanesOfAStraggler) {
  ObserverFixture f;
  const std::string key = "r1-ipv4-udp";
  f.peer->Set("10.0.0.1", Script{10ms, true, true});
  {
    std::lock_guard lock(f.mu);
    f.targets = {To("10.0.0.1", 0)};
  }
  f.obs->StartWatching(key, RouteOf(key, {"10.0.0.1"}), true, Id(1));
  // Rounds 270 ms apart: all eight are still out when the ninth starts.
  {
    // The shorter interval shortens the round's soft wait as well, so a step of 270 ms is enough
    // to end each round.
    auto a = f.obs->Routes().Activity(key);
    std::unique_lock lock(a->Mutex);
    a->ProbeInterval = 300ms;
  }
  RoundTime at{f.clock.Now(), f.clock.Wall()};
  for (int round = 1; round <= 8; round++) {
    // The round blocks on the fake clock, so it runs on its own thread while this one waits for
    // the new probe to reach the peer and then moves the clock.
    std::thread t([&] { EXPECT_TRUE(f.obs->probeWatchedRelayRoutes(key, at).empty()); });
    ASSERT_TRUE(Eventually([&] { return f.peer->Held() == round; }));
    f.clock.Advance(270ms);
    t.join();
  }
  // With its lanes used up the target is dropped, so the round has nothing to wait for and can be
  // called on the test's own thread without moving the clock.
  EXPECT_EQ(f.obs->probeWatchedRelayRoutes(key, at).size(), 0u);
  EXPECT_EQ(f.peer->Held(), 8);
  EXPECT_EQ(f.peer->Made(), 8);
  auto a = f.obs->Routes().Activity(key);
  std::shared_lock lock(a->Mutex);
  EXPECT_EQ(a->Straggling.size(), 8u);
  // The number after # is the lane, so the eighth probe of the target sits on lane 7.
  EXPECT_EQ(a->Straggling.count("eth0|udp|0|10.0.0.1#7"), 1u);
}

// Calls the judgement directly with its own activity record and hand-made times. A leg is an
// interface with a network and a path, and it is dead once it has failed for 30 s without an
// answer between, the 30th second included.
TEST(RouteObserver, DeadLegs) {
  ObserverFixture f;
  RouteActivity a;
  auto failed = [](std::string iface, std::string path) {
    ProbedRouteSlot s;
    s.Iface = std::move(iface);
    s.PathKey = std::move(path);
    s.Network = "udp";
    s.PacketLoss = 100;
    return s;
  };
  auto ok = [&](std::string iface, std::string path) {
    auto s = failed(std::move(iface), std::move(path));
    s.PacketLoss = 0;
    s.Latency = 20;
    return s;
  };
  runtime::MonoTime t0 = f.clock.Now();
  EXPECT_TRUE(f.obs->deadLegIfaces(a, {failed("eth0", "P")}, t0).empty());
  EXPECT_TRUE(f.obs->deadLegIfaces(a, {failed("eth0", "P")}, t0 + 29s).empty());
  EXPECT_EQ(f.obs->deadLegIfaces(a, {failed("eth0", "P")}, t0 + 30s), (std::vector<std::string>{"eth0"}));
  // Answered once: the clock restarts.
  f.obs->deadLegIfaces(a, {ok("eth0", "P")}, t0 + 31s);
  // Counted from t0 this failure would be 32 s old and the leg dead; the answer at 31 s makes it a
  // new one.
  EXPECT_TRUE(f.obs->deadLegIfaces(a, {failed("eth0", "P")}, t0 + 32s).empty());
  // Answered then failed in one call: the failure starts now.
  f.obs->deadLegIfaces(a, {failed("wlan0", "Q")}, t0);
  // The failure noted at t0 would be 40 s old by now, so an empty answer proves that the success
  // in the same call cleared it.
  EXPECT_TRUE(f.obs->deadLegIfaces(a, {ok("wlan0", "Q"), failed("wlan0", "Q")}, t0 + 40s).empty());
  // A straggling leg keeps its clock through a round that did not probe
  // it; an unprobed, unstraggling one loses it.
  a.DeadSince.clear();
  f.obs->deadLegIfaces(a, {failed("eth0", "P"), failed("wlan0", "Q")}, t0);
  // The leg is recognised by the value; the key merely names the lane, so any text will do here.
  a.Straggling["lane"] = "eth0|udp|P";
  f.obs->deadLegIfaces(a, {}, t0 + 10s);
  a.Straggling.clear();
  // eth0 has kept its start at t0 and reaches 30 s. wlan0 lost its start in the empty round at 10
  // s, so its failure begins only now.
  EXPECT_EQ(f.obs->deadLegIfaces(a, {failed("eth0", "P"), failed("wlan0", "Q")}, t0 + 30s),
            (std::vector<std::string>{"eth0"}));
}

// An exploration's slots join the probed-slot list for 30 s, except legs
// the route's own round already has.
TEST(RouteObserver, ExplorationAndTheSlotList) {
  ObserverFixture f([](ObserverHooks& h) {
    h.explore_targets = [](const std::string&) {
      // The first target is the same leg as one in the route's own round, the second is new. So
      // the list grows from two slots to three, and slot 1000 is the one left out.
      std::vector<RouteProbeTarget> ts = {To("10.0.0.1", 1000), To("10.0.0.7", 1001)};
      for (auto& t : ts) t.alt = true;
      return ts;
    };
  });
  const std::string key = "r1-ipv4-udp";
  f.obs->StartWatching(key, RouteOf(key, {"10.0.0.1"}), false, Id(1));
  f.Pass();
  f.obs->exploreRelay(key);
  auto slots = f.obs->Reports().collectProbedSlots();
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[2].Slot, 1001);
  EXPECT_TRUE(slots[2].Alt);
  // Qualities are kept per leg: the leg probed by both the round and the exploration counts once.
  EXPECT_EQ(f.obs->Quality().Size(), 3u);
  f.clock.Advance(30s);
  // The explored slot has expired, while the route's own two stay although they are just as old.
  EXPECT_EQ(f.obs->Reports().collectProbedSlots().size(), 2u);
  // The snapshot is kept for a second while nothing changes.
  auto snap = f.obs->Reports().ProbedSlotsSnapshot();
  EXPECT_EQ(f.obs->Reports().ProbedSlotsSnapshot(), snap);
}

TEST(RouteObserver, WorstSeriesOfAPath) {
  auto series = [](std::initializer_list<int32_t> scores) {
    std::deque<ProbeHistorySample> d;
    for (int32_t sc : scores) d.push_back({{}, 10, 0, 0, sc, "udp", ""});
    return d;
  };
  // The two interface series of P compete, and wlan0's is the worse, ending at 40 against 60. The
  // bare "P" must not win with its zero scores, and "wlan0|XP" must not match just because it ends
  // in P.
  std::map<std::string, std::deque<ProbeHistorySample>> h = {
      {"P", series({0, 0})}, {"eth0|P", series({80, 60})}, {"wlan0|P", series({70, 40})},
      {"wlan0|XP", series({5})}, {"eth0|Q", series({1})}};
  auto w = worstSeriesForPath(h, "P");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].Score, 40);
  EXPECT_TRUE(worstSeriesForPath(h, "").empty());
  EXPECT_TRUE(worstSeriesForPath(h, "R").empty());
}

TEST(RouteObserver, FetchIntervals) {
  auto slot = [](float latency, float loss, int32_t score) {
    ProbedRouteSlot s;
    s.Latency = latency;
    s.PacketLoss = loss;
    s.Score = score;
    return s;
  };
  // In order: one score of 25 is enough; two of four slots losing 20 % make half; one of four does
  // not. A score of 0 lies outside 1..29 and 10 % loss is under the limit, so the fourth case
  // stays at 45 s, as does an empty list.
  struct Case {
    std::vector<ProbedRouteSlot> slots;
    runtime::Duration want;
  } cases[] = {
      {{slot(30, 0, 35), slot(40, 0, 25)}, 20s},
      {{slot(30, 20, 60), slot(30, 20, 60), slot(30, 0, 60), slot(30, 0, 60)}, 20s},
      {{slot(30, 20, 60), slot(30, 0, 60), slot(30, 0, 60), slot(30, 0, 60)}, 45s},
      {{slot(0, 10, 0)}, 45s},
      {{}, 45s},
  };
  for (const auto& c : cases) EXPECT_EQ(fetchIntervalOf(c.slots), c.want);
}

TEST(RouteObserver, SnapshotsAndUserSideLag) {
  std::vector<ProbeHistorySample> h;
  // A latency of 0 is a lost probe: four of ten give 40 % loss. The mean covers the six answers,
  // 105 / 6 = 17.5, and the jitter compares each answer with the previous one across the gaps, 60
  // / 5 = 12.
  for (float v : {10.f, 0.f, 20.f, 0.f, 15.f, 0.f, 30.f, 0.f, 10.f, 20.f}) h.push_back({{}, v, 0, 0, 0, "", ""});
  auto s = snapshotFromProbeHistory(h);
  EXPECT_EQ(s.Samples, 10);
  EXPECT_FLOAT_EQ(s.PacketLoss, 40);
  EXPECT_FLOAT_EQ(s.AvgLatency, 17.5f);
  EXPECT_FLOAT_EQ(s.Jitter, (10 + 5 + 15 + 20 + 10) / 5.f);
  EXPECT_EQ(snapshotFromProbeHistory({}).Samples, 0);
  EXPECT_FLOAT_EQ(snapshotFromProbeHistory({{{}, 0, 0, 0, 0, "", ""}}).PacketLoss, 100);

  // Three of eight pings are lost and the answered ones take 100 ms, so eth0's internet is poor
  // but near the 110 ms of the first path below.
  std::vector<float> pings = {100, 0, 100, 0, 100, 0, 100, 100};
  ObserverFixture f([&](ObserverHooks& h) {
    h.iface_pings = [&](std::string_view iface) { return iface == "eth0" ? pings : std::vector<float>{}; };
    h.all_pings = [] { return std::vector<std::vector<float>>{{20, 20, 20, 20, 20, 20}}; };
  });
  // A poor path beside a poor internet of the same latency.
  EXPECT_TRUE(f.obs->Lag().userSideLagLikely(40, 12, "eth0", 110, 5, 10));
  // Differs from the call above in the second argument alone, and that turns the verdict.
  EXPECT_FALSE(f.obs->Lag().userSideLagLikely(40, 2, "eth0", 110, 5, 10));
  // Other interfaces fall back to all interfaces, whose internet is fine.
  EXPECT_FALSE(f.obs->Lag().userSideLagLikely(40, 12, "wlan0", 110, 5, 10));
  // Far from the internet's latency, but both lossy.
  EXPECT_TRUE(f.obs->Lag().userSideLagLikely(40, 12, "eth0", 300, 5, 10));
  // With no loss on the path and a latency far from the internet's, nothing ties the two together.
  EXPECT_FALSE(f.obs->Lag().userSideLagLikely(40, 12, "eth0", 300, 5, 0));
}

TEST(RouteObserver, StatusResolvesRelayNodes) {
  auto node = std::make_shared<data::Node>();
  node->set_id("relay7");
  node->set_name("Frankfurt 7");
  node->set_country("DE");
  (*node->mutable_city())["en"] = "Frankfurt";
  node->add_additional_ips("192.0.2.7");
  ObserverFixture f([&](ObserverHooks& h) {
    h.nodes = [node] { return std::vector<std::shared_ptr<const data::Node>>{node}; };
  });
  auto by_addr = std::make_shared<data::RelayRoute>(*RouteOf("x-ipv4-udp", {"192.0.2.7"}));
  // The blanks around the address must not stop it from matching the node's additional address.
  by_addr->set_addr(" 192.0.2.7 ");
  f.obs->StartWatching("x-ipv4-udp", by_addr, false, Id(1));
  f.obs->StartWatching("relay7-ipv4-tcp", RouteOf("relay7-ipv4-tcp", {}), false, Id(2));
  f.obs->StartWatching("relay9-ipv6-tcp", RouteOf("relay9-ipv6-tcp", {}), false, Id(3));
  auto status = f.obs->Reports().GetMonitoringData();
  EXPECT_EQ(status.TotalRoutes, 3);
  std::map<std::string, adapter::RouteMonitoringData> by;
  // Keyed by tag, so the checks do not depend on the order of the routes in the status.
  for (auto& r : status.Routes) by[r.RouteTag] = r;
  // The node is found by address here, not by tag: "x" is no node's id. The relay7 route has no
  // address and is resolved from the part of its tag before "-ipv4-tcp".
  EXPECT_EQ(by["x-ipv4-udp"].NodeId, "relay7");
  EXPECT_EQ(by["x-ipv4-udp"].NodeRoutes, 1);
  EXPECT_EQ(by["relay7-ipv4-tcp"].City, "Frankfurt");
  EXPECT_EQ(by["relay7-ipv4-tcp"].NodeName, "Frankfurt 7");
  // No node has this id, so the id still comes from the tag and the country stays empty.
  EXPECT_EQ(by["relay9-ipv6-tcp"].NodeId, "relay9");
  EXPECT_EQ(by["relay9-ipv6-tcp"].Status, "WATCHING");
  EXPECT_EQ(by["relay9-ipv6-tcp"].Connections, 1);
  EXPECT_EQ(by["relay9-ipv6-tcp"].Country, "");
}

// Without real-time optimisation a tick probes, files, emits and refreshes
// the lag context, and never repairs or switches.
TEST(RouteObserver, RealtimeOptimisationOff) {
  for (bool on : {false, true}) {
    ObserverFixture f([&](ObserverHooks& h) { h.realtime_optimization = [on] { return on; }; });
    const std::string key = "r1-ipv4-udp";
    f.peer->Set("10.0.0.1", Script{10ms, true});
    f.obs->StartWatching(key, RouteOf(key, {"10.0.0.1"}), true, Id(1));
    // The passes run from 0 to 30.5 s, just past the 30 s after which the failing entry counts as
    // dead, so a repair can come in the last two. No traffic is reported, yet each pass has to
    // tick: the route is not slowed to the idle interval.
    for (int i = 0; i < 62; i++) {
      f.Pass();
      f.clock.Advance(500ms);
    }
    EXPECT_EQ(f.events.size(), 62u);
    EXPECT_EQ(f.switches.load(), on ? 62 : 0);
    EXPECT_EQ(f.repairs.load() > 0, on);
  }
}

TEST(RouteObserver, MonitoringLoopRunsOnTheClock) {
  ObserverFixture f;
  const std::string key = "r1-ipv4-udp";
  f.obs->StartWatching(key, RouteOf(key, {"10.0.0.1"}), true, Id(1));
  f.obs->StartMonitoring(500ms);
  // A second start must not add a second loop; the later check for exactly one running task would
  // catch it.
  f.obs->StartMonitoring(500ms);
  ASSERT_TRUE(Eventually([&] { return f.clock.PendingTimers() >= 1; }));
  // The first tick comes one period after the start, not at once, so the generation equals the
  // number of periods passed.
  for (uint64_t i = 1; i <= 3; i++) {
    f.clock.Advance(500ms);
    // The loop itself counts as a running task: wait for the tick alone.
    ASSERT_TRUE(Eventually([&] {
      auto a = f.obs->Routes().Activity(key);
      std::shared_lock lock(a->Mutex);
      return a->ProbeGeneration == i && !a->ProbeInFlight && !a->LagWorkInFlight;
    }));
  }
  EXPECT_GT(f.obs->Pool().Keys().size(), 0u);
  ASSERT_TRUE(Eventually([&] { return f.obs->RunningTasks() == 1; }));
  // Stopping closes the pools at once but leaves the route watched. The loop gets one more period
  // to end, and that period must not bring a fourth tick.
  f.obs->StopMonitoring();
  EXPECT_TRUE(f.obs->Pool().Keys().empty());
  f.clock.Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return f.obs->RunningTasks() == 0; }));
  EXPECT_EQ(f.Generation(key), 3u);
}

// Connections of one route starting and stopping from many tasks: a route
// is watched exactly while a connection is on it.
TEST(RouteObserver, WatchAndUnwatchRace) {
  ObserverFixture f;
  const std::string key = "r1-ipv4-udp";
  auto route = RouteOf(key, {"10.0.0.1"});
  for (int round = 0; round < 50; round++) {
    // This connection keeps the route watched at the start, but its stop races with the others, so
    // the route may be dropped and watched anew within a round.
    f.obs->StartWatching(key, route, false, Id(0));
    std::vector<std::thread> ts;
    for (uint8_t i = 1; i <= 4; i++) {
      ts.emplace_back([&, i] {
        f.obs->StartWatching(key, route, i % 2 == 0, Id(i));
        f.obs->Routes().NotifyDataActivity(key, i, i, 1);
        if (i != 4) f.obs->StopWatching(key, Id(i));
      });
    }
    std::thread stopper([&] { f.obs->StopWatching(key, Id(0)); });
    // Reads the reports while routes come and go; the results are ignored, as the point is to run
    // both at the same time.
    std::thread reader([&] {
      f.obs->Reports().GetMonitoringData();
      f.obs->Reports().collectProbedSlots();
    });
    for (auto& t : ts) t.join();
    stopper.join();
    reader.join();
    // Whatever the order, Id(4) is the one connection left. Its even number made it a game
    // connection, hence the 500 ms.
    ASSERT_TRUE(f.obs->Routes().Watched(key));
    ASSERT_NE(f.obs->Routes().Activity(key), nullptr);
    ASSERT_EQ(f.obs->Routes().GetRouteConnections(key), 1);
    EXPECT_EQ(f.Interval(key), 500ms);
    f.obs->StopWatching(key, Id(4));
    ASSERT_FALSE(f.obs->Routes().Watched(key));
  }
}

}  // namespace
}  // namespace velkor::coordinator::observer
