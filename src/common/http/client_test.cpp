// The WebSocket and HTTP clients against a Python peer on loopback, over our
// TLS and in the clear.
#include "common/http/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/http/child_testing.h"
#include "common/http/websocket.h"
#include "common/io/io.h"
#include "common/pipe/pipe.h"
#include "common/socket/address.h"
#include "common/socket/socket.h"
#include "option/tls.h"
#include "runtime/context.h"
#include "tls/tls.h"

namespace velkor::common::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The peer process: its ports, and its stdin, whose closing ends it.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& extra)
      : process_(Args(extra), 2), ws_port(process_.Port("ws")), http_port(process_.Port("http")) {}

 private:
  // Static because it runs in the initialiser list, before any member of Peer exists.
  static std::vector<std::string> Args(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {VELKOR_PYTHON, std::string(VELKOR_HTTP_TESTDATA) + "/peer.py"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Members initialise in declaration order, so this one has to stay above the two ports, whose
  // initialisers ask the running process for their values.
  testing::ChildProcess process_;

 public:
  const uint16_t ws_port;
  const uint16_t http_port;
};

// The two peer processes start once for the whole suite, so what they remember carries over from
// one test to the next. The helpers are static, so a lambda on another thread can call them
// without the fixture object.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("velkor-http-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    auto pem = ::velkor::tls::GenerateCertificate(nullptr, nullptr, {}, "localhost",
                                        runtime::WallTime(std::chrono::system_clock::now() + 24h));
    ASSERT_TRUE(pem.Ok()) << pem.Err().Text();
    cert_ = new std::string(pem->certificate);
    // Each temporary stream is flushed and closed at the end of its statement, so both files are
    // complete before the TLS peer is started with their paths.
    std::ofstream(*dir_ / "cert.pem") << pem->certificate;
    std::ofstream(*dir_ / "key.pem") << pem->key;
    tls_peer_ = new Peer({"--cert", (*dir_ / "cert.pem").string(), "--key", (*dir_ / "key.pem").string()});
    plain_peer_ = new Peer({});
  }
  static void TearDownTestSuite() {
    delete tls_peer_;
    delete plain_peer_;
    fs::remove_all(*dir_);
    delete dir_;
    delete cert_;
  }

  // A stream to the peer: TLS with the peer's certificate as the only root,
  // or plain TCP.
  static Result<std::shared_ptr<network::Conn>> Dial(bool secure, bool ws) {
    Peer& peer = secure ? *tls_peer_ : *plain_peer_;
    uint16_t port = ws ? peer.ws_port : peer.http_port;
    // Port 0 stands for a peer that gave no port; the tests then fail with this text instead of a
    // connect error.
    if (port == 0) return common::exceptions::New("peer did not start");
    auto tcp = socket::DialTCP(socket::Address::Loopback4(port));
    if (!tcp.Ok()) return tcp.Err();
    std::shared_ptr<network::Conn> conn = *tcp;
    if (!secure) return conn;
    option::OutboundTLSOptions o;
    o.Enabled = true;
    o.ServerName = "localhost";
    o.MinVersion = "1.2";
    o.Certificate = {*cert_};
    auto config = ::velkor::tls::NewSTDClient(runtime::Background(), "localhost", o);
    if (!config.Ok()) return config.Err();
    auto t = ::velkor::tls::ClientHandshake(runtime::Background(), conn, **config);
    if (!t.Ok()) return t.Err();
    return std::shared_ptr<network::Conn>(*t);
  }

  // The handshake gets 5 s on the clock passed in, so on a fake clock it cannot time out until the
  // test advances the time.
  static Result<std::shared_ptr<WebSocketConn>> Open(runtime::Clock& clock, bool secure, const std::string& path,
                                                     Headers headers = {}) {
    auto s = Dial(secure, true);
    if (!s.Ok()) return s.Err();
    WebSocketDialOptions o;
    o.host = "localhost";
    o.path = path;
    o.headers = std::move(headers);
    return NewWebSocketClient(runtime::Background(), clock, *s, o, clock.Now() + 5s);
  }

  // Goes to the TLS peer on a connection of its own, since RoundTrip closes the stream it is
  // given. A failed dial and a failed exchange come back through the same Result.
  static Result<Response> Exchange(runtime::Clock& clock, const std::string& method, const std::string& target,
                                   std::string body = "", size_t limit = kBodyLimit) {
    auto s = Dial(true, false);
    if (!s.Ok()) return s.Err();
    Request r;
    r.method = method;
    // Not the port dialled, so a test can tell that the Host header is sent as given and not built
    // from the connection.
    r.host = "localhost:1234";
    r.target = target;
    r.headers = {{"X-Test", "sync"}, {"Content-Type", "application/x-protobuf"}};
    r.body = std::move(body);
    return RoundTrip(runtime::Background(), clock, *s, r, clock.Now() + 5s, limit);
  }

  // The close code that the TLS peer last recorded. The plain peer is a separate process, so only
  // sockets opened with secure set show up here. A failed exchange returns its error text, which
  // then appears in the caller's failed comparison.
  static std::string LastClose() {
    auto r = Exchange(runtime::SystemClock(), "GET", "/last-close");
    return r.Ok() ? r->body : r.Err().Text();
  }

  static fs::path* dir_;
  static std::string* cert_;
  static Peer* tls_peer_;
  static Peer* plain_peer_;
};
fs::path* ClientTest::dir_;
std::string* ClientTest::cert_;
Peer* ClientTest::tls_peer_;
Peer* ClientTest::plain_peer_;

// Headers, the agreed compression and binary messages both ways, large and
// small, over TLS and in the clear.
TEST_F(ClientTest, EchoesMessagesWithCompression) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "tls" : "plain");
    auto c = Open(runtime::SystemClock(), secure, "/echo", {{"X-Test", "seen"}});
    ASSERT_TRUE(c.Ok()) << c.Err().Text();
    auto& ws = **c;
    ws.SetReadLimit(1 << 20);
    auto first = ws.ReadMessage();
    ASSERT_TRUE(first.Ok()) << first.Err().Text();
    EXPECT_EQ(first->data, "x-test=seen;ext=permessage-deflate");
    EXPECT_TRUE(first->binary);

    std::string big;
    // The shift binds tighter than the comparison: the loop stops at 921600 bytes or a little
    // more, which stays under the read limit of 1048576 set above.
    for (int i = 0; big.size() < 900 << 10; ++i) big += "record " + std::to_string(i) + ";";
    // The length is given because the text starts with a zero byte; without it the string would
    // come out empty.
    for (const std::string& m : {big, std::string("\x00\x01short", 7)}) {
      ASSERT_FALSE(ws.WriteBinary(m));
      auto back = ws.ReadMessage();
      ASSERT_TRUE(back.Ok()) << back.Err().Text();
      EXPECT_EQ(back->data, m);
    }
    EXPECT_FALSE(ws.WriteClose(1000, "", runtime::SystemClock().Now() + 1s));
  }
}

TEST_F(ClientTest, ServerPingIsAnsweredAndSeenByTheHandler) {
  auto c = Open(runtime::SystemClock(), true, "/ping");
  ASSERT_TRUE(c.Ok()) << c.Err().Text();
  std::string seen;
  (*c)->SetPingHandler([&](std::string_view data) {
    seen = std::string(data);
    // Once set, the handler sends the pong itself, and its result counts: an error returned here
    // would end the connection, as the next test shows.
    return (*c)->WritePong(data);
  });
  auto m = (*c)->ReadMessage();
  ASSERT_TRUE(m.Ok()) << m.Err().Text();
  EXPECT_EQ(m->data, "pong ok");
  EXPECT_EQ(seen, "probe");
}

// A failing ping handler, a message over the read limit, a close from the
// server and a refused upgrade each end the connection with their error;
// later calls give the same error.
TEST_F(ClientTest, FailuresEndTheConnection) {
  auto& clock = runtime::SystemClock();
  {
    auto c = Open(clock, true, "/ping");
    ASSERT_TRUE(c.Ok()) << c.Err().Text();
    (*c)->SetPingHandler([](std::string_view) { return common::exceptions::New("connection closed"); });
    EXPECT_EQ((*c)->ReadMessage().Err().Text(), "connection closed");
    // The write reports the handler's error, not one of its own: the first failure is kept for
    // later calls.
    EXPECT_EQ((*c)->WriteBinary("x").Text(), "connection closed");
  }
  {
    auto c = Open(clock, true, "/big");
    ASSERT_TRUE(c.Ok()) << c.Err().Text();
    (*c)->SetReadLimit(1024);
    EXPECT_EQ((*c)->ReadMessage().Err().Text(), "websocket: read limit exceeded");
    EXPECT_EQ((*c)->ReadMessage().Err().Text(), "websocket: read limit exceeded");
  }
  {
    auto c = Open(clock, false, "/close");
    ASSERT_TRUE(c.Ok()) << c.Err().Text();
    EXPECT_EQ((*c)->ReadMessage().Err().Text(), "websocket: close 1000 bye");
  }
  EXPECT_EQ(Open(clock, true, "/reject").Err().Text(), "websocket: bad handshake (status 401)");
}

// The client's close frame reaches the server with its code; Close sends
// none.
TEST_F(ClientTest, CloseFrameOrNone) {
  auto& clock = runtime::SystemClock();
  {
    auto c = Open(clock, true, "/silent");
    ASSERT_TRUE(c.Ok()) << c.Err().Text();
    EXPECT_FALSE((*c)->WriteClose(1000, "", clock.Now() + 2s));
  }
  EXPECT_EQ(LastClose(), "1000");
  {
    auto c = Open(clock, true, "/silent");
    ASSERT_TRUE(c.Ok()) << c.Err().Text();
    EXPECT_FALSE((*c)->Close());
  }
  // 1006 is the code WebSocket reserves for a connection that ended without a close frame. The
  // peer may notice the loss only after Close has returned, and until then still answers the
  // earlier 1000, so the loop asks up to 100 times, 20 ms apart.
  bool abnormal = false;
  for (int i = 0; i < 100 && !abnormal; ++i) {
    abnormal = LastClose() == "1006";
    if (!abnormal) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(abnormal);
}

// Deadlines run on the injected clock: a read waits while the deadline moves
// ahead and fails once the clock passes it; a write after that fails too.
TEST_F(ClientTest, ReadDeadlineOnTheInjectedClock) {
  runtime::FakeClock clock;
  auto c = Open(clock, true, "/silent");
  ASSERT_TRUE(c.Ok()) << c.Err().Text();
  auto& ws = **c;
  // Counting from the start, the first deadline is at 15 s. At 10 s it moves to 25 s, so at 20 s
  // the read still waits though the first deadline has gone by; at 25 s the clock reaches the
  // deadline exactly, and that already counts as passed. The first 10 s step also goes beyond the
  // 5 s given to the handshake, which must no longer bind the connection.
  ws.SetReadDeadline(clock.Now() + 15s);
  // A thread of its own is forced: a deferred read would not start until get, and wait_for would
  // report it as deferred.
  auto read = std::async(std::launch::async, [&] { return ws.ReadMessage(); });
  clock.Advance(10s);
  ws.SetReadDeadline(clock.Now() + 15s);
  clock.Advance(10s);
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  clock.Advance(5s);
  EXPECT_EQ(read.get().Err().Text(), "i/o timeout");
  EXPECT_EQ(ws.WritePing("").Text(), "i/o timeout");
}

TEST_F(ClientTest, HTTPExchange) {
  auto& clock = runtime::SystemClock();
  auto r = Exchange(clock, "POST", "/sync", std::string("\x08\x01\x12\x00", 4));
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string("\x08\x01\x12\x00", 4));
  std::map<std::string, std::string> h(r->headers.begin(), r->headers.end());
  EXPECT_EQ(h["X-Seen-Test"], "sync");
  EXPECT_EQ(h["X-Seen-Host"], "localhost:1234");

  auto none = Exchange(clock, "POST", "/status/204", "x");
  ASSERT_TRUE(none.Ok()) << none.Err().Text();
  EXPECT_EQ(none->status, 204);
  EXPECT_EQ(none->body, "");

  // An HTTP error status is still a finished exchange: RoundTrip returns it as a Response, not as
  // an Error.
  auto bad = Exchange(clock, "POST", "/status/503");
  ASSERT_TRUE(bad.Ok()) << bad.Err().Text();
  EXPECT_EQ(bad->status, 503);

  EXPECT_EQ(Exchange(clock, "POST", "/sync", std::string(100, 'a'), 16).Err().Text(),
            "read http response: body over 16 bytes");
}

TEST_F(ClientTest, HTTPDeadlineOnTheInjectedClock) {
  runtime::FakeClock clock;
  // The exchange blocks, so it runs on a thread while this one moves the clock. Dialling takes
  // real time and comes before the deadline is computed, so steps made during it do not count;
  // hence the loop keeps stepping until the result is there.
  auto r = std::async(std::launch::async, [&] { return Exchange(clock, "POST", "/hang", "x"); });
  // The deadline lies 5 s ahead of the exchange's start.
  for (int i = 0; i < 200 && r.wait_for(10ms) != std::future_status::ready; ++i) clock.Advance(1s);
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(r.get().Err().Text(), "i/o timeout");
}

// A cancel that lands as the server refuses the handshake starts its
// wake-up, which may run only after the refused client is gone: it must not
// touch that client (the sanitizers see it when it does).
TEST(WebSocketHandshake, CancelBesideARefusalTouchesNoFreedClient) {
  auto& clock = runtime::SystemClock();
  for (int i = 0; i < 50; i++) {
    auto [near, far] = pipe::Pipe(clock);
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    std::thread server([far = far, cancel = cancel] {
      std::string request;
      uint8_t b[512];
      // Searches all the bytes so far, since the blank line may be split between two reads.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto r = far->Read(io::Bytes(b, sizeof b));
        if (r.n == 0) return;
        request.append(reinterpret_cast<const char*>(b), r.n);
      }
      static constexpr std::string_view kRefusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      (void)io::WriteAll(*far, io::ConstBytes(reinterpret_cast<const uint8_t*>(kRefusal.data()), kRefusal.size()));
      // Comes right after the refusal is written, so the cancel and the client's failure can
      // overlap.
      cancel();
    });
    WebSocketDialOptions o;
    o.host = "localhost";
    o.path = "/";
    EXPECT_FALSE(NewWebSocketClient(ctx, clock, near, o, clock.Now() + 5s).Ok());
    (void)far->Close();
    // The close above comes first, so a server thread still blocked in Read gets out and the join
    // can end.
    server.join();
  }
}

}  // namespace
}  // namespace velkor::common::http
