// Many users on one live velkor-relay: a second user with a valid account
// holds streams, carriers, flows and pipe sessions from the client
// namespace (behind the second leg's address and three more), while the
// configured user's traffic runs beside it from the first leg's address.
// Behind the relay the game server's namespace holds the echoes, the HTTP
// server and a silent server that accepts and never answers. What the
// relay holds is read from /proc of its process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "cmd/crowd_testing.h"
#include "common/socket/socket.h"
#include "impair/legs.h"
#include "impair/relay_process.h"
#include "netns/netns.h"
#include "protocol/vrn/server/hub.h"
#include "protocol/vrn/wire/testing.h"
#include "protocol/vrn/wire/wire.h"
#include "vrnclient/client.h"

namespace velkor::cmd {
namespace {

using namespace std::chrono_literals;
using namespace protocol::vrn::wire::testing;
namespace wire = protocol::vrn::wire;
namespace socket = common::socket;
using common::metadata::Socksaddr;
using tools::impair::LegTopology;
using tools::netns::Await;
using tools::netns::ProcessCounts;
using crowd::CloseAll;
using crowd::Ended;
using crowd::In;
using crowd::OpenStreams;
using crowd::Occurrences;
using crowd::Text;

constexpr uint16_t kRelayPort = 7443;
// The game server's silent service: it accepts, reads and never writes.
constexpr uint16_t kSilentPort = 7791;
constexpr std::string_view kOtherUser = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
constexpr std::string_view kOtherSession = "ffeeddcc-bbaa-9988-7766-554433221100";
// The attacker's addresses: the second leg's own and three more on it.
const std::vector<std::string> kAttackerAddrs = {"10.77.1.1", "10.77.1.11", "10.77.1.12", "10.77.1.13"};

socket::Address At(const std::string& host, uint16_t port) { return socket::Address::Parse(host, port).Value(); }
std::string GameAt(uint16_t port) { return LegTopology::ServerAddr(false) + ":" + std::to_string(port); }

// The second user's connection to a destination, a connection id of its own.
adapter::InboundContext Attacker(const std::string& destination) {
  auto m = Metadata();
  m.Credentials = Creds(kOtherUser, kOtherSession);
  m.ConnectionID = common::uuid::NewV6();
  m.Destination = Addr(destination);
  return m;
}

// A stream's first bytes: the relay authentication of m (a plain stream
// unless the carrier's mode byte follows), then `rest`.
std::vector<uint8_t> StreamHead(adapter::InboundContext m, const std::string& rest) {
  m.Network = "tcp";
  auto block = wire::relayTCPAuth({}, FlowOf(m), 0).Value();
  std::vector<uint8_t> out(block->Bytes().begin(), block->Bytes().end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

class RelayCrowdNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"socat", "python3", "nft", "ip"}) {
      if (!tools::netns::Have(tool)) GTEST_SKIP() << tool << " missing";
    }
    // Thousands of streams on both sides; the relay inherits the limit.
    if (!crowd::RaiseDescriptorLimit(8192)) GTEST_SKIP() << "cannot raise the descriptor limit";
    dir_ = std::filesystem::temp_directory_path() / ("velkor-crowd-" + std::to_string(::getpid()));
    file_ = crowd::WriteBlob(dir_ / "www" / "blob.bin", 11);

    tools::impair::LegTopologyOptions o;
    o.prefix = "vkcrw";
    o.legs = {{"eth0", 1}, {"wlan0", 1}};
    o.http_dir = (dir_ / "www").string();
    auto t = LegTopology::Create(o);
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);
    for (size_t i = 1; i < kAttackerAddrs.size(); i++) {
      ASSERT_TRUE(tools::netns::Sh("ip -n " + topo_->ClientNs() + " addr add " + kAttackerAddrs[i] + "/24 dev " +
                                   topo_->LegName(1)));
    }
    silent_ = std::make_unique<tools::impair::NetnsProcess>(topo_->ServerNs(), crowd::SilentServer(kSilentPort),
                                                             dir_ / "silent.log");
    ASSERT_TRUE(crowd::Listening(topo_->ServerNs(), At("127.0.0.1", kSilentPort), 30)) << "no silent server";

    std::ofstream(dir_ / "relay.json") << Config();
    crowd::ReleaseFreedMemory();
    // VELKOR_RELAY_UNDER_TEST: another build's relay, for figures to compare.
    const char* other = std::getenv("VELKOR_RELAY_UNDER_TEST");
    relay_ = std::make_unique<tools::impair::NetnsProcess>(
        topo_->RelayNs(0),
        std::vector<std::string>{other && *other ? other : VELKOR_RELAY_BINARY, "-c", (dir_ / "relay.json").string()},
        dir_ / "relay.log");
    ASSERT_TRUE(crowd::Listening(topo_->ClientNs(), Relay(), 90)) << crowd::Tail(Log());
  }
  void TearDown() override {
    relay_.reset();
    silent_.reset();
    topo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Further members of the "vrn" inbound, each followed by a comma.
  virtual std::string Options() const { return ""; }
  std::string Config() const {
    return R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "vrn", "tag": "vrn-in", "listen": "::", "listen_port": )" +
           std::to_string(kRelayPort) + ", " + Options() + R"(
    "users": [{"user_id": ")" + std::string(kUser) + R"(", "session_id": ")" + std::string(kSession) +
           R"(", "routes": 2},
              {"user_id": ")" + std::string(kOtherUser) + R"(", "session_id": ")" + std::string(kOtherSession) +
           R"(", "routes": 2}]}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {"final": "direct-out"}
})";
  }

  socket::Address Relay() const { return At(topo_->RelayAddr(0, false), kRelayPort); }
  std::string Log() const {
    std::ifstream in(dir_ / "relay.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ProcessCounts Counts() const { return tools::netns::CountsOf(relay_->Pid()); }
  // The counts, once warm: the user's stream, datagram and (with pipe) pipe
  // session have made the tasks the relay keeps.
  ProcessCounts Baseline(bool pipe = false) {
    EXPECT_TRUE(crowd::SameBody(UserFetch(), file_)) << crowd::Tail(Log());
    EXPECT_EQ(UserEcho("warm"), "warm") << crowd::Tail(Log());
    if (pipe) EXPECT_EQ(UserPipeEcho("warm"), "warm") << crowd::Tail(Log());
    return crowd::Steady(relay_->Pid());
  }
  bool BackTo(const ProcessCounts& base, const ProcessCounts& peak, int wait_s, long rss_limit_kib = 0) {
    return crowd::BackTo(relay_->Pid(), base, peak, wait_s, rss_limit_kib);
  }
  // One message over a pipe session of the user to the UDP echo; the answer.
  std::string UserPipeEcho(const std::string& text) {
    auto c = tools::vrnclient::Client::New(User(GameAt(LegTopology::kEchoPort)), "udp");
    std::string got = "<no leg>";
    topo_->RunInClient([&] {
      if (c->AddUDPLeg(At(topo_->ClientAddr(0, false), 0), Relay()).Ok()) got.clear();
    });
    if (!got.empty()) return got;
    auto pipe = c->Pipe();
    (void)pipe->SetReadDeadline(In(5s));
    if (!pipe->Write(Bytes(text)).Ok()) return "<not sent>";
    std::vector<uint8_t> b(512);
    auto r = pipe->Read(b);
    c->Close();
    return r.Ok() ? std::string(b.begin(), b.begin() + r.n) : "<" + r.err.Text() + ">";
  }
  // The configured user, from the first leg's address.
  adapter::InboundContext User(const std::string& destination) const {
    auto m = Metadata();
    m.Destination = Addr(destination);
    m.ConnectionID = common::uuid::NewV6();
    return m;
  }
  // GET /blob.bin over a plain relayed stream of the user; the body.
  std::string UserFetch() {
    auto head = StreamHead(User(GameAt(LegTopology::kHTTPPort)), "GET /blob.bin HTTP/1.0\r\nHost: game\r\n\r\n");
    std::string response;
    topo_->RunInClient([&] {
      auto c = socket::DialTCP(Relay(), In(5s));
      if (!c.Ok()) return;
      (void)(*c)->SetDeadline(In(15s));
      if ((*c)->Write(head).Ok()) response = crowd::ReadToEnd(**c);
    });
    return crowd::HTTPBody(response);
  }
  // One datagram of the user's flow to the UDP echo; the answer's payload.
  std::string UserEcho(const std::string& text) {
    if (!user_udp_) topo_->RunInClient([&] { user_udp_ = socket::ListenUDP(At(topo_->ClientAddr(0, false), 0)).Value(); });
    if (!user_flow_) user_flow_ = std::make_unique<adapter::InboundContext>(User(GameAt(LegTopology::kEchoPort)));
    auto pkt =
        wire::buildRelayPacket(FlowOf(*user_flow_), "udp", user_flow_->Destination, {}, common::uuid::NewV6(), Bytes(text));
    if (!pkt.Ok() || user_udp_->WriteToAddress(*pkt, Relay()).err) return "<not sent>";
    auto dedup = wire::newRelayPacketDedupCache();
    uint8_t b[4096];
    for (int i = 0; i < 20; i++) {
      (void)user_udp_->SetReadDeadline(In(2s));
      socket::Address from;
      auto r = user_udp_->ReadFromAddress(b, &from);
      if (!r.Ok()) return "<no answer>";
      auto raw = common::buf::As(std::span<uint8_t>(b, r.n));
      auto p = wire::parseDownlinkRelayPacket(*raw, *dedup, user_flow_->ConnectionID, MustUUID(kSession));
      if (!p.Ok()) continue;
      std::string got(p->payload.begin(), p->payload.end());
      if (got == text) return got;
    }
    return "<other answers only>";
  }

  std::filesystem::path dir_;
  std::string file_;
  std::unique_ptr<LegTopology> topo_;
  std::unique_ptr<tools::impair::NetnsProcess> silent_, relay_;
  std::shared_ptr<socket::UDPConn> user_udp_;
  std::unique_ptr<adapter::InboundContext> user_flow_;
};

// ---- streams to a server that accepts and stays silent ----

// Plain streams whose client sent a request and left: the relay half-closed
// the silent server's side and waited for its answer for ever, a task and
// three descriptors each.
TEST_F(RelayCrowdNetns, StreamsToASilentServerEndSoonAfterTheirClientLeaves) {
  const auto base = Baseline();
  // A few at a time from each address, each round held (both ends, two
  // sockets each) before the next: the relay refuses a source's streams
  // beyond 32 waiting for their heads, so a burst from one address held
  // however many heads were read in time. 240 stay within the user's share.
  std::vector<int> fds;
  for (int round = 0; round < 12; round++) {
    std::vector<std::vector<uint8_t>> heads;
    for (int i = 0; i < 20; i++) heads.push_back(StreamHead(Attacker(GameAt(kSilentPort)), "GET / HTTP/1.0\r\n\r\n"));
    auto opened = OpenStreams(topo_->ClientNs(), kAttackerAddrs, Relay(), heads);
    ASSERT_EQ(opened.size(), heads.size());
    fds.insert(fds.end(), opened.begin(), opened.end());
    ASSERT_TRUE(Await([&] { return Counts().descriptors >= base.descriptors + 2 * int(fds.size()); }, 60))
        << fds.size() << " streams: " << Text(Counts()) << "\n" << crowd::Tail(Log());
  }
  const auto during = Counts();
  CloseAll(fds);
  EXPECT_TRUE(crowd::SameBody(UserFetch(), file_)) << crowd::Tail(Log());
  (void)BackTo(base, during, 30);
  std::cout << "figure: relay with " << fds.size() << " streams to a silent server " << Text(during) << "; 30 s after their clients left "
            << Text(Counts()) << " (before the attack " << Text(base) << ")\n";
  EXPECT_TRUE(crowd::SameBody(UserFetch(), file_)) << crowd::Tail(Log());
}

// Plain streams to the TCP echo, mid-stream: they are records of the
// relay's loops, so its threads stay where they were while 200 are open
// (a copy task each way held 400 more), and their clients leaving with
// an answer unread (a reset) gives every descriptor back.
TEST_F(RelayCrowdNetns, OpenStreamsHoldNoThreadAndClientsLeavingMidStreamGiveAllBack) {
  const auto base = Baseline();
  const std::string line(64, 'e');
  // A few from each address at a time: the relay refuses a source's
  // streams beyond 32 waiting for their heads.
  std::vector<int> fds;
  for (int round = 0; round < 25; round++) {
    std::vector<std::vector<uint8_t>> heads;
    for (int i = 0; i < 8; i++) heads.push_back(StreamHead(Attacker(GameAt(LegTopology::kEchoPort)), line));
    auto opened = OpenStreams(topo_->ClientNs(), kAttackerAddrs, Relay(), heads);
    ASSERT_EQ(opened.size(), heads.size());
    ASSERT_EQ(crowd::ReadEach(opened, line.size(), 30s), opened.size()) << crowd::Tail(Log());
    fds.insert(fds.end(), opened.begin(), opened.end());
  }
  ASSERT_EQ(fds.size(), 200u);
  // The dial workers leave once idle; the streams stay, both ends held (the
  // few descriptors of the baseline's lingering worker aside).
  const bool flat = Await(
      [&] {
        auto c = Counts();
        return c.threads <= base.threads + 2 && c.descriptors >= base.descriptors + 2 * int(fds.size()) - 4;
      },
      30);
  const auto during = Counts();
  EXPECT_TRUE(flat) << "with " << fds.size() << " streams open " << Text(during) << " against " << Text(base)
                    << "; threads " << crowd::ThreadNames(relay_->Pid());
  // Still carried after the wait.
  for (int fd : fds) ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
  EXPECT_EQ(crowd::ReadEach(fds, line.size(), 30s), fds.size()) << crowd::Tail(Log());
  // Mid-stream: more than the sockets hold on its way back, never read.
  const std::string bulk(256 << 10, 'b');
  for (int fd : fds) (void)::send(fd, bulk.data(), bulk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  CloseAll(fds);
  EXPECT_TRUE(BackTo(base, during, 30)) << crowd::Tail(Log());
  EXPECT_TRUE(crowd::SameBody(UserFetch(), file_)) << crowd::Tail(Log());
}

class RelayIdleNetns : public RelayCrowdNetns {
 protected:
  std::string Options() const override { return R"("idle_timeout": "3s",)"; }
};

// Streams and carriers that stay open and carry nothing: each held a task
// (and a carrier its pipe session's dial) for as long as the client liked.
// The user's stream that carries a line a second stays open throughout.
TEST_F(RelayIdleNetns, IdleStreamsAndCarriersEndWhileAnActiveStreamLives) {
  const auto base = Baseline(true);
  std::vector<std::vector<uint8_t>> heads;
  for (int i = 0; i < 150; i++) heads.push_back(StreamHead(Attacker(GameAt(kSilentPort)), "GET / HTTP/1.0\r\n\r\n"));
  // Carriers: the mode byte and the UDP flag, then never a frame.
  for (int i = 0; i < 150; i++) heads.push_back(StreamHead(Attacker(GameAt(kSilentPort)), std::string("\x01\x00", 2)));
  auto fds = OpenStreams(topo_->ClientNs(), {kAttackerAddrs[0]}, Relay(), heads);
  ASSERT_EQ(fds.size(), heads.size());
  (void)Await([&] { return Counts().descriptors >= base.descriptors + int(heads.size()); }, 10);
  const auto during = Counts();

  // The user's active stream to the TCP echo: a line a second for four
  // idle time-outs, each echoed.
  int echoed = 0;
  topo_->RunInClient([&] {
    auto c = socket::DialTCP(Relay(), In(5s));
    ASSERT_TRUE(c.Ok());
    auto head = StreamHead(User(GameAt(LegTopology::kEchoPort)), "");
    ASSERT_TRUE((*c)->Write(head).Ok());
    for (int i = 0; i < 12; i++) {
      const std::string line = "line " + std::to_string(i) + "\n";
      if (!(*c)->Write(Bytes(line)).Ok()) break;
      std::string got;
      (void)(*c)->SetReadDeadline(In(5s));
      uint8_t b[256];
      while (got.size() < line.size()) {
        auto r = (*c)->Read(b);
        if (!r.Ok() || r.n == 0) break;
        got.append(reinterpret_cast<char*>(b), r.n);
      }
      if (got != line) break;
      echoed++;
      std::this_thread::sleep_for(1s);
    }
  });
  EXPECT_EQ(echoed, 12) << crowd::Tail(Log());
  const size_t ended = Ended(fds, 20s);
  const auto after = Counts();
  CloseAll(fds);
  std::cout << "figure: of 150 idle streams and 150 idle carriers the relay ended " << ended << " within "
            << "a 3 s idle time-out and 20 s; relay " << Text(during) << " with them, " << Text(after)
            << " then (before " << Text(base) << ")\n";
  EXPECT_EQ(ended, heads.size());
  (void)BackTo(base, during, 30);
}

// ---- one user's share of the stream slots ----

// One user holds 1,100 idle carriers, then 1,100 idle plain streams, from
// four addresses: it took all 1,024 slots and the other user's stream was
// refused ("too many connections (1024)"). Its own further streams are
// refused now, and the other user is served.
TEST_F(RelayCrowdNetns, OneUserHoldsItsShareOfStreamsAndAnotherIsServed) {
  const auto base = Baseline(true);
  for (const bool carriers : {true, false}) {
    // Memory is judged against where each kind began: what the allocator
    // kept of the kind before is not this kind's.
    const long rss_before = carriers ? base.rss_kib : Counts().rss_kib;
    std::vector<std::vector<uint8_t>> heads;
    for (int i = 0; i < 1100; i++) {
      heads.push_back(carriers ? StreamHead(Attacker(GameAt(kSilentPort)), std::string("\x01\x00", 2))
                               : StreamHead(Attacker(GameAt(kSilentPort)), "GET / HTTP/1.0\r\n\r\n"));
    }
    auto fds = OpenStreams(topo_->ClientNs(), kAttackerAddrs, Relay(), heads);
    // The relay has read every head once no stream is left to it.
    ASSERT_TRUE(Await([&] {
      return Occurrences(Log(), "inbound connection from 10.77.1.") >= (carriers ? 1100u : 2200u);
    }, 60)) << crowd::Tail(Log());
    // What the relay refused it closed at once; the rest it holds.
    const size_t held = fds.size() - Ended(fds, 3s);
    const auto during = Counts();
    const std::string fetched = UserFetch();
    std::cout << "figure: " << (carriers ? "1,100 idle carriers" : "1,100 idle streams") << " of one user: the relay "
              << "holds " << held << " of them with " << Text(during) << " (from " << rss_before / 1024
              << " MiB); the other user's stream "
              << (fetched == file_ ? "served" : "refused") << "\n";
    EXPECT_TRUE(crowd::SameBody(fetched, file_)) << (carriers ? "carriers" : "streams");
    EXPECT_LE(held, 1024u / 4) << "one user's share of the relay's 1,024 stream slots";
    CloseAll(fds);
    // Within a fixed 128 MiB of that, however high the peak went: held
    // more cheaply, the streams leave a lower peak, not less to give back.
    (void)BackTo(base, during, 40, rss_before + 128 * 1024);
  }
}

// ---- UDP flows of many users ----

class RelayFlowsNetns : public RelayCrowdNetns {
 protected:
  void SetUp() override {
    RelayCrowdNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The ports the churning flows name take datagrams and answer nothing,
    // not even an unreachable port, so each flow lives its whole time-out.
    ASSERT_TRUE(tools::netns::Sh("ip netns exec " + topo_->ServerNs() +
                                 " nft 'table inet vksink { chain sink { type filter hook input priority 0; "
                                 "udp dport 20000-22000 drop; }; }'"));
  }
};

// One user sends to 1,100 destinations in turn, again and again, 350
// datagrams a second, while the other user's quiet game flow sends one
// every 4 s. In one table of 1,024 flows for all users the churn evicted
// the quiet flow, which lost its answers and was made again and again.
TEST_F(RelayFlowsNetns, OneUsersChurningFlowsLeaveAnothersFlowInPlace) {
  const auto base = Baseline();
  const std::string user_flow = "inbound packet connection from " + topo_->ClientAddr(0, false) + ":" +
                                std::to_string(user_udp_->LocalAddress().Port());
  ASSERT_EQ(Occurrences(Log(), user_flow), 1u) << user_flow << "\n" << crowd::Tail(Log());

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> churned{0};
  std::thread churn([&] {
    std::shared_ptr<socket::UDPConn> c;
    topo_->RunInClient([&] { c = socket::ListenUDP(At(kAttackerAddrs[0], 0)).Value(); });
    auto m = Attacker(GameAt(20000));
    auto next = std::chrono::steady_clock::now();
    for (uint64_t i = 0; !stop.load() && i < 10000000; i++) {
      m.Destination = Addr(GameAt(uint16_t(20000 + i % 1100)));
      auto pkt = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes("churn"));
      if (pkt.Ok() && !c->WriteToAddress(*pkt, Relay()).err) churned.fetch_add(1);
      if (i % 7 == 6) {
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
    }
  });
  // The table turns over within the user's 4 s (a rate a sanitizer build
  // keeps up with on two loaded cores).
  ASSERT_TRUE(Await([&] { return churned.load() >= 2000; }, 30));
  int answered = 0;
  constexpr int kSent = 10;
  long rss_first = 0;
  for (int i = 0; i < kSent; i++) {
    const auto sent = std::chrono::steady_clock::now();
    // A datagram the loaded host drops is sent again: what counts is that
    // the flow stays in place, which a lost datagram does not tell.
    const std::string text = "game " + std::to_string(i);
    for (int attempt = 0; attempt < 3; attempt++) {
      if (UserEcho(text) == text) {
        answered++;
        break;
      }
    }
    if (i == kSent / 4) rss_first = Counts().rss_kib;
    std::this_thread::sleep_until(sent + 4s);
  }
  const auto during = Counts();
  stop.store(true);
  churn.join();
  const size_t made = Occurrences(Log(), user_flow);
  std::cout << "figure: with " << churned.load() << " churning datagrams of another user the user's flow was made "
            << made << " times and " << answered << " of " << kSent << " datagrams were answered; relay memory "
            << rss_first / 1024 << " MiB a quarter in, " << during.rss_kib / 1024 << " MiB at the end ("
            << Text(during) << ")\n";
  EXPECT_EQ(made, 1u) << "the user's flow was evicted";
  EXPECT_EQ(answered, kSent) << crowd::Tail(Log());
  // Without the per-user tables the churn took the relay to 3 GB; threads
  // a loaded host is slow to end hold some tens of MiB more for a while.
  EXPECT_LE(during.rss_kib, rss_first + 256 * 1024) << "memory grew during the churn";
  (void)BackTo(base, during, 40);
}

// ---- pipe sessions whose clients leave ----

// The second user's pipe sessions to the UDP echo, half over UDP legs and
// half over carriers, each with its flow to the game server; then every
// client but one leaves without a word, as one whose host went away, and
// that one stays and falls silent. Their route sessions time out, which
// ends the pipe sessions and with them their flows: the relay gives back
// the game-side sockets and tasks, the silent client hears of the end when
// it speaks again, and the user's own pipe session is served throughout.
class RelayLeaveNetns : public RelayCrowdNetns {
 protected:
  // Long enough that no session times out while the others are made on a
  // loaded host.
  std::string Options() const override { return R"("udp_timeout": "20s",)"; }
};

TEST_F(RelayLeaveNetns, PipeSessionsWhoseClientsLeaveGiveTheirGameFlowsBack) {
  const auto base = Baseline(true);
  constexpr int kSessions = 24;
  std::vector<std::shared_ptr<tools::vrnclient::Client>> clients;
  for (int i = 0; i < kSessions; i++) {
    auto client = tools::vrnclient::Client::New(Attacker(GameAt(LegTopology::kEchoPort)), "udp");
    bool leg = false;
    topo_->RunInClient([&] {
      leg = i % 2 == 0 ? client->AddUDPLeg(At(kAttackerAddrs[(i / 2) % kAttackerAddrs.size()], 0), Relay()).Ok()
                       : client->AddTCPLeg(Relay()).Ok();
    });
    ASSERT_TRUE(leg) << i;
    clients.push_back(client);
    auto pipe = client->Pipe();
    (void)pipe->SetReadDeadline(In(10s));
    const std::string text = "game " + std::to_string(i);
    ASSERT_TRUE(pipe->Write(Bytes(text)).Ok());
    std::vector<uint8_t> b(512);
    auto r = pipe->Read(b);
    ASSERT_TRUE(r.Ok()) << i << ": " << r.err.Text() << "\n" << crowd::Tail(Log());
    ASSERT_EQ(std::string(b.begin(), b.begin() + r.n), text);
  }
  const auto during = Counts();
  EXPECT_GE(during.descriptors, base.descriptors + kSessions) << "a game-side socket each: " << Text(during);

  // The user's session, a message a second while the others time out.
  auto user = tools::vrnclient::Client::New(User(GameAt(LegTopology::kEchoPort)), "udp");
  topo_->RunInClient([&] { ASSERT_TRUE(user->AddUDPLeg(At(topo_->ClientAddr(0, false), 0), Relay()).Ok()); });
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, echoed{0};
  std::thread game([&] {
    auto pipe = user->Pipe();
    std::vector<uint8_t> b(512);
    for (int i = 0; i < 150 && !stop.load(); i++) {
      const std::string text = "user " + std::to_string(i);
      (void)pipe->SetReadDeadline(In(10s));
      sent.fetch_add(1);
      if (!pipe->Write(Bytes(text)).Ok()) break;
      auto r = pipe->Read(b);
      if (!r.Ok() || std::string(b.begin(), b.begin() + r.n) != text) break;
      echoed.fetch_add(1);
      std::this_thread::sleep_for(1s);
    }
  });

  auto silent = clients.front();
  for (size_t i = 1; i < clients.size(); i++) clients[i]->Close();
  // The user's session holds its own flow, within the margin.
  (void)BackTo(base, during, 120);
  stop.store(true);
  game.join();
  std::cout << "figure: relay with " << kSessions << " pipe sessions of another user " << Text(during)
            << "; once their clients left or fell silent " << Text(Counts()) << " (before " << Text(base) << ")\n";
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(echoed.load(), sent.load()) << "the user's session was not served throughout\n" << crowd::Tail(Log());

  // The silent client hears of the end once it sends again.
  const std::string notice(protocol::vrn::server::kCloseNotice);
  ASSERT_TRUE(silent->Pipe()->Write(Bytes("late")).Ok());
  EXPECT_GE(silent->WaitControl(notice, 0, 10s), 0) << crowd::Tail(Log());
  silent->Close();
  user->Close();
}

// ---- pipe sessions over the user's quota ----

class RelayQuotaNetns : public RelayCrowdNetns {
 protected:
  std::string Options() const override { return R"("max_sessions_per_user": 2,)"; }
};

// The second user's third pipe session is refused by its quota: the client
// heard nothing and waited for its own time-out. Now a close notice comes
// at once, and the other user's pipe session is served meanwhile.
TEST_F(RelayQuotaNetns, ARefusedPipeSessionIsToldAtOnce) {
  const auto base = Baseline(true);
  std::vector<std::shared_ptr<tools::vrnclient::Client>> held;
  for (int i = 0; i < 3; i++) {
    auto client = tools::vrnclient::Client::New(Attacker(GameAt(LegTopology::kEchoPort)), "udp");
    topo_->RunInClient([&] { ASSERT_TRUE(client->AddUDPLeg(At(kAttackerAddrs[0], 0), Relay()).Ok()); });
    auto pipe = client->Pipe();
    ASSERT_TRUE(pipe->Write(Bytes("hello " + std::to_string(i))).Ok());
    held.push_back(client);
  }
  const auto sent = runtime::SystemClock().Now();
  const int notice = held[2]->WaitControl(std::string(protocol::vrn::server::kCloseNotice), 0, 3s);
  const auto heard = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::SystemClock().Now() - sent);
  std::cout << "figure: the refused session's close notice " << (notice >= 0 ? "came" : "did not come") << " within "
            << heard.count() << " ms\n";
  EXPECT_GE(notice, 0) << crowd::Tail(Log());
  EXPECT_GE(Occurrences(Log(), "relay mode=vrn session refused"), 1u);
  // The sessions within the quota were not told to end.
  for (int i = 0; i < 2; i++) EXPECT_LT(held[i]->WaitControl(std::string(protocol::vrn::server::kCloseNotice), 0, 10ms), 0);

  // The configured user's pipe session beside them.
  EXPECT_EQ(UserPipeEcho("user"), "user") << crowd::Tail(Log());
  const auto during = Counts();
  for (auto& c : held) c->Close();
  held.clear();
  (void)BackTo(base, during, 60);
}

}  // namespace
}  // namespace velkor::cmd
