// The relay choice of one connection (FindBestNode) over 200 and 2,000
// relays, each with a three-path relay route, in global and city mode, to
// a destination with and without a known location, beside the floor every
// choice pays: one walk of the same node store loading each relay's route
// by key and reading its best path. Heap allocations per choice are
// printed; the ratio is the floor's time over ours, the worst case at
// 2,000 relays.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "common/alloc_count.h"
#include "common/bench.h"
#include "coordinator/relaychoice_testing.h"
#include "data/records.h"

namespace bench_find_node {

using namespace velkor;
using namespace velkor::coordinator;
using coordinator::testing::ChoiceWorld;

constexpr const char* kCities[] = {"frankfurt", "amsterdam", "paris", "london", "stockholm", "warsaw", "madrid",
                                   "milan", "vienna", "zurich", "dubai", "singapore", "tokyo", "sydney", "toronto",
                                   "dallas", "ashburn", "seattle", "sao paulo", "johannesburg"};

// n relays spread over 20 cities (and 20 countries), each measured over
// three paths on both transports.
std::unique_ptr<ChoiceWorld> World(int n) {
  auto w = std::make_unique<ChoiceWorld>();
  w->reader->Place("93.184.216.34", "C3", 48.85f, 2.35f);
  for (int i = 0; i < n; ++i) {
    const int city = i % 20;
    auto node = coordinator::testing::MakeNode("relay-" + std::to_string(i) + "-0f3c9a61-5b2e-4d7a",
                                               "C" + std::to_string(city), -40 + 4.0 * city + (i % 7) * 0.1,
                                               -120 + 12.0 * city + (i % 5) * 0.1);
    (*node->mutable_city())["en"] = kCities[city];
    w->Add(node);
    for (const char* suffix : {"-ipv4-udp", "-ipv4-tcp"}) {
      w->routes.Store(node->id() + suffix,
                      coordinator::testing::MakeRoute(node->id(), {{0, 20.0f + i % 50, 0, 3},
                                                                   {1, 25.0f + i % 40, 0, 2},
                                                                   {0, 30.0f + i % 30, 0, 1}}));
    }
  }
  return w;
}

adapter::InboundContext Connection(bool located, bool city) {
  adapter::InboundContext m;
  m.Network = "udp";
  m.Destination = common::metadata::ParseSocksaddrHostPort(located ? "93.184.216.34" : "198.51.100.20", 27015);
  auto title = std::make_shared<data::Title>();
  title->set_enabled(true);
  m.Title = title;
  auto ts = std::make_shared<data::TitleState>();
  ts->set_active(true);
  m.TitleState = ts;
  auto p = std::make_shared<data::Profile>();
  p->set_id("p1");
  p->set_route_action("route");
  m.Profile = p;
  auto s = std::make_shared<data::ProfileState>();
  s->set_profileid("p1");
  s->set_active(true);
  if (city) {
    s->set_mode(data::ROUTING_MODE_CITY);
    s->add_cities("Paris");
  }
  m.ProfileState = s;
  return m;
}

ChoiceWorld& Shared(int n) {
  static auto small = World(200);
  static auto large = World(2000);
  return n == 200 ? *small : *large;
}

void BM_FindBestNode(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool city = state.range(1) != 0, located = state.range(2) != 0;
  auto& w = Shared(n);
  auto chooser = w.Chooser();
  const auto base = Connection(located, city);
  uint64_t allocs = 0;
  for (auto _ : state) {
    auto m = base;
    uint64_t before = bench::Allocations();
    chooser->FindBestNode(m);
    allocs = bench::Allocations() - before;
    if (!m.Node || !m.RelayRoute) state.SkipWithError("no relay chosen");
    benchmark::DoNotOptimize(m.Node);
  }
  state.counters["allocs"] = double(allocs);
}
BENCHMARK(BM_FindBestNode)->ArgsProduct({{200, 2000}, {0, 1}, {0, 1}})->ArgNames({"nodes", "city", "located"});

// The floor: the store walked once, each relay's route loaded by key and its
// best path read.
void BM_Floor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& w = Shared(n);
  const auto dest = common::metadata::ParseSocksaddrHostPort("93.184.216.34", 27015);
  for (auto _ : state) {
    int32_t best = INT32_MAX;
    for (const auto& node : w.nodes) {
      RelayRouteKey key(node->id(), false, "udp");
      auto route = w.routes.Load(key.View());
      if (auto p = bestPathOf(route.get())) best = std::min(best, p->latency);
    }
    benchmark::DoNotOptimize(best);
    benchmark::DoNotOptimize(dest);
  }
}
BENCHMARK(BM_Floor)->Arg(200)->Arg(2000)->ArgName("nodes");

const int summary = [] {
  bench::SetSummary([] {
    using bench::NsPerOp;
    using bench::Report;
    double worst = 1e9;
    for (int n : {200, 2000}) {
      const double floor = NsPerOp("BM_Floor/nodes:" + std::to_string(n));
      Report("floor_ns_" + std::to_string(n), floor);
      for (int city : {0, 1}) {
        for (int located : {0, 1}) {
          const std::string name = "BM_FindBestNode/nodes:" + std::to_string(n) + "/city:" + std::to_string(city) +
                                   "/located:" + std::to_string(located);
          const std::string key = std::to_string(n) + (city ? "_city" : "_global") + (located ? "_located" : "_unlocated");
          const double ours = NsPerOp(name);
          Report("find_node_ns_" + key, ours);
          Report("allocs_per_call_" + key, bench::Counter(name, "allocs"));
          Report("floor_over_ours_" + key, floor / ours);
          if (n == 2000) worst = std::min(worst, floor / ours);
        }
      }
    }
    Report("ratio", worst);
  });
  return 0;
}();

}  // namespace bench_find_node
