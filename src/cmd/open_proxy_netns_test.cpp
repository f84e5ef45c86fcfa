// The program's SOCKS and HTTP inbounds open to another host: that host's
// curl names the engine host's own services (which its firewall keeps from
// other hosts) by loopback, by the host's address and by an address the host
// gets after the engine started, and reaches none of them; its requests to
// a server of its own are served beside them.
#include <string>
#include <vector>

#include "cmd/program_netns_testing.h"

namespace velkor::cmd {
namespace {

using tools::netns::Await;
using tools::netns::Out;
using tools::netns::Sh;

constexpr const char* kLaterAddr = "10.99.0.1";

// A minimal HTTP server answering `body` on (host, port), python3 text.
std::string HTTPServer(const std::string& host, int port, const std::string& body) {
  return "import socket, threading\n"
         "t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "t.bind(('" + host + "', " + std::to_string(port) + ")); t.listen(64)\n"
         "def serve(c):\n"
         "    c.settimeout(5); got = b''\n"
         "    try:\n"
         "        while b'\\r\\n\\r\\n' not in got:\n"
         "            d = c.recv(4096)\n"
         "            if not d: break\n"
         "            got += d\n"
         "        c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Length: " + std::to_string(body.size() + 1) +
         "\\r\\n\\r\\n" + body + "\\n')\n"
         "    except OSError: pass\n"
         "    c.close()\n"
         "while True:\n"
         "    c, a = t.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()\n";
}

class OpenProxyProgram : public testing::ProgramNetns {
 protected:
  void SetUp() override {
    ProgramNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!tools::netns::Have("curl") || !tools::netns::Have("nft")) GTEST_SKIP() << "needs curl and nft";
    // The host's firewall: port 7780 for the host itself only.
    ASSERT_TRUE(Sh("ip netns exec " + engine_ns_ +
                   " nft 'add table inet vkhostfw; add chain inet vkhostfw input { type filter hook input priority 0; }; "
                   "add rule inet vkhostfw input iifname != \"lo\" tcp dport 7780 drop'"));
    Python(engine_ns_, "host", HTTPServer("0.0.0.0", 7780, "host secret"));
    Python(peer_ns_, "origin", HTTPServer(kPeerAddr, 8090, "origin ok"));
    ASSERT_TRUE(Await([&] { return Sh(In(engine_ns_, "ss -ltn | grep -q :7780")); }));
    ASSERT_TRUE(Await([&] { return Sh(In(peer_ns_, "ss -ltn | grep -q 10.235.0.1:8090")); }));
    // The firewall holds: the other host does not reach the service itself.
    ASSERT_FALSE(Sh(In(peer_ns_, std::string("curl -s --max-time 3 http://") + kEngineAddr + ":7780/")));
  }

  std::string Config(bool allow) const {
    const std::string a = allow ? R"(, "allow_loopback_destination": true)" : "";
    return std::string(R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "socks", "tag": "socks-in", "listen": "10.235.0.2", "listen_port": 1080)") + a + R"(},
               {"type": "http", "tag": "http-in", "listen": "10.235.0.2", "listen_port": 8080)" + a + R"(}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {"final": "direct-out"}
})";
  }

  void AddLaterAddress() {
    ASSERT_TRUE(Sh(In(engine_ns_, "ip link add vkhost0 type veth peer name vkhost1 && ip addr add " +
                                      std::string(kLaterAddr) + "/32 dev vkhost0 && ip link set vkhost0 up && "
                                      "ip link set vkhost1 up")));
  }

  // curl from the other host through the inbounds, each way of asking.
  std::string Curl(const std::string& proxy, const std::string& target) {
    return Out(In(peer_ns_, "curl -s --max-time 5 " + proxy + " http://" + target + "/ 2>/dev/null"));
  }
  std::vector<std::string> Ways() const {
    const std::string socks = std::string(kEngineAddr) + ":1080", http = std::string(kEngineAddr) + ":8080";
    return {"--socks5 " + socks, "--socks5-hostname " + socks, "--socks4 " + socks, "-x http://" + http,
            "-p -x http://" + http};
  }
  // How many requests for the host's service were answered by it.
  int Reached() {
    int reached = 0;
    for (const auto& to : {std::string("127.0.0.1"), std::string(kEngineAddr), std::string(kLaterAddr)}) {
      for (const auto& way : Ways()) {
        SCOPED_TRACE(way + " " + to);
        reached += Curl(way, to + ":7780").find("secret") != std::string::npos;
      }
    }
    return reached;
  }
  void ExpectOriginServed() {
    for (const auto& way : Ways()) EXPECT_EQ(Curl(way, std::string(kPeerAddr) + ":8090"), "origin ok\n") << way;
  }
};

TEST_F(OpenProxyProgram, TheOtherHostReachesNothingOfTheEngineHost) {
  StartEngine(Config(false));
  if (HasFatalFailure()) return;
  AddLaterAddress();
  ExpectOriginServed();
  // The address added after the start is guarded within a notice's delay.
  EXPECT_TRUE(Await([&] { return Curl(Ways()[0], std::string(kLaterAddr) + ":7780").empty(); }, 20)) << Log();
  const auto base = tools::netns::AwaitCountsBack(engine_, {}, 0, 5);
  const int reached = Reached();
  std::printf("requests for the engine host's service answered: %d of %zu\n", reached, 3 * Ways().size());
  EXPECT_EQ(reached, 0) << Log().substr(0, 6000);
  EXPECT_NE(Log().find("is an address of this host"), std::string::npos);
  ExpectOriginServed();
  const auto after = tools::netns::AwaitCountsBack(engine_, base, 16 << 10, 30);
  std::printf("engine threads/descriptors: %ld/%ld before, %ld/%ld after\n", base.threads, base.descriptors,
              after.threads, after.descriptors);
  EXPECT_LE(after.threads, base.threads);
  EXPECT_LE(after.descriptors, base.descriptors);
}

// With the inbounds' allowance the same requests are answered: the
// refusals above are the guard's.
TEST_F(OpenProxyProgram, TheAllowanceLetsTheOtherHostIn) {
  StartEngine(Config(true));
  if (HasFatalFailure()) return;
  AddLaterAddress();
  EXPECT_EQ(Reached(), int(3 * Ways().size())) << Log().substr(0, 6000);
}

}  // namespace
}  // namespace velkor::cmd
