// The engine's own dials under TUN capture, through the default dialer, in a
// client namespace with two veth uplinks to a server namespace. The routing
// table prefers the first link; the monitor reports the second as the
// default interface, so the packet counters show whether a dial was bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/conntrack/tracker.h"
#include "dialer/default.h"
#include "netns/netns.h"
#include "route/network/manager.h"
#include "service/pause/pause.h"
#include "service/registry.h"

namespace velkor::route::network {
namespace {

namespace netns = tools::netns;
namespace list = common::x::list;
namespace io = common::io;

class ReportedMonitor final : public monitor::DefaultInterfaceMonitor {
 public:
  bool AndroidVPNEnabled() override { return false; }
  Error Close() override { return {}; }
  std::shared_ptr<const control::Interface> DefaultInterface() override {
    std::lock_guard lock(mu);
    return current;
  }
  std::string MyInterface() override { return ""; }
  bool OverrideAndroidVPN() override { return false; }
  list::ElementRef<monitor::DefaultInterfaceUpdateCallback> RegisterCallback(
      monitor::DefaultInterfaceUpdateCallback) override {
    return nullptr;
  }
  void RegisterMyInterface(std::string) override {}
  Error Start() override { return {}; }
  void UnregisterCallback(const list::ElementRef<monitor::DefaultInterfaceUpdateCallback>&) override {}
  std::mutex mu;
  std::shared_ptr<const control::Interface> current;
};

class TwoUplinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    std::string id = std::to_string(getpid());
    a_ = "vknm" + id + "a";
    b_ = "vknm" + id + "b";
    ASSERT_TRUE(netns::TwoUplinks(a_, b_)) << "namespace set-up failed";
    // Connections complete in the backlog; nobody needs to accept them.
    ASSERT_TRUE(netns::InNetns(b_, [&] {
      listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(7000);
      ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      ASSERT_EQ(listen(listener_, 16), 0);
    }));
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    if (!a_.empty()) netns::Sh("ip netns del " + a_);
    if (!b_.empty()) netns::Sh("ip netns del " + b_);
  }
  std::string a_, b_;
  int listener_ = -1;
};

TEST_F(TwoUplinks, CaptureBindsOwnDialsToTheDefaultInterfaceExceptLocalNetworks) {
  ASSERT_TRUE(netns::InNetns(a_, [&] {
    auto reported = std::make_shared<ReportedMonitor>();
    Parts parts;
    parts.NewInterfaceMonitor = [&](auto, auto, auto) { return reported; };
    runtime::Context ctx = runtime::Background();
    auto made = NewNetworkManager(ctx, nullptr, {}, parts);
    ASSERT_TRUE(made.Ok());
    std::shared_ptr<Manager> m = *made;
    ASSERT_FALSE(m->UpdateInterfaces());
    auto va2 = m->InterfaceFinder()->ByName("va2");
    ASSERT_TRUE(va2.Ok());
    reported->current = std::make_shared<const control::Interface>(*va2);
    ctx = service::ContextWith<adapter::NetworkManager>(ctx, m);
    auto dialer = dialer::NewDefault(ctx, {});
    ASSERT_TRUE(dialer.Ok());

    // Which links carried a short exchange to the destination.
    auto send = [&](const char* ip) -> std::pair<uint64_t, uint64_t> {
      uint64_t v1 = netns::TxPackets("va1"), v2 = netns::TxPackets("va2");
      auto dest = common::metadata::SocksaddrFrom(*common::netip::ParseAddr(ip), 7000);
      auto conn = (*dialer)->DialContext(ctx, "tcp", dest);
      EXPECT_TRUE(conn.Ok()) << ip << ": " << (conn.Ok() ? "" : conn.Err().String());
      if (conn.Ok()) {
        std::string data(1000, 'x');
        for (int i = 0; i < 5; i++) {
          EXPECT_FALSE((*conn)->Write(io::ConstBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size())).err);
        }
        (void)(*conn)->Close();
      }
      return {netns::TxPackets("va1") - v1, netns::TxPackets("va2") - v2};
    };

    auto [a1, a2] = send("10.9.0.1");  // no capture: the routing table's first link
    EXPECT_GE(a1, 5u);
    EXPECT_LT(a2, 2u);
    m->SetTunCapture(true);
    auto [b1, b2] = send("10.9.0.1");  // capture: bound to the reported default
    EXPECT_GE(b2, 5u);
    EXPECT_LT(b1, 2u);
    auto [c1, c2] = send("10.1.0.2");  // the first link's own subnet stays unbound
    EXPECT_GE(c1, 5u);
    EXPECT_LT(c2, 2u);
    EXPECT_TRUE(m->SetDefaultInterfaceOverride("va1"));  // an override wins over the default
    auto [d1, d2] = send("10.9.0.1");
    EXPECT_GE(d1, 5u);
    EXPECT_LT(d2, 2u);
    EXPECT_FALSE(m->Close());
  }));
}


// Polls a condition the monitor's check task settles; bounded.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Waits until a burst of route notices stopped coming.
void Settle(std::atomic<int>& notices) {
  int last = -1;
  for (int i = 0; i < 100 && notices.load() != last; i++) {
    last = notices.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The real monitors over the namespace's routing table: losing the default
// route pauses the network and closes nothing, a new one wakes it and
// closes the tracked connections, and the capture binding follows the
// monitor's choice.
TEST_F(TwoUplinks, RealMonitorsPauseWakeAndReset) {
  ASSERT_TRUE(netns::InNetns(a_, [&] {
    ASSERT_TRUE(netns::Sh("ip route add default via 10.2.0.2 dev va2"));
    runtime::FakeClock clock;
    runtime::Context ctx = service::pause::WithDefaultManager(runtime::WithClock(runtime::Background(), clock));
    auto tracker = std::shared_ptr<common::conntrack::Tracker>(common::conntrack::DefaultTracker::New());
    ctx = service::ContextWith<common::conntrack::Tracker>(ctx, tracker);
    auto pause = service::FromContext<service::pause::Manager>(ctx);
    auto made = NewNetworkManager(ctx, nullptr, {});
    ASSERT_TRUE(made.Ok());
    std::shared_ptr<Manager> m = *made;
    std::atomic<int> notices{0};
    m->NetworkMonitor()->RegisterCallback([&] { notices++; });
    pause->NetworkPause();  // the first check must wake it
    for (auto stage : adapter::kListStartStages) ASSERT_FALSE(m->Start(stage));
    EXPECT_FALSE(pause->IsNetworkPaused());
    auto d = m->DefaultNetworkInterface();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Name, "va2");

    ctx = service::ContextWith<adapter::NetworkManager>(ctx, m);
    auto dialer = dialer::NewDefault(ctx, {});
    ASSERT_TRUE(dialer.Ok());
    m->SetTunCapture(true);
    uint64_t v1 = netns::TxPackets("va1"), v2 = netns::TxPackets("va2");
    auto dest = common::metadata::SocksaddrFrom(*common::netip::ParseAddr("10.9.0.1"), 7000);
    auto conn = (*dialer)->DialContext(ctx, "tcp", dest);
    ASSERT_TRUE(conn.Ok()) << conn.Err().String();
    EXPECT_GE(netns::TxPackets("va2") - v2, 2u);  // SYN and ACK through the monitor's choice
    EXPECT_LT(netns::TxPackets("va1") - v1, 2u);
    auto tracked = tracker->NewConn(*conn);
    ASSERT_TRUE(tracked.Ok());
    const uint8_t byte = 'x';

    ASSERT_TRUE(netns::Sh("ip route del default"));
    Settle(notices);
    clock.Advance(monitor::kCheckUpdateDelay);
    EXPECT_TRUE(Eventually([&] { return pause->IsNetworkPaused(); }));
    EXPECT_EQ(tracker->Count(), 1);
    EXPECT_FALSE((*tracked)->Write(io::ConstBytes(&byte, 1)).err);

    ASSERT_TRUE(netns::Sh("ip route add default via 10.1.0.2 dev va1"));
    Settle(notices);
    clock.Advance(monitor::kCheckUpdateDelay);
    EXPECT_TRUE(Eventually([&] { return !pause->IsNetworkPaused() && tracker->Count() == 0; }));
    EXPECT_TRUE((*tracked)->Write(io::ConstBytes(&byte, 1)).err);  // closed by the reset
    d = m->DefaultNetworkInterface();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Name, "va1");
    EXPECT_FALSE(m->Close());
  }));
}

}  // namespace
}  // namespace velkor::route::network
