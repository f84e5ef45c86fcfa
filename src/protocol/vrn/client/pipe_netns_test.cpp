// Pipe-mode sessions against a live velkor-relay in the multi-leg topology:
// a TCP game's download through the pipe over eth0 and wlan0, a UDP game's
// datagrams and the MTU of TCP legs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "adapter/fakecoordinator.h"
#include "common/exceptions/exceptions.h"  // before the dialer fakes, which use it
#include "dialer/testing_fakes.h"
#include "data/records.h"
#include "impair/legs.h"
#include "impair/relay_process.h"
#include "netns/netns.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/client_testing.h"
#include "protocol/vrn/client/plan/leg_dial.h"
#include "protocol/vrn/client/plan/relay_site.h"
#include "protocol/vrn/client/plan/testing.h"
#include "protocol/vrn/client/relay_session.h"
#include "protocol/vrn/wire/testing.h"
#include "service/registry.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace std::chrono_literals;
using tools::impair::LegTopology;
using plan::RouteList;
using plan::RouteRef;

constexpr uint16_t kPipeRelayPort = 7443;

runtime::MonoTime Within(runtime::Duration d) { return runtime::MonoTime(runtime::SystemClock().Now() + d); }

class PipeNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { MakeSite("pipe", {{"eth0", 2}, {"wlan0", 3}}); }
  static void MakeSite(const std::string& name, std::vector<tools::impair::LegSpec> legs) {
    std::string error;
    site_ = plan::testing::RelaySite::Make(name, std::move(legs), kPipeRelayPort, error).release();
    if (site_ != nullptr) topo_ = &site_->topo();
    if (!error.empty()) setup_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
    topo_ = nullptr;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (setup_error_ != nullptr) FAIL() << *setup_error_;
    if (topo_ == nullptr) GTEST_SKIP() << "a tool of the topology is missing";
    plan::resetInterfaceRefreshForTesting();
    auto nm = std::make_shared<dialer::testing::FakeNetworkManager>();
    nm->finder = common::control::NewDefaultInterfaceFinder();
    ctx_ = service::ContextWith<adapter::NetworkManager>(runtime::Background(), nm);
    coord_->Script([](adapter::testing::FakeTable& t) {
      t.profile_interfaces["p1"] = {"eth0", "wlan0"};
      // Each interface uses the route entering on its own link.
      t.dead_filter = [](std::string_view, std::string_view iface, RouteList routes) {
        std::string prefix = iface == "eth0" ? "10.77.0." : "10.77.1.";
        std::erase_if(routes, [&](const RouteRef& r) { return r->hops()[0].ip().rfind(prefix, 0) != 0; });
        return routes;
      };
    });
    mp_ = std::make_shared<Multipath>(runtime::Background(), log_, coord_);
    // Where the topology's HTTP server looks, whatever TMPDIR says.
    blob_ = std::filesystem::path(topo_->HTTPDir()) / ("velkor-pipe-blob-" + std::to_string(::getpid()) + ".bin");
    std::mt19937 rng(7);
    file_.resize(400000);
    for (auto& c : file_) c = char(rng());
    std::ofstream(blob_, std::ios::binary) << file_;
  }
  void TearDown() override {
    if (topo_ != nullptr) {
      (void)topo_->SetLoss(1, 0);
    }
    std::error_code ec;
    std::filesystem::remove(blob_, ec);
    plan::resetInterfaceRefreshForTesting();
  }

  void Counts(uint32_t tcp, uint32_t udp) {
    coord_->Script([&](adapter::testing::FakeTable& t) {
      for (const char* n : {"eth0", "wlan0"}) {
        t.tcp_routes[n] = tcp;
        t.udp_routes[n] = udp;
      }
    });
  }
  std::shared_ptr<InboundContext> Meta(std::string network, std::string dest, uint32_t flags) {
    auto m = std::make_shared<InboundContext>(wire::testing::Metadata());
    m->Network = std::move(network);
    m->ConnectionID = common::uuid::NewV6();
    m->Destination = wire::testing::Addr(dest);
    m->ServerVersion = testing::Version(kPipeRelayPort);
    m->Profile = testing::Profile("p1", flags);
    auto state = std::make_shared<data::ProfileState>();
    state->set_profileid("p1");
    m->ProfileState = state;
    m->Node = testing::Node("relayA");
    m->RelayRoute = plan::testing::Relay("relayA-ipv4-" + m->Network, "10.77.0.2", {{"10.77.0.2"}, {"10.77.1.2"}});
    return m;
  }
  uint64_t TxPackets(const std::string& iface) {
    return std::strtoull(
        tools::netns::Out("ip netns exec " + topo_->ClientNs() + " cat /sys/class/net/" + iface + "/statistics/tx_packets").c_str(),
        nullptr, 10);
  }
  // GET of the blob through a pipe stream; the body.
  // `beforeRequest` runs once the stream is open.
  std::string Download(bool v6 = false, const std::function<void()>& beforeRequest = {}) {
    std::string host = LegTopology::ServerAddr(v6);
    if (v6) host = "[" + host + "]";
    std::string http = host + ":" + std::to_string(LegTopology::kHTTPPort);
    std::string response;
    topo_->RunInClient([&] {
      auto md = Meta("tcp", http, data::PROFILE_MULTIPATH);
      lastConn_ = md->ConnectionID;
      auto c = mp_->DialEarlyConn(ctx_, md);
      ASSERT_TRUE(c.Ok()) << c.Err().String();
      ASSERT_NE(std::dynamic_pointer_cast<vrnStreamConn>(*c), nullptr);
      (void)(*c)->SetDeadline(Within(30s));
      if (beforeRequest) beforeRequest();
      std::string request = "GET /" + blob_.filename().string() + " HTTP/1.0\r\nHost: game\r\n\r\n";
      ASSERT_FALSE((*c)->Write(io::AsBytes(request)).err);
      uint8_t b[16384];
      for (int i = 0; i < 20000; i++) {
        auto r = (*c)->Read(b);
        if (r.n > 0) response.append(reinterpret_cast<char*>(b), r.n);
        if (r.err) break;
        // The relay passes the server's end on to nobody: the stream only
        // falls silent, so the read stops at the whole body.
        auto at = response.find("\r\n\r\n");
        if (at != std::string::npos && response.size() - at - 4 >= file_.size()) break;
      }
      (void)(*c)->Close();
    });
    auto at = response.find("\r\n\r\n");
    if (at == std::string::npos) return "no response: " + response.substr(0, 200);
    return response.substr(at + 4);
  }

  static plan::testing::RelaySite* site_;
  static LegTopology* topo_;
  static std::string* setup_error_;

  runtime::Context ctx_;
  std::shared_ptr<adapter::testing::FakeCoordinator> coord_ = std::make_shared<adapter::testing::FakeCoordinator>();
  std::shared_ptr<testing::LogSink> log_ = std::make_shared<testing::LogSink>();
  std::shared_ptr<Multipath> mp_;
  // Whether the relay logged the client's close notice for the connection.
  // A stream session has no other end there: the relay's flow outlives the
  // game server's close (the upload reads the pipe, which has no end of its
  // own), so the client's notice is what ends it.
  bool RelaySawClientClose(const UUID& id) {
    std::string want = "session closed by the client connUUID=" + id.String();
    // Up to 10 s: on a busy host the relay reads the notice and writes its
    // line well after the client has closed.
    for (int i = 0; i < 500; i++) {
      std::ifstream f(site_->relayLog());
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (text.find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    // What the relay did say of the connection, and whether the client heard
    // the relay end it first (then it sends no notice).
    std::ifstream f(site_->relayLog());
    for (std::string line; std::getline(f, line);) {
      if (line.find(id.String()) != std::string::npos) std::printf("relay: %s\n", line.c_str());
    }
    for (const auto& l : log_->Lines()) {
      if (l.find("relay ended the session") != std::string::npos) std::printf("client: %s\n", l.c_str());
    }
    // A notice dropped at the relay's full socket shows here.
    std::printf("relay namespace: %llu UDP datagrams dropped for a full receive buffer\n",
                static_cast<unsigned long long>(RelayRcvbufErrors()));
    return false;
  }
  // RcvbufErrors of the relay's namespace, IPv4 and IPv6.
  uint64_t RelayRcvbufErrors() {
    const std::string in = "ip netns exec " + topo_->RelayNs(0) + " cat ";
    uint64_t n = tools::netns::ProcNetCounter(tools::netns::Out(in + "/proc/net/snmp"), "Udp", "RcvbufErrors");
    std::istringstream v6(tools::netns::Out(in + "/proc/net/snmp6"));
    for (std::string name, value; v6 >> name >> value;)
      if (name == "Udp6RcvbufErrors") n += std::strtoull(value.c_str(), nullptr, 10);
    return n;
  }

  // The number after key in the last log line that has it, else -1.
  int LoggedNumber(const std::string& key) {
    int n = -1;
    for (const auto& l : log_->Lines()) {
      auto at = l.find(key);
      if (at != std::string::npos) n = std::atoi(l.c_str() + at + key.size());
    }
    return n;
  }
  // tcpdump in the game server's namespace; StopCapture() gives one line per packet.
  void StartCapture(const std::string& filter) {
    auto dir = site_->relayLog().parent_path();
    cap_ = (dir / "echo.pcap").string();
    capLog_ = dir / "tcpdump.log";
    std::filesystem::remove(cap_);
    std::filesystem::remove(capLog_);
    capture_ = std::make_unique<tools::impair::NetnsProcess>(
        topo_->ServerNs(),
        std::vector<std::string>{"tcpdump", "-i", "any", "-nn", "-U", "--immediate-mode", "-w", cap_, filter}, capLog_);
    // A loaded host can take seconds to start it; what it misses before
    // "listening" the counts would take for lost.
    if (!tools::netns::Await([&] { return std::system(("grep -q listening " + capLog_.string()).c_str()) == 0; }))
      ADD_FAILURE() << "tcpdump never started listening";
  }
  std::string StopCapture() {
    std::this_thread::sleep_for(200ms);  // the last packets reach the capture
    capture_->Stop();
    return tools::netns::Out("tcpdump -r " + cap_ + " -nn 2>/dev/null");
  }

  std::filesystem::path blob_;
  std::string file_;
  UUID lastConn_;
  std::string cap_;
  std::filesystem::path capLog_;
  std::unique_ptr<tools::impair::NetnsProcess> capture_;
};

plan::testing::RelaySite* PipeNetns::site_ = nullptr;
LegTopology* PipeNetns::topo_ = nullptr;
std::string* PipeNetns::setup_error_ = nullptr;

TEST_F(PipeNetns, TCPGameDownloadCrossesBothLegsByteExact) {
  Counts(0, 1);
  uint64_t eth0 = TxPackets("eth0"), wlan0 = TxPackets("wlan0");
  std::string body = Download();
  EXPECT_TRUE(body == file_) << "body of " << body.size() << " bytes: " << body.substr(0, 80);
  uint64_t sentEth0 = TxPackets("eth0") - eth0, sentWlan0 = TxPackets("wlan0") - wlan0;
  // Every pipe datagram goes out on both legs: the counts differ only by
  // the odd packet of the links themselves.
  EXPECT_GT(sentEth0, 100u);
  EXPECT_LT(std::max(sentEth0, sentWlan0) - std::min(sentEth0, sentWlan0), std::max<uint64_t>(sentEth0 / 10, 20))
      << "eth0 " << sentEth0 << " wlan0 " << sentWlan0;
  EXPECT_TRUE(log_->Has("relay vrn primed tcp=0 udp=")) << ::testing::PrintToString(log_->Lines());
  EXPECT_TRUE(log_->Has("relay mode=vrn-udp")) << ::testing::PrintToString(log_->Lines());
  EXPECT_TRUE(RelaySawClientClose(lastConn_));

  // 5% loss on wlan0: eth0 carries every datagram anyway.
  ASSERT_FALSE(topo_->SetLoss(1, 5));
  body = Download();
  EXPECT_TRUE(body == file_) << "body of " << body.size() << " bytes under loss";
}

TEST_F(PipeNetns, TCPLegsOnlyCarryTheDownloadWithTheLargerMtu) {
  Counts(1, 0);
  std::string body = Download();
  EXPECT_TRUE(body == file_) << "body of " << body.size() << " bytes over TCP legs";
  EXPECT_TRUE(log_->Has("relay mode=vrn-tcp")) << ::testing::PrintToString(log_->Lines());
  EXPECT_TRUE(log_->Has("vrn_mtu=1400")) << ::testing::PrintToString(log_->Lines());
}

// The relay logs the client's notice over TCP legs too: the legs are
// half-closed after it and read to the relay's end, never reset with the
// relay's data unread.
TEST_F(PipeNetns, TCPLegsCarryTheCloseNotice) {
  Counts(1, 0);
  std::string body = Download();
  EXPECT_TRUE(body == file_) << "body of " << body.size() << " bytes over TCP legs";
  EXPECT_TRUE(RelaySawClientClose(lastConn_));
}

TEST_F(PipeNetns, UDPGameReachesTheEchoThroughThePipe) {
  Counts(0, 1);
  std::string echo = LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort);
  const bool capturing = tools::netns::Have("tcpdump");
  if (capturing) StartCapture("udp and dst port " + std::to_string(LegTopology::kEchoPort));
  topo_->RunInClient([&] {
    auto d = mp_->DialPacketConn(ctx_, Meta("udp", echo, data::PROFILE_GAME_PACKET));
    ASSERT_TRUE(d.Ok()) << d.Err().String();
    auto c = *d;
    auto pc = std::dynamic_pointer_cast<vrnPacketConn>(c);
    ASSERT_NE(pc, nullptr);
    EXPECT_TRUE(pc->session()->slim.load());
    (void)c->SetReadDeadline(Within(10s));
    int back = 0;
    for (int i = 0; i < 20; i++) {
      std::string msg = "game datagram " + std::to_string(i);
      ASSERT_FALSE(c->WriteTo(io::AsBytes(msg), wire::testing::Addr(echo)).err);
      uint8_t b[256];
      auto r = c->ReadFrom(b);
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b), r.n), msg);
      EXPECT_EQ(r.addr.String(), echo);
      back++;
    }
    EXPECT_EQ(back, 20);
    (void)c->Close();
  });
  if (capturing) {
    // Every game datagram reached the echo from the relay's side of the
    // server link, none from the client's own addresses (10.77.k.1): the
    // packet connection's upstream socket carried nothing.
    std::string seen = StopCapture();
    int fromRelay = 0, other = 0;
    std::istringstream lines(seen);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" > 10.79.0.1.7:") == std::string::npos) continue;
      (line.find(" IP 10.78.") != std::string::npos ? fromRelay : other)++;
    }
    EXPECT_EQ(fromRelay, 20) << seen;
    EXPECT_EQ(other, 0) << seen;
  }
  EXPECT_TRUE(log_->Has("relay vrn primed")) << ::testing::PrintToString(log_->Lines());
  // A UDP game opens sequentially and stops at its first leg: slim, one leg.
  EXPECT_TRUE(log_->Has("relay mode=vrn-udp")) << ::testing::PrintToString(log_->Lines());
}

TEST_F(PipeNetns, IPv6GameDestinationLowersTheMtuAndStaysByteExact) {
  Counts(0, 1);
  std::string body = Download();
  EXPECT_TRUE(body == file_) << "body of " << body.size() << " bytes";
  int mtu4 = LoggedNumber("vrn_mtu=");
  body = Download(true);
  EXPECT_TRUE(body == file_) << "body of " << body.size() << " bytes to the IPv6 server";
  int mtu6 = LoggedNumber("vrn_mtu=");
  // UDP legs: 1380 less the uplink overhead for an IPv4 game destination,
  // 1360 less it (its address 12 bytes longer) for an IPv6 one.
  EXPECT_GT(mtu4, 1200);
  EXPECT_LT(mtu4, 1380);
  EXPECT_EQ(mtu6, mtu4 - 20 - 12) << ::testing::PrintToString(log_->Lines());
}

// wlan0 300 ms away each way: its TCP leg's handshake ends after the 150 ms
// window of the open, so the leg comes on the late queue.
class PipeNetnsLateLeg : public PipeNetns {
 protected:
  static void SetUpTestSuite() { MakeSite("lpipe", {{"eth0", 2}, {"wlan0", 300}}); }
  // The client's open sockets toward the relay port, with local addresses.
  std::string RelaySockets() {
    return tools::netns::Out("ip netns exec " + topo_->ClientNs() + " ss -Htun state established dst :" +
                   std::to_string(kPipeRelayPort));
  }
};

TEST_F(PipeNetnsLateLeg, LateLegJoinsATCPGame) {
  Counts(1, 0);
  std::string socks;
  std::string body = Download(false, [&] {
    // The session opened on eth0 alone; the download starts once wlan0 joined.
    EXPECT_TRUE(log_->Has(" tcp=1 udp=0 ")) << ::testing::PrintToString(log_->Lines());
    for (int i = 0; i < 150 && !log_->Has("relay tcp path joined"); i++) std::this_thread::sleep_for(20ms);
    socks = RelaySockets();
  });
  EXPECT_TRUE(body == file_) << "body of " << body.size() << " bytes";
  EXPECT_TRUE(log_->Has("relay tcp path joined")) << ::testing::PrintToString(log_->Lines());
  EXPECT_TRUE(log_->Has("iface=wlan0 backup=false")) << ::testing::PrintToString(log_->Lines());
  // Both legs were open while the download ran.
  EXPECT_NE(socks.find("10.77.1.1"), std::string::npos) << socks;
  EXPECT_NE(socks.find("10.77.0.1"), std::string::npos) << socks;
}

TEST_F(PipeNetnsLateLeg, NoLateLegStaysWithAUDPGame) {
  Counts(1, 0);
  std::string echo = LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort);
  topo_->RunInClient([&] {
    auto d = mp_->DialPacketConn(ctx_, Meta("udp", echo, data::PROFILE_GAME_PACKET));
    ASSERT_TRUE(d.Ok()) << d.Err().String();
    auto c = *d;
    (void)c->SetReadDeadline(Within(10s));
    std::string msg = "game datagram";
    ASSERT_FALSE(c->WriteTo(io::AsBytes(msg), wire::testing::Addr(echo)).err);
    uint8_t b[256];
    auto r = c->ReadFrom(b);
    ASSERT_FALSE(r.err) << r.err.Text();
    // Long past the slow leg's round trip: the session still has its one leg.
    std::this_thread::sleep_for(800ms);
    std::string socks = RelaySockets();
    EXPECT_EQ(socks.find("10.77.1.1"), std::string::npos) << socks;
    EXPECT_NE(socks.find("10.77.0.1"), std::string::npos) << socks;
    (void)c->Close();
  });
  EXPECT_FALSE(log_->Has("path joined")) << ::testing::PrintToString(log_->Lines());
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
