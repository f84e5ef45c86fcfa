// Latency accumulators of the usage statistics and the interval records cut
// from a session. Fixed size, no allocation per sample; percentiles come
// from the histogram, so they are exact only to their bucket.
#pragma once

#include <array>
#include <cstdint>

namespace data {
class StatsLatency;
class StatsGameSession;
class StatsSessionInterval;
}  // namespace data

namespace velkor::coordinator::statistics {

inline constexpr std::array<uint32_t, 13> kBucketBounds = {20, 40, 60, 80, 100, 130, 160, 200, 250, 300, 400, 600, 1000};

struct StatsLatency {
  uint32_t samples = 0;
  uint32_t lost = 0;
  double sum = 0;
  uint32_t min = 0;
  uint32_t max = 0;
  double jitterSum = 0;
  uint32_t jitterN = 0;
  float last = 0;
  std::array<uint32_t, 14> buckets{};

  // ms; 0 or less is a lost sample.
  void Add(float ms);
  // An average whose own extremes only widen min and max.
  void AddSpan(float avg, float lo, float hi);
  int Percentile(double q) const;
  void Proto(::data::StatsLatency* out) const;
};

struct StatsInterval {
  int64_t from = 0;
  StatsLatency lat;
  uint32_t routeChanges = 0;
  uint32_t interruptions = 0;
  uint32_t disconnects = 0;
  uint32_t fixes = 0;
  uint32_t fixesOK = 0;
  uint32_t fixesFailed = 0;

  bool Empty() const {
    return lat.samples == 0 && routeChanges == 0 && interruptions == 0 && disconnects == 0 && fixes == 0 &&
           fixesOK == 0 && fixesFailed == 0;
  }
};

inline constexpr uint32_t kProfileGamePacket = 8;

void IntervalProto(const ::data::StatsGameSession& rec, const StatsInterval& iv, int64_t end,
                   ::data::StatsSessionInterval* out);

}  // namespace velkor::coordinator::statistics
