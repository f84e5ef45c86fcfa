/*
 * Runs probePath against a rig whose hooks record the probes they are asked for instead of sending
 * anything. The clock stands still, so the time limit of a probe shows up as an exact number of
 * seconds in the recorded call. The tests compare the returned row with those recordings, and then
 * look into the ping cache and the route store that the rig shares with the code under test.
 */
#include "coordinator/optimize/pathprobe.h"

#include <gtest/gtest.h>

#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/run.h"
#include "coordinator/optimize/testing.h"

namespace velkor::coordinator {
namespace {

using namespace testing;

// MakeNode's result is copied because name and flags have to be set before the node is shared as
// const.
std::shared_ptr<const data::Node> ProbeNamed(std::string id, std::string name, std::string ipv4, uint32_t flags) {
  auto n = std::make_shared<data::Node>(*MakeNode(std::move(id), std::move(ipv4)));
  n->set_name(std::move(name));
  n->set_flags(static_cast<data::NodeFlag>(flags));
  return n;
}

// With two packets sent, received = 0 stands for a transport that stayed silent. An avg of 21
// gives a minimum of 20 and a maximum of 22.
RoutePtr ProbeReplies(const std::string& ip, float avg, int received = 2) {
  auto r = std::make_shared<data::NodeRoute>(MakePath({ip}, avg));
  r->set_packet_sent(2);
  r->set_packet_received(received);
  r->set_min_latency(static_cast<int32_t>(avg) - 1);
  r->set_max_latency(static_cast<int32_t>(avg) + 1);
  r->set_udp_available(true);
  return r;
}

// The hooks hold pointers to this object's own clock, routes, cache and calls, so a rig must stay
// where it was built and not be copied or moved.
struct ProbeRig {
  runtime::FakeClock clock;
  NodeRouteStore routes;
  PathPingCache cache;
  std::vector<std::string> calls;
  PathProbeHooks h;
  ProbeRig() {
    h.clock = &clock;
    // V6 has no IPv4 address and X has one that can't be parsed; the error cases depend on both.
    h.nodes = {{"A", ProbeNamed("A", "Amsterdam", "10.0.0.1", data::NODE_FLAG_EDGE)},
               {"R", ProbeNamed("R", "Rome", "10.0.0.9", data::NODE_FLAG_RELAY)},
               {"V6", ProbeNamed("V6", "Vienna", "", data::NODE_FLAG_RELAY)},
               {"X", ProbeNamed("X", "Nowhere", "not-an-ip", 0)}};
    // Legs are directed: A to R exists, R to A does not.
    h.has_server_leg = [](std::string_view from, std::string_view to) {
      return (from == "A" && (to == "R" || to == "V6"));
    };
    // The IP choice starts at 0 while the recorded call says ip1, which shows that the probe sets
    // it itself.
    h.request = [] {
      data::OptimizeRequest r;
      r.set_ip(static_cast<data::OptimizeIP>(0));
      return r;
    };
    h.optimize_route = [this](const runtime::Context& ctx, const data::OptimizeRequest& req, const data::Node& n) {
      // Reading the deadline without a check requires that the probe always passes a context with
      // a time limit.
      calls.push_back("default " + n.id() + " ip" + std::to_string(req.ip()) + " items " + req.items(0) + " " +
                      std::to_string((*ctx.Deadline() - clock.Now()) / std::chrono::seconds(1)) + "s");
      return ProbeReplies(n.ipv4(), 21);
    };
    // A null route plays the interface over which nothing came back.
    h.optimize_route_on = [this](const runtime::Context&, const data::OptimizeRequest&, const data::Node& n,
                                 std::string_view iface) {
      calls.push_back("on " + std::string(iface) + " " + n.id());
      return nullptr;
    };
    h.verify_chain = [this](const runtime::Context& ctx, const data::NodeRoute* chain, std::string_view transport,
                            int count, std::string_view) -> RoutePtr {
      calls.push_back(nodeRoutePathKey(chain) + " " + std::string(transport) + "/" + std::to_string(count) + " " +
                      std::to_string((*ctx.Deadline() - clock.Now()) / std::chrono::seconds(1)) + "s");
      // UDP loses both packets, so the probe has to go on to TCP to get its 44 ms.
      if (transport == "udp") return ProbeReplies("10.0.0.1", 0, 0);
      return ProbeReplies("10.0.0.1", 44);
    };
    h.routes = &routes;
    h.cache = &cache;
  }
};

// The blanks around the first id check that ids are trimmed before they go into the lookup and the
// cache key.
TEST(PathProbe, ServerLegCheckedAsChainAndCached) {
  ProbeRig p;
  auto row = probePath(p.h, "edge_relay", " A ", "R");
  ASSERT_TRUE(row.Ok()) << row.Err().Text();
  EXPECT_EQ(row->Key, "edge_relay|A|R|4");
  EXPECT_EQ(row->Source, "chain");
  EXPECT_EQ(row->IPVersion, 4u);
  EXPECT_TRUE(row->Ok);
  EXPECT_EQ(row->AvgLatency, 44);
  EXPECT_EQ(row->FromName, "Amsterdam");
  EXPECT_EQ(row->ToName, "Rome");
  // UDP gave no reply, TCP did; both within the one 5 s limit.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"10.0.0.1->10.0.0.9 udp/2 5s", "10.0.0.1->10.0.0.9 tcp/2 5s"}));
  auto cached = p.cache.load("edge_relay|A|R|4");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->AvgLatency, 44);
}

TEST(PathProbe, ClientLegWithoutInterfaceReplacesTheEntryRoute) {
  ProbeRig p;
  // An IPv6 route is stored first, so the test can tell that the new IPv4 result replaces only its
  // own entry.
  p.routes.Store("A-ipv6", ProbeReplies("2001:db8::1", 9));
  auto row = probePath(p.h, "  user_edge ", "user", "A");
  ASSERT_TRUE(row.Ok()) << row.Err().Text();
  EXPECT_EQ(row->Key, "user_edge|user|A|4");
  EXPECT_EQ(row->FromName, "You");
  EXPECT_TRUE(row->Ok);
  EXPECT_EQ(row->AvgLatency, 21);
  EXPECT_EQ(p.calls, std::vector<std::string>{"default A ip1 items A 8s"});
  ASSERT_TRUE(p.routes.Load("A-ipv4"));
  EXPECT_EQ(p.routes.Load("A-ipv4")->avg_latency(), 21);
  EXPECT_EQ(p.routes.Load("A")->avg_latency(), 21);  // dual stack prefers IPv4
  EXPECT_EQ(p.routes.Load("A-ipv6")->avg_latency(), 9);

  // Over a named interface nothing answers: cached as a failed leg, the store untouched.
  auto on = probePath(p.h, "user_edge", "wlan0", "A");
  ASSERT_TRUE(on.Ok());
  EXPECT_FALSE(on->Ok);
  EXPECT_EQ(on->PacketLoss, 100);
  EXPECT_EQ(on->FromCity, "NIC");
  EXPECT_TRUE(p.cache.load("user_edge|wlan0|A|4"));
  EXPECT_EQ(p.routes.Load("A-ipv4")->avg_latency(), 21);
}

// Each case must be refused before a probe starts. The order of the checks matters for A to V6:
// the leg exists, so the error comes from the absent address.
TEST(PathProbe, ErrorTexts) {
  ProbeRig p;
  struct Case {
    const char *kind, *from, *to, *err;
  } cases[] = {
      {"user_edge", "user", "gone", "edge not found"},
      {"user_edge", "user", "X", "edge has no reachable IP"},
      {"edge_edge", "gone", "R", "from node not found"},
      {"edge_edge", "A", "gone", "to node not found"},
      {"edge_relay", "R", "A", "no server route from Rome to Amsterdam"},
      {"edge_relay", "A", "V6", "missing IPv4 for chain"},
      {"edge_relay", "user", "R", "missing from_id"},
      {"other", "A", "R", "unknown path kind \"other\""},
  };
  for (const auto& c : cases) {
    auto r = probePath(p.h, c.kind, c.from, c.to);
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r.Ok()) << c.err;
    EXPECT_EQ(r.Err().Text(), c.err);
  }
  EXPECT_TRUE(p.calls.empty());
}

}  // namespace
}  // namespace velkor::coordinator
