// Small numeric models that judge latency: an adaptive band around a level
// that follows small moves and jumps after two excursions on one side, the
// timed samples of a watched route, and median-based judgements of a series.
// Latencies are milliseconds as 32-bit floats; 0 or below is no reply.
// Band, Stats and Judgement have no lock (their owner serialises access);
// Bands locks its map.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/clock.h"

namespace velkor::coordinator::latency {

using runtime::Duration;
using runtime::MonoTime;

struct Band {
  float base = 0;    // 0 or below: not set yet
  float jitter = 0;  // smoothed absolute deviation from base
  int out = 0;       // consecutive excursions on the side of sign
  int sign = 0;      // -1 below, +1 above, 0 before the first excursion

  float Base() const { return base; }
  float Width() const;
  // (shifted, base after the value)
  std::pair<bool, float> Observe(float x);
};

class Bands {
 public:
  std::pair<bool, float> Observe(std::string_view key, float x);
  bool Has(std::string_view key);
  void Reset(std::string_view key);

 private:
  std::mutex mu_;
  std::map<std::string, Band, std::less<>> bands_;
};

struct Judgement {
  float Baseline = 0;
  float Current = 0;
  float Spread = 0;
  float Jitter = 0;

  float Rise() const;
  Judgement Less(float amount) const;
  bool Spike(float min_rise, float factor) const;
  float JitterLimit(float floor) const;
};

inline constexpr size_t kStatsMaxSamples = 600;
inline constexpr Duration kStatsMaxAge = std::chrono::seconds(300);

class Stats {
 public:
  struct Sample {
    MonoTime at;
    float ms = 0;
  };
  void Add(MonoTime t, float v);
  // Over every stored value with 3 recent ones.
  std::pair<Judgement, bool> Judge() const;
  const std::vector<Sample>& Samples() const { return samples_; }

 private:
  std::vector<Sample> samples_;
};

// The values above 0, judged with the given number of recent values.
std::pair<Judgement, bool> JudgeSeries(const std::vector<float>& values, int recent);
// The judgement of values as they are (no filtering).
std::pair<Judgement, bool> judgeValues(const std::vector<float>& values, int recent);
float median(std::vector<float> values);

}  // namespace velkor::coordinator::latency
