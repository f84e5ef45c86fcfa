// The SOCKS inbound with curl and our own client as peers, the outbound
// against our inbound, Debian's dante-server and microsocks; everything on
// loopback. A fake router carries what the inbound hands over through the
// direct outbound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/logger/logger_testing.h"
#include "common/socket/socket.h"
#include "common/socks/association.h"
#include "common/uot/uot.h"
#include "harness.h"
#include "process.h"
#include "adapter/outbound/manager.h"
#include "protocol/socks/inbound.h"
#include "protocol/socks/outbound.h"
#include "protocol/socks/testing_router.h"

namespace velkor::protocol::socks {
namespace {

using namespace std::chrono_literals;
using common::logger::Level;
using common::logger::testing::RecordingLogger;
using common::metadata::ParseSocksaddr;
using common::metadata::Socksaddr;
using protocol::testing::DirectRouter;
using protocol::testing::EngineContext;
using tools::proxyharness::ChildProcess;
using tools::proxyharness::DanteServer;
using tools::proxyharness::FreePort;
using tools::proxyharness::HaveProgram;
using tools::proxyharness::OriginServer;
using tools::proxyharness::RunCommand;
using tools::proxyharness::WaitForPort;
namespace network = common::network;
namespace io = common::io;
namespace buf = common::buf;

// Waits (bounded) until the predicate holds: connection tasks record after
// the client has seen their answer.
template <class F>
bool Eventually(F f) {
  // 500 rounds of 10 ms allow about 5 seconds before the test gives up.
  for (int i = 0; i < 500; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return f();
}

// An inbound that is listening once constructed, with a recording logger and router. The order of
// the members matters: router is initialised from engine, and members are destroyed in reverse, so
// engine outlives what uses it.
struct ProxyInbound {
  EngineContext engine;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<DirectRouter> router = std::make_shared<DirectRouter>(engine.Direct());
  std::shared_ptr<Inbound> inbound;

  explicit ProxyInbound(std::vector<common::auth::User> users = {}, option::SocksInboundOptions options = {}) {
    // The users argument replaces whatever options.Users held.
    options.Users = std::move(users);
    inbound = Inbound::New(engine.ctx, router, log, "socks-in", options);
    Error err = inbound->Start(adapter::StartStateStart);
    // A constructor cannot use ASSERT, which returns from the function, so a failed start panics.
    if (err) common::exceptions::Panic("start: " + err.Text());
  }
  ~ProxyInbound() { (void)inbound->Close(); }
  std::string Addr() const { return inbound->Addr(); }
  // The port is read back from the listener, so this is meaningful only after Start.
  Socksaddr Server() const { return ParseSocksaddr(inbound->Addr()); }
};

// A loopback UDP echo for a bounded number of datagrams.
struct UDPEcho {
  // Port 0 lets the system choose a free one. The socket is declared before the thread because the
  // thread's initialiser copies it.
  std::shared_ptr<common::socket::UDPConn> conn = *common::socket::ListenUDP(*common::socket::Address::Parse("127.0.0.1", 0));
  std::thread thread{[c = conn] {
    uint8_t b[2048];
    // Enough for the busiest user, which sends five datagrams: two for each of two round-trip
    // checks and one more over the connected dial.
    for (int i = 0; i < 16; ++i) {
      common::socket::Address from;
      auto r = c->ReadFromAddress(b, &from);
      if (r.err) return;
      (void)c->WriteToAddress(io::ConstBytes(b, r.n), from);
    }
  }};
  // Closing comes first, since it makes the pending read fail and so ends the loop. With fewer
  // than 16 datagrams received, join would otherwise wait without end.
  ~UDPEcho() {
    (void)conn->Close();
    thread.join();
  }
  Socksaddr Addr() const { return ParseSocksaddr("127.0.0.1:" + std::to_string(conn->LocalAddress().Port())); }
};

// Returns the body of the answer, or all received bytes if no end of headers was seen. The request
// is HTTP/1.0, so the end of the answer is the end of the connection.
std::string HTTPGet(network::Conn& conn) {
  std::string req = "GET /peer HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (conn.Write(io::AsBytes(req)).err) return "write failed";
  std::string out;
  uint8_t b[4096];
  // At most 100 reads, each with a new deadline of 5 seconds.
  for (int i = 0; i < 100; ++i) {
    (void)conn.SetReadDeadline(runtime::SystemClock().Now() + 5s);
    auto r = conn.Read(b);
    // Appended before the error check, so bytes that arrive together with the end of the stream
    // are kept.
    out.append(reinterpret_cast<char*>(b), r.n);
    if (r.err) break;
  }
  size_t body = out.find("\r\n\r\n");
  // The 4 skips the blank line, "\r\n\r\n", that ends the headers.
  return body == std::string::npos ? out : out.substr(body + 4);
}

// Datagrams out and back through a packet connection of the outbound.
void EchoRoundTrips(network::DatagramConn& conn, const Socksaddr& echo) {
  // ListenPacket promises only a DatagramConn, but the buffer-based calls used here belong to
  // PacketConn.
  auto pc = dynamic_cast<network::PacketConn*>(&conn);
  ASSERT_NE(pc, nullptr);
  for (const std::string payload : {"one", "two"}) {
    // Leaves free space in front of the payload for the SOCKS UDP header. For "one" the buffer is
    // the headroom plus 3 bytes; Resize puts an empty region after the headroom and WriteString
    // fills it.
    auto b = buf::NewSize(common::socks::kAssociateHeadroom + payload.size());
    b->Resize(common::socks::kAssociateHeadroom, 0);
    (void)b->WriteString(payload);
    ASSERT_FALSE(pc->WritePacket(std::move(b), echo));
    (void)pc->SetReadDeadline(runtime::SystemClock().Now() + 5s);
    auto got = buf::NewPacket();
    auto from = pc->ReadPacket(*got);
    ASSERT_TRUE(from.Ok()) << from.Err().String();
    // The sender must be the echo server itself, not the relay that passed the datagram on.
    EXPECT_EQ(*from, echo);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got->Bytes().data()), got->Len()), payload);
  }
}

// Builds an outbound that is expected to be valid and panics otherwise; tests of bad options call
// Outbound::New directly.
std::shared_ptr<Outbound> MakeOutbound(const EngineContext& engine, const Socksaddr& server, std::string version,
                                       std::string user = "", std::string pass = "",
                                       std::optional<option::UDPOverTCPOptions> uot = std::nullopt,
                                       adapter::LoggerPtr logger = nullptr) {
  option::SOCKSOutboundOptions o;
  // Takes the address and ignores a name, so server has to be an IP address with a port.
  o.Server = server.Addr.String();
  o.ServerPort = server.Port;
  o.Version = std::move(version);
  o.Username = std::move(user);
  o.Password = std::move(pass);
  o.UDPOverTCP = uot;
  auto made = Outbound::New(engine.ctx, nullptr, std::move(logger), "socks-out", o);
  if (!made.Ok()) common::exceptions::Panic("outbound: " + made.Err().Text());
  return made.Value();
}

TEST(SocksOutbound, Construction) {
  EngineContext engine;
  // A detour is looked up through the outbound manager.
  engine.ctx = service::ContextWith<adapter::OutboundManager>(
      engine.ctx, std::make_shared<adapter::outbound::Manager>(nullptr, nullptr, nullptr, ""));
  // An empty error means that construction succeeds, and only then are the last three fields
  // compared.
  struct Case {
    std::string version;
    std::string detour;
    std::string network;
    bool uot;
    std::string error;
    bool resolves;
    std::vector<std::string> networks;
    std::vector<std::string> dependencies;
  } cases[] = {
      {"", "", "", false, "", false, {"tcp", "udp"}, {}},
      {"4", "", "", false, "", true, {"tcp", "udp"}, {}},
      {"4a", "", "tcp", false, "", false, {"tcp"}, {}},
      {"5", "up", "", true, "", false, {"tcp", "udp"}, {"up"}},
      {"5x", "", "", false, "unknown socks version: 5x", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + "/" + c.detour);
    option::SOCKSOutboundOptions o;
    o.Server = "127.0.0.1";
    o.ServerPort = 1080;
    o.Version = c.version;
    o.Detour = c.detour;
    if (!c.network.empty()) {
      // Goes through the option's own JSON parser, so the network is given as a quoted string such
      // as "tcp".
      ASSERT_FALSE(o.Network.UnmarshalJSON("\"" + c.network + "\""));
    }
    // Version 0 leaves the choice of protocol version to the outbound.
    if (c.uot) o.UDPOverTCP = option::UDPOverTCPOptions{true, 0};
    auto made = Outbound::New(engine.ctx, nullptr, nullptr, "out", o);
    if (!c.error.empty()) {
      ASSERT_FALSE(made.Ok());
      EXPECT_EQ(made.Err().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(made.Ok()) << made.Err().Text();
    auto out = made.Value();
    EXPECT_EQ(out->Type(), "socks");
    EXPECT_EQ(out->Tag(), "out");
    // True for "4" alone: an empty version means SOCKS 5, and 4a and 5 send names to the server.
    EXPECT_EQ(out->Resolves(), c.resolves);
    EXPECT_EQ(out->UsesUDPOverStream(), c.uot);
    EXPECT_EQ(out->Network(), c.networks);
    // The manager holds no outbound named "up", yet construction succeeds: the detour is recorded
    // as a dependency and need not exist at this point.
    EXPECT_EQ(out->Dependencies(), c.dependencies);
  }
  // A disabled UDP-over-stream record is the same as none.
  option::SOCKSOutboundOptions o;
  o.Server = "127.0.0.1";
  o.ServerPort = 1080;
  // Version 2 is set on purpose, to show that a version alone does not enable the feature.
  o.UDPOverTCP = option::UDPOverTCPOptions{false, 2};
  EXPECT_FALSE(Outbound::New(engine.ctx, nullptr, nullptr, "out", o).Value()->UsesUDPOverStream());
  auto out = MakeOutbound(engine, ParseSocksaddr("127.0.0.1:1080"), "5");
  // The unknown network is rejected before any connection is tried, so nothing has to listen on
  // port 1080.
  EXPECT_EQ(out->DialContext(engine.ctx, "ip4", ParseSocksaddr("127.0.0.1:1")).Err().Text(), "unknown network: ip");
}

TEST(SocksInbound, UDPTimeout) {
  EngineContext engine;
  // Neither inbound in this test is started, so the null router goes unused and the address is
  // empty.
  auto plain = Inbound::New(engine.ctx, nullptr, nullptr, "a", {});
  EXPECT_EQ(plain->UDPTimeout(), 10s);
  EXPECT_EQ(plain->Type(), "socks");
  EXPECT_EQ(plain->Addr(), "");
  option::SocksInboundOptions o;
  o.UDPTimeout.ns = std::chrono::nanoseconds(3min).count();
  EXPECT_EQ(Inbound::New(engine.ctx, nullptr, nullptr, "b", o)->UDPTimeout(), 3min);
}

TEST(SocksInbound, Curl) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl is missing";
  OriginServer origin;
  std::string port = std::to_string(origin.Port());
  struct Case {
    bool users;
    std::string proxy;  // scheme and credentials, before the address
    std::string host;   // origin host name in the URL
    std::string user;   // the routed User; "!" for a refusal
  } cases[] = {
      {false, "socks4://", "127.0.0.1", ""},
      {false, "socks4a://", "localhost", ""},
      {false, "socks5://", "127.0.0.1", ""},
      {false, "socks5h://", "localhost", ""},
      {true, "socks4://bob@", "127.0.0.1", "bob"},
      {true, "socks4a://bob@", "localhost", "bob"},
      {true, "socks5://alice:secret@", "127.0.0.1", "alice"},
      {true, "socks5h://alice:secret@", "localhost", "alice"},
      {true, "socks5h://alice:wrong@", "localhost", "!"},
      {true, "socks5://", "127.0.0.1", "!"},
      {true, "socks4://alice@", "127.0.0.1", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + c.host);
    // A new inbound for each case keeps its log and router records separate. bob has an empty
    // password because SOCKS 4 carries a user name and no password; for the same reason alice, who
    // has one, is refused over socks4.
    ProxyInbound proxy(c.users ? std::vector<common::auth::User>{{"alice", "secret"}, {"bob", ""}}
                               : std::vector<common::auth::User>{});
    auto r = RunCommand("curl -sS --max-time 10 -x '" + c.proxy + proxy.Addr() + "' http://" + c.host + ":" + port +
                        "/path 2>/dev/null");
    if (c.user == "!") {
      EXPECT_NE(r.exit_code, 0);
      // curl can exit before the server has written its log line, hence the wait.
      EXPECT_TRUE(Eventually([&] { return !proxy.log->Containing(Level::kError, "process connection from ").empty(); }));
      EXPECT_TRUE(proxy.router->Seen().empty());
      continue;
    }
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "origin:/path");
    auto seen = proxy.router->Seen();
    // One curl call must give one routed stream.
    ASSERT_EQ(seen.size(), 1u);
    const auto& m = seen[0].metadata;
    EXPECT_FALSE(seen[0].packet);
    EXPECT_EQ(m.Inbound, "socks-in");
    EXPECT_EQ(m.InboundType, "socks");
    EXPECT_EQ(m.User, c.user);
    EXPECT_EQ(m.UDPTimeout, 10s);
    // The destination is as the client sent it: with socks4a and socks5h the name "localhost"
    // arrives unresolved, so the inbound must not have looked it up.
    EXPECT_EQ(m.Destination.String(), c.host + ":" + port);
    EXPECT_EQ(m.Source.Addr.String(), "127.0.0.1");
    // The address the client connected to is the listener's own.
    EXPECT_EQ(m.OriginDestination.String(), proxy.Addr());
    std::string prefix = c.user.empty() ? "" : "[" + c.user + "] ";
    // Compares the whole list, so a second line or a wrong user prefix fails as well.
    EXPECT_EQ(proxy.log->Containing(Level::kInfo, "inbound connection to "),
              std::vector<std::string>{prefix + "inbound connection to " + c.host + ":" + port});
  }
}

TEST(SocksInbound, ClosedAtOnceIsDebugOnly) {
  ProxyInbound proxy;
  {
    // Connects and closes without sending a byte, so the handshake ends before its first read is
    // satisfied.
    auto c = common::socket::DialTCP(*common::socket::Address::Parse("127.0.0.1", proxy.Server().Port));
    ASSERT_TRUE(c.Ok());
    (void)(*c)->Close();
  }
  EXPECT_TRUE(Eventually([&] { return !proxy.log->Containing(Level::kDebug, "connection closed: ").empty(); }));
  // The empty text matches every message, so this asserts that there is no error line at all. It
  // follows the wait above, when the handshake's outcome has already been logged.
  EXPECT_TRUE(proxy.log->Containing(Level::kError, "").empty());
  EXPECT_TRUE(proxy.router->Seen().empty());
}

// Every peer can make a handshake fail: twenty bad greetings write a few
// lines, not one each, and every peer is still closed.
TEST(SocksInbound, AFloodOfBadHandshakesWritesAFewLines) {
  ProxyInbound proxy;
  const auto at = *common::socket::Address::Parse("127.0.0.1", proxy.Server().Port);
  for (int i = 0; i < 20; i++) {
    auto c = common::socket::DialTCP(at);
    ASSERT_TRUE(c.Ok());
    // The first byte, 9, is neither of the SOCKS versions 4 and 5, so the handshake fails at once.
    ASSERT_FALSE((*c)->Write(io::AsBytes(std::string("\x09 not socks"))).err);
    uint8_t b[16];
    (void)(*c)->SetReadDeadline(runtime::SystemClock().Now() + 5s);
    auto r = (*c)->Read(b);
    // No bytes means that the server closed without a reply.
    EXPECT_EQ(r.n, 0u) << i << ": closed unanswered";
  }
  // Waits for at least five and then asks for exactly five: the inbound's throttle lets 5 lines
  // through in 10 seconds, and the other 15 failures are held back.
  EXPECT_TRUE(Eventually([&] { return proxy.log->Containing(Level::kError, "process connection from ").size() >= 5; }));
  EXPECT_EQ(proxy.log->Containing(Level::kError, "process connection from ").size(), 5u);
}

// Peers that connect and then stall, before or within their greeting, are
// cut off at the handshake deadline: none holds its task for long.
TEST(SocksInbound, StalledHandshakesEndAtTheDeadline) {
  option::SocksInboundOptions o;
  // Short enough to keep the test quick, and far below the 10 second bound used for the reads.
  o.HandshakeTimeout.ns = std::chrono::nanoseconds(200ms).count();
  ProxyInbound proxy({}, o);
  auto at = *common::socket::Address::Parse("127.0.0.1", proxy.Server().Port);
  std::vector<std::shared_ptr<common::socket::StreamConn>> peers;
  for (int i = 0; i < 100; i++) {
    auto c = common::socket::DialTCP(at);
    ASSERT_TRUE(c.Ok()) << i;
    // Odd peers send version 5 and a count of two methods but not the methods, so they stall
    // within the greeting; even peers send nothing. The length is given so that exactly these two
    // bytes are sent.
    if (i % 2) ASSERT_FALSE((*c)->Write(io::AsBytes(std::string("\x05\x02", 2))).err);
    peers.push_back(*c);
  }
  // One bound for all: a server that never cuts them off fails in 10 s.
  const runtime::MonoTime until = runtime::SystemClock().Now() + 10s;
  for (size_t i = 0; i < peers.size(); i++) {
    uint8_t b[8];
    (void)peers[i]->SetReadDeadline(until);
    io::IoResult r{};
    // An odd peer first gets the method choice it asked for.
    for (int n = 0; n < 4 && !r.err; n++) r = peers[i]->Read(b);
    // A timeout here would be this client's own read deadline, meaning the server still held the
    // connection. Any other error shows that the server ended it.
    EXPECT_FALSE(common::exceptions::IsTimeout(r.err)) << i << ": " << r.err.String();
  }
  EXPECT_TRUE(proxy.router->Seen().empty());
}

// Reaches the inbound as a client from another host would: the connection is
// a loopback pair, the source the listener would have seen a remote one.
std::string FromRemote(ProxyInbound& proxy, const std::string& request, size_t reply_size) {
  // Calls the inbound directly instead of through its listener, because the loopback guard looks
  // only at metadata.Source, which a real loopback connection could not set to a remote address.
  auto [client, server] = *common::socket::StreamPair();
  adapter::InboundContext md;
  md.Source = ParseSocksaddr("192.0.2.10:40000");
  md.OriginDestination = ParseSocksaddr("192.0.2.1:1080");
  // Runs on its own thread since the handshake reads from the connection while this function
  // writes the request. The lambda copies server, which keeps that end alive by itself.
  std::thread serve([&, server = server] { proxy.inbound->NewConnectionEx(proxy.engine.ctx, server, md, nullptr); });
  EXPECT_FALSE(client->Write(io::AsBytes(request)).err);
  std::string got(reply_size, '\0');
  (void)client->SetReadDeadline(runtime::SystemClock().Now() + 10s);
  auto r = io::ReadFull(*client, io::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  // A reply shorter than reply_size ends the read early; cutting the string lets callers check how
  // much came.
  got.resize(r.n);
  (void)client->Close();
  // The client end is closed before the join, so a server side still reading from it comes to an
  // end.
  serve.join();
  return got;
}

std::string Socks5Connect(const std::string& host, uint16_t port) {
  // The greeting is version 5, one method, no authentication; the request is version 5, CONNECT, a
  // reserved zero and address type 3, a name. The length 7 is needed because the literal contains
  // zero bytes, and without it the string would stop after two.
  std::string req("\x05\x01\x00\x05\x01\x00\x03", 7);
  // The length takes one byte, so host may have at most 255 characters.
  req.push_back(static_cast<char>(host.size()));
  req += host;
  // High byte first: port 1080 is 0x0438 and is sent as 0x04, 0x38.
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  return req;
}

// A client from another host cannot reach this host's loopback through the
// proxy unless the configuration allows it; a listener that other hosts can
// reach warns at start when it asks for no credentials.
TEST(SocksInbound, RemoteClientsStayOffLoopback) {
  OriginServer origin;
  // Different spellings of this host: the unspecified address, IPv6, and a subdomain of localhost
  // in mixed case with a final dot. Each is sent as a name, so the inbound has to recognise
  // addresses written as text too.
  for (const char* host : {"127.0.0.1", "localhost", "0.0.0.0", "::1", "Sub.LOCALHOST."}) {
    SCOPED_TRACE(host);
    ProxyInbound proxy;
    // 12 bytes are the 2 of the method choice and the 10 of a reply with an IPv4 address.
    std::string reply = FromRemote(proxy, Socks5Connect(host, origin.Port()), 12);
    // Method choice, then "not allowed".
    ASSERT_GE(reply.size(), 4u);
    // Index 3 is the second byte of the reply, its status, after the two bytes of the method
    // choice.
    EXPECT_EQ(reply[3], 2);
    EXPECT_TRUE(proxy.router->Seen().empty());
  }
  option::SocksInboundOptions allow;
  allow.AllowLoopbackDestination = true;
  ProxyInbound allowed({}, allow);
  std::string reply = FromRemote(allowed, Socks5Connect("127.0.0.1", origin.Port()), 12);
  ASSERT_GE(reply.size(), 4u);
  // Status 0 is success: the same source and target pass once the option is set, so the refusals
  // above come from the guard.
  EXPECT_EQ(reply[3], 0);
  EXPECT_EQ(allowed.router->Seen().size(), 1u);

  // The warning needs both conditions: an address that other hosts can reach, and no users. Each
  // of the last two cases removes one of them.
  struct Case {
    const char* listen;
    bool users;
    bool warned;
  } cases[] = {{"0.0.0.0", false, true}, {"0.0.0.0", true, false}, {"127.0.0.1", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    option::SocksInboundOptions o;
    o.Listen = json::badoption::Addr{*common::netip::ParseAddr(c.listen)};
    ProxyInbound proxy(c.users ? std::vector<common::auth::User>{{"alice", "secret"}} : std::vector<common::auth::User>{},
                       o);
    EXPECT_EQ(!proxy.log->Containing(Level::kWarn, "listening on ").empty(), c.warned);
  }
}

// Our outbound through our inbound: CONNECT in each version (plain SOCKS 4
// resolves the name through the DNS router first), a UDP association, and
// UDP over the SOCKS stream, which the inbound turns into a packet connection.
TEST(SocksInbound, OurOutbound) {
  OriginServer origin;
  // SOCKS 4 passes a user only with an empty password.
  ProxyInbound proxy({{"alice", "secret"}, {"bob", ""}});
  auto target = ParseSocksaddr("localhost:" + std::to_string(origin.Port()));
  std::string port = std::to_string(origin.Port());
  struct Case {
    std::string version, user, pass, routed;
  } cases[] = {
      {"4", "bob", "", "127.0.0.1:" + port},
      {"4a", "bob", "", "localhost:" + port},
      {"5", "alice", "secret", "localhost:" + port},
  };
  // The cases share one inbound, so its router's records add up: after case i there are i + 1, and
  // the newest is at index i.
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.version);
    auto out = MakeOutbound(proxy.engine, proxy.Server(), c.version, c.user, c.pass);
    auto conn = out->DialContext(proxy.engine.ctx, "tcp", target);
    ASSERT_TRUE(conn.Ok()) << conn.Err().String();
    EXPECT_EQ(HTTPGet(**conn), "origin:/peer");
    (void)(*conn)->Close();
    auto seen = proxy.router->Seen();
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen[i].metadata.Destination.String(), c.routed);
    EXPECT_EQ(seen[i].metadata.User, c.user);
  }
  {
    // Plain SOCKS 4 tries the resolved addresses in order until the server
    // accepts one: nothing listens on 127.0.0.2, so the server refuses it.
    proxy.engine.dns->answers["two.test"] = {common::netip::Addr::V4(127, 0, 0, 2),
                                             common::netip::Addr::V4(127, 0, 0, 1)};
    auto out = MakeOutbound(proxy.engine, proxy.Server(), "4", "bob");
    auto conn = out->DialContext(proxy.engine.ctx, "tcp", ParseSocksaddr("two.test:" + port));
    ASSERT_TRUE(conn.Ok()) << conn.Err().String();
    EXPECT_EQ(HTTPGet(**conn), "origin:/peer");
    (void)(*conn)->Close();
    auto seen = proxy.router->Seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[3].metadata.Destination.String(), "127.0.0.2:" + port);
    EXPECT_EQ(seen[4].metadata.Destination.String(), "127.0.0.1:" + port);
  }

  UDPEcho echo;
  // Shared by the next two outbounds, so one list shows which UDP path each call took.
  auto outlog = std::make_shared<RecordingLogger>();
  auto out = MakeOutbound(proxy.engine, proxy.Server(), "5", "alice", "secret", std::nullopt, outlog);
  auto packet = out->ListenPacket(proxy.engine.ctx, echo.Addr());
  ASSERT_TRUE(packet.Ok()) << packet.Err().String();
  // Two datagrams each way through the UDP association.
  EchoRoundTrips(**packet, echo.Addr());
  (void)(*packet)->Close();

  auto uot =
      MakeOutbound(proxy.engine, proxy.Server(), "5", "alice", "secret", option::UDPOverTCPOptions{true, 0}, outlog);
  auto over = uot->ListenPacket(proxy.engine.ctx, echo.Addr());
  ASSERT_TRUE(over.Ok()) << over.Err().String();
  EchoRoundTrips(**over, echo.Addr());
  (void)(*over)->Close();
  // A connected UDP dial over the stream: plain reads and writes, one
  // datagram each.
  auto connected = uot->DialContext(proxy.engine.ctx, "udp", echo.Addr());
  ASSERT_TRUE(connected.Ok()) << connected.Err().String();
  // A connected packet connection needs no destination per write; the echo address was fixed by
  // the dial.
  ASSERT_FALSE((*connected)->Write(io::AsBytes(std::string("three"))).err);
  (void)(*connected)->SetReadDeadline(runtime::SystemClock().Now() + 5s);
  uint8_t b[64];
  auto r = (*connected)->Read(b);
  ASSERT_FALSE(r.err) << r.err.String();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), r.n), "three");
  (void)(*connected)->Close();
  std::string e = echo.Addr().String();
  // Exactly one line for each of the three calls, in the order they were made.
  EXPECT_EQ(outlog->Messages(Level::kInfo),
            (std::vector<std::string>{"outbound packet connection to " + e, "outbound UoT packet connection to " + e,
                                      "outbound UoT connect packet connection to " + e}));

  // Five records so far plus the association, the packet connection over the stream and the
  // connected dial make 8.
  ASSERT_TRUE(Eventually([&] { return proxy.router->Seen().size() == 8; }));
  auto seen = proxy.router->Seen();
  EXPECT_TRUE(seen[5].packet);
  EXPECT_EQ(seen[5].metadata.Destination, echo.Addr());
  EXPECT_EQ(seen[5].metadata.User, "alice");
  // The CONNECTs to the marker name.
  EXPECT_TRUE(seen[6].packet);
  // Recorded as packet connections although the client sent a CONNECT: the UDP-over-stream router
  // converts them on the way to this router.
  EXPECT_TRUE(seen[7].packet);
  EXPECT_EQ(seen[7].metadata.Destination, echo.Addr());
  // Only the association appears here. The inbound logs before the UDP-over-stream router converts
  // a stream, so the other two were logged as ordinary inbound connections.
  EXPECT_EQ(proxy.log->Containing(Level::kInfo, "inbound packet connection to "),
            std::vector<std::string>{"[alice] inbound packet connection to " + echo.Addr().String()});
}

TEST(SocksOutbound, Dante) {
  if (!HaveProgram("danted")) GTEST_SKIP() << "dante-server is missing";
  if (geteuid() != 0) GTEST_SKIP() << "danted needs root to change to its unprivileged user";
  DanteServer dante({"-N", "1"});
  ASSERT_TRUE(dante.Running()) << "danted did not start";
  EngineContext engine;
  OriginServer origin;
  auto server = ParseSocksaddr("127.0.0.1:" + std::to_string(dante.Port()));
  // Runs each version against an independent server, so a mistake shared by our own client and
  // inbound would show.
  for (std::string v : {"4", "4a", "5"}) {
    SCOPED_TRACE(v);
    auto out = MakeOutbound(engine, server, v);
    // Plain SOCKS 4 gets the name resolved by us; the others pass an address
    // here, since danted's own lookup of "localhost" may prefer ::1.
    std::string host = v == "4" ? "localhost:" : "127.0.0.1:";
    auto conn = out->DialContext(engine.ctx, "tcp", ParseSocksaddr(host + std::to_string(origin.Port())));
    ASSERT_TRUE(conn.Ok()) << conn.Err().String();
    EXPECT_EQ(HTTPGet(**conn), "origin:/peer");
    (void)(*conn)->Close();
  }
  UDPEcho echo;
  auto out = MakeOutbound(engine, server, "5");
  auto packet = out->ListenPacket(engine.ctx, echo.Addr());
  ASSERT_TRUE(packet.Ok()) << packet.Err().String();
  EchoRoundTrips(**packet, echo.Addr());
  (void)(*packet)->Close();
  // Plain SOCKS 4 carries no UDP.
  EXPECT_FALSE(MakeOutbound(engine, server, "4")->ListenPacket(engine.ctx, echo.Addr()).Ok());
}

TEST(SocksOutbound, Microsocks) {
  if (!HaveProgram("microsocks")) GTEST_SKIP() << "microsocks is missing";
  EngineContext engine;
  OriginServer origin;
  auto target = ParseSocksaddr("127.0.0.1:" + std::to_string(origin.Port()));
  for (bool with_user : {false, true}) {
    SCOPED_TRACE(with_user);
    // microsocks binds the port itself, so the test picks a free one first and then waits until
    // something accepts connections there.
    uint16_t port = FreePort();
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (with_user) argv.insert(argv.end(), {"-u", "alice", "-P", "secret"});
    ChildProcess ms(argv);
    ASSERT_TRUE(ms.Started() && WaitForPort(port));
    auto server = ParseSocksaddr("127.0.0.1:" + std::to_string(port));
    // Without a user both strings are empty, and the outbound connects without credentials.
    auto out = MakeOutbound(engine, server, "5", with_user ? "alice" : "", with_user ? "secret" : "");
    auto conn = out->DialContext(engine.ctx, "tcp", target);
    ASSERT_TRUE(conn.Ok()) << conn.Err().String();
    EXPECT_EQ(HTTPGet(**conn), "origin:/peer");
    (void)(*conn)->Close();
    if (with_user) {
      // Construction succeeds with a wrong password; the failure shows only at the dial, when the
      // server checks it. The exact text tells it apart from a failed connection.
      auto bad = MakeOutbound(engine, server, "5", "alice", "wrong");
      EXPECT_EQ(bad->DialContext(engine.ctx, "tcp", target).Err().Text(), "socks5: incorrect user name or password");
    }
  }
}

}  // namespace
}  // namespace velkor::protocol::socks
