// ClientBind over a dialer of loopback UDP sockets: reserved bytes both
// ways, connect and listen mode, failures (logged and retried once a second
// on a fake clock), close and reopen.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "service/pause/pause.h"
#include "service/registry.h"
#include "transport/wireguard/client_bind.h"
#include "transport/wireguard/test_peers.h"

namespace velkor::transport::wireguard {
namespace {

namespace socket = common::socket;
namespace netip = common::netip;
using namespace std::chrono_literals;
using fakes::LoopbackDialer;

class Lines final : public common::logger::Logger {
 public:
  void Log(common::logger::Level, std::string message) override {
    std::lock_guard lock(mu);
    lines.push_back(std::move(message));
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

struct Server {
  std::shared_ptr<socket::UDPConn> conn = socket::ListenUDP(socket::Address::Parse("127.0.0.1", 0).Value()).Value();
  RemoteEndpoint ep{netip::Addr::V4(127, 0, 0, 1), conn->LocalAddress().Port()};
  std::vector<uint8_t> Recv(socket::Address* from = nullptr) {
    std::vector<uint8_t> b(2048);
    socket::Address a;
    auto r = conn->ReadFromAddress(b, &a);
    EXPECT_FALSE(r.err);
    b.resize(r.n);
    if (from) *from = a;
    return b;
  }
};

std::span<uint8_t> S(std::vector<uint8_t>& v) { return v; }

TEST(ClientBind, ConnectModeReservedBytesBothWays) {
  Server server;
  auto dialer = std::make_shared<LoopbackDialer>();
  ClientBind bind(runtime::Background(), nullptr, dialer, true, server.ep, {1, 2, 3});
  auto opened = bind.Open(51820);
  ASSERT_TRUE(opened.Ok());
  EXPECT_EQ(opened.Value().port, 0);  // the requested port is ignored
  ASSERT_EQ(opened.Value().receivers.size(), 1u);

  // Whatever endpoint is named, the datagram goes to the server; only
  // datagrams longer than 3 bytes carry the reserved bytes.
  std::vector<uint8_t> msg = {4, 0, 0, 0, 9, 9}, tiny = {4, 0, 0};
  std::span<uint8_t> bufs[] = {S(msg), S(tiny)};
  ASSERT_FALSE(bind.Send(bufs, RemoteEndpoint{netip::Addr::V4(192, 0, 2, 9), 1}));
  socket::Address from;
  EXPECT_EQ(server.Recv(&from), (std::vector<uint8_t>{4, 1, 2, 3, 9, 9}));
  EXPECT_EQ(server.Recv(), (std::vector<uint8_t>{4, 0, 0}));

  // Replies arrive cleared, from the server's address.
  std::vector<uint8_t> reply = {2, 7, 7, 7, 5}, shortReply = {2, 7, 7};
  ASSERT_FALSE(server.conn->WriteToAddress(reply, from).err);
  ASSERT_FALSE(server.conn->WriteToAddress(shortReply, from).err);
  std::vector<uint8_t> in(64);
  std::span<uint8_t> rb[] = {S(in)};
  size_t sizes[1];
  RemoteEndpoint eps[1];
  auto& recv = opened.Value().receivers[0];
  auto n = recv(rb, sizes, eps);
  ASSERT_TRUE(n.Ok());
  ASSERT_EQ(n.Value(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + sizes[0]), (std::vector<uint8_t>{2, 0, 0, 0, 5}));
  EXPECT_EQ(eps[0], server.ep);
  n = recv(rb, sizes, eps);
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + sizes[0]), (std::vector<uint8_t>{2, 7, 7}));
  EXPECT_EQ(dialer->dials.load(), 1);  // one connection for all of it

  // Close twice; receive then fails as closed; open again works.
  EXPECT_FALSE(bind.Close());
  EXPECT_FALSE(bind.Close());
  auto closed = recv(rb, sizes, eps);
  EXPECT_FALSE(closed.Ok());
  EXPECT_TRUE(common::exceptions::IsClosed(closed.Err())) << closed.Err().Text();
  ASSERT_TRUE(bind.Open(0).Ok());
  ASSERT_FALSE(bind.Send(bufs, server.ep));
  EXPECT_EQ(server.Recv(), (std::vector<uint8_t>{4, 1, 2, 3, 9, 9}));
  EXPECT_EQ(dialer->dials.load(), 2);
}

TEST(ClientBind, ListenModeReservedPerEndpoint) {
  Server s1, s2;
  ClientBind bind(runtime::Background(), nullptr, std::make_shared<LoopbackDialer>(), false, {}, {0, 0, 0});
  bind.SetReservedForEndpoint(s1.ep, {1, 2, 3});
  ASSERT_TRUE(bind.Open(0).Ok());
  std::vector<uint8_t> a = {1, 0, 0, 0, 8}, b = {1, 0, 0, 0, 8};
  std::span<uint8_t> ba[] = {S(a)}, bb[] = {S(b)};
  ASSERT_FALSE(bind.Send(ba, s1.ep));
  ASSERT_FALSE(bind.Send(bb, s2.ep));
  EXPECT_EQ(s1.Recv(), (std::vector<uint8_t>{1, 1, 2, 3, 8}));
  EXPECT_EQ(s2.Recv(), (std::vector<uint8_t>{1, 0, 0, 0, 8}));  // the default
  (void)bind.Close();
}

TEST(ClientBind, UnreachableServerIsLoggedAndRetriedEachSecond) {
  runtime::FakeClock clock;
  auto dialer = std::make_shared<LoopbackDialer>();
  dialer->fail = true;
  auto lines = std::make_shared<Lines>();
  ClientBind timed(runtime::Background(), lines, dialer, true, {netip::Addr::V4(127, 0, 0, 1), 9}, {}, &clock);
  auto opened = timed.Open(0);
  auto recv = opened.Value().receivers[0];
  std::vector<uint8_t> in(64);
  for (int i = 1; i <= 3; i++) {
    auto done = std::async(std::launch::async, [&] {
      std::span<uint8_t> rb[] = {S(in)};
      size_t sizes[1];
      RemoteEndpoint eps[1];
      return recv(rb, sizes, eps);
    });
    // The call waits a second on the clock, then answers nothing and no error.
    for (int k = 0; k < 5000 && clock.PendingTimers() == 0; k++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.PendingTimers(), 1u);
    EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
    clock.Advance(1s);
    auto r = done.get();
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.Value(), 0u);
    ASSERT_EQ(lines->Count(), size_t(i));
  }
  EXPECT_EQ(lines->lines[0], "connect to server: dial refused");
  // A send fails with the dial's error after the same wait.
  auto sent = std::async(std::launch::async, [&] {
    std::vector<uint8_t> m = {1, 0, 0, 0};
    std::span<uint8_t> bufs[] = {S(m)};
    return timed.Send(bufs, {});
  });
  for (int k = 0; k < 5000 && clock.PendingTimers() == 0; k++) std::this_thread::sleep_for(1ms);
  clock.Advance(1s);
  Error err = sent.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "dial refused");
  // Once closed, receive fails at once and logs nothing more.
  (void)timed.Close();
  std::span<uint8_t> rb[] = {S(in)};
  size_t sizes[1];
  RemoteEndpoint eps[1];
  auto r = recv(rb, sizes, eps);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(lines->Count(), 3u);
}

// No default route: the network stays paused and every dial fails. Close
// must end the receive that waits for the network, or the device's shutdown,
// which joins that task, never ends.
TEST(ClientBind, CloseEndsTheWaitForThePausedNetwork) {
  runtime::FakeClock clock;
  auto ctx = service::pause::WithDefaultManager(runtime::Background());
  auto pause = service::FromContext<service::pause::Manager>(ctx);
  pause->NetworkPause();
  auto dialer = std::make_shared<LoopbackDialer>();
  dialer->fail = true;
  auto lines = std::make_shared<Lines>();
  ClientBind bind(ctx, lines, dialer, true, {netip::Addr::V4(127, 0, 0, 1), 9}, {}, &clock);
  auto recv = bind.Open(0).Value().receivers[0];
  std::vector<uint8_t> in(64);
  auto done = std::async(std::launch::async, [&] {
    std::span<uint8_t> rb[] = {S(in)};
    size_t sizes[1];
    RemoteEndpoint eps[1];
    return recv(rb, sizes, eps);
  });
  ASSERT_TRUE(fakes::Eventually([&] { return lines->Count() == 1; }));  // logged, now waiting
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
  (void)bind.Close();
  bool ended = done.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "Close left the receive waiting for the network";
  if (!ended) {  // release it so the test itself ends
    pause->NetworkWake();
    for (int k = 0; k < 5000 && clock.PendingTimers() == 0; k++) std::this_thread::sleep_for(1ms);
    clock.Advance(1s);
  }
  (void)done.get();
  if (!ended) return;
  // A send after the close neither waits for the network nor for the clock.
  std::vector<uint8_t> m = {1, 0, 0, 0};
  std::span<uint8_t> bufs[] = {S(m)};
  EXPECT_TRUE(bind.Send(bufs, {}));
}

}  // namespace
}  // namespace velkor::transport::wireguard
