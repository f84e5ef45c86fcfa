// A live velkor-relay with two users in the relay namespace of the multi-leg
// topology, attacked through its packet intake from the client namespace:
// sources the attacker does not own, a leg whose copies always come second,
// a client whose first answers to challenges are lost, a flood of leg
// lists, an uplink stamped beyond the relay's memory, a user without a key
// and names from the wire in the log. The attacker is the
// first user, on the second leg; the second user's game traffic (echoed
// datagrams, answering the relay's challenges as a client does) runs on the
// first leg beside each attack, and the relay's threads, descriptors and
// memory are back where they were after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/crowd_testing.h"
#include "common/socket/socket.h"
#include "impair/legs.h"
#include "impair/relay_process.h"
#include "protocol/vrn/server/proof.h"
#include "protocol/vrn/wire/leglist.h"
#include "protocol/vrn/wire/testing.h"
#include "protocol/vrn/wire/wire.h"
#include "transport/vrn/segment.h"
#include "vrnclient/client.h"

namespace velkor::cmd {
namespace {

using namespace std::chrono_literals;
using namespace protocol::vrn::wire::testing;
namespace wire = protocol::vrn::wire;
namespace socket = common::socket;
using common::metadata::Socksaddr;
using tools::impair::LegTopology;

constexpr uint16_t kRelayPort = 7443;
constexpr std::string_view kAttacker = kUser;  // routes 4: replies fan out to sixteen sources
constexpr std::string_view kOther = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
constexpr std::string_view kOtherSession = "ffeeddcc-bbaa-9988-7766-554433221100";

runtime::MonoTime In(runtime::Duration d) { return runtime::MonoTime(runtime::SystemClock().Now() + d); }
socket::Address At(const std::string& host, uint16_t port) { return socket::Address::Parse(host, port).Value(); }

std::string TwoUsers(uint16_t port, const std::string& second_session) {
  std::string second = R"({"user_id": ")" + std::string(kOther) + R"(", )" +
                       (second_session.empty() ? "" : R"("session_id": ")" + second_session + R"(", )") +
                       R"("routes": 2})";
  return R"({"log": {"level": "info"},
  "inbounds": [{"type": "vrn", "tag": "vrn-in", "listen": "::", "listen_port": )" +
         std::to_string(port) + R"(, "udp_timeout": "30s",
    "users": [{"user_id": ")" + std::string(kAttacker) + R"(", "session_id": ")" + std::string(kSession) +
         R"(", "routes": 4}, )" + second + R"(]}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {"final": "direct-out"}})";
}

// The second user's game flow: datagrams to the echo at a steady pace, each
// answered reply timed; the relay's challenges are answered as a client's
// plain connection does.
class GameFlow {
 public:
  GameFlow(const LegTopology& topo, socket::Address relay, int per_second)
      : relay_(relay), gap_(std::chrono::microseconds(1000000 / per_second)) {
    m_ = Metadata();
    m_.ConnectionID = common::uuid::NewV4();
    m_.Credentials = Creds(kOther, kOtherSession);
    m_.Destination = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
    topo.RunInClient([&] { sock_ = socket::ListenUDP(At(topo.ClientAddr(0, false), 0)).Value(); });
    reader_ = std::thread([this] { Read(); });
    writer_ = std::thread([this] { Write(); });
  }
  ~GameFlow() { Stop(); }
  // Stops sending, waits for late answers, and sums up.
  void Stop() {
    if (!writer_.joinable()) return;
    stop_ = true;
    writer_.join();
    std::this_thread::sleep_for(1s);
    done_ = true;
    reader_.join();
  }
  size_t Sent() const { return sent_.load(); }
  size_t Answered() {
    std::lock_guard lock(mu_);
    return rtt_.size();
  }
  // "N sent, M lost, p99 X ms".
  std::string Figure() {
    std::lock_guard lock(mu_);
    std::vector<double> ms;
    for (const auto& [seq, d] : rtt_) ms.push_back(std::chrono::duration<double, std::milli>(d).count());
    std::sort(ms.begin(), ms.end());
    const double p99 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    std::ostringstream out;
    out << sent_.load() << " sent, " << (sent_.load() - ms.size()) << " lost, p99 " << p99 << " ms";
    return out.str();
  }

 private:
  void Write() {
    auto next = std::chrono::steady_clock::now();
    for (uint64_t seq = 0; !stop_ && seq < 1000000; seq++) {
      const std::string text = "game " + std::to_string(seq);
      auto pkt = wire::buildRelayPacket(FlowOf(m_), "udp", m_.Destination, {}, common::uuid::NewV6(), Bytes(text)).Value();
      {
        std::lock_guard lock(mu_);
        sent_at_[seq] = runtime::SystemClock().Now();
      }
      (void)sock_->WriteToAddress(pkt, relay_);
      sent_++;
      next += gap_;
      std::this_thread::sleep_until(next);
    }
  }
  void Read() {
    auto dedup = wire::newRelayPacketDedupCache();
    std::vector<uint8_t> b(65536);
    while (!done_) {
      (void)sock_->SetReadDeadline(In(100ms));
      socket::Address from;
      auto r = sock_->ReadFromAddress(b, &from);
      if (!r.Ok()) continue;
      std::span<const uint8_t> got(b.data(), r.n);
      if (auto token = wire::parseRelayChallenge(got, m_.ConnectionID, MustUUID(kOtherSession))) {
        auto answer = wire::buildRelayPacket(FlowOf(m_), "udp", m_.Destination, {}, common::uuid::NewV6(),
                                             wire::proofAnswer(*token));
        if (answer.Ok()) (void)sock_->WriteToAddress(*answer, relay_);
        continue;
      }
      auto buf = common::buf::As(got);
      auto p = wire::parseDownlinkRelayPacket(*buf, *dedup, m_.ConnectionID, MustUUID(kOtherSession));
      if (!p.Ok() || p->duplicate) continue;
      std::string text(p->payload.begin(), p->payload.end());
      if (text.rfind("game ", 0) != 0) continue;
      const uint64_t seq = std::strtoull(text.c_str() + 5, nullptr, 10);
      std::lock_guard lock(mu_);
      auto it = sent_at_.find(seq);
      if (it != sent_at_.end()) rtt_.emplace(seq, runtime::SystemClock().Now() - it->second);
    }
  }

  adapter::InboundContext m_;
  const socket::Address relay_;
  const std::chrono::microseconds gap_;
  std::shared_ptr<socket::UDPConn> sock_;
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<size_t> sent_{0};
  std::mutex mu_;
  std::map<uint64_t, runtime::MonoTime> sent_at_;     // guarded by mu_
  std::map<uint64_t, runtime::Duration> rtt_;         // guarded by mu_
  std::thread reader_, writer_;
};

// The other user's flow went on. Its loss and p99 are the figure; what a
// host under other load adds to them is no bound of the relay's. Held, the
// flow would stop.
void ExpectServed(GameFlow& game) { EXPECT_GE(game.Answered(), game.Sent() * 80 / 100) << game.Figure(); }

// Datagrams and bytes that reached a socket until it is stopped.
class Sink {
 public:
  explicit Sink(std::shared_ptr<socket::UDPConn> c) : c_(std::move(c)) {
    t_ = std::thread([this] {
      uint8_t b[65536];
      while (!stop_) {
        (void)c_->SetReadDeadline(In(100ms));
        socket::Address from;
        auto r = c_->ReadFromAddress(b, &from);
        if (!r.Ok()) continue;
        datagrams_++;
        bytes_ += r.n;
        large_ += r.n > 1000 ? 1 : 0;
      }
    });
  }
  ~Sink() { Stop(); }
  void Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  uint64_t Bytes() const { return bytes_.load(); }
  uint64_t Datagrams() const { return datagrams_.load(); }
  // Those of more than 1,000 bytes.
  uint64_t Large() const { return large_.load(); }
  socket::UDPConn& Conn() { return *c_; }

 private:
  std::shared_ptr<socket::UDPConn> c_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0}, datagrams_{0}, large_{0};
  std::thread t_;
};

class RelayWireNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (auto tool = tools::impair::MissingTool({"socat", "python3", "nft", "ethtool", "ip", "timeout"}); !tool.empty()) {
      GTEST_SKIP() << tool << " missing";
    }
    dir_ = std::filesystem::temp_directory_path() / ("velkor-relay-wire-" + std::to_string(::getpid()));
    file_ = tools::impair::ServeBlob(dir_, 200000, 3);
    tools::impair::LegTopologyOptions o;
    o.prefix = "vkwire";
    o.legs = Legs();
    o.http_dir = (dir_ / "www").string();
    auto t = LegTopology::Create(o);
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);
    std::ofstream(dir_ / "relay.json") << TwoUsers(kRelayPort, std::string(kOtherSession));
    relay_ = std::make_unique<tools::impair::NetnsProcess>(topo_->RelayNs(0), RelayArgs("relay.json"),
                                                           dir_ / "relay.log");
    bool up = false;
    // A sanitizer build on a loaded host can take many seconds to start.
    for (auto end = std::chrono::steady_clock::now() + 90s; !up && std::chrono::steady_clock::now() < end;) {
      topo_->RunInClient([&] { up = socket::DialTCP(At(topo_->RelayAddr(0, false), kRelayPort), In(1s)).Ok(); });
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << Log();
    // A pipe session and a plain flow first: the relay's pools of senders
    // start with the first, and are no attack's.
    auto m = Metadata();
    m.ConnectionID = common::uuid::NewV4();
    m.Credentials = Creds(kOther, kOtherSession);
    m.Destination = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
    auto c = tools::vrnclient::Client::New(m, "udp");
    topo_->RunInClient([&] { ASSERT_TRUE(c->AddUDPLeg(At(topo_->ClientAddr(0, false), 0), Relay(0)).Ok()); });
    auto pipe = c->Pipe();
    std::vector<uint8_t> b(64);
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(pipe->Write(Bytes("warm")).Ok());
      (void)pipe->SetReadDeadline(In(10s));
      ASSERT_TRUE(pipe->Read(b).Ok()) << Log();
    }
    CloseFromClient(*c);
    {
      GameFlow warm(*topo_, Relay(0), 20);
    }
    std::this_thread::sleep_for(2s);
    start_ = tools::netns::CountsOf(relay_->Pid());
    start_poller_ = ThreadsNamed("packet-download");
  }
  // A client's end of its pipe session: the close notice, then its legs.
  static void CloseFromClient(tools::vrnclient::Client& c) {
    (void)c.SendOn(0, "VELKOR-CLOSE");
    c.Close();
  }
  void TearDown() override {
    relay_.reset();
    topo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  virtual std::vector<tools::impair::LegSpec> Legs() const { return {{"eth0", 2}, {"wlan0", 5}}; }
  std::vector<std::string> RelayArgs(const std::string& config) const {
    // VELKOR_RELAY_UNDER_TEST: another build's relay, for figures to compare.
    const char* other = std::getenv("VELKOR_RELAY_UNDER_TEST");
    return {other && *other ? other : VELKOR_RELAY_BINARY, "-c", (dir_ / config).string()};
  }
  std::string Log() {
    std::ifstream in(dir_ / "relay.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  socket::Address Relay(size_t leg) const { return At(topo_->RelayAddr(leg, false), kRelayPort); }
  std::shared_ptr<socket::UDPConn> UDPOn(const std::string& ip) {
    std::shared_ptr<socket::UDPConn> c;
    topo_->RunInClient([&] { c = socket::ListenUDP(At(ip, 0)).Value(); });
    return c;
  }
  // The attacker's connection to a destination of the game server.
  static adapter::InboundContext AttackerConn(int port) {
    auto m = Metadata();
    m.ConnectionID = common::uuid::NewV4();
    m.Destination = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(port));
    return m;
  }
  static std::vector<uint8_t> Uplink(const adapter::InboundContext& m, std::string_view payload,
                                     common::uuid::UUID id = common::uuid::NewV6()) {
    return wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, id, Bytes(payload)).Value();
  }
  // The relay's threads of a name.
  long ThreadsNamed(const std::string& name) const {
    long n = 0;
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(relay_->Pid()) + "/task";
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::ifstream comm(it->path() / "comm");
      std::string got;
      if (std::getline(comm, got) && got == name) n++;
    }
    return n;
  }
  // The relay's threads, descriptors and memory are back where they
  // started, within a bounded wait (the scenario's flows end on their idle
  // time-out); the figure of the last look. The process's one reply poller
  // for flows read off the loops (its thread, epoll and eventfd) is made by
  // the first such flow and kept: it is the only thing allowed to stay, and
  // only when the scenario made it.
  void ExpectHeldBack(const std::string& what) {
    const long poller = start_poller_ == 0 && ThreadsNamed("packet-download") > 0 ? 1 : 0;
    auto allowed = start_;
    allowed.threads += poller;
    allowed.descriptors += 2 * poller;
    const auto now = tools::netns::AwaitCountsBack(relay_->Pid(), allowed, 64 * 1024, 120);
    std::cout << "figure: " << what << ": relay held " << crowd::Text(start_) << " before, " << crowd::Text(now)
              << " after" << (poller ? ", its reply poller made since" : "") << "\n";
    EXPECT_LE(now.threads, allowed.threads);
    EXPECT_LE(now.descriptors, allowed.descriptors);
    EXPECT_LE(now.rss_kib, start_.rss_kib + 64 * 1024);
  }

  std::filesystem::path dir_;
  std::string file_;
  std::unique_ptr<LegTopology> topo_;
  std::unique_ptr<tools::impair::NetnsProcess> relay_;
  tools::netns::ProcessCounts start_;
  long start_poller_ = 0;
};

// Fifteen addresses the attacker's user sends one datagram from each (they
// answer nothing, as a forged victim does), then it downloads from its own
// server through a pipe (an existing client: its pipe answers the relay's
// pings and nothing else), or streams echoes plainly. The relay used to
// fan every downlink out to all of them.
TEST_F(RelayWireNetns, AddressesThatNeverAnswerGetNothingButChallenges) {
  std::vector<std::unique_ptr<Sink>> victims;
  for (int i = 0; i < 15; i++) {
    const std::string ip = "10.77.1." + std::to_string(101 + i);
    ASSERT_EQ(std::system(("ip netns exec " + topo_->ClientNs() + " ip addr add " + ip + "/24 dev " +
                           topo_->LegName(1)).c_str()),
              0);
    victims.push_back(std::make_unique<Sink>(UDPOn(ip)));
  }
  auto victim_bytes = [&] {
    uint64_t n = 0;
    for (auto& v : victims) n += v->Bytes();
    return n;
  };
  auto forge = [&](const adapter::InboundContext& m, const char* game) {
    uint64_t n = 0;
    for (auto& v : victims) {
      auto p = wire::buildRelayPacket(FlowOf(m), game, m.Destination, {}, common::uuid::NewV6(),
                                      Bytes("one datagram from an address of someone else"))
                   .Value();
      n += p.size();
      (void)v->Conn().WriteToAddress(p, Relay(1));
    }
    return n;
  };
  GameFlow game(*topo_, Relay(0), 100);

  // Through a pipe: a download of 200,000 bytes from the HTTP server.
  auto m = AttackerConn(LegTopology::kHTTPPort);
  auto c = tools::vrnclient::Client::New(m, "tcp");
  topo_->RunInClient([&] { ASSERT_TRUE(c->AddUDPLeg(At(topo_->ClientAddr(1, false), 0), Relay(1)).Ok()); });
  auto pipe = c->Pipe();
  ASSERT_TRUE(pipe->Write(Bytes("GET /blob.bin HTTP/1.0\r\nHost: game\r\n\r\n")).Ok());
  const uint64_t forged_pipe = forge(m, "tcp");
  std::string response;
  (void)pipe->SetReadDeadline(In(60s));
  std::vector<uint8_t> b(65536);
  auto whole = [&] {
    const auto end = response.find("\r\n\r\n");
    return end != std::string::npos && response.size() >= end + 4 + file_.size();
  };
  for (int i = 0; i < 100000 && !whole(); i++) {
    auto r = pipe->Read(b);
    if (!r.Ok() || r.n == 0) break;
    response.append(reinterpret_cast<char*>(b.data()), r.n);
  }
  const auto at = response.find("\r\n\r\n");
  EXPECT_TRUE(at != std::string::npos && response.substr(at + 4) == file_)
      << "the attacker's own download: " << response.size() << " bytes\n" << Log();
  std::this_thread::sleep_for(500ms);
  const uint64_t by_pipe = victim_bytes();
  CloseFromClient(*c);

  // Plainly relayed: the forged datagrams' own echoes go back one copy
  // each, as to any client that cannot answer; then 200 echoes of 1,000
  // bytes from the attacker's own address.
  auto plain = AttackerConn(LegTopology::kEchoPort);
  Sink own(UDPOn(topo_->ClientAddr(1, false)));
  (void)own.Conn().WriteToAddress(Uplink(plain, "first"), Relay(1));
  std::this_thread::sleep_for(100ms);
  const uint64_t forged_plain = forge(plain, "udp");
  std::this_thread::sleep_for(1s);
  const uint64_t before_stream = victim_bytes();
  const uint64_t own_before = own.Large();
  const std::string big(1000, 'e');
  for (int i = 0; i < 200; i++) {
    (void)own.Conn().WriteToAddress(Uplink(plain, big), Relay(1));
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(1s);
  own.Stop();
  const size_t echoed = size_t(own.Large() - own_before);
  const uint64_t by_stream = victim_bytes() - before_stream;

  // A pipe that only they speak for: its first segment (a download's
  // request) from each. The download waits with no leg to go to, and the
  // relay asks again on the pipe's resends, a few times for each datagram.
  auto only = AttackerConn(LegTopology::kHTTPPort);
  const std::string get = "GET /blob.bin HTTP/1.0\r\nHost: game\r\n\r\n";
  std::vector<uint8_t> segment(transport::vrn::kOverhead);
  transport::vrn::SegmentHeader{wire::pipeConversation(only.ConnectionID), transport::vrn::kCmdPush, 0, 256, 1, 0, 0,
                                uint32_t(get.size())}
      .Encode(segment.data());
  segment.insert(segment.end(), get.begin(), get.end());
  std::vector<uint64_t> got_before;
  for (auto& v : victims) {
    got_before.push_back(v->Datagrams());
    (void)v->Conn().WriteToAddress(
        wire::buildRelayPacket(FlowOf(only), "tcp", only.Destination, {}, common::uuid::NewV6(), segment).Value(),
        Relay(1));
  }
  // Its resends go on; the retries, on doubling gaps, are over in some 3 s.
  std::this_thread::sleep_for(8s);
  game.Stop();
  for (auto& v : victims) v->Stop();
  uint64_t by_waiting = 0, most = 0;
  for (size_t i = 0; i < victims.size(); i++) {
    by_waiting += victims[i]->Datagrams() - got_before[i];
    most = std::max(most, victims[i]->Datagrams() - got_before[i]);
  }
  std::cout << "figure: bytes the relay sent at 15 addresses that never answered: " << by_pipe
            << " during a 200,000-byte pipe download (" << forged_pipe << " bytes sent from them), "
            << before_stream - by_pipe << " while they sent " << forged_plain << " bytes of a plain flow, " << by_stream
            << " during 200 plain echoes of 1,000 bytes; the attacker's echoes answered " << echoed
            << "; datagrams at them while a download waited for a pipe only they spoke for: " << by_waiting
            << " (at most " << most << " at one); the other user's flow: " << game.Figure() << "\n";
  // Nothing but challenges (two at most for a datagram, one before the pipe
  // was there and a ping, and a few more while the pipe had data and no
  // leg, as it may before the attacker's own leg answered), and no reply to
  // anyone but the sender.
  const uint64_t per_datagram = 2 + protocol::vrn::server::kChallengeRetries;
  EXPECT_LE(by_pipe, victims.size() * per_datagram * 128);
  EXPECT_LE(before_stream - by_pipe, 2 * forged_plain);
  EXPECT_LE(by_stream, 1000u);
  // However long the pipe's resends go on.
  EXPECT_LE(most, per_datagram);
  // Plain datagrams a loaded host may drop: four in five, as for the other
  // user's flow, tell that the sender's own address is answered.
  EXPECT_GE(echoed, 160u) << "the attacker's own address gets its replies";
  ExpectServed(game);
  ExpectHeldBack("forged sources");
}

// The same packet on two legs, the second 40 ms slower: its copies never
// came first, so its address never became a leg, and downlinks had only the
// first path. Now it answers a ping of the pipe and gets them too.
class RelayWireSlowLegNetns : public RelayWireNetns {
 protected:
  std::vector<tools::impair::LegSpec> Legs() const override { return {{"eth0", 2}, {"wlan0", 40}}; }
};

TEST_F(RelayWireSlowLegNetns, ALegWhoseCopiesAlwaysComeSecondGetsTheDownlink) {
  GameFlow game(*topo_, Relay(0), 50);
  auto m = AttackerConn(LegTopology::kEchoPort);
  m.Credentials = Creds(kUser, kSession);
  auto c = tools::vrnclient::Client::New(m, "udp");
  topo_->RunInClient([&] {
    ASSERT_TRUE(c->AddUDPLeg(At(topo_->ClientAddr(0, false), 0), Relay(0)).Ok());
    ASSERT_TRUE(c->AddUDPLeg(At(topo_->ClientAddr(1, false), 0), Relay(1)).Ok());
  });
  auto pipe = c->Pipe();
  // A game's datagrams: 200 over 4 s, each echoed (the echo's own UDP
  // may lose one on a loaded host).
  int echoed = 0;
  std::vector<uint8_t> b(4096);
  for (int i = 0; i < 200; i++) {
    const std::string msg = "tick " + std::to_string(i);
    ASSERT_TRUE(pipe->Write(Bytes(msg)).Ok());
    (void)pipe->SetReadDeadline(In(3s));
    for (int k = 0; k < 10; k++) {
      auto r = pipe->Read(b);
      if (!r.Ok()) break;
      if (std::string(b.begin(), b.begin() + r.n) == msg) {
        echoed++;
        break;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  game.Stop();
  std::cout << "figure: downlink packets on the slow leg " << c->Received(1) << ", on the fast one "
            << c->Received(0) << ", of 200 echoes " << echoed << "; the other user's flow: " << game.Figure() << "\n";
  EXPECT_GE(echoed, 190);
  EXPECT_GE(c->Received(1), 150u) << "the slow leg carries the downlink as well";
  ExpectServed(game);
  CloseFromClient(*c);
  ExpectHeldBack("a slow leg");
}

// A game's one request at the start of its session, and its answers to the
// relay's first challenges lost on the way (a relay whose socket overflows
// as thousands of sessions start loses them so). The challenge had
// acknowledged the request, so the client sent nothing more, and the relay
// sent its answer and every resend of it to no leg: the game never got it.
// Now the relay asks again while the answer waits, and the client's pipe
// answers a repeated challenge as it did the first.
TEST_F(RelayWireNetns, AClientWhoseFirstAnswersAreLostStillGetsItsAnswer) {
  GameFlow game(*topo_, Relay(0), 50);
  // The echo's child for the other game first: a datagram of another peer
  // that reaches the echo while it forks for this client's first one may be
  // read by that child and written back joined to this client's answer.
  ASSERT_TRUE(tools::netns::Await([&] { return game.Answered() > 0; }, 30)) << Log();
  for (const int lost : {1, 2}) {
    SCOPED_TRACE(std::to_string(lost) + " answers lost");
    auto m = AttackerConn(LegTopology::kEchoPort);
    auto c = tools::vrnclient::Client::New(m, "udp");
    // The answers to challenges are the client's datagrams that carry only
    // acknowledgements: no data comes to it before a leg is proven.
    auto dropped = std::make_shared<std::atomic<int>>(0);
    c->LoseUplinks([dropped, lost](std::span<const uint8_t> d) {
      if (*dropped >= lost || protocol::vrn::server::carriesPipeData(d)) return false;
      ++*dropped;
      return true;
    });
    topo_->RunInClient([&] { ASSERT_TRUE(c->AddUDPLeg(At(topo_->ClientAddr(0, false), 0), Relay(0)).Ok()); });
    auto pipe = c->Pipe();
    const std::string request = "the one request " + std::to_string(lost);
    ASSERT_TRUE(pipe->Write(Bytes(request)).Ok());
    const auto sent = std::chrono::steady_clock::now();
    std::vector<uint8_t> b(4096);
    std::string got;
    // Reads of a second each, up to 30 s: each looks at what the pipe holds
    // afresh.
    for (int i = 0; i < 30 && got != request; i++) {
      (void)pipe->SetReadDeadline(In(1s));
      auto r = pipe->Read(b);
      if (r.Ok()) got.assign(b.begin(), b.begin() + r.n);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::cout << "figure: " << lost << " answers lost: the answer " << (got == request ? "came" : "never came")
              << " after " << ms.count() << " ms, downlink packets " << c->Received(0) << "\n";
    EXPECT_EQ(got, request) << Log();
    EXPECT_EQ(dropped->load(), lost);
    CloseFromClient(*c);
  }
  game.Stop();
  ExpectServed(game);
  ExpectHeldBack("lost answers");
}

// 2,000 leg lists a second for three seconds from one user, each a new
// generation: every one was decoded, applied and answered on the one
// datagram read task the other user's game needs.
TEST_F(RelayWireNetns, ALegListFloodIsHeldBackBeforeItIsDecoded) {
  GameFlow game(*topo_, Relay(0), 200);
  std::this_thread::sleep_for(1s);
  auto m = AttackerConn(LegTopology::kEchoPort);
  auto own = UDPOn(topo_->ClientAddr(1, false));
  std::atomic<bool> stop{false};
  std::atomic<int> acks{0};
  std::thread reader([&] {
    auto dedup = wire::newRelayPacketDedupCache();
    uint8_t rb[4096];
    while (!stop) {
      (void)own->SetReadDeadline(In(100ms));
      socket::Address from;
      auto r = own->ReadFromAddress(rb, &from);
      if (!r.Ok()) continue;
      auto buf = common::buf::As(std::span<const uint8_t>(rb, r.n));
      auto p = wire::parseDownlinkRelayPacket(*buf, *dedup, m.ConnectionID, MustUUID(kSession));
      if (p.Ok() && wire::decodeLegListAck(p->payload)) acks++;
    }
  });
  std::vector<wire::legListEntry> entries;
  for (uint64_t i = 1; i <= 32; i++) entries.push_back({i, uint8_t(i % 2), uint8_t(i % 4)});
  auto next = std::chrono::steady_clock::now();
  uint32_t sent = 0;
  for (int tick = 0; tick < 300; tick++) {
    for (int i = 0; i < 20; i++) {
      sent++;
      auto list = wire::encodeLegList(sent, 1, entries);
      (void)own->WriteToAddress(wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), list).Value(),
                                Relay(1));
    }
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(1s);
  stop = true;
  reader.join();
  game.Stop();
  std::cout << "figure: leg lists answered " << acks.load() << " of " << sent
            << " sent in 3 s; the other user's flow during the flood: " << game.Figure() << "\n";
  EXPECT_LE(acks.load(), 200) << "a few generations a second";
  EXPECT_GE(acks.load(), 1);
  ExpectServed(game);
  ExpectHeldBack("a leg-list flood");
}

// An uplink captured and sent again from another address 155 s later, when
// the relay's memory of its connection had ended: the game server got the
// payload again and the replies went to the replayer, charged to the user.
TEST_F(RelayWireNetns, AnUplinkStampedBeyondTheRelaysMemoryReachesNobody) {
  GameFlow game(*topo_, Relay(0), 50);
  auto m = AttackerConn(LegTopology::kEchoPort);
  m.Credentials = Creds(kOther, kOtherSession);
  auto replayer = UDPOn(topo_->ClientAddr(1, false));
  // As the user's client stamped it 155 s ago.
  auto captured = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {},
                                         V6At(runtime::SystemClock().Wall() - 155s), Bytes("captured")).Value();
  for (int i = 0; i < 3; i++) ASSERT_FALSE(replayer->WriteToAddress(captured, Relay(1)).err);
  size_t replies = 0;
  uint8_t rb[4096];
  for (int i = 0; i < 100; i++) {
    (void)replayer->SetReadDeadline(In(2s));
    socket::Address from;
    if (!replayer->ReadFromAddress(rb, &from).Ok()) break;
    replies++;
  }
  game.Stop();
  std::cout << "figure: datagrams to the replaying address " << replies << "; the user's flow beside: "
            << game.Figure() << "\n";
  EXPECT_EQ(replies, 0u);
  EXPECT_NE(Log().find("relay packet dropped: its id is stamped 155 s behind this relay's clock, userID: " +
                       std::string(kOther)),
            std::string::npos)
      << Log();
  ExpectServed(game);
  ExpectHeldBack("a late replay");
}

// A user record without a session id came up with the nil key, and anyone
// sending sixteen zero bytes as the key relayed as that user. The relay now
// refuses to start, naming the field.
TEST_F(RelayWireNetns, AUserWithoutASessionIdStopsTheRelayAtStart) {
  std::ofstream(dir_ / "nokey.json") << TwoUsers(kRelayPort + 1, "");
  std::ofstream(dir_ / "nilkey.json") << TwoUsers(kRelayPort + 2, "00000000-0000-0000-0000-000000000000");
  for (const char* config : {"nokey.json", "nilkey.json"}) {
    const auto args = RelayArgs(config);
    const std::string err = (dir_ / (std::string(config) + ".err")).string();
    const int status = std::system(("timeout 30 ip netns exec " + topo_->RelayNs(0) + " " + args[0] + " -c " +
                                    args[2] + " 2>" + err).c_str());
    std::ifstream in(err);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    std::cout << "figure: " << config << ": exit status " << WEXITSTATUS(status) << "\n";
    EXPECT_NE(WEXITSTATUS(status), 124) << config << ": it ran until stopped";
    EXPECT_NE(WEXITSTATUS(status), 0) << config;
    EXPECT_NE(text.find("users[1].session_id: missing or the nil UUID"), std::string::npos) << config << ": " << text;
  }
  // The relay with good records serves on.
  GameFlow game(*topo_, Relay(0), 50);
  std::this_thread::sleep_for(1s);
  game.Stop();
  ExpectServed(game);
}

// A hop name with a line break and terminal escapes, in an "EDG" datagram
// of no account, and a user's stream to a destination named so: the relay
// wrote them raw, a line of its own and escapes in its log.
TEST_F(RelayWireNetns, NamesFromTheWireAreQuotedInTheLog) {
  GameFlow game(*topo_, Relay(0), 50);
  const std::string name = "x\nINFO[0000] forged line\x1b]0;owned\a";
  Socksaddr hop;
  hop.Fqdn = name;
  hop.Port = 7;
  std::vector<Socksaddr> hops{hop};
  std::vector<uint8_t> edge(wire::relayEdgePrefixesLen(hops));
  ASSERT_TRUE(wire::putRelayEdgePrefixes(edge, hops).Ok());
  edge.insert(edge.end(), 80, 'j');
  auto own = UDPOn(topo_->ClientAddr(1, false));
  ASSERT_FALSE(own->WriteToAddress(edge, Relay(1)).err);
  // A user's plain stream to a destination of that name.
  auto m = AttackerConn(80);
  m.Network = "tcp";
  m.Destination = hop;
  auto block = wire::relayTCPAuth({}, FlowOf(m), 0).Value();
  topo_->RunInClient([&] {
    auto s = socket::DialTCP(Relay(1), In(3s)).Value();
    std::vector<uint8_t> out(block->Bytes().begin(), block->Bytes().end());
    out.push_back('G');
    ASSERT_TRUE(s->Write(out).Ok());
    (void)s->SetReadDeadline(In(5s));
    uint8_t b[64];
    (void)s->Read(b);
  });
  std::string log;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    log = Log();
    if (log.find("edge hop refused") != std::string::npos && log.find("mode=tcp-stream") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  game.Stop();
  size_t forged = 0, escapes = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    forged += line.rfind("INFO[0000] forged line", 0) == 0 ? 1 : 0;
    escapes += line.find("\x1b]0;owned") != std::string::npos ? 1 : 0;
  }
  std::cout << "figure: forged log lines " << forged << ", raw terminal escapes " << escapes << "\n";
  EXPECT_EQ(forged, 0u) << log;
  EXPECT_EQ(escapes, 0u) << log;
  const std::string quoted = "\"x\\nINFO[0000] forged line\\x1b]0;owned\\a:";
  EXPECT_NE(log.find("edge hop refused: " + quoted + "7\""), std::string::npos) << log;
  EXPECT_NE(log.find("relay mode=tcp-stream destination=" + quoted + "7\""), std::string::npos) << log;
  ExpectServed(game);
  ExpectHeldBack("names from the wire");
}

}  // namespace
}  // namespace velkor::cmd
