// The program's strict route on the host: with it on, DNS that would leave by
// another interface than the TUN's is dropped by the host's firewall (the
// program's own nftables table); the table goes when the program stops, and
// a table left by a killed program goes at the next start.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "netns/netns.h"

namespace velkor::cmd {
namespace {

using tools::netns::Await;
using tools::netns::Out;
using tools::netns::Sh;

class StrictRouteProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!tools::netns::Have("nft")) GTEST_SKIP() << "needs nft";
    ns_ = "vksr" + std::to_string(getpid());
    dir_ = "/tmp/" + ns_;
    ASSERT_TRUE(Sh("mkdir -p " + dir_ + " && ip netns add " + ns_));
    ASSERT_TRUE(Sh(In("ip link set lo up && ip link add lan0 type veth peer name lan1 && ip link set lan0 up && "
                      "ip link set lan1 up && ip addr add 10.203.0.1/24 dev lan0")));
    Config(true, dir_ + "/strict.json");
    Config(false, dir_ + "/plain.json");
  }
  void TearDown() override {
    Stop(SIGKILL);
    if (!ns_.empty()) Sh("ip netns del " + ns_ + "; rm -rf " + dir_);
  }

  std::string In(const std::string& cmd) const { return "ip netns exec " + ns_ + " sh -c '" + cmd + "'"; }

  void Config(bool strict, const std::string& path) {
    std::ofstream(path) << R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "vksr0", "address": ["172.19.0.1/30"],
                "auto_route": true, "strict_route": )"
                        << (strict ? "true" : "false") << R"(, "stack": "userspace"}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {"final": "direct-out"}
})";
  }

  // Starts the program in the namespace and waits until its TUN is up.
  void Start(const std::string& config) {
    pid_ = fork();
    if (pid_ == 0) {
      std::string log = dir_ + "/velkor.log";
      freopen(log.c_str(), "a", stderr);
      execlp("ip", "ip", "netns", "exec", ns_.c_str(), VELKOR_BINARY, "-c", config.c_str(), nullptr);
      _exit(127);
    }
    ASSERT_TRUE(Await([&] { return Out(In("ip -o addr show dev vksr0 2>/dev/null")).find("172.19.0.1") !=
                                   std::string::npos; }))
        << Out("cat " + dir_ + "/velkor.log");
  }
  void Stop(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool TableThere() const { return Sh(In("nft list table inet velkor_strict >/dev/null 2>&1")); }

  // One UDP datagram to the LAN resolver as a user other than the program's:
  // true when it went out.
  bool LanDNSLeaves() const {
    return Sh(In("setpriv --reuid=65534 --regid=65534 --clear-groups "
                 "/usr/bin/python3 -c \"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                 ".sendto(b\\\"x\\\", (\\\"10.203.0.9\\\", 53))\" 2>/dev/null"));
  }

  std::string ns_, dir_;
  pid_t pid_ = -1;
};

TEST_F(StrictRouteProgram, DropsLanDNSOnlyWhileOnAndLeavesNoTable) {
  // Strict route off: DNS to the LAN resolver leaves by the LAN.
  Start(dir_ + "/plain.json");
  EXPECT_TRUE(LanDNSLeaves());
  EXPECT_FALSE(TableThere());
  Stop(SIGTERM);

  // On: the host drops it, once the filters are in (they go in one by one
  // after the TUN is up).
  Start(dir_ + "/strict.json");
  EXPECT_TRUE(Await([&] { return !LanDNSLeaves(); }));
  EXPECT_TRUE(TableThere());
  Stop(SIGTERM);
  EXPECT_FALSE(TableThere());
  EXPECT_TRUE(LanDNSLeaves());

  // Killed: the table stays until the program starts again.
  Start(dir_ + "/strict.json");
  ASSERT_TRUE(Await([&] { return !LanDNSLeaves(); }));
  Stop(SIGKILL);
  EXPECT_TRUE(TableThere());
  Start(dir_ + "/plain.json");
  EXPECT_FALSE(TableThere());
  EXPECT_TRUE(LanDNSLeaves());
}

}  // namespace
}  // namespace velkor::cmd
