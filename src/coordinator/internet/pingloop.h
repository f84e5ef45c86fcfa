// The internet ping: the target the passes ping (a preset chosen by the
// user, or the best-answering one), and one pass's sampling (at most 8
// pings in flight per interface, 400 ms for answers, late ones recorded by
// a drain task with the pass's start).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "coordinator/internet/availability.h"
#include "runtime/clock.h"

namespace velkor::coordinator::internet {

inline constexpr std::string_view kBestPing = "bestPing";
inline constexpr std::string_view kFallbackPreset = "google";
inline constexpr runtime::Duration kBestPingEvery = std::chrono::seconds(60);
inline constexpr runtime::Duration kPingPassWait = std::chrono::milliseconds(400);
inline constexpr int kPingsInFlight = 8;

// route_ip of the client settings.
inline constexpr int kRouteIPDual = 0;
inline constexpr int kRouteIPv4 = 1;
inline constexpr int kRouteIPv6 = 2;

struct PingAddresses {
  std::string ipv4, ipv6, label;
  bool operator==(const PingAddresses&) const = default;
};

class PingTargets {
 public:
  explicit PingTargets(runtime::Clock& clock, PingTargetPresets presets = DefaultPingTargetPresets())
      : clock_(clock), presets_(std::move(presets)) {}

  // Tests and benches point the presets at their own resolvers.
  void SetPresets(PingTargetPresets presets);
  PingTargetPresets Presets() const;

  // The stored id, "bestPing" when none.
  std::string TargetID() const;
  // The stored id unless it is "bestPing"; else the resolved best one,
  // "google" while none is resolved.
  std::string EffectivePresetID() const;
  PingAddresses Selected(int route_ip) const;
  static std::string PresetPingAddress(const PingTargetPreset& row, int route_ip);

  struct SetOutcome {
    bool changed = false;     // restart the observer
    bool resolveBest = false; // measure the best target
  };
  SetOutcome Set(std::string id);

  // Whether a best-target measurement may start now (the id is "bestPing"
  // and the last one is 60 s old, or no best id is held); stamps it.
  bool BeginBestMeasurement();
  struct Candidate {
    std::string id;
    float latency = 0;
  };
  // The answering candidates in arrival order: the first lowest wins,
  // "google" when none answered. True when the resolved id changed.
  bool FinishBestMeasurement(const std::vector<Candidate>& answers);
  std::string ResolvedBestID() const;

 private:
  const PingTargetPreset& RowLocked(const std::string& id) const;

  runtime::Clock& clock_;
  mutable std::shared_mutex mu_;
  PingTargetPresets presets_;          // under mu_
  std::optional<std::string> stored_;  // under mu_
  std::string best_;                   // under mu_
  std::mutex best_mu_;                 // one measurement decision at a time
  std::optional<runtime::MonoTime> best_at_;  // under best_mu_
};

struct PingJob {
  Interface iface;
  std::string ipv4_target, ipv6_target;
};

using MeasureFunc = std::function<float(const Interface& iface, const std::string& ipv4, const std::string& ipv6)>;
using RecordFunc = std::function<void(const Interface& iface, int64_t pass_start_ms, float latency)>;
using GoFunc = std::function<void(std::function<void()>)>;

class PingSampler {
 public:
  PingSampler(runtime::Clock& clock, GoFunc go) : clock_(clock), go_(std::move(go)) {}
  // One pass: returns once every answer is in or 400 ms passed; what comes
  // later is recorded by a drain task. An interface with 8 pings in flight
  // misses the pass.
  void Sample(const std::vector<PingJob>& jobs, const MeasureFunc& measure, int64_t pass_start_ms,
              const RecordFunc& record);
  int InFlight(const std::string& name);

 private:
  bool Begin(const std::string& name);
  void End(const std::string& name);

  runtime::Clock& clock_;
  GoFunc go_;
  std::mutex mu_;
  std::map<std::string, int> busy_;  // under mu_
};

}  // namespace velkor::coordinator::internet
