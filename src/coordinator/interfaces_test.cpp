// The coordinator's interface probe, ping passes and internet health on a
// finder of the test's own and a stand-in echo probe.
#include <gtest/gtest.h>

#include <atomic>

#include "common/dialer/testing_fakes.h"
#include "coordinator/coordinator.h"
#include "coordinator/testing.h"
#include "tun/internal/winipcfg/types.h"

namespace velkor::coordinator {
namespace {

using fakes::Eventually;
namespace control = common::control;
namespace winipcfg = tun::internal::winipcfg;
using IfaceNames = std::vector<std::string>;

control::Interface Link(std::string name, int index, uint32_t flags = control::kFlagUp | control::kFlagRunning) {
  control::Interface i;
  i.Name = std::move(name);
  i.Index = index;
  i.Flags = flags;
  return i;
}

// A finder whose list only the test changes.
class IfaceListFinder final : public control::InterfaceFinder {
 public:
  void Set(std::vector<control::Interface> l) {
    std::lock_guard lock(mu_);
    list_ = std::make_shared<const std::vector<control::Interface>>(std::move(l));
  }
  Result<control::Interface> ByAddr(const common::netip::Addr&) override { return common::exceptions::New("none"); }
  Result<control::Interface> ByIndex(int index) override {
    for (const auto& i : *Interfaces()) {
      if (i.Index == index) return i;
    }
    return common::exceptions::New("no such interface");
  }
  Result<control::Interface> ByName(std::string_view name) override {
    for (const auto& i : *Interfaces()) {
      if (i.Name == name) return i;
    }
    return common::exceptions::New("no such interface");
  }
  control::InterfaceList Interfaces() override {
    std::lock_guard lock(mu_);
    return list_;
  }
  Error Update() override { return {}; }

 private:
  std::mutex mu_;
  control::InterfaceList list_ = std::make_shared<const std::vector<control::Interface>>();
};

struct IfaceFixture {
  runtime::FakeClock clock;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<common::dialer::testing::FakeNetworkManager> network =
      std::make_shared<common::dialer::testing::FakeNetworkManager>();
  std::shared_ptr<IfaceListFinder> finder = std::make_shared<IfaceListFinder>();
  std::mutex mu;
  std::set<std::string> answering;  // "iface address"
  std::vector<std::string> asked;
  std::atomic<int> updates{0};
  std::shared_ptr<Coordinator> c;

  IfaceFixture() {
    network->finder = finder;
    CoordinatorOptions o;
    o.clock = &clock;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.network = network;
    o.ping_target_presets = internet::PingTargetPresets{{"lab", "10.99.0.53", "fd99::53"}, {"lab2", "10.99.1.53", ""}};
    o.adapter_info = [](int index, const std::string& name) {
      internet::AdapterInfo a{name};
      a.type = name == "tun0" ? winipcfg::IfTypePropVirtual : winipcfg::IfTypeEthernetCSMACD;
      a.hardware = name == "eth0" || name == "wlan0";
      a.description = name == "veth7" ? "WireGuard Tunnel" : "";
      return a;
    };
    o.ping_dns_target = [this](const std::string& target, const control::Interface& iface) -> float {
      std::lock_guard lock(mu);
      asked.push_back(iface.Name + " " + target);
      return answering.contains(iface.Name + " " + target) ? 12.f : 0.f;
    };
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
    c->Events().Listen([this](std::string_view event, const std::any& v) {
      if (event == "interfaces-updated" && std::any_cast<bool>(v)) ++updates;
    });
  }
  ~IfaceFixture() {
    cancel();
    (void)c->Close();
    EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  }
  void Answer(std::set<std::string> a) {
    std::lock_guard lock(mu);
    answering = std::move(a);
  }
  static IfaceNames NamesOf(const std::vector<control::Interface>& l) {
    IfaceNames n;
    for (const auto& i : l) n.push_back(i.Name);
    std::sort(n.begin(), n.end());
    return n;
  }
};

TEST(CoordinatorInterfaces, ProbeVerifiesPerFamilyAndFollowsTheAdapters) {
  IfaceFixture f;
  f.finder->Set({Link("lo", 1, control::kFlagUp | control::kFlagLoopback | control::kFlagRunning), Link("eth0", 2),
                 Link("wlan0", 3), Link("veth7", 7), Link("tun0", 8), Link("eth1", 9, 0)});
  f.Answer({"eth0 10.99.1.53", "eth0 fd99::53", "wlan0 10.99.0.53"});
  f.c->FindAvailableInterfaces();
  EXPECT_EQ(IfaceFixture::NamesOf(f.c->ProbedInterfaces()), (IfaceNames{"eth0", "wlan0"}));
  EXPECT_TRUE(f.c->HasIPv6Internet());
  EXPECT_TRUE(Eventually([&] { return f.updates.load() == 1; }));
  {
    std::lock_guard lock(f.mu);
    for (const auto& a : f.asked) EXPECT_TRUE(a.starts_with("eth0 ") || a.starts_with("wlan0 ")) << a;
  }
  // A run that finds nothing new tells nobody; wlan0 made again under its
  // name is listed with its new index.
  f.finder->Set({Link("eth0", 2), Link("wlan0", 13)});
  f.c->FindAvailableInterfaces();
  EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  EXPECT_EQ(f.updates.load(), 1);
  auto wlan = f.c->LookupUsableInterface("wlan0");
  ASSERT_TRUE(wlan);
  EXPECT_EQ(wlan->Index, 13);
  // Gone: the lists shrink and the change is told.
  f.finder->Set({Link("eth0", 2)});
  f.c->FindAvailableInterfaces();
  EXPECT_EQ(IfaceFixture::NamesOf(f.c->ProbedInterfaces()), IfaceNames{"eth0"});
  EXPECT_TRUE(Eventually([&] { return f.updates.load() == 2; }));
}

TEST(CoordinatorInterfaces, PassesMarkAnUplinkDownOnlyWhileTheOtherAnswers) {
  IfaceFixture f;
  f.c->SetAvailableInterfaces({Link("eth0", 2), Link("wlan0", 3)}, {});
  f.c->SetInternetPingTarget("lab");
  EXPECT_EQ(f.c->InternetPingTargetID(), "lab");
  f.Answer({"eth0 10.99.0.53", "wlan0 10.99.0.53"});
  for (int i = 0; i < 8; i++) f.c->PerformInternetHealthPing();
  EXPECT_FALSE(f.c->InterfaceInternetFault("wlan0"));
  f.Answer({"eth0 10.99.0.53"});
  for (int i = 0; i < 9; i++) f.c->PerformInternetHealthPing();
  EXPECT_FALSE(f.c->InterfaceInternetDown("wlan0"));
  EXPECT_TRUE(f.c->InterfaceInternetFault("wlan0")) << "9 of 17 failed";
  f.c->PerformInternetHealthPing();
  EXPECT_TRUE(f.c->InterfaceInternetDown("wlan0"));
  EXPECT_EQ(f.c->FirstInternetHealthyInterface(), "eth0");
  EXPECT_EQ(f.c->BindInterfaceName(), "eth0");
  EXPECT_TRUE(Eventually([&] { return f.updates.load() >= 1; }));
  // Both lose their internet: eth0 is the only one left and stays up.
  f.Answer({});
  for (int i = 0; i < 30; i++) f.c->PerformInternetHealthPing();
  EXPECT_FALSE(f.c->InterfaceInternetDown("eth0"));
  EXPECT_TRUE(f.c->InterfaceInternetFault("eth0"));
  // A new target empties the histories: four answers make wlan0 healthy
  // again (its first drop holds it no longer).
  f.c->SetInternetPingTarget("lab2");
  EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  f.Answer({"eth0 10.99.1.53", "wlan0 10.99.1.53"});
  for (int i = 0; i < 3; i++) f.c->PerformInternetHealthPing();
  EXPECT_TRUE(f.c->InterfaceInternetDown("wlan0"));
  f.c->PerformInternetHealthPing();
  EXPECT_FALSE(f.c->InterfaceInternetDown("wlan0"));
}

TEST(CoordinatorInterfaces, BestTargetIsMeasuredAgainAfterAPresetWasGivenUp) {
  IfaceFixture f;
  f.c->SetAvailableInterfaces({Link("eth0", 2)}, {});
  f.finder->Set({Link("eth0", 2)});
  f.Answer({"eth0 10.99.1.53"});
  EXPECT_EQ(f.c->InternetPingTargetID(), "bestPing");
  f.c->SetInternetPingTarget("");  // no change
  f.c->ResolveBestInternetPingTargetIfNeeded();
  EXPECT_TRUE(Eventually([&] { return f.c->PingTargets().ResolvedBestID() == "lab2"; }));
  f.c->SetInternetPingTarget("lab");
  EXPECT_EQ(f.c->PingTargets().ResolvedBestID(), "");
  f.c->SetInternetPingTarget("bestPing");
  EXPECT_TRUE(Eventually([&] { return f.c->PingTargets().ResolvedBestID() == "lab2"; }));
  EXPECT_EQ(f.c->PingTargets().Selected(0).ipv4, "10.99.1.53");
}

TEST(CoordinatorInterfaces, TakeoverWatchChecksEveryTenSecondsAndTellsChanges) {
  runtime::FakeClock clock;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::atomic<uint32_t> best{2};
  CoordinatorOptions o;
  o.clock = &clock;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  internet::TakeoverHooks h;
  h.adapters = []() -> Result<std::vector<internet::TakeoverAdapter>> {
    return std::vector<internet::TakeoverAdapter>{{2, 2, "eth0", true}, {9, 9, "wg0", false}};
  };
  h.best_interface = [&](const common::netip::Addr&) -> Result<uint32_t> { return best.load(); };
  h.adapter_info = [](int index, const std::string& name) {
    internet::AdapterInfo i{name};
    i.type = index == 9 ? winipcfg::IfTypeTunnel : winipcfg::IfTypeEthernetCSMACD;
    i.hardware = index == 2;
    return i;
  };
  h.destinations = {*common::netip::ParseAddr("192.0.2.1")};
  o.takeover_hooks = h;
  auto c = Coordinator::New(ctx, o);
  std::mutex mu;
  std::vector<adapter::TrafficTakeover> events;
  c->Events().Listen([&](std::string_view event, const std::any& v) {
    std::lock_guard lock(mu);
    if (event == "traffic-takeover") events.push_back(std::any_cast<adapter::TrafficTakeover>(v));
  });
  auto seen = [&] {
    std::lock_guard lock(mu);
    return events.size();
  };
  c->StartTrafficTakeoverWatch();
  EXPECT_TRUE(Eventually([&] { return clock.PendingTimers() > 0; }));
  EXPECT_EQ(seen(), 0u) << "nothing at start without a takeover";
  best = 9;
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(Eventually([&] { return seen() == 1; }));
  EXPECT_EQ(c->TrafficTakeover().Adapter, "wg0");
  best = 2;
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(Eventually([&] { return seen() == 2; }));
  EXPECT_FALSE(c->TrafficTakeover().Active);
  cancel();
  (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
}

TEST(CoordinatorInterfaces, MonitorViewsOfTheVerifiedInterfaces) {
  IfaceFixture f;
  EXPECT_EQ(f.c->SetNetworkMonitorRange("w", "7m"), std::nullopt);
  auto empty = f.c->SetNetworkMonitorRange("w", "5m");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Range, "5m");
  EXPECT_EQ(empty->Summary.Quality, "down");
  f.c->SetAvailableInterfaces({Link("eth0", 2), Link("wlan0", 3)}, {});
  f.c->SetInternetPingTarget("lab");
  EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  f.Answer({"eth0 10.99.0.53", "wlan0 10.99.0.53"});
  for (int i = 0; i < 8; i++) {
    f.clock.Advance(std::chrono::milliseconds(500));
    f.c->PerformInternetHealthPing();
  }
  f.Answer({"eth0 10.99.0.53"});
  for (int i = 0; i < 10; i++) {
    f.clock.Advance(std::chrono::milliseconds(500));
    f.c->PerformInternetHealthPing();
  }
  adapter::NetworkTraffic traffic;
  traffic.Interfaces = {{"eth0", 0, 0, 2000, 6000}};
  f.c->ReportNetworkTraffic(traffic);
  auto m = f.c->SetNetworkMonitorRange("w", "1m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Interfaces[0].Traffic.Download, 6000);
  EXPECT_EQ(m->Interfaces[0].Traffic.Down.back(), 6000);
  EXPECT_EQ(m->Interfaces[0].Traffic.Down.size(), 60u);
  EXPECT_EQ(m->Summary.Download, 6000);
  ASSERT_EQ(m->Interfaces.size(), 2u);
  EXPECT_EQ(m->Interfaces[0].Name, "eth0");
  EXPECT_EQ(m->Interfaces[0].Kind, "ethernet");
  EXPECT_EQ(m->Interfaces[0].Status, "online");
  EXPECT_EQ(m->Interfaces[0].Ping.Now, 12);
  EXPECT_EQ(m->Interfaces[0].Ping.YMax, 50);
  EXPECT_EQ(m->Interfaces[1].Status, "no_internet");
  EXPECT_EQ(m->Interfaces[1].Ping.Quality, "down");
  EXPECT_EQ(m->Summary.BestInterface, "eth0");
  EXPECT_EQ(m->Summary.Online, 1);
  EXPECT_EQ(m->Summary.Total, 2);
  auto d = f.c->SetInterfaceMonitorRange("v", "wlan0", "1m", "en");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Latency.Series.size(), 1u);
  // One 500 ms bucket per pass: the target change's own pass (nothing
  // answered yet), 8 answered, 10 failed.
  EXPECT_EQ(d->Timeouts, 11);
  EXPECT_NEAR(d->Uptime, 800.f / 19, 0.01);
  auto gone = f.c->SetInterfaceMonitorRange("v", "usb0", "1m", "en");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Interface.Status, "disconnected");
  EXPECT_EQ(gone->Uptime, -1);
  EXPECT_EQ(f.c->SetInterfaceMonitorRange("v", "", "1m", "en"), std::nullopt);
}

}  // namespace
}  // namespace velkor::coordinator
