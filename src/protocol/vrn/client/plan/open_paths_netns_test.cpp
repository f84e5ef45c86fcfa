// Opening a session's legs against a live velkor-relay in the multi-leg
// topology: eth0 with a 40 ms round trip, wlan0 with 300 ms, one relay
// namespace reached at 10.77.0.2 over eth0 and 10.77.1.2 over wlan0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "adapter/fakecoordinator.h"
#include "common/exceptions/exceptions.h"  // before the dialer fakes, which use it
#include "dialer/testing_fakes.h"
#include "common/socket/socket.h"
#include "data/records.h"
#include "impair/legs.h"
#include "impair/relay_process.h"
#include "netns/netns.h"
#include "protocol/vrn/client/plan/leg_dial.h"
#include "protocol/vrn/client/plan/relay_site.h"
#include "protocol/vrn/client/plan/testing.h"
#include "protocol/vrn/wire/testing.h"
#include "runtime/clock.h"
#include "service/registry.h"

namespace velkor::protocol::vrn::client::plan {
namespace {

using namespace std::chrono_literals;
using tools::impair::LegTopology;
namespace wire = protocol::vrn::wire;
namespace socket = common::socket;

// The relay listens here and the metadata's server version carries the same port. The expected log
// lines and the nft rule spell out 7443, so a change here has to be made there too.
constexpr uint16_t kRelayPort = 7443;

// One topology serves the whole suite, while coordinator, logger, planner and metadata are members
// and so start fresh for each test. A test that changes the topology has to put it back, or the
// next one inherits a blocked or resetting leg.
class OpenNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The delays are one way: 20 ms on eth0 makes the 40 ms round trip, 150 ms on wlan0 the 300 ms
    // one. The list order also gives the leg indexes, 0 for eth0 and 1 for wlan0.
    site_ = testing::RelaySite::Make("open", {{"eth0", 20}, {"wlan0", 150}}, kRelayPort, error).release();
    if (site_ != nullptr) topo_ = &site_->topo();
    // The error text is kept so that SetUp can report it in the test's own result. A null site
    // without a text is a different case there, a skip for a missing tool.
    if (!error.empty()) setup_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
    topo_ = nullptr;
  }

  void SetUp() override {
    // The root check comes first, so an unprivileged run is skipped even when building the
    // topology has already left an error.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (setup_error_ != nullptr) FAIL() << *setup_error_;
    if (topo_ == nullptr) GTEST_SKIP() << "a tool of the topology is missing";
    resetInterfaceRefreshForTesting();
    auto nm = std::make_shared<dialer::testing::FakeNetworkManager>();
    nm->finder = common::control::NewDefaultInterfaceFinder();
    ctx_ = service::ContextWith<adapter::NetworkManager>(runtime::Background(), nm);
    coord_->Script([](adapter::testing::FakeTable& t) {
      t.profile_interfaces["p1"] = {"eth0", "wlan0"};
      // Each interface uses the routes entering on its own link.
      t.dead_filter = [](std::string_view, std::string_view iface, RouteList routes) {
        std::string prefix = iface == "eth0" ? "10.77.0." : "10.77.1.";
        std::erase_if(routes, [&](const RouteRef& r) { return r->hops()[0].ip().rfind(prefix, 0) != 0; });
        return routes;
      };
    });
    auto o = testing::Planner(coord_);
    o.logger = logger_;
    planner_ = std::make_unique<relayPlanner>(o);

    md_ = wire::testing::Metadata();
    md_.Network = "tcp";
    md_.Destination = wire::testing::Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
    auto sv = std::make_shared<data::ServerVersion>();
    sv->set_port(kRelayPort);
    md_.ServerVersion = sv;
    auto profile = std::make_shared<data::Profile>();
    profile->set_id("p1");
    // Multipath keeps isFailoverProfile false, so the numbers set by Counts reach the plan as they
    // are instead of being cut to a single leg.
    profile->set_flags(data::PROFILE_MULTIPATH);
    md_.Profile = profile;
    auto state = std::make_shared<data::ProfileState>();
    state->set_profileid("p1");
    md_.ProfileState = state;
    auto node = std::make_shared<data::Node>();
    node->set_id("relayA");
    md_.Node = node;
    md_.RelayRoute = testing::Relay("relayA-ipv4-tcp", "10.77.0.2", {{"10.77.0.2"}, {"10.77.1.2"}});
  }
  void TearDown() override { resetInterfaceRefreshForTesting(); }

  // Both interfaces get the same numbers. Counts(1, 0) plans one TCP leg on each; (0, 0) would
  // still give a UDP leg, because relayPathLimitsForInterface raises that pair to (0, 1).
  void Counts(uint32_t tcp, uint32_t udp) {
    coord_->Script([&](adapter::testing::FakeTable& t) {
      for (const char* n : {"eth0", "wlan0"}) {
        t.tcp_routes[n] = tcp;
        t.udp_routes[n] = udp;
      }
    });
  }
  // Specs go through relayPathSpecFromRoute, so entry and hops are split as in a real plan: one
  // address serves as both entry and hop, while two addresses give the first as entry and the
  // second as hop.
  relayPathSpec Spec(std::vector<std::string> hops, bool tcp, std::string iface, int slot, bool backup) {
    return relayPathSpecFromRoute(testing::Ref(std::move(hops)), &md_, kRelayPort, tcp, iface, slot, backup);
  }
  static void CloseAll(const std::vector<relayPath>& legs) {
    for (const auto& l : legs) (void)l.conn->Close();
  }

  static testing::RelaySite* site_;
  static LegTopology* topo_;
  static std::string* setup_error_;

  runtime::Context ctx_;
  std::shared_ptr<adapter::testing::FakeCoordinator> coord_ = std::make_shared<adapter::testing::FakeCoordinator>();
  std::shared_ptr<testing::LineLogger> logger_ = std::make_shared<testing::LineLogger>();
  std::unique_ptr<relayPlanner> planner_;
  adapter::InboundContext md_;
};

testing::RelaySite* OpenNetns::site_ = nullptr;
LegTopology* OpenNetns::topo_ = nullptr;
std::string* OpenNetns::setup_error_ = nullptr;

TEST_F(OpenNetns, ParallelOpenReturnsAfterTheWindowAndHandsOverTheSlowLeg) {
  Counts(1, 0);
  // The window runs on a fake clock, and wlan0 is held shut until it has
  // closed, so the order of events does not hang on the host's pace.
  runtime::FakeClock clock;
  // SetUp's planner runs on the system clock, so the test needs its own, with the same coordinator
  // and logger.
  auto o = testing::Planner(coord_);
  o.logger = logger_;
  o.clock = &clock;
  planner_ = std::make_unique<relayPlanner>(o);
  ASSERT_FALSE(topo_->SetBlackhole(1, true));
  // The open thread is started inside this callback because a Linux thread begins in the network
  // namespace of the thread that creates it. A failed ASSERT leaves just the callback, so the
  // blackhole is still lifted after it.
  topo_->RunInClient([&] {
    std::atomic<bool> returned{false};
    relayOpenResult res;
    // openRelayPaths blocks until the window closes, and the window closes when this thread
    // advances the clock, so the two can't share a thread.
    std::thread open([&] {
      res = planner_->opening().openRelayPaths(ctx_, md_, false);
      returned = true;
    });
    // The eth0 leg arms the window.
    for (int i = 0; i < 30000 && clock.PendingTimers() == 0 && !returned; i++) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(clock.PendingTimers(), 1u);
    // 149 ms leaves the timer pending and one more millisecond fires it, which pins the window at
    // exactly 150 ms.
    clock.Advance(149ms);
    EXPECT_EQ(clock.PendingTimers(), 1u) << "the window lasts 150 ms";
    EXPECT_FALSE(returned) << "returned before the window closed";
    clock.Advance(1ms);
    open.join();
    EXPECT_EQ(clock.PendingTimers(), 0u);
    // The leg is opened after the join, so wlan0 can't have made it into res.legs and has to
    // arrive through the queue.
    ASSERT_FALSE(topo_->SetBlackhole(1, false));
    ASSERT_FALSE(res.err) << res.err.Text();
    ASSERT_EQ(res.legs.size(), 1u);
    EXPECT_EQ(res.legs[0].iface, "eth0");
    EXPECT_TRUE(res.legs[0].isTCP);
    ASSERT_NE(res.late, nullptr);
    // The wlan0 dial goes on after the window and reports through the queue.
    auto late = res.late->Recv();
    ASSERT_TRUE(late.has_value());
    ASSERT_TRUE(late->path.has_value()) << late->err.Text();
    EXPECT_EQ(late->path->iface, "wlan0");
    EXPECT_EQ(late->path->entry.String(), "10.77.1.2:7443");
    EXPECT_FALSE(res.late->Recv().has_value()) << "closed once every dial reported";
    CloseAll(res.legs);
    (void)late->path->conn->Close();
    // The plan binds the slot of the late leg as well. The key of a one-hop route is just its
    // address, without a port.
    EXPECT_EQ(slotPathKey(res.plan.get(), true, "wlan0", 0).first, "10.77.1.2");
  });
  (void)topo_->SetBlackhole(1, false);
  // The counts cover the legs that were up when the window closed, so tcp is 1 here although two
  // legs were planned.
  EXPECT_TRUE(logger_->Has("relay paths opened relay=relayA tcp=1 udp=0 "));
  EXPECT_TRUE(logger_->Has(" routes=2 planned(legs/routes)=[eth0=1/1 wlan0=1/1] entries=[10.77.0.2:7443/self-edge]"));
}

TEST_F(OpenNetns, EntriesNamedDirectSelfEdgeOrEdge) {
  auto direct = Spec({"10.77.1.2"}, false, "wlan0", 1, false);
  // With no hops left the leg goes straight on from its entry, which the log calls direct. A hop
  // equal to the entry is self-edge, and a hop with another address is edge.
  direct.hops.clear();
  std::vector<relayPathSpec> specs = {Spec({"10.77.0.2"}, false, "eth0", 0, false),
                                      Spec({"10.77.0.2", "10.77.1.2"}, false, "eth0", 1, false), direct};
  topo_->RunInClient([&] {
    auto res = planner_->opening().openPlannedPaths(ctx_, md_, std::make_shared<relaySessionPlan>(), specs, false, {0, 3});
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.legs.size(), 3u);
    CloseAll(res.legs);
  });
  for (const char* entry : {"10.77.0.2:7443/self-edge", "10.77.0.2:7443/edge", "10.77.1.2:7443/direct"}) {
    EXPECT_TRUE(logger_->Has(entry)) << entry;
  }
}

TEST_F(OpenNetns, SequentialOpenDialsTheActiveUDPSpecOnly) {
  // The wanted spec stands last, behind a UDP backup and an active TCP one, so a choice by
  // position would pick the wrong leg.
  std::vector<relayPathSpec> specs = {Spec({"10.77.0.2"}, false, "eth0", kStandbySlot, true),
                                      Spec({"10.77.0.2"}, true, "eth0", 0, false),
                                      Spec({"10.77.0.2"}, false, "eth0", 0, false)};
  topo_->RunInClient([&] {
    auto res = planner_->opening().openPlannedPaths(ctx_, md_, std::make_shared<relaySessionPlan>(), specs, true, {1, 1});
    ASSERT_FALSE(res.err) << res.err.Text();
    ASSERT_EQ(res.legs.size(), 1u);
    EXPECT_FALSE(res.legs[0].isTCP);
    EXPECT_FALSE(res.legs[0].backup);
    ASSERT_NE(res.late, nullptr);
    EXPECT_FALSE(res.late->Recv().has_value()) << "nothing else was dialed";
    CloseAll(res.legs);
  });
  EXPECT_EQ(coord_->Count("RelayLegCounters"), 1u);
}

TEST_F(OpenNetns, RefusedAtTheRelaysOwnAddress) {
  Counts(1, 0);
  // A single route leaves the relay's own address as the sole entry, so each refusal comes from
  // the relay itself.
  md_.RelayRoute = testing::Relay("relayA-ipv4-tcp", "10.77.0.2", {{"10.77.0.2"}});
  coord_->Script([](adapter::testing::FakeTable& t) { t.dead_filter = nullptr; });
  const std::string ip = "ip -n " + topo_->ClientNs() + " route ";
  // "replace" also succeeds if the route already exists, where "add" would fail.
  ASSERT_TRUE(tools::netns::Sh(ip + "replace 10.77.0.2/32 via 10.77.1.2 dev wlan0"));  // the relay's own address over wlan0
  ASSERT_FALSE(topo_->SetTCPReset(0, true));
  ASSERT_FALSE(topo_->SetTCPReset(1, true));
  topo_->RunInClient([&] {
    auto res = planner_->opening().openRelayPaths(ctx_, md_, false);
    EXPECT_EQ(res.err.Text(), "relay data plane unreachable");
    EXPECT_TRUE(res.legs.empty());
    EXPECT_NE(res.plan, nullptr);
  });
  ASSERT_FALSE(topo_->SetTCPReset(0, false));
  ASSERT_FALSE(topo_->SetTCPReset(1, false));
  (void)tools::netns::Sh(ip + "del 10.77.0.2/32 via 10.77.1.2 dev wlan0");
  EXPECT_TRUE(logger_->Has("relay tcp path dial failed entry=10.77.0.2:7443 iface=wlan0 err="));
  // Two refused legs lead to one mark, not two. It carries the session's destination and network
  // along with the cause.
  EXPECT_EQ(testing::CallsOf(*coord_->book, "MarkRelayDataPlaneUnreachable"),
            (std::vector<std::string>{"MarkRelayDataPlaneUnreachable relayA " + md_.Destination.String() +
                                      " tcp dial-refused"}));
}

TEST_F(OpenNetns, NetworkUnreachableOnEveryLeg) {
  Counts(1, 0);
  // A bound socket finds the relay on-link whatever the routes say, so the
  // client's own filter answers every leg's connect with "network unreachable".
  const std::string nft = "ip netns exec " + topo_->ClientNs() + " nft ";
  // The rule sits in a table of its own, so deleting that table undoes everything. It matches the
  // relay's port on both addresses, and connect then fails at once instead of timing out.
  ASSERT_TRUE(tools::netns::Sh(nft + "'add table inet vkopn_unreach; add chain inet vkopn_unreach out "
                                     "{ type filter hook output priority 0; }; add rule inet vkopn_unreach out "
                                     "ip daddr { 10.77.0.2, 10.77.1.2 } tcp dport 7443 reject with icmp type net-unreachable'"));
  topo_->RunInClient([&] {
    auto res = planner_->opening().openRelayPaths(ctx_, md_, false);
    EXPECT_EQ(res.err.Text(), "no vrn relay paths");
  });
  (void)tools::netns::Sh(nft + "delete table inet vkopn_unreach");
  EXPECT_TRUE(logger_->Has("relay tcp path dial failed entry=10.77.0.2:7443 iface=eth0 err="));
  EXPECT_TRUE(logger_->Has("relay tcp path dial failed entry=10.77.1.2:7443 iface=wlan0 err="));
  EXPECT_TRUE(logger_->Has("network is unreachable"));
  // The failure arose on the client's side and says nothing about the relay, so the relay must not
  // be marked, unlike after a refusal from its own address.
  EXPECT_EQ(coord_->Count("MarkRelayDataPlaneUnreachable"), 0u);
}

}  // namespace
}  // namespace velkor::protocol::vrn::client::plan
