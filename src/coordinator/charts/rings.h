// Fixed rings of time buckets, one per chart range, that every live chart of
// the coordinator draws from. A sample goes into all four rings of a set at
// once; a chart reads one ring backwards from an end time. Rings have no lock
// of their own (their owner's mutex guards them) and allocate nothing after
// construction: a slot whose step number is older is cleared and reused.
// Arithmetic is 32-bit float, compiled without contraction so that results
// match to the bit on every build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/charts.h"

namespace velkor::coordinator::charts {

struct ChartRange {
  std::string_view name;
  int64_t span;            // ms
  int64_t latency_bucket;  // ms
  int64_t traffic_step;    // ms
};
inline constexpr int kRangeCount = 4;
inline constexpr std::array<ChartRange, kRangeCount> kChartRanges{{
    {"1m", 60'000, 500, 1'000},
    {"5m", 300'000, 2'500, 2'500},
    {"15m", 900'000, 7'500, 7'500},
    {"60m", 3'600'000, 30'000, 30'000},
}};
// Index of a range name, -1 for anything else.
int RangeIndex(std::string_view name);
// The range of an index; indexes out of 0..3 clamp to the nearest range.
const ChartRange& RangeAt(int index);

// Float to integer, truncating toward zero; NaN gives 0, and values outside
// the 32-bit range clamp to it.
int32_t TruncI32(float v);
int64_t TruncI64(double v);

template <class Bucket, size_t N>
struct Ring {
  int64_t step = 1;
  std::array<int64_t, N> ids{};
  std::array<Bucket, N> buckets{};

  explicit Ring(int64_t step_ms) : step(step_ms > 0 ? step_ms : 1) {}
  static constexpr size_t len() { return N; }

  static size_t SlotOf(int64_t id) {
    int64_t m = id % static_cast<int64_t>(N);
    return static_cast<size_t>(m < 0 ? m + static_cast<int64_t>(N) : m);
  }
  // The bucket of time t, cleared first when its slot holds another step.
  Bucket& Locate(int64_t t) {
    int64_t id = t / step;
    size_t slot = SlotOf(id);
    if (ids[slot] != id) {
      ids[slot] = id;
      buckets[slot] = Bucket{};
    }
    return buckets[slot];
  }
  // visit(position, const Bucket* or nullptr) for the last N steps ending at
  // the step of t, oldest first.
  template <class Visit>
  void Each(int64_t t, Visit&& visit) const {
    int64_t current = t / step;
    for (size_t i = 0; i < N; i++) {
      int64_t id = current - static_cast<int64_t>(N) + 1 + static_cast<int64_t>(i);
      size_t slot = SlotOf(id);
      visit(i, ids[slot] == id ? &buckets[slot] : nullptr);
    }
  }
};

struct LatencyBucket {
  float sum = 0;
  float min = 0;
  float max = 0;
  uint32_t ok = 0;
  uint32_t lost = 0;
  float jitter = 0;
  uint32_t jitterN = 0;
};
static_assert(sizeof(LatencyBucket) == 28);

struct TrafficBucket {
  int64_t down = 0;
  int64_t up = 0;
  int64_t peakDown = 0;
  int64_t peakUp = 0;
  int64_t n = 0;
};

inline constexpr size_t kLatencySlots = 120;
using LatencyRing = Ring<LatencyBucket, kLatencySlots>;

// What stats gives: minimum and maximum truncated, samples = answered + lost.
struct LatencyStats {
  int32_t min = 0;
  int32_t max = 0;
  uint32_t samples = 0;
  float avg = 0;
  float jitter = 0;
  float loss = 0;
  adapter::OverviewLatencyStats Record() const { return {min, max, avg, jitter, loss}; }
};

// A latency ring set (one ring per range, all of 120 buckets).
class OverviewLatency {
 public:
  OverviewLatency();

  void Add(int64_t t, float value);  // value <= 0 is a lost probe
  void AddBatch(int64_t t, uint32_t answered, uint32_t lost, float sum, float min, float max);
  LatencyStats Stats(int range, int64_t t) const;
  float RecentLoss(int64_t t) const;  // loss percent of the last 15 s
  const LatencyRing& RingAt(int range) const;

  float lastGood = 0;
  float lastValue = 0;
  int64_t lastSampleAt = 0;

 private:
  std::array<LatencyRing, kRangeCount> perRange_;
};

// One point per bucket of the ring ending at t: -1 none, 0 only losses,
// otherwise the average + 0.5 truncated, at least 1.
std::vector<int32_t> LatencyPoints(const LatencyRing& ring, int64_t t);
// Bridges runs of gaps shorter than hold with the value before them (or,
// after a 0, with the next answered value within reach).
void HoldLatencyPoints(std::vector<int32_t>& points, int hold);

// A traffic ring set: 60 one-second steps at "1m", 120 steps at the others.
class OverviewTraffic {
 public:
  OverviewTraffic();

  void Add(int64_t t, int64_t down, int64_t up);
  // visit(position, const TrafficBucket* or nullptr) over the ring of a range.
  template <class Visit>
  void Each(int range, int64_t t, Visit&& visit) const {
    switch (range) {
      case 0: r1m_.Each(t, visit); break;
      case 1: r5m_.Each(t, visit); break;
      case 2: r15m_.Each(t, visit); break;
      default: r60m_.Each(t, visit); break;
    }
  }
  static size_t Len(int range) { return range == 0 ? 60 : 120; }

  int64_t lastSampleAt = 0;
  int64_t liveDown = 0;
  int64_t liveUp = 0;

 private:
  Ring<TrafficBucket, 60> r1m_;
  Ring<TrafficBucket, 120> r5m_;
  Ring<TrafficBucket, 120> r15m_;
  Ring<TrafficBucket, 120> r60m_;
};

// The traffic chart of a range ending at end: one series per interface that
// carried traffic, and the statistics of the sum set when one is given.
adapter::OverviewTrafficChart TrafficChart(const std::map<std::string, OverviewTraffic>* table,
                                           const OverviewTraffic* sum, int range, int64_t end);

// Vertical scales: bytes per second rounded up to 1-2-5 steps of a binary
// unit; latencies to the fixed steps 50 … 2,000 ms, then whole seconds.
int64_t NiceByteCeiling(int64_t v);
int32_t NiceLatencyCeiling(int32_t v);

}  // namespace velkor::coordinator::charts
