/*
 * Checks the HTTP message parser on byte strings and the proxy handshake over a connected stream
 * pair. The parser tests wrap a string in a reader and compare fields or error texts. The
 * handshake tests start a Session, whose thread runs HandleConnectionEx on one end while the test
 * writes requests and reads replies on the other; handler classes play the destination, and some
 * record what reached them. Handlers run outside the test thread, so their records are locked or
 * read after a join, and Session::err may be read only once the loop thread has been joined.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <mutex>
#include <string>

#include "common/exceptions/exceptions.h"
#include "common/httpproxy/handshake.h"
#include "common/socket/socket.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace velkor::common::httpproxy {
namespace {

using metadata::Socksaddr;

// A reader over its own copy of the bytes.
class BytesReader final : public io::Reader {
 public:
  explicit BytesReader(std::string s) : s_(std::move(s)) {}
  // EOF comes alone, on the call after the last byte, so data and an error are never returned
  // together. Short reads happen only at the end of the string.
  io::IoResult Read(io::Bytes p) override {
    if (pos_ == s_.size()) return {0, exceptions::ErrEOF()};
    size_t n = std::min(p.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, p.data());
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

std::shared_ptr<io::Reader> Wire(std::string bytes) { return std::make_shared<BytesReader>(std::move(bytes)); }

// Only the head is parsed; body bytes behind it, like "abc" in a POST case, go away with the local
// reader.
Result<Request> Parse(const std::string& head) {
  bufio::BufferedReader r(Wire(head));
  return ReadRequest(r);
}

TEST(HttpMessage, RequestForms) {
  struct Case {
    std::string head;
    std::string method, scheme, host, path;
    Framing::Kind body;
  } cases[] = {
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "CONNECT", "", "example.com:443", "",
       Framing::kNone},
      {"GET http://a.test:8080/x?y=1 HTTP/1.1\r\nhost: other\r\n\r\n", "GET", "http", "a.test:8080", "/x?y=1",
       Framing::kNone},
      {"GET HTTP://a.test?q HTTP/1.0\r\n\r\n", "GET", "http", "a.test", "/?q", Framing::kNone},
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "POST", "", "h", "/p", Framing::kLength},
      {"POST /p HTTP/1.1\nTransfer-Encoding: gzip, chunked\nContent-Length: 3\n\n", "POST", "", "", "/p",
       Framing::kChunked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto req = Parse(c.head);
    ASSERT_TRUE(req.Ok()) << req.Err().String();
    EXPECT_EQ(req->Method, c.method);
    EXPECT_EQ(req->Url.Scheme, c.scheme);
    EXPECT_EQ(req->Host, c.host);
    EXPECT_EQ(req->Url.Path, c.path);
    EXPECT_EQ(req->Body.kind, c.body);
  }
  auto named = Parse("GET / HTTP/1.1\r\nx-forwarded-FOR: 1\r\n\r\n");
  EXPECT_EQ(named->Fields.Fields().at(0).first, "X-Forwarded-For");
}

// Each head is built to fail at one check, so the exact text tells which one fired. The second
// case has three spaces where two are allowed; "-1" fails since the length is read as unsigned;
// "A: b" stops in mid-line, which turns EOF into unexpected EOF. The 70000-byte value counts on
// kMaxHeadBytes being smaller and must grow if that limit outgrows it.
TEST(HttpMessage, BadHeads) {
  struct Case {
    std::string head;
    std::string err;
  } cases[] = {
      {"GET / HTTP/2.0\r\n\r\n", "http: malformed HTTP version"},
      {"GET /  HTTP/1.1\r\n\r\n", "http: malformed request line"},
      {"G\x01T / HTTP/1.1\r\n\r\n", "http: invalid method"},
      {"GET / HTTP/1.1\r\n folded\r\n\r\n", "http: obsolete line folding"},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", "http: malformed header line"},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "http: conflicting Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "http: bad Content-Length"},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "http: unsupported transfer encoding"},
      {"GET / HTTP/1.1\r\nA: b", "unexpected EOF"},
      {"GET / HTTP/1.1\r\nA: " + std::string(70000, 'x') + "\r\n\r\n", "http: message head too large"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.head).Err().Text(), c.err) << c.head.substr(0, 40);
  }
}

// The extension ";ext=1" and the trailer field are dropped while the chunk data is framed anew.
// The four bytes of "NEXT" must stay buffered, as the next message on a kept connection would
// start there.
TEST(HttpMessage, ChunkedBody) {
  bufio::BufferedReader r(Wire("4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nTrailer: x\r\n\r\nNEXT"));
  auto out = buf::NewSize(256);
  ASSERT_FALSE(CopyBody(*out, r, {Framing::kChunked, 0}, true));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out->Bytes().data()), out->Len()), "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n");
  EXPECT_EQ(r.Buffered(), 4u);
  bufio::BufferedReader bad(Wire("zz\r\n"));
  EXPECT_EQ(CopyBody(*out, bad, {Framing::kChunked, 0}, false).Text(), "http: malformed chunk size");
}

// Fields named in Connection must go too: "foo, Bar " has to be split at the comma and trimmed,
// then takes Foo and Bar with it. Trailers is dropped but Trailer stays, and Keep-Alive survives
// this step.
TEST(HttpProxy, HeaderRules) {
  Header h;
  h.Add("Connection", "foo, Bar ");
  h.Add("Foo", "1");
  h.Add("bar", "2");
  h.Add("Keep-Alive", "timeout=5");
  h.Add("Proxy-Authorization", "x");
  h.Add("Trailers", "x");
  h.Add("Trailer", "kept");
  h.Add("Upgrade", "websocket");
  RemoveHopByHopHeaders(h);
  std::string left;
  for (const auto& [k, v] : h.Fields()) left += k + "=" + v + ";";
  EXPECT_EQ(left, "Keep-Alive=timeout=5;Trailer=kept;");

  struct HostCase {
    std::string target, host_field, want;
  } hosts[] = {
      {"http://example.com:80/a", "", "example.com"},
      {"http://[2001:db8::1]:80/", "", "[2001:db8::1]"},
      {"http://example.com:8080/", "", "example.com:8080"},
      {"https://example.com:80/", "", "example.com"},
      {"/a", "h:80", "h"},
  };
  for (const auto& c : hosts) {
    std::string head = "GET " + c.target + " HTTP/1.1\r\n" + (c.host_field.empty() ? "" : "Host: " + c.host_field + "\r\n") + "\r\n";
    auto req = Parse(head);
    ASSERT_TRUE(req.Ok());
    // Both hosts must agree afterwards, even for "/a", where Url.Host was empty after parsing and
    // the Host field alone supplied "h:80".
    RemoveExtraHTTPHostPort(*req);
    EXPECT_EQ(req->Host, c.want);
    EXPECT_EQ(req->Url.Host, c.want);
  }
  // "+" and "/" are part of the standard alphabet; a fault ends the decode.
  EXPECT_EQ(DecodeBasicLenient("dT4/Oj8+"), "u>?:?>");
  EXPECT_EQ(DecodeBasicLenient("dXNlcjpwYXNz!!!!"), "user:pass");
  EXPECT_EQ(DecodeBasicLenient("dXM="), "us");
}

// Hands each routed stream to a scripted destination: it reads one request
// head and answers with `response` (empty: refuses with ECONNREFUSED).
class ScriptedHandler : public network::TCPConnectionHandlerEx {
 public:
  explicit ScriptedHandler(std::string response) : response_(std::move(response)) {}

  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn, const Socksaddr& source,
                       const Socksaddr& destination, network::CloseHandler on_close) override {
    {
      std::lock_guard lock(mu_);
      destinations_.push_back(destination.String());
      users_.push_back(auth::UserFromContext(ctx).value_or("-"));
    }
    if (response_.empty()) {
      (void)network::CloseOnHandshakeFailure(conn.get(), on_close, exceptions::Errno(ECONNREFUSED));
      return;
    }
    std::string head;
    uint8_t b;
    // Reading byte by byte stops right behind the head and leaves any body unread; the bound ends
    // a stream that never sends a blank line.
    for (int i = 0; i < 65536 && head.find("\r\n\r\n") == std::string::npos; ++i) {
      if (conn->Read(io::Bytes(&b, 1)).err) break;
      head.push_back(static_cast<char>(b));
    }
    {
      // Stored before the response is written, so a test that has seen the reply also finds the
      // request.
      std::lock_guard lock(mu_);
      requests_.push_back(head);
    }
    (void)conn->Write(io::AsBytes(response_));
    (void)conn->Close();
    if (on_close) on_close(Error());
  }

  std::vector<std::string> Destinations() {
    std::lock_guard lock(mu_);
    return destinations_;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Users() {
    std::lock_guard lock(mu_);
    return users_;
  }

 private:
  const std::string response_;
  std::mutex mu_;
  std::vector<std::string> destinations_, requests_, users_;
};

// Reads until `want` bytes have come, an error or the end of the stream is met, or 256 reads are
// done. One read can bring up to 4096 bytes, so the result may be longer than `want`: 1 means
// whatever the next read brings, 1 << 20 means up to the close. Each read gets a new 5-second
// deadline, so on a connection that stays open a large `want` waits that long and then returns
// what it has.
std::string ReadSome(network::Conn& c, size_t want) {
  std::string out;
  uint8_t b[4096];
  for (int i = 0; i < 256 && out.size() < want; ++i) {
    (void)c.SetReadDeadline(runtime::SystemClock().Now() + std::chrono::seconds(5));
    auto r = c.Read(b);
    out.append(reinterpret_cast<char*>(b), r.n);
    if (r.err) break;
  }
  return out;
}

// One proxy connection: `client` is the test's end, and `server` is served by HandleConnectionEx
// on the loop thread. That thread writes `err` without a lock, so join `loop` before reading it.
struct Session {
  std::shared_ptr<socket::StreamConn> client, server;
  std::thread loop;
  Error err;
  std::shared_ptr<network::Conn> tunnel;

  Session(std::shared_ptr<network::TCPConnectionHandlerEx> handler, std::shared_ptr<auth::Authenticator> users,
          HandshakeOptions options = {}) {
    auto [a, b] = *socket::StreamPair();
    client = a;
    server = b;
    // The thread starts in the constructor body, when err, though declared after loop, already
    // exists. It holds its own references to the handler and the users.
    loop = std::thread([this, handler, users, options] {
      bufio::BufferedReader reader(server);
      // A failed handshake closes the server end, which lets the client read up to the close;
      // after success the end stays open, as a tunnel may still use it.
      err = HandleConnectionEx(runtime::Background(), server, reader, users, handler, {}, nullptr, options);
      if (err) (void)server->Close();
    });
  }
  // ASSERT in a helper returns from the helper only: a failed write marks the test as failed, but
  // the caller goes on.
  void Send(const std::string& s) { ASSERT_FALSE(client->Write(io::AsBytes(s)).err); }
  // Closing the client first ends a read the loop may be blocked in; otherwise the join could
  // stall. Tests that joined already leave the thread not joinable, and joining it twice would
  // throw.
  ~Session() {
    (void)client->Close();
    if (loop.joinable()) loop.join();
  }
};

// Connection names Foo, so both must vanish on the way to the client, and the origin's Keep-Alive
// must give way to the proxy's own. Content-Length marks the end of "hi" without a close.
constexpr const char* kResponse =
    "HTTP/1.1 200 OK\r\nConnection: foo\r\nFoo: gone\r\nKeep-Alive: from-origin\r\nContent-Length: 2\r\n\r\nhi";

TEST(HttpProxy, ForwardKeepAlive) {
  auto handler = std::make_shared<ScriptedHandler>(kResponse);
  Session s(handler, nullptr);
  s.Send("GET http://example.com:80/a HTTP/1.1\r\nProxy-Connection: Keep-Alive \r\nAccept: */*\r\n\r\n");
  std::string resp = ReadSome(*s.client, 1);
  // Head and body may arrive in separate reads, so reading goes on until "hi" shows up, at most 50
  // more times.
  for (int i = 0; i < 50 && resp.find("hi") == std::string::npos; ++i) resp += ReadSome(*s.client, 1);
  EXPECT_EQ(resp,
            "HTTP/1.1 200 OK\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: timeout=4\r\n"
            "Content-Length: 2\r\n\r\nhi");
  // The next request on the same connection is served too, and an origin-form
  // one gets 400 with the connection still open.
  s.Send("GET /x HTTP/1.1\r\nHost: example.com\r\n\r\n");
  std::string bad = ReadSome(*s.client, 1);
  EXPECT_EQ(bad, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  s.Send("GET http://example.com:8080/b HTTP/1.1\r\nHost: other.test\r\nProxy-Connection: keep-alive\r\n\r\n");
  std::string second = ReadSome(*s.client, 1);
  for (int i = 0; i < 50 && second.find("hi") == std::string::npos; ++i) second += ReadSome(*s.client, 1);
  EXPECT_NE(second.find("hi"), std::string::npos);
  auto reqs = handler->Requests();
  // Two, not three: the request answered with 400 never reached the handler.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "GET /a HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  // A differing Host field wins as the host sent on; the dial keeps the target.
  EXPECT_EQ(reqs[1].substr(0, 35), "GET /b HTTP/1.1\r\nHost: other.test\r\n");
  EXPECT_EQ(handler->Destinations(), (std::vector<std::string>{"example.com:80", "example.com:8080"}));
}

// An HTTP/1.0 client gets Connection: close even though it asked for keep-alive.
TEST(HttpProxy, ForwardHttp10Closes) {
  auto handler = std::make_shared<ScriptedHandler>("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  Session s(handler, nullptr);
  s.Send("GET http://example.com/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n");
  std::string resp = ReadSome(*s.client, 1 << 20);
  EXPECT_EQ(resp, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi");
  // The request goes on as HTTP/1.1, whatever the client spoke.
  ASSERT_EQ(handler->Requests().size(), 1u);
  EXPECT_EQ(handler->Requests()[0], "GET / HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
  s.loop.join();
  EXPECT_TRUE(s.err.Text().rfind("read http request: ", 0) == 0) << s.err.String();
}

// An empty script makes the handler refuse with ECONNREFUSED, which the client sees as 502 and the
// loop's error names first.
TEST(HttpProxy, ForwardRefused) {
  auto handler = std::make_shared<ScriptedHandler>("");
  Session s(handler, nullptr);
  s.Send("GET http://example.com/ HTTP/1.1\r\n\r\n");
  std::string resp = ReadSome(*s.client, 1);
  EXPECT_EQ(resp, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  s.loop.join();
  EXPECT_TRUE(s.err.Text().rfind("connection refused | ", 0) == 0) << s.err.String();
}

// A destination that holds the stream and never answers.
class SilentHandler : public network::TCPConnectionHandlerEx {
 public:
  // Keeping a reference lets the stream outlive the call, while nothing is ever written to it and
  // the close handler is not called.
  void NewConnectionEx(const runtime::Context&, std::shared_ptr<network::Conn> conn, const Socksaddr&,
                       const Socksaddr&, network::CloseHandler) override {
    std::lock_guard lock(mu_);
    held_.push_back(conn);
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<network::Conn>> held_;
};

// Short limits turn each stall into a quick failure; joining the loop without closing the client
// shows that the limit itself ended the wait.
TEST(HttpProxy, TimeLimits) {
  HandshakeOptions quick;
  quick.read_timeout = std::chrono::milliseconds(50);
  quick.exchange_timeout = std::chrono::milliseconds(50);
  {
    // A client that never finishes its head.
    auto handler = std::make_shared<SilentHandler>();
    Session s(handler, nullptr, quick);
    s.Send("GET http://example.com/ HTTP/1.1\r\n");
    s.loop.join();
    EXPECT_EQ(s.err.Text(), "read http request: i/o timeout");
  }
  {
    // The first head has the handshake's limit, however long the idle one.
    HandshakeOptions first;
    // With an hour for the idle limit, the 50 ms handshake limit has to be what ends this read in
    // time for the test.
    first.read_timeout = std::chrono::hours(1);
    first.handshake_timeout = std::chrono::milliseconds(50);
    auto handler = std::make_shared<SilentHandler>();
    Session s(handler, nullptr, first);
    s.Send("GET http://exa");
    s.loop.join();
    EXPECT_EQ(s.err.Text(), "read http request: i/o timeout");
  }
  {
    // A destination that never answers.
    auto handler = std::make_shared<SilentHandler>();
    Session s(handler, nullptr, quick);
    s.Send("GET http://example.com/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadSome(*s.client, 1), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    s.loop.join();
    EXPECT_NE(s.err.Text().find("timeout"), std::string::npos) << s.err.String();
  }
}

// A forwarded request reaches the handler from a task of its own, which may
// outlast the request loop: the task shares the handler, so a caller that
// lets go of it when the loop returns leaves no dangling handler behind.
TEST(HttpProxy, HandlerSharedWithForwardTasks) {
  class Gated : public network::TCPConnectionHandlerEx {
   public:
    void NewConnectionEx(const runtime::Context&, std::shared_ptr<network::Conn> conn, const Socksaddr&,
                         const Socksaddr&, network::CloseHandler on_close) override {
      // Blocks past the 50 ms exchange limit until the test fires the gate, so the call is still
      // running when the loop has returned.
      gate.Wait();
      (void)conn->Close();
      if (on_close) on_close(Error());
    }
    runtime::Signal gate;
  };
  HandshakeOptions quick;
  quick.exchange_timeout = std::chrono::milliseconds(50);
  auto handler = std::make_shared<Gated>();
  std::weak_ptr<Gated> weak = handler;
  {
    // Leaving this block joins the loop thread and frees the Session, so afterwards `handler` and
    // the forward task are what can still hold the object.
    Session s(handler, nullptr, quick);
    s.Send("GET http://example.com/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadSome(*s.client, 1), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    s.loop.join();
  }
  // The raw pointer is usable while the task's reference keeps the object alive, which the ASSERT
  // below confirms. After Fire() the object may vanish at any moment.
  Gated* raw = handler.get();
  handler.reset();
  ASSERT_FALSE(weak.expired());  // the forward task still runs its call
  raw->gate.Fire();
  // Polls for up to 5 s (500 times 10 ms), as the task drops its reference in its own time.
  for (int i = 0; i < 500 && !weak.expired(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
}

// A CONNECT target without a port dials port 80, the reply repeats the client's HTTP version, and
// a bracketed IPv6 address keeps its brackets.
TEST(HttpProxy, ConnectTunnels) {
  struct Case {
    std::string request;
    std::string reply;
    std::string destination;
  } cases[] = {
      {"CONNECT example.com HTTP/1.1\r\n\r\nearly", "HTTP/1.1 200 Connection established\r\n\r\n", "example.com:80"},
      {"CONNECT [2001:db8::1]:443 HTTP/1.0\r\n\r\nearly", "HTTP/1.0 200 Connection established\r\n\r\n",
       "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    class Tunnel : public network::TCPConnectionHandlerEx {
     public:
      // Keeps the stream so that it outlives the loop. The fields have no lock, so the test reads
      // them only after joining the loop.
      void NewConnectionEx(const runtime::Context&, std::shared_ptr<network::Conn> conn, const Socksaddr&,
                           const Socksaddr& destination, network::CloseHandler) override {
        dst = destination.String();
        stream = conn;
      }
      std::string dst;
      std::shared_ptr<network::Conn> stream;
    };
    auto handler = std::make_shared<Tunnel>();
    Session s(handler, nullptr);
    s.Send(c.request);
    s.loop.join();
    EXPECT_FALSE(s.err);
    EXPECT_EQ(ReadSome(*s.client, c.reply.size()), c.reply);
    EXPECT_EQ(handler->dst, c.destination);
    ASSERT_TRUE(handler->stream);
    // Bytes behind the head reach the destination first.
    EXPECT_EQ(ReadSome(*handler->stream, 5), "early");
  }
}

// The three refused requests get the same 407, whatever was wrong, while err names the reason. The
// later parts check that credentials count for one request only and that the scheme name is
// matched in any case.
TEST(HttpProxy, Authentication) {
  auto users = auth::NewAuthenticator({{"user", "pass"}, {"u>?", "?>"}});
  struct Case {
    std::string field;
    std::string err;
  } cases[] = {
      {"", "http: authentication failed, no Proxy-Authorization header"},
      {"Proxy-Authorization: Bearer abc\r\n", "http: authentication failed, unusable Proxy-Authorization header"},
      {"Proxy-Authorization: Basic dXNlcjp3cm9uZw==\r\n", "http: authentication failed, username=user"},
  };
  for (const auto& c : cases) {
    auto handler = std::make_shared<ScriptedHandler>(kResponse);
    Session s(handler, users);
    s.Send("GET http://example.com/ HTTP/1.1\r\n" + c.field + "\r\n");
    EXPECT_EQ(ReadSome(*s.client, 1 << 20),
              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"velkor\" "
              "charset=\"UTF-8\"\r\nContent-Length: 0\r\n\r\n");
    s.loop.join();
    EXPECT_EQ(s.err.Text(), c.err);
    // The third token decodes to user:wrong; the password must not show up in the error.
    EXPECT_EQ(s.err.Text().find("wrong"), std::string::npos);
  }
  // Good credentials, with "+" and "/" in their base64 form, on every request.
  auto handler = std::make_shared<ScriptedHandler>(kResponse);
  Session s(handler, users);
  s.Send("GET http://example.com/ HTTP/1.1\r\nProxy-Authorization: Basic dT4/Oj8+\r\nProxy-Connection: keep-alive\r\n\r\n");
  std::string first = ReadSome(*s.client, 1);
  for (int i = 0; i < 50 && first.find("hi") == std::string::npos; ++i) first += ReadSome(*s.client, 1);
  EXPECT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK");
  s.Send("GET http://example.com/ HTTP/1.1\r\n\r\n");
  // Same connection, no credentials this time: those of the first request must not carry over.
  EXPECT_EQ(ReadSome(*s.client, 1 << 20).substr(0, 12), "HTTP/1.1 407");
  EXPECT_EQ(handler->Users(), std::vector<std::string>{"u>?"});

  // The scheme name in any letter case, with extra blanks before the token.
  for (const char* scheme : {"basic ", "BASIC ", "bAsIc   "}) {
    SCOPED_TRACE(scheme);
    auto h = std::make_shared<ScriptedHandler>(kResponse);
    Session any(h, users);
    any.Send(std::string("GET http://example.com/ HTTP/1.1\r\nProxy-Authorization: ") + scheme + "dXNlcjpwYXNz\r\n\r\n");
    EXPECT_EQ(ReadSome(*any.client, 1 << 20).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(h->Users(), std::vector<std::string>{"user"});
  }
}

// An upgrade keeps its Connection and Upgrade fields in both directions, loses Proxy-Authorization
// on the way out, and the bytes behind the 101 head ("frames") pass unchanged.
TEST(HttpProxy, UpgradeRelay) {
  auto handler = std::make_shared<ScriptedHandler>("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nframes");
  Session s(handler, auth::NewAuthenticator({{"user", "pass"}}));
  s.Send("GET http://ws.test/chat HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\nConnection: Upgrade\r\n"
         "Upgrade: websocket\r\n\r\n");
  std::string got = ReadSome(*s.client, 1 << 20);
  EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nframes");
  (void)s.client->Close();
  s.loop.join();
  auto reqs = handler->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], "GET /chat HTTP/1.1\r\nHost: ws.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(handler->Destinations(), std::vector<std::string>{"ws.test:80"});

  // keep-alive and Upgrade together is a plain request without its Upgrade field.
  auto plain = std::make_shared<ScriptedHandler>("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Session p(plain, nullptr);
  p.Send("GET http://ws.test/ HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(ReadSome(*p.client, 1 << 20).substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_EQ(plain->Requests().size(), 1u);
  EXPECT_EQ(plain->Requests()[0].find("Upgrade"), std::string::npos);
}

// A chunked upgrade request names its coding once, and its body goes on
// re-chunked.
TEST(HttpProxy, UpgradeWithChunkedBodyNamesItsCodingOnce) {
  class Capture : public network::TCPConnectionHandlerEx {
   public:
    void NewConnectionEx(const runtime::Context&, std::shared_ptr<network::Conn> conn, const Socksaddr&,
                         const Socksaddr&, network::CloseHandler on_close) override {
      std::string got;
      uint8_t b;
      // The last chunk and the blank line behind it mark the end of the request; reading on would
      // block, since the client sends nothing more. The count is a backstop.
      for (int i = 0; i < 4096 && got.find("0\r\n\r\n") == std::string::npos; ++i) {
        if (conn->Read(io::Bytes(&b, 1)).err) break;
        got.push_back(static_cast<char>(b));
      }
      {
        std::lock_guard lock(mu);
        request = got;
      }
      (void)conn->Write(io::AsBytes(std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n")));
      (void)conn->Close();
      if (on_close) on_close(Error());
    }
    std::mutex mu;
    std::string request;
  };
  auto handler = std::make_shared<Capture>();
  Session s(handler, nullptr);
  s.Send("POST http://ws.test/up HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\nTransfer-Encoding: chunked\r\n\r\n"
         "4\r\nWiki\r\n0\r\n\r\n");
  EXPECT_EQ(ReadSome(*s.client, 1 << 20), "HTTP/1.1 101 Switching Protocols\r\n\r\n");
  (void)s.client->Close();
  s.loop.join();
  std::lock_guard lock(handler->mu);
  EXPECT_EQ(handler->request,
            "POST /up HTTP/1.1\r\nHost: ws.test\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n"
            "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n");
}

// Refused destinations get 403 whatever the request's kind, and nothing is
// routed.
TEST(HttpProxy, RefusedDestinations) {
  HandshakeOptions options;
  // Matches the name alone, so port 22 and the default port 80 are refused alike.
  options.refuse_destination = [](const Socksaddr& d) { return d.Fqdn == "inside.test"; };
  const std::string heads[] = {
      "CONNECT inside.test:22 HTTP/1.1\r\n\r\n",
      "GET http://inside.test/ HTTP/1.1\r\n\r\n",
      "GET http://inside.test/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    auto handler = std::make_shared<ScriptedHandler>(kResponse);
    Session s(handler, nullptr, options);
    s.Send(head);
    EXPECT_EQ(ReadSome(*s.client, 1 << 20), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    s.loop.join();
    // Only the CONNECT head starts with 'C' and gives port 22; the two GET targets have no port
    // and fall back to 80.
    EXPECT_EQ(s.err.Text(), "http: destination not allowed: inside.test:" + std::string(head[0] == 'C' ? "22" : "80"));
    EXPECT_TRUE(handler->Destinations().empty());
  }
  // Others pass.
  auto handler = std::make_shared<ScriptedHandler>(kResponse);
  Session s(handler, nullptr, options);
  s.Send("GET http://outside.test/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadSome(*s.client, 1).substr(0, 15), "HTTP/1.1 200 OK");
}

// A forwarded request or upgrade whose task cannot start gets 502; the
// process goes on.
TEST(HttpProxy, TaskThatCannotStartIsABadGateway) {
  const std::pair<const char*, std::string> cases[] = {
      {"http-forward", "GET http://example.com/ HTTP/1.1\r\n\r\n"},
      {"http-upgrade", "GET http://ws.test/ HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
  };
  for (const auto& [task, head] : cases) {
    SCOPED_TRACE(task);
    std::string name = task;
    // Makes the start of the named task fail with EAGAIN and lets others start. The lambda owns
    // its copy of the name.
    runtime::SetStartFaultForTesting([name](const runtime::TaskOptions& o) { return o.name == name ? EAGAIN : 0; });
    auto handler = std::make_shared<ScriptedHandler>(kResponse);
    Session s(handler, nullptr);
    s.Send(head);
    EXPECT_EQ(ReadSome(*s.client, 1 << 20), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    s.loop.join();
    // Taken out after the join, when this loop can start no more tasks, and before the next case
    // installs its own.
    runtime::SetStartFaultForTesting(nullptr);
    EXPECT_NE(s.err.Text().find("create task: "), std::string::npos) << s.err.String();
    EXPECT_TRUE(handler->Destinations().empty());
  }
}

}  // namespace
}  // namespace velkor::common::httpproxy
