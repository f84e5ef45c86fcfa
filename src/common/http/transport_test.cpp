// The pooled transport and the server against each other on loopback.
#include <gtest/gtest.h>

#include <zlib.h>

#include <future>
#include <thread>

#include "common/http/server.h"
#include "common/http/transport.h"
#include "runtime/signal.h"

namespace velkor::common::http {
namespace {

using namespace std::chrono_literals;

// Compresses in one deflate call, which works only because the output buffer is sized for the
// worst case up front.
std::string Gzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits (15 + 16 = 31) makes zlib write a gzip header and trailer instead
  // of its own zlib wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The buffer was sized by an upper bound, so it is cut to the bytes really written; total_out is
  // read before deflateEnd releases the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A server on loopback for the length of a test, with Serve running on its own thread.
class Site {
 public:
  explicit Site(ServerHandler h, ServerOptions o = {}) {
    // Port 0 lets the system pick a free port, so tests must take the address from Addr().
    auto s = Server::Listen("127.0.0.1:0", std::move(h), o);
    EXPECT_TRUE(s.Ok());
    server = s.Value();
    // The thread holds its own reference to the server while Serve runs.
    serve = std::thread([s = server] { (void)s->Serve(); });
  }
  // Shutdown has to come first: it makes Serve return, and join would otherwise wait forever. A
  // test may already have shut the server down itself.
  ~Site() {
    (void)server->Shutdown(1s);
    serve.join();
  }
  std::shared_ptr<Server> server;
  std::thread serve;
};

ClientRequest Get(const std::string& host, const std::string& target = "/") {
  ClientRequest r;
  // Set explicitly because ClientRequest defaults to https and Site speaks plain HTTP.
  r.scheme = "http";
  r.host = host;
  r.target = target;
  return r;
}

TEST(Transport, ReusesConnectionsAndDecodesGzip) {
  Site site([](ServerRequest& r) {
    if (r.Get("Accept-Encoding") == "gzip")
      return ServerResponse{200, {{"Content-Encoding", "gzip"}}, Gzip(std::string(100000, 'z'))};
    return ServerResponse{200, {}, "plain"};
  });
  Transport t;
  for (int i = 0; i < 3; i++) {
    auto r = t.RoundTrip(runtime::Context(), Get(site.server->Addr()));
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(r.Value().body, std::string(100000, 'z'));
    for (const auto& [k, v] : r.Value().headers) EXPECT_NE(k, "Content-Encoding");
  }
  // Three exchanges over one dial: each connection went back to the pool after its body was read.
  EXPECT_EQ(t.Dials(), 1u);
  auto own = Get(site.server->Addr());
  // An encoding named by the caller replaces the transport's own gzip request, so the handler
  // takes its plain branch.
  own.headers = {{"Accept-Encoding", "identity"}};
  EXPECT_EQ(t.RoundTrip(runtime::Context(), own).Value().body, "plain");
  t.CloseIdleConnections();
  ASSERT_TRUE(t.RoundTrip(runtime::Context(), Get(site.server->Addr())).Ok());
  // The identity request reused the first connection; only emptying the pool forced the second
  // dial.
  EXPECT_EQ(t.Dials(), 2u);
}

TEST(Transport, RetriesAPooledConnectionTheServerClosed) {
  Site site([](ServerRequest&) { return ServerResponse{200, {}, "ok"}; }, ServerOptions{.read_header_timeout = 100ms});
  Transport t;
  ASSERT_TRUE(t.RoundTrip(runtime::Context(), Get(site.server->Addr())).Ok());
  // Three times the 100ms header limit, so the pooled connection is already dead when the next
  // request picks it up.
  std::this_thread::sleep_for(300ms);  // the server drops the idle connection
  auto r = t.RoundTrip(runtime::Context(), Get(site.server->Addr()));
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(t.Dials(), 2u);
}

TEST(Transport, DialErrorsAreMarked) {
  Transport t;
  auto r = t.RoundTrip(runtime::Context(), Get("127.0.0.1:1"));
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(IsDialError(r.Err()));
  // rfind from position 0 matches only at the start, making this a prefix check.
  EXPECT_EQ(r.Err().Text().rfind("dial tcp 127.0.0.1:1: ", 0), 0u) << r.Err().Text();
  Site site([](ServerRequest&) { return ServerResponse{200, {}, "ok"}; });
  auto ctx = runtime::WithCancel(runtime::Background());
  // Cancelled before the exchange starts; the resulting error must not count as a dial failure.
  ctx.second();
  auto canceled = t.RoundTrip(ctx.first, Get(site.server->Addr()));
  ASSERT_FALSE(canceled.Ok());
  EXPECT_FALSE(IsDialError(canceled.Err()));
}

TEST(Server, ShutdownWaitsForRequestsInProgress) {
  auto release = std::make_shared<runtime::Signal>();
  auto entered = std::make_shared<runtime::Signal>();
  Site site([release, entered](ServerRequest&) {
    entered->Fire();
    release->Wait();
    return ServerResponse{200, {}, "finished"};
  });
  Transport t;
  auto pending = std::async(std::launch::async, [&] { return t.RoundTrip(runtime::Context(), Get(site.server->Addr())); });
  // Without this wait, Shutdown could run before the request reached the handler and have nothing
  // to wait for.
  entered->Wait();
  auto stopping = std::async(std::launch::async, [&] { return site.server->Shutdown(2s); });
  // Still blocked after 100ms, as the handler is held; the release below comes well inside the 2s
  // allowance.
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
  release->Fire();
  EXPECT_FALSE(stopping.get());
  auto r = pending.get();
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Value().body, "finished");
  // No longer accepting.
  EXPECT_FALSE(Transport().RoundTrip(runtime::Context(), Get(site.server->Addr())).Ok());
}

TEST(Server, HeadersMustArriveInTime) {
  Site site([](ServerRequest&) { return ServerResponse{200, {}, "ok"}; }, ServerOptions{.read_header_timeout = 200ms});
  auto [host, port] = SplitAuthority(site.server->Addr(), "http");
  auto to = socket::Address::Parse(host, static_cast<uint16_t>(std::stoi(port)));
  auto c = socket::DialTCP(to.Value());
  ASSERT_TRUE(c.Ok());
  // The blank line that ends the headers is left out, so the request stays incomplete and the
  // 200ms limit applies.
  std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_FALSE(c.Value()->Write(io::ConstBytes(reinterpret_cast<const uint8_t*>(partial.data()), partial.size())).err);
  auto began = std::chrono::steady_clock::now();
  uint8_t buf[64];
  auto r = c.Value()->Read(io::Bytes(buf, sizeof buf));
  EXPECT_TRUE(r.err);  // closed without an answer
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

}  // namespace
}  // namespace velkor::common::http
