/*
 * Exercises the pool against a counting test peer: how keys and lanes are formed, when a changed
 * or missing interface replaces or drops a client, how route prefixes are told apart, and what
 * concurrent misses leave behind. Each test builds its own pool with a fake clock and checks the
 * pool's keys beside the peer's made and closed counts. The counts show that entries leaving the
 * map were also closed, which the keys alone can't show.
 */
#include "coordinator/observer/pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "coordinator/observer/testing.h"

namespace velkor::coordinator::observer {
namespace {

using testing::Peer;

// Leaves route unset, since get itself reads only the text fields and the lane.
RouteProbeTarget Target(std::string iface, std::string network, std::string path, int lane = 0) {
  RouteProbeTarget t;
  t.iface = std::move(iface);
  t.network = std::move(network);
  t.pathKey = std::move(path);
  t.lane = lane;
  return t;
}

TEST(ProbePool, KeysLanesAndPrune) {
  auto peer = std::make_shared<Peer>();
  runtime::FakeClock clock;
  RouteProbePool pool(testing::PeerPool(peer, &clock));
  auto a = pool.get("r1", "10.0.0.1", false, Target("eth0", "udp", "10.0.0.1->10.0.0.9"));
  auto b = pool.get("r1", "10.0.0.1", false, Target("eth0", "udp", "10.0.0.1->10.0.0.9", 2));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, pool.get("r1", "10.0.0.1", false, Target("eth0", "udp", "10.0.0.1->10.0.0.9")));
  EXPECT_EQ(pool.Keys(), (std::vector<std::string>{"r1|udp|eth0|10.0.0.1|10.0.0.1->10.0.0.9",
                                                   "r1|udp|eth0|10.0.0.1|10.0.0.1->10.0.0.9#lane2"}));
  std::string kept = probePoolKey("r1", "udp", "eth0", "10.0.0.1", "10.0.0.1->10.0.0.9");
  // The kept key has no lane, yet the lane 2 client survives too, because prune cuts the suffix
  // before comparing.
  pool.prune("r1", {kept});
  EXPECT_EQ(pool.Keys().size(), 2u);
  pool.prune("r1", {});
  EXPECT_TRUE(pool.Keys().empty());
  EXPECT_EQ(peer->Made(), 2);
  EXPECT_EQ(peer->Closed(), 2);
}

TEST(ProbePool, BindingRules) {
  auto peer = std::make_shared<Peer>();
  runtime::FakeClock clock;
  std::atomic<int> index{2};
  std::atomic<bool> v6{true};
  PoolHooks h = testing::PeerPool(peer, &clock);
  // Reads index and v6 by reference, so the test can change the interface between two get calls.
  h.find_interface = [&](std::string_view name, bool ipv6) -> std::optional<common::control::Interface> {
    if (ipv6 && !v6) return std::nullopt;
    common::control::Interface i;
    i.Name = std::string(name);
    i.Index = index;
    return i;
  };
  RouteProbePool pool(h);
  // Unbound: an empty interface component.
  ASSERT_TRUE(pool.get("r1", "10.0.0.1", false, Target("", "tcp", "10.0.0.1")));
  EXPECT_EQ(pool.Keys(), (std::vector<std::string>{"r1|tcp||10.0.0.1|10.0.0.1"}));

  auto first = pool.get("r1", "fd00::1", true, Target("wlan0", "udp", "fd00::1"));
  ASSERT_TRUE(first);
  // The interface keeps its name but gets a new index: a new client.
  index = 7;
  auto second = pool.get("r1", "fd00::1", true, Target("wlan0", "udp", "fd00::1"));
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  // first was bound to index 2, so the get under index 7 closed it.
  EXPECT_EQ(peer->Closed(), 1);
  // No longer available for IPv6: no client, the entry closed.
  v6 = false;
  EXPECT_FALSE(pool.get("r1", "fd00::1", true, Target("wlan0", "udp", "fd00::1")));
  EXPECT_EQ(peer->Closed(), 2);
  // What remains is the unbound tcp client, which the IPv6 lookups did not touch.
  EXPECT_EQ(pool.Keys().size(), 1u);
}

TEST(ProbePool, RoutePrefixIncludesTheBar) {
  auto peer = std::make_shared<Peer>();
  runtime::FakeClock clock;
  RouteProbePool pool(testing::PeerPool(peer, &clock));
  // r10 stays pooled between calls, so a later fill has only the r1 key to add back.
  auto fill = [&] {
    pool.get("r1", "10.0.0.1", false, Target("eth0", "udp", "10.0.0.1"));
    pool.get("r10", "10.0.0.1", false, Target("eth0", "udp", "10.0.0.1"));
  };
  auto routes = [&] {
    std::vector<std::string> out;
    for (const auto& k : pool.Keys()) out.push_back(k.substr(0, k.find('|')));
    return out;
  };
  fill();
  pool.closeRoute("r1");
  EXPECT_EQ(routes(), (std::vector<std::string>{"r10"}));
  fill();
  pool.prune("r1", {});
  EXPECT_EQ(routes(), (std::vector<std::string>{"r10"}));
  fill();
  pool.closeWhere([](std::string_view r) { return r == "r1"; });
  EXPECT_EQ(routes(), (std::vector<std::string>{"r10"}));
  // An empty predicate matches nothing rather than everything.
  pool.closeWhere(nullptr);
  EXPECT_EQ(routes(), (std::vector<std::string>{"r10"}));
  pool.closeAll();
  EXPECT_TRUE(pool.Keys().empty());
  EXPECT_EQ(peer->Made(), peer->Closed());
}

// Many tasks missing one key at once: one client stays, the others are
// closed, and every caller gets the stored one.
TEST(ProbePool, RacingGetsKeepOneClient) {
  auto peer = std::make_shared<Peer>();
  runtime::FakeClock clock;
  RouteProbePool pool(testing::PeerPool(peer, &clock));
  for (int round = 0; round < 20; round++) {
    // Each thread writes its own element, so got needs no lock; the joins come before it is read.
    std::vector<PingerRef> got(8);
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++) {
      ts.emplace_back([&, i] { got[i] = pool.get("r1", "10.0.0.1", false, Target("eth0", "udp", "10.0.0.1")); });
    }
    // Matches no stored entry; it walks the map under the lock while the eight callers race.
    std::thread closer([&] { pool.closeWhere([](std::string_view r) { return r == "r2"; }); });
    for (auto& t : ts) t.join();
    closer.join();
    auto stored = pool.get("r1", "10.0.0.1", false, Target("eth0", "udp", "10.0.0.1"));
    for (const auto& g : got) EXPECT_EQ(g, stored);
    EXPECT_EQ(pool.Keys().size(), 1u);
    // One client stays open per round until closeRoute: if three callers made one each, two must
    // have been closed.
    EXPECT_EQ(peer->Made() - peer->Closed(), 1);
    pool.closeRoute("r1");
  }
}

}  // namespace
}  // namespace velkor::coordinator::observer
