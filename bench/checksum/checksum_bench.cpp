// Throughput of each checksum variant at typical packet sizes, against a
// plain word-by-word loop of the definition (the peer).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/bench.h"
#include "tun/internal/tschecksum/variants.h"

namespace {

using velkor::tun::internal::tschecksum::ChecksumFunc;
namespace ts = velkor::tun::internal::tschecksum;

// Sums the buffer as big-endian 16-bit words in one's complement, adding each carry back in at the
// low end, and returns the sum uncomplemented. For FF FF 00 02, 0xFFFF + 2 = 0x10001, which folds
// to 0x0002.
uint16_t Naive(const uint8_t* p, size_t n, uint16_t initial) {
  uint32_t s = initial;
  // Writing i + 1 < n rather than i < n - 1 keeps n = 0 from wrapping round, and leaves an odd
  // last byte for the step below.
  for (size_t i = 0; i + 1 < n; i += 2) {
    s += uint32_t(p[i]) << 8 | p[i + 1];
    s = (s & 0xFFFF) + (s >> 16);
  }
  // An odd last byte counts as the high half of a word padded with zero.
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

const size_t kSizes[] = {20, 64, 1500, 65535};

void Run(benchmark::State& state, ChecksumFunc fn) {
  size_t n = static_cast<size_t>(state.range(0));
  // One byte more than n, because the timed call starts at offset 1 and still reads n bytes.
  std::vector<uint8_t> data(n + 1);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + 7);
  uint16_t s = 0;
  for (auto _ : state) {
    // Feeding each sum into the next call makes every iteration depend on the one before it.
    s = fn(data.data() + 1, n, s);  // odd start: packets rarely sit aligned
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

struct Entry {
  const char* name;
  ChecksumFunc fn;
  bool available;
};

std::vector<Entry> Entries() {
  return {{"naive", Naive, true},
          {"amd64", ts::ChecksumAMD64, true},
          {"sse2", ts::ChecksumSSE2, ts::HasSSE2()},
          {"avx2", ts::ChecksumAVX2, ts::HasAVX2()}};
}

// Must give the name under which the run is stored: the registered name plus the argument, as in
// "BM_avx2/1500".
std::string Name(const char* variant, size_t n) {
  return std::string("BM_") + variant + "/" + std::to_string(n);
}

double GBps(const char* variant, size_t n) {
  return double(n) / velkor::bench::NsPerOp(Name(variant, n));  // bytes per ns = GB/s
}

// Runs as a static initialiser, so the benchmarks and the summary are registered before main
// starts.
const bool registered = [] {
  for (const auto& e : Entries()) {
    if (!e.available) continue;
    for (size_t n : kSizes) {
      benchmark::RegisterBenchmark((std::string("BM_") + e.name).c_str(),
                                   [fn = e.fn](benchmark::State& st) { Run(st, fn); })
          ->Arg(static_cast<int64_t>(n));
    }
  }
  velkor::bench::SetSummary([] {
    for (const auto& e : Entries()) {
      // The same test as at registration, since a variant that never ran has no time to divide by.
      if (!e.available) continue;
      for (size_t n : kSizes) {
        char key[64];
        std::snprintf(key, sizeof key, "%s_%zu_gbps", e.name, n);
        velkor::bench::Report(key, GBps(e.name, n));
      }
    }
    velkor::bench::Report("selected", ts::SelectedName());
    velkor::bench::Report("ratio", GBps(ts::SelectedName(), 1500) / GBps("naive", 1500));
  });
  return true;
}();

}  // namespace
