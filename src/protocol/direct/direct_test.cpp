/*
 * Drives the direct outbound and inbound over real sockets on the local host and checks what the
 * peer and the router see. The inbound tests start a listener, read its bound address back and
 * send to it, while EchoRouter takes the router's place: it records the metadata it is handed and
 * answers on the same connection or flow, so one exchange checks both directions. The outbound
 * tests dial sockets that the test itself opened, then compare the bytes, the refusals and the log
 * lines. Deadlines bound the reads, so that a lost reply fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "common/exceptions/exceptions.h"
#include "dialer/testing_fakes.h"
#include "common/logger/logger_testing.h"
#include "common/socket/socket.h"
#include "dns/answer_limit.h"
#include "protocol/direct/inbound.h"
#include "protocol/direct/outbound.h"
#include "service/registry.h"

namespace velkor::protocol::direct {
namespace {

using namespace std::chrono_literals;
using common::logger::Level;
using common::metadata::Socksaddr;
namespace netip = common::netip;
namespace socket = common::socket;

// The registry goes in first, and ContextWith then adds the fake network manager to that context.
runtime::Context Base() {
  runtime::Context ctx = service::ContextWithDefaultRegistry(runtime::Background());
  return service::ContextWith<adapter::NetworkManager>(
      ctx, std::make_shared<dialer::testing::FakeNetworkManager>());
}

TEST(DirectOutbound, EmptyOnlyWithoutOptions) {
  auto empty = Outbound::New(Base(), nullptr, nullptr, "direct", {});
  ASSERT_TRUE(empty.Ok()) << empty.Err().Text();
  EXPECT_TRUE(empty.Value()->IsEmpty());
  EXPECT_EQ(empty.Value()->Type(), "direct");
  EXPECT_EQ(empty.Value()->Network(), (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_TRUE(empty.Value()->Dependencies().empty());
  // One option is set at a time, so each is shown to end emptiness by itself.
  option::DirectOutboundOptions frag;
  frag.UDPFragment = true;
  option::DirectOutboundOptions bind;
  bind.BindInterface = "lo";
  for (const auto& o : {frag, bind}) {
    auto made = Outbound::New(Base(), nullptr, nullptr, "d2", o);
    ASSERT_TRUE(made.Ok()) << made.Err().Text();
    EXPECT_FALSE(made.Value()->IsEmpty());
  }
}

TEST(DirectOutbound, DetourRefused) {
  option::DirectOutboundOptions o;
  o.Detour = "other";
  auto made = Outbound::New(Base(), nullptr, nullptr, "direct", o);
  ASSERT_FALSE(made.Ok());
  EXPECT_EQ(made.Err().Text(), "`detour` is not supported in direct context");
}

// An absolute time, not a duration: the five seconds run from this call, and a deadline set with
// it covers all later reads on that socket until it is replaced.
runtime::MonoTime Soon() { return runtime::MonoTime(runtime::SystemClock().Now() + 5s); }

// Points at the string's own storage, so the string must outlive the use. A temporary such as
// "re:" + text lasts until the end of the full expression, which covers a Write made within it.
common::io::ConstBytes Bytes(const std::string& s) {
  return common::io::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Copies the first n bytes out; n must not exceed b.size().
std::string Text(common::io::Bytes b, size_t n) { return std::string(reinterpret_cast<const char*>(b.data()), n); }

// Answers every stream with "re:" and what it read; answers the first two
// datagrams of a flow with "re:" and the datagram, addressed elsewhere.
class EchoRouter final : public adapter::ConnectionRouterEx {
 public:
  void RouteConnectionEx(const runtime::Context&, std::shared_ptr<adapter::Conn> conn, adapter::InboundContext md,
                         adapter::CloseHandler on_close) override {
    // Recorded before the reply is written, so a test that has read the reply finds the entry in
    // Streams() without waiting.
    Record(streams, md);
    (void)conn->SetDeadline(Soon());
    uint8_t b[64];
    // One read is enough for the short message sent here: "ping" goes back as "re:ping". The close
    // that follows is what ends the client's read loop.
    auto r = conn->Read(b);
    if (r.Ok()) (void)conn->Write(Bytes("re:" + Text(b, r.n)));
    (void)conn->Close();
    if (on_close) on_close({});
  }
  void RoutePacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> flow,
                               adapter::InboundContext md, adapter::CloseHandler on_close) override {
    // As with streams, the entry is in place before the first reply leaves.
    Record(flows, md);
    {
      // Record has already released mu_, which is not recursive, so this append takes it again.
      std::lock_guard lock(mu_);
      answer_limits.push_back(dns::AnswerLimitFrom(ctx));
    }
    (void)flow->SetReadDeadline(Soon());
    // The read deadline is set once for both rounds. A flow that carries a single datagram leaves
    // the loop when its second read fails.
    for (int i = 0; i < 2; i++) {
      auto b = common::buf::NewSize(2048);
      if (!flow->ReadPacket(*b).Ok()) break;
      auto reply = common::buf::NewSize(2048);
      std::string text = "re:" + Text(b->Bytes(), b->Bytes().size());
      std::memcpy(reply->Extend(text.size()).data(), text.data(), text.size());
      (void)flow->WritePacket(std::move(reply), Socksaddr{*netip::ParseAddr("192.0.2.1"), 9, ""});
    }
    (void)flow->Close();
    if (on_close) on_close({});
  }
  // Returns a copy made under the lock, so a test can look through it while the router may still
  // be adding entries. The two getters below do the same.
  std::vector<adapter::InboundContext> Streams() {
    std::lock_guard lock(mu_);
    return streams;
  }
  std::vector<std::shared_ptr<dns::AnswerLimit>> AnswerLimits() {
    std::lock_guard lock(mu_);
    return answer_limits;
  }
  std::vector<adapter::InboundContext> Flows() {
    std::lock_guard lock(mu_);
    return flows;
  }

 private:
  // Takes mu_ itself, so a caller must not already hold it. The vector passed in must be one that
  // mu_ guards.
  void Record(std::vector<adapter::InboundContext>& to, const adapter::InboundContext& md) {
    std::lock_guard lock(mu_);
    to.push_back(md);
  }
  std::mutex mu_;
  std::vector<adapter::InboundContext> streams, flows;
  std::vector<std::shared_ptr<dns::AnswerLimit>> answer_limits;  // one per flow
};

// Sets the address alone; a test has to ask the started listener for its port.
option::DirectInboundOptions Loopback() {
  option::DirectInboundOptions o;
  o.Listen = json::badoption::Addr{*netip::ParseAddr("127.0.0.1")};
  return o;
}

TEST(DirectInbound, StreamsGoToTheRouterWithTheListeningAddress) {
  auto router = std::make_shared<EchoRouter>();
  auto made = Inbound::New(Base(), router, nullptr, "in", Loopback());
  ASSERT_TRUE(made.Ok());
  auto in = made.Value();
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that Start succeeded. The
  // local address is read only after this, once the listener has started.
  ASSERT_FALSE(in->Start(adapter::StartStateStart));
  socket::Address at = in->Listener()->TCPListener()->LocalAddress();
  auto conn = socket::DialTCP(at, Soon());
  ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
  ASSERT_FALSE(conn.Value()->SetDeadline(Soon()));
  ASSERT_TRUE(conn.Value()->Write(Bytes("ping")).Ok());
  uint8_t b[64];
  std::string got;
  // A stream may deliver the reply in pieces, so they are joined until the end or an error.
  // "re:ping" is seven bytes: even one byte at a time, eight reads take it all and see the end.
  for (int i = 0; i < 8; i++) {
    auto r = conn.Value()->Read(b);
    if (!r.Ok() || r.n == 0) break;
    got += Text(b, r.n);
  }
  EXPECT_EQ(got, "re:ping");
  auto streams = router->Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].Inbound, "in");
  EXPECT_EQ(streams[0].InboundType, "direct");
  // Nothing redirected this connection, so the original destination that the inbound copies is the
  // listener's own address.
  EXPECT_EQ(streams[0].Destination, socket::ToSocksaddr(at));
  EXPECT_EQ(streams[0].Source, socket::ToSocksaddr(conn.Value()->LocalAddress()));
  EXPECT_FALSE(in->Close());
}

TEST(DirectInbound, DatagramsBecomeFlowsAnsweredFromTheListeningSocket) {
  auto router = std::make_shared<EchoRouter>();
  auto logger = std::make_shared<common::logger::testing::RecordingLogger>();
  auto options = Loopback();
  // Comes back as PerSecond() below, which ties the limit found on a flow's context to this
  // option.
  options.DNSRateLimit = 7;
  auto made = Inbound::New(Base(), router, logger, "in", options);
  ASSERT_TRUE(made.Ok());
  auto in = made.Value();
  ASSERT_FALSE(in->Start(adapter::StartStateStart));
  socket::Address at = in->Listener()->UDPConn()->LocalAddress();
  // Port 0 lets the system pick a free port for each client, so a and b have different source
  // addresses.
  auto any = socket::Address::Parse("127.0.0.1", 0).Value();
  auto a = socket::ListenUDP(any).Value();
  auto b = socket::ListenUDP(any).Value();
  // Two datagrams from one client share a flow; a second client has its own.
  auto exchange = [&](socket::UDPConn& client, const std::string& text) {
    // Each exchange waits for its answer before the next one starts. That fixes the order of the
    // recorded flows: a's comes first, then b's.
    EXPECT_TRUE(client.WriteToAddress(Bytes(text), at).Ok());
    (void)client.SetReadDeadline(Soon());
    uint8_t buf[2048];
    socket::Address from;
    auto r = client.ReadFromAddress(buf, &from);
    EXPECT_TRUE(r.Ok()) << text;
    // A reply from another socket would carry another source port and fail here.
    EXPECT_EQ(socket::ToSocksaddr(from), socket::ToSocksaddr(at)) << text;
    return r.Ok() ? Text(buf, r.n) : std::string();
  };
  EXPECT_EQ(exchange(*a, "one"), "re:one");
  EXPECT_EQ(exchange(*a, "two"), "re:two");
  EXPECT_EQ(exchange(*b, "three"), "re:three");
  auto flows = router->Flows();
  // Three datagrams make two flows: "one" and "two" share a's, and "three" opens b's.
  ASSERT_EQ(flows.size(), 2u);
  for (const auto& f : flows) {
    EXPECT_EQ(f.Inbound, "in");
    EXPECT_EQ(f.InboundType, "direct");
    EXPECT_EQ(f.Destination, in->Listener()->UDPAddr());
  }
  Socksaddr sa = socket::ToSocksaddr(a->LocalAddress()), sb = socket::ToSocksaddr(b->LocalAddress());
  EXPECT_EQ(flows[0].Source, sa);
  EXPECT_EQ(flows[1].Source, sb);
  // Hijacked DNS on these flows answers within the listener's limit.
  auto limits = router->AnswerLimits();
  ASSERT_EQ(limits.size(), 2u);
  ASSERT_NE(limits[0], nullptr);
  // Compares pointers: both flows draw on one limit object, so the rate belongs to the listener
  // and not to each client.
  EXPECT_EQ(limits[0], limits[1]);
  EXPECT_EQ(limits[0]->PerSecond(), 7u);
  // The inbound logs a flow before it routes it, so the line for a is already there once its reply
  // has arrived.
  auto info = logger->Messages(Level::kInfo);
  std::string line = "inbound packet connection from " + sa.String() + " to " + flows[0].Destination.String();
  EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;
  EXPECT_FALSE(in->Close());
}

// Hijacked DNS answered on an address other hosts reach makes a reflector:
// such a listener warns at start, loopback and private ones do not.
TEST(DirectInbound, OpenListenerWarnsAtStart) {
  struct Case {
    const char* listen;
    const char* network;
    bool warns;
  };
  // The "udp" row makes the check take its address from the UDP socket, as no TCP listener is
  // open; the "tcp" row covers the other branch.
  const Case cases[] = {
      {"0.0.0.0", "", true}, {"0.0.0.0", "udp", true}, {"::", "tcp", true},
      {"127.0.0.1", "", false}, {"::1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " " + c.network);
    auto logger = std::make_shared<common::logger::testing::RecordingLogger>();
    option::DirectInboundOptions o;
    o.Listen = json::badoption::Addr{*netip::ParseAddr(c.listen)};
    o.Network.value = c.network;
    auto made = Inbound::New(Base(), std::make_shared<EchoRouter>(), logger, "in", o);
    ASSERT_TRUE(made.Ok());
    ASSERT_FALSE(made.Value()->Start(adapter::StartStateStart));
    // The warning is written inside Start, so it can be read as soon as Start returns.
    auto warnings = logger->Messages(Level::kWarn);
    if (c.warns) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find("open to other hosts"), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("listen on loopback or a private address"), std::string::npos) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    EXPECT_FALSE(made.Value()->Close());
  }
}

TEST(DirectInbound, TCPOnlyOpensNoUDPSocket) {
  auto o = Loopback();
  o.Network.value = "tcp";
  auto made = Inbound::New(Base(), std::make_shared<EchoRouter>(), nullptr, "in", o);
  ASSERT_TRUE(made.Ok());
  ASSERT_FALSE(made.Value()->Start(adapter::StartStateStart));
  EXPECT_NE(made.Value()->Listener()->TCPListener(), nullptr);
  // A network that is not enabled leaves its socket null, so code that asks the listener for one
  // must check.
  EXPECT_EQ(made.Value()->Listener()->UDPConn(), nullptr);
  EXPECT_FALSE(made.Value()->Close());
}

TEST(DirectOutbound, DialsReduceTheNetworkAndLogTheDestination) {
  auto logger = std::make_shared<common::logger::testing::RecordingLogger>();
  auto out = Outbound::New(Base(), nullptr, logger, "direct", {}).Value();
  auto tcp = socket::ListenTCP(socket::Address::Parse("::1", 0).Value()).Value();
  auto udp = socket::ListenUDP(socket::Address::Parse("127.0.0.1", 0).Value()).Value();
  Socksaddr tcp_at = socket::ToSocksaddr(tcp->LocalAddress());
  Socksaddr udp_at = socket::ToSocksaddr(udp->LocalAddress());

  // "tcp4" dials plain "tcp": an IPv6 destination still connects.
  auto c = out->DialContext(runtime::Background(), "tcp4", tcp_at);
  ASSERT_TRUE(c.Ok()) << c.Err().Text();
  // The mirror of the TCP case: an IPv4 destination is reached although the name ends in 6.
  auto u = out->DialContext(runtime::Background(), "udp6", udp_at);
  ASSERT_TRUE(u.Ok()) << u.Err().Text();
  ASSERT_TRUE(u.Value()->Write(Bytes("dgram")).Ok());
  (void)udp->SetReadDeadline(Soon());
  uint8_t buf[64];
  auto r = udp->ReadFromAddress(buf, nullptr);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(Text(buf, r.n), "dgram");
  // Raw-IP networks are refused by the default dialer: the outbound reduces
  // the name to its kind first.
  for (const char* raw : {"ip4", "ip4:icmp", "ip6:58"}) {
    auto refused = out->DialContext(runtime::Background(), raw, udp_at);
    ASSERT_FALSE(refused.Ok());
    // All three names give the same text, with "ip" alone: both the family digit and the part
    // after the colon are gone before the dialer sees the name.
    EXPECT_EQ(refused.Err().Text(), "ip: unknown network");
  }
  auto p = out->ListenPacket(runtime::Background(), udp_at);
  ASSERT_TRUE(p.Ok()) << p.Err().Text();
  ASSERT_TRUE(p.Value()->WriteTo(Bytes("packet"), udp_at).Ok());
  // Still under the deadline set before the first read.
  r = udp->ReadFromAddress(buf, nullptr);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(Text(buf, r.n), "packet");
  // The whole list is compared, so the three refused dials must leave no line. The last line names
  // no destination, although ListenPacket was given one.
  EXPECT_EQ(logger->Messages(Level::kInfo),
            (std::vector<std::string>{"outbound connection to " + tcp_at.String(),
                                      "outbound packet connection to " + udp_at.String(),
                                      "outbound packet connection"}));
  (void)c.Value()->Close();
  (void)u.Value()->Close();
  (void)p.Value()->Close();
}

TEST(DirectOutbound, DialParallelPrefersTheFamilyOfTheFirstAddress) {
  auto out = Outbound::New(Base(), nullptr, nullptr, "direct", {}).Value();
  // Dual-stack: both loopback addresses reach it.
  auto ln = socket::ListenTCP(socket::Address::Parse("::", 0).Value()).Value();
  // Only the port is of use: the listener is bound to the wildcard, and the cases say which
  // address to dial.
  uint16_t port = socket::ToSocksaddr(ln->LocalAddress()).Port;
  auto v4 = *netip::ParseAddr("127.0.0.1"), v6 = *netip::ParseAddr("::1");
  struct Case {
    std::vector<netip::Addr> addresses;
    bool want_v6;
  };
  // The same two reachable addresses in both orders, so the order alone decides the family
  // expected.
  for (const Case& c : {Case{{v6, v4}, true}, Case{{v4, v6}, false}}) {
    Socksaddr to;
    // The name is not what gets dialed; the candidates come from c.addresses and the port from
    // this value.
    to.Fqdn = "game.example";
    to.Port = port;
    auto conn = out->DialParallel(runtime::Background(), "tcp", to, c.addresses);
    ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
    EXPECT_EQ(conn.Value()->RemoteAddr().Addr.Unmap().Is6(), c.want_v6) << conn.Value()->RemoteAddr().String();
    (void)conn.Value()->Close();
  }
}

}  // namespace
}  // namespace velkor::protocol::direct
