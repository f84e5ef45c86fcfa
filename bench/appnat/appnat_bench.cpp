// Translation cost of the per-application NAT table: alternating Outbound
// and Inbound over a ring of 10,000 moved UDP flows, one 1,500-byte frame
// each way per flow, beside one copy of each frame taken from the same ring
// (the least any relaying of the frame costs). Also the cost of a table with
// no rules and no flows, which every frame of a PC without app rules pays.
//
// Frames are translated in place, so after each pair the 42 header bytes
// the table rewrote are put back from the pristine frame; that restore is
// part of the measured translation, which makes the figure conservative.
// Both the translation and the copy loop prefetch the headers of the frames
// they take next, as a capture stack working through a batch can.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "appnat/frame_testing.h"
#include "appnat/table.h"
#include "common/alloc_count.h"
#include "common/bench.h"

namespace {

using namespace velkor::appnat;
using testing::Build;
using testing::Bytes;
using testing::FrameSpec;

constexpr int kFlows = 10'000;
constexpr size_t kFrame = 1500;
constexpr size_t kHeader = 14 + 20 + 8;  // Ethernet, IPv4, UDP: all the table rewrites
const NIC kA{1}, kB{2};
const HardwareAddr kMacA{0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
const HardwareAddr kMacB{0xB0, 0, 0, 0, 0, 1};
const HardwareAddr kGwB{0xB0, 0, 0, 0, 0, 0xFE};
constexpr const char* kGame = "C:\\Games\\Game.exe";

Bytes Frame(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport) {
  FrameSpec s;
  s.proto = 17;
  s.src = src;
  s.dst = dst;
  s.sport = sport;
  s.dport = dport;
  s.payload.assign(kFrame - kHeader, 0x5A);
  return Build(s);
}

struct Ring {
  Table table{Config{.Logf = {}, .Now = [] { return int64_t(1'000'000'000'000); }}};
  Table inactive{Config{.Logf = {}, .Now = [] { return int64_t(1'000'000'000'000); }}};
  PathFunc path = [](std::string_view, const velkor::common::netip::AddrPort&,
                     const velkor::common::netip::AddrPort&) { return std::string(kGame); };
  std::vector<Bytes> out, in;  // worked on in place
  // The headers as first built, side by side so putting them back costs
  // little beside the translation.
  std::vector<std::array<uint8_t, kHeader>> out_clean, in_clean;
  Ring() {
    std::vector<Adapter> adapters = {{kA, "Ethernet", kMacA, 1500, true}, {kB, "Second", kMacB, 1500, true}};
    table.SetAdapters(adapters);
    inactive.SetAdapters(adapters);
    table.SetRules({{"id", "exe", "c:/games/game.exe", "second", true}});
    Bytes learn = Frame("198.51.100.2", "93.184.216.34", 5000, 53);
    std::memcpy(learn.data(), kGwB.data(), 6);
    std::memcpy(learn.data() + 6, kMacB.data(), 6);
    table.Learn(kB, learn);
    for (int i = 0; i < kFlows; i++) {
      uint16_t port = uint16_t(20000 + i);
      std::string remote = "93.184." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
      Bytes o = Frame("192.168.1.10", remote, port, 27015);
      Bytes first = o;
      if (!table.Outbound(kA, first, path).second) std::abort();  // makes the flow
      out.push_back(o);
      in.push_back(Frame(remote, "198.51.100.2", 27015, port));
      out_clean.emplace_back();
      in_clean.emplace_back();
      std::memcpy(out_clean.back().data(), out.back().data(), kHeader);
      std::memcpy(in_clean.back().data(), in.back().data(), kHeader);
    }
  }
};

Ring& Get() {
  static Ring* r = new Ring;
  return *r;
}

// Thread k of n takes flows k, k + n, ...: each frame has one owner. The
// step also gets the flow it takes after this one.
template <class Step>
void Loop(benchmark::State& state, Step&& step) {
  const size_t n = size_t(state.threads()), k = size_t(state.thread_index());
  size_t i = k;
  uint64_t before = velkor::bench::Allocations();
  int64_t frames = 0;
  for (auto _ : state) {
    size_t next = i + n >= kFlows ? k : i + n;
    step(i, next);
    frames += 2;
    i = next;
  }
  uint64_t allocs = velkor::bench::Allocations() - before;
  state.SetItemsProcessed(frames);
  state.counters["allocs_per_frame"] = frames ? double(allocs) / double(frames) : 0;
}

void Prefetch(const Ring& r, size_t i) {
  for (const uint8_t* f : {r.out[i].data(), r.in[i].data()}) {
    __builtin_prefetch(f, 1);
    __builtin_prefetch(f + kHeader - 1, 1);
  }
}

void BM_Translate(benchmark::State& state) {
  Ring& r = Get();
  Loop(state, [&](size_t i, size_t next) {
    Prefetch(r, next);
    auto o = r.table.Outbound(kA, r.out[i], r.path);
    auto b = r.table.Inbound(kB, r.in[i]);
    benchmark::DoNotOptimize(o);
    benchmark::DoNotOptimize(b);
    std::memcpy(r.out[i].data(), r.out_clean[i].data(), kHeader);
    std::memcpy(r.in[i].data(), r.in_clean[i].data(), kHeader);
  });
}

void BM_Copy(benchmark::State& state) {
  Ring& r = Get();
  thread_local std::vector<uint8_t> scratch(kFrame);
  Loop(state, [&](size_t i, size_t next) {
    Prefetch(r, next);
    std::memcpy(scratch.data(), r.out[i].data(), kFrame);
    benchmark::ClobberMemory();
    std::memcpy(scratch.data(), r.in[i].data(), kFrame);
    benchmark::ClobberMemory();
  });
}

void BM_Inactive(benchmark::State& state) {
  Ring& r = Get();
  Loop(state, [&](size_t i, size_t) {
    auto o = r.inactive.Outbound(kA, r.out[i], r.path);
    auto b = r.inactive.Inbound(kB, r.in[i]);
    benchmark::DoNotOptimize(o);
    benchmark::DoNotOptimize(b);
  });
}

BENCHMARK(BM_Translate)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Copy)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Inactive)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5);

// Nanoseconds of one thread's work per frame (all threads run at once).
double NsPerFrame(const std::string& name, int threads) {
  double rate = velkor::bench::Counter(name + "/min_time:0.500/real_time/threads:" + std::to_string(threads),
                                       "items_per_second");
  return rate > 0 ? 1e9 * threads / rate : 0;
}
double Allocs(const std::string& name, int threads) {
  return velkor::bench::Counter(name + "/min_time:0.500/real_time/threads:" + std::to_string(threads),
                                "allocs_per_frame");
}

const int summary = [] {
  velkor::bench::SetSummary([] {
    for (int t : {1, 8}) {
      std::string s = "_threads_" + std::to_string(t);
      velkor::bench::Report("translate_ns_per_frame" + s, NsPerFrame("BM_Translate", t));
      velkor::bench::Report("copy_ns_per_frame" + s, NsPerFrame("BM_Copy", t));
      velkor::bench::Report("inactive_ns_per_frame" + s, NsPerFrame("BM_Inactive", t));
      velkor::bench::Report("translate_allocs_per_frame" + s, Allocs("BM_Translate", t));
      velkor::bench::Report("inactive_allocs_per_frame" + s, Allocs("BM_Inactive", t));
    }
    velkor::bench::Report("flows", double(Get().table.Flows()));
    double translate = NsPerFrame("BM_Translate", 8);
    velkor::bench::Report("ratio", translate > 0 ? NsPerFrame("BM_Copy", 8) / translate : 0);
  });
  return 0;
}();

}  // namespace
