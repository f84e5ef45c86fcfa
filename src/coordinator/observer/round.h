// Live probe rounds: every target probed over its pooled client by a bounded
// set of workers under one deadline; a soft wait after which the round
// returns what finished while the rest run on and are handed in later.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/charts/store.h"
#include "coordinator/observer/pool.h"
#include "coordinator/observer/workers.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator::observer {

using charts::ProbedRouteSlot;

inline constexpr runtime::Duration kRoundDeadline = std::chrono::milliseconds(3250);
inline constexpr runtime::Duration kSilentLimit = std::chrono::milliseconds(500);
inline constexpr int kProbeLanes = 8;
inline constexpr int kExploreSlotBase = 1000;
inline constexpr runtime::Duration kProbeClientTimeout = std::chrono::seconds(3);

// iface|network|slot|path; the lane is not part of it.
std::string probeTargetKey(const RouteProbeTarget& t);
// The target key, then "#" and the lane from lane 1 on.
std::string probeLaneKey(const RouteProbeTarget& t);
// iface|network in lower case|path.
std::string legKey(std::string_view iface, std::string_view network, std::string_view path_key);

// Each target with the first of lanes 0..7 not straggling; a target with
// all eight straggling is left out.
std::vector<RouteProbeTarget> pickProbeLanes(const std::vector<RouteProbeTarget>& targets,
                                             const std::map<std::string, std::string>& straggling);

struct ProbeRoundResult {
  std::vector<ProbedRouteSlot> done;
  std::vector<RouteProbeTarget> pending;
};
using LateCallback = std::function<void(std::vector<ProbedRouteSlot> slots)>;

struct RoundEnv {
  runtime::Context ctx;             // the round ends with it
  runtime::Clock* clock = nullptr;  // the system clock when null
  // Counts the round's tasks while they run (may be null).
  std::shared_ptr<std::atomic<int>> tasks;
  // Test seam: runs on a worker right after it stored a target's result.
  std::function<void(const RouteProbeTarget&)> after_result;
  // The threads the round's probes and late collector run on; the
  // process's shared set when null.
  std::shared_ptr<ProbeWorkers> workers;
};

// The workers rounds without their own set share.
std::shared_ptr<ProbeWorkers> SharedProbeWorkers();

// Probes the targets with at most concurrency of them in flight; returns at
// the soft wait (when positive and late is set) or when all finished or the
// deadline passed. Late slots reach late once, on one of the workers, after
// the round's probes ended or its deadline passed.
ProbeRoundResult probeRound(const RoundEnv& env, std::shared_ptr<RouteProbePool> pool, const std::string& route_key,
                            std::vector<RouteProbeTarget> targets, runtime::Duration deadline, int pings,
                            int concurrency, runtime::Duration soft_wait, LateCallback late);

// One target: ok false when its interface gave no client.
std::pair<RoutePtr, bool> probeRoutePath(const runtime::Context& ctx, RouteProbePool* pool,
                                         std::string_view route_key, int pings, const RouteProbeTarget& target);

// The slot of a target from its measurement (lost without one).
ProbedRouteSlot SlotOf(const RouteProbeTarget& t, const data::NodeRoute* measured);

}  // namespace velkor::coordinator::observer
