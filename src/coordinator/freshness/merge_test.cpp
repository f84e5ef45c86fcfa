/*
 * Checks the merge rules on small hand-made routes, mostly by the path keys that come out and
 * their order. The helpers build a path from its hops and a few figures, and a key reads back as
 * the hops joined by "->". Some checks compare pointers instead of contents, which pins down when
 * the stored route or the update itself is handed back and not a copy. Others look at the input
 * afterwards to show that it was left as it was.
 */
#include "coordinator/freshness/merge.h"

#include <gtest/gtest.h>

#include "coordinator/freshness/testing.h"

namespace velkor::coordinator::freshness {
namespace {

using testing::Keys;
using testing::PathSpec;
using testing::Ptr;
using testing::Route;

TEST(StableRoute, GivesWayOnlyWhenClearlyBeaten) {
  struct Case {
    const char* name;
    PathSpec current;
    std::vector<PathSpec> candidates;
    bool replace;
  };
  // The figures after the hops are average latency, loss, score, packets received and rank
  // latency; those left out take the helper's defaults. Several pairs sit just on either side of a
  // limit, such as score 44 and 45.
  const std::vector<Case> cases = {
      {"8.0 % loss, no candidate", {{"a"}, 100, 8.0f}, {}, true},
      {"8.0 % loss, only slower candidates", {{"a"}, 100, 8.0f}, {{{"b"}, 150}}, true},
      {"7.9 % loss, score 0, nothing faster", {{"a"}, 100, 7.9f}, {{{"b"}, 120}}, false},
      {"nothing received", {{"a"}, 100, 0, 0, 0}, {}, true},
      {"score 44", {{"a"}, 100, 0, 44}, {}, true},
      {"score 45", {{"a"}, 100, 0, 45}, {}, false},
      {"6 ms, 6 %, loss within a point", {{"a"}, 100, 0}, {{{"b"}, 94, 0.5f}}, true},
      {"4 ms, 4 %", {{"a"}, 100, 0}, {{{"b"}, 96, 0}}, false},
      {"11 ms of 300", {{"a"}, 300, 0}, {{{"b"}, 289, 0}}, true},
      {"10 ms faster but loss 1.1 points higher", {{"a"}, 100, 0.4f}, {{{"b"}, 90, 1.5f}}, false},
      // The rank latency counts over the average: 30 against 25 is 5 ms, 16 %.
      {"rank latency first", {{"a"}, 50, 0, 0, 10, 30}, {{{"b"}, 25}}, true},
      {"average without a rank", {{"a"}, 50, 0, 0, 10, 0}, {{{"b"}, 49}}, false},
  };
  for (const auto& c : cases) {
    PathList cands;
    for (const auto& s : c.candidates) cands.push_back(Ptr(s));
    auto current = testing::Path(c.current);
    EXPECT_EQ(shouldReplaceStableRoute(&current, cands), c.replace) << c.name;
  }
  // No current path means replace, even without a candidate.
  EXPECT_TRUE(shouldReplaceStableRoute(nullptr, {}));
}

TEST(RouteSlots, LargestConnectionCountUpToFour) {
  EXPECT_EQ(desiredRouteSlots({}), 1);
  ConnectionSlots split;
  split.has_state = true;
  split.tcp = 3;
  split.udp = 2;
  // One connection's count is not capped: 3 + 2 gives 5, and only desiredRouteSlots cuts it to 4.
  EXPECT_EQ(connectionRouteSlots(split), 5u);
  EXPECT_EQ(desiredRouteSlots({split}), 4);

  ConnectionSlots cap;
  cap.has_state = true;
  cap.uses_route_cap = true;
  cap.route_cap = 2;
  cap.tcp = 4;  // the cap wins over the split counts
  EXPECT_EQ(connectionRouteSlots(cap), 2u);

  ConnectionSlots ifaces;
  ifaces.has_state = true;
  ifaces.iface_routes = {0, 3, 1};
  EXPECT_EQ(connectionRouteSlots(ifaces), 3u);
  // An interface with no routes counts as one; with no interface at all, the final floor gives the
  // same 1.
  ifaces.iface_routes = {0};
  EXPECT_EQ(connectionRouteSlots(ifaces), 1u);
  ifaces.iface_routes = {};
  EXPECT_EQ(connectionRouteSlots(ifaces), 1u);

  ConnectionSlots none;  // no profile state: adds nothing
  none.tcp = 4;
  EXPECT_EQ(connectionRouteSlots(none), std::nullopt);
  // If the connection without a state counted, its 4 would win over the cap of 2.
  EXPECT_EQ(desiredRouteSlots({none, cap}), 2);
}

TEST(SelectUnique, BestOfEachKey) {
  // The path without hops has the lowest latency but no key, so it is left out like the null one.
  // Of the two "a" paths the 30 ms one wins, and only two of the three slots fill.
  PathList paths = {Ptr({{"a"}, 50}), Ptr({{"b"}, 40}), Ptr({{"a"}, 30}), Ptr({{}, 10}), nullptr};
  auto picked = selectUniqueRoutesByScore(paths, 3);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0]->avg_latency(), 30);
  EXPECT_EQ(picked[1]->avg_latency(), 40);
  EXPECT_TRUE(selectUniqueRoutesByScore(paths, 0).empty());
}

TEST(MergeUpdate, StoredPathsCompeteWithTheUpdate) {
  // The update's u1 beats the stored s1 by 60 - 40 = 20 ms, so the stored s1 leaves the pool and
  // only its new 70 ms record competes. The two slots then go to s2 and u1.
  auto stored = Route("r", {{{"s1"}, 60, 0, 80}, {{"s2"}, 35, 0, 90}});
  auto update = Route("r", {{{"u1"}, 40, 0, 85}, {{"u2"}, 50, 0, 70}, {{"s1"}, 70, 0, 75}}, "9.9.9.9");
  auto merged = mergeRelayRouteUpdate(stored, update, 2);
  // s2 (score 90) survives though the update lacks it; s1 comes once.
  EXPECT_EQ(Keys(merged.get()), (std::vector<std::string>{"s2", "u1"}));
  EXPECT_EQ(merged->addr(), "9.9.9.9");
  EXPECT_EQ(Keys(stored.get()), (std::vector<std::string>{"s1", "s2"}));  // never changed in place

  // An update without paths gives back the stored pointer itself.
  EXPECT_EQ(mergeRelayRouteUpdate(stored, Route("r", {}), 2), stored);
  EXPECT_EQ(mergeRelayRouteUpdate(nullptr, nullptr, 2), nullptr);
  EXPECT_EQ(Keys(mergeRelayRouteUpdate(nullptr, update, 1).get()), (std::vector<std::string>{"u1"}));
  // Zero slots pick nothing, so the whole update comes back; with a stored route present the count
  // would be raised to 1.
  EXPECT_EQ(mergeRelayRouteUpdate(nullptr, update, 0), update);
}

TEST(MergeUpdate, DeadEntryStablePathGivesWay) {
  // The stored first path still ranks best on its old figures.
  auto stored = Route("r", {{{"e1", "r"}, 20, 0, 95}});
  auto update = Route("r", {{{"e2", "r"}, 40, 0, 80}});
  // Without the callback e1 stays in the pool, as e2 is 20 ms slower, and takes the only slot.
  EXPECT_EQ(Keys(mergeRelayRouteUpdate(stored, update, 1).get()), (std::vector<std::string>{"e1->r"}));
  auto dead = [](const data::NodeRoute& p) { return p.hops(0).ip() == "e1"; };
  // Now e1 never enters the pool, so e2 gets the slot despite its worse figures.
  EXPECT_EQ(Keys(mergeRelayRouteUpdate(stored, update, 1, dead).get()), (std::vector<std::string>{"e2->r"}));
}

TEST(ReplaceAtIndex, OnlyANewKeyAtAValidPosition) {
  auto route = Route("r", {{{"a"}, 10}, {{"b"}, 20}});
  auto c = Ptr({{"c"}, 5});
  EXPECT_EQ(Keys(replaceRouteAtIndex(route, 1, c).get()), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(replaceRouteAtIndex(route, 1, Ptr({{"a"}, 5})), nullptr);  // already at 0
  EXPECT_EQ(replaceRouteAtIndex(route, 0, Ptr({{"a"}, 5})), nullptr);  // same key
  // With two paths, 1 is the last valid position.
  EXPECT_EQ(replaceRouteAtIndex(route, 2, c), nullptr);
  EXPECT_EQ(replaceRouteAtIndex(route, 0, Ptr({{}, 5})), nullptr);
  EXPECT_EQ(Keys(route.get()), (std::vector<std::string>{"a", "b"}));
}

TEST(Equivalent, PathKeysInOrder) {
  auto a = Route("r", {{{"a"}, 10}, {{"b"}, 20}});
  // The latencies of both paths differ; the keys alone decide.
  EXPECT_TRUE(relayRoutesEquivalent(a.get(), Route("r", {{{"a"}, 99}, {{"b"}, 1}}).get()));
  EXPECT_FALSE(relayRoutesEquivalent(a.get(), Route("r", {{{"b"}, 20}, {{"a"}, 10}}).get()));
  EXPECT_FALSE(relayRoutesEquivalent(a.get(), nullptr));
  EXPECT_TRUE(relayRoutesEquivalent(nullptr, nullptr));
}

TEST(Patch, RepresentativeAndGroups) {
  auto v6tcp = Route("r", {{{"a"}, 10}});
  auto [key, rep] = representativeRoute("r", {{"r-ipv6-tcp", v6tcp}});
  EXPECT_EQ(key, "r-ipv6-tcp");
  EXPECT_EQ(rep, v6tcp);
  // Published under a store key, no name matches: any entry stands for it.
  auto [key2, rep2] = representativeRoute("r-ipv4-udp", {{"r-ipv4-udp", v6tcp}});
  EXPECT_EQ(key2, "r-ipv4-udp");
  // The map sorts the tcp key first, so getting udp shows that the order of preference decides,
  // not the map's.
  EXPECT_EQ(representativeRoute("r", {{"r-ipv4-udp", v6tcp}, {"r-ipv4-tcp", Route("r", {})}}).first, "r-ipv4-udp");

  // The untagged route is grouped under "a", taken from its key. The one stored under "x" goes to
  // "b", since a tag wins over the key, and the null route makes no group, which leaves two.
  auto groups = groupRelayRoutesByNodeID(
      {{"a-ipv4-udp", Route("", {})}, {"a-ipv6-tcp", Route("a", {})}, {"x-ipv4-tcp", Route("b", {})}, {"c-ipv4-udp", nullptr}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups["a"].size(), 2u);
  EXPECT_EQ(groups["b"].count("x-ipv4-tcp"), 1u);
}

}  // namespace
}  // namespace velkor::coordinator::freshness
