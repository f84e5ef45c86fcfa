// One source reconnecting as fast as it can against a listener whose
// connections stay in their tasks (as slow handshakes do): sources on
// addresses of a veth link in a namespace of the test's own, so that they
// are not loopback, which the per-source share leaves alone. Needs root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "listener/listener.h"
#include "netns/netns.h"

namespace velkor::listener {
namespace {

using namespace std::chrono_literals;
namespace netns = tools::netns;

// Holds every connection's task until released, counted by source address.
class Holding final : public adapter::ConnectionHandlerEx {
 public:
  void NewConnectionEx(const runtime::Context&, std::shared_ptr<common::network::Conn> conn, adapter::InboundContext metadata,
                       common::network::CloseHandler) override {
    const std::string source = metadata.Source.Addr.Unmap().String();
    std::unique_lock lock(mu_);
    held_[source]++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    held_[source]--;
    (void)conn->Close();
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits (bounded) until the source holds n tasks; its count then.
  int WaitHeld(const std::string& source, int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return held_[source] >= n; });
    return held_[source];
  }
  int Held(const std::string& source) {
    std::lock_guard lock(mu_);
    return held_[source];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> held_;
  bool released_ = false;
};

Result<std::shared_ptr<common::socket::StreamConn>> DialFrom(const std::string& source, const common::socket::Address& to) {
  common::socket::Setup setup;
  setup.local = *common::socket::Address::Parse(source, 0);
  return common::socket::DialTCPWith(to, runtime::SystemClock().Now() + 10s, setup);
}

TEST(ListenerFlood, OneSourceLeavesSlotsForAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string ns = "velkor-lfl-" + std::to_string(getpid());
  struct Cleanup {
    std::string ns;
    ~Cleanup() { netns::Sh("ip netns del " + ns); }
  } cleanup{ns};
  ASSERT_TRUE(netns::LocalAddresses(ns, "lfl0", {"10.78.0.1/24", "10.78.0.2/24", "10.78.0.3/24"}));

  bool entered = netns::InNetns(ns, [&] {
    constexpr int kMax = 64, kFlood = 200, kSecond = 4;
    auto holding = std::make_shared<Holding>();
    Options o;
    o.Context = runtime::Background();
    o.Network = {"tcp"};
    o.ConnectionHandler = holding;
    o.Listen.Listen = json::badoption::Addr{*common::netip::ParseAddr("10.78.0.1")};
    o.Listen.MaxConnections = kMax;
    auto ln = Listener::New(o);
    ASSERT_FALSE(ln->Start());
    const common::socket::Address at = ln->TCPListener()->LocalAddress();
    const int share = static_cast<int>(ln->MaxConnectionsPerSource());
    ASSERT_LT(share, kMax);

    // The flood: every connection kept open, far more than the listener serves.
    std::vector<std::shared_ptr<common::socket::StreamConn>> flood;
    for (int i = 0; i < kFlood; i++) {
      auto c = DialFrom("10.78.0.2", at);
      if (c.Ok()) flood.push_back(*c);
    }
    int flooder = holding->WaitHeld("10.78.0.2", share);
    std::vector<std::shared_ptr<common::socket::StreamConn>> second;
    for (int i = 0; i < kSecond; i++) {
      auto c = DialFrom("10.78.0.3", at);
      ASSERT_TRUE(c.Ok()) << c.Err().Text();
      second.push_back(*c);
    }
    int served = holding->WaitHeld("10.78.0.3", kSecond);
    std::printf("flooding source holds %d of %d slots; second source served %d of %d\n", holding->Held("10.78.0.2"),
                kMax, served, kSecond);
    EXPECT_EQ(flooder, share);
    EXPECT_EQ(holding->Held("10.78.0.2"), share);
    EXPECT_EQ(served, kSecond);
    EXPECT_GE(ln->Refused(), static_cast<uint64_t>(kFlood - share));
    holding->ReleaseAll();
    (void)ln->Close();
  });
  ASSERT_TRUE(entered);
}

}  // namespace
}  // namespace velkor::listener
