// The traffic meter's packet path: Inbound and Outbound over 10,000
// attributed flows with no rules, on 1 and 8 threads, beside the least a
// per-port meter does (the same frames' local port parsed and one atomic
// add into a flat per-port counter array). Heap allocations and mutex locks
// are counted per thread inside the timed loop.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "apptraffic/meter.h"
#include "apptraffic/testing.h"
#include "common/alloc_count.h"
#include "common/bench.h"

namespace {
// Replays prebuilt frames through the meter and through a bare port counter, using the same loop
// and the same frames for both. One shared Ring holds the frames and a meter whose flows are
// already attributed, so setup stays outside the measurement. Each thread reads its own allocation
// and lock counts before and after its loop. The summary turns the frame rates into time per
// frame.
thread_local uint64_t t_locks = 0;
}  // namespace

// Every std::mutex lock goes through here.
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  using Fn = int (*)(pthread_mutex_t*);
  // RTLD_NEXT finds the definition after this one; calling pthread_mutex_lock by name here would
  // recurse without end.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  // Counted per thread without synchronisation, and before the real call, so a lock that has to
  // wait still counts once.
  t_locks++;
  return real(m);
}

namespace {

using namespace velkor::apptraffic;
using testing::Bytes;

constexpr int kFlows = 10'000;
constexpr size_t kFrame = 1500;

struct AllOwned : Owners {
  std::string Path(uint32_t) override { return "C:\\Games\\Game.exe"; }
  velkor::Error Ports(PortOwners& tcp, PortOwners&) override {
    // Ports 10000 to 19999 all belong to process 77, which differs from the SelfPID of 1 given to
    // the meter. The UDP map stays empty.
    for (int i = 0; i < kFlows; i++) tcp[uint16_t(10000 + i)] = 77;
    return {};
  }
};

struct Ring {
  std::vector<Bytes> down, up;
  // Must stay declared before link, whose initialiser calls into it.
  Meter meter{[] {
    Config c;
    c.Owners = std::make_shared<AllOwned>();
    c.SelfPID = 1;
    return c;
  }()};
  Link* link = meter.Link("Ethernet");
  Ring() {
    for (int i = 0; i < kFlows; i++) {
      uint16_t port = uint16_t(10000 + i);
      down.push_back(testing::Down(port, kFrame));
      up.push_back(testing::Up(port, kFrame));
      // One inbound frame per flow makes the meter see it before the Tick below; the timed loop
      // then meets only known flows.
      meter.Inbound(down.back(), link);
    }
    meter.Tick(1'000'000'000);  // every flow gets its owner
  }
};

Ring& Get() {
  // Built once on first use and shared by all threads; never deleted, so no destructor runs at
  // exit.
  static Ring* r = new Ring;
  return *r;
}

// The floor: local port parsed, one atomic add per frame.
struct PortCounters {
  // Two halves of 65536 counters each, TCP first and UDP second, indexed by the result of
  // PlainPort.
  std::array<std::atomic<int64_t>, 2 * 65536> down{}, up{};
};
PortCounters& Floor() {
  static auto* c = new PortCounters;
  return *c;
}
// Returns the counter index for a frame, or SIZE_MAX when it is not IPv4 TCP or UDP or is a later
// fragment, which carries no ports. The offset at picks the port: 0 for source, 2 for destination.
// TCP port 10000 gives 10000; UDP port 53 gives 65536 + 53 = 65589.
inline size_t PlainPort(const Bytes& f, size_t at) {
  if (f.size() < 38 || f[12] != 0x08 || f[13] != 0 || (f[20] & 0x1F) || f[21]) return SIZE_MAX;
  uint8_t proto = f[23];
  if (proto != 6 && proto != 17) return SIZE_MAX;
  // The IP header length is counted in 4-byte words: a first byte of 0x45 gives 14 + 5 * 4 = 34.
  size_t l4 = 14 + size_t(f[14] & 0x0F) * 4;
  return size_t(proto == 17) << 16 | size_t(f[l4 + at] << 8 | f[l4 + at + 1]);
}

template <class Step>
void Loop(benchmark::State& state, Step&& step) {
  const size_t n = size_t(state.threads());
  // Spreads the threads over the flows: with 8 threads they start 1250 apart, so thread 3 begins
  // at 3750.
  size_t i = size_t(state.thread_index()) * (kFlows / n);
  uint64_t allocs = velkor::bench::ThreadAllocations(), locks = t_locks;
  int64_t frames = 0;
  for (auto _ : state) {
    step(i);
    // Each step handles one inbound and one outbound frame.
    frames += 2;
    if (++i == kFlows) i = 0;
  }
  allocs = velkor::bench::ThreadAllocations() - allocs;
  locks = t_locks - locks;
  state.SetItemsProcessed(frames);
  // Every thread sets its own ratio; kAvgThreads averages them, where the default would add them
  // up.
  state.counters["allocs_per_frame"] = benchmark::Counter(double(allocs) / double(frames ? frames : 1),
                                                          benchmark::Counter::kAvgThreads);
  state.counters["locks_per_frame"] = benchmark::Counter(double(locks) / double(frames ? frames : 1),
                                                         benchmark::Counter::kAvgThreads);
}

void BM_Meter(benchmark::State& state) {
  // Fetched before Loop takes its first counts, so building the ring is not charged to the frames.
  Ring& r = Get();
  Loop(state, [&](size_t i) {
    benchmark::DoNotOptimize(r.meter.Inbound(r.down[i], r.link));
    r.meter.Outbound(r.up[i]);
  });
}

void BM_PortFloor(benchmark::State& state) {
  Ring& r = Get();
  PortCounters& c = Floor();
  Loop(state, [&](size_t i) {
    if (size_t p = PlainPort(r.down[i], 2); p != SIZE_MAX) {
      // Relaxed order is enough, as the counters order no other memory.
      c.down[p].fetch_add(int64_t(r.down[i].size()), std::memory_order_relaxed);
    }
    if (size_t p = PlainPort(r.up[i], 0); p != SIZE_MAX) {
      c.up[p].fetch_add(int64_t(r.up[i].size()), std::memory_order_relaxed);
    }
  });
}

BENCHMARK(BM_Meter)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_PortFloor)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5);

std::string Name(const char* fn, int threads) {
  // Must match the name the library derives from MinTime(0.5), UseRealTime and Threads, or the
  // lookups miss.
  return std::string(fn) + "/min_time:0.500/real_time/threads:" + std::to_string(threads);
}
// Nanoseconds of one thread's work per frame (all threads run at once).
double NsPerFrame(const char* fn, int threads) {
  double rate = velkor::bench::Counter(Name(fn, threads), "items_per_second");
  // The rate sums all threads, hence the factor: 80 million frames a second on 8 threads is 100 ns
  // per frame.
  return rate > 0 ? 1e9 * threads / rate : 0;
}

const int summary = [] {
  velkor::bench::SetSummary([] {
    for (int t : {1, 8}) {
      std::string s = "_threads_" + std::to_string(t);
      velkor::bench::Report("meter_ns_per_frame" + s, NsPerFrame("BM_Meter", t));
      velkor::bench::Report("port_floor_ns_per_frame" + s, NsPerFrame("BM_PortFloor", t));
      velkor::bench::Report("meter_allocs_per_frame" + s, velkor::bench::Counter(Name("BM_Meter", t), "allocs_per_frame"));
      velkor::bench::Report("meter_locks_per_frame" + s, velkor::bench::Counter(Name("BM_Meter", t), "locks_per_frame"));
    }
    double meter = NsPerFrame("BM_Meter", 8);
    // Floor time over meter time: 0.5 means the meter takes twice as long per frame as the bare
    // counter.
    velkor::bench::Report("ratio", meter > 0 ? NsPerFrame("BM_PortFloor", 8) / meter : 0);
  });
  return 0;
}();

}  // namespace
