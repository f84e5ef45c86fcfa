// The whole coordinator's interface checks in the multi-leg topology: the
// client's eth0 and wlan0 reach one relay namespace through bridges of 10 ms
// and 25 ms each way, and the relay's kernel answers the "resolvers" on its
// loopback over both families. The coordinator runs its own probe, its 500 ms
// ping loop and its health rules on the system clock; every call into it is
// made inside the client's namespace, so its tasks live there.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "common/control/finder.h"
#include "dialer/testing_fakes.h"
#include "coordinator/coordinator.h"
#include "coordinator/internet_lab_testing.h"
#include "impair/legs.h"
#include "netns/netns.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
namespace netns = tools::netns;
namespace control = common::control;
using tools::impair::LegTopology;

template <class Pred>
bool WaitFor(Pred pred, int tenths = 300) {
  for (int i = 0; i < tenths; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

class InternetNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !netns::Have("ip") || !netns::Have("nft")) GTEST_SKIP() << "needs root, ip and nft";
    auto t = testing::MakeInternetLab("vkinet");
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);
  }
  void TearDown() override {
    if (c_) {
      topo_->RunInClient([&] {
        cancel_();
        (void)c_->Close();
      });
      EXPECT_TRUE(WaitFor([&] { return c_->RunningTasks() == 0; }));
      c_.reset();
    }
    topo_.reset();
  }
  bool ResolverRoutes(size_t k) { return testing::LabResolverRoutes(*topo_, k); }
  std::vector<std::string> Names(bool v6) {
    std::vector<std::string> out;
    for (const auto& i : v6 ? c_->Parts().interfaces->Verified(true) : c_->Parts().interfaces->Verified(false))
      out.push_back(i.Name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Runs fn in the client's namespace (the coordinator's tasks stay there).
  void InClient(const std::function<void()>& fn) { topo_->RunInClient(fn); }
  // Starts the coordinator in the client and waits until its own probe
  // verified both uplinks per family and the loop pinged each a few times.
  void StartVerified() {
    InClient([&] {
      network_->finder = control::NewDefaultInterfaceFinder();
      ASSERT_FALSE(network_->finder->Update());
      CoordinatorOptions o = testing::LabCoordinatorOptions(network_);
      runtime::Context ctx;
      std::tie(ctx, cancel_) = runtime::WithCancel(runtime::Background());
      c_ = Coordinator::New(ctx, o);
      c_->Parts().events->Listen([this](std::string_view event, const std::any&) {
        if (event == "interfaces-updated") ++updates_;
      });
      ASSERT_FALSE(c_->Start({1}));
    });
    ASSERT_TRUE(c_);
    ASSERT_TRUE(WaitFor([&] { return Names(false) == Names_{"eth0", "wlan0"} && Names(true).size() == 2; }))
        << Names(false).size() << " " << Names(true).size();
    ASSERT_TRUE(WaitFor([&] { return c_->Parts().internet->InterfacePingWindow("wlan0").size() >= 6; }));
  }
  // The last n samples of the interface's window are all answers (or all
  // failures).
  bool LastSamples(const std::string& iface, size_t n, bool answered) {
    auto w = c_->Parts().internet->InterfacePingWindow(iface);
    if (w.size() < n) return false;
    return std::all_of(w.end() - n, w.end(), [&](float v) { return (v > 0) == answered; });
  }
  using Names_ = std::vector<std::string>;

  // Held weakly by the coordinator.
  std::shared_ptr<dialer::testing::FakeNetworkManager> network_ =
      std::make_shared<dialer::testing::FakeNetworkManager>();
  std::unique_ptr<LegTopology> topo_;
  std::shared_ptr<Coordinator> c_;
  runtime::CancelFunc cancel_;
  std::atomic<int> updates_{0};
};

TEST_F(InternetNetns, UplinksAreVerifiedFollowedAndMarkedDownByTheirPings) {
  // The probe of the start verifies both uplinks per family; the loop pings
  // both twice a second.
  ASSERT_NO_FATAL_FAILURE(StartVerified());
  EXPECT_GE(updates_.load(), 1);
  // The bridges' delay shows.
  auto [eth, eth_ok] = c_->Parts().internet->InterfaceLatencySnapshot("eth0");
  auto [wlan, wlan_ok] = c_->Parts().internet->InterfaceLatencySnapshot("wlan0");
  ASSERT_TRUE(eth_ok && wlan_ok);
  EXPECT_GE(eth.average, 20);
  EXPECT_GE(wlan.average, 50);
  EXPECT_FALSE(c_->Parts().internet->InterfaceInternetFault("eth0"));

  // ICMP dropped on wlan0 while eth0 answers: marked down, then back.
  int before = updates_.load();
  ASSERT_FALSE(topo_->SetBlackhole(1, true));
  ASSERT_TRUE(WaitFor([&] { return c_->Parts().interfaces->InterfaceInternetDown("wlan0"); }, 200));
  EXPECT_FALSE(c_->Parts().interfaces->InterfaceInternetDown("eth0"));
  EXPECT_TRUE(c_->Parts().internet->InterfaceInternetFault("wlan0"));
  EXPECT_TRUE(WaitFor([&] { return updates_.load() > before; }));  // told after the mark
  ASSERT_FALSE(topo_->SetBlackhole(1, false));
  ASSERT_TRUE(WaitFor([&] { return !c_->Parts().interfaces->InterfaceInternetDown("wlan0"); }, 200));

  // wlan0 goes down: the next probe run drops it from both lists.
  before = updates_.load();
  ASSERT_FALSE(topo_->SetLinkUp(1, false));
  InClient([&] { c_->Interfaces().FindAvailableInterfaces(); });
  EXPECT_EQ(Names(false), Names_{"eth0"});
  EXPECT_EQ(Names(true), Names_{"eth0"});
  EXPECT_TRUE(WaitFor([&] { return updates_.load() > before; }));
  EXPECT_TRUE(WaitFor([&] { return c_->Parts().internet->InterfacePingWindow("wlan0").empty(); }));
  // The only uplink left loses its internet: it is never marked down.
  ASSERT_FALSE(topo_->SetBlackhole(0, true));
  ASSERT_TRUE(WaitFor([&] { return LastSamples("eth0", 12, false); }, 200));
  EXPECT_FALSE(c_->Parts().interfaces->InterfaceInternetDown("eth0"));
  EXPECT_EQ(c_->Parts().internet->FirstInternetHealthyInterface(), "eth0");
  ASSERT_FALSE(topo_->SetBlackhole(0, false));
  ASSERT_TRUE(WaitFor([&] { return LastSamples("eth0", 4, true); }, 200));
  // Back up, it is probed and verified again. A multipath session is live,
  // so it first warms up its routes: no leg is planned on it until the
  // warm-up ends (no route probe answers here: by its 12 s limit) and the
  // session is told to re-plan.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> replans;
  testing::RegisterLabMultipathSession(*c_, "p-multipath", [&](auto route) {
    std::lock_guard lock(mu);
    if (!route) replans.push_back(std::chrono::steady_clock::now());
  });
  ASSERT_FALSE(topo_->SetLinkUp(1, true));
  ASSERT_TRUE(ResolverRoutes(1));
  ASSERT_TRUE(WaitFor([&] {
    InClient([&] { c_->Interfaces().FindAvailableInterfaces(); });
    return Names(false) == Names_{"eth0", "wlan0"};
  }, 100));
  auto since = c_->Parts().warmup->WarmingSince("wlan0");
  ASSERT_TRUE(since) << "no warm-up";
  EXPECT_EQ(c_->Planning().FilterRelayReadyInterfaces({"eth0", "wlan0"}), Names_{"eth0"});
  EXPECT_TRUE(WaitFor([&] { return c_->Parts().internet->InterfacePingWindow("wlan0").size() >= 4; }));
  ASSERT_TRUE(WaitFor([&] { return !c_->Parts().warmup->InterfaceRouteWarming("wlan0"); }, 200));
  EXPECT_EQ(c_->Planning().FilterRelayReadyInterfaces({"eth0", "wlan0"}), (Names_{"eth0", "wlan0"}));
  auto warm_end = *since + kIfaceWarmLimit;
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return std::any_of(replans.begin(), replans.end(), [&](auto at) { return at >= warm_end; });
  }));
}

// A first drop is let go as soon as the pings answer; a second one soon
// after is held down for 30 s of answers.
TEST_F(InternetNetns, ASecondDropHoldsTheUplinkDown) {
  ASSERT_NO_FATAL_FAILURE(StartVerified());
  ASSERT_TRUE(WaitFor([&] { return LastSamples("wlan0", 4, true); }));
  ASSERT_FALSE(topo_->SetBlackhole(1, true));
  ASSERT_TRUE(WaitFor([&] { return c_->Parts().interfaces->InterfaceInternetDown("wlan0"); }, 200));
  ASSERT_FALSE(topo_->SetBlackhole(1, false));
  ASSERT_TRUE(WaitFor([&] { return !c_->Parts().interfaces->InterfaceInternetDown("wlan0"); }, 200));

  ASSERT_FALSE(topo_->SetBlackhole(1, true));
  ASSERT_TRUE(WaitFor([&] { return c_->Parts().interfaces->InterfaceInternetDown("wlan0"); }, 200));
  EXPECT_FALSE(c_->Parts().interfaces->InterfaceInternetDown("eth0"));
  ASSERT_FALSE(topo_->SetBlackhole(1, false));
  auto lifted = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return LastSamples("wlan0", 4, true); }, 200));
  EXPECT_TRUE(c_->Parts().interfaces->InterfaceInternetDown("wlan0")) << "answering, but held";
  EXPECT_EQ(c_->Planning().FilterRelayReadyInterfaces({"eth0", "wlan0"}), Names_{"eth0"});
  ASSERT_TRUE(WaitFor([&] { return !c_->Parts().interfaces->InterfaceInternetDown("wlan0"); }, 600));
  EXPECT_GE(std::chrono::steady_clock::now() - lifted, 25s);
}

}  // namespace
}  // namespace velkor::coordinator
