// The keepalive's reports against a live velkor-relay in the multi-leg
// topology: a TCP game's download paced for seconds over eth0 and wlan0 with
// 10% loss on wlan0, and a second connection of the same profile meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "adapter/charts.h"
#include "adapter/fakecoordinator.h"
#include "common/exceptions/exceptions.h"  // before the dialer fakes, which use it
#include "dialer/testing_fakes.h"
#include "data/records.h"
#include "impair/legs.h"
#include "netns/netns.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/client_testing.h"
#include "protocol/vrn/client/link_quality.h"
#include "protocol/vrn/client/plan/leg_dial.h"
#include "protocol/vrn/client/plan/relay_site.h"
#include "protocol/vrn/client/plan/testing.h"
#include "protocol/vrn/client/relay_session.h"
#include "protocol/vrn/wire/testing.h"
#include "service/registry.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace std::chrono_literals;
using plan::RouteList;
using plan::RouteRef;
using tools::impair::LegTopology;

constexpr uint16_t kKeepaliveRelayPort = 7443;

// What the kernel dropped on each of this namespace's UDP sockets because its
// reader fell behind, by the socket's peer address ("0A4D0002" is 10.77.0.2,
// as /proc/net/udp writes it, host order on little-endian).
std::map<std::string, uint64_t> UDPDropsByPeer() {
  std::map<std::string, uint64_t> out;
  std::istringstream in(tools::netns::Out("cat /proc/self/net/udp"));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> col{std::istream_iterator<std::string>(f), {}};
    if (col.size() < 13) continue;
    const std::string peer = col[2].substr(0, col[2].find(':'));
    if (peer.size() != 8) continue;
    std::string ip;
    for (int i = 3; i >= 0; i--) ip += std::to_string(std::stoul(peer.substr(size_t(i) * 2, 2), nullptr, 16)) + (i ? "." : "");
    out[ip] += std::stoull(col.back());
  }
  return out;
}

class KeepaliveNetns : public ::testing::Test {
 protected:
  // eth0 5 ms each way, wlan0 20 ms.
  static void SetUpTestSuite() {
    std::string error;
    site_ = plan::testing::RelaySite::Make("kalive", {{"eth0", 5}, {"wlan0", 20}}, kKeepaliveRelayPort, error)
                .release();
    if (!error.empty()) setupError_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (setupError_ != nullptr) FAIL() << *setupError_;
    if (site_ == nullptr) GTEST_SKIP() << "a tool of the topology is missing";
    plan::resetInterfaceRefreshForTesting();
    auto nm = std::make_shared<dialer::testing::FakeNetworkManager>();
    nm->finder = common::control::NewDefaultInterfaceFinder();
    ctx_ = service::ContextWith<adapter::NetworkManager>(runtime::Background(), nm);
    coord_->Script([](adapter::testing::FakeTable& t) {
      t.profile_interfaces["p1"] = {"eth0", "wlan0"};
      for (const char* n : {"eth0", "wlan0"}) {
        t.tcp_routes[n] = 0;
        t.udp_routes[n] = 1;
      }
      t.dead_filter = [](std::string_view, std::string_view iface, RouteList routes) {
        std::string prefix = iface == "eth0" ? "10.77.0." : "10.77.1.";
        std::erase_if(routes, [&](const RouteRef& r) { return r->hops()[0].ip().rfind(prefix, 0) != 0; });
        return routes;
      };
    });
    mp_ = std::make_shared<Multipath>(runtime::Background(), log_, coord_);
    // Where the topology's HTTP server looks, whatever TMPDIR says.
    blob_ = std::filesystem::path(site_->topo().HTTPDir()) / ("velkor-kalive-blob-" + std::to_string(::getpid()) + ".bin");
    std::mt19937 rng(11);
    std::string file(16 << 20, '\0');
    for (auto& c : file) c = char(rng());
    std::ofstream(blob_, std::ios::binary) << file;
  }
  void TearDown() override {
    if (site_ != nullptr) (void)site_->topo().SetLoss(1, 0);
    std::error_code ec;
    std::filesystem::remove(blob_, ec);
    plan::resetInterfaceRefreshForTesting();
  }
  std::shared_ptr<InboundContext> Meta() {
    auto m = std::make_shared<InboundContext>(wire::testing::Metadata());
    m->Network = "tcp";
    m->ConnectionID = common::uuid::NewV6();
    m->Destination =
        wire::testing::Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kHTTPPort));
    m->ServerVersion = testing::Version(kKeepaliveRelayPort);
    m->Profile = testing::Profile("p1", data::PROFILE_MULTIPATH);
    auto state = std::make_shared<data::ProfileState>();
    state->set_profileid("p1");
    m->ProfileState = state;
    m->Node = testing::Node("relayA");
    m->RelayRoute = plan::testing::Relay("relayA-ipv4-tcp", "10.77.0.2", {{"10.77.0.2"}, {"10.77.1.2"}});
    return m;
  }
  std::vector<adapter::testing::FakeCall> LegCalls(const UUID& id) {
    std::vector<adapter::testing::FakeCall> out;
    for (const auto& c : coord_->Calls("SetRelaySessionLegs"))
      if (c.args[2] == id.String()) out.push_back(c);
    return out;
  }

  static plan::testing::RelaySite* site_;
  static std::string* setupError_;
  runtime::Context ctx_;
  std::shared_ptr<adapter::testing::FakeCoordinator> coord_ = std::make_shared<adapter::testing::FakeCoordinator>();
  std::shared_ptr<testing::LogSink> log_ = std::make_shared<testing::LogSink>();
  std::shared_ptr<Multipath> mp_;
  std::filesystem::path blob_;
};

plan::testing::RelaySite* KeepaliveNetns::site_ = nullptr;
std::string* KeepaliveNetns::setupError_ = nullptr;

TEST_F(KeepaliveNetns, ReportsLossPingsAndLegsAndSharesRoutes) {
  ASSERT_FALSE(site_->topo().SetLoss(1, 10));
  auto md = Meta();
  size_t body = 0;
  std::map<std::string, uint64_t> socketDrops;
  site_->topo().RunInClient([&] {
    auto c = mp_->DialEarlyConn(ctx_, md);
    ASSERT_TRUE(c.Ok()) << c.Err().String();
    (void)(*c)->SetDeadline(runtime::SystemClock().Now() + 30s);
    std::string request = "GET /" + blob_.filename().string() + " HTTP/1.0\r\nHost: game\r\n\r\n";
    ASSERT_FALSE((*c)->Write(io::AsBytes(request)).err);
    // About 1 MB/s for 12 s: a steady flow over both legs.
    uint8_t b[2048];
    const auto start = std::chrono::steady_clock::now();
    bool followed = false;
    for (int i = 0; i < 6000 && std::chrono::steady_clock::now() - start < 12s; i++) {
      auto r = (*c)->Read(b);
      body += r.n;
      if (r.err) break;
      std::this_thread::sleep_for(2ms);
      if (!followed && std::chrono::steady_clock::now() - start > 4s) {
        // A second connection of the same profile while the first runs.
        followed = true;
        auto second = mp_->DialEarlyConn(ctx_, Meta());
        ASSERT_TRUE(second.Ok()) << second.Err().String();
        (void)(*second)->Close();
      }
    }
    socketDrops = UDPDropsByPeer();
    (void)(*c)->Close();
  });
  uint64_t relaySendErrors = 0;
  // Datagrams the relay's namespace dropped on sending, its buffers full.
  site_->topo().RunInRelay(1, [&] {
    relaySendErrors =
        tools::netns::ProcNetCounter(tools::netns::Out("cat /proc/self/net/snmp"), "Udp", "SndbufErrors");
  });
  // The legs' bridges run in this process: a loaded host that starves them
  // drops frames there, in either direction, as it does in the sockets.
  socketDrops["10.77.0.2"] += site_->topo().BridgeDrops(0);
  socketDrops["10.77.1.2"] += site_->topo().BridgeDrops(1);
  // Only that it ran: its rate on a loaded host is no concern here.
  EXPECT_GT(body, size_t(1) << 20) << "the flow ran";
  EXPECT_TRUE(log_->Has("debug: relay new connection starts on a running one's routes legs=2"))
      << ::testing::PrintToString(log_->Lines());

  // The last report before the close: wlan0 misses about a tenth of the
  // downlink, eth0 nearly nothing; each leg's ping is its own.
  auto reports = coord_->optional->SessionQuality()[md->ConnectionID.String()];
  ASSERT_GE(reports.size(), 8u);
  EXPECT_EQ(reports.back(), nullptr) << "cleared at close";
  std::shared_ptr<const adapter::LinkQuality> last;
  int32_t pingEth0 = 0, pingWlan0 = 0;
  for (const auto& q : reports) {
    if (!q || q->Legs.size() != 2) continue;
    last = q;
    for (const auto& l : q->Legs) {
      // The least of each leg's figures: a loaded host only ever adds to a ping.
      int32_t& ping = l.Iface == "eth0" ? pingEth0 : pingWlan0;
      if (l.Ping > 0 && (ping == 0 || l.Ping < ping)) ping = l.Ping;
    }
  }
  ASSERT_NE(last, nullptr);
  const bool eth0First = last->Legs[0].Iface == "eth0";
  const auto& eth0 = last->Legs[eth0First ? 0 : 1];
  const auto& wlan0 = last->Legs[eth0First ? 1 : 0];
  ASSERT_EQ(eth0.Iface, "eth0");
  ASSERT_EQ(wlan0.Iface, "wlan0");
  EXPECT_EQ(eth0.PathKey, "10.77.0.2");
  EXPECT_GT(eth0.Received, 1000u);
  // wlan0 drops 10 %. A loaded host drops more on either leg, each on its
  // own, where a leg's reader or bridge falls behind and its buffer
  // overflows: what each dropped over the whole flow, a bound on its share
  // of the report's window, is the host's, not the link's. So is a reader
  // stalled past the second after which a copy counts as missed: at most the
  // stall's excess over that second, of the report's 10 s.
  auto hostShare = [&](const adapter::LegQuality& l, const std::string& peer) {
    const double seen = l.Loss < 100.f ? l.Received * 100.0 / (100.0 - l.Loss) : 0;
    const double settle = double(std::chrono::duration_cast<std::chrono::milliseconds>(kLinkSettleAfter).count());
    const double late = std::max(0.0, double(l.Stall) - settle) / 100.0;
    return seen > 0 ? float(std::min(100.0, socketDrops[peer] * 100.0 / seen + late)) : 0.f;
  };
  const float hostEth0 = hostShare(eth0, "10.77.0.2"), hostWlan0 = hostShare(wlan0, "10.77.1.2");
  const std::string figures = "received " + std::to_string(wlan0.Received) + " and " + std::to_string(eth0.Received) +
                              "; dropped by the host's sockets and the legs' bridges " + ::testing::PrintToString(socketDrops) +
                              "; wlan0 stall " + std::to_string(wlan0.Stall) + " ms, lag " + std::to_string(wlan0.Lag) +
                              " ms, queue " + std::to_string(wlan0.Queue) + " ms; relay send buffer errors " +
                              std::to_string(relaySendErrors);
  EXPECT_GT(wlan0.Loss, 5.f) << figures;
  EXPECT_LT(wlan0.Loss, 16.f + hostWlan0) << figures;
  EXPECT_LT(eth0.Loss, wlan0.Loss + hostEth0) << figures;
  // The nearer leg, some 15 ms ahead each way, delivers nearly all first on
  // a quiet host; a reader held up that long on a loaded one hands some to
  // the other leg (the share is bench/run tunnel's).
  EXPECT_GT(eth0.First, 25.f) << "the nearer leg delivers first";
  // No host makes a ping shorter than its leg, so wlan0's is not eth0's; a
  // loaded host can lift eth0's to wlan0's, so how far apart they are, and
  // how close to the links' delays, is bench/run tunnel's.
  EXPECT_GE(pingEth0, 9);
  EXPECT_GE(pingWlan0, 39);

  // Leg reports: at start (wlan0 may join a moment later: a change, reported
  // at once), every 5 s of the unchanged list, withdrawn at close.
  auto legs = LegCalls(md->ConnectionID);
  ASSERT_GE(legs.size(), 4u);
  EXPECT_LE(legs.size(), 5u);
  EXPECT_EQ(legs[0].args[1], "relayA-ipv4-tcp");
  EXPECT_NE(legs[0].args[3].find("eth0/udp/10.77.0.2"), std::string::npos) << legs[0].args[3];
  const auto& steady = legs[legs.size() - 2];
  EXPECT_NE(steady.args[3].find("eth0/udp/10.77.0.2"), std::string::npos) << steady.args[3];
  EXPECT_NE(steady.args[3].find("wlan0/udp/10.77.1.2"), std::string::npos) << steady.args[3];
  EXPECT_EQ(legs[legs.size() - 3].args[3], steady.args[3]) << "repeated unchanged";
  EXPECT_EQ(legs.back().args[1], "");
  EXPECT_EQ(legs.back().args[3], "");
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
