// The inbound on loopback with a router that answers like the game server:
// real sockets on both sides, the wire package's encoders as the client.
#include "protocol/vrn/server/inbound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/logger/logger_testing.h"
#include "common/socket/socket.h"
#include "protocol/vrn/wire/testing.h"
#include "service/registry.h"

namespace velkor::protocol::vrn::server {
namespace {

using namespace std::chrono_literals;
using namespace wire::testing;
namespace socket = common::socket;
namespace netip = common::netip;

runtime::MonoTime InboundSoon() { return runtime::MonoTime(runtime::SystemClock().Now() + 5s); }

// Streams are echoed until they end; each flow's datagrams are echoed,
// "re:" in front, at most four of them, for at most `flow_wait`. Routing()
// counts the calls running.
class InboundEchoRouter final : public adapter::ConnectionRouterEx {
 public:
  void RouteConnectionEx(const runtime::Context&, std::shared_ptr<adapter::Conn> conn, adapter::InboundContext md,
                         adapter::CloseHandler on_close) override {
    Running running(routing_);
    {
      std::lock_guard lock(mu_);
      streams.push_back(md);
    }
    (void)conn->SetDeadline(InboundSoon());
    uint8_t b[4096];
    for (int i = 0; i < 64; i++) {
      auto r = conn->Read(b);
      if (!r.Ok() || r.n == 0) break;
      if (!conn->Write(common::io::ConstBytes(b, r.n)).Ok()) break;
    }
    (void)conn->Close();
    if (on_close) on_close({});
  }
  void RoutePacketConnectionEx(const runtime::Context&, std::shared_ptr<adapter::PacketConn> flow,
                               adapter::InboundContext md, adapter::CloseHandler on_close) override {
    Running running(routing_);
    (void)flow->SetReadDeadline(runtime::MonoTime(runtime::SystemClock().Now() + flow_wait.load()));
    for (int i = 0; i < 4; i++) {
      auto b = common::buf::NewSize(2048);
      if (!flow->ReadPacket(*b).Ok()) break;
      std::string text = "re:" + std::string(b->Bytes().begin(), b->Bytes().end());
      {
        std::lock_guard lock(mu_);
        flows.push_back(md);
        datagrams.push_back(text.substr(3));
      }
      auto reply = common::buf::NewSize(2048);
      std::memcpy(reply->Extend(text.size()).data(), text.data(), text.size());
      (void)flow->WritePacket(std::move(reply), md.Destination);
    }
    (void)flow->Close();
    if (on_close) on_close({});
  }
  std::vector<std::string> Datagrams() {
    std::lock_guard lock(mu_);
    return datagrams;
  }
  int Routing() const { return routing_.load(); }
  std::atomic<runtime::Duration> flow_wait{5s};

  std::mutex mu_;
  std::vector<adapter::InboundContext> streams, flows;
  std::vector<std::string> datagrams;

 private:
  struct Running {
    explicit Running(std::atomic<int>& n) : n_(n) { n_++; }
    ~Running() { n_--; }
    std::atomic<int>& n_;
  };
  std::atomic<int> routing_{0};
};

struct InboundFixture {
  std::shared_ptr<InboundEchoRouter> router = std::make_shared<InboundEchoRouter>();
  std::shared_ptr<common::logger::testing::RecordingLogger> logger =
      std::make_shared<common::logger::testing::RecordingLogger>();
  std::shared_ptr<Inbound> in;
  socket::Address tcp_at, udp_at;

  explicit InboundFixture(std::function<void(option::VrnInboundOptions&)> tweak = nullptr) {
    option::VrnInboundOptions o;
    o.Listen = json::badoption::Addr{*netip::ParseAddr("127.0.0.1")};
    option::VelkorSession s;
    s.UserID = option::UUID{MustUUID(kUser)};
    s.SessionID = option::UUID{MustUUID(kSession)};
    s.Routes = 2;
    o.Sessions.push_back(s);
    if (tweak) tweak(o);
    in = Inbound::New(service::ContextWithDefaultRegistry(runtime::Background()), router, logger, "vrn-in", o).Value();
    EXPECT_FALSE(in->Start(adapter::StartStateStart));
    tcp_at = in->Listener()->TCPListener()->LocalAddress();
    udp_at = in->Listener()->UDPConn()->LocalAddress();
  }
  ~InboundFixture() {
    if (in) (void)in->Close();
    // The flows' tasks end with the inbound's close; none outlives the test
    // (one still replying at the process's exit would race the crypto
    // library's own clean-up).
    for (int i = 0; i < 3000 && router->Routing() > 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(router->Routing(), 0);
  }
  std::shared_ptr<usageCounters> Usage() { return in->GetUser(MustUUID(kUser))->usage; }
};

std::shared_ptr<socket::UDPConn> Leg() { return socket::ListenUDP(socket::Address::Parse("127.0.0.1", 0).Value()).Value(); }

// One datagram, or empty after the deadline.
std::vector<uint8_t> Receive(socket::UDPConn& c, runtime::Duration wait = 5s) {
  (void)c.SetReadDeadline(runtime::MonoTime(runtime::SystemClock().Now() + wait));
  uint8_t b[4096];
  socket::Address from;
  auto r = c.ReadFromAddress(b, &from);
  if (!r.Ok()) return {};
  return {b, b + r.n};
}

// The relay's UDP socket holds a burst: at least the kernel's cap, and the
// whole buffer when the process may pass the cap (the kernel reports twice
// what was set).
TEST(VrnInbound, UDPSocketHasTheRelaysReadBuffer) {
  InboundFixture f;
  int cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  ASSERT_GT(cap, 0);
  int got = -1;
  socklen_t len = sizeof got;
  ASSERT_FALSE(f.in->Listener()->UDPConn()->Control(
      [&](int fd) { ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len), 0); }));
  EXPECT_GE(got, 2 * std::min(kRelayReadBuffer, cap));
}

// What came to a leg within the wait: the downlink payloads (" dup" after a
// repeated packet id) and the challenges' tokens.
struct LegMail {
  std::vector<std::string> payloads;
  std::vector<ProofToken> challenges;
};
LegMail Read(socket::UDPConn& leg, const adapter::InboundContext& m, wire::DedupCache& dedup, size_t want,
             runtime::Duration wait = 5s) {
  LegMail out;
  while (out.payloads.size() + out.challenges.size() < want) {
    auto raw = Receive(leg, wait);
    if (raw.empty()) break;
    if (auto t = wire::parseRelayChallenge(raw, m.ConnectionID, MustUUID(kSession))) {
      out.challenges.push_back(*t);
      continue;
    }
    auto buf = common::buf::As(raw);
    auto p = wire::parseDownlinkRelayPacket(*buf, dedup, m.ConnectionID, MustUUID(kSession));
    EXPECT_TRUE(p.Ok()) << p.Err().Text();
    if (p.Ok()) out.payloads.push_back(std::string(p->payload.begin(), p->payload.end()) + (p->duplicate ? " dup" : ""));
  }
  return out;
}

// Closing the inbound ends its flows, which its NAT table would otherwise
// keep until their idle time-out, their routing calls holding the inbound.
TEST(VrnInbound, ClosingEndsItsFlows) {
  InboundFixture f([](option::VrnInboundOptions& o) { o.UDPTimeout.ns = std::chrono::nanoseconds(300s).count(); });
  f.router->flow_wait = 300s;  // only the close can end the flow's routing
  auto m = Metadata();
  m.Destination = Addr("127.0.0.1:7");
  auto leg = Leg();
  ASSERT_TRUE(leg->WriteToAddress(wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(),
                                                         Bytes("ping")).Value(), f.udp_at).Ok());
  auto dedup = wire::newRelayPacketDedupCache();
  ASSERT_EQ(Read(*leg, m, *dedup, 2).payloads, std::vector<std::string>{"re:ping"});
  EXPECT_EQ(f.router->Routing(), 1);
  (void)f.in->Close();
  for (int i = 0; i < 3000 && f.router->Routing() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.router->Routing(), 0);
}

// The loops hold the inbound for the rounds that read its datagrams, and
// its hub, its listener and its pipes' sends rely on that hold: once its
// owner closes it and lets it go, nothing may keep it.
TEST(VrnInbound, AnInboundLetGoAfterItsCloseIsGone) {
  InboundFixture f;
  auto m = Metadata();
  m.Destination = Addr("127.0.0.1:7");
  auto leg = Leg();
  auto dedup = wire::newRelayPacketDedupCache();
  ASSERT_TRUE(leg->WriteToAddress(wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(),
                                                         Bytes("ping")).Value(), f.udp_at).Ok());
  ASSERT_EQ(Read(*leg, m, *dedup, 2).payloads, std::vector<std::string>{"re:ping"});
  std::weak_ptr<Inbound> weak = f.in;
  (void)f.in->Close();
  f.in.reset();
  for (int i = 0; i < 3000 && !weak.expired(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

// A leg got every reply once a fresh packet came from it, so one datagram
// from a forged address made the relay send a user's replies there too. Now
// a leg is one once the client answers its challenge (over any leg); until
// a connection has one, its replies go to the source heard last alone, so a
// client that does not answer still gets them.
TEST(VrnInbound, RepliesGoToLegsThatAnsweredTheirChallenges) {
  InboundFixture f;
  auto m = Metadata();
  m.Destination = Addr("127.0.0.1:7");
  auto pkt = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes("ping")).Value();
  auto a = Leg(), b = Leg();
  auto dedup = wire::newRelayPacketDedupCache();
  ASSERT_TRUE(a->WriteToAddress(pkt, f.udp_at).Ok());
  // The reply and a challenge, in either order: no leg answered yet.
  auto on_a = Read(*a, m, *dedup, 2);
  EXPECT_EQ(on_a.payloads, std::vector<std::string>{"re:ping"});
  ASSERT_EQ(on_a.challenges.size(), 1u);
  // The copy on b, the slower leg, is challenged too.
  ASSERT_TRUE(b->WriteToAddress(pkt, f.udp_at).Ok());
  auto on_b = Read(*b, m, *dedup, 1);
  ASSERT_EQ(on_b.challenges.size(), 1u);
  EXPECT_TRUE(on_b.payloads.empty());
  // The client answers both over a; then a reply reaches both legs.
  uint64_t answers = 0;
  for (const auto& t : {on_a.challenges[0], on_b.challenges[0]}) {
    auto answer = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), wire::proofAnswer(t));
    answers += answer->size();
    ASSERT_TRUE(a->WriteToAddress(*answer, f.udp_at).Ok());
  }
  auto session = f.in->intake().session(m.ConnectionID, false);
  ASSERT_NE(session, nullptr);
  for (int i = 0; i < 1000 && session->sourcesForTest().size() < 2; i++) std::this_thread::sleep_for(5ms);
  auto pkt2 = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes("pong")).Value();
  ASSERT_TRUE(b->WriteToAddress(pkt2, f.udp_at).Ok());
  EXPECT_EQ(Read(*a, m, *dedup, 1).payloads.size() + Read(*b, m, *dedup, 1).payloads.size(), 2u);
  // The duplicate on b and the answers reached nobody.
  EXPECT_EQ(f.router->Datagrams(), (std::vector<std::string>{"ping", "pong"}));
  // The copy on b, no leg then, is not the user's traffic; the answers are.
  auto u = f.Usage();
  EXPECT_EQ(u->relayUp.load(), pkt.size() + answers + pkt2.size());
  auto deltas = f.in->FlushUsage();
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].SessionID, MustUUID(kSession));
  EXPECT_GT(deltas[0].RelayDown, 0u);
  EXPECT_EQ(deltas[0].RelayUp, pkt.size() + answers + pkt2.size());
}

// A user without a session id, or with the nil one, came up as one whose
// key is sixteen zero bytes: anyone could relay as that user. It is refused
// at load and by each management call, naming the field; a refused call
// changes nothing.
TEST(VrnInbound, AUserWithoutARealSessionIdIsRefusedEverywhere) {
  option::VelkorSession good, nil;
  good.UserID = option::UUID{MustUUID(kUser)};
  good.SessionID = option::UUID{MustUUID(kSession)};
  nil.UserID = option::UUID{MustUUID("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3")};
  option::VrnInboundOptions o;
  o.Listen = json::badoption::Addr{*netip::ParseAddr("127.0.0.1")};
  o.Sessions = {good, nil};
  auto router = std::make_shared<InboundEchoRouter>();
  auto made = Inbound::New(service::ContextWithDefaultRegistry(runtime::Background()), router, nullptr, "vrn-in", o);
  ASSERT_FALSE(made.Ok());
  EXPECT_EQ(made.Err().Text(),
            "users[1].session_id: missing or the nil UUID, which is no key (user_id 0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3)");

  InboundFixture f;
  Error created = f.in->CreateUser(nil);
  ASSERT_TRUE(created);
  EXPECT_EQ(created.Text().rfind("session_id: missing or the nil UUID", 0), 0u) << created.Text();
  EXPECT_FALSE(f.in->GetUser(nil.UserID));
  Error updated = f.in->UpdateUsers({good, nil});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated.Text().rfind("users[1].session_id: ", 0), 0u) << updated.Text();
  EXPECT_TRUE(f.in->GetUser(good.UserID)) << "the table stays as it was";
  EXPECT_FALSE(f.in->GetUser(nil.UserID));
  // A nil-keyed packet naming that user is nobody's.
  auto m = Metadata();
  m.Destination = Addr("127.0.0.1:7");
  m.Credentials = Creds("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "00000000-0000-0000-0000-000000000000");
  auto leg = Leg();
  ASSERT_TRUE(leg->WriteToAddress(
      wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes("x")).Value(), f.udp_at).Ok());
  EXPECT_TRUE(Receive(*leg, 300ms).empty());
  EXPECT_TRUE(f.router->Datagrams().empty());
}

TEST(VrnInbound, BadDatagramsAreDroppedWithTheirLogLines) {
  InboundFixture f;
  auto m = Metadata();
  m.Destination = Addr("127.0.0.1:7");
  auto leg = Leg();
  auto good = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes("x")).Value();
  auto wrong_code = good;
  wrong_code[3 + 7] ^= 1;  // first byte of the code after an IPv4 destination
  auto stranger = m;
  stranger.Credentials = Creds("0f1c2a3b-4d5e-4f60-8172-839405a6b7c8", kSession);
  auto unknown = wire::buildRelayPacket(FlowOf(stranger), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes("x")).Value();
  auto v4 = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, MustUUID("1ee83a2c-7b5d-4e11-8000-000000000001"),
                                   Bytes("x")).Value();
  std::vector<uint8_t> short72(72, 0);
  std::memcpy(short72.data(), "VRN", 3);
  for (const auto& d : {wrong_code, unknown, v4, short72, Bytes("junk")}) ASSERT_TRUE(leg->WriteToAddress(d, f.udp_at).Ok());
  // A good packet after them is answered: everything before it was read and dropped.
  ASSERT_TRUE(leg->WriteToAddress(good, f.udp_at).Ok());
  auto dedup = wire::newRelayPacketDedupCache();
  EXPECT_EQ(Read(*leg, m, *dedup, 2).payloads, std::vector<std::string>{"re:x"});
  EXPECT_EQ(f.router->Datagrams(), std::vector<std::string>{"x"});
  auto info = f.logger->Messages(common::logger::Level::kInfo);
  auto errors = f.logger->Messages(common::logger::Level::kError);
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  EXPECT_TRUE(has(info, "HMAC verification failed: " + std::string(kUser)));
  EXPECT_TRUE(has(errors, "user session not found for userID: 0f1c2a3b-4d5e-4f60-8172-839405a6b7c8"));
}

std::vector<uint8_t> AuthBlock(const adapter::InboundContext& m) {
  auto block = wire::relayTCPAuth({}, FlowOf(m), 0).Value();
  return {block->Bytes().begin(), block->Bytes().end()};
}

std::string ReadAll(socket::StreamConn& c, size_t want) {
  std::string got;
  uint8_t b[4096];
  for (int i = 0; i < 64 && got.size() < want; i++) {
    auto r = c.Read(b);
    if (!r.Ok() || r.n == 0) break;
    got.append(reinterpret_cast<char*>(b), r.n);
  }
  return got;
}

TEST(VrnInbound, PlainStreamsKeepTheirFirstBytesAndAreMetered) {
  // Payload byte 0 and 2 stay payload; byte 1 would make a carrier.
  for (uint8_t first : {uint8_t{0}, uint8_t{2}}) {
    InboundFixture f;
    auto m = Metadata();
    m.Destination = Addr("127.0.0.1:8080");
    auto auth = AuthBlock(m);
    std::string payload = std::string(1, char(first)) + "GET / HTTP/1.0\r\n\r\n";
    auto conn = socket::DialTCP(f.tcp_at, InboundSoon()).Value();
    (void)conn->SetDeadline(InboundSoon());
    auto all = Cat({auth, Bytes(payload)});
    ASSERT_TRUE(conn->Write(all).Ok());
    EXPECT_EQ(ReadAll(*conn, payload.size()), payload);
    ASSERT_FALSE(conn->CloseWrite());
    EXPECT_EQ(ReadAll(*conn, 1), "");
    std::lock_guard lock(f.router->mu_);
    ASSERT_EQ(f.router->streams.size(), 1u);
    EXPECT_EQ(f.router->streams[0].Destination, m.Destination);
    EXPECT_EQ(f.router->streams[0].InboundType, "vrn");
    EXPECT_EQ(f.router->streams[0].Protocol, "vrn");
    auto u = f.Usage();
    EXPECT_EQ(u->relayUp.load(), all.size());
    EXPECT_EQ(u->relayDown.load(), payload.size());
  }
}

TEST(VrnInbound, CarriersJoinTheRouteSessionUntilTheirStreamEnds) {
  InboundFixture f;
  auto m = Metadata();
  m.Destination = Addr("127.0.0.1:27015");
  auto conn = socket::DialTCP(f.tcp_at, InboundSoon()).Value();
  (void)conn->SetDeadline(InboundSoon());
  wire::LegWriter lw;
  lw.conn = conn.get();
  ASSERT_FALSE(wire::writeTCPPathAuth(FlowOf(m), "udp", lw));
  // A frame nothing takes is dropped, but it is read and counted.
  auto pkt = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes("c")).Value();
  ASSERT_FALSE(wire::writeTCPRelayFrame(conn.get(), nullptr, pkt));
  auto u = f.Usage();
  // The carrier is a leg from its first fresh frame on.
  std::shared_ptr<routeSession> session;
  for (int i = 0; i < 2000; i++) {
    session = f.in->intake().session(m.ConnectionID, false);
    if (session && session->snapshot().carriers.size() == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(u->relayUp.load(), pkt.size() + 2);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->snapshot().carriers.size(), 1u);
  EXPECT_EQ(session->network(), "udp");
  EXPECT_TRUE(f.router->Datagrams().empty());
  // The carrier leaves the session once its stream ends.
  ASSERT_FALSE(conn->CloseWrite());
  EXPECT_EQ(ReadAll(*conn, 1), "");
  for (int i = 0; i < 500 && !session->snapshot().carriers.empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(session->snapshot().carriers.empty());
}

// Carriers run as records of the loops: one whose client leaves in the
// middle of a frame ends and lets go of its place on the loop, its session
// and its descriptor; the inbound's close ends one still open, the client
// reading the end.
TEST(VrnInbound, CarriersOnTheLoopsEndWithTheirClientOrTheInbound) {
  InboundFixture f;
  auto m = Metadata();
  m.Destination = Addr("127.0.0.1:27015");
  auto open = [&] {
    auto conn = socket::DialTCP(f.tcp_at, InboundSoon()).Value();
    (void)conn->SetDeadline(InboundSoon());
    wire::LegWriter lw;
    lw.conn = conn.get();
    EXPECT_FALSE(wire::writeTCPPathAuth(FlowOf(m), "udp", lw));
    auto pkt = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes("c")).Value();
    EXPECT_FALSE(wire::writeTCPRelayFrame(conn.get(), nullptr, pkt));
    return conn;
  };
  auto await = [](auto cond) {
    for (int i = 0; i < 2000 && !cond(); i++) std::this_thread::sleep_for(10ms);
    return cond();
  };
  auto carriers = [&] {
    auto s = f.in->intake().session(m.ConnectionID, false);
    return s ? s->snapshot().carriers.size() : size_t{0};
  };
  auto leaving = open();
  ASSERT_TRUE(await([&] { return carriers() == 1; }));
  EXPECT_EQ(f.in->streamsOnLoops(), 1u);
  // A frame's length and half its body, then gone.
  const uint8_t half[] = {0x00, 0x40, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(leaving->Write(half).Ok());
  (void)leaving->Close();
  EXPECT_TRUE(await([&] { return carriers() == 0 && f.in->streamsOnLoops() == 0; }));

  auto staying = open();
  ASSERT_TRUE(await([&] { return carriers() == 1; }));
  EXPECT_EQ(f.in->streamsOnLoops(), 1u);
  (void)f.in->Close();
  EXPECT_EQ(ReadAll(*staying, 1), "");
  EXPECT_TRUE(await([&] { return f.in->streamsOnLoops() == 0; }));
}

// A captured authentication block opens a carrier, but a carrier is a leg
// only from its first fresh frame on; another user's carrier for the
// connection is closed at once.
TEST(VrnInbound, ACarrierIsALegOnlyWithAFreshFrameAndOnlyForTheConnectionsOwner) {
  InboundFixture f;
  auto m = Metadata();
  m.Destination = Addr("127.0.0.1:7");
  auto leg = Leg();
  auto first = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes("ping")).Value();
  ASSERT_TRUE(leg->WriteToAddress(first, f.udp_at).Ok());
  ASSERT_FALSE(Receive(*leg).empty());
  auto session = f.in->intake().session(m.ConnectionID, false);
  ASSERT_NE(session, nullptr);
  auto carrierWith = [&](const adapter::InboundContext& md, const std::vector<std::vector<uint8_t>>& frames) {
    auto conn = socket::DialTCP(f.tcp_at, InboundSoon()).Value();
    (void)conn->SetDeadline(InboundSoon());
    wire::LegWriter lw;
    lw.conn = conn.get();
    EXPECT_FALSE(wire::writeTCPPathAuth(FlowOf(md), "udp", lw));
    for (const auto& fr : frames) EXPECT_FALSE(wire::writeTCPRelayFrame(conn.get(), nullptr, fr));
    return conn;
  };
  auto u = f.Usage();
  const uint64_t up = u->relayUp.load();
  // The replayed block with the replayed datagram as its frame: read to
  // its end (the relay closes it then), not counted, no leg; what comes back
  // is at most the relay's challenge of it, never a reply.
  auto replayed = carrierWith(m, {first});
  (void)replayed->CloseWrite();
  const std::string back = ReadAll(*replayed, 1);
  EXPECT_LE(back.size(), 2u + 3 + 7 + wire::kDownlinkFixedLen + 24) << "closed by the relay";
  EXPECT_EQ(back.find("re:ping"), std::string::npos);
  EXPECT_EQ(u->relayUp.load(), up);
  EXPECT_EQ(session->carriersForTest(), 0u);
  // Another carrier with a fresh frame of its own is a leg.
  auto fresh = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes("own")).Value();
  auto own = carrierWith(m, {first, fresh});
  for (int i = 0; i < 2000 && session->carriersForTest() == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(session->carriersForTest(), 1u);
  EXPECT_EQ(u->relayUp.load(), up + fresh.size() + 2) << "only the fresh frame counts";

  // A second user, authenticated with its own key, naming this connection.
  option::VelkorSession other;
  other.UserID = option::UUID{MustUUID("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3")};
  other.SessionID = option::UUID{MustUUID("ffeeddcc-bbaa-9988-7766-554433221100")};
  other.Routes = 2;
  ASSERT_FALSE(f.in->CreateUser(other));
  auto theirs = m;
  theirs.Credentials = Creds("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "ffeeddcc-bbaa-9988-7766-554433221100");
  auto foreign = carrierWith(theirs, {});
  EXPECT_EQ(ReadAll(*foreign, 1), "") << "closed by the relay";
  EXPECT_EQ(session->carriersForTest(), 1u);
  EXPECT_EQ(session->userID(), MustUUID(kUser));
  (void)own->CloseWrite();
}

TEST(VrnInbound, EdgeDatagramsAndStreamsGoToTheNextHopAndAreMetered) {
  InboundFixture f;
  auto m = Metadata();
  m.Destination = Addr("203.0.113.7:27015");
  const std::vector<Socksaddr> hops = {Addr("203.0.113.9:7")};
  auto leg = Leg();
  // Not relay traffic behind the prefix: not forwarded.
  auto junk = Cat({Bytes("EDG"), std::vector<uint8_t>{1, 203, 0, 113, 9, 0, 7}, Bytes("junk, not a relay packet")});
  ASSERT_TRUE(leg->WriteToAddress(junk, f.udp_at).Ok());
  auto pkt = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, hops, common::uuid::NewV6(), Bytes("e")).Value();
  ASSERT_TRUE(leg->WriteToAddress(pkt, f.udp_at).Ok());
  auto reply = Receive(*leg);
  // The next hop got the packet after the first prefix; its reply comes back unchanged.
  std::string inner(pkt.begin() + 3 + 7, pkt.end());
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "re:" + inner);
  EXPECT_EQ(f.router->Datagrams(), std::vector<std::string>{inner});
  {
    std::lock_guard lock(f.router->mu_);
    ASSERT_EQ(f.router->flows.size(), 1u);
    EXPECT_EQ(f.router->flows[0].Destination, hops[0]);
  }

  auto block = wire::relayTCPAuth(hops, FlowOf(m), 0).Value();
  std::vector<uint8_t> sent(block->Bytes().begin(), block->Bytes().end());
  const std::string payload = "stream after the block";
  sent.insert(sent.end(), payload.begin(), payload.end());
  auto conn = socket::DialTCP(f.tcp_at, InboundSoon()).Value();
  (void)conn->SetDeadline(InboundSoon());
  ASSERT_TRUE(conn->Write(sent).Ok());
  const std::string echoed(sent.begin() + 3 + 7, sent.end());
  EXPECT_EQ(ReadAll(*conn, echoed.size()), echoed);
  ASSERT_FALSE(conn->CloseWrite());
  EXPECT_EQ(ReadAll(*conn, 1), "");

  auto deltas = f.in->FlushUsage();
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].UserID, MustUUID(kUser));
  EXPECT_EQ(deltas[0].EdgeUp, pkt.size() + sent.size());
  EXPECT_EQ(deltas[0].EdgeDown, 3 + inner.size() + echoed.size());
  EXPECT_EQ(deltas[0].RelayUp + deltas[0].RelayDown, 0u);
}

// Hops on this host (loopback, link-local, unspecified, names) are refused
// for datagrams and streams alike, unless the configuration allows them; a
// user this server does not know is refused wherever the hop points.
TEST(VrnInbound, EdgeHopsOnThisHostAndUnknownUsersAreRefused) {
  const std::vector<Socksaddr> local = {Addr("127.0.0.1:7"), Addr("[::1]:7"), Addr("169.254.1.1:7"),
                                        Addr("0.0.0.0:7"), Addr("localhost:7")};
  auto m = Metadata();
  m.Destination = Addr("203.0.113.7:27015");
  auto stranger = m;
  stranger.Credentials = Creds("6f1c2a3b-4d5e-4f60-8172-839405a6b7c9", kSession);
  for (bool allowed : {false, true}) {
    InboundFixture f([&](option::VrnInboundOptions& o) { o.AllowLocalHops = allowed; });
    auto leg = Leg();
    for (const auto& hop : local) {
      auto pkt = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, std::vector<Socksaddr>{hop}, common::uuid::NewV6(), Bytes("e")).Value();
      ASSERT_TRUE(leg->WriteToAddress(pkt, f.udp_at).Ok());
      auto block = wire::relayTCPAuth(std::vector<Socksaddr>{hop}, FlowOf(m), 0).Value();
      auto conn = socket::DialTCP(f.tcp_at, InboundSoon()).Value();
      (void)conn->SetDeadline(InboundSoon());
      std::vector<uint8_t> sent(block->Bytes().begin(), block->Bytes().end());
      ASSERT_TRUE(conn->Write(Cat({sent, Bytes("x")})).Ok());
      // Refused: the relay closes the stream. Allowed: the echo answers.
      EXPECT_EQ(ReadAll(*conn, 1).empty(), !allowed) << hop.String();
    }
    for (const auto& user : {stranger}) {
      auto pkt = wire::buildRelayPacket(FlowOf(user), "udp", m.Destination, std::vector<Socksaddr>{Addr("203.0.113.9:7")}, common::uuid::NewV6(),
                                        Bytes("s")).Value();
      ASSERT_TRUE(leg->WriteToAddress(pkt, f.udp_at).Ok());
      auto block = wire::relayTCPAuth(std::vector<Socksaddr>{Addr("203.0.113.9:7")}, FlowOf(user), 0).Value();
      auto conn = socket::DialTCP(f.tcp_at, InboundSoon()).Value();
      (void)conn->SetDeadline(InboundSoon());
      std::vector<uint8_t> sent(block->Bytes().begin(), block->Bytes().end());
      ASSERT_TRUE(conn->Write(Cat({sent, Bytes("x")})).Ok());
      EXPECT_EQ(ReadAll(*conn, 1), "") << "a user this server does not know";
    }
    // Datagrams go in order through one task: a last good one shows that
    // the ones before were dealt with.
    auto good = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, std::vector<Socksaddr>{Addr("203.0.113.9:7")}, common::uuid::NewV6(),
                                       Bytes("g")).Value();
    ASSERT_TRUE(leg->WriteToAddress(good, f.udp_at).Ok());
    for (int i = 0; i < 2000 && f.router->Datagrams().size() < (allowed ? local.size() : 0) + 1; i++) {
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(f.router->mu_);
    std::vector<std::string> destinations, streams;
    for (const auto& md : f.router->flows) destinations.push_back(md.Destination.String());
    for (const auto& md : f.router->streams) streams.push_back(md.Destination.String());
    std::sort(destinations.begin(), destinations.end());
    destinations.erase(std::unique(destinations.begin(), destinations.end()), destinations.end());
    std::vector<std::string> want = {"203.0.113.9:7"};
    if (allowed) want = {"0.0.0.0:7", "127.0.0.1:7", "169.254.1.1:7", "203.0.113.9:7", "[::1]:7", "localhost:7"};
    EXPECT_EQ(destinations, want) << allowed;
    EXPECT_EQ(streams.size(), allowed ? local.size() : 0u) << allowed;
    EXPECT_EQ(f.in->EdgeHopsRefused(), allowed ? 0u : 2 * local.size()) << allowed;
  }
}

TEST(VrnInbound, CarrierFramesAndDatagramsOfOneConnectionAtOnce) {
  InboundFixture f;
  auto m = Metadata();
  m.Destination = Addr("127.0.0.1:27015");
  constexpr int kEach = 50;
  std::vector<std::vector<uint8_t>> frames, datagrams;
  for (int i = 0; i < kEach; i++) {
    frames.push_back(wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes("f")).Value());
    datagrams.push_back(wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, common::uuid::NewV6(), Bytes("d")).Value());
  }
  auto conn = socket::DialTCP(f.tcp_at, InboundSoon()).Value();
  (void)conn->SetDeadline(InboundSoon());
  wire::LegWriter lw;
  lw.conn = conn.get();
  ASSERT_FALSE(wire::writeTCPPathAuth(FlowOf(m), "udp", lw));
  std::thread carrier([&] {
    for (const auto& fr : frames) (void)wire::writeTCPRelayFrame(conn.get(), nullptr, fr);
  });
  auto leg = Leg();
  for (const auto& d : datagrams) (void)leg->WriteToAddress(d, f.udp_at);
  carrier.join();
  uint64_t want = 0;
  for (int i = 0; i < kEach; i++) want += frames[i].size() + 2 + datagrams[i].size();
  auto u = f.Usage();
  // Loopback drops no datagram at this rate; the replies need the flow's echo.
  for (int i = 0; i < 500 && u->relayUp.load() < want; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(u->relayUp.load(), want);
  auto session = f.in->intake().session(m.ConnectionID, false);
  ASSERT_NE(session, nullptr);
  auto snap = session->snapshot();
  EXPECT_EQ(snap.carriers.size(), 1u);
  // The datagrams' source has yet to answer a challenge; it is heard.
  EXPECT_TRUE(snap.sources.empty());
  EXPECT_TRUE(session->hasSource());
  ASSERT_FALSE(conn->CloseWrite());
  EXPECT_EQ(ReadAll(*conn, 1), "");
}

}  // namespace
}  // namespace velkor::protocol::vrn::server
