// The statistics latency accumulator against the exact method (keep every
// sample, sort, read p50 and p95 by nearest rank) over seeded latencies:
// 1,200 samples (a 600 s interval) and 7,200 (an hour of route samples).
// Prints ns per sample of both, the percentile error (always inside the
// bucket that holds the exact value), the bytes each holds, and ns per
// collector event (internetPing, edgePing, probes) beside a plain counter
// under the same kind of mutex.
// Ratio: exact over ours, ns per sample at 7,200; goal at least 6.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "common/bench.h"
#include "coordinator/stats/collector.h"
#include "coordinator/stats/latency.h"

namespace {

using namespace velkor::coordinator::statistics;

// About 2% of the samples are 0, another 2% are spikes from 300 to 1200, and the rest follow a
// lognormal curve with its median at 45. The fixed seed gives the same list for the same n, so
// separate calls can be compared.
std::vector<float> Seeded(size_t n) {
  std::mt19937 rng(84);
  std::lognormal_distribution<double> base(std::log(45.0), 0.35);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<float> v(n);
  for (auto& x : v) {
    double r = u(rng);
    x = r < 0.02 ? 0.f : r < 0.04 ? static_cast<float>(300 + 900 * u(rng)) : static_cast<float>(base(rng));
  }
  return v;
}

struct Exact {
  uint32_t p50 = 0, p95 = 0;
};

// Works on its own sorted copy and leaves the caller's order alone. At least one sample must be
// above zero, because the rank lookup reads an element even for the lowest rank.
Exact ExactPercentiles(const std::vector<float>& in) {
  std::vector<float> v;
  v.reserve(in.size());
  for (float x : in) {
    // Zeros are left out, so the ranks count positive samples only.
    if (x > 0) v.push_back(x);
  }
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    // Nearest rank is one-based: with 7 values, 0.5 gives ceil(3.5) = 4, read at index 3. The max
    // keeps a rank of 0 from going below the first element.
    size_t rank = static_cast<size_t>(std::ceil(q * v.size()));
    // Adding 0.5 before the cast rounds to the nearest whole number, so 45.6 becomes 46.
    return static_cast<uint32_t>(v[std::max<size_t>(rank, 1) - 1] + 0.5);
  };
  return {at(0.5), at(0.95)};
}

void BM_Ours(benchmark::State& state) {
  auto samples = Seeded(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // A new accumulator per iteration puts its setup, all the adds and both percentile reads into
    // the time; the samples are made beforehand.
    StatsLatency l;
    for (float x : samples) l.Add(x);
    benchmark::DoNotOptimize(l.Percentile(0.5) + l.Percentile(0.95));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Ours)->Arg(1200)->Arg(7200);

void BM_Exact(benchmark::State& state) {
  auto samples = Seeded(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Filled without a reserve, so the growth of the list counts as part of the cost of keeping
    // every sample.
    std::vector<float> kept;
    for (float x : samples) kept.push_back(x);
    Exact e = ExactPercentiles(kept);
    benchmark::DoNotOptimize(e.p50 + e.p95);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Exact)->Arg(1200)->Arg(7200);

// Both callbacks return constants, so the event timings contain next to no lookup cost.
std::shared_ptr<StatsCollector> Collector() {
  auto c = std::make_shared<StatsCollector>(StatsStore::Open(""), [](std::string_view) { return 1; },
                                            [](std::string_view) { return 64500u; });
  c->SetEnabled(true);
  return c;
}

// An exact multiple of 3,600,000, used as the base for the timestamps below.
constexpr int64_t kHour = 1700042400000;

void BM_InternetPing(benchmark::State& state) {
  auto c = Collector();
  int64_t t = kHour;
  // The remainder is taken before the base is added, so times stay from kHour to kHour + 2,999,999
  // however many iterations run, then wrap to the start.
  for (auto _ : state) c->InternetPing("eth0", ++t % 3000000 + kHour, 42.f);
}
BENCHMARK(BM_InternetPing);

void BM_EdgePing(benchmark::State& state) {
  auto c = Collector();
  int64_t t = kHour;
  for (auto _ : state) c->EdgePing("eth0", "edge1", "ipv4", "udp", 18.f, ++t % 3000000 + kHour);
}
BENCHMARK(BM_EdgePing);

void BM_Probes(benchmark::State& state) {
  auto c = Collector();
  std::map<std::string, velkor::coordinator::charts::ProbedRouteSlot> slots;
  // Even slots are on wlan0 and odd ones on eth0, with latencies from 30 to 33. The leg below
  // names k1, which is an eth0 slot with the same network.
  for (int i = 0; i < 4; ++i) {
    std::string key = "k" + std::to_string(i);
    slots[key] = {.PathKey = key, .Latency = 30.f + i, .Network = "udp", .Iface = i % 2 ? "eth0" : "wlan0"};
  }
  std::map<std::string, std::vector<velkor::adapter::RelayLeg>> legs = {{"p1", {{"eth0", "udp", "k1", false}}}};
  int64_t t = kHour;
  for (auto _ : state) c->Probes("fra1", slots, legs, ++t % 3000000 + kHour);
}
BENCHMARK(BM_Probes);

void BM_PlainCounter(benchmark::State& state) {
  std::mutex mu;
  uint64_t n = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_PlainCounter);

// The percentile's bucket bounds around a rounded latency.
std::pair<uint32_t, uint32_t> BucketOf(uint32_t r, uint32_t max) {
  // Each bound belongs to the bucket it closes: with neighbouring bounds 40 and 50, 50 gives {40,
  // 50} and 51 falls in the next one. A value above the last bound gets max as its upper end. The
  // bounds have to be in ascending order.
  uint32_t lo = 0;
  for (uint32_t b : kBucketBounds) {
    if (r <= b) return {lo, b};
    lo = b;
  }
  return {lo, max};
}

struct Accuracy {
  double err50 = 0, err95 = 0;
  bool inBucket = true;
};

// Runs when the summary is made, outside any timing. Seeded returns the same samples the
// benchmarks used for this n.
Accuracy Check(size_t n) {
  auto samples = Seeded(n);
  StatsLatency l;
  for (float x : samples) l.Add(x);
  Exact e = ExactPercentiles(samples);
  Accuracy a;
  auto one = [&](uint32_t exact, int ours, double* err) {
    *err = std::fabs(static_cast<double>(ours) - exact);
    // The bucket is chosen by the exact value; ours must then lie between its ends, both included.
    auto [lo, hi] = BucketOf(exact, l.max);
    if (static_cast<uint32_t>(ours) < lo || static_cast<uint32_t>(ours) > hi) a.inBucket = false;
  };
  one(e.p50, l.Percentile(0.5), &a.err50);
  one(e.p95, l.Percentile(0.95), &a.err95);
  return a;
}

const int kSummary = [] {
  using velkor::bench::Report;
  velkor::bench::SetSummary([] {
    for (int n : {1200, 7200}) {
      std::string s = std::to_string(n);
      // One iteration handles all n samples, so its time is divided by n.
      double ours = velkor::bench::NsPerOp("BM_Ours/" + s) / n;
      double exact = velkor::bench::NsPerOp("BM_Exact/" + s) / n;
      Report("ns_per_sample_ours_" + s, ours);
      Report("ns_per_sample_exact_" + s, exact);
      Accuracy a = Check(static_cast<size_t>(n));
      Report("p50_error_ms_" + s, a.err50);
      Report("p95_error_ms_" + s, a.err95);
      Report("percentiles_inside_exact_bucket_" + s, a.inBucket ? "yes" : "no");
      Report("bytes_held_exact_" + s, static_cast<double>(n * sizeof(float)));
    }
    // The size of the type does not depend on n, so it is reported once, while the exact list
    // takes 4,800 bytes for 1,200 floats and 28,800 for 7,200.
    Report("bytes_held_ours", static_cast<double>(sizeof(StatsLatency)));
    Report("ns_per_internet_ping", velkor::bench::NsPerOp("BM_InternetPing"));
    Report("ns_per_edge_ping", velkor::bench::NsPerOp("BM_EdgePing"));
    Report("ns_per_probes_round_4_slots", velkor::bench::NsPerOp("BM_Probes"));
    Report("ns_per_plain_counter_under_mutex", velkor::bench::NsPerOp("BM_PlainCounter"));
    double ours = velkor::bench::NsPerOp("BM_Ours/7200");
    // Exact over ours, with 0 reported when there is no time for ours to divide by.
    Report("ratio", ours > 0 ? velkor::bench::NsPerOp("BM_Exact/7200") / ours : 0);
  });
  return 0;
}();

}  // namespace
