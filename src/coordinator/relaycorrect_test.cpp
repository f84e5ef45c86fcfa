// The geographic rules as the coordinator wires them: a router whose
// country reader places the game server, nodes and relay routes in the
// coordinator's own stores, tracked connections of its own registry and
// the 10 s correction task on the coordinator's clock.
#include <gtest/gtest.h>

#include "adapter/adapter_testing.h"
#include "common/logger/logger_testing.h"
#include "common/socket/socket.h"
#include "coordinator/coordinator.h"
#include "coordinator/relaychoice_testing.h"
#include "coordinator/routepolicy.h"
#include "coordinator/testing.h"
#include "data/records.h"
#include "service/registry.h"

namespace velkor::coordinator {
namespace {

using common::logger::Level;
using fakes::Eventually;
using namespace std::chrono_literals;

// Supplies only the country reader. The routing calls do nothing and never run the close handler,
// so a test does not see a flow end because of the router.
class GeoRouter final : public adapter::testing::NopRouter {
 public:
  std::shared_ptr<geoip::Reader> reader;
  std::shared_ptr<geoip::Reader> GeoIPReader() override { return reader; }
  void RouteConnectionEx(const runtime::Context&, std::shared_ptr<adapter::Conn>, adapter::InboundContext,
                         adapter::CloseHandler) override {}
  void RoutePacketConnectionEx(const runtime::Context&, std::shared_ptr<adapter::PacketConn>,
                               adapter::InboundContext, adapter::CloseHandler) override {}
};

// The coordinator is declared last and so released first, while the clock it was given by raw
// pointer still exists.
struct GeoCoord {
  runtime::FakeClock clock;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  std::shared_ptr<testing::FixedReader> reader = std::make_shared<testing::FixedReader>();
  std::shared_ptr<GeoRouter> router = std::make_shared<GeoRouter>();
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<Coordinator> c;

  GeoCoord() {
    router->reader = reader;
    // The address every Flow() goes to, placed in DE at 50, 8; the distances of the test nodes are
    // measured against this point.
    reader->Place("192.0.2.50", "DE", 50, 8);
    CoordinatorOptions o;
    o.clock = &clock;
    o.logger = log;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    // The router has to be in the context before the coordinator is created from it. The cancel
    // function is kept for the destructor.
    std::tie(ctx, cancel) =
        runtime::WithCancel(service::ContextWith<adapter::Router>(runtime::Background(), router));
    c = Coordinator::New(ctx, o);
  }
  // Cancel, close, then wait for the running tasks to reach zero: a task still alive after this
  // would use a clock and stores that are about to go.
  ~GeoCoord() {
    cancel();
    (void)c->Close();
    EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  }
  // The node enters as a serialised update message, through the catalogue's own handler, and its
  // route is stored under the UDP key. A failed ASSERT leaves only this helper, without storing
  // the route; the test itself carries on.
  void Node(const std::string& id, const std::string& country, double lat, double lon, float udp_ms) {
    auto n = testing::MakeNode(id, country, lat, lon);
    data::SMCMessage m;
    m.set_success(true);
    m.set_payload(n->SerializeAsString());
    ASSERT_FALSE(c->Parts().catalog->HandleNodeUpdate(m));
    c->Parts().relay_routes.Store(id + "-ipv4-udp", testing::MakeRoute(id, {{0, udp_ms}}));
  }
  // Compares whole info lines, so any change to the wording of the message fails the test.
  bool Logged(const std::string& line) {
    for (const auto& l : log->Messages(Level::kInfo))
      if (l == line) return true;
    return false;
  }
};

// Each call gives a new connection with the same profile, inbound and destination and no node
// chosen yet.
adapter::InboundContext Flow(const std::string& network) {
  adapter::InboundContext m = testing::RoutedProfileConnection("p1");
  m.Network = network;
  m.Inbound = "tun-in";
  m.Destination = common::metadata::ParseSocksaddr("192.0.2.50:27015");
  return m;
}

// The far relay has the lowest latency, 5 ms, but lies over 900 km from the game server, while the
// near ones are within some 25 km. So the move shows distance outweighing latency; between the
// near relays, near2 wins with 30 ms against 40 although near1 is slightly closer.
TEST(RelayCorrection, FarUDPFlowIsClosedAfterTenSecondsAndRoutedAfresh) {
  GeoCoord f;
  f.Node("near1", "DE", 50.1, 8, 40);
  f.Node("near2", "DE", 50.2, 8.1, 30);
  f.Node("far", "PL", 52.2, 21, 5);
  (void)f.c->Start({1});

  // A UDP flow on the far relay and a TCP one beside it.
  auto m = Flow("udp");
  // Assigned by hand, so the flow starts on the far relay whatever the selection would have
  // picked.
  m.Node = f.c->Catalogue().GetNode("far");
  // A stream pair serves for both flows; what makes this one UDP is the Network field of its
  // metadata.
  auto udp = common::socket::StreamPair();
  ASSERT_TRUE(udp.Ok());
  auto tracked = f.c->RoutedConnection(f.ctx, udp->first, m, nullptr, nullptr);
  auto t = Flow("tcp");
  t.Node = f.c->Catalogue().GetNode("far");
  auto tcp = common::socket::StreamPair();
  ASSERT_TRUE(tcp.Ok());
  auto kept = f.c->RoutedConnection(f.ctx, tcp->first, t, nullptr, nullptr);
  // Both flows must be tracked before time moves, or the later count of one would prove nothing.
  ASSERT_EQ(f.c->Stats().Connections().size(), 2u);

  // One second short of the interval: nothing may be closed yet. The next step brings the clock to
  // exactly 10 s.
  f.clock.Advance(9s);
  EXPECT_EQ(f.c->Stats().Connections().size(), 2u);
  f.clock.Advance(1s);
  // Polled, as the closing need not be finished when Advance returns. The count shows that one
  // flow went; the log line below names it as the UDP one.
  EXPECT_TRUE(Eventually([&] { return f.c->Stats().Connections().size() == 1; }));
  EXPECT_TRUE(f.Logged("relay-correct: udp 192.0.2.50:27015 moves from far to near2 (nearer the game server)"));

  // Routed afresh, the flow gets the relay near the game server.
  auto again = Flow("udp");
  // The selection writes its choice into the Node of the connection passed in.
  f.c->Selection().FindBestNode(again);
  ASSERT_TRUE(again.Node);
  EXPECT_EQ(again.Node->id(), "near2");
  (void)kept->Close();
}

// The coordinator is not started and the clock never moves, so only the selection itself is
// exercised here.
TEST(RelayCorrection, StickyRelayThroughTheHooks) {
  GeoCoord f;
  f.Node("near1", "DE", 50.1, 8, 38);
  f.Node("near2", "DE", 50.2, 8.1, 30);
  auto m = Flow("udp");
  f.c->Selection().FindBestNode(m);
  ASSERT_TRUE(m.Node);
  EXPECT_EQ(m.Node->id(), "near2");
  // near2 gets slower but stays within its allowance (38 + 20).
  f.c->Parts().relay_routes.Store("near2-ipv4-udp", testing::MakeRoute("near2", {{0, 50}}));
  // A new flow with no node set: at 50 ms near2 would lose to near1 at 38 on latency alone, so
  // staying on it comes from the earlier choice.
  auto next = Flow("udp");
  f.c->Selection().FindBestNode(next);
  ASSERT_TRUE(next.Node);
  EXPECT_EQ(next.Node->id(), "near2");
  // 60 is above the limit of 58, so the next flow leaves near2 for near1.
  f.c->Parts().relay_routes.Store("near2-ipv4-udp", testing::MakeRoute("near2", {{0, 60}}));
  auto moved = Flow("udp");
  f.c->Selection().FindBestNode(moved);
  ASSERT_TRUE(moved.Node);
  EXPECT_EQ(moved.Node->id(), "near1");
}

// A relay in the game server's country reached only first through a server
// in the user's own country (the home country fallback here) is not used by
// a profile kept off such routes, and the note on the choice says it has no
// measured route left. All addresses are loopback ones.
TEST(RelayCorrection, TheChoiceNoteFollowsTheDomesticRoutePolicy) {
  GeoCoord f;
  // Unlike GeoCoord::Node, this sets the node's IP and a chain of hops, so that a hop can be
  // matched to a known server. All nodes share the coordinates 50, 8, which leaves distance out of
  // the choice.
  auto add = [&](const std::string& id, const std::string& country, const std::string& ip, uint32_t flags,
                 const std::vector<std::string>& hops, float ms) {
    auto n = testing::MakeNode(id, country, 50, 8, flags);
    n->set_ipv4(ip);
    data::SMCMessage m;
    m.set_success(true);
    m.set_payload(n->SerializeAsString());
    ASSERT_FALSE(f.c->Parts().catalog->HandleNodeUpdate(m));
    // A node without hops is only put in the catalogue and gets no measured route; its latency
    // argument is unused.
    if (hops.empty()) return;
    auto route = std::make_shared<data::RelayRoute>();
    route->set_tag(id);
    route->set_addr(ip);
    auto* p = route->add_routes();
    for (const auto& h : hops) p->add_hops()->set_ip(h);
    p->set_avg_latency(ms);
    p->set_udp_available(true);
    f.c->Parts().relay_routes.Store(id + "-ipv4-udp", route);
  };
  add("home-edge", std::string(kFallbackHomeCountry), "127.0.0.71", data::NODE_FLAG_EDGE, {}, 0);
  // The first hop is the address of home-edge. At 10 ms against 40 this relay would otherwise be
  // the better one, and it is in the server's country.
  add("de1", "DE", "127.0.0.72", testing::kRelayNode, {"127.0.0.71", "127.0.0.72"}, 10);
  add("pl1", "PL", "127.0.0.73", testing::kRelayNode, {"127.0.0.73"}, 40);

  auto kept_off = Flow("udp");
  // The stored state is const, so it is copied, changed and put back before the selection runs.
  auto state = std::make_shared<data::ProfileState>(*kept_off.ProfileState.load());
  state->set_allow_local_routes(false);
  kept_off.ProfileState = std::shared_ptr<const data::ProfileState>(state);
  f.c->Selection().FindBestNode(kept_off);
  ASSERT_NE(kept_off.Node, nullptr);
  EXPECT_EQ(kept_off.Node->id(), "pl1");
  bool noted = false;
  // rfind with position 0 tests for a prefix; the space after de1 keeps longer ids from matching.
  // All three parts must be in the same line.
  for (const auto& l : f.log->Messages(Level::kInfo))
    noted |= l.rfind("find-node: de1 ", 0) == 0 && l.find("no measured route") != std::string::npos &&
             l.find("using pl1") != std::string::npos;
  EXPECT_TRUE(noted) << ::testing::PrintToString(f.log->Messages(Level::kInfo));
}

}  // namespace
}  // namespace velkor::coordinator
