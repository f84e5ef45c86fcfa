// A dedicated-IP tunnel through a whole engine, in namespaces of this
// test's own: the engine (a TUN inbound with its auto route, the direct
// outbound, and a direct outbound standing under the relay tunnel's tag
// "vrn") runs in this process inside a client namespace whose default route
// leads to a server namespace running wireguard-go, which forwards and
// masquerades its tunnel's traffic to an internet namespace. The engine's
// coordinator is connected to the test coordination server, which serves a
// title with a route profile for the internet server's address and the
// user's states. Once the profile has a WireGuard configuration, its
// connections go through the router into the tunnel's endpoint and leave
// from the WireGuard server's address; the carrier goes direct (the server
// is at a private address). Needs root, wireguard-go, wg and nft; skipped
// otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/coordinator.h"
#include "cmd/engine_run_testing.h"
#include "cmd/run.h"
#include "common/base64/base64.h"
#include "coordinator/coordinator.h"
#include "coordinator/coordserver_testing.h"
#include "coordinator/dedicated/testing.h"
#include "data/records.h"
#include "netns/netns.h"
#include "runtime/context.h"
#include "service/registry.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wgtest = dedicated::testing;
using tools::netns::Have;
using tools::netns::Out;
using tools::netns::Sh;

constexpr const char* kClientIP = "192.168.79.2";
constexpr const char* kServerIP = "192.168.79.1";  // the WireGuard server
constexpr const char* kExitIP = "203.0.113.1";     // its address toward the internet
constexpr const char* kWebIP = "203.0.113.2";      // the internet server the profile routes

template <class Pred>
bool WaitUntil(Pred pred, int tenths = 200) {
  for (int i = 0; i < tenths; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

std::string Base64(const std::string& s) {
  return common::base64::Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

class WireGuardEngineNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"ip", "ss", "bash", "protoc", "timeout", "wireguard-go", "wg", "nft"}) {
      if (!Have(tool)) GTEST_SKIP() << tool << " missing";
    }
    if (!Sh("/usr/bin/python3 -c 'import google.protobuf'")) GTEST_SKIP() << "python3 protobuf missing";
    const std::string id = std::to_string(::getpid() % 100000);
    c_ = "vkwg-" + id + "-c";
    s_ = "vkwg-" + id + "-s";
    i_ = "vkwg-" + id + "-i";
    dir_ = fs::temp_directory_path() / ("velkor-wg-engine-" + id);
    fs::create_directories(dir_);
    // The engine's saved configurations and offline snapshot stay in the
    // test's folder.
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    for (const auto& n : {c_, s_, i_}) {
      ASSERT_TRUE(Sh("ip netns add " + n)) << n;
      made_.push_back(n);
      ASSERT_TRUE(Sh("ip -n " + n + " link set lo up"));
    }
    cs_ = "vw" + id + "c";
    const std::string& cs = cs_;
    const std::string sc = "vw" + id + "s", si = "vw" + id + "x", is = "vw" + id + "i";
    ASSERT_TRUE(Sh("ip link add " + cs + " netns " + c_ + " type veth peer name " + sc + " netns " + s_));
    ASSERT_TRUE(Sh("ip link add " + si + " netns " + s_ + " type veth peer name " + is + " netns " + i_));
    ASSERT_TRUE(Sh("ip -n " + c_ + " addr add " + kClientIP + "/24 dev " + cs));
    ASSERT_TRUE(Sh("ip -n " + s_ + " addr add " + kServerIP + "/24 dev " + sc));
    ASSERT_TRUE(Sh("ip -n " + s_ + " addr add " + kExitIP + "/24 dev " + si));
    ASSERT_TRUE(Sh("ip -n " + i_ + " addr add " + kWebIP + "/24 dev " + is));
    for (auto [ns, dev] : {std::pair{c_, cs}, {s_, sc}, {s_, si}, {i_, is}}) {
      ASSERT_TRUE(Sh("ip -n " + ns + " link set " + dev + " up"));
    }
    ASSERT_TRUE(Sh("ip -n " + c_ + " route add default via " + kServerIP + " metric 100"));
    // Only the tunnel's traffic is forwarded and masqueraded; the internet
    // has no way back to the client's own address.
    ASSERT_TRUE(Sh("ip netns exec " + s_ + " sysctl -q -w net.ipv4.ip_forward=1"));
    ASSERT_TRUE(Sh("ip netns exec " + s_ +
                   " nft 'add table ip nat; add chain ip nat post { type nat hook postrouting priority 100; }; "
                   "add rule ip nat post ip saddr 10.66.66.0/24 oifname \"" + si + "\" masquerade; "
                   "add table ip filter; add chain ip filter pass { type filter hook forward priority 0; policy drop; }; "
                   "add rule ip filter pass iifname \"wgs\" accept; add rule ip filter pass oifname \"wgs\" accept'"));
    StartWireguardGo();

    // The internet server answers every connection with the address it sees
    // and holds it until the client closes.
    std::ofstream(dir_ / "whoami.py") << R"(import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 8080))
s.listen(8)
for _ in range(64):
    c, peer = s.accept()
    c.sendall((peer[0] + "\n").encode())
    c.settimeout(30)
    try:
        while c.recv(1024):
            pass
    except OSError:
        pass
    c.close()
)";
    Serve(i_, "/usr/bin/python3 " + (dir_ / "whoami.py").string() + " " + kWebIP);
    ASSERT_TRUE(WaitUntil([&] { return Sh("ip netns exec " + i_ + " ss -H -ltn | grep -q ':8080 '"); }));

    ASSERT_TRUE(visit_.Enter(c_));
    tun::internal::winipcfg::SetDNSStatePath((dir_ / "interface-dns").string());
    server_ = std::make_unique<testing::CoordServer>();
    ASSERT_NE(server_->ws, 0);
    const std::string rule = Base64(std::string(R"({"version":1,"rules":[{"ip_cidr":[")") + kWebIP + R"(/32"]}]})");
    ASSERT_EQ(server_->Control(
                  "POST", "/catalog",
                  R"({"titles":[{"id":"t1","enabled":true}],)"
                  R"("profiles":[{"id":"p1","title_id":"t1","route_action":"route","name":{"en":"Game"},"rule":")" +
                      rule + R"("}],)"
                      R"("user_data":{"title_states":{"t1":{"titleId":"t1","active":true}},)"
                      R"("profile_states":{"p1":{"profileId":"p1","titleId":"t1","active":true}}}})"),
              "{}");
    std::ofstream(dir_ / "config.json") << R"({
      "log": {"level": "debug", "output": ")" + (dir_ / "engine.log").string() + R"("},
      "inbounds": [
        {"type": "tun", "tag": "tun-in", "interface_name": "vkwg0", "address": ["172.19.6.1/30"],
         "auto_route": true, "stack": "userspace"}
      ],
      "outbounds": [{"type": "direct", "tag": "direct-out"}, {"type": "direct", "tag": "vrn"}],
      "route": {"final": "direct-out", "auto_detect_interface": true}
    })";
    cmd::CoordinatorSession session;
    session.endpoints = {"127.0.0.1:" + std::to_string(server_->ws)};
    session.token = "wireguard-netns-token";
    run_.Start((dir_ / "config.json").string(), session);
    ASSERT_TRUE(WaitUntil([&] { return Coord() != nullptr || run_.Ended(); }));
    ASSERT_NE(Coord(), nullptr) << run_.Err().Text();
    ASSERT_TRUE(WaitUntil([&] { return Coord()->Status() == adapter::ConnectionStatusConnected; }))
        << server_->Control("GET", "/received");
    ASSERT_TRUE(WaitUntil([&] { return Sh("ip route show table all | grep -q vkwg0"); }))
        << Out("ip route show table all");
  }

  void TearDown() override {
    if (run_.Started()) {
      Error err = run_.Stop();
      EXPECT_FALSE(err) << err.Text();
    }
    server_.reset();
    visit_.Return();
    for (const auto& n : made_) Sh("ip netns pids " + n + " | xargs -r kill -9; ip netns del " + n);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void StartWireguardGo() {
    const std::string log = (dir_ / "wgs.log").string();
    Sh("ip netns exec " + s_ + " sh -c 'exec wireguard-go -f wgs' >" + log + " 2>&1 &");
    ASSERT_TRUE(WaitUntil([&] { return Sh("ip netns exec " + s_ + " wg show wgs"); })) << Out("cat " + log);
    std::ofstream(dir_ / "s.key") << wgtest::kPeerPrivateKey << "\n";
    const std::string set = "ip netns exec " + s_ + " wg set wgs private-key " + (dir_ / "s.key").string() +
                            " listen-port 51820 peer " + wgtest::kPublicKey + " allowed-ips 10.66.66.2/32";
    ASSERT_TRUE(Sh(set)) << Out(set);
    ASSERT_TRUE(Sh("ip -n " + s_ + " addr add 10.66.66.1/24 dev wgs && ip -n " + s_ + " link set wgs up"));
  }

  // Runs cmd in the namespace in the background; the namespace's removal
  // ends it.
  void Serve(const std::string& ns, const std::string& cmd) {
    Sh("ip netns exec " + ns + " sh -c 'exec " + cmd + "' >>" + (dir_ / "srv.log").string() + " 2>&1 &");
  }

  std::shared_ptr<Coordinator> Coord() { return std::dynamic_pointer_cast<Coordinator>(run_.Coordinator()); }

  std::optional<trackers::TrackerMetadata> Tracked(const std::function<bool(const trackers::TrackerMetadata&)>& pred) {
    std::optional<trackers::TrackerMetadata> out;
    Coord()->Trackers().Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      auto m = t->Metadata();
      if (!pred(m)) return true;
      out = m;
      return false;
    });
    return out;
  }

  std::string c_, s_, i_, cs_;
  fs::path dir_;
  std::vector<std::string> made_;
  tools::netns::Visit visit_;
  std::unique_ptr<testing::CoordServer> server_;
  cmd::testing::EngineRun run_;
};

TEST_F(WireGuardEngineNetns, RouteProfileLeavesFromTheServersAddress) {
  auto c = Coord();
  ASSERT_TRUE(WaitUntil([&] { return c->GetProfileState("p1") != nullptr; })) << server_->Control("GET", "/received");
  // Before the profile has a configuration nothing from the client
  // namespace reaches the internet server.
  const std::string fetch = "ip netns exec " + c_ + " timeout 5 bash -c 'exec 3<>/dev/tcp/" + kWebIP +
                            "/8080; head -1 <&3' 2>/dev/null";
  EXPECT_EQ(Out(fetch), "");

  auto added = c->AddProfileWireGuard("p1", "home", wgtest::Config(std::string(kServerIP) + ":51820"));
  ASSERT_TRUE(added.Ok()) << added.Err().Text();
  const std::string id = added->Configs.at(0).ID, tag = "wg-" + id;
  EXPECT_EQ(c->WireGuardStatus("p1").State, "connecting");
  c->WireGuardReady();

  std::string seen;
  ASSERT_TRUE(WaitUntil([&] { return (seen = Out(fetch)) == std::string(kExitIP) + "\n"; }, 300))
      << "got '" << seen << "'; status " << c->WireGuardStatus("p1").State << " " << c->WireGuardStatus("p1").Error
      << "\nengine log:\n"
      << Out("tail -60 " + (dir_ / "engine.log").string()) << Out("ip netns exec " + s_ + " wg show wgs");

  auto status = c->WireGuardStatus("p1");
  EXPECT_EQ(status.ConfigID, id);
  EXPECT_EQ(status.Owner, "p1");
  EXPECT_TRUE(status.Direct);
  EXPECT_EQ(status.Relay, "");
  EXPECT_FALSE(status.Session.empty());
  // The carrier's own connection is tracked: the server's host as its
  // domain, no profile, through the "vrn" outbound.
  auto carrier = Tracked([](const trackers::TrackerMetadata& m) { return m.Metadata.InboundType == "wireguard"; });
  ASSERT_TRUE(carrier);
  EXPECT_EQ(carrier->Metadata.Domain, kServerIP);
  EXPECT_EQ(carrier->Outbound, "vrn");
  EXPECT_EQ(carrier->Metadata.Profile, nullptr);
  EXPECT_GT(carrier->Download(), 0);
  EXPECT_GT(carrier->Upload(), 0);

  // A connection of the profile held open: its own tracker shows the
  // tunnel's outbound, the profile and the carrier's session.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in web{};
    web.sin_family = AF_INET;
    web.sin_port = htons(8080);
    ::inet_pton(AF_INET, kWebIP, &web.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&web), sizeof(web)), 0) << std::strerror(errno);
    char line[64] = {};
    ssize_t n = ::recv(fd, line, sizeof(line) - 1, 0);
    EXPECT_EQ(std::string(line, n > 0 ? n : 0), std::string(kExitIP) + "\n");
    std::optional<trackers::TrackerMetadata> routed;
    EXPECT_TRUE(WaitUntil([&] {
      routed = Tracked([&](const trackers::TrackerMetadata& m) { return m.Outbound == tag; });
      return routed.has_value();
    }, 50));
    if (routed) {
      ASSERT_NE(routed->Metadata.Profile, nullptr);
      EXPECT_EQ(routed->Metadata.Profile->id(), "p1");
      EXPECT_EQ(routed->Metadata.Destination.String(), std::string(kWebIP) + ":8080");
      EXPECT_EQ(routed->Metadata.Node, nullptr) << "the carrier goes direct";
      EXPECT_EQ(routed->Metadata.ConnectionID, carrier->Metadata.ConnectionID);
      EXPECT_EQ(routed->Metadata.ConnectionID.String(), c->WireGuardStatus("p1").Session);
    }
    ::close(fd);
  }

  // The server answers the coordinator's pings on the interface it binds
  // to (which the interface probe would have verified).
  auto uplink = c->InterfaceFromFinder(cs_);
  ASSERT_TRUE(uplink);
  c->SetAvailableInterfaces({*uplink}, {});
  ASSERT_EQ(c->BindInterfaceName(), cs_);
  auto pings = c->WireGuardConfigPings();
  ASSERT_EQ(pings.count(id), 1u);
  EXPECT_GE(pings[id], 1);
}

}  // namespace
}  // namespace velkor::coordinator
