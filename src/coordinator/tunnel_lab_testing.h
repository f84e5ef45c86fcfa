// The tunnel's relay sessions against a real coordinator, end to end: the
// client's eth0 (2 ms each way) and wlan0 (3 ms) reach the relay namespace
// of the multi-leg topology, where velkor-relay listens on the relay's
// address 10.76.0.1; two entries (tools/impair/relay_entries_testing.h) run
// velkor-relay as edges at 10.75.1.2 and 10.75.2.2. The coordinator stores
// the relay route of kTag; a test makes its own tunnel side (the contracts
// it answers from the coordinator) and dials through it with Meta(). The
// test target defines VELKOR_RELAY_BINARY.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/control/finder.h"
#include "common/exceptions/exceptions.h"  // before the dialer fakes, which use it
#include "dialer/testing_fakes.h"
#include "coordinator/coordinator.h"
#include "data/records.h"
#include "impair/legs.h"
#include "impair/relay_entries_testing.h"
#include "netns/netns.h"
#include "protocol/vrn/client/client_testing.h"
#include "protocol/vrn/client/plan/iface_flaps.h"
#include "protocol/vrn/client/plan/leg_dial.h"
#include "protocol/vrn/wire/testing.h"
#include "service/registry.h"

namespace velkor::coordinator::testing {

template <class F>
bool Within(runtime::Duration limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class TunnelLab : public ::testing::Test {
 public:
  static constexpr uint16_t kPort = 7443;
  static constexpr const char* kRelay = "10.76.0.1";
  static constexpr const char* kTag = "relayA-ipv4-tcp";
  static std::string Entry(int k) { return tools::impair::RelayEntries::EntryAddr(k); }
  static std::string PathKey(const std::string& entry) { return entry + "->" + kRelay; }

 protected:
  // The relay route of kTag: one path per hop list, both transports.
  static std::shared_ptr<const data::RelayRoute> Route(const std::vector<std::vector<std::string>>& paths) {
    auto r = std::make_shared<data::RelayRoute>();
    r->set_tag(kTag);
    r->set_addr(kRelay);
    for (const auto& hops : paths) {
      auto* p = r->add_routes();
      for (const auto& h : hops) p->add_hops()->set_ip(h);
      p->set_tcp_available(true);
      p->set_udp_available(true);
    }
    return r;
  }

  // Namespaces prefixed `prefix`, the relay and entries listening and
  // reachable, and a coordinator holding `route` under kTag. Skips without
  // root or tools.
  void Build(const std::string& prefix, std::shared_ptr<const data::RelayRoute> route) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"socat", "python3", "nft", "ethtool", "ip"}) {
      if (!tools::netns::Have(tool)) GTEST_SKIP() << tool << " missing";
    }
    const std::string id = std::to_string(::getpid());
    dir_ = std::filesystem::temp_directory_path() / ("velkor-" + prefix + "-" + id);
    std::filesystem::create_directories(dir_);
    tools::impair::LegTopologyOptions o;
    o.prefix = prefix;
    o.legs = {{"eth0", 2}, {"wlan0", 3}};
    auto t = tools::impair::LegTopology::Create(o);
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);
    const std::string failed = entries_->Build(*topo_, kRelay, 2, id, dir_, VELKOR_RELAY_BINARY, kPort,
                                               protocol::vrn::wire::testing::kUser,
                                               protocol::vrn::wire::testing::kSession);
    ASSERT_TRUE(failed.empty()) << failed;
    const std::string unreached = entries_->AwaitReachable(*topo_);
    ASSERT_TRUE(unreached.empty()) << unreached;

    // The coordinator's saved state of its own, not the user's.
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    CoordinatorOptions co;
    co.startup_out = nullptr;
    co.hardware_root = "/nonexistent";
    co.stats_path = std::string();
    co.logger = coord_log_;
    std::tie(cctx_, cancel_) = runtime::WithCancel(runtime::Background());
    coord_ = Coordinator::New(cctx_, co);
    route_ = std::move(route);
    coord_->Parts().relay_routes.Store(kTag, route_);

    auto nm = std::make_shared<dialer::testing::FakeNetworkManager>();
    nm->finder = common::control::NewDefaultInterfaceFinder();
    ctx_ = service::ContextWith<adapter::NetworkManager>(runtime::Background(), nm);
    ResetTunnelMemory();
  }
  void TearDown() override {
    ResetTunnelMemory();
    if (coord_) {
      cancel_();
      (void)coord_->Close();
      EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return coord_->RunningTasks() == 0; }));
    }
    entries_.reset();
    topo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // The tunnel's process-wide memories of failed entries and interfaces, so
  // that only the coordinator's answers steer new legs.
  static void ResetTunnelMemory() {
    (void)protocol::vrn::client::plan::clearSharedSilentEntries();
    protocol::vrn::client::plan::processIfaceFlaps()->resetForTesting();
    protocol::vrn::client::plan::resetInterfaceRefreshForTesting();
  }

  // A TCP connection of multipath profile `profile` to the echo server over
  // the stored route.
  std::shared_ptr<adapter::InboundContext> Meta(const std::string& profile = "p1") {
    namespace vrn = protocol::vrn::client;
    auto m = std::make_shared<adapter::InboundContext>(protocol::vrn::wire::testing::Metadata());
    m->Network = "tcp";
    m->ConnectionID = common::uuid::NewV6();
    m->Destination = protocol::vrn::wire::testing::Addr(tools::impair::LegTopology::ServerAddr(false) + ":" +
                                                        std::to_string(tools::impair::LegTopology::kEchoPort));
    m->ServerVersion = vrn::testing::Version(kPort);
    m->Profile = vrn::testing::Profile(profile, data::PROFILE_MULTIPATH);
    auto state = std::make_shared<data::ProfileState>();
    state->set_profileid(profile);
    m->ProfileState = state;
    m->Node = vrn::testing::Node("relayA");
    m->RelayRoute = route_;
    return m;
  }
  // Whether msg comes back whole.
  static bool Echo(common::network::Conn& c, const std::string& msg) {
    return protocol::vrn::client::testing::EchoBack(c, msg);
  }

  std::filesystem::path dir_;
  std::unique_ptr<tools::impair::LegTopology> topo_;
  std::optional<tools::impair::RelayEntries> entries_{std::in_place};
  std::shared_ptr<protocol::vrn::client::testing::LogSink> coord_log_ =
      std::make_shared<protocol::vrn::client::testing::LogSink>();
  std::shared_ptr<protocol::vrn::client::testing::LogSink> tunnel_log_ =
      std::make_shared<protocol::vrn::client::testing::LogSink>();
  runtime::Context cctx_, ctx_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<Coordinator> coord_;
  std::shared_ptr<const data::RelayRoute> route_;
};

}  // namespace velkor::coordinator::testing
