// Translation cost of the per-application NAT table: alternating Outbound
// and Inbound over a ring of 10,000 moved UDP flows, one 1,500-byte frame
// each way per flow, beside one copy of each frame taken from the same ring
// (the least any relaying of the frame costs). Also the cost of a table with
// no rules and no flows, which every frame of a PC without app rules pays.
//
// Frames are translated in place, so after each pair the 42 header bytes
// the table rewrote are put back from the pristine frame; that restore is
// part of the measured translation, which makes the figure conservative.
// Each frame starts on a cache line with its pristine header on the line
// before it, so the restore reads a line beside the one it writes. Both the
// translation and the copy loop prefetch the headers of the frames they take
// next, as a capture stack working through a batch can.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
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
  // The table's own clock, as the capture stack runs it: every frame reads it
  // and sets its flow's last-seen time.
  Table table;
  Table inactive;
  PathFunc path = [](std::string_view, const velkor::common::netip::AddrPort&,
                     const velkor::common::netip::AddrPort&) { return std::string(kGame); };
  // Per flow and direction a block of a line with the pristine header and
  // the frame worked on in place.
  static constexpr size_t kBlock = 64 + (kFrame + 63) / 64 * 64;
  uint8_t* blocks = static_cast<uint8_t*>(std::aligned_alloc(64, 2 * kFlows * kBlock));
  uint8_t* Block(size_t i, bool inbound) const { return blocks + (2 * i + inbound) * kBlock; }
  std::span<uint8_t> Out(size_t i) const { return {Block(i, false) + 64, kFrame}; }
  std::span<uint8_t> In(size_t i) const { return {Block(i, true) + 64, kFrame}; }
  void Restore(size_t i) const {
    std::memcpy(Block(i, false) + 64, Block(i, false), kHeader);
    std::memcpy(Block(i, true) + 64, Block(i, true), kHeader);
  }
  void Place(size_t i, bool inbound, const Bytes& f) {
    std::memcpy(Block(i, inbound), f.data(), kHeader);
    std::memcpy(Block(i, inbound) + 64, f.data(), kFrame);
  }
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
      Place(i, false, o);
      Place(i, true, Frame(remote, "198.51.100.2", 27015, port));
      if (!table.Outbound(kA, o, path).second) std::abort();  // makes the flow
    }
  }
};

Ring& Get() {
  static Ring* r = new Ring;
  return *r;
}

void Prefetch(const Ring& r, size_t i) {
  for (bool inbound : {false, true}) {
    __builtin_prefetch(r.Block(i, inbound));
    __builtin_prefetch(r.Block(i, inbound) + 64, 1);
  }
}

void TranslatePair(Ring& r, size_t i, size_t next) {
  Prefetch(r, next);
  auto o = r.table.Outbound(kA, r.Out(i), r.path);
  auto b = r.table.Inbound(kB, r.In(i));
  benchmark::DoNotOptimize(o);
  benchmark::DoNotOptimize(b);
  r.Restore(i);
}

void CopyPair(Ring& r, size_t i, size_t next, uint8_t* scratch) {
  Prefetch(r, next);
  std::memcpy(scratch, r.Out(i).data(), kFrame);
  benchmark::ClobberMemory();
  std::memcpy(scratch, r.In(i).data(), kFrame);
  benchmark::ClobberMemory();
}

// All threads of a run pass it between phases (the runs below use 1 and 8).
std::barrier<>& Phase(int threads) {
  static std::barrier<> one(1), eight(8);
  return threads == 1 ? one : eight;
}

// Passes over a thread's flows per phase: the first after the other phase
// finds its lines evicted, which the later ones amortise.
constexpr int kPasses = 16;

// The translation and the copy side by side: each iteration is a round in
// which every thread translates its flows kPasses times over, and then,
// once all have, copies their frames as often; each phase is timed on its
// own. Thread k of n takes flows k, k + n, ...: each frame has one owner.
// Rounds alternate, so a loaded host's swings hit both alike.
void BM_SideBySide(benchmark::State& state) {
  Ring& r = Get();
  const size_t n = size_t(state.threads()), k = size_t(state.thread_index());
  std::barrier<>& phase = Phase(state.threads());
  std::vector<uint8_t> scratch(kFrame);
  size_t ti = k, ci = k;
  auto step = [&](size_t i) { return i + n >= size_t(kFlows) ? k : i + n; };
  const int pairs = kPasses * int((size_t(kFlows) + n - 1 - k) / n);
  int64_t translate_ns = 0, copy_ns = 0, frames = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    phase.arrive_and_wait();
    uint64_t before = velkor::bench::ThreadAllocations();
    auto t0 = std::chrono::steady_clock::now();
    for (int j = 0; j < pairs; j++, ti = step(ti)) TranslatePair(r, ti, step(ti));
    auto t1 = std::chrono::steady_clock::now();
    allocs += velkor::bench::ThreadAllocations() - before;
    phase.arrive_and_wait();
    auto t2 = std::chrono::steady_clock::now();
    for (int j = 0; j < pairs; j++, ci = step(ci)) CopyPair(r, ci, step(ci), scratch.data());
    auto t3 = std::chrono::steady_clock::now();
    translate_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    copy_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t3 - t2).count();
    frames += 2 * pairs;
  }
  using benchmark::Counter;
  double f = frames ? double(frames) : 1;
  state.counters["translate_ns_per_frame"] = Counter(double(translate_ns) / f, Counter::kAvgThreads);
  state.counters["copy_ns_per_frame"] = Counter(double(copy_ns) / f, Counter::kAvgThreads);
  state.counters["allocs_per_frame"] = Counter(double(allocs) / f, Counter::kAvgThreads);
}

void BM_Inactive(benchmark::State& state) {
  Ring& r = Get();
  const size_t n = size_t(state.threads()), k = size_t(state.thread_index());
  size_t i = k;
  uint64_t before = velkor::bench::ThreadAllocations();
  int64_t frames = 0;
  for (auto _ : state) {
    auto o = r.inactive.Outbound(kA, r.Out(i), r.path);
    auto b = r.inactive.Inbound(kB, r.In(i));
    benchmark::DoNotOptimize(o);
    benchmark::DoNotOptimize(b);
    frames += 2;
    i = i + n >= size_t(kFlows) ? k : i + n;
  }
  using benchmark::Counter;
  state.SetItemsProcessed(frames);
  state.counters["allocs_per_frame"] =
      Counter(frames ? double(velkor::bench::ThreadAllocations() - before) / double(frames) : 0, Counter::kAvgThreads);
}

BENCHMARK(BM_SideBySide)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Inactive)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5);

std::string Run(const std::string& name, const std::string& time, int threads) {
  return name + "/min_time:" + time + "/real_time/threads:" + std::to_string(threads);
}

const int summary = [] {
  velkor::bench::SetSummary([] {
    for (int t : {1, 8}) {
      std::string s = "_threads_" + std::to_string(t), side = Run("BM_SideBySide", "2.000", t);
      // Nanoseconds of one thread's work per frame (all threads run at once).
      double inactive_rate = velkor::bench::Counter(Run("BM_Inactive", "0.500", t), "items_per_second");
      velkor::bench::Report("translate_ns_per_frame" + s, velkor::bench::Counter(side, "translate_ns_per_frame"));
      velkor::bench::Report("copy_ns_per_frame" + s, velkor::bench::Counter(side, "copy_ns_per_frame"));
      velkor::bench::Report("inactive_ns_per_frame" + s, inactive_rate > 0 ? 1e9 * t / inactive_rate : 0);
      velkor::bench::Report("translate_allocs_per_frame" + s, velkor::bench::Counter(side, "allocs_per_frame"));
      velkor::bench::Report("inactive_allocs_per_frame" + s,
                            velkor::bench::Counter(Run("BM_Inactive", "0.500", t), "allocs_per_frame"));
    }
    velkor::bench::Report("flows", double(Get().table.Flows()));
    std::string side = Run("BM_SideBySide", "2.000", 8);
    double translate = velkor::bench::Counter(side, "translate_ns_per_frame");
    velkor::bench::Report("ratio", translate > 0 ? velkor::bench::Counter(side, "copy_ns_per_frame") / translate : 0);
  });
  return 0;
}();

}  // namespace
