// The route chart store over one simulated day on a fake clock: 3 profiles,
// each with 2 relay connections of 4 legs (one per interface) replaced every
// 5 minutes, 4 interfaces x 10 paths probed every 2 s with paths replaced
// every 30 minutes, leg and link reports and byte counts every second, the
// chart loop's traffic sample and ageing every second, and one watched
// profile whose slot chart is read every 500 ms. Every heap allocation of
// the process is counted, so the store's bytes held are measured at 1 h, 6 h
// and 24 h beside the raw content of what it holds (ring slots, events, path
// histories and samples by their fields). Then the cost of one latency
// sample (4 ring slots, no allocation).
// Goals: 24 h at most 1.1x the 1 h figure; ratio (raw content over bytes
// held at 24 h) at least 0.75.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/bench.h"
#include "coordinator/charts/series.h"
#include "coordinator/charts/store.h"
#include "runtime/clock.h"

namespace {
// Replaces the global operator new and delete with counting ones, then drives a RouteChartStore
// through a day of fake time in 500 ms ticks. SimulateDay reads the live byte count at set hours,
// and RawContent walks the store's maps for the figure to set beside it. The summary runs that
// day, adds the cost and allocations of single latency samples, and reports the ratios. The
// counters are process-wide, so whatever else allocates between two readings is included.
std::atomic<int64_t> g_live{0};
std::atomic<uint64_t> g_allocs{0};
// Room in front of each block for its requested size. It is 16 rather than sizeof(size_t) so that
// the pointer handed out keeps the 16-byte alignment malloc gives on 64-bit platforms.
constexpr size_t kHeader = 16;

void* Alloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // Only the requested bytes count as live; the header and malloc's own rounding do not. A request
  // of 100 bytes adds 100, though 116 are taken from malloc.
  g_live.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, &n, sizeof n);
  return p + kHeader;
}
void Free(void* q) noexcept {
  if (q == nullptr) return;
  // The size comes from the header, so the unsized and the sized delete take off the same amount
  // that Alloc added.
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  g_live.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

// All these forms must be replaced together: a block from Alloc starts 16 bytes into its malloc
// block, so a delete that passed it straight to free would corrupt the heap.
void* operator new(size_t n) { return Alloc(n); }
void* operator new[](size_t n) { return Alloc(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }

namespace {

using namespace velkor::coordinator::charts;
using velkor::adapter::LinkQuality;
using velkor::adapter::RelayLeg;

constexpr int kProfiles = 3;
constexpr int kConnsPerProfile = 2;
constexpr int kIfaces = 4;
constexpr int kPaths = 10;
const char* const kIfaceNames[kIfaces] = {"eth0", "wlan0", "wwan0", "usb0"};

std::string Path(int profile, int iface, int path, int64_t generation) {
  return "10." + std::to_string(profile) + "." + std::to_string(iface) + "." + std::to_string(path) + "->relay-" +
         std::to_string(generation);
}

// 120 slots per range at 36 bytes each, thus 4,320 bytes for each range.
int64_t LatencyBytes() { return kRangeCount * 120 * (8 + 28); }
int64_t TrafficBytes() {
  int64_t slots = 0;
  for (int r = 0; r < kRangeCount; r++) slots += static_cast<int64_t>(OverviewTraffic::Len(r));
  return slots * (8 + 40);
}

// What the store holds, by its fields: ring slots, events, path histories,
// samples, reports and the text of keys and names.
int64_t RawContent(RouteChartStore& s) {
  // Held for the whole walk, so the caller must not hold mu already.
  std::lock_guard lock(s.mu);
  int64_t raw = 0;
  auto series = [&](const RouteChartSeries& se) {
    return LatencyBytes() + 8 + 4 + 4 + static_cast<int64_t>(se.iface.size() + se.network.size() + se.pathKey.size());
  };
  for (auto& [tag, table] : s.routes) {
    raw += static_cast<int64_t>(tag.size());
    for (auto& [key, se] : table) raw += static_cast<int64_t>(key.size()) + series(se);
  }
  for (auto& [p, tags] : s.tags) {
    raw += static_cast<int64_t>(p.size());
    for (auto& [tag, at] : tags) raw += static_cast<int64_t>(tag.size()) + 8;
  }
  for (auto& [p, t] : s.traffic) {
    // One ring set for the profile itself and one more for each interface.
    raw += TrafficBytes() * static_cast<int64_t>(1 + t.perIface.size()) + 8;
    for (auto& [iface, m] : t.legMeters) raw += static_cast<int64_t>(iface.size()) + 32;
  }
  for (auto& [p, conns] : s.live) {
    for (auto& [c, e] : conns) {
      raw += 16 + 8 + static_cast<int64_t>(e.routeTag.size());
      for (auto& l : e.legs) raw += 1 + static_cast<int64_t>(l.Iface.size() + l.Network.size() + l.PathKey.size());
    }
  }
  for (auto& [p, conns] : s.quality) {
    for (auto& [c, q] : conns) raw += 16 + 8 + 4 * 5 + 20 + static_cast<int64_t>(q->Legs.size()) * 70;
  }
  for (auto& [p, conns] : s.links) {
    for (auto& [c, h] : conns) raw += 16 + 2 * LatencyBytes() + 8 + static_cast<int64_t>(h.recent.size()) * 24;
  }
  for (auto& [p, conns] : s.slots) {
    for (auto& [c, cs] : conns) {
      raw += 16 + 8 + static_cast<int64_t>(cs.routeTag.size() + cs.trackerID.size());
      for (auto& se : cs.slots) raw += series(se) + 1;
      for (auto& e : cs.events) raw += 8 + 4 + 1 + static_cast<int64_t>(e.network.size() + e.pathKey.size());
      for (auto& list : cs.paths) {
        for (auto& sp : list) raw += 8 + static_cast<int64_t>(sp.PathKey.size() + sp.Network.size());
      }
      raw += 8 * 4 + static_cast<int64_t>(cs.trace.samples.size());
    }
  }
  return raw;
}

struct Day {
  int64_t held_1h = 0, held_6h = 0, held_24h = 0, raw_1h = 0, raw_24h = 0;
  double seconds = 0;
};

Day SimulateDay() {
  Day day;
  velkor::runtime::FakeClock clock;
  std::vector<std::string> profile_ids;
  std::vector<std::string> tags;
  for (int p = 0; p < kProfiles; p++) {
    profile_ids.push_back("profile-" + std::to_string(p));
    tags.push_back("relay-" + std::to_string(p) + "-ipv4-udp");
  }
  // One slot for each interface and path, 40 in all. The batch is reused for every profile, with
  // all the fields set here overwritten each time.
  std::vector<ProbedRouteSlot> batch(kIfaces * kPaths);
  std::vector<std::vector<ConnID>> conns(kProfiles, std::vector<ConnID>(kConnsPerProfile));
  std::vector<std::vector<std::pair<CountFunc, CountFunc>>> counters(kProfiles);
  std::vector<RelayLeg> legs(kIfaces);
  std::vector<RouteChartCand> watched_cands;
  std::vector<std::string> watched_keys;
  uint64_t next_conn = 1;
  auto new_conn = [&] {
    ConnID id;
    // The counter starts at 1 and fills the last eight bytes, so no two connections of the run
    // share an id.
    uint64_t n = next_conn++;
    std::memcpy(id.bytes.data() + 8, &n, sizeof n);
    id.bytes[0] = 0x1e;
    return id;
  };

  // Taken before the hooks and the store are made, so the store's own construction counts as held
  // while the vectors sized above do not.
  int64_t base_live = g_live.load();
  StoreHooks hooks;
  // Finds the profile that owns a tag, or none for an unknown tag. It captures tags and
  // profile_ids by reference; both outlive the store, which is deleted before this function
  // returns.
  hooks.profile_ids_for_route_tag = [&](std::string_view tag) {
    for (int p = 0; p < kProfiles; p++) {
      if (tags[p] == tag) return std::vector<std::string>{profile_ids[p]};
    }
    return std::vector<std::string>{};
  };
  auto* store = new RouteChartStore(clock, std::move(hooks));
  for (int p = 0; p < kProfiles; p++) {
    for (int i = 0; i < kIfaces; i++) counters[p].push_back(store->RelayLegCounters(profile_ids[p], kIfaceNames[i]));
  }

  auto start = std::chrono::steady_clock::now();
  constexpr int64_t kTick = 500;
  constexpr int64_t kDayTicks = 24 * 3600 * 1000 / kTick;
  // The bound is inclusive: tick 172,800 is the one where elapsed equals 24 h and the last figures
  // are taken.
  for (int64_t tick = 0; tick <= kDayTicks; tick++) {
    int64_t now = store->NowMs();
    int64_t elapsed = tick * kTick;
    int64_t generation = elapsed / 1'800'000;
    bool second = tick % 2 == 0;

    // Connections replaced every 5 minutes.
    if (elapsed % 300'000 == 0) {
      for (int p = 0; p < kProfiles; p++) {
        for (auto& c : conns[p]) {
          // On tick 0 the ids are still zero, so there is nothing to end. Later the old connection
          // is reported without legs and quality before its id is overwritten, as nothing here
          // could name it afterwards.
          if (!c.IsZero()) {
            store->SetRelaySessionLegs(profile_ids[p], tags[p], c, std::nullopt);
            store->SetRelaySessionQuality(profile_ids[p], c, nullptr);
          }
          c = new_conn();
        }
      }
    }
    // Probe batches every 2 s.
    if (elapsed % 2'000 == 0) {
      for (int p = 0; p < kProfiles; p++) {
        for (int i = 0; i < kIfaces; i++) {
          for (int k = 0; k < kPaths; k++) {
            ProbedRouteSlot& s = batch[i * kPaths + k];
            s.Iface = kIfaceNames[i];
            s.Network = "udp";
            s.PathKey = Path(p, i, k, generation);
            // Latency varies by tick and path: tick 4, path 1 gives 20 + 31 % 40 = 51, while tick
            // 8, path 9 gives 0 because 17 divides their sum.
            s.Latency = (tick + k) % 17 == 0 ? 0 : static_cast<float>(20 + (tick * 7 + k * 3) % 40);
            s.PacketLoss = 0;
          }
        }
        store->IngestRouteChartProbes(tags[p], batch, now);
      }
    }
    if (second) {
      for (int p = 0; p < kProfiles; p++) {
        for (int c = 0; c < kConnsPerProfile; c++) {
          for (int i = 0; i < kIfaces; i++) {
            // Each connection moves on one path a minute, and the two of a profile sit on
            // neighbouring paths: after 60 s connection 1 goes from path 1 to path 2.
            legs[i] = {kIfaceNames[i], "udp", Path(p, i, (c + static_cast<int>(elapsed / 60'000)) % kPaths, generation),
                       false};
          }
          store->SetRelaySessionLegs(profile_ids[p], tags[p], conns[p][c], legs);
          // A new object for each report, since its ownership moves into the call below. At tick
          // 10 RTT is 40 and Ping holds 120, 38, 42, 3 and 0.
          auto q = std::make_shared<LinkQuality>();
          q->At = now;
          q->RTT = 30 + static_cast<int32_t>(tick % 20);
          q->Ping = {static_cast<float>(3 * q->RTT), static_cast<float>(q->RTT - 2), static_cast<float>(q->RTT + 2), 3, 0};
          // The legs keep their default values; RawContent counts only how many there are.
          q->Legs.resize(kIfaces);
          store->SetRelaySessionQuality(profile_ids[p], conns[p][c], std::move(q));
        }
        for (auto& [up, down] : counters[p]) {
          up(1'200);
          down(24'000);
        }
      }
      store->SampleTraffic(now);
      store->PruneRouteChartHistory(now);
    }
    // The watched profile's slot chart.
    {
      // The lock covers both the gathering of candidates and the chart made from them. The
      // enclosing block releases it before RawContent locks mu below.
      std::lock_guard lock(store->mu);
      auto [cands, keys] = store->SlotChartCands(profile_ids[0], "", now, conns[0][0]);
      benchmark::DoNotOptimize(ProfileLatencyChart(cands, keys, static_cast<int>(tick % kRangeCount), now));
    }

    // The live count is read before RawContent runs, so nothing that walk might allocate is taken
    // for memory the store holds.
    if (elapsed == 3'600'000) day.held_1h = g_live.load() - base_live, day.raw_1h = RawContent(*store);
    if (elapsed == 6 * 3'600'000) day.held_6h = g_live.load() - base_live;
    if (elapsed == 24 * 3'600'000) day.held_24h = g_live.load() - base_live, day.raw_24h = RawContent(*store);
    clock.Advance(std::chrono::milliseconds(kTick));
  }
  day.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The count functions came from the store, so they go before it does.
  counters.clear();
  delete store;
  return day;
}

void BM_LatencyAdd(benchmark::State& state) {
  OverviewLatency set;
  int64_t t = 1'700'000'010'000;
  float v = 20;
  for (auto _ : state) {
    // The set lives across iterations while time moves on 250 ms per sample, so the figure covers
    // filling new slots as well as adding to current ones. The value climbs from 20 to 90.5 in
    // steps of 1.5, then starts again.
    set.Add(t, v);
    t += 250;
    v = v > 90 ? 20 : v + 1.5f;
  }
  benchmark::DoNotOptimize(set);
}
BENCHMARK(BM_LatencyAdd);

double AllocsPerSample() {
  OverviewLatency set;
  int64_t t = 1'700'000'010'000;
  constexpr int kSamples = 1'000'000;
  // Read after the set is built, so only Add is counted. The million samples span 250,000 s, about
  // 69 hours of sample time.
  uint64_t before = g_allocs.load();
  for (int i = 0; i < kSamples; i++) set.Add(t + i * 250, static_cast<float>(i % 90));
  benchmark::DoNotOptimize(set);
  return static_cast<double>(g_allocs.load() - before) / kSamples;
}

// The constant exists for its initializer, which registers the summary before main runs.
const int summary = [] {
  velkor::bench::SetSummary([] {
    using velkor::bench::Report;
    Day day = SimulateDay();
    Report("simulated_day_seconds", day.seconds);
    Report("bytes_held_1h", static_cast<double>(day.held_1h));
    Report("bytes_held_6h", static_cast<double>(day.held_6h));
    Report("bytes_held_24h", static_cast<double>(day.held_24h));
    Report("raw_content_1h", static_cast<double>(day.raw_1h));
    Report("raw_content_24h", static_cast<double>(day.raw_24h));
    Report("latency_ring_set_bytes", static_cast<double>(sizeof(OverviewLatency)));
    Report("latency_ring_set_raw_bytes", static_cast<double>(LatencyBytes()));
    Report("growth_24h_over_1h", day.held_1h > 0 ? static_cast<double>(day.held_24h) / day.held_1h : 0);
    Report("ns_per_added_sample", velkor::bench::NsPerOp("BM_LatencyAdd"));
    Report("allocs_per_added_sample", AllocsPerSample());
    // Holding 100 bytes for 80 of raw content gives 0.8; a held figure of zero or less reports 0
    // instead of dividing.
    Report("ratio", day.held_24h > 0 ? static_cast<double>(day.raw_24h) / day.held_24h : 0);
  });
  return 0;
}();

}  // namespace
