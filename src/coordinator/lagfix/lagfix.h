// The lag fix: re-plans of a profile's relay legs, signalled by raising its
// replan generations in the route chart store (whole profile, or per
// interface), which the tunnel's relay-session planner compares with the
// ones it planned with. By hand (FixProfileLag), asked by a tunnel
// connection (AutoFixProfileLagOn) or after a dead leg (autoRepairRelay);
// the automatic ones are rate-limited by claims of 180 s per key.
//
// The counters, claims and watches live under the store's mutex; nothing
// else is called while it is held. The fresh optimisation and exploration
// of each relay finish before the re-plan, so the new plan rests on fresh
// measurements.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/logger.h"
#include "coordinator/charts/store.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator::lagfix {

inline constexpr runtime::Duration kAutoFixSpan = std::chrono::seconds(180);
inline constexpr runtime::Duration kRepairSpacing = std::chrono::seconds(2);

// What the lag fix takes from the coordinator (all set by the coordinator;
// a test leaves out what it does not need, and an empty hook does nothing).
struct LagFixHooks {
  runtime::Context ctx;  // the coordinator's: its end stops a repair's waits
  runtime::Clock* clock = nullptr;
  std::shared_ptr<common::logger::Logger> logger;
  charts::RouteChartStore* store = nullptr;
  // The relay route tags of the profile's live connections (empty tags
  // left out by the caller or here).
  std::function<std::vector<std::string>(std::string_view profile_id)> profile_relay_tags;
  // Profiles whose live connections use a relay route key.
  std::function<std::vector<std::string>(std::string_view route_key)> profile_ids_for_route_tag;
  // The user's real-time optimisation switch (on when empty).
  std::function<bool()> realtime_optimization;
  std::function<void(const std::string& relay_id)> optimize_relay_fresh;
  // The route observer (absent when explore_relay is empty): a relay's
  // active route keys and the exploration of one.
  std::function<std::vector<std::string>(const std::string& relay_id)> active_relay_tags;
  std::function<void(const std::string& route_key)> explore_relay;
  std::function<void(const std::string& relay_id)> force_probe_relay;
  std::function<void(const std::string& profile_id)> notify_relay_profile_updated;
  // Runs fn on a new task (inline when empty).
  std::function<void(const char* name, std::function<void()> fn)> spawn;
};

class LagFix {
 public:
  explicit LagFix(LagFixHooks hooks);

  bool claimRouteSwitch(std::string_view key, runtime::Duration span);
  void replanProfileOn(std::string_view profile_id, const std::vector<std::string>& interfaces);
  void FixProfileLag(std::string_view profile_id) { FixProfileLagOn(profile_id, {}); }
  void FixProfileLagOn(std::string_view profile_id, std::vector<std::string> interfaces);
  void AutoFixProfileLagOn(std::string_view profile_id, const std::vector<std::string>& interfaces);
  void autoRepairRelay(std::string_view route_key, const std::vector<std::string>& interfaces);
  void repairRelayOn(const std::string& relay_id, const std::vector<std::string>& profile_ids,
                     const std::vector<std::string>& interfaces);
  uint64_t ProfileReplanGeneration(std::string_view profile_id);
  uint64_t ProfileReplanGenerationOn(std::string_view profile_id, std::string_view iface);

 private:
  void Remeasure(const std::string& relay_id);
  // False when the coordinator's context ended first.
  bool Wait(runtime::Duration d);

  LagFixHooks hooks_;
  runtime::Clock& clock_;
};

}  // namespace velkor::coordinator::lagfix
