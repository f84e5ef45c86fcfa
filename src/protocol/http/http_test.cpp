// The HTTP inbound with curl as the client, plain and inside TLS, on
// loopback; a fake router carries each routed stream through the direct
// outbound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/logger/logger_testing.h"
#include "common/socket/socket.h"
#include "harness.h"
#include "process.h"
#include "protocol/http/inbound.h"
#include "protocol/socks/testing_router.h"

namespace velkor::protocol::http {
namespace {

using namespace std::chrono_literals;
using common::logger::Level;
using common::logger::testing::RecordingLogger;
using protocol::testing::DirectRouter;
using protocol::testing::EngineContext;
using tools::proxyharness::ChildProcess;
using tools::proxyharness::HaveProgram;
using tools::proxyharness::OriginServer;
using tools::proxyharness::RunCommand;

// Connection tasks log after the client has seen their answer.
template <class F>
bool Eventually(F f) {
  // Polls for up to 500 x 10 ms, about 5 seconds, and looks once more after the last sleep.
  for (int i = 0; i < 500; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// A forwarded request for /p that succeeds thus reads "origin:/p 200/000". The space before the
// status belongs to the format, so an empty body gives " 407/000". Curl's own messages are dropped
// to keep the output exact.
std::string Curl(const std::string& args) {
  // The final status, then the proxy's answer to CONNECT (000 without one).
  return "curl -sS --max-time 10 -o - -w ' %{http_code}/%{http_connect}' " + args + " 2>/dev/null";
}

// A self-signed certificate for localhost in a fresh folder, removed at the end.
struct CertDir {
  std::string dir;
  CertDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    char d[] = "/tmp/velkor-http-in-XXXXXX";
    if (!mkdtemp(d)) common::exceptions::Panic("mkdtemp");
    dir = d;
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/key.pem -out " + dir +
               "/cert.pem -subj /CN=localhost -days 1 >/dev/null 2>&1");
  }
  ~CertDir() { RunCommand("rm -rf " + dir); }
  std::string Cert() const { return dir + "/cert.pem"; }
  std::string Key() const { return dir + "/key.pem"; }
};

// A started inbound with its own engine, log and router. Members are built in the order declared,
// so engine must stay ahead of router, whose initializer calls engine.Direct().
struct ProxyInbound {
  EngineContext engine;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<DirectRouter> router = std::make_shared<DirectRouter>(engine.Direct());
  std::shared_ptr<Inbound> inbound;

  explicit ProxyInbound(std::vector<common::auth::User> users = {}, const CertDir* tls = nullptr,
                        option::HTTPInboundOptions o = {}) {
    o.Users = std::move(users);
    // Just the paths are taken from tls, so the folder must exist until the certificate is loaded.
    // The tests declare the CertDir before the proxy, so it is removed after the proxy has closed.
    if (tls) {
      o.TLS = std::make_shared<option::InboundTLSOptions>();
      o.TLS->Enabled = true;
      o.TLS->CertificatePath = tls->Cert();
      o.TLS->KeyPath = tls->Key();
    }
    auto made = Inbound::New(engine.ctx, router, log, "http-in", o);
    if (!made.Ok()) common::exceptions::Panic("new: " + made.Err().Text());
    inbound = made.Value();
    if (Error err = inbound->Start(adapter::StartStateStart)) common::exceptions::Panic("start: " + err.Text());
  }
  ~ProxyInbound() { (void)inbound->Close(); }
  std::string Addr() const { return inbound->Addr(); }
};

// Runs curl once per row and compares its exact output, the routed record and the log line.
// Without -p curl sends the plain http request to the proxy itself, so there is no CONNECT status;
// with -p it tunnels through CONNECT, and a refused tunnel leaves the final status at 000.
TEST(HttpInbound, CurlForwardAndConnect) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl is missing";
  OriginServer origin;
  std::string port = std::to_string(origin.Port());
  std::string url = "http://127.0.0.1:" + port + "/p";
  struct Case {
    bool users;
    std::string args;
    std::string want;
    std::string user;  // the routed User; "!" when nothing is routed
  } cases[] = {
      {false, "", "origin:/p 200/000", ""},
      {false, "-p", "origin:/p 200/200", ""},
      {true, "-U alice:secret", "origin:/p 200/000", "alice"},
      {true, "-p -U alice:other", "origin:/p 200/200", "alice"},
      {true, "-p -U bob:pw", "origin:/p 200/200", "bob"},
      {true, "-U alice:nope", " 407/000", "!"},
      {true, "-p -U alice:nope", " 000/407", "!"},
      {true, "", " 407/000", "!"},
  };
  // Each row gets a new proxy, so the router's list and the log start empty, which the exact
  // counts below rely on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // One name may carry several passwords.
    ProxyInbound proxy(c.users ? std::vector<common::auth::User>{{"alice", "secret"}, {"alice", "other"}, {"bob", "pw"}}
                               : std::vector<common::auth::User>{});
    auto r = RunCommand(Curl("-x http://" + proxy.Addr() + " " + c.args + " " + url));
    EXPECT_EQ(r.output, c.want);
    auto seen = proxy.router->Seen();
    if (c.user == "!") {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    const auto& m = seen[0].metadata;
    EXPECT_EQ(m.Inbound, "http-in");
    EXPECT_EQ(m.InboundType, "http");
    EXPECT_EQ(m.User, c.user);
    EXPECT_EQ(m.Destination.String(), "127.0.0.1:" + port);
    EXPECT_EQ(m.Source.Addr.String(), "127.0.0.1");
    // For alice the line starts with "[alice] ". Comparing the whole list also shows that the
    // request was logged once and no more.
    std::string prefix = c.user.empty() ? "" : "[" + c.user + "] ";
    EXPECT_EQ(proxy.log->Containing(Level::kInfo, "inbound connection to "),
              std::vector<std::string>{prefix + "inbound connection to 127.0.0.1:" + port});
  }
}

// Tunnels a real TLS session to an openssl server, whose -www page mentions s_server and so shows
// that data came back through the tunnel. Curl needs -k because the certificate is self-signed.
TEST(HttpInbound, HttpsThroughConnect) {
  if (!HaveProgram("curl") || !HaveProgram("openssl")) GTEST_SKIP() << "curl or openssl is missing";
  CertDir certs;
  uint16_t port = tools::proxyharness::FreePort();
  ChildProcess server({"openssl", "s_server", "-quiet", "-accept", std::to_string(port), "-cert", certs.Cert(), "-key",
                       certs.Key(), "-www"});
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(tools::proxyharness::WaitForPort(port));
  std::string target = " https://127.0.0.1:" + std::to_string(port) + "/";
  for (bool users : {false, true}) {
    SCOPED_TRACE(users);
    ProxyInbound proxy(users ? std::vector<common::auth::User>{{"alice", "secret"}} : std::vector<common::auth::User>{});
    auto r = RunCommand(Curl("-k -x http://" + proxy.Addr() + (users ? " -U alice:secret" : "") + target));
    EXPECT_NE(r.output.find("s_server"), std::string::npos) << r.output.substr(0, 200);
    // The status part, " 200/200", is 8 characters long; the page in front of it is not compared
    // in full.
    EXPECT_EQ(r.output.substr(r.output.size() - 8), " 200/200");
    ASSERT_EQ(proxy.router->Seen().size(), 1u);
    EXPECT_EQ(proxy.router->Seen()[0].metadata.User, users ? "alice" : "");
  }
  // A wrong password ends at the CONNECT answer: with no tunnel there is no status from the target
  // (000), no page and nothing routed.
  ProxyInbound proxy(std::vector<common::auth::User>{{"alice", "secret"}});
  auto r = RunCommand(Curl("-k -x http://" + proxy.Addr() + " -U alice:bad" + target));
  EXPECT_EQ(r.output, " 000/407");
  EXPECT_TRUE(proxy.router->Seen().empty());
}

// The proxy itself inside TLS: curl speaks TLS to the proxy; a client that
// speaks plain HTTP to it fails the TLS handshake with one error line.
TEST(HttpInbound, TLSProxy) {
  if (!HaveProgram("curl") || !HaveProgram("openssl")) GTEST_SKIP() << "curl or openssl is missing";
  CertDir certs;
  OriginServer origin;
  std::string url = " http://127.0.0.1:" + std::to_string(origin.Port()) + "/t";
  ProxyInbound proxy(std::vector<common::auth::User>{{"alice", "secret"}}, &certs);
  auto r = RunCommand(Curl("--proxy-insecure -x https://" + proxy.Addr() + " -U alice:secret" + url));
  EXPECT_EQ(r.output, "origin:/t 200/000");
  ASSERT_EQ(proxy.router->Seen().size(), 1u);
  EXPECT_EQ(proxy.router->Seen()[0].metadata.User, "alice");

  auto plain = RunCommand(Curl("-x http://" + proxy.Addr() + " -U alice:secret" + url));
  EXPECT_NE(plain.output, "origin:/t 200/000");
  // The wait has to come before the count below: the failed handshake is logged by a task that may
  // still be running after curl has exited.
  EXPECT_TRUE(Eventually([&] { return !proxy.log->Containing(Level::kError, ": TLS handshake").empty(); }));
  auto errors = proxy.log->Containing(Level::kError, "");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("process connection from 127.0.0.1:", 0), 0u) << errors[0];
  EXPECT_EQ(proxy.router->Seen().size(), 1u);
}

// Peers that stall before or inside their first request head, or inside a
// TLS handshake, are cut off at the handshake deadline.
TEST(HttpInbound, StalledHandshakesEndAtTheDeadline) {
  CertDir certs;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    option::HTTPInboundOptions o;
    o.HandshakeTimeout.ns = std::chrono::nanoseconds(200ms).count();
    ProxyInbound proxy({}, tls ? &certs : nullptr, o);
    auto at = *common::socket::Address::Parse("127.0.0.1", common::metadata::ParseSocksaddr(proxy.Addr()).Port);
    std::vector<std::shared_ptr<common::socket::StreamConn>> peers;
    for (int i = 0; i < 50; i++) {
      auto c = common::socket::DialTCP(at);
      ASSERT_TRUE(c.Ok()) << i;
      // Odd peers stop in the middle of a header name; even ones send nothing.
      if (i % 2) ASSERT_FALSE((*c)->Write(common::io::AsBytes(std::string("GET http://a.test/ HTTP/1.1\r\nHo"))).err);
      peers.push_back(*c);
    }
    // One point in time for the whole group, so the loop waits about 10 seconds in total and not
    // 10 per peer.
    const runtime::MonoTime until = runtime::SystemClock().Now() + 10s;
    for (size_t i = 0; i < peers.size(); i++) {
      uint8_t b[512];
      (void)peers[i]->SetReadDeadline(until);
      common::io::IoResult r{};
      // The proxy may send something before it closes, so reads go on until an error, 8 at most.
      // An end of stream or a reset is fine; a timeout would mean that the proxy had kept the
      // connection open.
      for (int n = 0; n < 8 && !r.err; n++) r = peers[i]->Read(b);
      EXPECT_FALSE(common::exceptions::IsTimeout(r.err)) << i << ": " << r.err.String();
    }
    EXPECT_TRUE(proxy.router->Seen().empty());
  }
}

// A client from another host gets 403 for this host's loopback unless the
// configuration allows it; an open listener without users warns at start.
TEST(HttpInbound, RemoteClientsStayOffLoopback) {
  OriginServer origin;
  std::string port = std::to_string(origin.Port());
  // Hands one end of a socket pair to NewConnectionEx with a made-up source, since a real dial to
  // the loopback listener would show a local address. Returns the status line of the answer.
  auto from_remote = [](ProxyInbound& proxy, const std::string& request) {
    auto [client, server] = *common::socket::StreamPair();
    adapter::InboundContext md;
    md.Source = common::metadata::ParseSocksaddr("192.0.2.10:40000");
    // NewConnectionEx may block while it waits for the client's bytes, so it runs on its own
    // thread while this one plays the client.
    std::thread serve([&, server = server] { proxy.inbound->NewConnectionEx(proxy.engine.ctx, server, md, nullptr); });
    EXPECT_FALSE(client->Write(common::io::AsBytes(request)).err);
    std::string got;
    uint8_t b[512];
    (void)client->SetReadDeadline(runtime::SystemClock().Now() + 10s);
    for (int i = 0; i < 64 && got.find("\r\n\r\n") == std::string::npos; i++) {
      auto r = client->Read(b);
      got.append(reinterpret_cast<char*>(b), r.n);
      if (r.err) break;
    }
    (void)client->Close();
    // The client is closed before the join: with a tunnel open, the serving side could otherwise
    // go on waiting for it.
    serve.join();
    return got.substr(0, got.find("\r\n"));
  };
  const std::string requests[] = {
      "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n",
      "CONNECT localhost:" + port + " HTTP/1.1\r\n\r\n",
      "GET http://[::1]:" + port + "/ HTTP/1.1\r\n\r\n",
      "GET http://127.0.0.2:" + port + "/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    ProxyInbound proxy;
    EXPECT_EQ(from_remote(proxy, request), "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(proxy.router->Seen().empty());
  }
  option::HTTPInboundOptions allow;
  allow.AllowLoopbackDestination = true;
  ProxyInbound allowed({}, nullptr, allow);
  EXPECT_EQ(from_remote(allowed, requests[0]), "HTTP/1.1 200 Connection established");
  EXPECT_EQ(allowed.router->Seen().size(), 1u);

  option::HTTPInboundOptions open;
  open.Listen = json::badoption::Addr{*common::netip::ParseAddr("0.0.0.0")};
  ProxyInbound warned({}, nullptr, open);
  EXPECT_EQ(warned.log->Containing(Level::kWarn, "listening on 0.0.0.0:").size(), 1u);
  ProxyInbound with_users({{"alice", "secret"}}, nullptr, open);
  EXPECT_TRUE(with_users.log->Containing(Level::kWarn, "").empty());
}

TEST(HttpInbound, LifecycleAndQuietClose) {
  EngineContext engine;
  auto log = std::make_shared<RecordingLogger>();
  auto made = Inbound::New(engine.ctx, nullptr, log, "h", {});
  ASSERT_TRUE(made.Ok());
  auto in = made.Value();
  EXPECT_EQ(in->Type(), "http");
  EXPECT_EQ(in->Addr(), "");
  // Only the start stage opens the listener.
  EXPECT_FALSE(in->Start(adapter::StartStateInitialize));
  EXPECT_EQ(in->Addr(), "");
  ASSERT_FALSE(in->Start(adapter::StartStateStart));
  ASSERT_NE(in->Addr(), "");
  {
    // A client that connects and leaves without sending a byte must show up as a closed connection
    // at debug level, not as an error.
    auto addr = common::metadata::ParseSocksaddr(in->Addr());
    auto c = common::socket::DialTCP(*common::socket::Address::Parse("127.0.0.1", addr.Port));
    ASSERT_TRUE(c.Ok());
    (void)(*c)->Close();
  }
  EXPECT_TRUE(Eventually([&] { return !log->Containing(Level::kDebug, "connection closed: ").empty(); }));
  EXPECT_TRUE(log->Containing(Level::kError, "").empty());
  EXPECT_FALSE(in->Close());

  // TLS options that cannot become a configuration fail the construction.
  option::HTTPInboundOptions bad;
  bad.TLS = std::make_shared<option::InboundTLSOptions>();
  bad.TLS->Enabled = true;
  // Neither file exists, so New itself must report the failure, before any Start.
  bad.TLS->CertificatePath = "/nonexistent/velkor-cert.pem";
  bad.TLS->KeyPath = "/nonexistent/velkor-key.pem";
  EXPECT_FALSE(Inbound::New(engine.ctx, nullptr, log, "h", bad).Ok());
}

}  // namespace
}  // namespace velkor::protocol::http
