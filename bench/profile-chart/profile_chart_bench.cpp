// One profile chart snapshot with a diagram rebuild, the way the chart loop
// takes it: a multipath profile on 4 interfaces with 10 probed paths each
// (a minute of history), 24 relay connections with chart slots and live
// legs, a relay route of 10 paths. The tunnel's leg and link reports and the
// probe ingestion wait on the store's mutex for a whole snapshot, so the
// figure is the time from the last store read before the mutex is taken to
// the snapshot's return (the mutex held, uncontended).
// Goal: p99 under 1 ms; ratio = 1 ms over our p99, at least 1.0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/bench.h"
#include "coordinator/views/profilechart.h"
#include "data/records.h"
#include "runtime/clock.h"

namespace {

using namespace velkor;
using namespace velkor::coordinator;

constexpr int64_t kT0 = 1'700'000'010'000;
constexpr int kIfaces = 4;
constexpr int kPaths = 10;
constexpr int kConns = 24;
const char* kIfaceNames[kIfaces] = {"eth0", "wlan0", "usb0", "wwan0"};

std::string PathKey(int i, int k) {
  return "10." + std::to_string(i) + "." + std::to_string(k) + ".1->198.51.100.7";
}

struct World {
  runtime::FakeClock clock{runtime::MonoTime(std::chrono::hours(1)),
                           runtime::WallTime(std::chrono::milliseconds(kT0 + 60'000))};
  std::shared_ptr<charts::RouteChartStore> store;
  std::shared_ptr<data::Profile> profile = std::make_shared<data::Profile>();
  std::shared_ptr<data::ProfileState> state = std::make_shared<data::ProfileState>();
  std::shared_ptr<data::RelayRoute> relay = std::make_shared<data::RelayRoute>();
  std::vector<views::ProfileConn> conns;
  std::chrono::steady_clock::time_point before_lock;
  std::unique_ptr<views::ProfileCharts> charts;

  World() {
    charts::StoreHooks sh;
    sh.profile_ids_for_route_tag = [](std::string_view) { return std::vector<std::string>{"p"}; };
    store = std::make_shared<charts::RouteChartStore>(clock, sh);
    profile->set_id("p");
    profile->set_flags(2);
    profile->set_route_action("route");
    state->set_profileid("p");
    state->set_route_connections(2);
    relay->set_tag("relay-ipv4-udp");
    for (int k = 0; k < kPaths; k++) {
      auto* r = relay->add_routes();
      r->add_hops()->set_ip("10.0." + std::to_string(k) + ".1");
      r->add_hops()->set_ip("198.51.100.7");
      r->set_min_latency(30 + k);
      r->set_udp_available(true);
    }
    for (int s = 0; s < 120; s++) {
      std::vector<charts::ProbedRouteSlot> slots;
      for (int i = 0; i < kIfaces; i++) {
        for (int k = 0; k < kPaths; k++) {
          charts::ProbedRouteSlot p;
          p.Iface = kIfaceNames[i];
          p.Network = "udp";
          p.PathKey = PathKey(i, k);
          p.Latency = static_cast<float>(30 + k + (s % 7));
          slots.push_back(p);
        }
      }
      store->IngestRouteChartProbes("relay-ipv4-udp", slots, kT0 + s * 500);
    }
    for (int c = 0; c < kConns; c++) {
      views::ProfileConn pc;
      pc.id = "conn-" + std::to_string(c);
      pc.connID.bytes[15] = static_cast<uint8_t>(c + 1);
      pc.speed = 1000 * (c + 1);
      pc.network = "udp";
      pc.relay = relay;
      conns.push_back(pc);
      std::vector<adapter::RelayLeg> legs;
      for (int i = 0; i < kIfaces; i++) legs.push_back({kIfaceNames[i], "udp", PathKey(i, (c + i) % kPaths), false});
      store->SetRelaySessionLegs("p", "relay-ipv4-udp", pc.connID, legs);
    }
    views::ViewHooks h;
    h.clock = &clock;
    h.profile = [this](std::string_view) { return profile; };
    h.profile_state = [this](std::string_view) { return state; };
    h.profile_connections = [this](std::string_view) {
      auto out = conns;
      before_lock = std::chrono::steady_clock::now();
      return out;
    };
    h.relay_route = [this](std::string_view key) -> views::Ref<data::RelayRoute> {
      return key == "relay-ipv4-udp" ? relay : nullptr;
    };
    h.effective_interfaces = [](const data::Profile*, const data::ProfileState*) {
      return std::vector<std::string>(kIfaceNames, kIfaceNames + kIfaces);
    };
    h.score = [](int32_t avg, int32_t, int32_t, float, float) { return std::max(0, 100 - avg); };
    charts = std::make_unique<views::ProfileCharts>(h, store);
    charts->WatchProfileChart("p", "1m", "", "");
  }

  double SnapshotMs() {
    {
      std::lock_guard lock(store->mu);
      store->watches["p"].diagramAt = 0;  // a diagram rebuild every time
    }
    auto chart = charts->Snapshot("p", kT0 + 60'000);
    auto after = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(chart);
    return std::chrono::duration<double, std::milli>(after - before_lock).count();
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void BM_ProfileChartSnapshot(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) w.SnapshotMs();
}
BENCHMARK(BM_ProfileChartSnapshot);

const int summary = [] {
  velkor::bench::SetSummary([] {
    using velkor::bench::Report;
    World& w = TheWorld();
    std::vector<double> ms;
    for (int i = 0; i < 2000; i++) ms.push_back(w.SnapshotMs());
    std::sort(ms.begin(), ms.end());
    double p50 = ms[ms.size() / 2], p99 = ms[ms.size() * 99 / 100];
    auto chart = w.charts->Snapshot("p", kT0 + 60'000);
    Report("diagram_routes_best", chart ? static_cast<double>(chart->Diagram.Best.Routes.size()) : 0);
    Report("latency_series", chart ? static_cast<double>(chart->Latency.Series.size()) : 0);
    Report("mutex_held_p50_ms", p50);
    Report("mutex_held_p99_ms", p99);
    Report("ns_per_snapshot", velkor::bench::NsPerOp("BM_ProfileChartSnapshot"));
    Report("ratio", p99 > 0 ? 1.0 / p99 : 0);
  });
  return 0;
}();

}  // namespace
