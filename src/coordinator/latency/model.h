// The learned quality of relay paths and the ping history of one target.
// Model is the long memory of a path (36 buckets of 10 s with their minima,
// a slowly learned floor, availability, spike rate, confidence, what live
// traffic carried); Quality adds the short memory (smoothed latency, jitter,
// loss); Qualities keeps them per interface, network and path key. Latencies
// are ms as 32-bit floats, losses percent, times the coordinator's clock.
// Model, Quality and PingTracker have no lock; Qualities locks each call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "data/fwd.h"
#include "runtime/clock.h"

namespace velkor::coordinator::latency {

using runtime::Duration;
using runtime::MonoTime;
using runtime::WallTime;

inline constexpr int kModelBuckets = 36;
inline constexpr Duration kModelBucketSpan = std::chrono::seconds(10);
inline constexpr Duration kQualityIdle = std::chrono::seconds(600);
inline constexpr Duration kModelKeep = std::chrono::hours(6);
inline constexpr uint64_t kQualitySweepEvery = 4096;

class Model {
 public:
  struct Bucket {
    MonoTime start{};  // zero: empty
    float min = 0;
    int replies = 0;
  };
  struct CarryFigures {
    int carried = 0;
    float loss = 0;
    float lead = 0;
    float ping = 0;
  };

  void Observe(float latency, float loss, MonoTime t);
  void ObserveCarry(float loss, float lead, float ping);
  float Floor() const { return floor_; }
  std::pair<float, int> RecentMin(Duration window, MonoTime t) const;
  float Min(MonoTime t) const;
  std::pair<float, float> Rise(Duration window, int min_replies, MonoTime t) const;
  float Availability() const { return probes_ > 0 ? avail_ : 0; }
  float SpikeRate() const { return spikes_; }
  CarryFigures Carry() const { return {carried_, carry_loss_, carry_lead_, carry_ping_}; }
  float Confidence() const;
  bool Proven(MonoTime t) const;
  float Cost(MonoTime t) const;
  int Replies() const { return replies_; }
  int Probes() const { return probes_; }
  MonoTime Last() const { return last_; }

 private:
  void Roll(MonoTime t);

  std::array<Bucket, kModelBuckets> ring_{};
  int head_ = 0;
  float floor_ = 0;
  float spikes_ = 0;
  float avail_ = 100;
  int replies_ = 0;
  int probes_ = 0;
  MonoTime first_{};
  MonoTime last_{};
  int carried_ = 0;
  float carry_loss_ = 0;
  float carry_lead_ = 0;
  float carry_ping_ = 0;
};

struct Quality {
  float Latency = 0;
  float Jitter = 0;
  float Loss = 0;
  latency::Model Model;
  int samples = 0;
  MonoTime at{};

  void Observe(float latency, float loss, MonoTime t);
  bool Usable() const { return samples >= 3 && Latency > 0 && Loss < 90; }
};

class Qualities {
 public:
  void Observe(std::string_view iface, std::string_view network, std::string_view path_key, float latency,
               float loss, MonoTime t);
  void ObserveCarry(std::string_view iface, std::string_view network, std::string_view path_key, float loss,
                    float lead, float ping, MonoTime t);
  std::pair<Quality, bool> Get(std::string_view iface, std::string_view network, std::string_view path_key,
                               MonoTime t);
  size_t Size();

 private:
  std::mutex mu_;
  std::map<std::string, Quality, std::less<>> routes_;
  uint64_t observed_ = 0;
};

// Interface | network in lower case | path key.
std::string qualityKey(std::string_view iface, std::string_view network, std::string_view path_key);

inline constexpr size_t kPingRaw = 120;
inline constexpr int kPingSlots = 120;
inline constexpr int kPingSlotSamples = 60;

class PingTracker {
 public:
  struct Slot {
    float sum = 0;
    int okCount = 0;
    int failCount = 0;
    bool hasData = false;
  };
  struct Summary {
    int total = 0;
    int failed = 0;
    std::vector<float> values;
  };

  explicit PingTracker(Duration interval);
  void Add(float latency);
  bool HasSuccess() const;
  const std::vector<float>& Recent() const { return raw_; }
  std::vector<data::PingPoint> ChartPoints(WallTime now) const;
  Summary Stats() const;

 private:
  Duration interval_;
  std::vector<float> raw_;
  std::array<Slot, kPingSlots> slots_{};
  int slot_idx_ = 0;
  int cur_samples_ = 0;
  float cur_ok_sum_ = 0;
  int cur_ok_count_ = 0;
  int cur_fail_count_ = 0;
};

}  // namespace velkor::coordinator::latency
