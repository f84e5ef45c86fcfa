// The route observer in the multi-leg topology: the client's eth0 and wlan0
// reach one relay namespace through bridges of 10 ms and 25 ms each way. A
// watched game route has paths through two entries: 10.76.2.1 answers at
// once, 10.76.2.2 after 600 ms, past the round's soft wait of 450 ms. The
// tunnel's live legs put both paths on both uplinks; the observer's own
// monitoring loop probes them over real echo clients.
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/control/finder.h"
#include "coordinator/observer/observer.h"
#include "coordinator/observer/targets.h"
#include "coordinator/optimize/probing.h"
#include "data/records.h"
#include "impair/entries_testing.h"
#include "impair/legs.h"
#include "netns/netns.h"
#include "responder.h"

namespace velkor::coordinator::observer {
namespace {

using namespace std::chrono_literals;
namespace netns = tools::netns;
using tools::impair::LegTopology;

class ObserverNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto t = LegTopology::Create(tools::impair::TwoUplinks("vkobs"));
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);
    const std::string failed = tools::impair::StartEntries(*topo_, "10.76.2.0/24", {{"10.76.2.1", 0}, {"10.76.2.2", 600}}, responders_);
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    if (obs_) {
      obs_->StopMonitoring();
      for (int i = 0; i < 5000 && obs_->RunningTasks() > 0; i++) std::this_thread::sleep_for(1ms);
    }
    for (auto& r : responders_) r->Stop();
    topo_.reset();
  }

  std::unique_ptr<LegTopology> topo_;
  std::vector<std::unique_ptr<tools::echoresponder::Responder>> responders_;
  std::shared_ptr<RouteObserver> obs_;
};

TEST_F(ObserverNetns, GameRouteOverTwoUplinks) {
  const std::string key = "relay1-ipv4-udp";
  auto route = std::make_shared<data::RelayRoute>();
  route->set_tag(key);
  for (const char* p : {"10.76.2.1", "10.76.2.2"}) route->add_routes()->add_hops()->set_ip(p);

  std::mutex mu;
  std::vector<adapter::RouteProbeEvent> events;
  std::set<std::string> up = {"eth0", "wlan0"};
  std::vector<common::control::Interface> ifaces;
  std::shared_ptr<common::control::InterfaceFinder> finder;
  std::vector<std::pair<std::string, std::vector<ProbedRouteSlot>>> filed;

  TargetHooks th;
  th.live_legs = [](const std::string&) {
    std::vector<charts::RelayTagLeg> legs;
    for (const char* i : {"eth0", "wlan0"}) {
      for (const char* p : {"10.76.2.1", "10.76.2.2"}) legs.push_back({{i, "udp", p, false}, false});
    }
    return legs;
  };
  TargetPlanner planner(th);
  ObserverHooks h;
  h.probe_targets = [&](const std::string& k) { return planner.liveProbeTargetsForRelay(k); };
  h.pool.find_interface = [&](std::string_view name, bool) -> std::optional<common::control::Interface> {
    std::lock_guard lock(mu);
    if (!up.count(std::string(name))) return std::nullopt;
    for (const auto& i : ifaces) {
      if (i.Name == name) return i;
    }
    return std::nullopt;
  };
  h.pool.new_pinger = [&](const common::control::Interface* iface, const RouteProbeTarget& t)
      -> std::pair<PingerRef, CloseFunc> {
    PingerRef p = NewEchoClient(t.network, kProbeClientTimeout, iface, finder);
    return {p, [p] { (void)p->Close(); }};
  };
  h.emit = [&](std::string_view, std::any v) {
    std::lock_guard lock(mu);
    events.push_back(std::any_cast<adapter::RouteProbeEvent>(v));
  };
  h.ingest_chart_probes = [&](const std::string&, const std::vector<ProbedRouteSlot>& slots, int64_t) {
    std::lock_guard lock(mu);
    filed.emplace_back("chart", slots);
  };

  // Ticks reach the locals above: stop them before the locals go.
  struct Stop {
    std::shared_ptr<RouteObserver>& o;
    ~Stop() {
      if (!o) return;
      o->StopMonitoring();
      for (int i = 0; i < 5000 && o->RunningTasks() > 0; i++) std::this_thread::sleep_for(1ms);
    }
  } stop{obs_};
  topo_->RunInClient([&] {
    finder = common::control::NewDefaultInterfaceFinder();
    ASSERT_FALSE(finder->Update());
    for (const char* n : {"eth0", "wlan0"}) {
      auto i = finder->ByName(n);
      ASSERT_TRUE(i.Ok()) << n;
      ifaces.push_back(*i);
    }
    obs_ = std::make_shared<RouteObserver>(h, runtime::Background());
    common::uuid::UUID id{};
    id.bytes[0] = 1;
    obs_->StartWatching(key, route, true, id);
    obs_->StartMonitoring(kMonitorPeriod);
    // Game traffic keeps the route at 500 ms until five rounds are out (a
    // loaded machine may take longer than the 3 s they need, never less).
    auto event_count = [&] {
      std::lock_guard lock(mu);
      return events.size();
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100 && event_count() < 5; i++) {
      obs_->Routes().NotifyDataActivity(key, 1000 * i, 1000 * i, 0);
      std::this_thread::sleep_for(100ms);
    }
    {
      const auto took = std::chrono::steady_clock::now() - start;
      std::lock_guard lock(mu);
      // Twice a second (the first pass comes 500 ms in): five rounds take at
      // least 2.5 s.
      ASSERT_GE(events.size(), 5u);
      EXPECT_GE(took, 2400ms);
      std::map<std::string, float> fast;
      int late_slow = 0;
      for (const auto& [what, slots] : filed) {
        for (const auto& s : slots) {
          // The floor of each uplink (the shared machine adds spikes).
          if (s.PathKey == "10.76.2.1" && s.Latency > 0 && (fast[s.Iface] == 0 || s.Latency < fast[s.Iface])) {
            fast[s.Iface] = s.Latency;
          }
          if (s.PathKey == "10.76.2.2" && s.Latency >= 600) late_slow++;
        }
      }
      // No host makes a round trip shorter than its links; each uplink's
      // figure is its own, so eth0's stays below wlan0's. How close the
      // figures come to the links' delays is bench/run optimize's.
      EXPECT_GE(fast["eth0"], 20);
      EXPECT_GE(fast["wlan0"], 50);
      EXPECT_LT(fast["eth0"], fast["wlan0"]);
      // The delayed entry is never in its own round's results, only in
      // late batches (filed by the next tick); how many of its answers are
      // in by now depends on the machine's load.
      EXPECT_GE(late_slow, 1);
      for (const auto& e : events) {
        for (const auto& s : e.Slots) EXPECT_NE(s.PathKey, "10.76.2.2");
      }
    }
    // wlan0 goes down: its targets get no client and count no loss.
    {
      std::lock_guard lock(mu);
      up.erase("wlan0");
      events.clear();
    }
    for (int i = 0; i < 100 && event_count() < 3; i++) {
      obs_->Routes().NotifyDataActivity(key, 100000 + i, 100000 + i, 0);
      std::this_thread::sleep_for(100ms);
    }
    std::lock_guard lock(mu);
    ASSERT_GE(events.size(), 3u);
    for (size_t i = 1; i < events.size(); i++) {
      for (const auto& s : events[i].Slots) EXPECT_EQ(s.Iface, "eth0") << s.PathKey;
    }
    EXPECT_EQ(events.back().Connections, 1);
  });
}

}  // namespace
}  // namespace velkor::coordinator::observer
