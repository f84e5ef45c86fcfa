// A live velkor-relay with two users in the relay namespace of the multi-leg
// topology, attacked from the client namespace: a captured uplink replayed
// from another address, and a second user naming the first one's connection
// UUID. The attacker sits on the second leg's address, the user on the first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/socket/socket.h"
#include "impair/legs.h"
#include "impair/relay_process.h"
#include "protocol/vrn/wire/testing.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::cmd {
namespace {

using namespace std::chrono_literals;
using namespace protocol::vrn::wire::testing;
namespace wire = protocol::vrn::wire;
namespace socket = common::socket;
using tools::impair::LegTopology;

// Runs a real relay process between network namespaces and checks that one user's UDP replies stay
// with that user when a second address interferes. The fixture writes a two-user config, starts
// the relay, waits until it accepts a TCP connection, then binds one socket on each client leg.
// Each test first gets one echoed datagram through, so the user's connection exists before the
// attacker sends. It then sends the hostile datagrams and runs the user's round trips, and finally
// looks at what has queued on the attacker's socket.
constexpr uint16_t kAttackRelayPort = 7443;
constexpr std::string_view kOtherUser = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
constexpr std::string_view kOtherSession = "ffeeddcc-bbaa-9988-7766-554433221100";
// The user's datagrams after the attack; every one is answered by the echo.
constexpr int kAfter = 50;

// Deadlines are absolute times, so a loop that waits again must call this afresh before each read.
runtime::MonoTime Soon(runtime::Duration d) { return runtime::MonoTime(runtime::SystemClock().Now() + d); }
socket::Address HostPort(const std::string& host, uint16_t port) { return socket::Address::Parse(host, port).Value(); }

// The ids are spliced into the JSON unescaped, so they must hold no quotes or backslashes. Both
// accounts belong to the same inbound.
std::string TwoUsers() {
  auto user = [](std::string_view id, std::string_view session) {
    // A raw literal ends at the parenthesis and quote together, so the quote just before that pair
    // is part of the JSON.
    return R"({"user_id": ")" + std::string(id) + R"(", "session_id": ")" + std::string(session) + R"(", "routes": 2})";
  };
  return R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "vrn", "tag": "vrn-in", "listen": "::", "listen_port": )" +
         std::to_string(kAttackRelayPort) + R"(,
    "users": [)" + user(kUser, kSession) + ", " + user(kOtherUser, kOtherSession) + R"(]}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {"final": "direct-out"}
})";
}

// Datagrams waiting on c, each read within `wait` of the last.
std::vector<std::vector<uint8_t>> Drain(socket::UDPConn& c, runtime::Duration wait) {
  std::vector<std::vector<uint8_t>> out;
  uint8_t b[4096];
  // The cap ends the loop even if datagrams keep arriving inside the wait. Normally the first read
  // that fails, usually on its deadline, ends it, so a call takes at least the full wait after the
  // last datagram.
  for (int i = 0; i < 10000; i++) {
    (void)c.SetReadDeadline(Soon(wait));
    socket::Address from;
    auto r = c.ReadFromAddress(b, &from);
    if (!r.Ok()) break;
    out.emplace_back(b, b + r.n);
  }
  return out;
}

bool EndsWith(const std::vector<uint8_t>& datagram, const std::string& tail) {
  // The size test comes first because the subtraction would otherwise step before the start of a
  // short datagram.
  return datagram.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), datagram.end() - static_cast<ptrdiff_t>(tail.size()));
}

class RelayAttackNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp early, yet TearDown still runs, so it has to cope with pointers
    // that were never set.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"socat", "python3", "nft", "ethtool", "ip"}) {
      if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0) {
        GTEST_SKIP() << tool << " missing";
      }
    }
    dir_ = std::filesystem::temp_directory_path() / ("velkor-relay-attack-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    tools::impair::LegTopologyOptions o;
    o.prefix = "vkatk";
    o.legs = {{"eth0", 2}, {"wlan0", 2}};
    auto t = LegTopology::Create(o);
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);
    std::ofstream(dir_ / "relay.json") << TwoUsers();
    relay_ = std::make_unique<tools::impair::NetnsProcess>(
        topo_->RelayNs(0), std::vector<std::string>{VELKOR_RELAY_BINARY, "-c", (dir_ / "relay.json").string()},
        dir_ / "relay.log");
    bool up = false;
    // A refused connection fails quickly and costs little more than the 50 ms pause, giving the
    // relay roughly five seconds to start. An attempt that hangs is cut off after one second.
    for (int i = 0; i < 100 && !up; i++) {
      topo_->RunInClient([&] { up = socket::DialTCP(Relay(), Soon(1s)).Ok(); });
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << Log();
    // A socket stays in the namespace it was created in, so the tests can use both from outside
    // this callback. Port 0 lets the kernel choose a free port.
    topo_->RunInClient([&] {
      user_ = socket::ListenUDP(HostPort(topo_->ClientAddr(0, false), 0)).Value();
      attacker_ = socket::ListenUDP(HostPort(topo_->ClientAddr(1, false), 0)).Value();
    });
    echo_ = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
  }
  void TearDown() override {
    user_.reset();
    attacker_.reset();
    // The relay runs inside a namespace of the topology and writes its log into the directory, so
    // it goes before both.
    relay_.reset();
    topo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Log() {
    std::ifstream in(dir_ / "relay.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  socket::Address Relay() const { return HostPort(topo_->RelayAddr(0, false), kAttackRelayPort); }
  // The user's connection to the echo.
  adapter::InboundContext UserConn() const {
    auto m = Metadata();
    m.Destination = echo_;
    return m;
  }
  // Each call draws a new UUID, so two uplinks with equal payloads are still different packets.
  // Only resending the same returned bytes makes a replay.
  std::vector<uint8_t> Uplink(const adapter::InboundContext& m, const std::string& payload) const {
    return wire::buildRelayPacket(&m, "udp", m.Destination, {}, common::uuid::NewV6(), Bytes(payload)).Value();
  }
  // The user's kAfter datagrams, each waited for; how many were answered.
  int UserRoundTrips(const adapter::InboundContext& m) {
    int answered = 0;
    for (int i = 0; i < kAfter; i++) {
      const std::string msg = "after " + std::to_string(i);
      EXPECT_FALSE(user_->WriteToAddress(Uplink(m, msg), Relay()).err);
      uint8_t b[4096];
      // Up to 100 datagrams are read per message and those with another ending are discarded.
      // "after 1" does not match a reply ending in "after 11", because the word and space are
      // compared too. A read that fails gives up on this message without resending it, so the
      // count stays one lower.
      for (int k = 0; k < 100; k++) {
        (void)user_->SetReadDeadline(Soon(3s));
        socket::Address from;
        auto r = user_->ReadFromAddress(b, &from);
        if (!r.Ok()) break;
        if (EndsWith(std::vector<uint8_t>(b, b + r.n), msg)) {
          answered++;
          break;
        }
      }
    }
    return answered;
  }

  std::filesystem::path dir_;
  std::unique_ptr<LegTopology> topo_;
  std::unique_ptr<tools::impair::NetnsProcess> relay_;
  std::shared_ptr<socket::UDPConn> user_, attacker_;
  common::metadata::Socksaddr echo_;
};

TEST_F(RelayAttackNetns, AReplayedUplinkFromAnotherAddressGetsNoReplies) {
  auto m = UserConn();
  auto captured = Uplink(m, "first");
  ASSERT_FALSE(user_->WriteToAddress(captured, Relay()).err);
  // Waiting out the full three seconds shows that exactly one reply came, before any replay is
  // sent.
  auto first = Drain(*user_, 3s);
  ASSERT_EQ(first.size(), 1u) << Log();
  ASSERT_TRUE(EndsWith(first[0], "first"));
  // The attacker sends the captured bytes again, a few times, from its own address.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(attacker_->WriteToAddress(captured, Relay()).err);
  // If the relay had moved the connection to the replaying address, these replies would be missing
  // here and would turn up on the attacker's socket below.
  EXPECT_EQ(UserRoundTrips(m), kAfter) << Log();
  auto stolen = Drain(*attacker_, 500ms);
  std::cout << "figure: replies to the replaying address " << stolen.size() << " of " << kAfter << "\n";
  EXPECT_EQ(stolen.size(), 0u);
  // The echo answered "first" once: the replays reached nobody.
  EXPECT_TRUE(Drain(*user_, 300ms).empty());
}

TEST_F(RelayAttackNetns, ASecondUserNamingTheFirstsConnectionGetsNothingOfIt) {
  auto m = UserConn();
  ASSERT_FALSE(user_->WriteToAddress(Uplink(m, "first"), Relay()).err);
  ASSERT_EQ(Drain(*user_, 3s).size(), 1u) << Log();
  // The second user authenticates with its own key and names the first's connection.
  auto other = UserConn();
  // Only the credentials change; the rest of the metadata is built just as for the first user.
  other.Credentials = Creds(kOtherUser, kOtherSession);
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(attacker_->WriteToAddress(Uplink(other, "injected " + std::to_string(i)), Relay()).err);
  }
  int injected = 0;
  // This has to run before the round trips, which would read and discard an injected reply as a
  // datagram with the wrong ending. A datagram ending in "injected 1" adds one to the count.
  for (const auto& d : Drain(*user_, 500ms)) {
    for (int i = 0; i < 3; i++) injected += EndsWith(d, "injected " + std::to_string(i)) ? 1 : 0;
  }
  EXPECT_EQ(UserRoundTrips(m), kAfter) << Log();
  // The socket has been queueing since the attacker first sent, so this covers the whole of the
  // round trips plus half a second for stragglers.
  auto stolen = Drain(*attacker_, 500ms);
  std::cout << "figure: the first user's replies to the second user " << stolen.size() << " of " << kAfter
            << ", its datagrams answered into the first's connection " << injected << " of 3\n";
  EXPECT_EQ(stolen.size(), 0u);
  EXPECT_EQ(injected, 0);
}

}  // namespace
}  // namespace velkor::cmd
