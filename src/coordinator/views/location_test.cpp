/*
 * Checks what LocationMonitors returns, emits and probes, using a fake clock, a fake world of
 * nodes and replaceable hooks. The fixture builds one monitor over one chart store; tests that
 * swap a hook or the store build a new monitor afterwards. Probe rounds run as background tasks,
 * so a test emits, waits for the tasks to end and then reads what the hooks recorded.
 * SumTrafficStats is checked without the fixture, on series written out by hand.
 */
#include "coordinator/views/location.h"

#include <gtest/gtest.h>

#include <thread>

#include "coordinator/views/testing.h"

namespace velkor::coordinator::views {
namespace {

using namespace testing;

struct CountingPool : ProbePool {
  std::atomic<int>* closed;
  explicit CountingPool(std::atomic<int>* c) : closed(c) {}
  void CloseAll() override { (*closed)++; }
};

struct LocationFixture : ::testing::Test {
  runtime::FakeClock clock{runtime::MonoTime(std::chrono::hours(1)),
                           runtime::WallTime(std::chrono::milliseconds(T0))};
  FakeWorld w;
  std::shared_ptr<charts::RouteChartStore> store;
  std::shared_ptr<LocationMonitors> mon;
  ViewHooks hooks;
  std::mutex mu;
  std::vector<adapter::LocationMonitor> events;
  std::atomic<int> closed{0};
  const std::string kBerlin = "DE|berlin";

  void SetUp() override {
    charts::StoreHooks sh;
    // Maps each route tag to the profile "game", which is where the Games entry of the last live
    // snapshot comes from once that profile has been added.
    sh.profile_ids_for_route_tag = [](std::string_view) { return std::vector<std::string>{"game"}; };
    store = std::make_shared<charts::RouteChartStore>(clock, sh);
    w.AddNode("entry", "1.1.1.1", "DE", "Frankfurt", false);
    w.AddNode("entry2", "1.1.1.2", "DE", "Frankfurt", false);
    w.AddNode("b1", "9.9.9.1", "DE", "Berlin");
    w.AddNode("b2", "9.9.9.2", "DE", "Berlin");
    (*w.nodes["b1"]->mutable_city())["fa"] = "برلین";
    hooks = w.Hooks(&clock);
    hooks.city_details = [](std::string_view key, std::string_view) -> std::shared_ptr<adapter::ServerCityDetails> {
      if (key != "DE|berlin") return nullptr;
      auto d = std::make_shared<adapter::ServerCityDetails>();
      d->Key = std::string(key);
      return d;
    };
    hooks.emit = [this](std::string_view name, std::any v) {
      EXPECT_EQ(name, "location-monitor");
      std::lock_guard lock(mu);
      events.push_back(std::any_cast<adapter::LocationMonitor>(v));
    };
    hooks.new_probe_pool = [this] { return std::make_unique<CountingPool>(&closed); };
    Make();
  }
  void Make() { mon = std::make_shared<LocationMonitors>(hooks, store); }
  int64_t Now() { return charts::testing::WallMs(clock); }
  // Polls with up to 3,000 real sleeps of 1 ms; the fake clock stays where it is. A failed ASSERT
  // returns from this helper alone, and the calling test runs on.
  void WaitTasks() {
    for (int i = 0; i < 3000 && mon->RunningTasks() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(mon->RunningTasks(), 0);
  }
};

TEST_F(LocationFixture, WatchersProbersAndEmission) {
  EXPECT_FALSE(mon->SetLocationMonitor("w1", kBerlin, "2m", "en", false));
  EXPECT_FALSE(mon->SetLocationMonitor("w1", "", "1m", "en", false));
  auto first = mon->SetLocationMonitor("w1", kBerlin, "1m", "en", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Range, "1m");
  EXPECT_EQ(first->Key, kBerlin);
  ASSERT_TRUE(first->Details);
  // Steps are in milliseconds and grow with the range: 60,000 / 500 is 120 latency steps for "1m",
  // and 3,600,000 / 30,000 is again 120 for "60m".
  EXPECT_EQ(first->Latency.Step, 500);
  EXPECT_EQ(first->Traffic.Step, 1'000);
  EXPECT_FALSE(first->InUse);
  EXPECT_FALSE(first->Watching);
  // Unknown location: no details, still the range, key and steps.
  auto none = mon->SetLocationMonitor("w9", "XX|nowhere", "60m", "en", false);
  EXPECT_FALSE(none->Details);
  EXPECT_EQ(none->Latency.Step, 30'000);
  // Empty key and range remove the watcher. Left in place, w9 would add its own "60m" events to
  // the counts below.
  mon->SetLocationMonitor("w9", "", "", "", false);

  mon->SetLocationMonitor("w2", kBerlin, "1m", "en", false);   // same key, lang and range
  mon->SetLocationMonitor("w3", kBerlin, "60m", "en", false);
  // w1 and w2 share one event per call, so four calls give four "1m" events and not eight. The
  // "60m" view goes out on every second call, which makes two.
  for (int call = 1; call <= 4; call++) mon->EmitLocationMonitors();
  std::map<std::string, int> per;
  for (const auto& e : events) per[e.Range]++;
  EXPECT_EQ(per["1m"], 4);
  EXPECT_EQ(per["60m"], 2);

  // Manual watchers make one prober per location; the last one going
  // closes its pool.
  mon->SetLocationMonitor("w1", kBerlin, "1m", "en", true);
  mon->SetLocationMonitor("w2", kBerlin, "1m", "en", true);
  ASSERT_TRUE(mon->ProberFor(kBerlin));
  EXPECT_TRUE(mon->SetLocationMonitor("w3", kBerlin, "1m", "en", false)->Watching);
  // w1 stays as a plain watcher and w2 still watches manually, so the pool must remain open.
  mon->SetLocationMonitor("w1", kBerlin, "1m", "en", false);
  EXPECT_EQ(closed.load(), 0);
  mon->SetLocationMonitor("w2", kBerlin, "", "en", false);
  EXPECT_FALSE(mon->ProberFor(kBerlin));
  EXPECT_EQ(closed.load(), 1);
}

TEST_F(LocationFixture, LabelsAndDigits) {
  // The last hop names the relay and the hops before it become the "Via" part. The final flag adds
  // the relay's name and number; TCP is spelled out, while the udp cases show no network.
  EXPECT_EQ(mon->PathLabel("Wi-Fi", "TCP", "1.1.1.1->9.9.9.2", "en", true),
            "Wi-Fi · Via Frankfurt · Berlin 2 · TCP");
  EXPECT_EQ(mon->PathLabel("Wi-Fi", "udp", "1.1.1.1->9.9.9.2", "en", false), "Wi-Fi · Via Frankfurt");
  EXPECT_EQ(mon->PathLabel("eth0", "udp", "9.9.9.1", "fa", false), "eth0 · مستقیم");
  EXPECT_EQ(mon->PathLabel("eth0", "udp", "1.1.1.1->5.5.5.5->9.9.9.1", "fa", true),
            "eth0 · از طریق Frankfurt ← 5.5.5.5 · برلین ۱");
  EXPECT_EQ(LocalizedNumber(12, "fa"), "\u06F1\u06F2");
  EXPECT_EQ(LocalizedNumber(12, "en"), "12");
  // One relay in the location: no instance number.
  w.nodes.erase("b2");
  EXPECT_EQ(mon->ServerInstanceName("b1", "en"), "Berlin");
  // Unknown ids differ: a missing node gives an empty name, a missing profile gives back the id
  // itself.
  EXPECT_EQ(mon->ServerInstanceName("nobody", "en"), "");
  w.AddProfile("game");
  EXPECT_EQ(mon->GameName("game", "en"), "Game game");
  EXPECT_EQ(mon->GameName("ghost", "en"), "ghost");
}

TEST_F(LocationFixture, SeriesNamesCapAndScale) {
  // max is the latency of the slowest probe and ymax the axis top expected when that series stands
  // alone: 180 rounds up to 300 and 1,900 to 3,000.
  struct Case {
    float max;
    int32_t ymax;
  } cases[] = {{180, 300}, {1'900, 3'000}};
  for (const auto& c : cases) {
    store = std::make_shared<charts::RouteChartStore>(clock);
    Make();
    int64_t now = Now();
    std::vector<charts::ProbedRouteSlot> slots;
    // eth0 to eth7 get 20 to 27 ms and eth8 gets c.max. With the two b2 probes at 20.4 and 20.6
    // there are eleven series; the fastest eight end at 25, so 26, 27 and c.max are cut.
    for (int i = 0; i < 9; i++) {
      slots.push_back(Probe("eth" + std::to_string(i), "udp", "9.9.9.1", i == 8 ? c.max : 20.f + static_cast<float>(i)));
    }
    store->IngestRouteChartProbes("b1-ipv4-udp", slots, now - 100);
    store->IngestRouteChartProbes(
        "b2-ipv4-udp", {Probe("eth0", "udp", "1.1.1.1->9.9.9.1", 20.4f), Probe("eth0", "udp", "1.1.1.2->9.9.9.1", 20.6f)},
        now - 100);
    auto m = mon->Snapshot(kBerlin, "en", 0, false, now);
    ASSERT_EQ(m.Latency.Series.size(), 8u);  // the ninth is not shown
    EXPECT_TRUE(m.InUse);
    // Two entries in one city give one name twice: the second use is "#2".
    int dup = 0;
    for (const auto& s : m.Latency.Series) dup += s.Name.find(" #2") != std::string::npos;
    EXPECT_EQ(dup, 1);
    EXPECT_EQ(m.Latency.Series[0].Name, "eth0 · Direct · Berlin 1");
    // The slowest (c.max) series is cut; the scale follows what is shown,
    // so put it in front by dropping the others.
    store->routes["b1-ipv4-udp"].clear();
    store->routes["b2-ipv4-udp"].clear();
    store->IngestRouteChartProbes("b1-ipv4-udp", {Probe("eth0", "udp", "9.9.9.1", c.max)}, now - 100);
    EXPECT_EQ(mon->Snapshot(kBerlin, "en", 0, false, now).Latency.YMax, c.ymax) << c.max;
  }
}

TEST_F(LocationFixture, ProbeRoundsLateResultsAndLiveGames) {
  w.probed = {"eth0", "wlan0"};
  // b1 has two paths and b2 falls back to one, each probed on two interfaces: (2 + 1) * 2 gives
  // the six targets below. The direct path's 0 counts as unmeasured, so the relayed one with 30
  // comes first.
  w.AddRelayRoute("b1-ipv4-udp", {FakeWorld::Path({"1.1.1.1", "9.9.9.1"}, 30), FakeWorld::Path({"9.9.9.1"}, 0)});
  std::mutex rmu;
  std::vector<std::vector<ProbeTarget>> rounds;
  std::vector<LateHandler> lates;
  hooks.observer_running = [] { return true; };
  // Here eth0 targets answer at once with 25, while wlan0 targets are handed back as late and
  // their handler is kept for the test to call. Test locals are captured by reference, so a
  // WaitTasks has to follow each emit.
  hooks.probe_round = [&](ProbePool* pool, const std::string& label, const std::vector<ProbeTarget>& targets,
                          runtime::Duration, int pings, int parallel, runtime::Duration soft, LateHandler late) {
    EXPECT_NE(pool, nullptr);
    EXPECT_EQ(label, "loc|" + kBerlin);
    EXPECT_EQ(pings, 1);
    EXPECT_EQ(parallel, 8);
    EXPECT_EQ(soft, std::chrono::milliseconds(450));
    std::lock_guard lock(rmu);
    rounds.push_back(targets);
    ProbeRoundResult r;
    for (const auto& t : targets) {
      if (t.iface == "wlan0") {
        r.late.push_back(t);
        continue;
      }
      charts::ProbedRouteSlot s = Probe(t.iface, t.network, t.pathKey, 25);
      s.Slot = t.slot;
      r.done.push_back(s);
    }
    lates.push_back(std::move(late));
    return r;
  };
  Make();
  mon->SetLocationMonitor("w", kBerlin, "1m", "en", true);
  auto targets = mon->LocationTargets(kBerlin);
  // Two relays, two interfaces, the measured path first; b2 has no relay
  // route and gets its own address.
  ASSERT_EQ(targets.size(), 6u);
  EXPECT_EQ(targets[0].pathKey, "1.1.1.1->9.9.9.1");
  EXPECT_EQ(targets[5].pathKey, "9.9.9.2");
  EXPECT_EQ(targets[5].slot, 5);

  mon->EmitLocationMonitors();
  WaitTasks();
  // The gap between rounds is 400 ms and inclusive: an emit at 399 ms starts nothing, one at 400
  // ms starts the second round.
  clock.Advance(std::chrono::milliseconds(399));
  mon->EmitLocationMonitors();  // too soon for a second round
  WaitTasks();
  clock.Advance(std::chrono::milliseconds(1));
  mon->EmitLocationMonitors();
  WaitTasks();
  {
    std::lock_guard lock(rmu);
    ASSERT_EQ(rounds.size(), 2u);
    EXPECT_EQ(rounds[0].size(), 6u);
    EXPECT_EQ(rounds[1].size(), 3u);  // wlan0's probes are still out
  }
  auto m = mon->Snapshot(kBerlin, "en", 0, false, Now());
  EXPECT_TRUE(m.Watching);
  EXPECT_EQ(m.Latency.Series.size(), 3u);
  // The late results land and free their targets.
  std::vector<charts::ProbedRouteSlot> late_slots;
  for (const auto& t : rounds[0]) {
    if (t.iface == "wlan0") late_slots.push_back(Probe(t.iface, t.network, t.pathKey, 60));
  }
  lates[0](late_slots);
  EXPECT_EQ(mon->Snapshot(kBerlin, "en", 0, false, Now()).Latency.Series.size(), 6u);
  clock.Advance(std::chrono::milliseconds(400));
  mon->EmitLocationMonitors();
  WaitTasks();
  {
    std::lock_guard lock(rmu);
    ASSERT_EQ(rounds.size(), 3u);
    EXPECT_EQ(rounds[2].size(), 6u);  // the late targets are free again
  }

  // A live game through the location: its routes, not the prober's.
  w.AddProfile("game");
  store->IngestRouteChartProbes("b2-ipv4-udp", {Probe("eth0", "udp", "1.1.1.1->9.9.9.2", 33)}, Now());
  auto live = mon->Snapshot(kBerlin, "en", 0, false, Now());
  EXPECT_TRUE(live.Watching);
  ASSERT_EQ(live.Latency.Series.size(), 1u);
  EXPECT_EQ(live.Latency.Series[0].Name, "eth0 · Via Frankfurt · Berlin 2");
  EXPECT_EQ(live.Games, std::vector<std::string>{"Game game"});
}

TEST(SumTrafficStats, PeaksLiveAndAverages) {
  adapter::OverviewTrafficChart c;
  SumTrafficStats(c);  // no series: nothing
  EXPECT_EQ(c.Stats.PeakDownload, 0);
  // Each series holds downloads, then uploads, with -1 for a slot without a sample. Slot 1 is
  // missing in both, so the averages divide by three, not four: downloads sum to 15, 30 and 50,
  // uploads to 2, 3 and 6.
  c.Series.push_back({"a", {10, -1, 30, 40}, {1, 0, 3, 4}});
  c.Series.push_back({"b", {5, -1, -1, 10}, {1, 0, 0, 2}});
  SumTrafficStats(c);
  EXPECT_EQ(c.Stats.PeakDownload, 50);
  EXPECT_EQ(c.Stats.PeakUpload, 6);
  EXPECT_EQ(c.Stats.LiveDownload, 50);
  EXPECT_EQ(c.Stats.LiveUpload, 6);
  EXPECT_EQ(c.Stats.AvgDownload, (15 + 30 + 50) / 3);
  EXPECT_EQ(c.Stats.AvgUpload, (2 + 3 + 6) / 3);
}

}  // namespace
}  // namespace velkor::coordinator::views
