/*
 * Drives the store's slot methods directly and reads the slot table and its events back. Update
 * reports legs, Feed delivers a round of probes, and Kinds turns the events into a short string,
 * so a test can state a connection's whole history. The clock is not advanced here; later times
 * are passed as explicit stamps. The store's mutex is held from SetUp to the end of each test.
 */
#include <gtest/gtest.h>

#include "coordinator/charts/store.h"
#include "coordinator/charts/testing.h"

namespace velkor::coordinator::charts {
namespace {

using namespace testing;
using Legs = std::vector<adapter::RelayLeg>;

// lock is declared after store, so it is released before the mutex it holds is destroyed; traced
// comes before store because the hook writes to it.
struct SlotsFixture : ::testing::Test {
  runtime::FakeClock clock;
  std::vector<std::tuple<uint32_t, float>> traced;
  std::unique_ptr<RouteChartStore> store;
  std::unique_lock<std::mutex> lock;

  void SetUp() override {
    StoreHooks hooks;
    hooks.trace_sample = [this](ConnTrace&, int64_t, uint32_t slot, float v) { traced.emplace_back(slot, v); };
    store = std::make_unique<RouteChartStore>(clock, std::move(hooks));
    lock = std::unique_lock(store->mu);
  }
  int64_t Now() { return WallMs(clock); }
  int Update(const Legs& legs, ConnID conn = Conn(1), int64_t at = 0) {
    return store->UpdateSlotsLocked("p1", "r1", legs, at ? at : Now(), conn);
  }
  // Creates an empty entry for an unknown connection, so it can't show that one is absent; the
  // pruning test counts keys instead.
  ConnSlots& Slots(ConnID conn = Conn(1)) { return store->slots["p1"][conn]; }
  // Each event becomes its slot number and a letter, so 0o0s is an open and then a swap of slot 0.
  // The letters are indexed by kind - 1, which ties them to kinds numbered from 1 in the order
  // open, swap, close, down, up.
  std::string Kinds(ConnID conn = Conn(1)) {
    std::string s;
    for (auto& e : Slots(conn).events) s += std::to_string(e.slot) + "oscdU"[e.kind - 1];
    return s;
  }
  void Feed(std::vector<ProbedRouteSlot> probes, int64_t at) {
    std::map<std::string, ProbedRouteSlot> keyed;
    for (auto& p : probes) keyed[SeriesKey(p.Iface, p.Network, p.PathKey)] = p;
    store->FeedSlotsLocked(keyed, at);
  }
};

TEST_F(SlotsFixture, PathSwapKeepsTheSlotAndItsSeries) {
  EXPECT_EQ(Update({Leg("eth0", "udp", "a")}), 0);
  Feed({Probe("eth0", "udp", "a", 40)}, Now());
  EXPECT_EQ(Update({Leg("eth0", "udp", "b")}), 1);
  // The exact pass ignores the network, so the leg stays in slot 0 and assign reports the swap.
  EXPECT_EQ(Update({Leg("eth0", "tcp", "b")}), 1);  // a network change is a swap too
  ConnSlots& cs = Slots();
  ASSERT_EQ(cs.slots.size(), 1u);
  EXPECT_EQ(cs.slots[0].pathKey, "b");
  EXPECT_EQ(cs.slots[0].network, "tcp");
  EXPECT_EQ(cs.slots[0].lat.Stats(0, Now()).max, 40);  // the series continues
  EXPECT_EQ(Kinds(), "0o0s0s");
  ASSERT_EQ(cs.paths[0].size(), 3u);
  EXPECT_EQ(cs.paths[0][2].PathKey, "b");
  EXPECT_EQ(cs.paths[0][2].Network, "tcp");
  EXPECT_EQ(cs.trace.start, Now());
  EXPECT_EQ(cs.trace.last, Now() / 10 * 10);
}

TEST_F(SlotsFixture, BackupAndPathlessLegsCloseEverything) {
  Update({Leg("eth0", "udp", "a"), Leg("wlan0", "udp", "b")});
  EXPECT_EQ(Update({Leg("eth0", "udp", "a", true), Leg("wlan0", "udp", "")}), 0);
  ConnSlots& cs = Slots();
  ASSERT_EQ(cs.slots.size(), 2u);
  EXPECT_TRUE(cs.slots[0].pathKey.empty());
  EXPECT_TRUE(cs.slots[1].pathKey.empty());
  EXPECT_EQ(Kinds(), "0o1o0c1c");
  EXPECT_EQ(cs.events[2].pathKey, "a");  // a close names the path it leaves
  EXPECT_EQ(cs.paths[0].back().PathKey, "");
  EXPECT_EQ(cs.slots[0].iface, "eth0");  // a closed slot keeps interface and network
}

TEST_F(SlotsFixture, ReturningLegReopensItsInterfaceSlot) {
  Update({Leg("eth0", "udp", "a"), Leg("wlan0", "udp", "b")});
  // Slot 0 closes but keeps eth0, which is what c is matched on next.
  Update({Leg("wlan0", "udp", "b")});
  EXPECT_EQ(Update({Leg("eth0", "udp", "c"), Leg("wlan0", "udp", "b")}), 0);  // reopened, not swapped
  ASSERT_EQ(Slots().slots.size(), 2u);
  EXPECT_EQ(Slots().slots[0].pathKey, "c");
  EXPECT_EQ(Kinds(), "0o1o0c0o");
}

// Without the exact pass b, listed first, would take slot 0 and push c to slot 1: two swaps
// instead of one.
TEST_F(SlotsFixture, ExactPassPinsTheLegThatStays) {
  Update({Leg("eth0", "udp", "a"), Leg("eth0", "udp", "b")});
  // b stays on slot 1 although it comes first; the moved leg takes slot 0.
  EXPECT_EQ(Update({Leg("eth0", "udp", "b"), Leg("eth0", "udp", "c")}), 1);
  EXPECT_EQ(Slots().slots[0].pathKey, "c");
  EXPECT_EQ(Slots().slots[1].pathKey, "b");
}

TEST_F(SlotsFixture, NewSlotStartsFromThePathsHistory) {
  int64_t t = Now();
  store->routes["r0"]["eth0::tcp::a"] = {"eth0", "tcp", "a", OverviewLatency{}};
  store->routes["r0"]["eth0::tcp::a"].lat.Add(t, 77);
  // The matching network lies in r9, yet r0 wins: an earlier tag beats a closer key.
  store->routes["r9"]["eth0::udp::a"] = {"eth0", "udp", "a", OverviewLatency{}};
  store->routes["r9"]["eth0::udp::a"].lat.Add(t, 99);
  store->routes["r1"]["eth0::udp::b"] = {"eth0", "udp", "b", OverviewLatency{}};
  store->routes["r1"]["eth0::udp::b"].lat.Add(t, 55);
  store->routes["r2"]["eth0::tcp::b"] = {"eth0", "tcp", "b", OverviewLatency{}};
  store->routes["r2"]["eth0::tcp::b"].lat.Add(t, 11);
  Update({Leg("eth0", "udp", "a"), Leg("eth0", "tcp", "b"), Leg("eth0", "udp", "new")});
  ConnSlots& cs = Slots();
  // a: r1 has nothing, then r0 (ascending) holds it on the other network.
  EXPECT_EQ(cs.slots[0].lat.Stats(0, t).max, 77);
  // b: the own route tag first, key two there beats key one elsewhere.
  EXPECT_EQ(cs.slots[1].lat.Stats(0, t).max, 55);
  EXPECT_EQ(cs.slots[2].lat.Stats(0, t).samples, 0u);
  // The copy evolves on its own.
  cs.slots[0].lat.Add(t, 1);
  EXPECT_EQ(store->routes["r0"]["eth0::tcp::a"].lat.Stats(0, t).samples, 1u);
}

TEST_F(SlotsFixture, PruningKeepsTheNewest24Connections) {
  int64_t t = Now();
  // Connection 1 is stamped t + 100 and the others t + 2 to t + 25, so the 25th update pushes out
  // connection 2, though connection 1 was created first.
  for (uint8_t i = 1; i <= 25; i++) Update({Leg("eth0", "udp", "a")}, Conn(i), t + (i == 1 ? 100 : i));
  auto& table = store->slots["p1"];
  EXPECT_EQ(table.size(), 24u);
  EXPECT_EQ(table.count(Conn(1)), 1u);  // stamped latest
  EXPECT_EQ(table.count(Conn(2)), 0u);  // the oldest report
}

TEST_F(SlotsFixture, EventAndPathBounds) {
  // One open and 299 swaps: the path list is cut to 256 entries while the events still fit in 512.
  for (int i = 0; i < 300; i++) Update({Leg("eth0", "udp", i % 2 ? "a" : "b")});
  ConnSlots& cs = Slots();
  EXPECT_EQ(cs.paths[0].size(), 256u);
  EXPECT_EQ(cs.events.size(), 300u);
  EXPECT_EQ(cs.events.front().kind, slotOpen);
  // The last path was a and this loop starts with b, so all 213 are swaps: 300 + 213 = 513 events,
  // one over the limit.
  for (int i = 0; i < 213; i++) Update({Leg("eth0", "udp", i % 2 ? "a" : "b")});
  EXPECT_EQ(cs.events.size(), 512u);
  EXPECT_EQ(cs.events.front().kind, slotSwap);  // the opening event dropped
}

TEST_F(SlotsFixture, DownAndUpFollowTheProbes) {
  Update({Leg("eth0", "udp", "a"), Leg("eth0", "udp", "b")});
  int64_t t = Now();
  Feed({Probe("eth0", "udp", "a", 0), Probe("eth0", "tcp", "b", 30)}, t);  // b found on the other network
  Feed({Probe("eth0", "udp", "a", 50, 100)}, t + 500);  // loss 100: still a loss
  Feed({Probe("eth0", "udp", "a", 20)}, t + 1'000);
  EXPECT_EQ(Kinds(), "0o1o0d0U");
  EXPECT_EQ(Slots().slots[1].lat.Stats(0, t).max, 30);
  // Two samples in the first round and one in each of the next two, where b has no probe and gets
  // nothing.
  EXPECT_EQ(traced.size(), 4u);
  EXPECT_EQ(traced[0], std::make_tuple(0u, 0.0f));
  EXPECT_EQ(traced[1], std::make_tuple(1u, 30.0f));
}

TEST_F(SlotsFixture, ProbesFeedSlotsOfEveryProfile) {
  // Another profile, route tag and connection: none of the three limits which slots a probe
  // reaches.
  store->UpdateSlotsLocked("p2", "other", {Leg("eth0", "udp", "a")}, Now(), Conn(7));
  Feed({Probe("eth0", "udp", "a", 20)}, Now());
  EXPECT_EQ(store->slots["p2"][Conn(7)].slots[0].lat.Stats(0, Now()).samples, 1u);
}

TEST_F(SlotsFixture, ChartCandsKeepKeysUnderAFilter) {
  // The eth0 slots of a, c and d get the numbers 0, 1 and 2. c closes without a sample and drops
  // out, but d stays eth0::2.
  Update({Leg("eth0", "udp", "a"), Leg("wlan0", "udp", "b"), Leg("eth0", "udp", "c"), Leg("eth0", "udp", "d")});
  int64_t t = Now();
  Feed({Probe("eth0", "udp", "d", 10)}, t);
  Update({Leg("eth0", "udp", "a"), Leg("wlan0", "udp", "b"), Leg("eth0", "udp", "d")});  // c's slot closes
  Update({Leg("eth0", "udp", "a"), Leg("wlan0", "udp", "b")});  // d's slot closes but has samples
  auto [all, keys] = store->SlotChartCands("p1", "", t, Conn(1));
  EXPECT_EQ(keys, (std::vector<std::string>{"eth0::0", "wlan0::0", "eth0::2"}));
  auto [eth, eth_keys] = store->SlotChartCands("p1", "eth0", t, Conn(1));
  EXPECT_EQ(eth_keys, (std::vector<std::string>{"eth0::0", "eth0::2"}));
  EXPECT_EQ(eth[1].sc, 0);
  EXPECT_EQ(eth[1].paths.size(), 2u);  // open and close of d
  EXPECT_TRUE(store->SlotChartCands("p1", "", t, Conn(9)).first.empty());
}

TEST_F(SlotsFixture, CloseOnlyOnce) {
  Update({Leg("eth0", "udp", "a")});
  store->CloseSlotsLocked("p1", Now(), Conn(1));
  // 5 ms later, so a second close would show in closedAt; connection 2 doesn't exist and is passed
  // over.
  store->CloseSlotsLocked("p1", Now() + 5, Conn(1));
  store->CloseSlotsLocked("p1", Now(), Conn(2));
  EXPECT_EQ(Kinds(), "0o0c");
  EXPECT_EQ(Slots().trace.closedAt, Now());
}

}  // namespace
}  // namespace velkor::coordinator::charts
