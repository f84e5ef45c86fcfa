/*
 * Drives the chart store through its public calls and then reads its maps directly. The fixture
 * gives the store a fake clock and hooks that write into test fields, so a test sets the profiles
 * of a tag, feeds probes, legs or byte counts, and checks both the stored state and what the hooks
 * received. The store's calls take its mutex themselves, so the tests lock it only around direct
 * reads and let it go before the next call. Plain tests beside the fixture cover the helpers that
 * normalize networks, collect profile ids, choose a connection's legs and match legs to series.
 */
#include "coordinator/charts/store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "coordinator/charts/series.h"
#include "coordinator/charts/testing.h"

namespace velkor::coordinator::charts {
namespace {

using namespace testing;

// Each test gets its own store. The hooks capture the fixture and write to its fields, and the two
// lock flags start true and can only drop to false, so they mean something only once a test has
// shown that the hook ran.
struct StoreFixture : ::testing::Test {
  runtime::FakeClock clock;
  std::map<std::string, std::vector<std::string>> profiles_of_tag;
  std::vector<std::map<std::string, ProbedRouteSlot>> recorded;
  std::vector<std::pair<std::string, int64_t>> route_changes;
  bool recorder_saw_lock_free = true;
  bool route_change_under_lock = true;
  std::unique_ptr<RouteChartStore> store;

  void SetUp() override {
    StoreHooks hooks;
    hooks.profile_ids_for_route_tag = [this](std::string_view tag) { return profiles_of_tag[std::string(tag)]; };
    hooks.record_stats_probes = [this](std::string_view, const std::vector<std::string>&,
                                       const std::map<std::string, ProbedRouteSlot>& slots, int64_t) {
      // The recorder takes the store mutex itself.
      if (store->mu.try_lock()) {
        store->mu.unlock();
      } else {
        recorder_saw_lock_free = false;
      }
      recorded.push_back(slots);
    };
    // The probe for the lock runs on a second thread because the calling thread is expected to
    // hold the mutex, and a try_lock by the owner of a plain mutex is undefined. The join makes
    // the result readable here and ends the probe before the hook returns.
    hooks.route_changed = [this](std::string_view profile, int64_t n) {
      bool free = false;
      std::thread([&] {
        if (store->mu.try_lock()) {
          free = true;
          store->mu.unlock();
        }
      }).join();
      if (free) route_change_under_lock = false;
      route_changes.emplace_back(std::string(profile), n);
    };
    hooks.unified_routes = [](std::string_view profile) { return profile == "unified"; };
    store = std::make_unique<RouteChartStore>(clock, std::move(hooks));
  }
  int64_t Now() { return WallMs(clock); }
  // Takes no lock: the caller holds store->mu for as long as it uses the pointer, which points
  // into the store's own map. It uses find instead of operator[], so that looking for a missing
  // series does not create one and spoil a later check.
  const RouteChartSeries* Series(const std::string& tag, const std::string& key) {
    auto t = store->routes.find(tag);
    if (t == store->routes.end()) return nullptr;
    auto s = t->second.find(key);
    return s == t->second.end() ? nullptr : &s->second;
  }
};

// Nine probes shrink to three slots. Names are trimmed and networks normalized before the key is
// built, so " eth0 " with "udp", "eth0" with "UDP" and "eth0" with "x" all land on
// eth0::udp::a->b. There the answered 50 ms beats both the zero latency and the 40 ms that carries
// 100 % loss.
TEST_F(StoreFixture, ProbeReductionKeepsOneSlotPerPath) {
  profiles_of_tag["r1"] = {"p1"};
  int64_t at = Now();
  store->IngestRouteChartProbes("r1",
                                {
                                    Probe(" eth0 ", "udp", "a->b", 0),          // lost
                                    Probe("eth0", "UDP", " a->b ", 50),         // answered beats lost
                                    Probe("eth0", "x", "a->b", 40, 100),        // loss 100 counts as lost
                                    Probe("eth0", " TCP ", "a->b", 30),
                                    Probe("eth0", "tcp", "a->b", 20),           // lower latency wins
                                    Probe("eth0", "tcp", "a->b", 20),           // equal: the first stays
                                    Probe("wlan0", "udp", "c", 70, 100),        // alone: a lost sample
                                    Probe("", "udp", "c", 10),                  // no interface: skipped
                                    Probe("eth0", "udp", "  ", 10),             // no path: skipped
                                },
                                at);
  // One batch makes one recorder call. This has to hold before the lock flag below is worth
  // reading, since the flag is also true when the recorder was never called.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorder_saw_lock_free);
  ASSERT_EQ(recorded[0].size(), 3u);
  EXPECT_EQ(recorded[0].at("eth0::udp::a->b").Latency, 50);
  EXPECT_EQ(recorded[0].at("eth0::tcp::a->b").Latency, 20);
  EXPECT_EQ(recorded[0].at("eth0::tcp::a->b").Network, "tcp");
  std::lock_guard lock(store->mu);
  auto* udp = Series("r1", "eth0::udp::a->b");
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(udp->iface, "eth0");
  EXPECT_EQ(udp->pathKey, "a->b");
  EXPECT_EQ(udp->lat.Stats(0, at).max, 50);
  auto* lost = Series("r1", "wlan0::udp::c");
  ASSERT_NE(lost, nullptr);
  // A lost probe with no answered rival on its path still becomes a sample, and as the only one it
  // puts the loss at 100.
  EXPECT_EQ(lost->lat.Stats(0, at).loss, 100);
  EXPECT_EQ(store->tags["p1"]["r1"], at);
}

// A batch whose slots are all unusable still proves that the tag was probed, so r1 gets an empty
// series map and a time stamp under both profiles. An empty tag or a batch with no slots at all
// leaves nothing behind.
TEST_F(StoreFixture, BatchWithoutUsableSlotsStillStampsTheTag) {
  profiles_of_tag["r1"] = {"p1", "p2"};
  store->IngestRouteChartProbes("r1", {Probe("", "udp", "a", 10), Probe("eth0", "udp", "", 10)}, 1234);
  store->IngestRouteChartProbes("", {Probe("eth0", "udp", "a", 10)}, 1234);
  store->IngestRouteChartProbes("r2", {}, 1234);
  std::lock_guard lock(store->mu);
  // The size is checked before operator[] is used on the map, because that operator would add a
  // missing tag itself.
  ASSERT_EQ(store->routes.size(), 1u);
  EXPECT_TRUE(store->routes["r1"].empty());
  EXPECT_EQ(store->tags["p1"]["r1"], 1234);
  EXPECT_EQ(store->tags["p2"]["r1"], 1234);
}

// A store made by someone else keeps its own hooks and gains the missing ones.
TEST(StoreHooksFill, KeepsItsOwnAndGainsTheRest) {
  runtime::FakeClock clock;
  std::vector<std::string> calls;
  StoreHooks own;
  own.route_changed = [&](std::string_view, int64_t) { calls.push_back("own"); };
  RouteChartStore store(clock, own);
  StoreHooks more;
  more.route_changed = [&](std::string_view, int64_t) { calls.push_back("more"); };
  more.trace_sample = [&](ConnTrace&, int64_t, uint32_t, float) { calls.push_back("trace"); };
  // Both sides set route_changed, so the store's own must win; only the second sets trace_sample,
  // so that one must be taken over.
  store.FillHooks(more);
  ConnTrace t;
  store.Hooks().route_changed("p1", 1);
  store.Hooks().trace_sample(t, 0, 0, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"own", "trace"}));
  // A hook that neither side sets stays empty, so code that calls one has to test it first.
  EXPECT_FALSE(store.Hooks().actual_ping);
}

// Ids are compared after trimming, so "p1" and " p1 " count once, and blank ids drop out. Tags
// match exactly: p2 is tracked under "r2" and "R1", and neither is "r1". The result keeps the
// order of the first visits.
TEST(ProfileIDsForRouteTag, DistinctTrimmedNonEmpty) {
  std::vector<std::pair<std::string, std::string>> tracked = {
      {"p1", "r1"}, {" p1 ", "r1"}, {"", "r1"}, {"  ", "r1"}, {"p2", "r2"}, {"p3", "r1"}, {"p2", "R1"}};
  auto each = [&](const TrackedRouteVisitor& visit) {
    for (auto& [p, t] : tracked) visit(p, t);
  };
  EXPECT_EQ(ProfileIDsForRouteTag("r1", each), (std::vector<std::string>{"p1", "p3"}));
  EXPECT_TRUE(ProfileIDsForRouteTag("", each).empty());
  // An empty enumerator gives an empty list and is not called.
  EXPECT_TRUE(ProfileIDsForRouteTag("r1", {}).empty());
}

// Outer white space and case are ignored, then exactly "tcp" stays and anything else becomes
// "udp". So "tcp6" and "t cp", whose space is inside, both end as udp.
TEST(ChartNetwork, Normalizes) {
  std::pair<const char*, const char*> cases[] = {{" TCP ", "tcp"}, {"tcp", "tcp"}, {"Tcp\t", "tcp"},
                                                 {"", "udp"},      {"udp", "udp"}, {"tcp6", "udp"},
                                                 {"t cp", "udp"}};
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeChartNetwork(in), want) << in;
}

// Follows two connections of one profile from the first report to the close. A report without a
// profile or with a zero connection id must leave no trace.
TEST_F(StoreFixture, RelaySessionLegs) {
  store->SetRelaySessionLegs("", "r1", Conn(1), std::vector{Leg("eth0", "udp", "a")});
  store->SetRelaySessionLegs("p1", "r1", ConnID{}, std::vector{Leg("eth0", "udp", "a")});
  {
    std::lock_guard lock(store->mu);
    EXPECT_TRUE(store->live.empty());
    EXPECT_TRUE(store->slots.empty());
  }
  store->SetRelaySessionLegs("p1", "r1", Conn(1), std::vector{Leg("eth0", "udp", "a")});
  // An empty list is a report of a connection without legs and keeps it live; std::nullopt, used
  // further down, ends the connection.
  store->SetRelaySessionLegs("p1", "r1", Conn(2), std::vector<adapter::RelayLeg>{});
  {
    std::lock_guard lock(store->mu);
    ASSERT_EQ(store->live["p1"].size(), 2u);
    EXPECT_TRUE(store->live["p1"][Conn(2)].legs.empty());
    EXPECT_EQ(store->live["p1"][Conn(1)].at, Now());
  }
  // A path swap is counted through the route-change hook under the lock.
  store->SetRelaySessionLegs("p1", "r1", Conn(1), std::vector{Leg("eth0", "udp", "b")});
  // The first report of path "a" is not a change. Only the move of the same connection from "a" to
  // "b" counts, hence exactly one call with 1.
  ASSERT_EQ(route_changes.size(), 1u);
  EXPECT_EQ(route_changes[0], std::make_pair(std::string("p1"), int64_t{1}));
  EXPECT_TRUE(route_change_under_lock);

  // The clock moves so that the close time differs from the time of the last report.
  clock.Advance(std::chrono::seconds(1));
  store->SetRelaySessionLegs("p1", "r1", Conn(1), std::nullopt);
  store->SetRelaySessionLegs("p1", "r1", Conn(2), std::nullopt);
  std::lock_guard lock(store->mu);
  // Closing the last connection removes the profile's entry too, not just the connection inside
  // it.
  EXPECT_EQ(store->live.count("p1"), 0u);
  // The slot history outlives the live entry: the slot is emptied, while its closing event still
  // names the path it had.
  ConnSlots& cs = store->slots["p1"][Conn(1)];
  EXPECT_TRUE(cs.slots[0].pathKey.empty());
  EXPECT_EQ(cs.events.back().kind, slotClose);
  EXPECT_EQ(cs.events.back().pathKey, "b");
  EXPECT_EQ(cs.trace.closedAt, Now());
}

TEST_F(StoreFixture, LegCountersAndTrafficSampling) {
  auto [up, down] = store->RelayLegCounters("p1", "eth0");
  auto [up2, down2] = store->RelayLegCounters("p1", "wlan0");
  up(1'000);
  down(4'000);
  int64_t t = Now();
  // The first sample has nothing to compare with, so the bytes counted before it never show up as
  // a rate.
  store->SampleTraffic(t);  // baseline only
  {
    std::lock_guard lock(store->mu);
    EXPECT_TRUE(store->traffic["p1"].perIface.empty());
    EXPECT_EQ(store->traffic["p1"].all.lastSampleAt, 0);
  }
  up(500);
  down(2'000);
  // Rates are per second: 2,000 bytes down in 500 ms give 4,000, and 500 bytes up give 1,000.
  store->SampleTraffic(t + 500);
  {
    std::lock_guard lock(store->mu);
    auto& tr = store->traffic["p1"];
    ASSERT_EQ(tr.perIface.size(), 1u);  // wlan0 never moved
    EXPECT_EQ(tr.perIface["eth0"].liveDown, 4'000);
    EXPECT_EQ(tr.perIface["eth0"].liveUp, 1'000);
    EXPECT_EQ(tr.all.liveDown, 4'000);
  }
  // A clock that steps back records nothing and starts a new baseline.
  down(1'000);
  // The 1,000 bytes counted before this sample go into the new baseline. Only the next 1,000
  // count, over the 1,000 ms that follow, so the rate is 1,000; had the earlier bytes been kept it
  // would be 2,000.
  store->SampleTraffic(t);
  down(1'000);
  store->SampleTraffic(t + 1'000);
  std::lock_guard lock(store->mu);
  EXPECT_EQ(store->traffic["p1"].perIface["eth0"].lastSampleAt, t + 1'000);
  EXPECT_EQ(store->traffic["p1"].perIface["eth0"].liveDown, 1'000);
}

TEST_F(StoreFixture, CountersOutliveClearedProfile) {
  auto [up, down] = store->RelayLegCounters("p1", "eth0");
  store->ClearProfileRouteChartHistory("p1");
  up(10);  // the meter is shared by the functions: no freed memory is written
  down(10);
  auto [up2, down2] = store->RelayLegCounters("p1", "eth0");
  up2(1);
  std::lock_guard lock(store->mu);
  // The value is 1 and not 11: after the clear a new meter is made, and the old functions go on
  // counting into the detached one.
  EXPECT_EQ(store->traffic["p1"].legMeters["eth0"]->up.load(), 1);
}

// A report counts up to and including an age of 15,000 ms and is gone one millisecond later. The
// tag r1 collects legs across profiles, one from p1 and two from "unified", while the r2 leg stays
// out.
TEST_F(StoreFixture, LiveLegsForRelayTagSkipsStaleReports) {
  store->SetRelaySessionLegs("p1", "r1", Conn(1), std::vector{Leg("eth0", "udp", "a")});
  store->SetRelaySessionLegs("unified", "r1", Conn(2), std::vector{Leg("eth0", "tcp", "b"), Leg("wlan0", "udp", "c")});
  store->SetRelaySessionLegs("p1", "r2", Conn(3), std::vector{Leg("eth0", "udp", "z")});
  clock.Advance(std::chrono::milliseconds(15'000));
  auto legs = store->LiveLegsForRelayTag("r1");
  ASSERT_EQ(legs.size(), 3u);
  int unified = 0;
  for (auto& l : legs) unified += l.unified;
  // The flag follows the unified_routes hook, which is true only for the profile named "unified".
  EXPECT_EQ(unified, 2);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(store->LiveLegsForRelayTag("r1").empty());
}

TEST_F(StoreFixture, AllLiveLegsLeaveOutBackupsAndStaleReports) {
  auto backup = Leg("wlan0", "udp", "b");
  backup.Backup = true;
  store->SetRelaySessionLegs("p1", "r1", Conn(1), std::vector{Leg("eth0", "udp", "a"), backup});
  clock.Advance(std::chrono::milliseconds(1));
  store->SetRelaySessionLegs("p2", "r2", Conn(2), std::vector{Leg("eth0", "tcp", "c")});
  auto keys = [&](int64_t now) {
    std::vector<std::string> out;
    for (const auto& l : store->AllLiveLegs(now)) out.push_back(l.PathKey);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The time of the first report; the second came 1 ms later. At first + 15,000 the reports are
  // 15,000 and 14,999 ms old and both count, and one millisecond later only the second does.
  const int64_t first = store->NowMs() - 1;
  EXPECT_EQ(keys(first + 15'000), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(keys(first + 15'001), (std::vector<std::string>{"c"}));
}

// A known connection gets its own primary legs. An unknown one falls back to the connection with
// the most primary legs, and a tie goes to the lower id. With backups counted, c would have three
// legs and win, so the "34" also shows that they are left out.
TEST(SessionLegs, PicksTheConnection) {
  ConnID a = Conn(1, 0xb0), b = Conn(2, 0xa0), c = Conn(3, 0xc0);
  std::vector<TaggedLeg> legs = {
      {"r", a, Leg("eth0", "udp", "1")}, {"r", a, Leg("eth0", "udp", "2")},
      {"r", b, Leg("eth0", "udp", "3")}, {"r", b, Leg("eth0", "udp", "4")},
      {"r", c, Leg("eth0", "udp", "5")}, {"r", c, Leg("eth0", "udp", "6", true)},
      {"r", c, Leg("eth0", "udp", "7", true)},
  };
  auto paths = [](const std::vector<TaggedLeg>& v) {
    std::string s;
    for (auto& l : v) s += l.leg.PathKey;
    return s;
  };
  EXPECT_EQ(paths(SessionLegs(legs, c)), "5");     // backups ignored
  EXPECT_EQ(paths(SessionLegs(legs, a)), "12");
  EXPECT_EQ(paths(SessionLegs(legs, Conn(9))), "34");  // tie of two: "a0…" sorts before "b0…"
  EXPECT_TRUE(SessionLegs({{"r", a, Leg("eth0", "udp", "1", true)}}, a).empty());
}

RouteChartSeries MakeSeries(std::string iface, std::string network, std::string path) {
  return {std::move(iface), std::move(network), std::move(path), OverviewLatency{}};
}

// Each leg gets the key of one series on its interface, or an empty string, and no series is given
// out twice. The exact key is preferred, then the same path on another network, then what is left
// on the interface, its own network first.
TEST(LiveLegSeriesKeys, TwoPasses) {
  std::vector<RouteChartSeries> series = {
      MakeSeries("eth0", "tcp", "a"),  MakeSeries("eth0", "udp", "b"), MakeSeries("eth0", "tcp", "c"),
      MakeSeries("wlan0", "udp", "d"), MakeSeries("iface", "udp", "path"),
  };
  std::vector<RouteChartCand> cands;
  for (auto& s : series) {
    // Each candidate points into the series vector, so that vector must not grow once this loop
    // has begun.
    RouteChartCand c;
    c.key = SeriesKey(s.iface, s.network, s.pathKey);
    c.se = &s;
    c.sc = 50;
    cands.push_back(c);
  }
  struct Case {
    const char* name;
    std::vector<adapter::RelayLeg> legs;
    std::vector<std::string> want;
  } cases[] = {
      {"no legs", {}, {}},
      {"other network", {Leg("eth0", "udp", "a")}, {"eth0::tcp::a"}},
      {"same path twice: same network first in key order",
       {Leg("eth0", "udp", "b"), Leg("eth0", "udp", "b")},
       {"eth0::udp::b", "eth0::tcp::a"}},
      {"second leg takes any network when its own is gone",
       {Leg("wlan0", "udp", "d"), Leg("wlan0", "tcp", "d")},
       {"wlan0::udp::d", ""}},
      {"other interface never", {Leg("dsl", "udp", "b")}, {""}},
      {"empty names", {Leg("", "udp", "")}, {"iface::udp::path"}},
      {"fallback skips taken", {Leg("eth0", "tcp", "a"), Leg("eth0", "tcp", "x"), Leg("eth0", "tcp", "y"),
                                Leg("eth0", "tcp", "z")},
       {"eth0::tcp::a", "eth0::tcp::c", "eth0::udp::b", ""}},
  };
  // In the last case "a" matches exactly, "x" takes the other tcp series "c", "y" has only the udp
  // series "b" left, and "z" finds the interface used up.
  for (auto& c : cases) EXPECT_EQ(LiveLegSeriesKeys(cands, c.legs), c.want) << c.name;
}

// Route series are kept by tag and can serve several profiles, so clearing one profile drops its
// tags, traffic, live legs and slots but leaves the series.
TEST_F(StoreFixture, ClearKeepsRouteSeries) {
  profiles_of_tag["r1"] = {"p1"};
  store->IngestRouteChartProbes("r1", {Probe("eth0", "udp", "a", 10)}, Now());
  store->SetRelaySessionLegs("p1", "r1", Conn(1), std::vector{Leg("eth0", "udp", "a")});
  store->RelayLegCounters("p1", "eth0");
  store->ClearProfileRouteChartHistory("p1");
  std::lock_guard lock(store->mu);
  EXPECT_TRUE(store->tags.empty());
  EXPECT_TRUE(store->traffic.empty());
  EXPECT_TRUE(store->live.empty());
  EXPECT_TRUE(store->slots.empty());
  EXPECT_NE(Series("r1", "eth0::udp::a"), nullptr);
}

// Tags and series of every profile, watched or not, age out after an hour,
// so the store does not grow with every path ever probed.
TEST_F(StoreFixture, PruneDropsHistoryOlderThanAnHour) {
  profiles_of_tag["old"] = {"p1", "p2"};
  profiles_of_tag["new"] = {"p2"};
  int64_t t = Now();
  store->IngestRouteChartProbes("old", {Probe("eth0", "udp", "a", 10), Probe("eth0", "udp", "b", 10)}, t);
  store->IngestRouteChartProbes("new", {Probe("eth0", "udp", "a", 10)}, t + 1);
  store->IngestRouteChartProbes("old", {Probe("eth0", "udp", "b", 10)}, t + 600'000);
  // The samples at t are now exactly as old as the limit, which still keeps them.
  store->PruneRouteChartHistory(t + kChartHistoryAge);
  {
    std::lock_guard lock(store->mu);
    EXPECT_EQ(store->routes["old"].size(), 2u);
  }
  // One millisecond more drops path "a" of "old", last probed at t. Path "b" was probed again at t
  // + 600,000, and "new" at t + 1 is exactly at the limit, so both remain.
  store->PruneRouteChartHistory(t + kChartHistoryAge + 1);
  std::lock_guard lock(store->mu);
  EXPECT_EQ(Series("old", "eth0::udp::a"), nullptr);
  EXPECT_NE(Series("old", "eth0::udp::b"), nullptr);
  EXPECT_EQ(store->tags["p1"].count("old"), 1u);
  EXPECT_EQ(store->tags["p2"].count("new"), 1u);
  // The prune takes the mutex itself, so it is released by hand here. It must be taken again
  // afterwards, because the lock_guard above still unlocks it at the end of the test.
  store->mu.unlock();
  store->PruneRouteChartHistory(t + 600'000 + kChartHistoryAge + 1);
  store->mu.lock();
  EXPECT_TRUE(store->routes.empty());
  EXPECT_TRUE(store->tags.empty());
}

}  // namespace
}  // namespace velkor::coordinator::charts
