// Packing a profile's log for a report: 5,000 lines (about 1 MiB) masked
// (three linear-time scans per line against a keep set of 200 node
// addresses), formatted and compressed with gzip at level 9, against zlib
// at level 9 alone over the same formatted text in the same run. The scans
// should cost a fraction of the compression.
// Goal: gzip-only time over ours at least 0.7.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/bench.h"
#include "coordinator/profilelog/profilelog.h"

namespace {

using namespace velkor;
using namespace velkor::coordinator::profilelog;

struct World {
  std::vector<adapter::ConnectionLogLine> lines;
  std::vector<std::string> keep;
  std::string plain;  // the formatted text the packer compresses

  World() {
    for (int i = 0; i < 200; i++) keep.push_back("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    keep.push_back("api.example.com");
    const char* texts[] = {
        "relay leg 10.9.0.%d via 203.0.113.%d:27015 up, rtt 41 ms, loss 0.0%%, jitter 2 ms on eth0",
        "dns answer for play.gameserver%d.com -> 198.51.100.%d (ttl 30) cached, wrote trace-%d.log",
        "udp flow [2001:db8::%x]:3074 -> [fd00::%x]:7443 opened; 12:34:56 window, 0 drops, queue 1/64",
        "probe round %d: 4 of 4 paths answered, best 10.9.0.%d->10.8.1.1 at 38 ms, score 92 of 100"};
    int64_t at = 1'700'000'000'000;
    for (int i = 0; i < 5000; i++) {
      char buf[256];
      std::snprintf(buf, sizeof buf, texts[i % 4], i % 200, (i * 7) % 250, i);
      std::string text = buf;
      text.resize(175, ' ');
      lines.push_back({at + i * 37, i % 9 == 0 ? "warn" : "info", text});
    }
    PackedLog p = PackProfileLog(lines, nullptr);
    plain = Gunzip(p.gzip);
  }

  static std::string Gunzip(const std::string& in) {
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    std::string out(4 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
  }

  size_t Ours() {
    LogMasker masker(keep);
    PackedLog p = PackProfileLog(lines, masker);
    return p.gzip.size();
  }

  size_t GzipOnly() {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(plain.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    size_t n = z.total_out;
    deflateEnd(&z);
    return n;
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void BM_PackMasked(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) benchmark::DoNotOptimize(w.Ours());
}
BENCHMARK(BM_PackMasked)->Unit(benchmark::kMillisecond);

void BM_GzipLevel9Only(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) benchmark::DoNotOptimize(w.GzipOnly());
}
BENCHMARK(BM_GzipLevel9Only)->Unit(benchmark::kMillisecond);

const int summary = [] {
  velkor::bench::SetSummary([] {
    using velkor::bench::Report;
    World& w = TheWorld();
    // Interleaved samples, medians of each: load on the machine falls on
    // both sides alike.
    std::vector<double> a, b;
    for (int i = 0; i < 21; i++) {
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(w.Ours());
      auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(w.GzipOnly());
      auto t2 = std::chrono::steady_clock::now();
      a.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      b.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    }
    double ours = velkor::bench::Median(&a);
    double gz = velkor::bench::Median(&b);
    Report("lines", static_cast<double>(w.lines.size()));
    Report("text_bytes", static_cast<double>(w.plain.size()));
    Report("gzip_bytes", static_cast<double>(w.GzipOnly()));
    Report("ours_ms", ours / 1e6);
    Report("gzip_only_ms", gz / 1e6);
    Report("ratio", ours > 0 ? gz / ours : 0);
  });
  return 0;
}();

}  // namespace
