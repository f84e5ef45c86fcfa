// What the whole-engine WireGuard namespace tests share: a server namespace
// s_ running wireguard-go as wgs_ (10.66.66.1, the tunnel's peer
// 10.66.66.2), which forwards and masquerades only its tunnel's traffic to
// an internet namespace i_, where a server on port 8080 answers each
// connection with the address it sees. The test makes the namespaces and
// links; this holds the engine run, the test coordination server and the
// clean-up. wireguard-go's control socket is named by the device outside
// every namespace, so each process's device has a name of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cmd/engine_run_testing.h"
#include "common/base64/base64.h"
#include "coordinator/coordinator.h"
#include "coordinator/coordserver_testing.h"
#include "coordinator/dedicated/testing.h"
#include "netns/netns.h"

namespace velkor::coordinator::testing {

// Polls pred until it holds or the time is up (pred itself may take time).
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

inline std::string Base64(const std::string& s) {
  return common::base64::Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

class WireGuardLab : public ::testing::Test {
 public:
  static constexpr const char* kWebIP = "203.0.113.2";  // the internet server the profile routes

 protected:

  // Skips without root or tools; else the test's folder `name` (also its
  // configuration folder) and the namespaces in `names`, loopback up.
  void Begin(const std::string& name, const std::vector<std::string>& names) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"ip", "ss", "bash", "protoc", "timeout", "wireguard-go", "wg", "nft"}) {
      if (!tools::netns::Have(tool)) GTEST_SKIP() << tool << " missing";
    }
    if (!tools::netns::Sh("/usr/bin/python3 -c 'import google.protobuf'")) GTEST_SKIP() << "python3 protobuf missing";
    dir_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(dir_);
    // The engine's saved configurations and offline snapshot stay here.
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    for (const auto& n : names) {
      ASSERT_TRUE(tools::netns::Sh("ip netns add " + n)) << n;
      made_.push_back(n);
      ASSERT_TRUE(tools::netns::Sh("ip -n " + n + " link set lo up"));
    }
  }

  // wireguard-go in s_, forwarding only its tunnel's traffic out of device
  // `out`, masqueraded; then the internet server in i_ at kWebIP.
  void StartServers(const std::string& out) {
    using tools::netns::Out;
    using tools::netns::Sh;
    ASSERT_TRUE(Sh("ip netns exec " + s_ + " sysctl -q -w net.ipv4.ip_forward=1"));
    ASSERT_TRUE(Sh("ip netns exec " + s_ +
                   " nft 'add table ip nat; add chain ip nat post { type nat hook postrouting priority 100; }; "
                   "add rule ip nat post ip saddr 10.66.66.0/24 oifname \"" + out + "\" masquerade; "
                   "add table ip filter; add chain ip filter pass { type filter hook forward priority 0; policy drop; }; "
                   "add rule ip filter pass iifname \"" + wgs_ + "\" accept; add rule ip filter pass oifname \"" + wgs_ +
                   "\" accept'"));
    const std::string log = (dir_ / "wgs.log").string();
    Sh("ip netns exec " + s_ + " sh -c 'exec wireguard-go -f " + wgs_ + "' >" + log + " 2>&1 &");
    ASSERT_TRUE(WaitUntil([&] { return Sh("ip netns exec " + s_ + " wg show " + wgs_); })) << Out("cat " + log);
    std::ofstream(dir_ / "s.key") << dedicated::testing::kPeerPrivateKey << "\n";
    const std::string set = "ip netns exec " + s_ + " wg set " + wgs_ + " private-key " + (dir_ / "s.key").string() +
                            " listen-port 51820 peer " + dedicated::testing::kPublicKey + " allowed-ips 10.66.66.2/32";
    ASSERT_TRUE(Sh(set)) << Out(set);
    ASSERT_TRUE(Sh("ip -n " + s_ + " addr add 10.66.66.1/24 dev " + wgs_ + " && ip -n " + s_ + " link set " + wgs_ + " up"));

    // It answers every connection with the address it sees and holds it
    // until the client closes.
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
    Sh("ip netns exec " + i_ + " sh -c 'exec /usr/bin/python3 " + (dir_ / "whoami.py").string() + " " + kWebIP +
       "' >>" + (dir_ / "srv.log").string() + " 2>&1 &");
    ASSERT_TRUE(WaitUntil([&] { return Sh("ip netns exec " + i_ + " ss -H -ltn | grep -q ':8080 '"); }));
  }

  // A command giving the internet server's answer to a connection from
  // namespace ns, empty when none came within 5 s.
  static std::string FetchCommand(const std::string& ns) {
    return "ip netns exec " + ns + " timeout 5 bash -c 'exec 3<>/dev/tcp/" + kWebIP +
           "/8080; head -1 <&3' 2>/dev/null";
  }

  // A connection to the internet server from this thread's namespace, held
  // open, and its answer: the socket (to close) or -1.
  static int OpenWeb(std::string* answer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in web{};
    web.sin_family = AF_INET;
    web.sin_port = htons(8080);
    ::inet_pton(AF_INET, kWebIP, &web.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&web), sizeof(web)) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
      ::close(fd);
      return -1;
    }
    char line[64] = {};
    ssize_t n = ::recv(fd, line, sizeof(line) - 1, 0);
    *answer = std::string(line, n > 0 ? n : 0);
    return fd;
  }

  // The engine in this thread's namespace: a TUN inbound `tun` at `address`,
  // the direct outbound and `vrn_outbound` (its type) under the tag "vrn",
  // its coordinator on the test server; fails the test unless it connects.
  void StartEngine(const std::string& tun, const std::string& address, const std::string& vrn_outbound,
                   const std::string& token) {
    cmd::testing::TunConfig config;
    config.log_level = "debug";
    config.log_output = (dir_ / "engine.log").string();
    config.tun_name = tun;
    config.address = address;
    config.outbounds =
        R"([{"type": "direct", "tag": "direct-out"}, {"type": ")" + vrn_outbound + R"(", "tag": "vrn"}])";
    const std::string up =
        cmd::testing::StartTun(run_, dir_, config, cmd::testing::ServerSession(server_->ws, token));
    ASSERT_TRUE(up.empty()) << up << "; the server received " << server_->Control("GET", "/received");
  }

  void TearDown() override {
    if (run_.Started()) {
      Error err = run_.Stop();
      EXPECT_FALSE(err) << err.Text();
    }
    server_.reset();
    StopPeers();
    visit_.Return();
    for (const auto& n : made_) tools::netns::Sh("ip netns pids " + n + " | xargs -r kill -9; ip netns del " + n);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Programs of the test's own to stop after the engine and the server.
  virtual void StopPeers() {}

  std::shared_ptr<Coordinator> Coord() { return std::dynamic_pointer_cast<Coordinator>(run_.Coordinator()); }

  std::optional<trackers::TrackerMetadata> Tracked(const std::function<bool(const trackers::TrackerMetadata&)>& pred) {
    std::optional<trackers::TrackerMetadata> out;
    Coord()->Parts().trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      auto m = t->Metadata();
      if (!pred(m)) return true;
      out = m;
      return false;
    });
    return out;
  }

  std::string s_, i_;  // the WireGuard server's and the internet's namespaces
  const std::string wgs_ = "wgs" + std::to_string(::getpid() % 100000);  // wireguard-go's device in s_
  std::filesystem::path dir_;
  std::vector<std::string> made_;
  tools::netns::Visit visit_;
  std::unique_ptr<CoordServer> server_;
  cmd::testing::EngineRun run_;
};

}  // namespace velkor::coordinator::testing
