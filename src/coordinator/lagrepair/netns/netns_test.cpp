// A demoted leg path moved by the tunnel on its next re-plan, end to end:
// the client's eth0 (2 ms each way) and wlan0 (3 ms) reach the relay
// namespace of the multi-leg topology, where velkor-relay listens on the
// relay's address 10.76.0.1. Two entry namespaces hang off it, each running
// velkor-relay as an edge: 10.75.1.2 and 10.75.2.2. The relay route has one
// path through each entry; the multipath session runs one leg on eth0. The
// session's connection is tracked by a real coordinator, whose lag repair
// demotes the leg's path with the other path as its move target and
// re-plans the profile on eth0 2 s later; the session, told of the re-plan
// through its registration and asking the coordinator about demoted paths
// and re-plan generations, moves its leg to the target and keeps carrying.
//
// The tunnel asks its other planning questions (interfaces, leg counts) of
// the recording fake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "adapter/fakecoordinator.h"
#include "common/control/finder.h"
#include "common/exceptions/exceptions.h"  // before the dialer fakes, which use it
#include "common/dialer/testing_fakes.h"
#include "common/socket/socket.h"
#include "coordinator/coordinator.h"
#include "data/records.h"
#include "impair/legs.h"
#include "impair/relay_process.h"
#include "netns/netns.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/client_testing.h"
#include "protocol/vrn/client/plan/iface_flaps.h"
#include "protocol/vrn/client/plan/leg_dial.h"
#include "protocol/vrn/client/relay_session.h"
#include "protocol/vrn/wire/testing.h"
#include "service/registry.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace netns = tools::netns;
namespace vrn = protocol::vrn::client;
using tools::impair::LegTopology;

constexpr uint16_t kPort = 7443;
constexpr const char* kRelay = "10.76.0.1";
constexpr const char* kEntries[] = {"10.75.1.2", "10.75.2.2"};
constexpr const char* kTag = "relayA-ipv4-tcp";
constexpr const char* kProfile = "p1";

template <class F>
bool Within(runtime::Duration limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string PathKey(const std::string& entry) { return entry + "->" + kRelay; }

// The tunnel's coordinator: planning from the fake's table; demotions, move
// targets and re-plan generations from the real coordinator.
class TunnelSide final : public adapter::testing::FakeCoordinator,
                         public adapter::PathDemoter,
                         public adapter::PathMover {
 public:
  explicit TunnelSide(std::shared_ptr<coordinator::Coordinator> c) : c_(std::move(c)) {}
  bool PathDemoted(std::string_view iface, std::string_view path_key, std::string_view transport) override {
    bool d = c_->PathDemoted(iface, path_key, transport);
    if (d) demoted_answers++;
    return d;
  }
  std::optional<std::string> PathMoveTarget(std::string_view iface, std::string_view path_key,
                                            std::string_view transport) override {
    return c_->PathMoveTarget(iface, path_key, transport);
  }
  uint64_t ProfileReplanGeneration(std::string_view profile_id) override {
    return c_->ProfileReplanGeneration(profile_id);
  }
  uint64_t ProfileReplanGenerationOn(std::string_view profile_id, std::string_view iface) override {
    return c_->ProfileReplanGenerationOn(profile_id, iface);
  }
  // The session hears of re-plans through its registration.
  void RegisterRelayRouteSession(std::string_view route_tag, std::string_view key, const common::uuid::UUID& id,
                                 adapter::RelayRouteCallback callback) override {
    c_->RegisterRelayRouteSession(route_tag, key, id, std::move(callback));
  }
  void UnregisterRelayRouteSession(std::string_view route_tag, std::string_view key,
                                   const common::uuid::UUID& id) override {
    c_->UnregisterRelayRouteSession(route_tag, key, id);
  }
  std::atomic<int> demoted_answers{0};

 private:
  std::shared_ptr<coordinator::Coordinator> c_;
};

std::shared_ptr<const data::RelayRoute> Route() {
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag(kTag);
  r->set_addr(kRelay);
  for (const char* e : kEntries) {
    auto* p = r->add_routes();
    p->add_hops()->set_ip(e);
    p->add_hops()->set_ip(kRelay);
    p->set_tcp_available(true);
    p->set_udp_available(true);
  }
  return r;
}

class LagRepairNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"socat", "python3", "nft", "ethtool", "ip"}) {
      if (!netns::Have(tool)) GTEST_SKIP() << tool << " missing";
    }
    const std::string id = std::to_string(::getpid());
    dir_ = fs::temp_directory_path() / ("velkor-lagrepair-" + id);
    fs::create_directories(dir_);
    tools::impair::LegTopologyOptions o;
    o.prefix = "vklrp";
    o.legs = {{"eth0", 2}, {"wlan0", 3}};
    auto t = LegTopology::Create(o);
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);
    const std::string relay = topo_->RelayNs(0);
    const std::string off = " tx off tso off gso off gro off";
    // Entry k: namespace X_k behind the relay namespace, 10.75.k.1 to
    // 10.75.k.2. Offloads off: the legs' bridges copy frames as they are.
    for (int k : {1, 2}) {
      const std::string ks = std::to_string(k), ns = "vklr" + id + "x" + ks, dev = "x" + ks;
      ASSERT_TRUE(netns::Sh("ip netns add " + ns)) << ns;
      entries_.push_back(ns);
      const std::string cmds[] = {
          "ip link add " + dev + " netns " + relay + " type veth peer name r netns " + ns,
          "ip -n " + relay + " addr add 10.75." + ks + ".1/24 dev " + dev,
          "ip -n " + ns + " addr add 10.75." + ks + ".2/24 dev r",
          "ip -n " + relay + " link set " + dev + " up",
          "ip -n " + ns + " link set r up",
          "ip -n " + ns + " link set lo up",
          "ip -n " + ns + " route add default via 10.75." + ks + ".1",
          "ip netns exec " + relay + " ethtool -K " + dev + off,
          "ip netns exec " + ns + " ethtool -K r" + off,
      };
      for (const auto& c : cmds) ASSERT_TRUE(netns::Sh(c)) << c;
    }
    const std::string client = "ip -n " + topo_->ClientNs() + " route add ";
    const std::string cmds[] = {
        "ip -n " + relay + " addr add " + kRelay + "/32 dev lo",
        client + "10.75.0.0/16 via " + topo_->RelayAddr(0, false) + " dev eth0 metric 10",
        client + "10.75.0.0/16 via " + topo_->RelayAddr(1, false) + " dev wlan0 metric 20",
        client + "10.76.0.0/24 via " + topo_->RelayAddr(0, false) + " dev eth0 metric 10",
        client + "10.76.0.0/24 via " + topo_->RelayAddr(1, false) + " dev wlan0 metric 20",
    };
    for (const auto& c : cmds) ASSERT_TRUE(netns::Sh(c)) << c;

    std::ofstream(dir_ / "relay.json") << tools::impair::RelayConfig(kPort, protocol::vrn::wire::testing::kUser,
                                                                     protocol::vrn::wire::testing::kSession, 4);
    const std::vector<std::string> argv = {VELKOR_RELAY_BINARY, "-c", (dir_ / "relay.json").string()};
    relays_.push_back(std::make_unique<tools::impair::NetnsProcess>(relay, argv, dir_ / "relay.log"));
    for (size_t k = 0; k < entries_.size(); k++) {
      relays_.push_back(std::make_unique<tools::impair::NetnsProcess>(
          entries_[k], argv, dir_ / ("entry" + std::to_string(k + 1) + ".log")));
    }
    // A sanitizer build of the relay can take seconds to start on a loaded host.
    for (const char* addr : {kRelay, kEntries[0], kEntries[1]}) {
      bool up = false;
      for (int i = 0; i < 600 && !up; i++) {
        topo_->RunInClient([&] {
          up = common::socket::DialTCP(common::socket::Address::Parse(addr, kPort).Value(),
                                       runtime::MonoTime(runtime::SystemClock().Now() + 1s))
                   .Ok();
        });
        if (!up) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(up) << addr << " does not listen";
    }

    // The coordinator's saved state of its own, not the user's.
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    CoordinatorOptions co;
    co.startup_out = nullptr;
    co.hardware_root = "/nonexistent";
    co.stats_path = std::string();
    co.logger = coord_log_;
    std::tie(cctx_, cancel_) = runtime::WithCancel(runtime::Background());
    coord_ = Coordinator::New(cctx_, co);
    route_ = Route();
    coord_->RelayRoutes().Store(kTag, route_);

    tunnel_ = std::make_shared<TunnelSide>(coord_);
    tunnel_->Script([](adapter::testing::FakeTable& t) {
      t.profile_interfaces[kProfile] = {"eth0"};
      t.tcp_routes = {{"eth0", 0}};
      t.udp_routes = {{"eth0", 1}};
    });
    auto nm = std::make_shared<common::dialer::testing::FakeNetworkManager>();
    nm->finder = common::control::NewDefaultInterfaceFinder();
    ctx_ = service::ContextWith<adapter::NetworkManager>(runtime::Background(), nm);
    ResetTunnelMemory();
  }
  void TearDown() override {
    ResetTunnelMemory();
    if (coord_) {
      cancel_();
      (void)coord_->Close();
      EXPECT_TRUE(Within(10s, [&] { return coord_->RunningTasks() == 0; }));
    }
    relays_.clear();
    for (const auto& ns : entries_) netns::Sh("ip netns pids " + ns + " | xargs -r kill -9; ip netns del " + ns);
    topo_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // The tunnel's process-wide memories of failed entries and interfaces.
  static void ResetTunnelMemory() {
    (void)vrn::plan::clearSharedSilentEntries();
    vrn::plan::processIfaceFlaps()->resetForTesting();
    vrn::plan::resetInterfaceRefreshForTesting();
  }
  std::shared_ptr<adapter::InboundContext> Meta() {
    auto m = std::make_shared<adapter::InboundContext>(protocol::vrn::wire::testing::Metadata());
    m->Network = "tcp";
    m->ConnectionID = common::uuid::NewV6();
    m->Destination = protocol::vrn::wire::testing::Addr(LegTopology::ServerAddr(false) + ":" +
                                                        std::to_string(LegTopology::kEchoPort));
    m->ServerVersion = vrn::testing::Version(kPort);
    m->Profile = vrn::testing::Profile(kProfile, data::PROFILE_MULTIPATH);
    auto state = std::make_shared<data::ProfileState>();
    state->set_profileid(kProfile);
    m->ProfileState = state;
    m->Node = vrn::testing::Node("relayA");
    m->RelayRoute = route_;
    return m;
  }
  static bool Echo(common::network::Conn& c, const std::string& msg) {
    if (c.Write(common::io::AsBytes(msg)).err) return false;
    std::string got;
    uint8_t b[256];
    for (int i = 0; i < 100 && got.size() < msg.size(); i++) {
      auto r = c.Read(b);
      got.append(reinterpret_cast<char*>(b), r.n);
      if (r.err) break;
    }
    return got == msg;
  }
  // The path keys of a session's non-backup legs on eth0.
  static std::set<std::string> PathsOnEth0(vrn::vrnRelayConn& s) {
    std::set<std::string> out;
    for (const auto& l : s.pathsCopy())
      if (l.iface == "eth0" && !l.backup) out.insert(PathKey(l.entry.AddrString()));
    return out;
  }

  fs::path dir_;
  std::unique_ptr<LegTopology> topo_;
  std::vector<std::string> entries_;
  std::vector<std::unique_ptr<tools::impair::NetnsProcess>> relays_;
  std::shared_ptr<vrn::testing::LogSink> coord_log_ = std::make_shared<vrn::testing::LogSink>();
  std::shared_ptr<vrn::testing::LogSink> tunnel_log_ = std::make_shared<vrn::testing::LogSink>();
  runtime::Context cctx_, ctx_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<Coordinator> coord_;
  std::shared_ptr<const data::RelayRoute> route_;
  std::shared_ptr<TunnelSide> tunnel_;
};

TEST_F(LagRepairNetns, ADemotedLegMovesToItsTargetOnTheNextReplan) {
  topo_->RunInClient([&] {
    auto mp = std::make_shared<vrn::Multipath>(runtime::Background(), tunnel_log_, tunnel_);
    auto md = Meta();
    auto c = mp->DialEarlyConn(ctx_, md);
    ASSERT_TRUE(c.Ok()) << c.Err().String();
    auto s = std::dynamic_pointer_cast<vrn::vrnStreamConn>(*c)->session();
    // The engine hands the session's connection to the coordinator's
    // trackers: that is what ties the profile to the route.
    auto tracked = coord_->RoutedConnection(ctx_, *c, *md, nullptr, nullptr);
    ASSERT_NE(tracked, nullptr);
    (void)tracked->SetDeadline(runtime::SystemClock().Now() + 90s);
    ASSERT_TRUE(Within(10s, [&] { return PathsOnEth0(*s).size() == 1; }))
        << ::testing::PrintToString(tunnel_log_->Lines());
    ASSERT_TRUE(Echo(*tracked, "before the demotion"));
    const std::string from = *PathsOnEth0(*s).begin();
    const std::string to = from == PathKey(kEntries[0]) ? PathKey(kEntries[1]) : PathKey(kEntries[0]);

    auto* repair = coord_->LagRepairing();
    ASSERT_NE(repair, nullptr);
    observer::LagLeg leg;
    leg.iface = "eth0";
    leg.network = "udp";
    leg.pathKey = from;
    const uint64_t gen = coord_->ProfileReplanGenerationOn(kProfile, "eth0");
    repair->moveLegsOff(kTag, to, runtime::SystemClock().Now(), leg);
    EXPECT_TRUE(tunnel_->PathDemoted("eth0", from, "udp"));
    EXPECT_EQ(tunnel_->PathMoveTarget("eth0", from, "udp"), to);
    EXPECT_FALSE(tunnel_->PathDemoted("wlan0", from, "udp")) << "only the lagging interface";
    EXPECT_EQ(repair->PendingMoves(), 1u) << "the re-plan waits for its 2 s";

    // The re-plan reaches the session, which moves its leg and carries on.
    bool moved = false;
    for (int i = 0; i < 300 && !moved; i++) {
      EXPECT_TRUE(Echo(*tracked, "while moving " + std::to_string(i)));
      moved = PathsOnEth0(*s) == std::set<std::string>{to};
      if (!moved) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(moved) << ::testing::PrintToString(tunnel_log_->Lines());
    EXPECT_GT(coord_->ProfileReplanGenerationOn(kProfile, "eth0"), gen);
    EXPECT_EQ(coord_->ProfileReplanGenerationOn(kProfile, "wlan0"), 0u);
    EXPECT_EQ(repair->PendingMoves(), 0u);
    EXPECT_GT(tunnel_->demoted_answers.load(), 0) << "the session asked while it re-planned";
    EXPECT_TRUE(tunnel_log_->Has("relay re-planning legs on eth0 only"))
        << ::testing::PrintToString(tunnel_log_->Lines());
    EXPECT_TRUE(Echo(*tracked, "after the move"));
    EXPECT_FALSE(s->ended());

    (void)tracked->Close();
  });
}

}  // namespace
}  // namespace velkor::coordinator
