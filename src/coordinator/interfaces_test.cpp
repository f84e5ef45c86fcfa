// The coordinator's interface probe, ping passes and internet health on a
// finder of the test's own and a stand-in echo probe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "dialer/testing_fakes.h"
#include "constant/network.h"
#include "coordinator/coordinator.h"
#include "coordinator/testing.h"
#include "data/stats.pb.h"
#include "engine/engine_testing.h"
#include "service/registry.h"
#include "common/socket/socket.h"
#include "common/uuid/uuid.h"
#include "responder.h"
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
  // Counts the calls; while held, a call waits (at most 10 s) for the release.
  Error Update() override {
    std::unique_lock lock(mu_);
    ++updates_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_; });
    return {};
  }
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  int Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  std::condition_variable cv_;
  bool held_ = false;  // under mu_
  int updates_ = 0;    // under mu_
  std::mutex mu_;
  control::InterfaceList list_ = std::make_shared<const std::vector<control::Interface>>();
};

struct IfaceFixture {
  runtime::FakeClock clock;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<dialer::testing::FakeNetworkManager> network =
      std::make_shared<dialer::testing::FakeNetworkManager>();
  std::shared_ptr<IfaceListFinder> finder = std::make_shared<IfaceListFinder>();
  std::mutex mu;
  std::set<std::string> answering;  // "iface address"
  std::vector<std::string> asked;
  std::atomic<int> updates{0};
  std::shared_ptr<charts::RouteChartStore> store = std::make_shared<charts::RouteChartStore>(clock);
  // Receive link speeds (bits per second) the adapters report; set before
  // the coordinator first looks.
  std::map<std::string, uint64_t> speeds;
  std::shared_ptr<Coordinator> c;

  // "name state [reason]" of the interface runs' statuses ("+recovered"
  // marked).
  std::vector<std::string> run_events;
  std::shared_ptr<IfaceOptimizer> runs;

  // A packet filter given is the context's.
  explicit IfaceFixture(bool with_runs = false, std::shared_ptr<adapter::PacketFilter> filter = nullptr,
                        bool internet_checks = false) {
    network->finder = finder;
    CoordinatorOptions o;
    o.internet_checks = internet_checks;
    if (with_runs) {
      IfaceRunHooks h;
      h.clock = &clock;
      h.initial_optimize_done = [] { return true; };
      h.emit = [this](std::string_view, std::any v) {
        auto s = std::any_cast<InterfaceOptimizeStatus>(v);
        std::lock_guard lock(mu);
        run_events.push_back(s.Name + " " + s.State + (s.Reason.empty() ? "" : " " + s.Reason) +
                             (s.Recovered ? " +recovered" : ""));
      };
      runs = std::make_shared<IfaceOptimizer>(h);
      o.iface_runs = runs;
    }
    o.clock = &clock;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.stats_path = std::string();  // memory only
    o.chart_store = store;
    o.network = network;
    o.ping_target_presets = internet::PingTargetPresets{{"lab", "10.99.0.53", "fd99::53"}, {"lab2", "10.99.1.53", ""}};
    o.adapter_info = [this](int index, const std::string& name) {
      internet::AdapterInfo a{name};
      if (auto it = speeds.find(name); it != speeds.end()) a.speed = it->second;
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
    if (filter) {
      ctx = service::ContextWithDefaultRegistry(ctx);
      service::MustRegister<adapter::PacketFilter>(ctx, filter);
    }
    c = Coordinator::New(ctx, o);
    c->Parts().events->Listen([this](std::string_view event, const std::any& v) {
      if (event == "interfaces-updated" && std::any_cast<bool>(v)) ++updates;
    });
  }
  ~IfaceFixture() {
    EXPECT_TRUE(Eventually([&] { return !runs || runs->RunningTasks() == 0; }));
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
  f.c->Interfaces().FindAvailableInterfaces();
  EXPECT_EQ(IfaceFixture::NamesOf(f.c->Parts().interfaces->ProbedInterfaces()), (IfaceNames{"eth0", "wlan0"}));
  EXPECT_TRUE(f.c->Parts().interfaces->HasIPv6Internet());
  EXPECT_TRUE(Eventually([&] { return f.updates.load() == 1; }));
  {
    std::lock_guard lock(f.mu);
    for (const auto& a : f.asked) EXPECT_TRUE(a.starts_with("eth0 ") || a.starts_with("wlan0 ")) << a;
  }
  // A run that finds nothing new tells nobody; wlan0 made again under its
  // name is listed with its new index.
  f.finder->Set({Link("eth0", 2), Link("wlan0", 13)});
  f.c->Interfaces().FindAvailableInterfaces();
  EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  EXPECT_EQ(f.updates.load(), 1);
  auto wlan = f.c->Parts().interfaces->LookupUsableInterface("wlan0");
  ASSERT_TRUE(wlan);
  EXPECT_EQ(wlan->Index, 13);
  // Gone: the lists shrink and the change is told.
  f.finder->Set({Link("eth0", 2)});
  f.c->Interfaces().FindAvailableInterfaces();
  EXPECT_EQ(IfaceFixture::NamesOf(f.c->Parts().interfaces->ProbedInterfaces()), IfaceNames{"eth0"});
  EXPECT_TRUE(Eventually([&] { return f.updates.load() == 2; }));
}

// The packet filter's adapter reports run the probe on a task of its own,
// one run at a time: reports during a run give one run more. Closed, the
// coordinator takes its hook back, and a report already under way starts
// nothing. Without the network checks no hook is set.
TEST(CoordinatorInterfaces, AdapterReportsRunTheProbeOneAtATime) {
  auto filter = std::make_shared<engine::testing::FakePacketFilter>(std::make_shared<adapter::testing::Journal>());
  {
    IfaceFixture f(false, filter, true);
    f.finder->Set({Link("eth0", 2)});
    f.Answer({"eth0 10.99.0.53"});
    // The start's own run, held in its finder update.
    f.finder->Hold(true);
    ASSERT_FALSE(f.c->Start({1}));
    ASSERT_EQ(filter->Hooks().size(), 1u);
    ASSERT_TRUE(Eventually([&] { return f.finder->Updates() == 1; }));
    filter->FireAdapterChange();
    filter->FireAdapterChange();
    f.finder->Hold(false);
    EXPECT_TRUE(Eventually([&] { return f.finder->Updates() == 2; }));
    // The held run went on to verify eth0.
    EXPECT_TRUE(Eventually([&] { return f.c->Parts().interfaces->ProbedInterfaces().size() == 1; }));
    filter->FireAdapterChange();
    EXPECT_TRUE(Eventually([&] { return f.finder->Updates() == 3; }));

    auto late = filter->Hooks();
    ASSERT_FALSE(f.c->Close());
    EXPECT_TRUE(filter->Hooks().empty());
    for (auto& hook : late) hook(std::any());
    f.cancel();
    EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
    EXPECT_EQ(f.finder->Updates(), 3) << "one run for the start, one for both queued reports, one for the last";
  }
  IfaceFixture quiet(false, filter, false);
  ASSERT_FALSE(quiet.c->Start({1}));
  EXPECT_TRUE(filter->Hooks().empty());
}

// The programs' stop waits for a closed coordinator's tasks before it lets
// go of what they use: a probe held in its finder keeps the wait from
// ending, its release ends it.
TEST(CoordinatorInterfaces, AClosedCoordinatorsTasksAreAwaited) {
  auto filter = std::make_shared<engine::testing::FakePacketFilter>(std::make_shared<adapter::testing::Journal>());
  IfaceFixture f(false, filter, true);
  f.finder->Set({Link("eth0", 2)});
  f.Answer({"eth0 10.99.0.53"});
  f.finder->Hold(true);
  ASSERT_FALSE(f.c->Start({1}));
  ASSERT_TRUE(Eventually([&] { return f.finder->Updates() == 1; }));
  ASSERT_FALSE(f.c->Close());
  f.cancel();
  int left = 0;
  EXPECT_FALSE(f.c->AwaitClosedTasks(std::chrono::milliseconds(50), &left));
  EXPECT_GE(left, 1);
  f.finder->Hold(false);
  EXPECT_TRUE(f.c->AwaitClosedTasks(std::chrono::seconds(30)));
  EXPECT_EQ(f.c->RunningTasks(), 0);
}

// The system monitor calls a copy of its callbacks: a report under way
// when the coordinator closes reaches it after the close took the callback
// back, ended the context and waited. It starts nothing then, neither the
// probe of a new default nor the refresh of the interface lists.
TEST(CoordinatorInterfaces, AMonitorReportUnderWayAtTheCloseStartsNothing) {
  IfaceFixture f(false, nullptr, true);
  f.finder->Set({Link("eth0", 2), Link("wlan0", 3)});
  f.Answer({"eth0 10.99.0.53"});
  ASSERT_FALSE(f.c->Start({1}));
  ASSERT_TRUE(Eventually([&] { return f.c->Parts().interfaces->ProbedInterfaces().size() == 1; }));
  auto late = f.network->monitor->Callbacks();
  ASSERT_EQ(late.size(), 1u);
  ASSERT_FALSE(f.c->Close());
  EXPECT_TRUE(f.network->monitor->Callbacks().empty());
  f.cancel();
  ASSERT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  const int updates = f.finder->Updates();
  auto wlan = std::make_shared<const control::Interface>(Link("wlan0", 3));
  std::thread report([&] {
    for (auto& cb : late) cb(wlan, 0);
  });
  report.join();
  EXPECT_EQ(f.c->RunningTasks(), 0);
  EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  EXPECT_EQ(f.finder->Updates(), updates);
}

// An adapter report moves the default interface to the system's new
// default at once, while the probe it starts is still held; an uplink
// that goes away leaves every profile state naming it, both as the
// profile's default and in its interface list.
TEST(CoordinatorInterfaces, AdapterReportsMoveTheDefaultAndALostUplinkLeavesTheProfiles) {
  auto filter = std::make_shared<engine::testing::FakePacketFilter>(std::make_shared<adapter::testing::Journal>());
  IfaceFixture f(false, filter, true);
  f.finder->Set({Link("eth0", 2), Link("wlan0", 3)});
  f.Answer({"eth0 10.99.0.53", "wlan0 10.99.0.53"});
  f.network->SetDefault(dialer::testing::Iface("eth0", 2, constant::InterfaceTypeEthernet));
  ASSERT_FALSE(f.c->Start({1}));
  auto default_name = [&] {
    auto i = f.c->Parts().interfaces->DefaultInterface();
    return i ? i->Name : std::string();
  };
  ASSERT_TRUE(Eventually([&] {
    return f.c->Parts().interfaces->ProbedInterfaces().size() == 2 && default_name() == "eth0";
  })) << f.c->Parts().interfaces->ProbedInterfaces().size()
      << " " << default_name();

  const int updates = f.finder->Updates();
  f.finder->Hold(true);
  f.network->SetDefault(dialer::testing::Iface("wlan0", 3, constant::InterfaceTypeWIFI));
  filter->FireAdapterChange();
  EXPECT_TRUE(Eventually([&] { return default_name() == "wlan0"; }));
  ASSERT_TRUE(Eventually([&] { return f.finder->Updates() == updates + 1; }));
  f.finder->Hold(false);

  struct Case {
    const char* id;
    const char* default_iface;  // "" for none
    IfaceNames list;
    const char* want_default;
    IfaceNames want_list;
  } cases[] = {
      {"p1", "wlan0", {"wlan0", "eth0"}, "eth0", {"eth0"}},
      {"p2", "", {"wlan0"}, "", {"eth0"}},
      {"p3", "eth0", {"*", "wlan0"}, "eth0", {"*"}},
  };
  for (const auto& c : cases) {
    auto state = std::make_shared<data::ProfileState>();
    state->set_profileid(c.id);
    if (*c.default_iface) state->set_default_interface(c.default_iface);
    for (const auto& n : c.list) state->add_network_interfaces(n);
    // Kept as the user's own; with no server to take it the save reports so.
    (void)f.c->Data().SaveProfileState(state);
    ASSERT_NE(f.c->Data().GetProfileState(c.id), nullptr);
  }
  f.network->SetDefault(dialer::testing::Iface("eth0", 2, constant::InterfaceTypeEthernet));
  f.finder->Set({Link("eth0", 2)});
  f.c->Interfaces().FindAvailableInterfaces();
  // A probe still under way takes this one as queued.
  ASSERT_TRUE(Eventually(
      [&] { return IfaceFixture::NamesOf(f.c->Parts().interfaces->ProbedInterfaces()) == IfaceNames{"eth0"}; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(Eventually([&] {
      auto s = f.c->Data().GetProfileState(c.id);
      return s && IfaceNames(s->network_interfaces().begin(), s->network_interfaces().end()) == c.want_list;
    }));
    EXPECT_EQ(f.c->Data().GetProfileState(c.id)->default_interface(), c.want_default);
  }
  EXPECT_EQ(default_name(), "eth0");
}

constexpr int kHostLoopbackIndex = 1;

// A loopback address of this run's own (127.P.Q.9, from the pid).
std::string OwnRelayAddress() {
  const int pid = ::getpid();
  return "127." + std::to_string(1 + pid % 250) + "." + std::to_string(pid / 250 % 250) + ".9";
}

// An uplink that comes up while a multipath relay session is live warms up:
// every watched route is probed at once over it, before any monitoring tick.
// The uplink is the host's loopback (its index) under the name of a plain
// adapter, so the probes bound to it reach the relay's echo responder.
TEST(CoordinatorInterfaces, ANewUplinkUnderALiveMultipathSessionProbesTheWatchedRoutes) {
  for (bool live_session : {true, false}) {
    SCOPED_TRACE(live_session ? "live multipath session" : "no session");
    const std::string relay_ip = OwnRelayAddress();
    tools::echoresponder::Options ro;
    ro.listen = relay_ip;
    ro.delay_ms = 3;  // an answer under 1 ms counts as lost
    auto responder = tools::echoresponder::Responder::Start(ro);
    ASSERT_TRUE(responder.Ok()) << responder.Err().Text();
    IfaceFixture f;
    data::Profile profile;
    profile.set_id("p1");
    profile.set_flags(data::PROFILE_MULTIPATH);
    data::SMCMessage push;
    push.set_success(true);
    push.set_payload(profile.SerializeAsString());
    ASSERT_FALSE(f.c->Parts().catalog->HandleProfileUpdate(push));
    ASSERT_NE(f.c->Parts().catalog->GetProfile("p1"), nullptr);
    if (live_session)
      f.c->Selection().RegisterRelayRouteSession("r1-ipv4-udp", "p1", common::uuid::NewV6(),
                                                 [](Ref<data::RelayRoute>) {});

    auto route = std::make_shared<data::RelayRoute>();
    route->set_tag("r1");
    route->set_addr(relay_ip);
    auto* direct = route->add_routes();
    direct->add_hops()->set_ip(relay_ip);
    direct->set_udp_available(true);
    direct->set_avg_latency(20);
    adapter::InboundContext m;
    m.Network = "udp";
    m.Profile = std::make_shared<data::Profile>(profile);
    m.RelayRoute = std::shared_ptr<const data::RelayRoute>(route);
    auto pair = common::socket::StreamPair();
    ASSERT_TRUE(pair.Ok());
    auto tracked = f.c->RoutedConnection(f.ctx, pair->first, m, nullptr, nullptr);
    ASSERT_EQ(f.c->Parts().observer->Routes().WatchedKeys(), std::vector<std::string>{"r1"});
    EXPECT_EQ((*responder)->Answers(), 0u);

    f.finder->Set({Link("eth0", kHostLoopbackIndex)});
    f.Answer({"eth0 10.99.0.53"});
    f.c->Interfaces().FindAvailableInterfaces();
    ASSERT_EQ(IfaceFixture::NamesOf(f.c->Parts().interfaces->ProbedInterfaces()), IfaceNames{"eth0"});
    auto probed_on_it = [&] {
      auto snap = f.c->Parts().observer->Reports().ProbedSlotsSnapshot();  // held: the cache may drop it meanwhile
      for (const auto& s : snap->slots)
        if (s.Iface == "eth0" && s.Latency > 0) return true;
      return false;
    };
    if (live_session) {
      EXPECT_TRUE(Eventually([&] { return (*responder)->Answers() > 0; })) << "no probe reached the relay";
      EXPECT_TRUE(Eventually(probed_on_it));
    } else {
      ASSERT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0 && f.c->Parts().observer->RunningTasks() == 0; }));
      EXPECT_EQ((*responder)->Answers(), 0u);
      EXPECT_FALSE(probed_on_it());
    }
    (void)tracked->Close();
    (*responder)->Stop();
  }
}

// The profile chart's diagram, before any connection, previews the
// profile's own interface list as far as those interfaces are present.
TEST(CoordinatorInterfaces, TheDiagramPreviewShowsOnlyPresentInterfaces) {
  IfaceFixture f;
  f.c->Parts().interfaces->SetAvailableInterfaces({Link("eth0", 2), Link("wlan0", 3)}, {});
  data::Profile profile;
  profile.set_id("p1");
  profile.set_flags(data::PROFILE_MULTIPATH);
  profile.set_route_action("route");
  data::SMCMessage push;
  push.set_success(true);
  push.set_payload(profile.SerializeAsString());
  ASSERT_FALSE(f.c->Parts().catalog->HandleProfileUpdate(push));
  auto state = std::make_shared<data::ProfileState>();
  state->set_profileid("p1");
  for (const char* n : {"wlan0", "usb9", "eth0"}) state->add_network_interfaces(n);
  (void)f.c->Data().SaveProfileState(state);
  ASSERT_NE(f.c->Data().GetProfileState("p1"), nullptr);
  auto chart = f.c->Charts().WatchProfileChart("p1", "1m", "", "");
  ASSERT_TRUE(chart);
  ASSERT_NE(chart->Diagram.Preview, nullptr);
  EXPECT_EQ(chart->Diagram.Preview->Interfaces, (IfaceNames{"eth0", "wlan0"}));
}

// Before any traffic, the load balance shares of the verified uplinks
// follow their reported receive link speeds; an uplink reporting none
// keeps the neutral share.
TEST(CoordinatorInterfaces, LoadBalanceSharesFollowTheLinkSpeeds) {
  IfaceFixture f;
  f.speeds = {{"eth0", 1'000'000'000}, {"wlan0", 300'000'000}};
  f.finder->Set({Link("eth0", 2), Link("wlan0", 3)});
  f.Answer({"eth0 10.99.0.53", "wlan0 10.99.0.53"});
  f.c->Interfaces().FindAvailableInterfaces();
  ASSERT_EQ(IfaceFixture::NamesOf(f.c->Parts().interfaces->ProbedInterfaces()), (IfaceNames{"eth0", "wlan0"}));
  auto shares = f.c->Balancing().LoadBalanceShares({"eth0", "wlan0", "usb9"});
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_EQ(shares[0].SpeedBytes, 125'000'000);
  EXPECT_EQ(shares[0].Weight, 10u);
  EXPECT_EQ(shares[1].SpeedBytes, 37'500'000);
  EXPECT_EQ(shares[1].Weight, 3u);
  EXPECT_EQ(shares[2].SpeedBytes, 0);
  EXPECT_EQ(shares[2].Weight, legs::kNeutralWeight);
  EXPECT_GT(shares[0].Percent, shares[1].Percent);
}

TEST(CoordinatorInterfaces, PassesMarkAnUplinkDownOnlyWhileTheOtherAnswers) {
  IfaceFixture f;
  f.c->Parts().interfaces->SetAvailableInterfaces({Link("eth0", 2), Link("wlan0", 3)}, {});
  f.c->Parts().internet->SetInternetPingTarget("lab");
  EXPECT_EQ(f.c->Parts().internet->InternetPingTargetID(), "lab");
  // The change pings once on a task of its own: done before the passes
  // below are counted, so it cannot land among the failing ones.
  ASSERT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  f.Answer({"eth0 10.99.0.53", "wlan0 10.99.0.53"});
  for (int i = 0; i < 8; i++) f.c->Parts().internet->PerformInternetHealthPing();
  EXPECT_FALSE(f.c->Parts().internet->InterfaceInternetFault("wlan0"));
  EXPECT_EQ(f.c->Planning().FilterRelayReadyInterfaces({"eth0", "wlan0"}), (std::vector<std::string>{"eth0", "wlan0"}));
  f.Answer({"eth0 10.99.0.53"});
  for (int i = 0; i < 9; i++) f.c->Parts().internet->PerformInternetHealthPing();
  EXPECT_FALSE(f.c->Parts().interfaces->InterfaceInternetDown("wlan0"));
  EXPECT_TRUE(f.c->Parts().internet->InterfaceInternetFault("wlan0")) << "9 of 17 failed";
  f.c->Parts().internet->PerformInternetHealthPing();
  EXPECT_TRUE(f.c->Parts().interfaces->InterfaceInternetDown("wlan0"));
  // Legs are planned on the uplinks with internet only.
  EXPECT_EQ(f.c->Planning().FilterRelayReadyInterfaces({"eth0", "wlan0"}), std::vector<std::string>{"eth0"});
  EXPECT_EQ(f.c->Parts().internet->FirstInternetHealthyInterface(), "eth0");
  EXPECT_EQ(f.c->Parts().interfaces->BindInterfaceName(), "eth0");
  EXPECT_TRUE(Eventually([&] { return f.updates.load() >= 1; }));
  // Both lose their internet: eth0 is the only one left and stays up.
  f.Answer({});
  for (int i = 0; i < 30; i++) f.c->Parts().internet->PerformInternetHealthPing();
  EXPECT_FALSE(f.c->Parts().interfaces->InterfaceInternetDown("eth0"));
  EXPECT_TRUE(f.c->Parts().internet->InterfaceInternetFault("eth0"));
  // A new target empties the histories: four answers make wlan0 healthy
  // again (its first drop holds it no longer).
  f.c->Parts().internet->SetInternetPingTarget("lab2");
  EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  f.Answer({"eth0 10.99.1.53", "wlan0 10.99.1.53"});
  for (int i = 0; i < 3; i++) f.c->Parts().internet->PerformInternetHealthPing();
  EXPECT_TRUE(f.c->Parts().interfaces->InterfaceInternetDown("wlan0"));
  f.c->Parts().internet->PerformInternetHealthPing();
  EXPECT_FALSE(f.c->Parts().interfaces->InterfaceInternetDown("wlan0"));
}

TEST(CoordinatorInterfaces, PassesFeedTheLatencyReportTheStatisticsAndTheObserver) {
  IfaceFixture f;
  // Events reach listeners on tasks of their own, which may outlive the test.
  struct Reports {
    std::mutex mu;
    std::vector<adapter::MultiInterfaceLatency> list;
  };
  auto reports = std::make_shared<Reports>();
  f.c->Parts().events->Listen([reports](std::string_view event, const std::any& v) {
    std::lock_guard lock(reports->mu);
    if (event == "latency") reports->list.push_back(std::any_cast<adapter::MultiInterfaceLatency>(v));
  });
  auto last = [reports] {
    std::lock_guard lock(reports->mu);
    return reports->list.empty() ? adapter::MultiInterfaceLatency{} : reports->list.back();
  };
  f.c->Parts().interfaces->SetAvailableInterfaces({Link("eth0", 2), Link("wlan0", 3)}, {});
  f.c->Parts().internet->SetInternetPingTarget("lab");
  EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  f.c->Parts().stats->SetStatisticsEnabled(true);
  auto pass = [&] {
    f.clock.Advance(std::chrono::milliseconds(500));
    f.c->Parts().internet->PerformInternetHealthPing();
  };
  f.Answer({"eth0 10.99.0.53", "wlan0 10.99.0.53"});
  for (int i = 0; i < 8; i++) pass();
  f.Answer({"eth0 10.99.0.53"});
  for (int i = 0; i < 10; i++) pass();
  ASSERT_TRUE(f.c->Parts().interfaces->InterfaceInternetDown("wlan0"));
  f.c->Parts().internet->ReportPingMetrics();
  ASSERT_TRUE(Eventually([&] { return last().Interfaces["eth0"].TotalPings == 19; }));
  auto r = last();
  EXPECT_EQ(r.PingTarget, "10.99.0.53 / fd99::53");
  ASSERT_EQ(r.Interfaces.size(), 2u);
  // The target change's own pass failed on both, before anything answered.
  const auto& eth = r.Interfaces["eth0"];
  EXPECT_EQ(eth.TotalPings, 19);
  EXPECT_EQ(eth.FailedPings, 1);
  EXPECT_EQ(eth.AvgLatency, 12);
  EXPECT_EQ(eth.Pings.size(), 19u);
  EXPECT_EQ(r.Interfaces["wlan0"].FailedPings, 11);
  EXPECT_EQ(r.BestScore, eth.Score);
  EXPECT_GT(r.BestScore, r.Interfaces["wlan0"].Score);
  EXPECT_EQ(r.InternetDown, IfaceNames{"wlan0"});
  // The observer judges lag against the interface's own internet.
  EXPECT_TRUE(f.c->Parts().observer->Lag().userSideLagLikely(20, 10, "wlan0", 40, 5, 50));
  EXPECT_FALSE(f.c->Parts().observer->Lag().userSideLagLikely(20, 10, "eth0", 40, 5, 50));
  EXPECT_EQ(f.c->Parts().observer->Lag().GlobalSnapshot().Samples, 38);
  // The next hour's first ping closes the statistics' hour: the samples
  // since the statistics were switched on, and wlan0's outage.
  f.clock.Advance(std::chrono::hours(1));
  f.c->Parts().internet->PerformInternetHealthPing();
  auto pending = f.c->Parts().stats->Collector()->Store()->Pending();
  std::map<std::string, ::data::StatsInternetQuality> hours;
  for (const auto& q : pending.internet()) hours[q.adapter_id()] = q;
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(hours[statistics::StatsAdapterID("eth0")].latency().samples(), 18u);
  EXPECT_EQ(hours[statistics::StatsAdapterID("eth0")].outages(), 0u);
  EXPECT_EQ(hours[statistics::StatsAdapterID("wlan0")].latency().lost(), 10u);
  EXPECT_EQ(hours[statistics::StatsAdapterID("wlan0")].outages(), 1u);
  // An interface no longer verified leaves the report and its history goes.
  f.c->Parts().interfaces->SetAvailableInterfaces({Link("eth0", 2)}, {});
  f.c->Parts().internet->ReportPingMetrics();
  EXPECT_TRUE(Eventually([&] { return last().Interfaces.count("wlan0") == 0; }));
  EXPECT_TRUE(f.c->Parts().internet->InterfacePingWindow("wlan0").empty());
}

TEST(CoordinatorInterfaces, InterfaceRunsForNewAndRecoveredInterfaces) {
  IfaceFixture f(true);
  auto events = [&] {
    std::lock_guard lock(f.mu);
    return f.run_events;
  };
  auto count = [&](const std::string& e) {
    auto l = events();
    return std::count(l.begin(), l.end(), e);
  };
  f.finder->Set({Link("eth0", 2), Link("wlan0", 3)});
  f.Answer({"eth0 10.99.0.53"});
  f.c->Interfaces().FindAvailableInterfaces();
  EXPECT_EQ(count("eth0 checking"), 1);
  EXPECT_EQ(count("wlan0 checking"), 1);
  EXPECT_EQ(count("wlan0 unavailable no_internet"), 1);
  EXPECT_EQ(count("eth0 unavailable no_internet"), 0);
  // The newly verified interface gets its own run.
  EXPECT_TRUE(Eventually([&] { return count("eth0 probing") == 1 && f.runs->RunningTasks() == 0; }));
  // Still running, nothing new: no status.
  auto before = events().size();
  f.c->Interfaces().FindAvailableInterfaces();
  EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0 && f.runs->RunningTasks() == 0; }));
  EXPECT_EQ(events().size(), before);
  // The only uplink loses its internet for over a minute: never down, but
  // back from a long outage it is optimised again.
  f.c->Parts().internet->SetInternetPingTarget("lab");
  EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  f.Answer({});
  for (int i = 0; i < 140; i++) {
    f.clock.Advance(std::chrono::milliseconds(500));
    f.c->Parts().internet->PerformInternetHealthPing();
  }
  EXPECT_FALSE(f.c->Parts().interfaces->InterfaceInternetDown("eth0"));
  EXPECT_EQ(count("eth0 probing +recovered"), 0);
  // Healthy again once half of the last 20 answered.
  f.Answer({"eth0 10.99.0.53"});
  for (int i = 0; i < 9; i++) {
    f.clock.Advance(std::chrono::milliseconds(500));
    f.c->Parts().internet->PerformInternetHealthPing();
  }
  EXPECT_EQ(count("eth0 probing +recovered"), 0);
  f.clock.Advance(std::chrono::milliseconds(500));
  f.c->Parts().internet->PerformInternetHealthPing();
  EXPECT_TRUE(Eventually([&] { return count("eth0 probing +recovered") == 1; }));
}

TEST(CoordinatorInterfaces, BestTargetIsMeasuredAgainAfterAPresetWasGivenUp) {
  IfaceFixture f;
  f.c->Parts().interfaces->SetAvailableInterfaces({Link("eth0", 2)}, {});
  f.finder->Set({Link("eth0", 2)});
  f.Answer({"eth0 10.99.1.53"});
  EXPECT_EQ(f.c->Parts().internet->InternetPingTargetID(), "bestPing");
  f.c->Parts().internet->SetInternetPingTarget("");  // no change
  f.c->Parts().internet->ResolveBestInternetPingTargetIfNeeded();
  EXPECT_TRUE(Eventually([&] { return f.c->Parts().internet->PingTargets().ResolvedBestID() == "lab2"; }));
  f.c->Parts().internet->SetInternetPingTarget("lab");
  EXPECT_EQ(f.c->Parts().internet->PingTargets().ResolvedBestID(), "");
  f.c->Parts().internet->SetInternetPingTarget("bestPing");
  EXPECT_TRUE(Eventually([&] { return f.c->Parts().internet->PingTargets().ResolvedBestID() == "lab2"; }));
  EXPECT_EQ(f.c->Parts().internet->PingTargets().Selected(0).ipv4, "10.99.1.53");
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
  c->Parts().events->Listen([&](std::string_view event, const std::any& v) {
    std::lock_guard lock(mu);
    if (event == "traffic-takeover") events.push_back(std::any_cast<adapter::TrafficTakeover>(v));
  });
  auto seen = [&] {
    std::lock_guard lock(mu);
    return events.size();
  };
  c->Parts().internet->StartTrafficTakeoverWatch();
  EXPECT_TRUE(Eventually([&] { return clock.PendingTimers() > 0; }));
  EXPECT_EQ(seen(), 0u) << "nothing at start without a takeover";
  best = 9;
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(Eventually([&] { return seen() == 1; }));
  EXPECT_EQ(c->Parts().internet->TrafficTakeover().Adapter, "wg0");
  best = 2;
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(Eventually([&] { return seen() == 2; }));
  EXPECT_FALSE(c->Parts().internet->TrafficTakeover().Active);
  cancel();
  (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
}

TEST(CoordinatorInterfaces, MonitorViewsOfTheVerifiedInterfaces) {
  IfaceFixture f;
  EXPECT_EQ(f.c->Parts().monitors->SetNetworkMonitorRange("w", "7m"), std::nullopt);
  auto empty = f.c->Parts().monitors->SetNetworkMonitorRange("w", "5m");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Range, "5m");
  EXPECT_EQ(empty->Summary.Quality, "down");
  f.c->Parts().interfaces->SetAvailableInterfaces({Link("eth0", 2), Link("wlan0", 3)}, {});
  f.c->Parts().internet->SetInternetPingTarget("lab");
  EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  f.Answer({"eth0 10.99.0.53", "wlan0 10.99.0.53"});
  for (int i = 0; i < 8; i++) {
    f.clock.Advance(std::chrono::milliseconds(500));
    f.c->Parts().internet->PerformInternetHealthPing();
  }
  f.Answer({"eth0 10.99.0.53"});
  for (int i = 0; i < 10; i++) {
    f.clock.Advance(std::chrono::milliseconds(500));
    f.c->Parts().internet->PerformInternetHealthPing();
  }
  adapter::NetworkTraffic traffic;
  traffic.Interfaces = {{"eth0", 0, 0, 2000, 6000}};
  f.c->Traffic().ReportNetworkTraffic(traffic);
  auto m = f.c->Parts().monitors->SetNetworkMonitorRange("w", "1m");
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
  auto d = f.c->Parts().monitors->SetInterfaceMonitorRange("v", "wlan0", "1m", "en");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Latency.Series.size(), 1u);
  // One 500 ms bucket per pass: the target change's own pass (nothing
  // answered yet), 8 answered, 10 failed.
  EXPECT_EQ(d->Timeouts, 11);
  EXPECT_NEAR(d->Uptime, 800.f / 19, 0.01);
  // The detail's traffic chart is this interface's alone.
  auto busy = f.c->Parts().monitors->SetInterfaceMonitorRange("v", "eth0", "1m", "en");
  ASSERT_TRUE(busy);
  ASSERT_EQ(busy->Traffic.Series.size(), 1u);
  EXPECT_EQ(busy->Traffic.Series[0].Name, "eth0");
  EXPECT_EQ(busy->Traffic.Series[0].Download.back(), 6000);
  EXPECT_EQ(busy->Traffic.Step, 1000);
  auto gone = f.c->Parts().monitors->SetInterfaceMonitorRange("v", "usb0", "1m", "en");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Interface.Status, "disconnected");
  EXPECT_EQ(gone->Uptime, -1);
  EXPECT_TRUE(gone->Traffic.Series.empty());
  EXPECT_EQ(gone->Traffic.YMax, charts::NiceByteCeiling(0));
  EXPECT_EQ(f.c->Parts().monitors->SetInterfaceMonitorRange("v", "", "1m", "en"), std::nullopt);
}

TEST(CoordinatorInterfaces, MonitorCardsCountLiveLegsAndNameTheirServers) {
  // Map fields do not parse under ThreadSanitizer here (see the user data
  // test): the nodes have no cities there.
#if defined(__SANITIZE_THREAD__)
  constexpr bool cities = false;
#else
  constexpr bool cities = true;
#endif
  IfaceFixture f;
  for (auto [id, ip, city] : {std::tuple{"fra1", "198.51.100.7", "Frankfurt"}, {"ams1", "198.51.100.9", ""}}) {
    data::Node n;
    n.set_id(id);
    n.set_name(std::string(id) + " relay");
    n.set_country("DE");
    n.set_ipv4(ip);
    if (cities && *city) (*n.mutable_city())["en"] = city;
    if (cities) (*n.mutable_city())["de"] = std::string("de-") + id;
    data::SMCMessage m;
    m.set_success(true);
    m.set_payload(n.SerializeAsString());
    ASSERT_FALSE(f.c->Parts().catalog->HandleNodeUpdate(m));
  }
  f.c->Parts().interfaces->SetAvailableInterfaces({Link("eth0", 2), Link("wlan0", 3)}, {});
  f.c->Parts().entry_rtt.Store("eth0", "fra1", "ipv4", "udp", 30.4f);
  f.c->Parts().entry_rtt.Store("eth0", "ams1", "ipv4", "udp", 12);
  f.c->Parts().entry_rtt.Store("eth0", "ams1", "ipv4", "tcp", 40);
  common::uuid::UUID conn{};
  conn.bytes[0] = 1;
  f.store->SetRelaySessionLegs("p1", "fra1-ipv4-udp", conn,
                            std::vector<adapter::RelayLeg>{{"eth0", "udp", "198.51.100.7->203.0.113.5", false},
                                                           {"eth0", "udp", "198.51.100.7", false},
                                                           {"wlan0", "udp", "198.51.100.7", true}});
  auto m = f.c->Parts().monitors->SetNetworkMonitorRange("w", "1m");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Interfaces.size(), 2u);
  const auto& eth = m->Interfaces[0];
  EXPECT_EQ(eth.GameLegs, 2);
  EXPECT_EQ(m->Interfaces[1].GameLegs, 0) << "a backup leg is no game leg";
  EXPECT_EQ(m->Summary.GameLegs, 2);
  // The live server first, then by latency; names and cities from the store.
  ASSERT_EQ(eth.Servers.size(), 2u);
  EXPECT_EQ(eth.Servers[0].NodeID, "fra1");
  EXPECT_TRUE(eth.Servers[0].Live);
  EXPECT_EQ(eth.Servers[0].Name, "fra1 relay");
  if (cities) EXPECT_EQ(eth.Servers[0].City, "Frankfurt");
  EXPECT_EQ(eth.Servers[0].Latency, 30);
  EXPECT_EQ(eth.Servers[1].NodeID, "ams1");
  EXPECT_FALSE(eth.Servers[1].Live);
  if (cities) EXPECT_EQ(eth.Servers[1].City, "de-ams1");
  EXPECT_EQ(eth.Servers[1].Network, "udp");
  // The detail's game routes: the relay route's ping of the path, else the
  // entry time of a single hop; the hops before the last by city.
  auto route = std::make_shared<data::RelayRoute>();
  route->set_tag("fra1-ipv4-udp");
  auto* nr = route->add_routes();
  nr->add_hops()->set_ip("198.51.100.7");
  nr->add_hops()->set_ip("203.0.113.5");
  nr->set_min_latency(44);
  f.c->Parts().relay_routes.Store("fra1-ipv4-udp", route);
  auto d = f.c->Parts().monitors->SetInterfaceMonitorRange("v", "eth0", "1m", "en");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Routes.size(), 2u);
  EXPECT_EQ(d->Routes[0].Ping, 30);
  EXPECT_TRUE(d->Routes[0].Via.empty());
  EXPECT_EQ(d->Routes[1].Ping, 44);
  EXPECT_EQ(d->Routes[1].Via, std::vector<std::string>{cities ? "Frankfurt" : "fra1 relay"});
  EXPECT_EQ(d->Routes[1].City, cities ? "Frankfurt" : "fra1 relay");
  EXPECT_EQ(d->Routes[1].Country, "DE");
  EXPECT_EQ(d->Interface.Servers.size(), 2u);
  // Legs reported more than 15 s ago are no longer live.
  f.clock.Advance(std::chrono::seconds(16));
  m = f.c->Parts().monitors->SetNetworkMonitorRange("w", "1m");
  EXPECT_EQ(m->Interfaces[0].GameLegs, 0);
  EXPECT_FALSE(m->Interfaces[0].Servers[0].Live);
  EXPECT_TRUE(f.c->Parts().monitors->SetInterfaceMonitorRange("v", "eth0", "1m", "en")->Routes.empty());
}

}  // namespace
}  // namespace velkor::coordinator
