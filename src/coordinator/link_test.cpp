/*
 * Tests for the HTTP sync side of the coordinator link: how an endpoint string is split, how one
 * host's reply becomes an answer or an error, and in what order hosts are tried. SyncServer runs
 * one thread on a loopback port and hands out its canned replies in order, one per connection, so
 * the order of client calls in a test decides which reply each call sees. Requests read by that
 * thread are shared with the test under a mutex.
 */
#include "coordinator/link.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "data/records.h"
#include "tls/tls.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
namespace ex = common::exceptions;

TEST(LinkTest, Endpoints) {
  struct Case {
    std::string endpoint;
    bool local;
    std::string address;
    std::string host;
  } cases[] = {
      {"coord.example", false, "coord.example:443", "coord.example"},
      {"coord.example:8443", false, "coord.example:8443", "coord.example"},
      {"LocalHost", true, "LocalHost:80", "LocalHost"},
      {"localhost:9000", true, "localhost:9000", "localhost"},
      {"127.0.0.1:9000", true, "127.0.0.1:9000", "127.0.0.1"},
      {"[::1]:9000", true, "[::1]:9000", "::1"},
      {"[::1]", true, "[::1]:80", "::1"},
      {"10.0.0.1", false, "10.0.0.1:443", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalEndpoint(c.endpoint), c.local) << c.endpoint;
    EXPECT_EQ(EndpointAddress(c.endpoint), c.address) << c.endpoint;
    EXPECT_EQ(EndpointHost(c.endpoint), c.host) << c.endpoint;
  }
}

// A loopback server that answers each request with the next canned reply,
// over TLS (a certificate for "coord.test") or in the clear, and keeps the
// requests it read.
class SyncServer {
 public:
  // Port 0 lets the system pick a free port, and port stays 0 when listening fails, which the
  // tests check first. The replies, listener and TLS config are set before the thread starts, so
  // Serve reads them without the lock.
  SyncServer(bool secure, std::vector<std::string> replies) : replies_(std::move(replies)) {
    auto l = common::socket::ListenTCP(common::socket::Address::Loopback4(0));
    if (!l.Ok()) return;
    listener_ = *l;
    port = listener_->LocalAddress().Port();
    if (secure) {
      auto pem = tls::GenerateCertificate(nullptr, nullptr, {}, "coord.test",
                                          runtime::WallTime(std::chrono::system_clock::now() + 24h));
      if (!pem.Ok()) return;
      root = pem->certificate;
      option::InboundTLSOptions o;
      o.Enabled = true;
      o.Certificate = {pem->certificate};
      o.Key = {pem->key};
      auto cfg = tls::NewSTDServer(runtime::Background(), nullptr, o);
      if (!cfg.Ok()) return;
      config_ = *cfg;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  // The listener is closed before the join so that a Serve still waiting in Accept can end.
  // Joining first could wait forever when fewer requests came than there are replies.
  ~SyncServer() {
    if (listener_) (void)listener_->Close();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  uint16_t port = 0;
  std::string root;

 private:
  void Serve() {
    for (const auto& reply : replies_) {
      auto c = listener_->Accept();
      if (!c.Ok()) return;
      std::shared_ptr<common::network::Conn> conn = *c;
      if (config_) {
        auto t = tls::ServerHandshake(runtime::Background(), conn, *config_);
        // A failed handshake still uses up its reply, since the loop moves on to the next one.
        if (!t.Ok()) continue;
        conn = *t;
      }
      std::string in;
      uint8_t buf[4096];
      size_t want = std::string::npos;
      // Until the blank line after the headers is seen, want is npos, so reading goes on; the 1000
      // rounds bound it.
      for (int i = 0; i < 1000 && in.size() < want; ++i) {
        auto r = conn->Read(common::io::Bytes(buf, sizeof buf));
        in.append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) break;
        auto end = in.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          auto cl = in.find("Content-Length: ");
          size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
          // With the blank line at offset 100 and "Content-Length: 4", want is 100 + 4 + 4 = 108
          // bytes. Without that header the request ends at the blank line.
          want = end + 4 + len;
        }
      }
      {
        // Recorded before the reply is written, so a client that has its answer also finds its
        // request in Requests().
        std::lock_guard lock(mu_);
        requests_.push_back(in);
      }
      (void)common::io::WriteAll(*conn, common::io::AsBytes(reply));
      (void)conn->Close();
    }
  }

  std::vector<std::string> replies_;
  std::shared_ptr<common::socket::TCPListener> listener_;
  std::shared_ptr<common::tls::ServerConfig> config_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(LinkTest, SyncHostStatuses) {
  data::SMCMessage answer;
  answer.set_type(data::SERVER_HEARTBEAT);
  answer.set_handle_id("abc");
  // One reply for each call below, in this order: a message, no content, an error status, and a
  // body that cannot parse because its three bytes are an unfinished varint.
  SyncServer server(false, {Reply(200, answer.SerializeAsString()), "HTTP/1.1 204 No Content\r\n\r\n",
                            Reply(503, "busy"), Reply(200, "\xff\xff\xff")});
  ASSERT_NE(server.port, 0);
  std::string endpoint = "localhost:" + std::to_string(server.port);
  LinkDialer d;
  Headers headers = {{"X-Test", "1"}};

  auto a = HTTPSyncHost(runtime::Background(), d, endpoint, "body", headers);
  ASSERT_TRUE(a.Ok()) << a.Err().Text();
  ASSERT_NE(*a, nullptr);
  EXPECT_EQ((*a)->handle_id(), "abc");

  auto none = HTTPSyncHost(runtime::Background(), d, endpoint, "body", headers);
  ASSERT_TRUE(none.Ok()) << none.Err().Text();
  // A 204 is a success with a null answer, so callers must check the pointer as well as the error.
  EXPECT_EQ(*none, nullptr);

  EXPECT_EQ(HTTPSyncHost(runtime::Background(), d, endpoint, "body", headers).Err().Text(),
            "http sync status 503 from " + endpoint);
  // rfind with position 0 tests for a prefix; the parser's own text after it is left open.
  EXPECT_EQ(HTTPSyncHost(runtime::Background(), d, endpoint, "body", headers).Err().Text().rfind("unmarshal smc message: ", 0),
            0u);

  auto reqs = server.Requests();
  ASSERT_FALSE(reqs.empty());
  const std::string& r = reqs[0];
  EXPECT_EQ(r.rfind("POST /sync HTTP/1.1\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("Host: " + endpoint + "\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("X-Test: 1\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Content-Type: application/x-protobuf\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.substr(r.size() - 4), "body");
}

// Endpoints in turn from next, over TLS with the name of the endpoint; a
// pinned endpoint alone.
TEST(LinkTest, SyncOrderAndPinning) {
  SyncServer server(true, {"HTTP/1.1 204 No Content\r\n\r\n"});
  ASSERT_NE(server.port, 0);
  std::mutex mu;
  std::vector<std::string> dialed;
  LinkDialer d;
  d.roots = {server.root};
  // Only "coord.test:443" is sent on to the loopback server. TLS still has to match the
  // certificate's name, which shows that the endpoint's name is checked and not the dialed
  // 127.0.0.1.
  d.dial = [&](const runtime::Context& ctx, const std::string& address) -> Result<std::shared_ptr<common::network::Conn>> {
    {
      std::lock_guard lock(mu);
      dialed.push_back(address);
    }
    if (address != "coord.test:443") return ex::New("connection refused");
    return SystemDial(ctx, "127.0.0.1:" + std::to_string(server.port));
  };
  data::CMSMessage m;
  m.set_type(data::HEARTBEAT);

  // Starting at 1, e1.test is refused and coord.test answers, so e0.test is not dialed. The
  // returned index 2 is the position in the list, not the number of tries.
  SyncOrder order{{"e0.test", "e1.test", "coord.test"}, 1, false};
  auto r = HTTPSync(runtime::Background(), d, order, m, {});
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(r->index, 2u);
  EXPECT_EQ(r->answer, nullptr);
  EXPECT_EQ(dialed, (std::vector<std::string>{"e1.test:443", "coord.test:443"}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  data::CMSMessage got;
  ASSERT_TRUE(got.ParseFromString(reqs[0].substr(reqs[0].find("\r\n\r\n") + 4)));
  EXPECT_EQ(got.type(), data::HEARTBEAT);

  dialed.clear();
  // Pinned to index 1, the refusal of e1.test is returned as the error instead of moving on to
  // coord.test.
  order.pinned = true;
  EXPECT_EQ(HTTPSync(runtime::Background(), d, order, m, {}).Err().Text(), "http sync failed: connection refused");
  EXPECT_EQ(dialed, (std::vector<std::string>{"e1.test:443"}));

  EXPECT_EQ(HTTPSync(runtime::Background(), d, SyncOrder{}, m, {}).Err().Text(),
            "no coordinator hostnames configured for http sync");
}

}  // namespace
}  // namespace velkor::coordinator
