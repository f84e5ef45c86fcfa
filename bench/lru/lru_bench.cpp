// The hashed LRU: allocations per Get/Add after construction (must be 0), and
// throughput of the synced form (one lock) against the sharded form (a lock
// per shard) at 1, 2, 4 and 8 threads. Ratio: sharded over synced at 8.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "common/alloc_count.h"
#include "common/bench.h"
#include "common/fixedlru/lru.h"
#include "common/fixedlru/sharded.h"
#include "common/fixedlru/synced.h"
#include "common/keyhash/keyhash.h"

namespace {

using velkor::common::fixedlru::Cache;
using velkor::common::fixedlru::LRU;
using velkor::common::fixedlru::ShardedLRU;
using velkor::common::fixedlru::SyncedLRU;
using velkor::common::keyhash::Hasher;

// Drives the three cache forms through their shared Cache interface with one pseudo-random
// operation mix. The timed benchmarks keep one static cache per form, which all their threads hit
// at once. The summary callback builds fresh caches to count allocations, then looks up the timed
// rates by benchmark name, so the registered names and the names built there must agree.
constexpr uint32_t kCapacity = 4096;
constexpr uint64_t kKeys = 2 * kCapacity;

// A mix of 4 Gets to 1 Add over twice as many keys as the cache holds.
inline void Op(Cache<uint64_t, uint64_t>& c, uint64_t& x) {
  // Advances the caller's generator, a linear congruential step modulo 2^64. Its low bits repeat
  // with short periods, so the key and the choice of operation are taken from higher bits.
  x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  uint64_t key = (x >> 33) % kKeys;
  if ((x >> 20) % 5 == 0) {
    benchmark::DoNotOptimize(c.Add(key, x));
  } else {
    benchmark::DoNotOptimize(c.Get(key));
  }
}

double AllocsPerOp(Cache<uint64_t, uint64_t>& c) {
  uint64_t x = 1;
  // Fills the cache before the count starts: about 20,000 of these steps are Adds over 8192 keys,
  // so the measured loop runs on a full cache that evicts.
  for (int i = 0; i < 100000; i++) Op(c, x);  // warm up
  constexpr int kOps = 1000000;
  uint64_t before = velkor::bench::Allocations();
  for (int i = 0; i < kOps; i++) Op(c, x);
  return static_cast<double>(velkor::bench::Allocations() - before) / kOps;
}

Hasher<uint64_t> hasher;

Cache<uint64_t, uint64_t>& Synced() {
  // A function-local static is built once even when several benchmark threads arrive together, so
  // they contend for the same cache. The second argument comes to 5120.
  static auto c = std::move(SyncedLRU<uint64_t, uint64_t>::NewSyncedWithSize(
                                kCapacity, kCapacity * 5 / 4, hasher.Hash32Func()))
                      .Value();
  return c;
}
Cache<uint64_t, uint64_t>& Sharded() {
  static auto c = std::move(ShardedLRU<uint64_t, uint64_t>::NewSharded(kCapacity, hasher.Hash32Func())).Value();
  return c;
}

template <Cache<uint64_t, uint64_t>& (*Get)()>
void BM_Cache(benchmark::State& state) {
  Cache<uint64_t, uint64_t>& c = Get();
  // Gives each thread its own key sequence; with equal seeds the threads would walk the same keys
  // in step.
  uint64_t x = 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(state.thread_index() + 1);
  for (auto _ : state) Op(c, x);
  state.SetItemsProcessed(state.iterations());
}
// The range expands to 1, 2, 4 and 8 threads, the same counts the summary loops over.
BENCHMARK_TEMPLATE(BM_Cache, Synced)->Name("BM_Synced")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Cache, Sharded)->Name("BM_Sharded")->ThreadRange(1, 8)->UseRealTime();

const int summary = [] {
  velkor::bench::SetSummary([] {
    auto lru = std::move(LRU<uint64_t, uint64_t>::NewWithSize(kCapacity, kCapacity * 5 / 4, hasher.Hash32Func()))
                   .Value();
    auto synced = std::move(SyncedLRU<uint64_t, uint64_t>::NewSyncedWithSize(kCapacity, kCapacity * 5 / 4,
                                                                              hasher.Hash32Func()))
                      .Value();
    auto sharded =
        std::move(ShardedLRU<uint64_t, uint64_t>::NewSharded(kCapacity, hasher.Hash32Func())).Value();
    velkor::bench::Report("lru_allocs_per_get_add", AllocsPerOp(lru));
    velkor::bench::Report("synced_allocs_per_get_add", AllocsPerOp(synced));
    velkor::bench::Report("sharded_allocs_per_get_add", AllocsPerOp(sharded));
    velkor::bench::Report("sharded_shards", static_cast<double>(sharded.ShardCount()));
    double synced8 = 0, sharded8 = 0;
    for (int t : {1, 2, 4, 8}) {
      // UseRealTime and the thread count become part of the registered name, as in
      // BM_Synced/real_time/threads:8.
      std::string suffix = "/real_time/threads:" + std::to_string(t);
      double a = velkor::bench::Counter("BM_Synced" + suffix, "items_per_second") / 1e6;
      double b = velkor::bench::Counter("BM_Sharded" + suffix, "items_per_second") / 1e6;
      velkor::bench::Report("synced_mops_threads_" + std::to_string(t), a);
      velkor::bench::Report("sharded_mops_threads_" + std::to_string(t), b);
      if (t == 8) synced8 = a, sharded8 = b;
    }
    // Reports 0 rather than dividing by a missing or zero synced rate.
    velkor::bench::Report("ratio", synced8 > 0 ? sharded8 / synced8 : 0);
  });
  return 0;
}();

}  // namespace
