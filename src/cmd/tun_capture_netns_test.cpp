// The program with a TUN inbound that takes the default route, as a user's
// configuration names it (no "auto_detect_interface"): the engine's own
// dials leave by the uplink, so a curl and a UDP echo through the TUN reach
// the server once each and the engine sees each of them once, not again and
// again through its own TUN.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/program_netns_testing.h"
#include "netns/netns.h"

namespace velkor::cmd {
namespace {

using tools::netns::Await;
using tools::netns::Out;
using tools::netns::Sh;

// A TCP server that answers "hello" and a UDP echo, on the server's address.
constexpr const char* kServers = R"(
import socket, threading
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(("198.51.100.1", 80)); t.listen(16)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("198.51.100.1", 7000))
def echo():
    while True:
        d, a = u.recvfrom(2048); u.sendto(b"echo " + d, a)
threading.Thread(target=echo, daemon=True).start()
while True:
    c, a = t.accept(); c.sendall(b"hello\n"); c.close()
)";

constexpr const char* kUDPClient = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(b"ping", ("198.51.100.1", 7000)); print(s.recvfrom(100)[0].decode())
)";

class TunCaptureProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    id_ = "vktc" + std::to_string(getpid());
    dir_ = "/tmp/" + id_;
    client_ = id_ + "c";
    server_ = id_ + "s";
    ASSERT_TRUE(Sh("mkdir -p " + dir_ + " && ip netns add " + client_ + " && ip netns add " + server_));
    made_ = true;
    ASSERT_TRUE(Sh("ip link add " + id_ + "a netns " + client_ + " type veth peer name " + id_ + "b netns " + server_));
    ASSERT_TRUE(Sh(In(client_, "ip link set lo up && ip link set " + id_ + "a up && ip addr add 10.233.0.1/24 dev " +
                                   id_ + "a && ip route add default via 10.233.0.2 metric 100")));
    ASSERT_TRUE(Sh(In(server_, "ip link set lo up && ip link set " + id_ + "b up && ip addr add 10.233.0.2/24 dev " +
                                   id_ + "b && ip addr add 198.51.100.1/32 dev lo && ip route add default via 10.233.0.1")));
    std::ofstream(dir_ + "/servers.py") << kServers;
    std::ofstream(dir_ + "/udp.py") << kUDPClient;
    servers_ = Spawn({"ip", "netns", "exec", server_, "/usr/bin/python3", dir_ + "/servers.py"}, "/servers.log");
    std::ofstream(dir_ + "/config.json") << R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "vktc0", "address": ["172.19.0.1/30"],
                "auto_route": true, "stack": "userspace"}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {"final": "direct-out"}
})";
  }
  void TearDown() override {
    Stop(engine_);
    Stop(servers_);
    if (made_) Sh("ip netns del " + client_ + "; ip netns del " + server_ + "; rm -rf " + dir_);
  }

  static std::string In(const std::string& ns, const std::string& cmd) {
    return "ip netns exec " + ns + " sh -c '" + cmd + "'";
  }

  pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
    return testing::SpawnLogged(argv, dir_ + log);
  }
  static void Stop(pid_t& pid) { testing::StopProcess(pid); }

  std::string Log() const { return Out("cat " + dir_ + "/velkor.log"); }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

  std::string id_, dir_, client_, server_;
  bool made_ = false;
  pid_t engine_ = -1, servers_ = -1;
};

TEST_F(TunCaptureProgram, OwnDialsLeaveByTheUplinkNotBackIntoTheTun) {
  engine_ = Spawn({"ip", "netns", "exec", client_, VELKOR_BINARY, "-c", dir_ + "/config.json"}, "/velkor.log");
  ASSERT_TRUE(Await([&] { return Log().find("velkor started") != std::string::npos; })) << Log();
  ASSERT_TRUE(Await([&] { return Sh(In(server_, "ss -ltn | grep -q 198.51.100.1:80")); }));

  std::string body = Out(In(client_, "curl -s --max-time 10 --http0.9 http://198.51.100.1/"));
  EXPECT_EQ(body, "hello\n");
  std::string echo = Out(In(client_, "/usr/bin/python3 " + dir_ + "/udp.py"));
  EXPECT_EQ(echo, "echo ping\n");
  // Each went through the engine once: a dial of the engine's own that came
  // back into the TUN would be one more inbound connection, and so on.
  std::string log = Log();
  EXPECT_EQ(Count(log, "inbound connection to 198.51.100.1:80"), 1) << log.substr(0, 4000);
  EXPECT_EQ(Count(log, "inbound packet connection to 198.51.100.1:7000"), 1) << log.substr(0, 4000);
}

// The uplink's default route goes: a captured connection fails, and the
// engine's dial for it does not go into the TUN and come back as another.
TEST_F(TunCaptureProgram, WithoutAnUplinkACapturedConnectionFailsOnce) {
  engine_ = Spawn({"ip", "netns", "exec", client_, VELKOR_BINARY, "-c", dir_ + "/config.json"}, "/velkor.log");
  ASSERT_TRUE(Await([&] { return Log().find("velkor started") != std::string::npos; })) << Log();
  ASSERT_TRUE(Sh(In(client_, "ip route del default via 10.233.0.2")));
  ASSERT_TRUE(Await([&] { return Log().find("missing default interface") != std::string::npos; })) << Log();

  EXPECT_FALSE(Sh(In(client_, "curl -s --max-time 10 --http0.9 http://198.51.100.1/")));
  ASSERT_TRUE(Await([&] { return Log().find("open connection to 198.51.100.1:80") != std::string::npos; })) << Log();
  std::string log = Log();
  EXPECT_EQ(Count(log, "inbound connection to 198.51.100.1:80"), 1) << log.substr(0, 4000);
  EXPECT_NE(log.find("no route to internet"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace
}  // namespace velkor::cmd
