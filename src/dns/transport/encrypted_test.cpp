// The TLS and HTTPS transports against scripted servers on loopback: our own
// TLS server, speaking the DNS framing, HTTP/1.1 or HTTP/2 (nghttp2's server
// session).
#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "common/bufio/buffered_reader.h"
#include "common/httpproxy/message.h"
#include "common/socket/socket.h"
#include "dns/dns_testing.h"
#include "dns/message_util.h"
#include "dns/transport/https.h"
#include "dns/transport/tls.h"
#include "service/registry.h"
#include "tls/tls.h"

namespace velkor::dns::transport::encrypted_test {
namespace {

using namespace dns::testing;
using common::socket::Address;
using message::NewA;
namespace io = common::io;

// A final newline adds no empty last line: "a\nb\n" gives {"a", "b"}, and empty text gives no
// lines. When the last line has no newline, start ends up one past the size, which ends the loop.
std::vector<std::string> PEMLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The function-local static generates the pair on the first call and hands out the same one
// afterwards. Servers present this certificate and ClientOptions gives it to the clients, so both
// sides have to take it from here for the handshake to verify.
const tls::CertificatePEM& ServerCert() {
  static tls::CertificatePEM pem =
      tls::GenerateCertificate(nullptr, nullptr, nullptr, "dns.test", runtime::SystemClock().Wall() + std::chrono::hours(1))
          .Value();
  return pem;
}

runtime::Context Within(std::chrono::milliseconds d) { return runtime::WithTimeout(runtime::Background(), d).first; }

// Copies the name from the first question, so the query must carry at least one.
Msg AnswerA(const Msg& q, const char* ip) { return Answer(q, {NewA(q.Question[0].Name, 60, IP(ip))}); }

// Our TLS server on loopback: every accepted connection is handshaken and
// handed to the handler on a thread of its own.
class TLSPeer {
 public:
  using Handler = std::function<void(const std::shared_ptr<common::tls::Conn>&)>;
  // Handshakes and handlers of different connections run at the same time, so state that a handler
  // shares needs a lock of its own. Port 0 lets the system pick a free port, which Port() reports.
  TLSPeer(std::vector<std::string> alpn, Handler handler) : handler_(std::move(handler)) {
    option::InboundTLSOptions o;
    o.Enabled = true;
    o.Certificate = PEMLines(ServerCert().certificate);
    o.Key = PEMLines(ServerCert().key);
    o.ALPN = alpn;
    config_ = tls::NewSTDServer(runtime::Background(), nullptr, o).Value();
    listener_ = common::socket::ListenTCP(Address::Loopback4(0)).Value();
    // Started last, because the thread uses the listener and the config set just above.
    accept_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        // Accept fails once the destructor has closed the listener; that is how this thread ends.
        if (!conn.Ok()) return;
        // Counted before the handshake, so a connection whose handshake fails still counts.
        accepts++;
        std::lock_guard lock(mu_);
        raw_.push_back(*conn);
        // The lambda copies the shared pointer, so the connection outlives this turn of the accept
        // loop.
        threads_.emplace_back([this, raw = *conn] {
          auto tls = tls::ServerHandshake(runtime::Background(), raw, *config_);
          if (!tls.Ok()) return;
          {
            // The lock covers the push alone. Held across the handler, it would block the accept
            // loop and the other connections for as long as this one is served.
            std::lock_guard lock(mu_);
            protocols.push_back((*tls)->ConnectionState().NegotiatedProtocol);
          }
          handler_(*tls);
          (void)(*tls)->Close();
        });
      }
    });
  }
  // The order matters. Closing the listener ends the accept thread, and joining it means that no
  // connection or thread is added afterwards. Closing the raw connections then wakes handlers
  // blocked in a read, so that their threads can be joined.
  ~TLSPeer() {
    (void)listener_->Close();
    accept_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (const auto& c : raw_) (void)c->Close();
      threads.swap(threads_);
    }
    // Joined outside the lock: a thread just past its handshake still needs mu_ to record its
    // protocol.
    for (auto& t : threads) t.join();
  }
  uint16_t Port() const { return listener_->LocalAddress().Port(); }

  std::atomic<int> accepts{0};
  std::mutex mu_;
  std::vector<std::string> protocols;

 private:
  Handler handler_;
  std::shared_ptr<common::tls::ServerConfig> config_;
  std::shared_ptr<common::socket::TCPListener> listener_;
  std::thread accept_;
  // Raw connections are kept, not the TLS ones, so the destructor can also end a thread that is
  // still in its handshake.
  std::vector<std::shared_ptr<common::socket::StreamConn>> raw_;
  std::vector<std::thread> threads_;
};

template <class O>
O ClientOptions(uint16_t port) {
  O o;
  o.Server = "127.0.0.1";
  o.ServerPort = port;
  o.TLS = std::make_shared<option::OutboundTLSOptions>();
  o.TLS->ServerName = "dns.test";
  o.TLS->Certificate = PEMLines(ServerCert().certificate);
  return o;
}

// Cast to the concrete type because the tests also look at the pool through Idle().
std::shared_ptr<TLSTransport> NewDoT(uint16_t port) {
  auto t = NewTLS(runtime::Background(), nullptr, "dot", ClientOptions<option::RemoteTLSDNSServerOptions>(port));
  EXPECT_TRUE(t.Ok()) << t.Err().Text();
  return std::dynamic_pointer_cast<TLSTransport>(*t);
}

// ---- DNS over TLS ----

// What a DNS-over-TLS server does with one query: answer (possibly a
// wrong one), stay silent, or hang up.
struct Reaction {
  enum Kind { kAnswer, kSilent, kHangUp } kind = kAnswer;
  // Read only for kAnswer; the other kinds leave it empty.
  Msg answer;
};

struct DoTServer {
  using Script = std::function<Reaction(const Msg& query, int connection_queries)>;
  // The script runs on the connection's thread, so scripts for two connections can overlap. Its
  // second argument counts the queries of that connection alone, starting at 1.
  explicit DoTServer(Script script)
      : peer({}, [this, script](const std::shared_ptr<common::tls::Conn>& conn) {
          // Silent queries count too, since continue still passes through n++.
          for (int n = 1;; n++) {
            auto q = ReadMessage(*conn);
            if (!q.Ok()) return;
            {
              std::lock_guard lock(mu);
              // Recorded before the script decides, so the list also holds queries that get no
              // answer.
              ids.push_back(q->Hdr.Id);
            }
            Reaction r = script(*q, n);
            // Returning from the handler makes TLSPeer close the connection, which is the hang-up
            // the client sees.
            if (r.kind == Reaction::kHangUp) return;
            if (r.kind == Reaction::kSilent) continue;
            // The ID is taken from the answer and not from the query, so a script that changes it
            // really sends the wrong ID. A true result is an error and ends the connection.
            if (WriteMessage(*conn, r.answer.Hdr.Id, r.answer)) return;
          }
        }) {}
  std::vector<uint16_t> Ids() {
    std::lock_guard lock(mu);
    return ids;
  }
  std::mutex mu;
  std::vector<uint16_t> ids;
  // Must stay the last member. Its constructor starts threads that use mu and ids, so those have
  // to exist first; on destruction it goes first and joins the threads while both are still there.
  TLSPeer peer;
};

TEST(TLSTransport, SequentialQueriesShareOneConnection) {
  DoTServer server([](const Msg& q, int) { return Reaction{Reaction::kAnswer, AnswerA(q, "192.0.2.1")}; });
  auto t = NewDoT(server.peer.Port());
  for (int i = 0; i < 3; i++) {
    auto r = t->Exchange(Within(std::chrono::seconds(5)), Query("a.test", message::TypeA, 777));
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(MessageToAddresses(*r), std::vector<common::netip::Addr>{IP("192.0.2.1")});
  }
  EXPECT_EQ(server.peer.accepts.load(), 1);
  // The caller's ID 777 never reaches the wire: the transport numbers the queries on the
  // connection itself.
  EXPECT_EQ(server.Ids(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(t->Idle(), 1u);
  // Close drops the pool; the transport goes on with a new connection.
  ASSERT_FALSE(t->Close());
  EXPECT_EQ(t->Idle(), 0u);
  auto again = t->Exchange(Within(std::chrono::seconds(5)), Query("a.test", message::TypeA));
  ASSERT_TRUE(again.Ok()) << again.Err().Text();
  // The second accept shows that the pooled connection was really gone after Close.
  EXPECT_EQ(server.peer.accepts.load(), 2);
}

TEST(TLSTransport, ConnectionClosedByServerIsReplacedWithinTheExchange) {
  // One answer per connection, then the server hangs up.
  DoTServer server([](const Msg& q, int n) {
    // The first exchange leaves its connection in the pool. The second is sent there as query 2,
    // meets the hang-up and is repeated on a new connection, where it is query 1 again. The third
    // goes the same way, which makes three accepts for three exchanges.
    return n == 1 ? Reaction{Reaction::kAnswer, AnswerA(q, "192.0.2.2")} : Reaction{Reaction::kHangUp, {}};
  });
  auto t = NewDoT(server.peer.Port());
  for (int i = 0; i < 3; i++) {
    auto r = t->Exchange(Within(std::chrono::seconds(5)), Query("b.test", message::TypeA));
    ASSERT_TRUE(r.Ok()) << i << ": " << r.Err().Text();
  }
  EXPECT_EQ(server.peer.accepts.load(), 3);
  EXPECT_EQ(t->Idle(), 1u);
}

TEST(TLSTransport, ConcurrentQueriesOpenConnectionsOfTheirOwn) {
  // Neither query is answered before both arrived, so neither can wait
  // for the other's connection.
  std::mutex mu;
  std::condition_variable cv;
  // Declared before the server, as are mu and cv, because the script uses them by reference until
  // the server's destructor has joined its threads.
  int arrived = 0;
  DoTServer server([&](const Msg& q, int) {
    std::unique_lock lock(mu);
    arrived++;
    cv.notify_all();
    // Waiting releases mu, which lets the other connection's script in to raise arrived to 2. The
    // limit of five seconds keeps the server from blocking forever if the second query never
    // comes.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 2; });
    return Reaction{Reaction::kAnswer, AnswerA(q, "192.0.2.3")};
  });
  auto t = NewDoT(server.peer.Port());
  // Each thread writes only its own result, and both are read after the joins, so no lock is
  // needed.
  Result<Msg> one = common::exceptions::New("unset"), two = common::exceptions::New("unset");
  std::thread a([&] { one = t->Exchange(Within(std::chrono::seconds(5)), Query("c.test", message::TypeA)); });
  std::thread b([&] { two = t->Exchange(Within(std::chrono::seconds(5)), Query("c.test", message::TypeA)); });
  a.join();
  b.join();
  ASSERT_TRUE(one.Ok()) << one.Err().Text();
  ASSERT_TRUE(two.Ok()) << two.Err().Text();
  EXPECT_EQ(server.peer.accepts.load(), 2);
  // Both connections go back to the pool; having one idle already does not push the other out.
  EXPECT_EQ(t->Idle(), 2u);
}

TEST(TLSTransport, AnswerToAnotherQueryFailsAndClosesTheConnection) {
  struct Case {
    const char* name;
    std::function<void(Msg&)> spoil;
  };
  // Each case breaks one thing that ties an answer to its query. The XOR flips a single bit of the
  // ID, so the second query's ID 2 comes back as 258.
  for (const auto& c : {Case{"other ID", [](Msg& m) { m.Hdr.Id ^= 0x100; }},
                        Case{"other name", [](Msg& m) { m.Question[0].Name = "evil.test."; }},
                        Case{"other type", [](Msg& m) { m.Question[0].Qtype = message::TypeAAAA; }},
                        Case{"not a response", [](Msg& m) { m.Hdr.Response = false; }}}) {
    SCOPED_TRACE(c.name);
    DoTServer server([&](const Msg& q, int n) {
      Msg answer = AnswerA(q, "192.0.2.4");
      // Only the second answer on a connection is spoiled. The first exchange therefore succeeds
      // and pools the connection, and the mismatch arrives on a reused one, where a hang-up would
      // have led to a retry.
      if (n == 2) c.spoil(answer);
      return Reaction{Reaction::kAnswer, answer};
    });
    auto t = NewDoT(server.peer.Port());
    ASSERT_TRUE(t->Exchange(Within(std::chrono::seconds(5)), Query("d.test", message::TypeA)).Ok());
    auto bad = t->Exchange(Within(std::chrono::seconds(5)), Query("d.test", message::TypeA));
    ASSERT_FALSE(bad.Ok());
    EXPECT_EQ(bad.Err().Text(), "read response: answer does not match the query");
    EXPECT_EQ(t->Idle(), 0u);
    EXPECT_EQ(server.peer.accepts.load(), 1);  // not asked again elsewhere
    // The new connection starts counting at 1, so its answer is left intact.
    ASSERT_TRUE(t->Exchange(Within(std::chrono::seconds(5)), Query("d.test", message::TypeA)).Ok());
    EXPECT_EQ(server.peer.accepts.load(), 2);
  }
}

TEST(TLSTransport, SilentServerEndsTheExchangeAtTheDeadline) {
  DoTServer server([](const Msg&, int) { return Reaction{Reaction::kSilent, {}}; });
  auto t = NewDoT(server.peer.Port());
  auto r = t->Exchange(Within(std::chrono::milliseconds(300)), Query("e.test", message::TypeA));
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(common::exceptions::IsTimeout(r.Err())) << r.Err().Text();
  // A connection that still owes an answer must not be pooled, or a late reply could meet the next
  // query.
  EXPECT_EQ(t->Idle(), 0u);
  // A cancelled exchange ends too, and leaves nothing in the pool.
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // The cancel may come before the exchange starts or while it waits. Both must fail, so the test
  // checks only for failure and not for a certain error.
  std::thread canceller([cancel = cancel] { cancel(); });
  auto c = t->Exchange(ctx, Query("e.test", message::TypeA));
  canceller.join();
  EXPECT_FALSE(c.Ok());
  EXPECT_EQ(t->Idle(), 0u);
}

TEST(TLSTransport, Construction) {
  auto none = ClientOptions<option::RemoteTLSDNSServerOptions>(0);
  none.Server.clear();
  // The text shows that port 0 has already become the default 853 when the address is checked.
  EXPECT_EQ(NewTLS(runtime::Background(), nullptr, "x", none).Err().Text(), "invalid server address: :853");
  auto bad_tls = ClientOptions<option::RemoteTLSDNSServerOptions>(0);
  // A bad TLS setting has to fail at construction, not at the first exchange.
  bad_tls.TLS->MinVersion = "0.9";
  EXPECT_FALSE(NewTLS(runtime::Background(), nullptr, "x", bad_tls).Ok());
  auto t = NewTLS(runtime::Background(), nullptr, "x", ClientOptions<option::RemoteTLSDNSServerOptions>(0));
  ASSERT_TRUE(t.Ok());
  EXPECT_EQ((*t)->Type(), "tls");
}

// ---- DNS over HTTPS ----

// One request as the scripted server saw it; header names in lower case.
struct SeenRequest {
  std::string protocol;  // "h2" or "http/1.1"
  std::string method, path, authority;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;
  // Repeated fields are joined with commas in order of arrival, so a field sent twice shows up in
  // a comparison. Gives an empty string when the field is absent. The match is exact, so name must
  // be in lower case.
  std::string Header(const std::string& name) const {
    std::string out;
    for (const auto& [n, v] : headers) {
      if (n == name) out += (out.empty() ? "" : ",") + v;
    }
    return out;
  }
};

// What the server answers: status, extra fields, body; no content-length
// when length is false. A request without a reply is left waiting.
struct Reply {
  int status = 200;
  // Sent over HTTP/1.1 only; HTTP/2 has no reason phrase.
  std::string reason = "OK";
  std::string body;
  bool length = true;
  bool hold = false;
};

std::string ToText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A body that does not unpack becomes a 400, so a malformed query shows up in the test as a status
// error.
Reply DNSReply(const SeenRequest& r, const char* ip) {
  auto q = message::Unpack(r.body);
  if (!q.Ok()) return Reply{400, "Bad Request", ""};
  return Reply{200, "OK", ToText(AnswerA(*q, ip).Pack().Value())};
}

class DoHServer {
 public:
  using Script = std::function<Reply(const SeenRequest&)>;
  DoHServer(std::vector<std::string> alpn, Script script)
      : script_(std::move(script)), peer(std::move(alpn), [this](const std::shared_ptr<common::tls::Conn>& conn) {
          // Whatever the handshake agreed on other than h2, including no protocol at all, is
          // served as HTTP/1.1.
          if (conn->ConnectionState().NegotiatedProtocol == "h2") {
            ServeH2(conn);
          } else {
            ServeH1(conn);
          }
        }) {}

  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // The request is recorded before the script runs, so Seen() also lists requests that are held.
  // The lock is released first, since scripts may run on several connections at once.
  Reply Handle(SeenRequest r) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
    }
    return script_(r);
  }

  void ServeH1(const std::shared_ptr<common::tls::Conn>& conn) {
    auto reader = common::bufio::NewBufferedReader(conn);
    for (;;) {
      auto head = common::httpproxy::ReadRequest(*reader);
      if (!head.Ok()) return;
      SeenRequest r{"http/1.1", head->Method, head->Target, head->Host, {}, {}};
      for (const auto& [n, v] : head->Fields.Fields()) {
        std::string lower = n;
        // The cast to unsigned char is needed because tolower is undefined for negative char
        // values. Lower case makes the names comparable with those of HTTP/2.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        r.headers.emplace_back(lower, v);
      }
      class Collect final : public io::Writer {
       public:
        explicit Collect(std::vector<uint8_t>& out) : out_(out) {}
        io::IoResult Write(io::ConstBytes p) override {
          out_.insert(out_.end(), p.begin(), p.end());
          return {p.size(), {}};
        }
        std::vector<uint8_t>& out_;
      } body(r.body);
      // The body has to be read to its end even if the script ignores it; otherwise the next
      // ReadRequest would start in the middle of it.
      if (common::httpproxy::CopyBody(body, *reader, head->Body, false)) return;
      Reply reply = Handle(r);
      if (reply.hold) {
        // Blocks until the client closes the connection or sends more, so the client sees an open
        // connection without a reply. Returning at once would close it, and the client would get
        // an error instead of a timeout.
        uint8_t b[1];
        (void)conn->Read(b);
        return;
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
      out += reply.length ? "Content-Length: " + std::to_string(reply.body.size()) + "\r\n" : "Connection: close\r\n";
      out += "Content-Type: application/dns-message\r\n\r\n" + reply.body;
      if (io::WriteAll(*conn, {reinterpret_cast<const uint8_t*>(out.data()), out.size()}).err) return;
      if (!reply.length) return;  // the end of the stream ends the body
    }
  }

  // One per connection and used by that connection's thread alone, so it needs no lock. Both maps
  // are keyed by stream ID because requests on one connection can interleave.
  struct H2Session {
    DoHServer* server;
    nghttp2_session* session = nullptr;
    std::map<int32_t, SeenRequest> requests;
    std::map<int32_t, std::pair<std::string, size_t>> bodies;  // response bodies being sent
  };

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* s = static_cast<H2Session*>(user);
    if (f->hd.type == NGHTTP2_HEADERS) s->requests[f->hd.stream_id].protocol = "h2";
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& r = static_cast<H2Session*>(user)->requests[f->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") r.method = v;
    else if (n == ":path") r.path = v;
    else if (n == ":authority") r.authority = v;
    else if (n[0] != ':') r.headers.emplace_back(n, v);
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto& r = static_cast<H2Session*>(user)->requests[id];
    // A body can arrive in several chunks, hence the append.
    r.body.insert(r.body.end(), data, data + len);
    return 0;
  }
  // nghttp2 calls this until the EOF flag is set, and pos remembers how far the body has gone.
  // With a buffer of 16384 bytes, a body of 70000 takes four full calls and a fifth of 4464 bytes,
  // which sets the flag. An empty body sets it on the first call.
  static ssize_t SendBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto& [body, pos] = static_cast<H2Session*>(user)->bodies[id];
    size_t n = std::min(length, body.size() - pos);
    std::memcpy(buf, body.data() + pos, n);
    pos += n;
    if (pos == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int OnFrame(nghttp2_session* session, const nghttp2_frame* f, void* user) {
    auto* s = static_cast<H2Session*>(user);
    // END_STREAM marks the request as complete. It sits on the HEADERS frame when there is no body
    // and on the last DATA frame otherwise; other frames need no reply.
    if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    Reply reply = s->server->Handle(s->requests[f->hd.stream_id]);
    // Only this stream goes unanswered; the session keeps serving the others.
    if (reply.hold) return 0;
    std::string status = std::to_string(reply.status), length = std::to_string(reply.body.size());
    std::string type = "application/dns-message";
    // The numbers 7, 12 and, below, 14 are the lengths of the field names. With
    // NGHTTP2_NV_FLAG_NONE nghttp2 copies names and values, so these local strings may go away
    // after the submit.
    std::vector<nghttp2_nv> nva = {
        {(uint8_t*)":status", (uint8_t*)status.data(), 7, status.size(), NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)"content-type", (uint8_t*)type.data(), 12, type.size(), NGHTTP2_NV_FLAG_NONE}};
    if (reply.length) {
      nva.push_back({(uint8_t*)"content-length", (uint8_t*)length.data(), 14, length.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // Stored in the session because SendBody runs later, from the send loop in ServeH2, when reply
    // no longer exists.
    s->bodies[f->hd.stream_id] = {reply.body, 0};
    nghttp2_data_provider provider{};
    provider.read_callback = SendBody;
    (void)nghttp2_submit_response(session, f->hd.stream_id, nva.data(), nva.size(), &provider);
    return 0;
  }

  void ServeH2(const std::shared_ptr<common::tls::Conn>& conn) {
    H2Session s{this};
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    // The session keeps &s as the user pointer that the callbacks cast back, so s must outlive it.
    // The callbacks object is copied and can be deleted right after.
    nghttp2_session_server_new(&s.session, cb, &s);
    nghttp2_session_callbacks_del(cb);
    (void)nghttp2_submit_settings(s.session, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<uint8_t> buf(16384);
    for (;;) {
      const uint8_t* data;
      ssize_t n;
      bool failed = false;
      // Everything queued goes out before the blocking read: first our SETTINGS, later the
      // responses submitted by OnFrame. Reading first could leave both sides waiting. The data
      // pointer is valid only until the next call, so the bytes are written at once.
      while ((n = nghttp2_session_mem_send(s.session, &data)) > 0) {
        if (io::WriteAll(*conn, {data, static_cast<size_t>(n)}).err) failed = true;
      }
      if (failed || n < 0) break;
      auto got = conn->Read(buf);
      // Bytes are handed over before the error is looked at, since a read can return both.
      if (got.n > 0 && nghttp2_session_mem_recv(s.session, buf.data(), got.n) < 0) break;
      if (got.err) break;
    }
    nghttp2_session_del(s.session);
  }

  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  Script script_;

 public:
  // Declared after the fields its threads use, so it is built last and destroyed first, joining
  // those threads while the mutex, the list and the script still exist.
  TLSPeer peer;
};

// edit changes the options before the transport is built. Returns null when construction fails,
// after recording the failure.
std::shared_ptr<HTTPSTransport> NewDoH(uint16_t port, std::function<void(option::RemoteHTTPSDNSServerOptions&)> edit = {}) {
  auto o = ClientOptions<option::RemoteHTTPSDNSServerOptions>(port);
  if (edit) edit(o);
  auto t = NewHTTPS(runtime::Background(), nullptr, "doh", o);
  EXPECT_TRUE(t.Ok()) << t.Err().Text();
  return t.Ok() ? std::dynamic_pointer_cast<HTTPSTransport>(*t) : nullptr;
}

const std::vector<std::string> kH2Only = {"h2"}, kH1Only = {"http/1.1"};

TEST(HTTPSTransport, QueriesOverHTTP2AndTheHTTP1Fallback) {
  for (const auto* alpn : {&kH2Only, &kH1Only}) {
    SCOPED_TRACE((*alpn)[0]);
    DoHServer server(*alpn, [](const SeenRequest& r) { return DNSReply(r, "192.0.2.7"); });
    auto t = NewDoH(server.peer.Port(), [](auto& o) {
      o.Path = "/q";
      // The host field sets the host of the URL and of the request in place of the TLS server
      // name.
      o.Headers["host"] = {"doh.test"};
      // Overridden: the check below expects only the DNS media type, without this value joined to
      // it.
      o.Headers["accept"] = {"text/html"};
      o.Headers["x-extra"] = {"1"};
    });
    ASSERT_TRUE(t);
    EXPECT_EQ(t->URL(), "https://doh.test:" + std::to_string(server.peer.Port()) + "/q");
    for (int i = 0; i < 2; i++) {
      auto r = t->Exchange(Within(std::chrono::seconds(5)), Query("h.test", message::TypeA, 4242));
      ASSERT_TRUE(r.Ok()) << r.Err().Text();
      EXPECT_EQ(MessageToAddresses(*r), std::vector<common::netip::Addr>{IP("192.0.2.7")});
    }
    EXPECT_EQ(server.peer.accepts.load(), 1);
    ASSERT_EQ(server.peer.protocols, std::vector<std::string>{(*alpn)[0]});
    auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 2u);
    const SeenRequest& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/q");
    EXPECT_EQ(r.authority, "doh.test:" + std::to_string(server.peer.Port()));
    EXPECT_EQ(r.Header("content-type"), "application/dns-message");
    EXPECT_EQ(r.Header("accept"), "application/dns-message");
    EXPECT_EQ(r.Header("x-extra"), "1");
    // Over HTTP/2 the host travels as :authority alone, so no host field may appear. The
    // comparison is by address, which works because the loop walks pointers to these two lists.
    EXPECT_EQ(r.Header("host"), alpn == &kH1Only ? "doh.test:" + std::to_string(server.peer.Port()) : "");
    auto q = message::Unpack(r.body);
    ASSERT_TRUE(q.Ok());
    // The caller's 4242 is replaced by 0 in the request.
    EXPECT_EQ(q->Hdr.Id, 0);
    EXPECT_EQ(q->Question[0].Name, "h.test.");
  }
}

TEST(HTTPSTransport, StatusAndBodyFailures) {
  // Above the limit of 65535 bytes that the error text names.
  std::string big(70000, 'x');
  struct Case {
    const char* name;
    const std::vector<std::string>* alpn;
    Reply reply;
    std::string want;  // empty: the query succeeds
  };
  // The HTTP/2 redirect sends no reason, yet the same text is expected, so the client must supply
  // it from the code. Oversize bodies come in two forms: with a length the client can refuse them
  // by the header, without one only by counting what it reads. A want of "?" accepts any error
  // text.
  for (const auto& c : {
           Case{"h1 301", &kH1Only, Reply{301, "Moved Permanently", "moved"}, "unexpected status: 301 Moved Permanently"},
           Case{"h2 301", &kH2Only, Reply{301, "", "moved"}, "unexpected status: 301 Moved Permanently"},
           Case{"h1 no length", &kH1Only, Reply{200, "OK", "", false}, ""},
           Case{"h2 no length", &kH2Only, Reply{200, "OK", "", false}, ""},
           Case{"h1 announced oversize", &kH1Only, Reply{200, "OK", big}, "response body larger than 65535 bytes"},
           Case{"h2 announced oversize", &kH2Only, Reply{200, "OK", big}, "response body larger than 65535 bytes"},
           Case{"h1 unannounced oversize", &kH1Only, Reply{200, "OK", big, false}, "response body larger than 65535 bytes"},
           Case{"h2 unannounced oversize", &kH2Only, Reply{200, "OK", big, false}, "response body larger than 65535 bytes"},
           Case{"h1 not a message", &kH1Only, Reply{200, "OK", "garbage"}, "?"},
       }) {
    SCOPED_TRACE(c.name);
    DoHServer server(*c.alpn, [&](const SeenRequest& r) {
      Reply reply = c.reply;
      // An empty body in a case stands for a proper DNS answer, which can only be built once the
      // request is known.
      if (reply.body.empty()) reply.body = DNSReply(r, "192.0.2.8").body;
      return reply;
    });
    auto t = NewDoH(server.peer.Port());
    auto r = t->Exchange(Within(std::chrono::seconds(5)), Query("s.test", message::TypeA));
    if (c.want.empty()) {
      ASSERT_TRUE(r.Ok()) << r.Err().Text();
      EXPECT_EQ(MessageToAddresses(*r), std::vector<common::netip::Addr>{IP("192.0.2.8")});
    } else if (c.want == "?") {
      EXPECT_FALSE(r.Ok());
    } else {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.Err().Text(), c.want);
    }
    // A bad reply fails its own query but must not reset the client.
    EXPECT_EQ(t->Resets(), 0u);
  }
}

TEST(HTTPSTransport, TimedOutQueriesResetTheClientOnce) {
  for (const auto* alpn : {&kH2Only, &kH1Only}) {
    SCOPED_TRACE((*alpn)[0]);
    // Atomic because server threads read it while the test sets it. Declared before the server,
    // whose destructor joins those threads.
    std::atomic<bool> answer{false};
    DoHServer server(*alpn, [&](const SeenRequest& r) {
      if (!answer) return Reply{.hold = true};
      return DNSReply(r, "192.0.2.9");
    });
    auto t = NewDoH(server.peer.Port());
    Result<Msg> one = common::exceptions::New("unset"), two = common::exceptions::New("unset");
    std::thread a([&] { one = t->Exchange(Within(std::chrono::milliseconds(400)), Query("t.test", message::TypeA)); });
    std::thread b([&] { two = t->Exchange(Within(std::chrono::milliseconds(400)), Query("t.test", message::TypeA)); });
    a.join();
    b.join();
    ASSERT_FALSE(one.Ok());
    ASSERT_FALSE(two.Ok());
    EXPECT_TRUE(common::exceptions::IsTimeout(one.Err())) << one.Err().Text();
    // Two queries timed out on the same client, but only the first to report it may reset; a
    // second reset would throw away the replacement.
    EXPECT_EQ(t->Resets(), 1u);
    answer = true;
    // The number so far depends on the protocol, because two HTTP/2 queries can share a
    // connection. The check is therefore for exactly one more.
    int before = server.peer.accepts.load();
    auto r = t->Exchange(Within(std::chrono::seconds(5)), Query("t.test", message::TypeA));
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(server.peer.accepts.load(), before + 1);
    EXPECT_EQ(t->Resets(), 1u);
  }
}

TEST(HTTPSTransport, CloseThenExchange) {
  DoHServer server(kH2Only, [](const SeenRequest& r) { return DNSReply(r, "192.0.2.10"); });
  auto t = NewDoH(server.peer.Port());
  ASSERT_TRUE(t->Exchange(Within(std::chrono::seconds(5)), Query("c.test", message::TypeA)).Ok());
  ASSERT_FALSE(t->Close());
  auto r = t->Exchange(Within(std::chrono::seconds(5)), Query("c.test", message::TypeA));
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  // The query after Close succeeds, but over a connection of its own.
  EXPECT_EQ(server.peer.accepts.load(), 2);
}

// A dialer factory that builds plain dialers, so a domain server is accepted.
class PlainFactory final : public DialerFactory {
 public:
  Result<std::shared_ptr<common::network::Dialer>> NewWithOptions(const runtime::Context&, const option::DialerOptions&,
                                                                  bool, bool) override {
    return NewPlainDialer();
  }
};

TEST(HTTPSTransport, URLForms) {
  auto ctx = service::ContextWith<DialerFactory>(runtime::Background(), std::make_shared<PlainFactory>());
  struct Case {
    std::string server;
    uint16_t port;
    std::string server_name, host, path;
    std::string want;
  };
  // The cases fix the order of precedence: the Host header beats the TLS server name, which beats
  // the server address. Port 443 is left out of the URL, and port 0 counts as 443. An empty path
  // becomes /dns-query, and an IPv6 address is put in brackets.
  for (const auto& c : {Case{"dns.example", 8443, "", "", "", "https://dns.example:8443/dns-query"},
                        Case{"dns.example", 443, "", "", "", "https://dns.example/dns-query"},
                        Case{"dns.example", 0, "", "", "/p", "https://dns.example/p"},
                        Case{"192.0.2.1", 0, "name.example", "", "", "https://name.example/dns-query"},
                        Case{"192.0.2.1", 853, "name.example", "host.example", "", "https://host.example:853/dns-query"},
                        Case{"2001:db8::1", 8443, "", "", "", "https://[2001:db8::1]:8443/dns-query"}}) {
    option::RemoteHTTPSDNSServerOptions o;
    o.Server = c.server;
    o.ServerPort = c.port;
    o.Path = c.path;
    o.TLS = std::make_shared<option::OutboundTLSOptions>();
    o.TLS->ServerName = c.server_name;
    o.TLS->Insecure = true;
    if (!c.host.empty()) o.Headers["Host"] = {c.host};
    auto t = NewHTTPS(ctx, nullptr, "u", o);
    ASSERT_TRUE(t.Ok()) << c.want << ": " << t.Err().Text();
    auto* https = dynamic_cast<HTTPSTransport*>(t->get());
    EXPECT_EQ(https->URL(), c.want);
    // Host has gone into the URL and must not remain among the extra headers, whichever case is
    // being checked.
    for (const auto& [name, value] : https->Headers()) EXPECT_NE(name, "Host");
  }
  option::RemoteHTTPSDNSServerOptions bad;
  bad.Server = "192.0.2.1";
  // The space makes the URL invalid, which has to be reported at construction.
  bad.Path = "/a b";
  bad.TLS = std::make_shared<option::OutboundTLSOptions>();
  bad.TLS->Insecure = true;
  EXPECT_FALSE(NewHTTPS(ctx, nullptr, "u", bad).Ok());
}

}  // namespace
}  // namespace velkor::dns::transport::encrypted_test
