// The coordinator's wiring of the leg planner, the load balance and the
// adapter order: the contract's calls answer from the coordinator's own
// settings, stores and interface lists.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "dialer/testing_fakes.h"
#include "coordinator/coordinator.h"
#include "coordinator/testing.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

using fakes::Eventually;
namespace control = common::control;

// Marks the interface as up and running, and leaves its remaining fields at their defaults.
control::Interface Iface(std::string name, int index) {
  control::Interface i;
  i.Name = std::move(name);
  i.Index = index;
  i.Flags = control::kFlagUp | control::kFlagRunning;
  return i;
}

// A coordinator over a fake clock and a fake network with eth0 and wlan0. The interfaces are given
// twice, to the network's finder before the coordinator is built and to its available list
// afterwards, because the code under test reads both.
struct LegsFixture {
  runtime::FakeClock clock;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<dialer::testing::FakeNetworkManager> network =
      std::make_shared<dialer::testing::FakeNetworkManager>();
  std::atomic<int> relay_notes{0};
  std::shared_ptr<Coordinator> c;

  LegsFixture() {
    std::dynamic_pointer_cast<control::DefaultInterfaceFinder>(network->finder)
        ->UpdateInterfaces({Iface("eth0", 2), Iface("wlan0", 3)});
    CoordinatorOptions o;
    o.clock = &clock;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.network = network;
    // Takes the place of the walk over relay sessions, so a test can count notices without having
    // any session.
    o.notify_all_relay_profiles = [this] { ++relay_notes; };
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
    c->Parts().interfaces->SetAvailableInterfaces({Iface("eth0", 2), Iface("wlan0", 3)}, {});
  }
  ~LegsFixture() {
    // Cancel, close, then wait until no task is left: a task still running could touch the clock
    // or relay_notes after the fixture is gone.
    cancel();
    (void)c->Close();
    EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  }
};

TEST(CoordinatorLegs, AdapterOrderChangesTheDefaultOnceAndNotifiesOnce) {
  LegsFixture f;
  f.c->Parts().interfaces->RefreshDefaultInterface();
  ASSERT_TRUE(f.c->Parts().interfaces->DefaultInterface());
  EXPECT_EQ(f.c->Parts().interfaces->DefaultInterface()->Name, "eth0");
  // Both interfaces are healthy here, so the order alone moves the default from eth0 to wlan0.
  f.c->Interfaces().SetAdapterOrder({"wlan0", "eth0"});
  EXPECT_EQ(f.c->Parts().interfaces->DefaultInterface()->Name, "wlan0")
      << "the first healthy interface in adapter order";
  // The notice is sent from a spawned task, so the count has to be waited for.
  EXPECT_TRUE(Eventually([&] { return f.relay_notes.load() == 1; }));
  f.c->Interfaces().SetAdapterOrder({"wlan0", "eth0"});
  // Let the tasks finish before counting; otherwise a wrong second notice could still be on its
  // way and the check would pass.
  EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  EXPECT_EQ(f.relay_notes.load(), 1) << "an unchanged order changes nothing";
  // wlan0 ranks 0 and eth0 ranks 1; ppp0 is not in the order and goes last.
  EXPECT_EQ(f.c->Parts().adapter_order.orderedInterfaces({"eth0", "ppp0", "wlan0"}),
            (std::vector<std::string>{"wlan0", "eth0", "ppp0"}));
  // The stored order still begins with wlan0, but with its internet down the planner must pass
  // over it to eth0.
  f.c->Parts().interfaces->SetInterfaceInternetDown("wlan0", true);
  EXPECT_EQ(f.c->Planning().EffectiveProfileDefaultInterface(nullptr), "eth0");
}

TEST(CoordinatorLegs, ContractCallsAnswerFromTheCoordinator) {
  LegsFixture f;
  auto* scorer = adapter::OptionalOf(f.c.get()).path_scorer;
  ASSERT_NE(scorer, nullptr);
  EXPECT_EQ(scorer->PathScoreOn("eth0", "A->R", "udp"), std::nullopt) << "no route observer yet";
  auto* preferred = adapter::OptionalOf(f.c.get()).preferred_transport;
  ASSERT_NE(preferred, nullptr);
  auto state = std::make_shared<data::ProfileState>();
  state->set_preferred_transport(data::PREFERRED_TRANSPORT_TCP);
  EXPECT_EQ(preferred->PreferredTransportNetwork(state), "tcp");

  // Settings counts reach the per-interface counts.
  ASSERT_FALSE(f.c->Parts().settings->SetClientSettingsJSON(
      R"({"tcp_routes":3,"interface_route_settings":[{"interface":"eth0","udp_routes":2}]})"));
  auto plain = std::make_shared<data::ProfileState>();
  // The profile sets no counts of its own. TCP takes the general 3, eth0 takes its own UDP entry
  // of 2, and wlan0, with no UDP count at either level, gets 1.
  EXPECT_EQ(f.c->Planning().EffectiveTcpRoutesForInterface(plain, "eth0"), 3u);
  EXPECT_EQ(f.c->Planning().EffectiveUdpRoutesForInterface(plain, "eth0"), 2u);
  EXPECT_EQ(f.c->Planning().EffectiveUdpRoutesForInterface(plain, "wlan0"), 1u);
  // With no default interface in the profile, one interface is expected, not both available ones.
  EXPECT_EQ(f.c->Planning().EffectiveProfileNetworkInterfaces(nullptr, plain), (std::vector<std::string>{"eth0"}));
  EXPECT_TRUE(f.c->Planning().EntryTransports(plain, {}).empty());

  // The traffic report feeds the load balance's peaks.
  adapter::NetworkTraffic t;
  // The last field is what the expected weights follow: 10000000 gives 10 and 3000000 gives 3, one
  // per million.
  t.Interfaces.push_back({"eth0", 0, 0, 0, 10000000});
  t.Interfaces.push_back({"wlan0", 0, 0, 0, 3000000});
  f.c->Traffic().ReportNetworkTraffic(t);
  auto shares = f.c->Balancing().LoadBalanceShares({"eth0", "wlan0"});
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].Weight, 10u);
  EXPECT_EQ(shares[1].Weight, 3u);
  // A weight set by hand replaces the measured 3, and 25 is expected back as 10, so set weights
  // are capped.
  f.c->Balancing().SetLoadBalanceWeights({{"wlan0", 25}});
  EXPECT_EQ(f.c->Balancing().LoadBalanceShares({"wlan0"})[0].Weight, 10u);
}

// Before any path of a relay session is probed, its entries' transports
// come from the interface's entry round trips: each path's first hop takes
// the transport its entry answers faster over (the relay hop counted on
// top), an entry not measured on the profile's interface gives none, and a
// round trip too short to be a real one is not used.
TEST(CoordinatorLegs, EntryTransportsFollowTheEntryRoundTrips) {
  LegsFixture f;
  const std::string relay_ip = "198.51.100.10", entry_ip = "198.51.100.20";
  // Round trips are stored by node ID while a route holds only IPs, so the catalog must know both
  // nodes before an entry can be matched to "ea" and "ipv4".
  for (const auto& [id, ip, flags] : {std::tuple{"r1", relay_ip, data::NODE_FLAG_RELAY},
                                      std::tuple{"ea", entry_ip, data::NODE_FLAG_EDGE}}) {
    data::Node n;
    n.set_id(id);
    n.set_ipv4(ip);
    n.set_flags(flags);
    data::SMCMessage m;
    m.set_success(true);
    m.set_payload(n.SerializeAsString());
    ASSERT_FALSE(f.c->Parts().catalog->HandleNodeUpdate(m));
  }
  auto route = std::make_shared<data::RelayRoute>();
  route->set_tag("r1");
  route->set_addr(relay_ip);
  // Two hops, entry then relay. The relay's latency of 10 is what gets added to each entry round
  // trip in the steps below.
  auto* p = route->add_routes();
  p->add_hops()->set_ip(entry_ip);
  auto* relay_hop = p->add_hops();
  relay_hop->set_ip(relay_ip);
  relay_hop->set_latency(10);
  // With both transports available, only the round trips can decide between them.
  p->set_udp_available(true);
  p->set_tcp_available(true);
  f.c->Parts().relay_routes.Store("r1-ipv4-udp", route);

  auto state = std::make_shared<data::ProfileState>();
  state->set_profileid("p1");
  state->set_route_connections(2);
  // Pins the profile to eth0, which is why the wlan0 measurement below must not count.
  state->set_default_interface("eth0");
  const std::vector<std::string> keys = {entry_ip + "->" + relay_ip};
  using Transports = std::map<std::string, std::string>;
  EXPECT_EQ(f.c->Planning().EntryTransports(state, keys), Transports{}) << "no round trip known";
  // 30 lies within the usable range, so the interface is the only reason to ignore it.
  f.c->Parts().entry_rtt.Store("wlan0", "ea", "ipv4", "udp", 30);
  EXPECT_EQ(f.c->Planning().EntryTransports(state, keys), Transports{}) << "another interface's round trip";

  struct Step {
    const char* transport;
    float ms;
    const char* want;
  };
  // The steps build on each other and cannot be reordered: each replaces one transport's value and
  // keeps the other's. In the last, udp at 5 is rejected and the relay has no round trip to fall
  // back on, so tcp wins with 25 + 10.
  const Step steps[] = {
      {"udp", 40, "udp"},  // the only one measured
      {"tcp", 25, "tcp"},  // 35 ms against 50
      {"udp", 22, "udp"},  // 32 ms against 35
      {"udp", 5, "tcp"},   // too short to count: udp has none now
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.transport) + " " + std::to_string(s.ms));
    f.c->Parts().entry_rtt.Store("eth0", "ea", "ipv4", s.transport, s.ms);
    EXPECT_EQ(f.c->Planning().EntryTransports(state, keys), (Transports{{entry_ip, s.want}}));
  }
}

}  // namespace
}  // namespace velkor::coordinator
