// Adapter networks through each uplink: the multi-leg topology's client
// reaches tools/coordserver (TLS, in the relay namespace) over eth0 and over
// wlan0, and the server answers GET_CLIENT_INFO with each request's source
// address. Refreshes run on a fake clock; an nftables rule rewrites wlan0's
// source address, another refuses wlan0's connections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "common/socket/socket.h"
#include "coordinator/coordinator.h"
#include "coordinator/coordserver_testing.h"
#include "coordinator/legs/adapters.h"
#include "data/records.h"
#include "impair/legs.h"
#include "netns/netns.h"
#include "tls/tls.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
namespace netns = tools::netns;
namespace fs = std::filesystem;
using tools::impair::LegTopology;

// The address sits on the relay's loopback device, so either uplink can reach the same server.
const std::string kServerIP = "10.76.0.5";

class AdapterNetworksNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp prevents the test body but not TearDown, which is why TearDown checks its
    // pointers and the path.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!netns::Have("nft")) GTEST_SKIP() << "nft missing";
    // The process id keeps the directories of runs at the same time apart.
    dir_ = fs::temp_directory_path() / ("velkor-adapternets-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    tools::impair::LegTopologyOptions o;
    o.prefix = "vkadn";
    o.legs = {{"eth0", 2}, {"wlan0", 2}};
    o.services = false;
    auto t = LegTopology::Create(o);
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);
    // Put before a shell command, this runs it inside the client namespace.
    client_ = "ip netns exec " + topo_->ClientNs() + " ";
    const std::string relay = "ip netns exec " + topo_->RelayNs(0) + " ";
    const std::string cmds[] = {
        relay + "ip addr add " + kServerIP + "/32 dev lo",
        client_ + "ip route add " + kServerIP + "/32 via " + topo_->RelayAddr(0, false) + " dev eth0 metric 10",
        client_ + "ip route add " + kServerIP + "/32 via " + topo_->RelayAddr(1, false) + " dev wlan0 metric 20",
    };
    for (const auto& c : cmds) ASSERT_TRUE(netns::Sh(c)) << c;

    // Issued for coord.test, the name in the endpoint list, and given to the dialer as its root
    // below. The dial goes to an IP address, but the TLS check still has a matching name.
    auto pem = tls::GenerateCertificate(nullptr, nullptr, {}, "coord.test",
                                        runtime::WallTime(std::chrono::system_clock::now() + 24h));
    ASSERT_TRUE(pem.Ok()) << pem.Err().Text();
    std::ofstream(dir_ / "cert.pem") << pem->certificate;
    std::ofstream(dir_ / "key.pem") << pem->key;
    ::setenv("COORDSERVER_HOST", kServerIP.c_str(), 1);
    // A socket belongs to the namespace it was made in, so the server has to be started inside the
    // relay. The host variable is set only around this start.
    topo_->RunInRelay(0, [&] {
      server_ = std::make_unique<testing::CoordServer>(
          std::vector<std::string>{"--cert", (dir_ / "cert.pem").string(), "--key", (dir_ / "key.pem").string()});
    });
    ::unsetenv("COORDSERVER_HOST");
    ASSERT_NE(server_->http, 0);

    CoordinatorOptions co;
    co.startup_out = nullptr;
    co.hardware_root = "/nonexistent";
    co.device_hash = "dev-adapters";
    co.allow_local_endpoints = true;
    // Seeded numbers make the draws of the load balance test repeatable.
    co.load_balance_random = [this] { return rng_() >> 11; };
    co.dialer.roots = {pem->certificate};
    uint16_t port = server_->http;
    // The server's name has no resolver here: the bound system dial maps it.
    co.server_dialing.dialer_for = [](const std::string&) -> Result<DialFunc> {
      // This dialer fails each time, so a connection can succeed only through os_dial below.
      return DialFunc([](const runtime::Context&, const std::string&) -> Result<ConnPtr> {
        return common::exceptions::New("no interface dialer in this test");
      });
    };
    // Notes which interface and address were asked for, then dials the server's real address
    // through that interface.
    co.server_dialing.os_dial = [this, port](const runtime::Context& ctx, const std::string& iface,
                                             const std::string& address) {
      {
        // Released before the dial, so a slow connection doesn't block other dials from being
        // noted.
        std::lock_guard lock(mu_);
        dials_.push_back(iface + " " + address);
      }
      return SystemDialBound(ctx, iface, kServerIP + ":" + std::to_string(port));
    };
    std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Background());
    c_ = Coordinator::New(ctx_, co);
    // The loopback entry stands first on purpose, so each lookup has to pass over it to reach the
    // real server.
    c_->Parts().session->AppendDiscoveredEndpoints({"localhost:1", "coord.test:" + std::to_string(port)});
    c_->Parts().session->SetToken("t");
  }
  void TearDown() override {
    // The order matters: the coordinator is cancelled and closed while its server and namespaces
    // still exist, then the server goes, then the topology it runs in, and the files last.
    if (cancel_) cancel_();
    if (c_) (void)c_->Close();
    c_.reset();
    server_.reset();
    topo_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // One client-info lookup made inside the client namespace.
  Result<legs::ClientInfoPtr> Fetch(const std::string& iface) {
    // Starts as a success with a null pointer, because the callback can only hand its result over
    // by assignment.
    Result<legs::ClientInfoPtr> r = legs::ClientInfoPtr();
    topo_->RunInClient([&] { r = FetchClientInfoVia(c_->Parts(), iface); });
    return r;
  }

  fs::path dir_;
  std::unique_ptr<LegTopology> topo_;
  std::string client_;
  std::unique_ptr<testing::CoordServer> server_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<Coordinator> c_;
  std::mutex mu_;
  std::vector<std::string> dials_;
  std::mt19937_64 rng_{77};
};

TEST_F(AdapterNetworksNetns, EachUplinkItsOwnAddressChangesAndFailures) {
  auto eth = Fetch("eth0");
  ASSERT_TRUE(eth.Ok()) << eth.Err().Text();
  ASSERT_TRUE(*eth);
  // The server reports the source address it saw, so this proves that the request really left
  // through the named uplink.
  EXPECT_EQ((*eth)->ip(), topo_->ClientAddr(0, false));
  EXPECT_EQ((*eth)->asn(), 64500u);
  auto wlan = Fetch("wlan0");
  ASSERT_TRUE(wlan.Ok()) << wlan.Err().Text();
  EXPECT_EQ((*wlan)->ip(), topo_->ClientAddr(1, false));
  {
    std::lock_guard lock(mu_);
    // The loopback host came first in the rotation and was skipped.
    EXPECT_EQ(dials_, (std::vector<std::string>{"eth0 coord.test:" + std::to_string(server_->http),
                                                "wlan0 coord.test:" + std::to_string(server_->http)}));
  }

  // A separate AdapterNetworks with its own hooks is tested here, so the 300 s holds pass without
  // waiting. Its lookups still go over the real network.
  runtime::FakeClock clock;
  std::map<std::string, int> lookups;
  std::vector<std::string> reoptimized;
  legs::AdapterNetworkHooks h;
  h.clock = &clock;
  h.can_sync = [] { return true; };
  h.probed_interfaces = [] { return std::vector<std::string>{"eth0", "wlan0"}; };
  h.fetch = [&](const std::string& iface) {
    lookups[iface]++;
    // Calls the lookup directly and not through Fetch, since refresh has already entered the
    // client namespace.
    return FetchClientInfoVia(c_->Parts(), iface);
  };
  h.reoptimize = [&](const std::string& iface) {
    reoptimized.push_back(iface);
    return true;
  };
  auto nets = std::make_shared<legs::AdapterNetworks>(h);
  auto refresh = [&] { topo_->RunInClient([&] { nets->refreshAdapterNetworks(); }); };

  refresh();
  EXPECT_EQ(nets->adapterIP("eth0"), topo_->ClientAddr(0, false));
  EXPECT_EQ(nets->adapterIP("wlan0"), topo_->ClientAddr(1, false));
  EXPECT_EQ(nets->adapterISP("wlan0"), (std::pair<std::string, uint32_t>{"Test ISP", 64500}));
  EXPECT_TRUE(reoptimized.empty()) << "first answers ask no re-optimisation";

  // wlan0's source address rewritten: one re-optimisation, of wlan0.
  const std::string nat[] = {
      client_ + "ip addr add 10.77.1.9/24 dev wlan0",
      client_ + "nft add table ip vkadnat",
      client_ + "nft add chain ip vkadnat post '{ type nat hook postrouting priority 100; }'",
      client_ + "nft add rule ip vkadnat post oifname wlan0 ip daddr " + kServerIP + " snat to 10.77.1.9",
  };
  for (const auto& cmd : nat) ASSERT_TRUE(netns::Sh(cmd)) << cmd;
  // Exactly the hold time, so both uplinks are looked up a second time.
  clock.Advance(300s);
  refresh();
  EXPECT_EQ(nets->adapterIP("wlan0"), "10.77.1.9");
  EXPECT_EQ(reoptimized, (std::vector<std::string>{"wlan0"}));

  // wlan0 refused: the failure keeps the answer and holds 300 s.
  const std::string refuse[] = {
      client_ + "nft add table inet vkadrej",
      client_ + "nft add chain inet vkadrej out '{ type filter hook output priority 0; }'",
      client_ + "nft add rule inet vkadrej out oifname wlan0 ip daddr " + kServerIP + " tcp dport " +
          std::to_string(server_->http) + " reject with tcp reset",
  };
  for (const auto& cmd : refuse) ASSERT_TRUE(netns::Sh(cmd)) << cmd;
  clock.Advance(300s);
  refresh();
  // The refused attempt counts as the third lookup, and the address from the second one stays.
  EXPECT_EQ(lookups["wlan0"], 3);
  EXPECT_EQ(nets->adapterIP("wlan0"), "10.77.1.9");
  // The way is open again, yet the next refresh must not use it: only 299 s have passed since the
  // failed attempt.
  ASSERT_TRUE(netns::Sh(client_ + "nft delete table inet vkadrej"));
  clock.Advance(299s);
  refresh();
  EXPECT_EQ(lookups["wlan0"], 3) << "held after the failure";
  clock.Advance(1s);
  refresh();
  EXPECT_EQ(lookups["wlan0"], 4);
  EXPECT_EQ(nets->adapterIP("wlan0"), "10.77.1.9");
  // The new answer is compared with the address kept through the failure. They are equal, so no
  // second re-optimization follows.
  EXPECT_EQ(reoptimized.size(), 1u);
  // eth0 was looked up at 0, 300, 600 and 900 s, in step with wlan0.
  EXPECT_EQ(lookups["eth0"], 4);
}

// Direct connections of a load-balanced profile spread over both uplinks by
// their download peaks; metered uplinks stay out of the pool.
TEST_F(AdapterNetworksNetns, LoadBalancedDirectConnections) {
  std::vector<common::control::Interface> ifaces;
  // Interfaces are listed per namespace, so the finder has to run inside the client's.
  topo_->RunInClient([&] {
    auto finder = common::control::NewDefaultInterfaceFinder();
    // Update returns an error value, so false here means that it worked.
    EXPECT_FALSE(finder->Update());
    for (const char* n : {"eth0", "wlan0"}) {
      auto i = finder->ByName(n);
      ASSERT_TRUE(i.Ok()) << n;
      ifaces.push_back(*i);
    }
  });
  // A failed ASSERT inside the lambda leaves only the lambda. This check stops the test itself
  // before incomplete data is used.
  ASSERT_EQ(ifaces.size(), 2u);
  c_->Parts().interfaces->SetAvailableInterfaces(ifaces, {});
  adapter::NetworkTraffic traffic;
  // Peaks of 10,000,000 and 3,000,000 B/s give weights 10 and 3, so the shares are 76.9 and 23.1
  // percent before rounding.
  for (auto [name, speed] : {std::pair{"eth0", int64_t(10000000)}, std::pair{"wlan0", int64_t(3000000)}}) {
    adapter::InterfaceNetworkTraffic t;
    t.Name = name;
    t.DownloadSpeed = speed;
    traffic.Interfaces.push_back(t);
  }
  // Reported through the coordinator's traffic role and not to the balancer directly, so the
  // wiring between the two is tested as well.
  c_->Traffic().ReportNetworkTraffic(traffic);
  auto shares = c_->Balancing().LoadBalanceShares({"eth0", "wlan0"});
  EXPECT_EQ(shares[0].Percent, 77);
  EXPECT_EQ(shares[1].Percent, 23);

  auto profile = std::make_shared<data::Profile>();
  profile->set_id("bulk");
  profile->set_flags(data::PROFILE_HIGH_TRAFFIC);
  auto state = std::make_shared<data::ProfileState>();
  state->set_profileid("bulk");
  std::map<std::string, int> got;
  const int n = 10000;
  for (int i = 0; i < n; ++i) {
    std::string iface = c_->Planning().ProfileConnectionInterface(profile, state);
    got[iface]++;
    // Real lookups are slow, so just the first 12 draws are checked on the wire and the rest only
    // counted.
    if (i < 12) {
      // The connection leaves through the drawn uplink: the server sees its address.
      auto r = Fetch(iface);
      ASSERT_TRUE(r.Ok()) << r.Err().Text();
      // Leg 0 is eth0 and leg 1 is wlan0, in the order given to the topology.
      EXPECT_EQ((*r)->ip(), topo_->ClientAddr(iface == "eth0" ? 0 : 1, false));
    }
  }
  EXPECT_NEAR(got["eth0"] * 100.0 / n, 100.0 * 10 / 13, 2);
  EXPECT_NEAR(got["wlan0"] * 100.0 / n, 100.0 * 3 / 13, 2);
  EXPECT_GT(got["wlan0"], 0);

  // One candidate remains, so no draw takes place and the default interface, also eth0, is
  // returned.
  c_->Balancing().SetMeteredInterfaces({"wlan0"});
  for (int i = 0; i < 500; ++i) ASSERT_EQ(c_->Planning().ProfileConnectionInterface(profile, state), "eth0");
  // One candidate left (wlan0): the profile's default interface instead.
  c_->Balancing().SetMeteredInterfaces({"eth0"});
  // The default interface isn't filtered by the metered set, so eth0 is still the answer while it
  // is metered.
  EXPECT_EQ(c_->Planning().EffectiveProfileDefaultInterface(state), "eth0");
  for (int i = 0; i < 500; ++i) ASSERT_EQ(c_->Planning().ProfileConnectionInterface(profile, state), "eth0");
  // A copy, so the flags of the first profile stay as they are.
  auto game = std::make_shared<data::Profile>(*profile);
  game->set_flags(data::PROFILE_HIGH_TRAFFIC | data::PROFILE_GAME_PACKET);
  // Both uplinks are candidates again, so it is the game flag alone that keeps this profile off
  // the draw.
  c_->Balancing().SetMeteredInterfaces({});
  for (int i = 0; i < 200; ++i) ASSERT_EQ(c_->Planning().ProfileConnectionInterface(game, state), "eth0");
}

}  // namespace
}  // namespace velkor::coordinator
