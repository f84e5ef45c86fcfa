// NewSize + Release per size class, single-threaded and with 8 threads,
// against plain malloc + free of the same size. Also counts heap allocations
// in the steady state, which must be zero for pooled sizes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/bench.h"
#include "common/buf/buffer.h"

// Every heap allocation of the process is counted: operator new and the C
// allocator entry points the pool uses.
static std::atomic<long> g_allocs{0};
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t s) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, s);
}

namespace {

using velkor::common::buf::NewSize;

const std::vector<int64_t> kSizes = {64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65535};

void BM_Pool(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto b = NewSize(size);
    benchmark::DoNotOptimize(b->Extend(1).data());
    b.Release();
  }
}

void BM_Malloc(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto* p = static_cast<uint8_t*>(std::malloc(size));
    p[0] = 1;
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

void Args(benchmark::internal::Benchmark* b) {
  for (int64_t s : kSizes) b->Arg(s);
}
BENCHMARK(BM_Pool)->Apply(Args)->UseRealTime();
BENCHMARK(BM_Pool)->Apply(Args)->Threads(8)->UseRealTime();
BENCHMARK(BM_Malloc)->Apply(Args)->UseRealTime();
BENCHMARK(BM_Malloc)->Apply(Args)->Threads(8)->UseRealTime();

// Allocations per NewSize + Release once the pool is warm, over threads tasks.
double SteadyAllocsPerOp(int threads) {
  constexpr int kOps = 20000;
  auto run = [](int ops) {
    for (int i = 0; i < ops; i++) {
      for (int64_t s : kSizes) {
        auto a = NewSize(static_cast<size_t>(s));
        auto b = NewSize(static_cast<size_t>(s));  // two live at once
        benchmark::DoNotOptimize(a->Extend(1).data());
      }
    }
  };
  std::vector<std::thread> ts;
  std::atomic<int> warm{0};
  std::atomic<bool> go{false};
  std::atomic<long> counted{0};
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&] {
      run(100);
      warm.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      long before = g_allocs.load();
      run(kOps);
      counted.fetch_add(g_allocs.load() - before);
    });
  }
  while (warm.load() < threads) std::this_thread::yield();
  long before = g_allocs.load();
  go.store(true);
  for (auto& t : ts) t.join();
  long total = g_allocs.load() - before;
  return static_cast<double>(total) / (static_cast<double>(kOps) * kSizes.size() * 2 * threads);
}

const int summary = [] {
  velkor::bench::SetSummary([] {
    double log_sum = 0;
    int n = 0;
    for (const char* suffix : {"/real_time", "/real_time/threads:8"}) {
      for (int64_t s : kSizes) {
        std::string tail = "/" + std::to_string(s) + suffix;
        double ours = velkor::bench::NsPerOp("BM_Pool" + tail);
        double peer = velkor::bench::NsPerOp("BM_Malloc" + tail);
        std::string key = std::string(suffix).find("threads") != std::string::npos ? "t8" : "t1";
        velkor::bench::Report("pool_" + key + "_" + std::to_string(s) + "_ns_per_op", ours);
        velkor::bench::Report("malloc_" + key + "_" + std::to_string(s) + "_ns_per_op", peer);
        log_sum += std::log(peer / ours);
        n++;
      }
    }
    velkor::bench::Report("steady_allocs_per_op_t1", SteadyAllocsPerOp(1));
    velkor::bench::Report("steady_allocs_per_op_t8", SteadyAllocsPerOp(8));
    // Geometric mean over every class and both thread counts.
    velkor::bench::Report("ratio", std::exp(log_sum / n));
  });
  return 0;
}();

}  // namespace
