// A live velkor-relay in the relay namespace of the multi-leg topology; the
// client namespace speaks to it with the wire package's encoders, the game
// server's socat echo and HTTP server answer behind it. Attackers there
// replay a user's uplink and name the user's connection as another user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/socket/socket.h"
#include "data/records.h"
#include "impair/legs.h"
#include "impair/relay_process.h"
#include "netns/netns.h"
#include "protocol/vrn/wire/testing.h"
#include "protocol/vrn/wire/leglist.h"
#include "protocol/vrn/wire/wire.h"
#include "protocol/vrn/server/hub.h"
#include "vrnclient/client.h"

namespace velkor::cmd {
namespace {

using namespace std::chrono_literals;
using namespace protocol::vrn::wire::testing;
namespace wire = protocol::vrn::wire;
namespace socket = common::socket;
using tools::impair::LegTopology;
using common::metadata::Socksaddr;

constexpr uint16_t kRelayPort = 7443;

runtime::MonoTime In(runtime::Duration d) { return runtime::MonoTime(runtime::SystemClock().Now() + d); }
socket::Address At(const std::string& host, uint16_t port) { return socket::Address::Parse(host, port).Value(); }

class RelayNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (auto tool = tools::impair::MissingTool({"socat", "python3", "nft", "ethtool", "ip"}); !tool.empty()) {
      GTEST_SKIP() << tool << " missing";
    }
    dir_ = std::filesystem::temp_directory_path() / ("velkor-relay-" + std::to_string(::getpid()));
    file_ = tools::impair::ServeBlob(dir_, 200000, 7);

    tools::impair::LegTopologyOptions o;
    o.prefix = "vkrly";
    o.legs = {{"eth0", 2}, {"wlan0", 5}};
    o.relay_per_leg = Edge();
    o.http_dir = (dir_ / "www").string();
    auto t = LegTopology::Create(o);
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);

    std::ofstream(dir_ / "relay.json") << Config();
    relay_ = std::make_unique<tools::impair::NetnsProcess>(topo_->RelayNs(0), RelayArgs(), dir_ / "relay.log");
    WaitListening(0);
    if (Edge()) {
      // The edge (leg 1's relay) reaches the relay through the game server's namespace.
      const std::string ip = "ip netns exec ";
      ASSERT_EQ(std::system((ip + topo_->ServerNs() + " sysctl -q -w net.ipv4.ip_forward=1").c_str()), 0);
      ASSERT_EQ(std::system((ip + topo_->RelayNs(1) + " ip route add 10.78.0.0/24 via 10.78.1.2").c_str()), 0);
      ASSERT_EQ(std::system((ip + topo_->RelayNs(0) + " ip route add 10.78.1.0/24 via 10.78.0.2").c_str()), 0);
      edge_ = std::make_unique<tools::impair::NetnsProcess>(topo_->RelayNs(1), RelayArgs(), dir_ / "edge.log");
      WaitListening(1);
    }
  }
  virtual bool Edge() const { return false; }
  virtual std::string Config() const { return tools::impair::RelayConfig(kRelayPort, kUser, kSession, 2); }
  // The base configuration with more options of its "vrn" inbound.
  std::string ConfigWith(const std::string& inbound_options) const {
    std::string c = RelayNetns::Config();
    const std::string port = "\"listen_port\": " + std::to_string(kRelayPort) + ",";
    return c.replace(c.find(port), port.size(), port + " " + inbound_options + ",");
  }
  // Bounded wait for leg k's relay to listen: a sanitizer build on a loaded
  // host can take many seconds to start.
  void WaitListening(size_t k) {
    bool up = false;
    for (auto end = std::chrono::steady_clock::now() + 90s; !up && std::chrono::steady_clock::now() < end;) {
      topo_->RunInClient([&] { up = socket::DialTCP(At(topo_->RelayAddr(k, false), kRelayPort), In(1s)).Ok(); });
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << Log();
  }
  void TearDown() override {
    edge_.reset();
    relay_.reset();
    topo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Log() {
    std::ifstream in(dir_ / "relay.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  std::string file_;
  std::unique_ptr<LegTopology> topo_;
  std::vector<std::string> RelayArgs() const {
    // VELKOR_RELAY_UNDER_TEST: another build's relay, for figures to compare.
    const char* other = std::getenv("VELKOR_RELAY_UNDER_TEST");
    return {other && *other ? other : VELKOR_RELAY_BINARY, "-c", (dir_ / "relay.json").string()};
  }
  std::unique_ptr<tools::impair::NetnsProcess> relay_, edge_;
};

std::vector<uint8_t> Receive(socket::UDPConn& c) {
  (void)c.SetReadDeadline(In(3s));
  uint8_t b[4096];
  socket::Address from;
  auto r = c.ReadFromAddress(b, &from);
  if (!r.Ok()) return {};
  return {b, b + r.n};
}

// One datagram from client leg `leg` through `entry` with `hops` in front to
// the echo; the payload of the downlink answer, empty when none came.
std::string EchoThrough(LegTopology& topo, size_t leg, const socket::Address& entry,
                        const std::vector<Socksaddr>& hops, const std::string& payload,
                        const std::string& to = LegTopology::ServerAddr(false) + ":" +
                                                std::to_string(LegTopology::kEchoPort),
                        bool own_connection = false) {
  auto m = Metadata();
  m.Destination = Addr(to);
  if (own_connection) m.ConnectionID = common::uuid::NewV6();
  std::shared_ptr<socket::UDPConn> c;
  topo.RunInClient([&] { c = socket::ListenUDP(At(topo.ClientAddr(leg, false), 0)).Value(); });
  auto pkt = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, hops, common::uuid::NewV6(), Bytes(payload)).Value();
  if (c->WriteToAddress(pkt, entry).err) return {};
  auto dedup = wire::newRelayPacketDedupCache();
  // The relay also asks the new source whether it receives: a client that
  // does not answer drops the challenge and still gets the reply.
  for (int i = 0; i < 4; i++) {
    auto raw = Receive(*c);
    if (raw.empty()) return {};
    if (wire::parseRelayChallenge(raw, m.ConnectionID, MustUUID(kSession))) continue;
    auto b = common::buf::As(raw);
    auto p = wire::parseDownlinkRelayPacket(*b, *dedup, m.ConnectionID, MustUUID(kSession));
    if (!p.Ok()) return "parse: " + p.Err().Text();
    return std::string(p->payload.begin(), p->payload.end());
  }
  return "only challenges";
}

// GET /blob.bin from the HTTP server over a relayed stream through `entry`;
// the whole response.
std::string FetchThrough(LegTopology& topo, const socket::Address& entry, const std::vector<Socksaddr>& hops,
                         adapter::InboundContext* m) {
  m->Network = "tcp";
  m->Destination = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kHTTPPort));
  auto block = wire::relayTCPAuth(hops, FlowOf(*m), 0).Value();
  std::string request = "GET /blob.bin HTTP/1.0\r\nHost: game\r\n\r\n";
  std::string response;
  topo.RunInClient([&] {
    auto c = socket::DialTCP(entry, In(3s)).Value();
    (void)c->SetDeadline(In(10s));
    std::vector<uint8_t> out(block->Bytes().begin(), block->Bytes().end());
    out.insert(out.end(), request.begin(), request.end());
    ASSERT_TRUE(c->Write(out).Ok());
    uint8_t b[16384];
    for (int i = 0; i < 10000; i++) {
      auto r = c->Read(b);
      if (!r.Ok() || r.n == 0) break;
      response.append(reinterpret_cast<char*>(b), r.n);
    }
  });
  return response;
}

// The body of an HTTP response, or a marker when it has none.
std::string Body(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "<no body>" : response.substr(at + 4);
}

// Each leg is a leg once the client answers the relay's challenge of it
// (over either leg); a copy over the second reaches nobody, and after both
// answered the replies come back on both.
TEST_F(RelayNetns, DatagramsOverTwoLegsReachTheEchoOnceAndRepliesComeBackOnBothLegs) {
  auto m = Metadata();
  m.Destination = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
  std::shared_ptr<socket::UDPConn> leg0, leg1;
  topo_->RunInClient([&] {
    leg0 = socket::ListenUDP(At(topo_->ClientAddr(0, false), 0)).Value();
    leg1 = socket::ListenUDP(At(topo_->ClientAddr(1, false), 0)).Value();
  });
  auto relay0 = At(topo_->RelayAddr(0, false), kRelayPort), relay1 = At(topo_->RelayAddr(1, false), kRelayPort);
  auto dedup = wire::newRelayPacketDedupCache();
  // The downlink payloads that reach a leg within the wait, challenges
  // answered over leg 0 as a client does.
  auto take = [&](socket::UDPConn& leg, size_t want) {
    std::vector<std::string> got;
    for (int i = 0; i < 8 && got.size() < want; i++) {
      auto raw = Receive(leg);
      if (raw.empty()) break;
      if (auto token = wire::parseRelayChallenge(raw, m.ConnectionID, MustUUID(kSession))) {
        auto answer = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(),
                                             wire::proofAnswer(*token)).Value();
        EXPECT_FALSE(leg0->WriteToAddress(answer, relay0).err);
        continue;
      }
      auto b = common::buf::As(raw);
      auto p = wire::parseDownlinkRelayPacket(*b, *dedup, m.ConnectionID, MustUUID(kSession));
      EXPECT_TRUE(p.Ok()) << p.Err().Text();
      if (p.Ok()) got.push_back(std::string(p->payload.begin(), p->payload.end()) + (p->duplicate ? " dup" : ""));
    }
    return got;
  };
  auto ping = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes("ping")).Value();
  ASSERT_FALSE(leg0->WriteToAddress(ping, relay0).err);
  EXPECT_EQ(take(*leg0, 1), std::vector<std::string>{"ping"}) << Log();
  // The same packet on the second leg reaches nobody; its challenge comes.
  ASSERT_FALSE(leg1->WriteToAddress(ping, relay1).err);
  EXPECT_TRUE(take(*leg1, 1).empty());
  auto pong = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes("pong")).Value();
  ASSERT_FALSE(leg1->WriteToAddress(pong, relay1).err);
  // The echo answered ping once (no second "ping" reply) and pong on both legs.
  auto on0 = take(*leg0, 1), on1 = take(*leg1, 1);
  on0.insert(on0.end(), on1.begin(), on1.end());
  std::sort(on0.begin(), on0.end());
  EXPECT_EQ(on0, (std::vector<std::string>{"pong", "pong dup"}));
  EXPECT_TRUE(Receive(*leg1).empty());
}

TEST_F(RelayNetns, PlainStreamFetchesAFileByteExact) {
  auto m = Metadata();
  auto response = FetchThrough(*topo_, At(topo_->RelayAddr(0, false), kRelayPort), {}, &m);
  EXPECT_TRUE(Body(response) == file_) << response.size() << Log();
  EXPECT_NE(Log().find("relay mode=tcp-stream destination=" + m.Destination.String()), std::string::npos) << Log();
}

// The client names the relay itself as its edge hop: the relay forwards to
// its own listener and the answers come back through the edge flow.
TEST_F(RelayNetns, OneHopRoutesThroughTheRelayItselfWorkForUDPAndTCP) {
  const std::vector<Socksaddr> hops = {Addr(topo_->RelayAddr(0, false) + ":" + std::to_string(kRelayPort))};
  auto relay = At(topo_->RelayAddr(0, false), kRelayPort);
  EXPECT_EQ(EchoThrough(*topo_, 0, relay, hops, "hop"), "hop") << Log();
  auto m = Metadata();
  auto response = FetchThrough(*topo_, relay, hops, &m);
  EXPECT_TRUE(Body(response) == file_) << response.size() << Log();
}

// The relay listens on every address; answers leave from the one the client
// sent to, here addresses the route to the client would not choose (one on
// lo, a deprecated one beside the leg's own). One client socket moves from
// the extra address to the leg's own and back: each answer leaves from the
// address its datagram reached, not from the one the flow began at.
TEST_F(RelayNetns, AnswersLeaveFromTheAddressTheClientSentTo) {
  const std::string ip = "ip netns exec " + topo_->RelayNs(0) + " ip ";
  ASSERT_EQ(std::system((ip + "addr add 10.77.0.9/32 dev lo").c_str()), 0);
  ASSERT_EQ(std::system((ip + "-6 addr add fd77:0::9/64 dev l0 nodad preferred_lft 0").c_str()), 0);
  for (bool v6 : {false, true}) {
    const auto extra = At(v6 ? "fd77:0::9" : "10.77.0.9", kRelayPort);
    const auto main = At(topo_->RelayAddr(0, v6), kRelayPort);
    auto m = Metadata();
    m.Destination = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
    std::shared_ptr<socket::UDPConn> c;
    topo_->RunInClient([&] { c = socket::ListenUDP(At(topo_->ClientAddr(0, v6), 0)).Value(); });
    auto dedup = wire::newRelayPacketDedupCache();
    const socket::Address order[] = {extra, main, extra};
    for (size_t i = 0; i < std::size(order); i++) {
      const std::string payload = "from " + std::to_string(i);
      auto pkt = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes(payload)).Value();
      ASSERT_FALSE(c->WriteToAddress(pkt, order[i]).err);
      // The echo's answer to this datagram; challenges and late copies of
      // an earlier answer are passed over.
      std::optional<std::string> from;
      for (int k = 0; k < 8 && !from; k++) {
        (void)c->SetReadDeadline(In(3s));
        uint8_t b[4096];
        socket::Address at;
        auto r = c->ReadFromAddress(b, &at);
        ASSERT_FALSE(r.err) << v6 << " " << i << Log();
        std::vector<uint8_t> raw(b, b + r.n);
        if (wire::parseRelayChallenge(raw, m.ConnectionID, MustUUID(kSession))) continue;
        auto got = common::buf::As(raw);
        auto p = wire::parseDownlinkRelayPacket(*got, *dedup, m.ConnectionID, MustUUID(kSession));
        ASSERT_TRUE(p.Ok()) << p.Err().Text();
        if (std::string(p->payload.begin(), p->payload.end()) == payload) from = at.String();
      }
      ASSERT_TRUE(from) << v6 << " " << i;
      EXPECT_EQ(*from, order[i].String()) << v6 << " datagram " << i;
    }
  }
}

// A leg list on one leg, sent again until its answer comes (the leg may
// lose either); the answered generation, 0 when none came.
uint32_t ListOn(tools::vrnclient::Client& c, size_t leg, uint32_t gen, uint64_t carrying,
                const std::vector<wire::legListEntry>& entries) {
  for (int i = 0; i < 10; i++) {
    size_t seen = c.Controls().size();
    if (c.SendOn(leg, wire::encodeLegList(gen, carrying, entries))) return 0;
    int at = c.WaitControl("VELKOR-LEGSOK", seen, 1s);
    if (at >= 0 && c.Controls()[at].leg == leg) {
      auto g = wire::decodeLegListAck(Bytes(c.Controls()[at].payload));
      return g ? *g : 0;
    }
  }
  return 0;
}

std::string PipeEcho(transport::vrn::UDPSession& pipe, const std::string& msg) {
  (void)pipe.SetReadDeadline(In(2s));
  if (!pipe.Write(Bytes(msg)).Ok()) return "<write failed>";
  std::vector<uint8_t> b(4096);
  auto r = pipe.Read(b);
  if (!r.Ok()) return "<" + r.err.Text() + ">";
  return std::string(b.begin(), b.begin() + r.n);
}

// The test client's pipe sessions: two UDP legs (the second losing 5 %), a
// carrier and a standby leg, to the UDP and the TCP echo of the game server.
TEST_F(RelayNetns, PipeSessionsOverLossyLegsAndACarrier) {
  ASSERT_FALSE(topo_->SetLoss(1, 5));
  auto relay0 = At(topo_->RelayAddr(0, false), kRelayPort), relay1 = At(topo_->RelayAddr(1, false), kRelayPort);
  const std::string echo = LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort);
  auto m = Metadata();
  m.Destination = Addr(echo);
  m.ConnectionID = common::uuid::NewV6();
  auto udp = tools::vrnclient::Client::New(m, "udp");
  size_t a = 0, b = 0, t = 0, standby = 0;
  topo_->RunInClient([&] {
    a = udp->AddUDPLeg(At(topo_->ClientAddr(0, false), 0), relay0).Value();
    b = udp->AddUDPLeg(At(topo_->ClientAddr(1, false), 0), relay1).Value();
    t = udp->AddTCPLeg(relay0).Value();
    standby = udp->AddUDPLeg(At(topo_->ClientAddr(0, false), 0), relay0).Value();
  });
  // Its pipe answers the relay's challenges of the UDP legs (a ping each).
  auto pipe = udp->Pipe();
  // Leg ids are index + 1; the standby runs over eth0 like the carrier.
  const std::vector<wire::legListEntry> legs = {{1, 0, 0}, {2, 0, 1}, {3, 0, 0}, {4, 1, 0}};
  for (size_t k : {a, b, t, standby}) ASSERT_EQ(ListOn(*udp, k, 5, k + 1, legs), 5u) << k << Log();
  EXPECT_EQ(ListOn(*udp, a, 4, 1, legs), 5u);

  std::mt19937 rng(5);
  // Every datagram comes back, the lossy leg notwithstanding: the pipe
  // resends what the leg loses, and the relay's game socket loses nothing.
  for (int i = 0; i < 200; i++) {
    std::string msg(20 + rng() % 380, '\0');
    for (auto& ch : msg) ch = char(rng());
    ASSERT_EQ(PipeEcho(*pipe, msg), msg) << i << Log();
  }
  // Once every UDP leg answered its challenge, everything the relay sends
  // reaches both lossless legs, most of it the lossy one, none the standby.
  uint64_t da = 0, db = 0, dt = 0, ds = 0;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    const uint64_t from[4] = {udp->Received(a), udp->Received(b), udp->Received(t), udp->Received(standby)};
    for (int i = 0; i < 100; i++) ASSERT_EQ(PipeEcho(*pipe, "m" + std::to_string(i)), "m" + std::to_string(i));
    for (int i = 0; i < 100 && udp->Received(a) - from[0] != udp->Received(t) - from[2]; i++) {
      std::this_thread::sleep_for(20ms);
    }
    da = udp->Received(a) - from[0], db = udp->Received(b) - from[1];
    dt = udp->Received(t) - from[2], ds = udp->Received(standby) - from[3];
    if (da == dt && ds == 0) break;
  }
  EXPECT_EQ(da, dt);
  EXPECT_GE(da, 100u);
  EXPECT_GE(db * 100, da * 85) << db << " of " << da;
  EXPECT_EQ(ds, 0u);
  // Data over the standby gives it the downlink.
  const uint64_t standby_before = udp->Received(standby);
  ASSERT_FALSE(udp->SendOn(standby, "data"));
  bool reached = false;
  for (int i = 0; i < 50 && !reached; i++) {
    ASSERT_FALSE(PipeEcho(*pipe, "after data " + std::to_string(i)).empty());
    reached = udp->Received(standby) > standby_before;
  }
  EXPECT_TRUE(reached);

  // The carrier's leg leaves the list and carries nothing more: the relay
  // closes it some 4 s later.
  udp->MuteLeg(t);
  ASSERT_EQ(ListOn(*udp, a, 6, 1, {{1, 0, 0}, {2, 0, 1}, {4, 1, 0}}), 6u);
  auto left_at = runtime::SystemClock().Now();
  for (auto end = std::chrono::steady_clock::now() + 60s; !udp->LegClosed(t) && std::chrono::steady_clock::now() < end;) {
    ASSERT_FALSE(PipeEcho(*pipe, "tick").empty());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(udp->LegClosed(t));
  EXPECT_GE(runtime::SystemClock().Now() - left_at, 3500ms);
  udp->Close();

  // A stream through the TCP echo over a UDP leg and a carrier.
  auto ms = Metadata();
  ms.Network = "tcp";
  ms.Destination = Addr(echo);
  ms.ConnectionID = common::uuid::NewV6();
  auto tcp = tools::vrnclient::Client::New(ms, "tcp");
  topo_->RunInClient([&] {
    (void)tcp->AddUDPLeg(At(topo_->ClientAddr(0, false), 0), relay0).Value();
    (void)tcp->AddTCPLeg(relay0).Value();
  });
  auto stream = tcp->Pipe();
  std::vector<uint8_t> data(300000);
  for (auto& x : data) x = uint8_t(rng());
  std::thread writer([&] { (void)stream->Write(data); });
  std::vector<uint8_t> got, buf(65536);
  (void)stream->SetReadDeadline(In(20s));
  for (int i = 0; i < 100000 && got.size() < data.size(); i++) {
    auto r = stream->Read(buf);
    if (!r.Ok()) break;
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
  }
  writer.join();
  EXPECT_TRUE(got == data) << got.size() << Log();
  EXPECT_NE(Log().find("relay mode=vrn session destination=" + echo), std::string::npos) << Log();
  tcp->Close();
}

// The benchmark's session: one UDP leg on a one-hop route naming the relay
// itself, which is then its own edge both ways.
TEST_F(RelayNetns, PipeSessionOverAOneHopRoute) {
  const std::string relay = topo_->RelayAddr(0, false);
  auto m = Metadata();
  m.Destination = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
  m.ConnectionID = common::uuid::NewV6();
  auto c = tools::vrnclient::Client::New(m, "udp");
  c->SetHops({Addr(relay + ":" + std::to_string(kRelayPort))});
  topo_->RunInClient([&] { (void)c->AddUDPLeg(At(topo_->ClientAddr(0, false), 0), At(relay, kRelayPort)).Value(); });
  auto pipe = c->Pipe();
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(PipeEcho(*pipe, "hop " + std::to_string(i)), "hop " + std::to_string(i)) << Log();
  }
  c->Close();
}

// The datagrams the UDP sockets of namespace ns dropped on a full receive
// buffer, but those of port `except`.
uint64_t UDPSocketDrops(const std::string& ns, int except) {
  std::istringstream table(tools::netns::Out("ip netns exec " + ns + " cat /proc/net/udp /proc/net/udp6"));
  uint64_t drops = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, last;
    fields >> slot >> local;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || slot == "sl") continue;
    for (std::string f; fields >> f;) last = f;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != except) drops += std::stoull(last);
  }
  return drops;
}

// A UDP echo in the game server's namespace that answers each datagram on
// its own, from one socket whose buffer holds a whole burst of 1 KB
// datagrams (socat's echo keeps a socket of the default size per peer,
// some 90 of them, and merges what it answers).
class BurstEcho {
 public:
  BurstEcho(const LegTopology& topo, uint16_t port) {
    topo.RunInServer([&] { socket_ = socket::ListenUDP(At(LegTopology::ServerAddr(false), port)).Value(); });
    (void)socket_->Control([](int fd) {
      const int bytes = 4 << 20;  // SO_RCVBUFFORCE: past net.core.rmem_max, as root
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    });
    thread_ = std::thread([this] {
      std::vector<uint8_t> b(65536);
      while (!stop_.load()) {
        (void)socket_->SetReadDeadline(In(100ms));
        socket::Address from;
        auto r = socket_->ReadFromAddress(b, &from);
        if (r.Ok()) (void)socket_->WriteToAddress(common::io::ConstBytes(b.data(), r.n), from);
      }
    });
  }
  ~BurstEcho() {
    stop_.store(true);
    thread_.join();
    (void)socket_->Close();
  }
  BurstEcho(const BurstEcho&) = delete;
  BurstEcho& operator=(const BurstEcho&) = delete;

 private:
  std::shared_ptr<socket::UDPConn> socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A relay stopped for a moment (a host's stall) while its players keep
// sending: once it runs again each session's answers come in order, none
// twice, none torn and none missing, and every session is answered again
// afterwards. What the stall piled up beyond the listener's buffer the pipes
// resend; the game's side is plain UDP, so neither the relay's game sockets
// nor the game's own may drop the burst the pipes then hand over at once
// (a game server's socket is its own: here one that holds the burst).
TEST_F(RelayNetns, PipeSessionsThroughAStalledRelayComeBackInOrder) {
  constexpr int kSessions = 24, kMessages = 100, kSize = 1000;
  constexpr uint16_t kBurstEchoPort = 7007;
  BurstEcho burst_echo(*topo_, kBurstEchoPort);
  const std::string relay = topo_->RelayAddr(0, false);
  const std::string echo = LegTopology::ServerAddr(false) + ":" + std::to_string(kBurstEchoPort);
  std::vector<std::shared_ptr<tools::vrnclient::Client>> clients;
  for (int s = 0; s < kSessions; s++) {
    auto m = Metadata();
    m.Destination = Addr(echo);
    m.ConnectionID = common::uuid::NewV6();
    auto c = tools::vrnclient::Client::New(m, "udp");
    c->SetHops({Addr(relay + ":" + std::to_string(kRelayPort))});
    topo_->RunInClient([&] { (void)c->AddUDPLeg(At(topo_->ClientAddr(0, false), 0), At(relay, kRelayPort)).Value(); });
    ASSERT_EQ(PipeEcho(*c->Pipe(), "hello"), "hello") << s << Log();
    clients.push_back(std::move(c));
  }
  // Messages of kSize bytes, so the stall's sends overflow the relay's
  // socket and the pipes resend what it dropped; "b" the burst, "a" after.
  auto message = [](char kind, int s, int i) {
    std::string m = std::string(1, kind) + " " + std::to_string(s) + " " + std::to_string(i) + " ";
    return m + std::string(kSize - m.size(), 'x');
  };
  ASSERT_EQ(::kill(relay_->Pid(), SIGSTOP), 0);
  for (int s = 0; s < kSessions; s++) {
    for (int i = 0; i < kMessages; i++) ASSERT_TRUE(clients[size_t(s)]->Pipe()->Write(Bytes(message('b', s, i))).Ok());
  }
  // The stall itself: the clients' time-outs pass while the relay is stopped.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(relay_->Pid(), SIGCONT), 0);
  // A read may hand over more than one message: records of kSize bytes.
  std::vector<uint8_t> b(65536);
  int answered_burst = 0;
  for (int s = 0; s < kSessions; s++) {
    auto& pipe = *clients[size_t(s)]->Pipe();
    std::string got;
    int last = -1, burst = 0;
    bool answered = false;
    for (int tries = 0; tries < 5 && !answered; tries++) {
      ASSERT_TRUE(pipe.Write(Bytes(message('a', s, tries))).Ok());
      (void)pipe.SetReadDeadline(In(10s));
      for (int reads = 0; !answered && reads < 4 * kMessages; reads++) {
        auto r = pipe.Read(b);
        if (!r.Ok()) break;  // this marker was lost past the relay: another one
        got.append(b.begin(), b.begin() + long(r.n));
        for (; got.size() >= size_t(kSize); got.erase(0, kSize)) {
          const std::string rec = got.substr(0, kSize);
          int ks = -1, ki = -1;
          char kind = 0;
          ASSERT_EQ(std::sscanf(rec.c_str(), "%c %d %d", &kind, &ks, &ki), 3) << "session " << s << ": torn record";
          ASSERT_EQ(ks, s) << "another session's answer";
          if (kind == 'a') {
            answered = true;
            continue;
          }
          ASSERT_EQ(rec, message('b', s, ki));
          ASSERT_GT(ki, last) << "session " << s << ": out of order or twice";
          last = ki;
          burst++;
        }
      }
    }
    EXPECT_TRUE(answered) << "session " << s << " did not come back; " << burst << " of the burst answered" << Log();
    EXPECT_EQ(burst, kMessages) << "session " << s << ": the last answered was " << last;
    answered_burst += burst;
  }
  EXPECT_EQ(answered_burst, kSessions * kMessages);
  // Where a missing answer went: the listener's drops are the stall's, which
  // the pipes resent; a game socket's (the relay's or the echo's) are lost.
  EXPECT_EQ(UDPSocketDrops(topo_->RelayNs(0), kRelayPort), 0u) << "the relay's game sockets";
  EXPECT_EQ(UDPSocketDrops(topo_->ServerNs(), -1), 0u) << "the echo's socket";
  for (auto& c : clients) c->Close();
}

class EdgeRelayNetns : public RelayNetns {
 protected:
  bool Edge() const override { return true; }
};

// A second velkor-relay on leg 1 is the edge: "EDG" and the relay's address
// in front, it forwards datagrams and streams to the relay.
TEST_F(EdgeRelayNetns, TheEdgeForwardsDatagramsAndStreamsToTheRelay) {
  const std::vector<Socksaddr> hops = {Addr("10.78.0.1:" + std::to_string(kRelayPort))};
  auto edge = At(topo_->RelayAddr(1, false), kRelayPort);
  EXPECT_EQ(EchoThrough(*topo_, 1, edge, hops, "edge"), "edge") << Log();
  auto m = Metadata();
  auto response = FetchThrough(*topo_, edge, hops, &m);
  EXPECT_TRUE(Body(response) == file_) << response.size() << Log();
}

// ---- hostile peers ----

// The relay in a pids group of its own (so its tasks can be counted and
// bounded), with room for a thousand and more descriptors on both sides.
class RelayAttackNetns : public RelayNetns {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    rlimit fds{8192, 8192};
    if (::setrlimit(RLIMIT_NOFILE, &fds) != 0) GTEST_SKIP() << "cannot raise the descriptor limit";
    const std::string group = "/sys/fs/cgroup/pids/velkor-relay-attack-" + std::to_string(::getpid());
    std::error_code ec;
    std::filesystem::create_directory(group, ec);
    if (ec || !(std::ofstream(group + "/pids.max") << PidsMax())) GTEST_SKIP() << "no pids cgroup at " << group;
    cgroup_ = group;
    RelayNetns::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The relay joins the group once it runs (the namespace's own /sys has
    // no groups); its tasks move with it.
    const std::string config = (dir_ / "relay.json").string();
    size_t moved = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd;
      try {
        std::ifstream in(e.path() / "cmdline");
        cmd.assign(std::istreambuf_iterator<char>(in), {});
      } catch (const std::exception&) {
        continue;  // it ended between the listing and the read
      }
      if (cmd.find(config) == std::string::npos || cmd.rfind("ip", 0) == 0) continue;
      if (std::ofstream(cgroup_ + "/cgroup.procs") << pid) moved++;
    }
    ASSERT_EQ(moved, 1u) << "the relay process was not found";
  }
  void TearDown() override {
    RelayNetns::TearDown();
    if (cgroup_.empty()) return;
    for (int i = 0; i < 200 && ::rmdir(cgroup_.c_str()) != 0; i++) std::this_thread::sleep_for(20ms);
  }
  virtual int PidsMax() const { return 4000; }
  // Flows outlive the slowest attack here, so only an eviction ends one.
  std::string Config() const override { return ConfigWith("\"udp_timeout\": \"5m\""); }
  std::string cgroup_;
  std::string Read(const std::string& file) {
    std::ifstream in(cgroup_ + "/" + file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The relay's tasks now.
  int Tasks() { return std::atoi(Read("pids.current").c_str()); }
  bool RelayAlive() { return !Read("cgroup.procs").empty(); }
  size_t LogCount(const std::string& needle) {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) n++;
    return n;
  }
  // A plain relayed datagram of the configured user answered by the echo.
  bool UserEchoes(const std::string& text) {
    for (int i = 0; i < 10; i++) {
      if (EchoThrough(*topo_, 0, At(topo_->RelayAddr(0, false), kRelayPort), {}, text) == text) return true;
    }
    return false;
  }
};

// Another user's credentials: unknown to the relay.
adapter::InboundContext Stranger() {
  auto m = Metadata();
  m.Credentials = Creds("6f1c2a3b-4d5e-4f60-8172-839405a6b7c9", kSession);
  return m;
}

// Milliseconds until end, for poll; 0 once it passed.
int MsLeft(runtime::MonoTime end) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - runtime::SystemClock().Now()).count();
  return int(std::max<int64_t>(ms, 0));
}

// Everything a stream sends until it ends or 10 s pass.
std::string Drain(socket::StreamConn& c) {
  (void)c.SetDeadline(In(10s));
  std::string out;
  uint8_t b[4096];
  for (int i = 0; i < 1000; i++) {
    auto r = c.Read(b);
    if (!r.Ok() || r.n == 0) break;
    out.append(reinterpret_cast<char*>(b), r.n);
  }
  return out;
}

constexpr std::string_view kOtherUser = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
constexpr std::string_view kOtherSession = "ffeeddcc-bbaa-9988-7766-554433221100";
// The user's datagrams after the attack; every one is answered by the echo.
constexpr int kAfter = 50;

// The one user's configuration with the second user added to its list.
std::string TwoUsers() {
  std::string config = tools::impair::RelayConfig(kRelayPort, kUser, kSession, 2);
  const std::string other = R"(, {"user_id": ")" + std::string(kOtherUser) + R"(", "session_id": ")" +
                            std::string(kOtherSession) + R"(", "routes": 2})";
  config.insert(config.find("}]}]") + 1, other);
  return config;
}

// Datagrams waiting on c, each read within `wait` of the last.
std::vector<std::vector<uint8_t>> Drain(socket::UDPConn& c, runtime::Duration wait) {
  std::vector<std::vector<uint8_t>> out;
  uint8_t b[4096];
  for (int i = 0; i < 10000; i++) {
    (void)c.SetReadDeadline(In(wait));
    socket::Address from;
    auto r = c.ReadFromAddress(b, &from);
    if (!r.Ok()) break;
    out.emplace_back(b, b + r.n);
  }
  return out;
}

// An open proxy for anyone was the fault: edge traffic of a user the relay
// does not know went wherever it named, the relay's own loopback included.
TEST_F(RelayAttackNetns, EdgeForwardsNoStrangerAndNoHopOnTheRelayItself) {
  const std::string banner = "SSH-2.0-relay-loopback-only";
  tools::impair::NetnsProcess ssh(topo_->RelayNs(0),
                                  {"socat", "TCP-LISTEN:2222,bind=127.0.0.1,reuseaddr,fork", "SYSTEM:echo " + banner},
                                  dir_ / "ssh.log");
  tools::impair::NetnsProcess echo(topo_->RelayNs(0), {"socat", "UDP-LISTEN:7,bind=127.0.0.1,fork", "PIPE"},
                                   dir_ / "echo.log");
  bool up = false;
  for (auto end = std::chrono::steady_clock::now() + 90s; !up && std::chrono::steady_clock::now() < end;) {
    topo_->RunInRelay(0, [&] { up = socket::DialTCP(At("127.0.0.1", 2222), In(1s)).Ok(); });
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up);
  const auto relay = At(topo_->RelayAddr(0, false), kRelayPort);
  const Socksaddr ssh_hop = Addr("127.0.0.1:2222"), echo_hop = Addr("127.0.0.1:7");
  const Socksaddr game = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));

  // Streams: what the hop behind the relay's loopback says, or nothing.
  struct StreamCase {
    const char* name;
    adapter::InboundContext who;
    Socksaddr hop;
  };
  for (const auto& c : {StreamCase{"stranger to loopback", Stranger(), ssh_hop},
                        StreamCase{"user to loopback", Metadata(), ssh_hop}}) {
    auto who = c.who;
    who.Network = "tcp";
    who.Destination = game;
    auto block = wire::relayTCPAuth(std::vector<Socksaddr>{c.hop}, FlowOf(who), 0).Value();
    std::string got;
    topo_->RunInClient([&] {
      auto conn = socket::DialTCP(relay, In(3s)).Value();
      ASSERT_TRUE(conn->Write(block->Bytes()).Ok());
      got = Drain(*conn);
    });
    EXPECT_EQ(got.find(banner), std::string::npos) << c.name << ": the loopback banner was read";
    EXPECT_EQ(got, "") << c.name;
  }

  // Datagrams: an answer of the hop comes back unchanged, so any answer at
  // all is the fault.
  struct DatagramCase {
    const char* name;
    adapter::InboundContext who;
    Socksaddr hop;
  };
  std::shared_ptr<socket::UDPConn> c;
  topo_->RunInClient([&] { c = socket::ListenUDP(At(topo_->ClientAddr(0, false), 0)).Value(); });
  for (const auto& d : {DatagramCase{"stranger to loopback", Stranger(), echo_hop},
                        DatagramCase{"user to loopback", Metadata(), echo_hop},
                        DatagramCase{"stranger to the game server", Stranger(), game}}) {
    auto who = d.who;
    auto pkt = wire::buildRelayPacket(FlowOf(who), "udp", game, std::vector<Socksaddr>{d.hop}, common::uuid::NewV6(), Bytes("echo?")).Value();
    ASSERT_FALSE(c->WriteToAddress(pkt, relay).err) << d.name;
  }
  // The relay reads datagrams in order: once the user's own datagram is
  // answered, the three before it were dealt with.
  ASSERT_TRUE(UserEchoes("after")) << Log();
  size_t answered = 0;
  (void)c->SetReadDeadline(In(1s));
  for (int i = 0; i < 10; i++) {
    uint8_t b[4096];
    socket::Address from;
    if (c->ReadFromAddress(b, &from).err) break;
    answered++;
  }
  EXPECT_EQ(answered, 0u) << "edge datagrams answered";
  EXPECT_TRUE(RelayAlive());
}

// A client may name the relay as its own edge again and again: each prefix
// is taken in place (the relay forwards nothing to itself), the stream is
// served and the relay lives.
TEST_F(RelayAttackNetns, PrefixesNamingTheRelayItselfAreTakenInPlace) {
  const Socksaddr self = Addr(topo_->RelayAddr(0, false) + ":" + std::to_string(kRelayPort));
  const std::vector<Socksaddr> hops(40, self);
  const auto relay = At(topo_->RelayAddr(0, false), kRelayPort);
  auto m = Metadata();
  auto response = FetchThrough(*topo_, relay, hops, &m);
  EXPECT_TRUE(Body(response) == file_) << response.size() << Log();
  EXPECT_EQ(EchoThrough(*topo_, 0, relay, hops, "self"), "self") << Log();
  EXPECT_EQ(LogCount("edge hop refused"), 0u);
  EXPECT_TRUE(RelayAlive());
}

// Edge flows have a table of their own: a user's edge datagram replayed from
// 1,100 source ports fills that one and leaves the user's relayed flow in
// place (in one shared table of 1,024 it was evicted and made again).
TEST_F(RelayAttackNetns, ReplayedEdgeFlowsLeaveTheUsersRelayedFlowInPlace) {
  const auto relay = At(topo_->RelayAddr(0, false), kRelayPort);
  auto m = Metadata();
  m.Destination = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
  std::shared_ptr<socket::UDPConn> user;
  topo_->RunInClient([&] { user = socket::ListenUDP(At(topo_->ClientAddr(0, false), 0)).Value(); });
  auto send = [&](const std::string& text) {
    auto pkt = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes(text)).Value();
    if (user->WriteToAddress(pkt, relay).err) return false;
    return !Receive(*user).empty();
  };
  ASSERT_TRUE(send("first")) << Log();
  const std::string flow_line = "inbound packet connection from " + topo_->ClientAddr(0, false) + ":" +
                                std::to_string(user->LocalAddress().Port());
  // The flow's line may come after its answer.
  ASSERT_TRUE(tools::netns::Await([&] { return LogCount(flow_line) >= 1; }, 30)) << Log();
  ASSERT_EQ(LogCount(flow_line), 1u) << Log();

  // One captured edge datagram of the user, through the relay as its edge
  // hop to the game server, sent again from other ports.
  auto edge = Metadata();
  auto captured =
      wire::buildRelayPacket(FlowOf(edge), "udp", m.Destination, std::vector<Socksaddr>{m.Destination}, common::uuid::NewV6(), Bytes("x")).Value();
  // Each new flow writes its line; the sender keeps within 50 flows of them,
  // so that the relay's socket drops none, until 1,100 more flows were made.
  const std::string flow_to = "inbound packet connection to " + m.Destination.String();
  size_t flows = LogCount(flow_to), sent = 0;
  for (int round = 0; round < 200 && flows < 1101; round++) {
    topo_->RunInClient([&] {
      for (int i = 0; i < 50; i++, sent++) {
        auto c = socket::ListenUDP(At(topo_->ClientAddr(1, false), 0)).Value();
        ASSERT_FALSE(c->WriteToAddress(captured, At(topo_->RelayAddr(1, false), kRelayPort)).err);
      }
    });
    // A lost datagram makes no flow: the sender waits only while the
    // relay is well behind.
    for (int i = 0; i < 100 && (flows = LogCount(flow_to)) + 25 < std::min<size_t>(1101, sent + 1); i++) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_GE(flows, 1101u) << sent << " sent";
  ASSERT_TRUE(send("second")) << Log();
  EXPECT_EQ(LogCount(flow_line), 1u) << "the user's flow was evicted and made again";
}

// Idle streams that never send a head were held without a deadline, a task
// each, until 1,024 filled the bound and authenticated users were refused.
TEST_F(RelayAttackNetns, IdleStreamsFromOneSourceLeaveRoomForTheUser) {
  const int before = Tasks();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kRelayPort);
  ASSERT_EQ(::inet_pton(AF_INET, topo_->RelayAddr(1, false).c_str(), &to.sin_addr), 1);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, topo_->ClientAddr(1, false).c_str(), &from.sin_addr), 1);
  // 1,100 connections from the second client address, opened at once.
  std::vector<int> idle;
  topo_->RunInClient([&] {
    for (int i = 0; i < 1100; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
      idle.push_back(fd);
    }
  });
  // Each connection is up or refused (a reset) once it is writable.
  const auto connected_by = In(20s);
  for (int fd : idle) {
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, MsLeft(connected_by));
  }
  // The relay accepts them all; give its accept task the time to reach the last.
  for (int i = 0; i < 100 && LogCount("inbound connection from " + topo_->ClientAddr(1, false)) < 1100; i++) {
    std::this_thread::sleep_for(50ms);
  }
  const int during = Tasks();
  auto m = Metadata();
  auto response = FetchThrough(*topo_, At(topo_->RelayAddr(0, false), kRelayPort), {}, &m);
  EXPECT_TRUE(Body(response) == file_) << "the user's stream: " << response.size() << " bytes";
  // Every idle stream is closed by the relay within the handshake time-out.
  size_t closed = 0;
  const auto closed_by = In(20s);
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(closed_by)) == 1) {
      char b;
      if (::recv(fd, &b, 1, 0) <= 0) closed++;
    }
    ::close(fd);
  }
  EXPECT_EQ(closed, idle.size());
  std::cerr << "relay tasks: " << before << " before, " << during << " with 1,100 idle streams\n";
  EXPECT_LE(during - before, 100) << "tasks held by idle streams";
  EXPECT_TRUE(RelayAlive());
}

// Pipe sessions of one user, each its first segment of a fresh connection:
// under a limit of 600 tasks the relay ended (status 2) when one could not
// start. Now the user's sessions are capped and the relay serves on.
class RelayThreadLimitNetns : public RelayAttackNetns {
 protected:
  int PidsMax() const override { return 600; }
};

TEST_F(RelayThreadLimitNetns, OneUsersPipeSessionsAreCappedAndTheRelayLives) {
  const auto relay = At(topo_->RelayAddr(0, false), kRelayPort);
  std::shared_ptr<socket::UDPConn> c;
  topo_->RunInClient([&] { c = socket::ListenUDP(At(topo_->ClientAddr(0, false), 0)).Value(); });
  auto m = Metadata();
  m.Destination = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
  for (int i = 0; i < 1000; i++) {
    m.ConnectionID = common::uuid::NewV6();
    // A pipe push segment of the connection's conversation, empty.
    std::vector<uint8_t> seg(24, 0);
    const uint32_t conv = protocol::vrn::server::conversationOf(m.ConnectionID);
    for (int k = 0; k < 4; k++) seg[k] = uint8_t(conv >> (8 * k));
    seg[4] = 81;
    seg[6] = 32;
    auto pkt = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), seg).Value();
    ASSERT_FALSE(c->WriteToAddress(pkt, relay).err);
    // Paced so that the relay's socket drops none: 400 a second.
    std::this_thread::sleep_for(2500us);
  }
  // The relay has taken them all once it answers the user after them.
  EXPECT_TRUE(UserEchoes("still here")) << Log();
  EXPECT_TRUE(RelayAlive()) << Log();
  std::cerr << "relay tasks with 1,000 sessions asked for: " << Tasks() << "\n";
  EXPECT_GE(LogCount("relay mode=vrn session refused"), 1u) << Log();
  EXPECT_LE(LogCount("relay mode=vrn session destination="), 128u);
}

bool EndsWith(const std::vector<uint8_t>& datagram, const std::string& tail) {
  return datagram.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), datagram.end() - static_cast<ptrdiff_t>(tail.size()));
}

// The relay with two users, attacked from the client namespace: the user
// sits on the first leg's address, the attacker on the second's.
class RelayTwoUsersNetns : public RelayNetns {
 protected:
  std::string Config() const override { return TwoUsers(); }
  void SetUp() override {
    RelayNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    topo_->RunInClient([&] {
      user_ = socket::ListenUDP(At(topo_->ClientAddr(0, false), 0)).Value();
      attacker_ = socket::ListenUDP(At(topo_->ClientAddr(1, false), 0)).Value();
    });
    echo_ = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
  }
  void TearDown() override {
    user_.reset();
    attacker_.reset();
    RelayNetns::TearDown();
  }
  socket::Address Relay() const { return At(topo_->RelayAddr(0, false), kRelayPort); }
  // The user's connection to the echo.
  adapter::InboundContext UserConn() const {
    auto m = Metadata();
    m.Destination = echo_;
    return m;
  }
  std::vector<uint8_t> Uplink(const adapter::InboundContext& m, const std::string& payload) const {
    return wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes(payload)).Value();
  }
  // The datagrams less the relay's challenges of the user's connection: this
  // user's client does not answer them, and an address that cannot answer
  // gets them too.
  static std::vector<std::vector<uint8_t>> Replies(std::vector<std::vector<uint8_t>> datagrams,
                                                   const adapter::InboundContext& m) {
    std::erase_if(datagrams, [&](const std::vector<uint8_t>& d) {
      return wire::parseRelayChallenge(d, m.ConnectionID, MustUUID(kSession)).has_value();
    });
    return datagrams;
  }
  // The user's kAfter datagrams, each waited for; how many were answered.
  int UserRoundTrips(const adapter::InboundContext& m) {
    int answered = 0;
    for (int i = 0; i < kAfter; i++) {
      const std::string msg = "after " + std::to_string(i);
      EXPECT_FALSE(user_->WriteToAddress(Uplink(m, msg), Relay()).err);
      uint8_t b[4096];
      for (int k = 0; k < 100; k++) {
        (void)user_->SetReadDeadline(In(3s));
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

  std::shared_ptr<socket::UDPConn> user_, attacker_;
  Socksaddr echo_;
};

TEST_F(RelayTwoUsersNetns, AReplayedUplinkFromAnotherAddressGetsNoReplies) {
  auto m = UserConn();
  auto captured = Uplink(m, "first");
  ASSERT_FALSE(user_->WriteToAddress(captured, Relay()).err);
  auto first = Replies(Drain(*user_, 3s), m);
  ASSERT_EQ(first.size(), 1u) << Log();
  ASSERT_TRUE(EndsWith(first[0], "first"));
  // The attacker sends the captured bytes again, a few times, from its own address.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(attacker_->WriteToAddress(captured, Relay()).err);
  EXPECT_EQ(UserRoundTrips(m), kAfter) << Log();
  auto stolen = Replies(Drain(*attacker_, 500ms), m);
  std::cout << "figure: replies to the replaying address " << stolen.size() << " of " << kAfter << "\n";
  EXPECT_EQ(stolen.size(), 0u);
  // The echo answered "first" once: the replays reached nobody.
  EXPECT_TRUE(Replies(Drain(*user_, 300ms), m).empty());
}

TEST_F(RelayTwoUsersNetns, ASecondUserNamingTheFirstsConnectionGetsNothingOfIt) {
  auto m = UserConn();
  ASSERT_FALSE(user_->WriteToAddress(Uplink(m, "first"), Relay()).err);
  ASSERT_EQ(Replies(Drain(*user_, 3s), m).size(), 1u) << Log();
  // The second user authenticates with its own key and names the first's connection.
  auto other = UserConn();
  other.Credentials = Creds(kOtherUser, kOtherSession);
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(attacker_->WriteToAddress(Uplink(other, "injected " + std::to_string(i)), Relay()).err);
  }
  int injected = 0;
  for (const auto& d : Drain(*user_, 500ms)) {
    for (int i = 0; i < 3; i++) injected += EndsWith(d, "injected " + std::to_string(i)) ? 1 : 0;
  }
  EXPECT_EQ(UserRoundTrips(m), kAfter) << Log();
  auto stolen = Replies(Drain(*attacker_, 500ms), m);
  std::cout << "figure: the first user's replies to the second user " << stolen.size() << " of " << kAfter
            << ", its datagrams answered into the first's connection " << injected << " of 3\n";
  EXPECT_EQ(stolen.size(), 0u);
  EXPECT_EQ(injected, 0);
}


size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Two pipe sessions a user, route sessions timed out after a second.
class RelayCarrierQuotaNetns : public RelayNetns {
 protected:
  std::string Config() const override { return ConfigWith("\"udp_timeout\": \"1s\", \"max_sessions_per_user\": 2"); }
};

// A carrier's authentication makes its connection's pipe session at once,
// which dials the destination (here an HTTP server that holds an idle
// stream). A carrier that left before its first frame, or a replayed block,
// made no route session, so no time-out ended that pipe session: it held
// its dial and a place of the user's quota for good.
TEST_F(RelayCarrierQuotaNetns, CarriersThatLeaveBeforeAFrameGiveTheirSessionsBack) {
  const auto relay = At(topo_->RelayAddr(0, false), kRelayPort);
  for (size_t i = 1; i <= 2; i++) {
    auto m = Metadata();
    m.Destination = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kHTTPPort));
    m.ConnectionID = common::uuid::NewV6();
    auto block = wire::relayTCPAuth({}, FlowOf(m), 0).Value();
    std::vector<uint8_t> out(block->Bytes().begin(), block->Bytes().end());
    out.push_back(1);  // a carrier
    out.push_back(0);  // of a TCP game flow
    topo_->RunInClient([&] {
      auto c = socket::DialTCP(relay, In(3s)).Value();
      ASSERT_TRUE(c->Write(out).Ok());
      for (int k = 0; k < 600 && Count(Log(), "relay mode=vrn session destination=") < i; k++) {
        std::this_thread::sleep_for(50ms);
      }
      (void)c->Close();
    });
    ASSERT_EQ(Count(Log(), "relay mode=vrn session destination="), i) << Log();
  }
  // The user's next pipe session is admitted once the carriers' sessions
  // timed out: its first segment is acknowledged.
  std::shared_ptr<socket::UDPConn> c;
  topo_->RunInClient([&] { c = socket::ListenUDP(At(topo_->ClientAddr(0, false), 0)).Value(); });
  auto m = Metadata();
  m.Destination = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
  bool acked = false;
  for (int i = 0; i < 60 && !acked; i++) {
    m.ConnectionID = common::uuid::NewV6();
    std::vector<uint8_t> seg(24, 0);
    const uint32_t conv = protocol::vrn::server::conversationOf(m.ConnectionID);
    for (int k = 0; k < 4; k++) seg[k] = uint8_t(conv >> (8 * k));
    seg[4] = 81;  // a push
    seg[6] = 32;  // window
    auto pkt = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), seg).Value();
    ASSERT_FALSE(c->WriteToAddress(pkt, relay).err);
    auto dedup = wire::newRelayPacketDedupCache();
    for (auto& d : Drain(*c, 500ms)) {
      auto b = common::buf::As(d);
      acked = acked || wire::parseDownlinkRelayPacket(*b, *dedup, m.ConnectionID, MustUUID(kSession)).Ok();
    }
  }
  EXPECT_TRUE(acked) << Log();
}

// A service of the relay's host that its firewall keeps from other hosts:
// a TCP server and a UDP echo on every address of the relay's namespace,
// refused by nftables to anything that does not come from the host itself.
// A user on another host names it as its destination, by loopback, by the
// relay's own addresses and by one the host gains after the relay started.
class RelayLoopbackNetns : public RelayNetns {
 protected:
  static constexpr uint16_t kLocalPort = 7780;
  static constexpr const char* kLaterAddr = "10.99.0.1";
  void SetUp() override {
    RelayNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string port = std::to_string(kLocalPort);
    const std::string in_relay = "ip netns exec " + topo_->RelayNs(0) + " ";
    ASSERT_EQ(std::system((in_relay + "nft -f - <<'EOF'\n"
                                      "table inet vkhostfw {\n"
                                      "  chain input {\n"
                                      "    type filter hook input priority 0;\n"
                                      "    iifname != \"lo\" tcp dport " + port + " drop\n"
                                      "    iifname != \"lo\" udp dport " + port + " drop\n"
                                      "  }\n"
                                      "}\n"
                                      "EOF").c_str()),
              0);
    local_ = std::make_unique<tools::impair::NetnsProcess>(
        topo_->RelayNs(0),
        std::vector<std::string>{"python3", "-c",
                                 "import socket, threading\n"
                                 "t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                 "t.bind(('0.0.0.0', " + port + ")); t.listen(8)\n"
                                 "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('0.0.0.0', " +
                                     port + "))\n"
                                 "e = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); e.bind(('0.0.0.0', 9998))\n"
                                 "def echo(s, head):\n"
                                 "    while True:\n"
                                 "        d, a = s.recvfrom(2048); s.sendto(head + d, a)\n"
                                 "threading.Thread(target=echo, args=(u, b'local '), daemon=True).start()\n"
                                 "threading.Thread(target=echo, args=(e, b'echo '), daemon=True).start()\n"
                                 "while True:\n"
                                 "    c, _ = t.accept(); c.sendall(b'local secret'); c.close()\n"},
        dir_ / "local.log");
    bool up = false;
    for (auto end = std::chrono::steady_clock::now() + 30s; !up && std::chrono::steady_clock::now() < end;) {
      topo_->RunInRelay(0, [&] { up = socket::DialTCP(At("127.0.0.1", kLocalPort), In(1s)).Ok(); });
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << "the relay host's local service did not start";
    // The firewall holds: the client does not reach the service itself.
    bool direct = true;
    topo_->RunInClient([&] { direct = socket::DialTCP(At(topo_->RelayAddr(0, false), kLocalPort), In(2s)).Ok(); });
    ASSERT_FALSE(direct) << "the relay host's firewall let the client in";
  }
  void TearDown() override {
    local_.reset();
    RelayNetns::TearDown();
  }
  // An address the relay's host gets while the relay runs.
  void AddLaterAddress() {
    const std::string in_relay = "ip netns exec " + topo_->RelayNs(0) + " ";
    ASSERT_EQ(std::system((in_relay + "ip link add vkhost0 type veth peer name vkhost1 && " + in_relay +
                           "ip addr add " + kLaterAddr + "/32 dev vkhost0 && " + in_relay +
                           "ip link set vkhost0 up && " + in_relay + "ip link set vkhost1 up")
                              .c_str()),
              0);
  }
  // The service named each way: loopback, the relay's leg and server-side
  // addresses, and the one added later.
  std::vector<std::string> Destinations() const {
    const std::string port = ":" + std::to_string(kLocalPort);
    return {"127.0.0.1" + port, topo_->RelayAddr(0, false) + port, topo_->RelayAddr(1, false) + port,
            "10.78.0.1" + port, std::string(kLaterAddr) + port};
  }
  // What a plain stream to the local TCP server reads back.
  std::string StreamToLocal(const std::string& to) {
    auto m = Metadata();
    m.Network = "tcp";
    m.Destination = Addr(to);
    auto block = wire::relayTCPAuth({}, FlowOf(m), 0).Value();
    std::string got;
    topo_->RunInClient([&] {
      auto c = socket::DialTCP(At(topo_->RelayAddr(0, false), kRelayPort), In(3s)).Value();
      (void)c->SetDeadline(In(5s));
      // The relay dials the destination with the stream's first bytes.
      std::vector<uint8_t> out(block->Bytes().begin(), block->Bytes().end());
      out.push_back('\n');
      ASSERT_TRUE(c->Write(out).Ok());
      uint8_t b[256];
      for (int i = 0; i < 100; i++) {
        auto r = c->Read(b);
        if (!r.Ok() || r.n == 0) break;
        got.append(reinterpret_cast<char*>(b), r.n);
      }
    });
    return got;
  }
  std::string DatagramToLocal(const std::string& to) {
    return EchoThrough(*topo_, 0, At(topo_->RelayAddr(0, false), kRelayPort), {}, "ping", to, true);
  }
  std::string PipeToLocal(const std::string& to) {
    auto m = Metadata();
    m.Destination = Addr(to);
    m.ConnectionID = common::uuid::NewV6();
    auto udp = tools::vrnclient::Client::New(m, "udp");
    topo_->RunInClient([&] {
      (void)udp->AddUDPLeg(At(topo_->ClientAddr(0, false), 0), At(topo_->RelayAddr(0, false), kRelayPort)).Value();
    });
    return PipeEcho(*udp->Pipe(), "pipe");
  }
  // How many of the ways in reached the service.
  int Reached() {
    int reached = 0;
    for (const auto& to : Destinations()) {
      SCOPED_TRACE(to);
      reached += StreamToLocal(to).find("secret") != std::string::npos;
      reached += DatagramToLocal(to) == "local ping";
      reached += PipeToLocal(to) == "local pipe";
    }
    return reached;
  }
  std::unique_ptr<tools::impair::NetnsProcess> local_;
};

// A user on another host reaches nothing of the relay's host, by a plain
// stream, a datagram or a pipe session, whether it names the host's
// loopback, its own addresses or one it got after the relay started; the
// relay goes on serving the user's game beside it.
TEST_F(RelayLoopbackNetns, AUserReachesNothingOfTheRelaysHost) {
  AddLaterAddress();
  // The address watch sees the new address within a notice's delay.
  EXPECT_TRUE(tools::netns::Await([&] { return DatagramToLocal(Destinations().back()).empty(); }, 30)) << Log();
  auto game = [&] {
    EXPECT_EQ(EchoThrough(*topo_, 0, At(topo_->RelayAddr(0, false), kRelayPort), {}, "game"), "game") << Log();
    auto m = Metadata();
    EXPECT_NE(FetchThrough(*topo_, At(topo_->RelayAddr(0, false), kRelayPort), {}, &m).find(file_),
              std::string::npos);
  };
  // The first round starts the relay's shared workers (tick wheels); what
  // it leaves once its flows expired is the level to come back to.
  game();
  int reached = Reached();
  const auto base = tools::netns::AwaitCountsBack(relay_->Pid(), {}, 0, 20);
  game();
  reached += Reached();
  std::printf("ways into the relay's host reached: %d of %zu\n", reached, 2 * 3 * Destinations().size());
  EXPECT_EQ(reached, 0) << Log();
  EXPECT_NE(Log().find("is on this host's loopback"), std::string::npos) << Log();
  EXPECT_NE(Log().find("is an address of this host"), std::string::npos) << Log();
  // The host's echo service, which a relay check asks the relay to reach at
  // its own address, still answers.
  EXPECT_EQ(EchoThrough(*topo_, 0, At(topo_->RelayAddr(0, false), kRelayPort), {}, "check",
                        topo_->RelayAddr(0, false) + ":9998", true),
            "echo check")
      << Log();
  const auto after = tools::netns::AwaitCountsBack(relay_->Pid(), base, 64 << 10, 60);
  std::printf("relay threads/descriptors/kB: %ld/%ld/%ld before the second round, %ld/%ld/%ld after it\n",
              base.threads, base.descriptors, base.rss_kib, after.threads, after.descriptors, after.rss_kib);
  EXPECT_LE(after.threads, base.threads);
  EXPECT_LE(after.descriptors, base.descriptors);
}

class RelayLoopbackAllowedNetns : public RelayLoopbackNetns {
 protected:
  std::string Config() const override { return ConfigWith("\"allow_loopback_destination\": true"); }
};

// The relay's configuration can let its users reach its host, so the
// refusals above are the guard's.
TEST_F(RelayLoopbackAllowedNetns, TheOptionLetsUsersReachTheRelaysHost) {
  AddLaterAddress();
  EXPECT_EQ(Reached(), int(3 * Destinations().size())) << Log();
}

}  // namespace
}  // namespace velkor::cmd
