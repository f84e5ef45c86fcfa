/*
 * Runs the route table views on small hand-made tables and pins down which legs, nodes and labels
 * they pick. Each test builds its own nodes and legs, calls the views directly and compares the
 * returned map, set or text, so no test relies on another. In the index tests the average latency
 * also serves as a leg's mark: it differs from leg to leg, so the expected number tells which one
 * was kept.
 */
#include "coordinator/optimize/serverlegs.h"

#include <gtest/gtest.h>

#include "coordinator/optimize/testing.h"

namespace velkor::coordinator {
namespace {

using namespace testing;

TEST(ServerLegs, IndexKeepsTheFasterLegAndTheFirstOnTies) {
  NodeMap nodes{{"a", MakeNode("a", "10.0.0.1")}, {"b", MakeNode("b", "10.0.0.2", "fd00::2")}};
  RouteTable table{
      MakeLeg("a", "b", 40),
      MakeLeg("a", "b", 50, 30),  // leg latency 30: replaces
      MakeLeg("a", "b", 30),      // tie: the first stays
      MakeLeg("10.0.0.1", "fd00::2", 20, 0, data::IPV6),  // by address
      MakeLeg("a", "a", 1),
      MakeLeg("10.0.0.1", "a", 1),  // itself after resolution
      nullptr,
      MakeLeg("b", "a", 9, 0, static_cast<data::IPVersion>(5)),
  };
  auto index = buildRouteIndexByDestForNodes(table, &nodes);
  // Checked before any lookup with [], which would itself add a missing version. The keys are 4
  // and 6, plus 5 from the last leg.
  ASSERT_EQ(index.size(), 3u);
  ASSERT_EQ(index[4]["b"].size(), 1u);
  // Average 50 marks the second leg: its minimum of 30 beats 40, and the third leg's equal 30 does
  // not displace it.
  EXPECT_EQ(index[4]["b"]["a"]->avg_latency(), 50u);
  EXPECT_EQ(index[4].count("a"), 0u);
  EXPECT_EQ(index[6]["b"]["a"]->avg_latency(), 20u);
  EXPECT_EQ(index[5]["a"]["b"]->avg_latency(), 9u);

  auto empty = buildRouteIndexByDestForNodes({}, nullptr);
  EXPECT_EQ(empty.size(), 2u);
  EXPECT_TRUE(empty[4].empty());
}

TEST(ServerLegs, SiblingOnOneIPv4GetsTheLeg) {
  NodeMap nodes{{"a", MakeNode("a", "10.0.0.1")},
                {"b", MakeNode("b", "10.0.0.2")},
                {"b2", MakeNode("b2", "10.0.0.2")},
                {"c", MakeNode("c", "10.0.0.2")}};
  // Legs name b and, from elsewhere, c as destinations; only b2 is never one.
  RouteTable table{MakeLeg("a", "b", 40), MakeLeg("a", "c", 60)};
  auto index = buildRouteIndexByDestForNodes(table, &nodes);
  ASSERT_TRUE(index[4]["b2"]["a"]);
  EXPECT_EQ(index[4]["b2"]["a"]->avg_latency(), 40u);  // the faster of the two legs
  // c shares the address too, but a leg names it, so it keeps its own 60 rather than taking b's
  // 40.
  EXPECT_EQ(index[4]["c"]["a"]->avg_latency(), 60u);
  EXPECT_EQ(index[4]["b"]["a"]->avg_latency(), 40u);
  // Without nodes there are no siblings and names stay as written.
  auto bare = buildRouteIndexByDestForNodes(table, nullptr);
  EXPECT_EQ(bare[4].count("b2"), 0u);
  // An address shared by several nodes resolves to one of them.
  auto routed = routedNodeIDs({MakeLeg("x", "10.0.0.2", 1)}, &nodes);
  // x matches no node and is left out, so only the shared address counts.
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_TRUE(routed.count("b") + routed.count("b2") + routed.count("c") == 1);
}

TEST(ServerLegs, EntryNodes) {
  NodeMap all{{"edge", MakeNode("edge", "10.0.0.1")},
              {"starter", MakeNode("starter", "10.0.0.2")},
              {"v6", MakeNode("v6", "", "fd00::3")},
              {"bad", MakeNode("bad", "nope", "also-nope")}};
  NodeMap edges{{"edge", all["edge"]}, {"bad", all["bad"]}};
  RouteTable table{MakeLeg("10.0.0.2", "edge", 5), MakeLeg("bad", "edge", 5), MakeLeg("fd00::3", "edge", 5),
                   MakeLeg("", "edge", 5), MakeLeg("unknown", "edge", 5)};
  auto entries = routeEntryNodes(all, edges, table);
  std::vector<std::string> ids;
  for (const auto& [id, n] : entries) ids.push_back(id);
  // bad is an edge and a leg source, yet neither of its addresses parses, so it drops out. starter
  // and v6 enter through legs that name them by address; the empty and unknown sources add
  // nothing.
  EXPECT_EQ(ids, (std::vector<std::string>{"edge", "starter", "v6"}));
  EXPECT_FALSE(nodeHasReachableIP(nullptr));
}

TEST(ServerLegs, Listing) {
  NodeMap nodes{{"a", MakeNode("a", "10.0.0.1")}, {"v6", MakeNode("v6", "", "fd00::3")}, {"bare", MakeNode("bare", "")}};
  NodeLookup lookup = [&](std::string_view id) -> std::shared_ptr<const data::Node> {
    auto it = nodes.find(std::string(id));
    return it == nodes.end() ? nullptr : it->second;
  };
  EXPECT_EQ(routeDebugLabel("", lookup), "?");
  EXPECT_EQ(routeDebugLabel("a", lookup), "10.0.0.1");
  EXPECT_EQ(routeDebugLabel("v6", lookup), "fd00::3");
  EXPECT_EQ(routeDebugLabel("bare", lookup), "bare");
  EXPECT_EQ(routeDebugLabel("other", lookup), "other");

  // MakeLeg returns a const record, so the test copies it before setting more fields.
  auto leg = std::make_shared<data::Route>(*MakeLeg("a", "v6", 42));
  leg->set_packet_loss(3);
  leg->set_udp(true);
  leg->set_icmp(true);
  EXPECT_EQ(formatServerRoute(leg.get(), "x", "y"), "x -> y IPV4 avg=42ms loss=3% [udp,icmp]");
  EXPECT_EQ(formatServerRoute(MakeLeg("a", "b", 7, 0, data::IPV6).get(), "x", "y"), "x -> y IPV6 avg=7ms [-]");
  EXPECT_EQ(formatServerRoute(nullptr, "x", "y"), "");

  std::vector<std::string> lines;
  auto trace = [&](const std::string& l) { lines.push_back(l); };
  debugLogServerRoutes({}, lookup, trace);
  EXPECT_EQ(lines, (std::vector<std::string>{"server routes: none"}));
  lines.clear();
  auto dead = std::make_shared<data::Route>(*MakeLeg("a", "v6", 1));
  dead->set_packet_loss(100);
  debugLogServerRoutes({leg, dead, nullptr}, lookup, trace);
  // The summary comes last and counts the null entry and the leg with 100% loss among its 3,
  // though neither gets a line.
  EXPECT_EQ(lines, (std::vector<std::string>{"10.0.0.1 -> fd00::3 IPV4 avg=42ms loss=3% [udp,icmp]",
                                             "server routes: 3 legs (1 reachable)"}));
}

}  // namespace
}  // namespace velkor::coordinator
