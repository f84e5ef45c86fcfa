/*
 * Tests the dialing of single legs: how an interface name becomes an index to bind to, how long a
 * dial's context lives, and what a dialed leg does on the wire. The Resolve fixture offers two
 * sources that disagree, a network manager's interface list and a scripted coordinator, so the
 * index or error shows which one decided. Time there is a fake clock moved by hand. The dial tests
 * use real loopback sockets with the system clock for read deadlines.
 */
#include "protocol/vrn/client/plan/leg_dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "adapter/fakecoordinator.h"
#include "common/control/bind.h"
#include "common/exceptions/exceptions.h"
#include "dialer/testing_fakes.h"
#include "common/socket/socket.h"
#include "data/records.h"
#include "protocol/vrn/client/plan/testing.h"
#include "protocol/vrn/wire/wire.h"
#include "service/registry.h"

namespace velkor::protocol::vrn::client::plan {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using common::metadata::ParseSocksaddr;
namespace control = common::control;
namespace socket = common::socket;

// A fixed interface list whose refreshes are counted.
class CountingFinder final : public control::InterfaceFinder {
 public:
  // The list is shared and const, so Interfaces() can hand it out without a copy or a lock.
  explicit CountingFinder(std::vector<control::Interface> list)
      : list_(std::make_shared<const std::vector<control::Interface>>(std::move(list))) {}
  Result<control::Interface> ByAddr(const common::netip::Addr&) override { return control::InterfaceNotFound(); }
  Result<control::Interface> ByIndex(int index) override {
    for (const auto& i : *list_) {
      if (i.Index == index) return i;
    }
    return control::InterfaceNotFound();
  }
  // Matches case exactly, unlike the resolver under test: \"ETH0\" fails here and must be found
  // through Interfaces().
  Result<control::Interface> ByName(std::string_view name) override {
    for (const auto& i : *list_) {
      if (i.Name == name) return i;
    }
    return control::InterfaceNotFound();
  }
  control::InterfaceList Interfaces() override { return list_; }
  // Counts and changes nothing, so tests can tell a refresh from a cached answer by the counter
  // alone.
  Error Update() override {
    updates++;
    return {};
  }
  std::atomic<int> updates{0};

 private:
  control::InterfaceList list_;
};

control::Interface Iface(int index, std::string name, uint32_t flags) {
  control::Interface i;
  i.Index = index;
  i.Name = std::move(name);
  i.Flags = flags;
  return i;
}

constexpr uint32_t kUpRunning = control::kFlagUp | control::kFlagRunning;

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    // The refresh times are kept outside the planner, so each test clears them before and after;
    // otherwise an earlier test's refresh would change the counts.
    resetInterfaceRefreshForTesting();
    finder_ = std::make_shared<CountingFinder>(std::vector<control::Interface>{
        Iface(1, "lo", kUpRunning | control::kFlagLoopback), Iface(3, "eth0", kUpRunning),
        Iface(4, "wlan0", control::kFlagUp)});
    // The same finder is kept in finder_, where the tests read its counter.
    auto nm = std::make_shared<dialer::testing::FakeNetworkManager>();
    nm->finder = finder_;
    ctx_ = service::ContextWith<adapter::NetworkManager>(runtime::WithClock(runtime::Background(), clock_), nm);
    coord_->Script([](adapter::testing::FakeTable& t) {
      // wlan0 has index 9 here and 4 in the finder, USB0 exists only here, and ppp0 has no index.
      // Each covers a different way through the resolver.
      t.available = {Iface(9, "wlan0", kUpRunning), Iface(12, "USB0", kUpRunning), Iface(0, "ppp0", kUpRunning)};
    });
  }
  void TearDown() override { resetInterfaceRefreshForTesting(); }

  // Declared ahead of ctx_, which reads it, and therefore destroyed after it.
  runtime::FakeClock clock_;
  std::shared_ptr<CountingFinder> finder_;
  runtime::Context ctx_;
  std::shared_ptr<FakeCoordinator> coord_ = std::make_shared<FakeCoordinator>();
};

TEST_F(Resolve, InterfaceIndexes) {
  // The empty name means no binding and gives index 0. lo is up and running, yet as a loopback
  // interface it is turned down with the same text as wlan0, which is up but not running.
  relayPlanner::Options o;
  o.coordinator = coord_;
  relayPlanner p(o);
  struct Case {
    std::string name;
    int index;
    std::string err;
  } cases[] = {
      {"", 0, ""},
      {"eth0", 3, ""},
      {"ETH0", 3, ""},  // the list scan, not the exact lookup
      {"wlan0", 0, "interface not running: wlan0"},  // although the coordinator lists it
      {"lo", 0, "interface not running: lo"},
      {"usb0", 12, ""},  // only the coordinator knows it
      {"ppp0", 0, "interface not ready: ppp0"},  // listed without an index
      {"tun9", 0, "interface not ready: tun9"},
  };
  for (const auto& c : cases) {
    auto r = p.dialing().resolveBindInterfaceIndex(ctx_, c.name);
    if (c.err.empty()) {
      ASSERT_TRUE(r.Ok()) << c.name << ": " << r.Err().Text();
      EXPECT_EQ(*r, c.index) << c.name;
    } else {
      ASSERT_FALSE(r.Ok()) << c.name;
      EXPECT_EQ(r.Err().Text(), c.err);
    }
  }
  // Readiness follows the resolver: no interface is ready, one that is not running is not.
  EXPECT_TRUE(p.dialing().interfaceReadyForBind(ctx_, ""));
  EXPECT_FALSE(p.dialing().interfaceReadyForBind(ctx_, "wlan0"));
  // Without a network manager only the coordinator is asked.
  EXPECT_EQ(*p.dialing().resolveBindInterfaceIndex(runtime::Background(), "wlan0"), 9);
}

// On the fake clock: the first lookup at 0 ms refreshes, the one at 100 ms reuses the list, the
// one at 2000 ms refreshes because wlan0 is not running, and its repeat at the same instant does
// not. At 4100 ms the list is 2100 ms old, past the 2 s, and is refreshed a third time.
TEST_F(Resolve, TheListIsRefreshedAtMostOncePer250msAndTrustedFor2s) {
  relayPlanner p(relayPlanner::Options{});
  ASSERT_TRUE(p.dialing().resolveBindInterfaceIndex(ctx_, "eth0").Ok());
  clock_.Advance(100ms);
  ASSERT_TRUE(p.dialing().resolveBindInterfaceIndex(ctx_, "eth0").Ok());
  EXPECT_EQ(finder_->updates.load(), 1);
  clock_.Advance(1900ms);
  (void)p.dialing().resolveBindInterfaceIndex(ctx_, "wlan0");  // not running, inside the 2 s
  EXPECT_EQ(finder_->updates.load(), 2) << "a found interface that is not running refreshes once more";
  (void)p.dialing().resolveBindInterfaceIndex(ctx_, "wlan0");
  EXPECT_EQ(finder_->updates.load(), 2) << "within 250 ms of the last refresh";
  clock_.Advance(2100ms);
  ASSERT_TRUE(p.dialing().resolveBindInterfaceIndex(ctx_, "eth0").Ok());
  EXPECT_EQ(finder_->updates.load(), 3);
}

TEST(DialContext, FreeOfTheCallersCancellationKeepingItsServices) {
  runtime::FakeClock clock;
  auto nm = std::make_shared<dialer::testing::FakeNetworkManager>();
  // The parent carries both the fake clock and the network manager, so the derived context must
  // take these over while dropping the cancellation.
  auto [parent, cancel] = runtime::WithCancel(service::ContextWith<adapter::NetworkManager>(
      runtime::WithClock(runtime::Background(), clock), nm));
  auto [own, cancelOwn] = runtime::WithCancel(runtime::Background());
  relayPlanner::Options o;
  o.ctx = own;
  relayPlanner p(o);

  auto [dctx, release] = p.dialing().relayDialContext(&parent);
  // Ends the caller after the dial context was made; the second half below relies on the parent
  // being ended already.
  cancel();
  EXPECT_FALSE(dctx.Err()) << "the caller's end does not end the dials";
  EXPECT_EQ(service::FromContext<adapter::NetworkManager>(dctx), nm);
  clock.Advance(5s);
  EXPECT_TRUE(dctx.Err()) << "its own 5 s do";
  release();

  // An ended caller: from the outbound's own context.
  auto [fromOwn, releaseOwn] = p.dialing().relayDialContext(&parent);
  EXPECT_FALSE(fromOwn.Err());
  // Here the fallback context does follow its source: ending the outbound ends its dials.
  cancelOwn();
  EXPECT_TRUE(fromOwn.Err());
  releaseOwn();
  cancelOwn();
}

// Reads the option back from the kernel through the wrapped socket. A connection without a raw
// socket, or a failed query, leaves the answer false.
bool NoDelay(common::network::ExtendedConn* conn) {
  auto* raw = common::Cast<common::network::RawConn>(static_cast<common::Object*>(conn));
  int on = 0;
  if (raw == nullptr) return false;
  (void)control::Raw(*raw, [&](int fd) -> Error {
    socklen_t len = sizeof(on);
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
    return {};
  });
  return on != 0;
}

TEST(Dial, TCPLegFramesCountsAndClosesOnce) {
  auto l = socket::ListenTCP(socket::Address::Loopback4(0)).Value();
  auto coord = std::make_shared<FakeCoordinator>();
  relayPlanner::Options o;
  o.coordinator = coord;
  int marked = 0;
  // Returns the connection unchanged, so the hook is counted without altering the leg.
  o.markGamingLeg = [&](std::shared_ptr<common::network::Conn> c, const adapter::InboundContext&) {
    marked++;
    return c;
  };
  relayPlanner p(o);
  adapter::InboundContext md;
  auto profile = std::make_shared<data::Profile>();
  profile->set_id("p1");
  md.Profile = profile;
  relayPathSpec spec;
  spec.entry = ParseSocksaddr("127.0.0.1:" + std::to_string(l->LocalAddress().Port()));
  spec.isTCP = true;
  spec.slot = 2;
  spec.hops = {ParseSocksaddr("192.0.2.7:443")};

  auto leg = p.dialing().dialRelayPathSpec(runtime::Background(), md, spec);
  ASSERT_TRUE(leg.Ok()) << leg.Err().Text();
  // The kernel finishes the connect from the listen backlog, so accepting after the dial on the
  // same thread works.
  auto peer = l->Accept().Value();
  EXPECT_GT(leg->id, 0u);
  EXPECT_TRUE(leg->isTCP && leg->slot == 2 && leg->hops == spec.hops && leg->entry == spec.entry);
  ASSERT_NE(leg->tcp, nullptr);
  EXPECT_NE(dynamic_cast<tcpLegConn*>(leg->conn.get()), nullptr);
  EXPECT_TRUE(NoDelay(leg->conn.get()));
  EXPECT_EQ(marked, 1);

  runtime::Signal sent;
  // An error converts to true, so ASSERT_FALSE means the packet was accepted. The callback marks
  // when the frame was written.
  ASSERT_FALSE(leg->sendPacket(std::vector<uint8_t>{'g', 'a', 'm', 'e'}, [&] { sent.Fire(); }));
  uint8_t got[6] = {};
  (void)peer->SetReadDeadline(runtime::MonoTime(runtime::SystemClock().Now() + 3s));
  ASSERT_TRUE(common::io::ReadFull(*peer, got).Ok());
  // A big-endian length of two bytes, 0 and 4, then the four payload bytes. The explicit size 6 is
  // needed because the text starts with a zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 6), std::string("\0\4game", 6));
  sent.Wait();  // the writer runs it right after the frame went out
  // The count includes the frame's length prefix: 2 + 4 = 6 bytes. It is read after the wait,
  // since another thread does the writing.
  EXPECT_EQ(coord->selection->CountedUp("p1", ""), 6);

  EXPECT_FALSE(leg->conn->Close());
  EXPECT_FALSE(leg->conn->Close()) << "closing twice reports success";
  EXPECT_EQ(leg->tcp->err().Text(), "tcp carrier closed");
  EXPECT_EQ(leg->sendPacket(std::vector<uint8_t>{'x'}).Text(), "tcp carrier closed");
  EXPECT_TRUE(common::io::ReadFull(*peer, got).err) << "the stream under the leg is closed";
}

TEST(Dial, UDPLegsGetDistinctIdsConcurrently) {
  auto server = socket::ListenUDP(socket::Address::Loopback4(0)).Value();
  relayPlanner p(relayPlanner::Options{});
  adapter::InboundContext md;
  relayPathSpec spec;
  spec.entry = ParseSocksaddr("127.0.0.1:" + std::to_string(server->LocalAddress().Port()));
  // Sized up front, so each thread writes its own element and needs no lock. A failed dial leaves
  // its 0.
  std::vector<uint64_t> ids(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < ids.size(); i++) {
    ts.emplace_back([&, i] {
      auto leg = p.dialing().dialRelayPathSpec(runtime::Background(), md, spec);
      if (!leg.Ok()) return;
      ids[i] = leg->id;
      if (i == 0) (void)leg->sendPacket(std::vector<uint8_t>{'h', 'i'});
      (void)leg->conn->Close();
    });
  }
  for (auto& t : ts) t.join();
  std::set<uint64_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  // A single failed dial would still give eight distinct values, one of them 0, so this check is
  // needed too.
  EXPECT_EQ(distinct.count(0), 0u);
  uint8_t b[16];
  (void)server->SetReadDeadline(runtime::MonoTime(runtime::SystemClock().Now() + 3s));
  // The server socket was bound before the threads ran, so the datagram waits in its buffer until
  // now.
  auto r = server->Read(b);
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), r.n), "hi") << "one datagram, no framing";
}

}  // namespace
}  // namespace velkor::protocol::vrn::client::plan
