#include "protocol/vrn/server/relay_flows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/chan.h"

namespace velkor::protocol::vrn::server {
namespace {

using namespace std::chrono_literals;
namespace udpnat2 = common::udpnat2;
namespace network = common::network;

Socksaddr FlowAt(uint8_t host, uint16_t port) {
  return common::metadata::SocksaddrFrom(common::netip::Addr::V4(10, 0, 0, host), port);
}
UUID FlowUser(uint8_t n) {
  UUID u;
  u.bytes[15] = n;
  return u;
}

// A flow's task may hold it for a moment after the handler took it.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Keeps every flow it is given, as a routed flow's tasks do until it ends.
struct Kept : network::UDPConnectionHandlerEx {
  runtime::Chan<std::shared_ptr<network::PacketConn>> started{8192};
  void NewPacketConnectionEx(const runtime::Context&, std::shared_ptr<network::PacketConn> conn, const Socksaddr&,
                             const Socksaddr&, network::CloseHandler) override {
    started.Send(std::move(conn));
  }
};

struct NullWriter : network::PacketWriter {
  Error WritePacket(common::buf::BufferPtr, const Socksaddr&) override { return {}; }
};

// The clock outlives flows that handler tasks may still hold.
runtime::FakeClock& TestClock() {
  static auto* clock = new runtime::FakeClock;
  return *clock;
}

struct Fixture {
  std::shared_ptr<Kept> kept = std::make_shared<Kept>();
  std::mutex mu;
  std::vector<std::string> made;  // "user source destination" of each flow prepared
  relayFlows flows;
  explicit Fixture(relayFlowLimits limits)
      : flows(
            kept,
            [this](const Socksaddr& s, const Socksaddr& d, const std::any&) {
              std::lock_guard lock(mu);
              made.push_back(s.String() + " " + d.String());
              udpnat2::Prepared p;
              p.accept = true;
              p.writer = std::make_shared<NullWriter>();
              return p;
            },
            60s, limits, TestClock()) {}
  void Send(const UUID& user, const Socksaddr& source, const Socksaddr& destination) {
    common::io::ConstBytes part = common::io::AsBytes(std::string_view("x"));
    flows.NewPacket(user, {&part, 1}, source, destination);
  }
  size_t Made(const std::string& pair) {
    std::lock_guard lock(mu);
    return std::count(made.begin(), made.end(), pair);
  }
  // Every flow started so far, taken from the handler.
  std::vector<std::shared_ptr<network::PacketConn>> Started(size_t n) {
    std::vector<std::shared_ptr<network::PacketConn>> out;
    for (size_t i = 0; i < n; i++) out.push_back(kept->started.Recv().value());
    return out;
  }
};

// One user's churn over more destinations than its table holds evicts its
// own flows only: the other user's quiet flow is made once.
TEST(RelayFlows, OneUsersChurnEvictsOnlyItsOwnFlows) {
  Fixture f({.per_user = 16, .live_per_user = 1000, .live_total = 1000});
  const UUID quiet = FlowUser(1), churner = FlowUser(2);
  const std::string quiet_pair = FlowAt(1, 5000).String() + " " + FlowAt(9, 7).String();
  f.Send(quiet, FlowAt(1, 5000), FlowAt(9, 7));
  for (int round = 0; round < 5; round++) {
    for (uint16_t port = 0; port < 20; port++) f.Send(churner, FlowAt(2, 5000), FlowAt(9, 20000 + port));
    f.Send(quiet, FlowAt(1, 5000), FlowAt(9, 7));
  }
  EXPECT_EQ(f.Made(quiet_pair), 1u);
  EXPECT_EQ(f.flows.Flows(quiet), 1u);
  EXPECT_EQ(f.flows.Flows(churner), 16u);
  EXPECT_EQ(f.flows.Tables(), 2u);
}

// Flows that left the table but are not gone yet keep their places: past
// its share of live flows a user's new flow is dropped, while another user
// is served; when the pool is full, the user holding most gives up its
// oldest flow to a user holding fewer.
TEST(RelayFlows, LiveFlowsAreHeldToTheUsersShares) {
  Fixture f({.per_user = 4, .live_per_user = 8, .live_total = 10});
  const UUID a = FlowUser(1), b = FlowUser(2);
  for (uint16_t port = 0; port < 12; port++) f.Send(a, FlowAt(1, 5000), FlowAt(9, 20000 + port));
  EXPECT_EQ(f.flows.Live(), 8u);
  EXPECT_EQ(f.flows.Refused(), 4u);
  auto started = f.Started(8);  // held, as by tasks still running

  f.Send(b, FlowAt(2, 5000), FlowAt(9, 7));
  f.Send(b, FlowAt(2, 5000), FlowAt(9, 8));
  EXPECT_EQ(f.flows.Live(), 10u);
  // The pool is full: b (2) takes the oldest of a (8), which is closed.
  f.Send(b, FlowAt(2, 5000), FlowAt(9, 9));
  EXPECT_EQ(f.flows.Live(), 10u);
  EXPECT_EQ(f.Made(FlowAt(2, 5000).String() + " " + FlowAt(9, 9).String()), 1u);
  auto flows = f.Started(3);

  // Let go, every flow gives its place back.
  f.flows.Purge();
  started.clear();
  flows.clear();
  EXPECT_TRUE(Eventually([&] { return f.flows.Live() == 0; })) << f.flows.Live();
}

TEST(RelayFlows, EmptyTablesGo) {
  Fixture f({});
  f.Send(FlowUser(1), FlowAt(1, 5000), FlowAt(9, 7));
  ASSERT_EQ(f.flows.Tables(), 1u);
  auto started = f.Started(1);
  started.clear();
  TestClock().Advance(61s);
  f.flows.PurgeExpired();
  EXPECT_EQ(f.flows.Tables(), 0u);
  EXPECT_TRUE(Eventually([&] { return f.flows.Live() == 0; })) << f.flows.Live();
}

}  // namespace
}  // namespace velkor::protocol::vrn::server
