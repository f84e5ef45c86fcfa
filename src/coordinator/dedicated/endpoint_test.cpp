// DNS over HTTPS on our HTTP client against a loopback resolver with a
// certificate of a test authority for its IP literal.
#include "coordinator/dedicated/endpoint.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "common/http/transport.h"
#include "common/socket/socket.h"
#include "option/inbound.h"
#include "tls/tls.h"

namespace velkor::coordinator::dedicated {
namespace {

using namespace std::chrono_literals;
namespace netip = common::netip;

// Answers each GET (several per connection) with the body its target maps
// to, or "{}" for targets it does not know.
class DoHServer {
 public:
  // A failure to listen leaves port at 0 and a failure to make the certificate leaves root empty;
  // the test asserts on both. The thread starts last, because Serve reads the listener and the TLS
  // configuration without a lock.
  explicit DoHServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    // Port 0 lets the system pick a free port, which is read back below.
    auto l = common::socket::ListenTCP(common::socket::Address::Loopback4(0));
    if (!l.Ok()) return;
    listener_ = *l;
    port = listener_->LocalAddress().Port();
    auto pem = tls::GenerateCertificate(nullptr, nullptr, {}, "127.0.0.1",
                                        runtime::WallTime(std::chrono::system_clock::now() + 24h));
    if (!pem.Ok()) return;
    // The server's own certificate doubles as the authority that the client is told to accept.
    root = pem->certificate;
    option::InboundTLSOptions o;
    o.Enabled = true;
    o.Certificate = {pem->certificate};
    o.Key = {pem->key};
    auto cfg = tls::NewSTDServer(runtime::Background(), nullptr, o);
    if (!cfg.Ok()) return;
    config_ = *cfg;
    thread_ = std::thread([this] { Serve(); });
  }
  // Closing the listener makes a blocked Accept fail, which lets Serve return. Joining first could
  // wait forever.
  ~DoHServer() {
    if (listener_) (void)listener_->Close();
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy made under the lock, since Serve may append from its own thread.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  uint16_t port = 0;
  std::string root;

 private:
  // Serves one connection at a time, up to 16, and ends when Accept fails. A failed handshake
  // costs only that connection, so the server outlives a client that rejects the certificate.
  void Serve() {
    for (int conns = 0; conns < 16; conns++) {
      auto c = listener_->Accept();
      if (!c.Ok()) return;
      auto t = tls::ServerHandshake(runtime::Background(), *c, *config_);
      if (!t.Ok()) continue;
      std::shared_ptr<common::network::Conn> conn = *t;
      std::string in;
      uint8_t buf[4096];
      // Each turn either reads more bytes or answers one complete request. Bytes beyond a
      // request's blank line stay in the buffer for the next one.
      for (int i = 0; i < 100; i++) {
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) {
          auto r = conn->Read(common::io::Bytes(buf, sizeof buf));
          if (r.n == 0) break;
          in.append(reinterpret_cast<char*>(buf), r.n);
          continue;
        }
        std::string head = in.substr(0, end);
        in.erase(0, end + 4);
        // The target starts after the 4 characters of "GET " and runs to the next space: "GET
        // /dns-query?name=wg.test&type=A HTTP/1.1" gives "/dns-query?name=wg.test&type=A".
        std::string target = head.substr(4, head.find(' ', 4) - 4);
        {
          std::lock_guard lock(mu_);
          // Recorded before the reply is written, so a client that has its answer also finds its
          // request in Requests().
          requests_.push_back(head);
        }
        auto it = answers_.find(target);
        std::string body = it == answers_.end() ? "{}" : it->second;
        // The length tells the client where the body ends, so the connection can stay open for
        // another request.
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/dns-json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (common::io::WriteAll(*conn, common::io::AsBytes(reply)).err) break;
      }
      (void)conn->Close();
    }
  }
  std::map<std::string, std::string> answers_;
  std::shared_ptr<common::socket::TCPListener> listener_;
  std::shared_ptr<common::tls::ServerConfig> config_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string Answer(std::initializer_list<std::pair<int, const char*>> records) {
  std::string out = R"({"Status":0,"Answer":[)";
  bool first = true;
  for (auto [type, data] : records) {
    if (!first) out += ",";
    first = false;
    out += R"({"name":"wg.test.","type":)" + std::to_string(type) + R"(,"TTL":60,"data":")" + data + "\"}";
  }
  return out + "]}";
}

TEST(DoH, ResolvesOverHTTPSPublicAnswersOnlyIPv4First) {
  DoHServer server({
      {"/dns-query?name=wg.test&type=A", Answer({{1, "10.1.2.3"}, {5, "cname.test."}, {1, "198.51.100.7"}})},
      {"/dns-query?name=wg.test&type=AAAA", Answer({{28, "2001:db8::7"}})},
      {"/dns-query?name=private.test&type=A", Answer({{1, "192.168.1.9"}, {1, "127.0.0.1"}})},
      {"/dns-query?name=private.test&type=AAAA", Answer({{28, "fd00::9"}})},
  });
  ASSERT_NE(server.port, 0);
  ASSERT_FALSE(server.root.empty());
  DoHResolver resolver{"127.0.0.1:" + std::to_string(server.port), "/dns-query"};
  TCPDial dial = common::http::SystemDial;
  auto ctx = runtime::Background();
  auto found = LookupDoH(ctx, resolver, "wg.test", dial, {server.root});
  std::vector<std::string> texts;
  for (auto& a : found) texts.push_back(a.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"198.51.100.7", "2001:db8::7"}));
  auto requests = server.Requests();
  // The A query is sent first, so it is the request at index 0.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /dns-query?name=wg.test&type=A HTTP/1.1");
  EXPECT_NE(requests[0].find("\r\nAccept: application/dns-json"), std::string::npos) << requests[0];

  // Through the resolution order: the first resolver with a public answer
  // decides, IPv4 first; private answers alone do not resolve.
  std::vector<AddrLookup> doh;
  // The captures are references, which holds because the list is used only within this test.
  doh.push_back([&](const runtime::Context& c, std::string_view name) {
    return LookupDoH(c, resolver, name, dial, {server.root});
  });
  auto wg = ResolveWireGuardHost(ctx, "wg.test", doh, nullptr);
  ASSERT_TRUE(wg.Ok()) << wg.Err().Text();
  EXPECT_EQ(wg->String(), "198.51.100.7");
  // Both queries succeed here, yet filtering leaves no address, and the error must be the one for
  // an unresolved name.
  auto priv = ResolveWireGuardHost(ctx, "private.test", doh, nullptr);
  ASSERT_FALSE(priv.Ok());
  EXPECT_EQ(priv.Err().Text(), "the WireGuard server's name does not resolve");

  // A resolver whose certificate does not chain to the given authority
  // gives nothing.
  EXPECT_TRUE(LookupDoH(ctx, resolver, "wg.test", dial, {}).empty());
}

}  // namespace
}  // namespace velkor::coordinator::dedicated
