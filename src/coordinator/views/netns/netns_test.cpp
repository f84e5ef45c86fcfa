// The location monitor's prober in the multi-leg topology: the client's eth0
// and wlan0 reach one relay namespace through bridges of 10 ms and 25 ms each
// way. Two relays of one city answer there with echo responders on port
// 9998: 10.76.1.1 at once, 10.76.1.2 after 600 ms, so its answers come after
// the round's soft wait and land as late results. The probe rounds are the
// route observer's over its pools of real echo clients (one ping per
// target, eight at a time, the soft wait handing the rest over as late).
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "common/control/finder.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/observer/observer.h"
#include "coordinator/views/location.h"
#include "coordinator/views/observerprobe.h"
#include "coordinator/views/testing.h"
#include "data/records.h"
#include "impair/entries_testing.h"
#include "impair/legs.h"
#include "netns/netns.h"
#include "responder.h"
#include "runtime/clock.h"

namespace velkor::coordinator::views {
namespace {

using namespace std::chrono_literals;
namespace netns = tools::netns;
using tools::impair::LegTopology;

// The route observer's probe rounds and pools over the real echo clients,
// bound to the client's interfaces; the rounds' start times and sizes are
// recorded on the way in.
struct Rounds {
  std::vector<common::control::Interface> ifaces;
  std::shared_ptr<common::control::InterfaceFinder> finder;
  std::shared_ptr<observer::RouteObserver> obs;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::vector<size_t> sizes;

  void Make() {
    observer::ObserverHooks oh;
    oh.pool.find_interface = [this](std::string_view name, bool) -> std::optional<common::control::Interface> {
      for (const auto& i : ifaces) {
        if (i.Name == name) return i;
      }
      return std::nullopt;
    };
    oh.pool.new_pinger = [this](const common::control::Interface* iface, const observer::RouteProbeTarget& t)
        -> std::pair<observer::PingerRef, observer::CloseFunc> {
      observer::PingerRef p = NewEchoClient(t.network, observer::kProbeClientTimeout, iface, finder);
      return {p, [p] { (void)p->Close(); }};
    };
    obs = std::make_shared<observer::RouteObserver>(std::move(oh), runtime::Background());
  }
  ProbeRoundFunc Func() {
    ProbeRoundFunc real = ObserverProbeRounds(obs);
    return [this, real](ProbePool* pool, const std::string& label, const std::vector<ProbeTarget>& targets,
                        runtime::Duration deadline, int pings, int parallel, runtime::Duration soft,
                        LateHandler late) {
      {
        std::lock_guard lock(mu);
        starts.push_back(std::chrono::steady_clock::now());
        sizes.push_back(targets.size());
      }
      return real(pool, label, targets, deadline, pings, parallel, soft, std::move(late));
    };
  }
  int Running() const { return obs ? obs->RunningTasks() : 0; }
};

class LocationNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto t = LegTopology::Create(tools::impair::TwoUplinks("vkloc"));
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);
    const std::string failed = tools::impair::StartEntries(*topo_, "10.76.1.0/24", {{"10.76.1.1", 0}, {"10.76.1.2", 600}}, responders_);
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    for (int i = 0; i < 5000 && rounds_.Running() > 0; i++) std::this_thread::sleep_for(1ms);
    for (auto& r : responders_) r->Stop();
    topo_.reset();
  }

  std::unique_ptr<LegTopology> topo_;
  std::vector<std::unique_ptr<tools::echoresponder::Responder>> responders_;
  Rounds rounds_;
};

TEST_F(LocationNetns, ProbesTwoRelaysOverTwoUplinks) {
  testing::FakeWorld w;
  w.AddNode("r1", "10.76.1.1", "DE", "Berlin");
  w.AddNode("r2", "10.76.1.2", "DE", "Berlin");
  w.probed = {"eth0", "wlan0"};
  const std::string key = "DE|berlin";
  charts::StoreHooks sh;
  sh.profile_ids_for_route_tag = [](std::string_view) { return std::vector<std::string>{"game"}; };
  auto store = std::make_shared<charts::RouteChartStore>(runtime::SystemClock(), sh);
  ViewHooks h = w.Hooks();
  h.city_details = [](std::string_view k, std::string_view) {
    auto d = std::make_shared<adapter::ServerCityDetails>();
    d->Key = std::string(k);
    return d;
  };
  h.observer_running = [] { return true; };
  // The rounds' 400 ms rule reads the monitor's clock: the test moves it.
  runtime::FakeClock clock;
  h.clock = &clock;
  std::mutex emu;
  int events = 0;
  h.emit = [&](std::string_view, std::any) {
    std::lock_guard lock(emu);
    events++;
  };

  topo_->RunInClient([&] {
    rounds_.finder = common::control::NewDefaultInterfaceFinder();
    ASSERT_FALSE(rounds_.finder->Update());
    for (const char* n : {"eth0", "wlan0"}) {
      auto i = rounds_.finder->ByName(n);
      ASSERT_TRUE(i.Ok()) << n;
      rounds_.ifaces.push_back(*i);
    }
    rounds_.Make();
    h.new_probe_pool = ObserverPools(rounds_.obs);
    h.probe_round = rounds_.Func();
    auto mon = std::make_shared<LocationMonitors>(h, store);
    ASSERT_TRUE(mon->SetLocationMonitor("w", key, "1m", "en", true));
    // Emit every 100 ms for 2.5 s, as a busy loop would; rounds keep 400 ms
    // apart and wait for their late targets.
    for (int i = 0; i < 25; i++) {
      mon->EmitLocationMonitors();
      std::this_thread::sleep_for(100ms);  // the probes run in real time meanwhile
      clock.Advance(100ms);
    }
    for (int i = 0; i < 5000 && (mon->RunningTasks() > 0 || rounds_.Running() > 0); i++) {
      std::this_thread::sleep_for(1ms);
    }
    auto m = mon->Snapshot(key, "en", 0, false, mon->NowMs());
    EXPECT_TRUE(m.Watching);
    EXPECT_FALSE(m.InUse);
    ASSERT_EQ(m.Latency.Series.size(), 4u);
    std::map<std::string, adapter::OverviewLatencySeries> by_name;
    for (const auto& s : m.Latency.Series) by_name[s.Name] = s;
    ASSERT_TRUE(by_name.count("eth0 · Direct · Berlin 1"));
    ASSERT_TRUE(by_name.count("wlan0 · Direct · Berlin 1"));
    ASSERT_TRUE(by_name.count("eth0 · Direct · Berlin 2"));  // late results
    ASSERT_TRUE(by_name.count("wlan0 · Direct · Berlin 2"));
    EXPECT_GE(by_name["eth0 · Direct · Berlin 1"].Stats.Min, 20);
    EXPECT_GE(by_name["wlan0 · Direct · Berlin 1"].Stats.Min, 50);
    EXPECT_GE(by_name["eth0 · Direct · Berlin 2"].Stats.Min, 600);
    // Fastest first, by each series' average: a loaded host can lift eth0's
    // above wlan0's, so the order is checked against the figures themselves.
    for (size_t i = 1; i < m.Latency.Series.size(); i++)
      EXPECT_LE(m.Latency.Series[i - 1].Stats.Avg, m.Latency.Series[i].Stats.Avg) << m.Latency.Series[i].Name;

    std::lock_guard lock(rounds_.mu);
    ASSERT_GE(rounds_.starts.size(), 3u);
    // Rounds are decided at emits at least the gap apart on the monitor's
    // clock: no more of them than the emits' span allows.
    // The emits span 2.4 s on the monitor's clock.
    EXPECT_LE(rounds_.starts.size(), size_t(2400 / kProbeRoundGap) + 1);
    EXPECT_EQ(rounds_.sizes[0], 4u);
    // r2's targets stay out of the next round while their probes run.
    EXPECT_EQ(rounds_.sizes[1], 2u);

    // A game live on the location: its route, not the prober's.
    store->IngestRouteChartProbes("r2-ipv4-udp", {charts::testing::Probe("eth0", "udp", "10.76.1.2", 44)},
                                  mon->NowMs());
    auto live = mon->Snapshot(key, "en", 0, false, mon->NowMs());
    EXPECT_TRUE(live.InUse);
    EXPECT_TRUE(live.Watching);
    ASSERT_EQ(live.Latency.Series.size(), 1u);
    EXPECT_EQ(live.Latency.Series[0].Name, "eth0 · Direct · Berlin 2");
    EXPECT_EQ(live.Latency.Series[0].Stats.Min, 44);
    mon->SetLocationMonitor("w", key, "", "en", false);
  });
  std::lock_guard lock(emu);
  EXPECT_GE(events, 20);
}

}  // namespace
}  // namespace velkor::coordinator::views
