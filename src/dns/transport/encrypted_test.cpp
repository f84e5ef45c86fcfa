// The TLS and HTTPS transports against scripted servers on loopback: our own
// TLS server, speaking the DNS framing, HTTP/1.1 or HTTP/2 (nghttp2's server
// session).
#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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

const tls::CertificatePEM& ServerCert() {
  static tls::CertificatePEM pem =
      tls::GenerateCertificate(nullptr, nullptr, nullptr, "dns.test", runtime::SystemClock().Wall() + std::chrono::hours(1))
          .Value();
  return pem;
}

runtime::Context Within(std::chrono::milliseconds d) { return runtime::WithTimeout(runtime::Background(), d).first; }

Msg AnswerA(const Msg& q, const char* ip) { return Answer(q, {NewA(q.Question[0].Name, 60, IP(ip))}); }

// Our TLS server on loopback: every accepted connection is handshaken and
// handed to the handler on a thread of its own.
class TLSPeer {
 public:
  using Handler = std::function<void(const std::shared_ptr<common::tls::Conn>&)>;
  TLSPeer(std::vector<std::string> alpn, Handler handler) : handler_(std::move(handler)) {
    option::InboundTLSOptions o;
    o.Enabled = true;
    o.Certificate = PEMLines(ServerCert().certificate);
    o.Key = PEMLines(ServerCert().key);
    o.ALPN = alpn;
    config_ = tls::NewSTDServer(runtime::Background(), nullptr, o).Value();
    listener_ = common::socket::ListenTCP(Address::Loopback4(0)).Value();
    accept_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn.Ok()) return;
        accepts++;
        std::lock_guard lock(mu_);
        raw_.push_back(*conn);
        threads_.emplace_back([this, raw = *conn] {
          auto tls = tls::ServerHandshake(runtime::Background(), raw, *config_);
          if (!tls.Ok()) return;
          {
            std::lock_guard lock(mu_);
            protocols.push_back((*tls)->ConnectionState().NegotiatedProtocol);
          }
          handler_(*tls);
          (void)(*tls)->Close();
        });
      }
    });
  }
  ~TLSPeer() {
    (void)listener_->Close();
    accept_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (const auto& c : raw_) (void)c->Close();
      threads.swap(threads_);
    }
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
  Msg answer;
};

struct DoTServer {
  using Script = std::function<Reaction(const Msg& query, int connection_queries)>;
  explicit DoTServer(Script script)
      : peer({}, [this, script](const std::shared_ptr<common::tls::Conn>& conn) {
          for (int n = 1;; n++) {
            auto q = ReadMessage(*conn);
            if (!q.Ok()) return;
            {
              std::lock_guard lock(mu);
              ids.push_back(q->Hdr.Id);
            }
            Reaction r = script(*q, n);
            if (r.kind == Reaction::kHangUp) return;
            if (r.kind == Reaction::kSilent) continue;
            if (WriteMessage(*conn, r.answer.Hdr.Id, r.answer)) return;
          }
        }) {}
  std::vector<uint16_t> Ids() {
    std::lock_guard lock(mu);
    return ids;
  }
  std::mutex mu;
  std::vector<uint16_t> ids;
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
  EXPECT_EQ(server.Ids(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(t->Idle(), 1u);
  // Close drops the pool; the transport goes on with a new connection.
  ASSERT_FALSE(t->Close());
  EXPECT_EQ(t->Idle(), 0u);
  auto again = t->Exchange(Within(std::chrono::seconds(5)), Query("a.test", message::TypeA));
  ASSERT_TRUE(again.Ok()) << again.Err().Text();
  EXPECT_EQ(server.peer.accepts.load(), 2);
}

TEST(TLSTransport, ConnectionClosedByServerIsReplacedWithinTheExchange) {
  // One answer per connection, then the server hangs up.
  DoTServer server([](const Msg& q, int n) {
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
  int arrived = 0;
  DoTServer server([&](const Msg& q, int) {
    std::unique_lock lock(mu);
    arrived++;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 2; });
    return Reaction{Reaction::kAnswer, AnswerA(q, "192.0.2.3")};
  });
  auto t = NewDoT(server.peer.Port());
  Result<Msg> one = common::exceptions::New("unset"), two = common::exceptions::New("unset");
  std::thread a([&] { one = t->Exchange(Within(std::chrono::seconds(5)), Query("c.test", message::TypeA)); });
  std::thread b([&] { two = t->Exchange(Within(std::chrono::seconds(5)), Query("c.test", message::TypeA)); });
  a.join();
  b.join();
  ASSERT_TRUE(one.Ok()) << one.Err().Text();
  ASSERT_TRUE(two.Ok()) << two.Err().Text();
  EXPECT_EQ(server.peer.accepts.load(), 2);
  EXPECT_EQ(t->Idle(), 2u);
}

TEST(TLSTransport, AnswerToAnotherQueryFailsAndClosesTheConnection) {
  struct Case {
    const char* name;
    std::function<void(Msg&)> spoil;
  };
  for (const auto& c : {Case{"other ID", [](Msg& m) { m.Hdr.Id ^= 0x100; }},
                        Case{"other name", [](Msg& m) { m.Question[0].Name = "evil.test."; }},
                        Case{"other type", [](Msg& m) { m.Question[0].Qtype = message::TypeAAAA; }},
                        Case{"not a response", [](Msg& m) { m.Hdr.Response = false; }}}) {
    SCOPED_TRACE(c.name);
    DoTServer server([&](const Msg& q, int n) {
      Msg answer = AnswerA(q, "192.0.2.4");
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
  EXPECT_EQ(t->Idle(), 0u);
  // A cancelled exchange ends too, and leaves nothing in the pool.
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  auto c = t->Exchange(ctx, Query("e.test", message::TypeA));
  canceller.join();
  EXPECT_FALSE(c.Ok());
  EXPECT_EQ(t->Idle(), 0u);
}

TEST(TLSTransport, Construction) {
  auto none = ClientOptions<option::RemoteTLSDNSServerOptions>(0);
  none.Server.clear();
  EXPECT_EQ(NewTLS(runtime::Background(), nullptr, "x", none).Err().Text(), "invalid server address: :853");
  auto bad_tls = ClientOptions<option::RemoteTLSDNSServerOptions>(0);
  bad_tls.TLS->MinVersion = "0.9";
  EXPECT_FALSE(NewTLS(runtime::Background(), nullptr, "x", bad_tls).Ok());
  auto t = NewTLS(runtime::Background(), nullptr, "x", ClientOptions<option::RemoteTLSDNSServerOptions>(0));
  ASSERT_TRUE(t.Ok());
  EXPECT_EQ((*t)->Type(), "tls");
}

}  // namespace
}  // namespace velkor::dns::transport::encrypted_test
