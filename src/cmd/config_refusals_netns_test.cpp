// Configurations that velkor-relay and velkor used to start with as if
// nothing were wrong: each program refuses them at once, naming the field,
// and starts and serves with the same configuration set right.
#include <string>
#include <vector>

#include "cmd/program_netns_testing.h"

namespace velkor::cmd {
namespace {

using tools::netns::Await;
using tools::netns::Out;
using tools::netns::Sh;

constexpr const char* kUser = "11111111-2222-3333-4444-555555555555";
constexpr const char* kSession = "66666666-7777-8888-9999-aaaaaaaaaaaa";

// The relay's configuration with more keys in its inbound.
std::string RelayConfig(const std::string& extra) {
  // The extra keys land in front of "users", so they must be empty or end with a comma, as in
  // "handshake_timeout": "0s", with the comma included.
  return std::string(R"({"log": {"level": "info"},
  "inbounds": [{"type": "vrn", "tag": "vrn-in", "listen": "10.235.0.2", "listen_port": 7443, )") +
         extra + R"(
    "users": [{"user_id": ")" + kUser + R"(", "session_id": ")" + kSession + R"(", "routes": 2}]}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}]})";
}

// The engine's: a SOCKS inbound for the other host, and a TUN device.
std::string EngineConfig(const std::string& tag, const std::string& tun) {
  // Both arguments are pasted in unescaped, which lets a case place a raw byte or a JSON escape in
  // the tag. The tun text closes its object after a comma, so it must hold at least one key and no
  // trailing comma, the reverse of RelayConfig.
  return R"({"log": {"level": "info"},
  "inbounds": [{"type": "socks", "tag": ")" +
         tag + R"(", "listen": "10.235.0.2", "listen_port": 1080},
               {"type": "tun", "tag": "tun-in", "interface_name": "vkcf0", )" +
         tun + R"(}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {"final": "direct-out"}})";
}

class ConfigRefusals : public testing::ProgramNetns {
 protected:
  // Runs the program to its end (bounded) with this configuration; its
  // standard error and exit status.
  std::string RunToEnd(const std::string& binary, const std::string& config, const std::string& args = "") {
    // Binary mode keeps bytes such as 0xff as they are, and the temporary stream is closed before
    // the program starts. Each call overwrites the file of the one before.
    std::ofstream(dir_ + "/refused.json", std::ios::binary) << config;
    // The order of the redirections matters: standard error goes to the captured output first,
    // then standard output is dropped. The echoed status is the program's own, or 124 when timeout
    // had to stop it after 60 seconds.
    return Out("timeout 60 ip netns exec " + engine_ns_ + " " + binary + " -c " + dir_ + "/refused.json " + args +
               " 2>&1 >/dev/null; echo \"exit $?\"");
  }
};

TEST_F(ConfigRefusals, EachProgramNamesWhatIsWrongAndStartsOnceItIsRight) {
  if (!tools::netns::Have("curl")) GTEST_SKIP() << "needs curl";
  struct Case {
    std::string name, binary, config, args, error;
  };
  // The address family decides the least MTU: 1000 is refused with tun6, which needs 1280, but
  // would be enough for tun4, which needs 68.
  const std::string tun4 = R"("address": ["172.19.0.1/30"])", tun6 = R"("address": ["fd19::1/126"])";
  std::ofstream(dir_ + "/spaced-token") << "first-part second-part\n";
  // The length is spelled out, three letters, the NUL and three letters, since a plain literal
  // would end at the NUL and write just "abc".
  std::ofstream(dir_ + "/nul-token", std::ios::binary) << std::string("abc\0def", 7);
  ASSERT_TRUE(Sh("chmod 600 " + dir_ + "/spaced-token " + dir_ + "/nul-token"));
  // Each case has one thing wrong. In the token cases the configuration itself is valid, so the
  // refusal has to come from the token file.
  const std::vector<Case> cases = {
      {"zero handshake", VELKOR_RELAY_BINARY, RelayConfig(R"("handshake_timeout": "0s",)"), "",
       "inbounds[0].handshake_timeout: handshake_timeout must be above zero"},
      {"negative handshake", VELKOR_RELAY_BINARY, RelayConfig(R"("handshake_timeout": "-5s",)"), "",
       "inbounds[0].handshake_timeout: handshake_timeout must be above zero"},
      {"year-long handshake", VELKOR_RELAY_BINARY, RelayConfig(R"("handshake_timeout": "8760h",)"), "",
       "inbounds[0].handshake_timeout: handshake_timeout must be at most 10m0s"},
      {"misspelt quota", VELKOR_RELAY_BINARY, RelayConfig(R"("max_sesions_per_user": 5,)"), "",
       "inbounds[0].max_sesions_per_user: json: unknown field \"max_sesions_per_user\""},
      {"tag not UTF-8", VELKOR_BINARY, EngineConfig("socks\xff", tun4), "", "the text is not UTF-8"},
      {"tag with a NUL", VELKOR_BINARY, EngineConfig("socks\\u0000-in", tun4), "",
       "a string holds a NUL character"},
      {"MTU above the device's", VELKOR_BINARY, EngineConfig("socks-in", tun4 + R"(, "mtu": 70000)"), "",
       "mtu: 70000 is above 65535"},
      {"MTU below IPv6's", VELKOR_BINARY, EngineConfig("socks-in", tun6 + R"(, "mtu": 1000)"), "",
       "mtu: 1000 is below 1280"},
      {"token of two words", VELKOR_BINARY, EngineConfig("socks-in", tun4),
       "--coordinator 127.0.0.1:1 --token-file " + dir_ + "/spaced-token",
       "holds white space or control characters inside the token"},
      {"token with a NUL", VELKOR_BINARY, EngineConfig("socks-in", tun4),
       "--coordinator 127.0.0.1:1 --token-file " + dir_ + "/nul-token",
       "holds white space or control characters inside the token"},
  };
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = RunToEnd(c.binary, c.config, c.args);
    // A refusal counts when the text names the cause and the program ended by itself with a
    // failure: "exit 0" would mean it accepted the input, "exit 124" that it kept running until
    // the time limit.
    const bool named = got.find(c.error) != std::string::npos && got.find("exit 0") == std::string::npos &&
                       got.find("exit 124") == std::string::npos;
    refused += named;
    EXPECT_TRUE(named) << got.substr(0, 2000);
    // Checked for every case, though just the two-word token file holds this text: an error that
    // quoted the token would reveal it here.
    EXPECT_EQ(got.find("second-part"), std::string::npos) << "the token was shown";
  }
  std::printf("configurations refused with the field named: %d of %zu\n", refused, cases.size());

  // Set right, both start and serve: the relay listens, the engine's SOCKS
  // inbound carries the other host's request and its TUN device is up.
  Python(peer_ns_, "origin",
         "import socket\n"
         "t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "t.bind(('10.235.0.1', 8090)); t.listen(8)\n"
         "while True:\n"
         "    c, a = t.accept(); c.recv(4096); c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nok\\n'); c.close()\n");
  // The same key that was refused above at "0s", "-5s" and "8760h", now with a value inside the
  // bounds.
  std::ofstream(dir_ + "/relay.json") << RelayConfig(R"("handshake_timeout": "30s",)");
  Helper(engine_ns_, {VELKOR_RELAY_BINARY, "-c", dir_ + "/relay.json"}, "/relay.log");
  EXPECT_TRUE(Await([&] { return Sh(In(engine_ns_, "ss -ltn | grep -q 10.235.0.2:7443")); }, 90))
      << Out("cat " + dir_ + "/relay.log");
  StartEngine(EngineConfig("socks-in", tun4 + R"(, "mtu": 1500)"));
  // A fatal failure inside StartEngine returns from that function alone, so the test has to stop
  // here itself.
  if (HasFatalFailure()) return;
  // Reading the MTU back from the device shows that the configured value reached it, not just that
  // the configuration was accepted.
  EXPECT_TRUE(Await([&] { return Sh(In(engine_ns_, "ip link show vkcf0 | grep -q \"mtu 1500\"")); }, 30));
  // The origin was started in the background; without this wait curl could reach the proxy before
  // there is anything to connect to.
  EXPECT_TRUE(Await([&] { return Sh(In(peer_ns_, "ss -ltn | grep -q 10.235.0.1:8090")); }));
  EXPECT_EQ(Out(In(peer_ns_, "curl -s --max-time 10 --socks5 10.235.0.2:1080 http://10.235.0.1:8090/")), "ok\n")
      << Log();
}

}  // namespace
}  // namespace velkor::cmd
