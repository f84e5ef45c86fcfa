/*
 * Runs the TCP client against listeners on this machine: a Responder that answers after a set
 * delay, and LengthServer, which announces whatever answer length a test asks for. The tests check
 * that a connection is reused, that probes on it queue, that both length limits hold and that a
 * failed exchange replaces the connection. LengthServer serves one connection per listed length,
 * so its lists leave room for the replacement dial.
 */
#include "echo/tcp/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/exceptions/exceptions.h"
#include "responder.h"

namespace velkor::echo::tcp {
namespace {

using namespace std::chrono_literals;
using tools::echoresponder::Responder;
namespace socket = common::socket;

std::unique_ptr<Responder> StartResponder(int delay_ms = 0) {
  tools::echoresponder::Options o;
  o.listen = "0.0.0.0";
  o.port = 0;
  o.udp = false;
  o.delay_ms = delay_ms;
  auto r = Responder::Start(o);
  if (!r.Ok()) return nullptr;
  return std::move(*r);
}

TEST(TCPClient, AnswersAndKeepsOneConnectionPerAddress) {
  auto r = StartResponder(20);
  ASSERT_NE(r, nullptr);
  Client c(2s);
  const std::string data = "VRN-PING-TEST";
  // Fills the cache before the tasks start. If both missed it, each would dial and GetConn would
  // close one of the two connections.
  ASSERT_TRUE(c.Ping(netip::Addr::V4(127, 0, 0, 1), {}, 9, 0, {}, r->TCPPort()).Ok());
  // Two tasks to one address share its connection, one exchange at a time.
  std::vector<runtime::Duration> rtts(2);
  std::vector<std::thread> tasks;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; i++) {
    // The index is captured by value because the loop changes it while the task runs.
    tasks.emplace_back([&, i] {
      auto reply = c.Ping(netip::Addr::V4(127, 0, 0, 1), {}, 9, static_cast<uint32_t>(i), common::io::AsBytes(data),
                          r->TCPPort());
      ASSERT_TRUE(reply.Ok()) << reply.Err().Text();
      auto p = vrn::ParseVrnPacket(reply->bytes);
      ASSERT_TRUE(p.Ok());
      EXPECT_EQ(p->Header.PacketType, vrn::kTypeAnswer);
      rtts[i] = reply->rtt;
    });
  }
  for (auto& t : tasks) t.join();
  // Each answer is held back 20 ms, so two in turn take at least 2 * 20 = 40 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);  // queued, not parallel
  EXPECT_EQ(r->TCPConnections(), 1u);
  // The port is the same but the address differs, so the cache key differs and a second connection
  // is dialled.
  auto other = c.Ping(netip::Addr::V4(127, 0, 0, 2), {}, 9, 3, {}, r->TCPPort());
  ASSERT_TRUE(other.Ok()) << other.Err().Text();
  EXPECT_GE(other->rtt, 20ms);
  EXPECT_EQ(r->TCPConnections(), 2u);
  EXPECT_EQ(c.CachedConnections(), 2u);
  EXPECT_FALSE(c.Close());
  EXPECT_EQ(c.CachedConnections(), 0u);
  EXPECT_TRUE(c.Ping(netip::Addr::V4(127, 0, 0, 1), {}, 9, 4, {}, r->TCPPort()).Ok());  // usable after Close
}

// A server that answers every frame with a frame announcing the given length.
struct LengthServer {
  std::shared_ptr<socket::TCPListener> l;
  std::thread t;
  std::atomic<int> accepted{0};
  std::atomic<size_t> last_frame{0};

  explicit LengthServer(std::vector<size_t> lengths) {
    l = *socket::ListenTCP(socket::Address::Loopback4());
    // The lengths are copied into the thread, which outlives the constructor's parameter.
    t = std::thread([this, lengths] {
      for (size_t len : lengths) {
        // Accept fails once the destructor has closed the listener, and that ends the thread.
        auto c = l->Accept();
        if (!c.Ok()) return;
        accepted++;
        uint8_t hdr[2];
        if (common::io::ReadFull(**c, common::io::Bytes(hdr, 2)).err) continue;
        std::vector<uint8_t> body(static_cast<size_t>(hdr[0]) << 8 | hdr[1]);
        if (common::io::ReadFull(**c, body).err) continue;
        // Stored before the answer is written, so a test that has its answer also sees this size.
        last_frame = body.size();
        std::vector<uint8_t> out(2 + std::min<size_t>(len, 65535), 'a');
        out[0] = static_cast<uint8_t>(len >> 8);
        out[1] = static_cast<uint8_t>(len);
        (void)common::io::WriteAll(**c, out);
        // Keep the connection until the client drops it.
        uint8_t b;
        (void)(*c)->Read(common::io::Bytes(&b, 1));
      }
    });
  }
  uint16_t Port() { return l->LocalAddress().Port(); }
  ~LengthServer() {
    (void)l->Close();
    // Joined after the listener is closed, as the thread may still wait in Accept when fewer
    // connections came than lengths were listed.
    t.join();
  }
};

TEST(TCPClient, AnswerLengthLimits) {
  struct Case {
    size_t len;
    bool ok;
  };
  // 4096 is the largest length accepted, 4097 the first refused above it, and 0 is refused as
  // well.
  for (Case k : {Case{0, false}, Case{4097, false}, Case{4096, true}}) {
    // Declared before the client and so destroyed after it: the server's thread can sit in Read
    // until the client closes its connection.
    LengthServer s({k.len, 1});
    Client c(1s);
    auto r = c.Ping(netip::Addr::V4(127, 0, 0, 1), {}, 1, 1, {}, s.Port());
    EXPECT_EQ(r.Ok(), k.ok) << k.len;
    if (!k.ok) {
      EXPECT_EQ(r.Err().Text(), "invalid len");
      // The connection was replaced at once.
      for (int i = 0; i < 100 && s.accepted < 2; i++) std::this_thread::sleep_for(10ms);
      // The dial can return before the server's thread has counted it, hence the wait above of up
      // to 100 * 10 ms = 1 s.
      EXPECT_EQ(s.accepted.load(), 2) << k.len;
    } else {
      EXPECT_EQ(r->bytes.size(), 4096u);
    }
    (void)c.Close();
  }
}

TEST(TCPClient, ProbeFrameLimit) {
  // The refused probe still replaces the connection: three are accepted.
  LengthServer s({1, 1, 1});
  Client c(1s);
  // With the 13-byte header the packet has 65536 bytes, one more than a frame may carry; the
  // pop_back below brings it to exactly 65535.
  std::vector<uint8_t> big(65536 - vrn::kHeaderSize, 'x');
  auto r = c.Ping(netip::Addr::V4(127, 0, 0, 1), {}, 1, 1, big, s.Port());
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "frame too large");
  // Still the initial 0: the size check comes before the write, so no frame reached the server.
  EXPECT_EQ(s.last_frame.load(), 0u);
  big.pop_back();
  auto ok = c.Ping(netip::Addr::V4(127, 0, 0, 1), {}, 1, 1, big, s.Port());
  EXPECT_TRUE(ok.Ok()) << ok.Err().Text();
  EXPECT_EQ(s.last_frame.load(), 65535u);
  (void)c.Close();
}

}  // namespace
}  // namespace velkor::echo::tcp
