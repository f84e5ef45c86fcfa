// Leg switching: on the ticks of a watched route, at most every 60 s an
// exploration of the relay's other paths, and every 5 s a comparison of
// the legs each profile runs now with the legs the planner would choose
// now. A clearly faster set, or one that leaves a penalised transport
// without being much slower, seen at every check for 120 s and not
// switched in the last 10 minutes, re-plans the changed interfaces.
//
// The activity's lock is held only for its three fields, the sightings'
// mutex only inside confirmed, the chart store's only while live legs and
// series are read. Explorations and re-plans run on tasks of their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/views.h"
#include "common/logger/logger.h"
#include "coordinator/charts/store.h"
#include "coordinator/latency/model.h"
#include "coordinator/observer/observer.h"
#include "runtime/clock.h"

namespace velkor::coordinator::lagrepair {

using adapter::RelayLeg;
using runtime::Duration;
using runtime::MonoTime;

inline constexpr Duration kExploreEvery = std::chrono::seconds(60);
inline constexpr Duration kSwitchCheckEvery = std::chrono::seconds(5);
inline constexpr Duration kSwitchConfirm = std::chrono::seconds(120);
inline constexpr Duration kSwitchClaim = std::chrono::minutes(10);
inline constexpr float kSwitchGainMs = 20;
inline constexpr float kSwitchGainShare = 0.15f;
inline constexpr float kLaggingTransportSlack = 1.15f;
inline constexpr int64_t kSeriesKeepMs = 3'600'000;
inline constexpr float kSeriesDeadLoss = 95;

using LegLatencies = std::map<std::string, float>;

// iface (or "iface") :: normalised transport :: path key (or "path").
std::string legLatencyKey(std::string_view iface, std::string_view network, std::string_view path_key,
                          bool backup = false);
inline std::string legLatencyKey(const RelayLeg& l) { return legLatencyKey(l.Iface, l.Network, l.PathKey, l.Backup); }

struct LegsSummary {
  int dead = 0;
  std::set<std::string> keys;
  bool valid = false;
  float best = 0;
};
LegsSummary legsSummary(const std::vector<RelayLeg>& legs, const LegLatencies& latencies);
// Interfaces whose leg key sets differ, sorted.
std::vector<std::string> changedIfaces(const std::vector<RelayLeg>& current, const std::vector<RelayLeg>& proposed);

struct BetterFigures {
  bool better = false;
  float current = 0;
  float proposed = 0;
};
BetterFigures legsClearlyBetter(const std::vector<RelayLeg>& current, const std::vector<RelayLeg>& proposed,
                                const LegLatencies& latencies);
bool legsLeaveLaggingTransport(const std::vector<RelayLeg>& current, const std::vector<RelayLeg>& proposed,
                               const LegLatencies& latencies, const std::function<bool(const RelayLeg&)>& flagged);

struct LegMove {
  RelayLeg leg;
  std::string target;
};
std::optional<LegMove> legToMove(const std::vector<RelayLeg>& current, const std::vector<RelayLeg>& proposed,
                                 const LegLatencies& latencies);

// Runs of positive checks per profile and route.
class SwitchSightings {
 public:
  bool confirmed(const std::string& key, bool seen, MonoTime now);

 private:
  std::mutex mu_;
  std::map<std::string, MonoTime> seen_;
};

// The leg latencies of a route: the probed slots of every watched route
// (learned qualities first), then the route's one-minute chart series.
LegLatencies measuredLegLatencyOf(const std::vector<observer::ProbedRouteSlot>& slots, MonoTime now,
                                  latency::Qualities* qualities, charts::RouteChartStore* store,
                                  std::string_view route_key, int64_t now_ms);

// The legs of the profile's busiest live connection on the route key,
// pruning live-leg records older than 15 s (under the store's mutex).
std::vector<RelayLeg> currentSessionLegs(charts::RouteChartStore& store, const std::string& profile_id,
                                         std::string_view route_key, int64_t now_ms);

struct BetterLegs {
  std::vector<std::string> changed;
  bool found = false;
  float currentBest = 0;
  float proposedBest = 0;
  std::optional<LegMove> move;
};

struct SwitchHooks {
  runtime::Clock* clock = nullptr;  // the system clock when null
  std::shared_ptr<common::logger::Logger> logger;
  charts::RouteChartStore* store = nullptr;
  std::function<std::vector<std::string>(const std::string& route_key)> profile_ids_for_route_tag;
  // Whether the profile's stored state sets route_connections.
  std::function<bool(const std::string& profile_id)> route_connections;
  // The legs the planner would choose now on the relay's paths, not backup.
  std::function<std::vector<RelayLeg>(const std::string& profile_id, const std::string& relay_id)> proposed_legs;
  std::function<LegLatencies(const std::string& route_key)> measured_leg_latency;
  std::function<int(std::string_view iface, std::string_view first_hop, std::string_view network)> penalty;
  std::function<void(const std::string& route_key)> explore_relay;
  // The route's activity record, for the end of an exploration task.
  std::function<std::shared_ptr<observer::RouteActivity>(const std::string& route_key)> activity;
  std::function<void(const std::string& profile_id, MonoTime now)> takeover_touch;
  std::function<void(const std::string& profile_id, MonoTime now)> takeover_mark;
  std::function<bool(const std::string& profile_id, Duration span)> claim_route_switch;
  std::function<void(const std::string& profile_id, const std::vector<std::string>& interfaces)> replan_profile_on;
  std::function<void(std::string_view iface, std::string_view network, std::string_view path_key,
                     std::string_view target, MonoTime now)>
      demote;
  std::function<void(const char* name, std::function<void()> fn)> spawn;  // inline when empty
};

class LegSwitcher {
 public:
  explicit LegSwitcher(SwitchHooks hooks);
  void improveRoutes(const std::string& route_key, observer::RouteActivity& a, MonoTime now);
  BetterLegs betterLegs(const std::string& profile_id, const std::string& route_key);
  SwitchSightings& Sightings() { return seen_; }

 private:
  void Run(const char* name, std::function<void()> fn);

  SwitchHooks hooks_;
  runtime::Clock& clock_;
  SwitchSightings seen_;
};

}  // namespace velkor::coordinator::lagrepair
