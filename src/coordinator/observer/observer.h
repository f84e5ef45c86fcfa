// The route observer: it decides, for every watched route (watched.h), when
// to probe it (on an interval that follows its traffic: 500 ms with game
// packets, 1 s, 3 s once idle for 2 s), runs the probe rounds on its pools,
// files the results for the legs and the lag repair, and leaves the reports
// to its reports (reports.h).
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "adapter/charts.h"
#include "common/logger/logger.h"
#include "common/uuid/uuid.h"
#include "coordinator/charts/store.h"
#include "coordinator/latency/model.h"
#include "coordinator/observer/lagcontext.h"
#include "coordinator/observer/pool.h"
#include "coordinator/observer/reports.h"
#include "coordinator/observer/round.h"
#include "coordinator/observer/watched.h"
#include "coordinator/optimize/probed.h"
#include "data/fwd.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator::observer {

inline constexpr runtime::Duration kIdleInterval = std::chrono::seconds(3);
inline constexpr runtime::Duration kIdleAfter = std::chrono::seconds(2);
inline constexpr runtime::Duration kDueSlack = std::chrono::milliseconds(100);
inline constexpr runtime::Duration kMonitorPeriod = std::chrono::milliseconds(500);
inline constexpr size_t kHistorySamples = 120;
inline constexpr runtime::Duration kDeadLegAfter = std::chrono::seconds(30);
inline constexpr double kFlowingTraffic = 512;  // bytes per second

// What the observer reaches of the rest of the coordinator (all set by the
// coordinator; in tests an empty hook does nothing or answers empty).
struct ObserverHooks {
  runtime::Clock* clock = nullptr;  // the system clock when null
  std::shared_ptr<common::logger::Logger> logger;
  PoolHooks pool;
  // The targets of a route's live round, and of an exploration of its relay.
  std::function<std::vector<RouteProbeTarget>(const std::string& route_key)> probe_targets;
  std::function<std::vector<RouteProbeTarget>(const std::string& route_key)> explore_targets;
  // Nodes for the status.
  std::function<std::shared_ptr<const data::Node>(std::string_view id)> node;
  std::function<std::vector<std::shared_ptr<const data::Node>>()> nodes;
  std::function<RouteMetrics(const std::string& route_key, const data::RelayRoute& route)> route_metrics;
  // Settings, events and the places probe results go.
  std::function<bool()> realtime_optimization;  // on when empty
  std::function<void(std::string_view name, std::any value)> emit;
  std::function<void(const std::string& route_key, const std::vector<ProbedRouteSlot>& slots, int64_t at_ms)>
      ingest_chart_probes;
  std::function<void(const std::string& route_key, const std::vector<ProbedRouteSlot>& answered)>
      propagate_probe_metrics;
  std::function<void(const std::string& route_key, const std::vector<ProbedRouteSlot>& slots)> ingest_entry_rtt;
  std::function<void(const std::vector<ProbedRouteSlot>& slots)> promote_warmed;
  // Interfaces whose transport verdict changed, and the lagging transport
  // of one ("" for none).
  std::function<std::vector<std::string>(const std::vector<ProbedRouteSlot>& slots, runtime::MonoTime at)>
      learn_transports;
  std::function<std::string(std::string_view iface)> lagging_transport;
  // The internet ping series: one interface's (empty when it has none) and
  // all interfaces' that have samples.
  std::function<std::vector<float>(std::string_view iface)> iface_pings;
  std::function<std::vector<std::vector<float>>()> all_pings;
  // The repair steps.
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>(
      const std::vector<std::string>& dead, const std::vector<ProbedRouteSlot>& slots)>
      route_fault_ifaces;  // (to repair, internet at fault); all repaired when empty
  std::function<void(const std::string& route_key, const std::vector<std::string>& ifaces)> auto_repair_relay;
  std::function<void(const std::string& route_key, RouteActivity& activity, runtime::MonoTime at)> improve_routes;
  std::function<std::pair<bool, std::string>(const std::string& route_key, RouteActivity& activity,
                                             runtime::MonoTime now)>
      lagging_leg;
  // At the pass's tick: the lag clock counts on the tick grid, not on when
  // each round happened to end.
  std::function<bool(const std::string& route_key, runtime::MonoTime tick)> should_replace_route;
  std::function<void(const std::string& route_key)> try_replace_single_route;
  // Upload plus download speed of the route's tracked connections (B/s).
  std::function<double(const std::string& route_key)> route_speed;
  std::function<bool()> optimize_running;
  // Fresh candidates for the route within the limit: relay routes by key.
  std::function<std::map<std::string, RelayRoutePtr>(const std::string& route_key, runtime::Duration limit)>
      refresh_candidates;
  // Test seam of the rounds.
  std::function<void(const RouteProbeTarget&)> after_result;
};

class RouteObserver : public std::enable_shared_from_this<RouteObserver> {
 public:
  RouteObserver(ObserverHooks hooks, runtime::Context ctx);
  ~RouteObserver();

  // A connection on a route starts or stops being watched (the probe pool
  // and the probed slots follow), and a watched route's record changes.
  void StartWatching(std::string_view route_key, RelayRoutePtr route, bool game, const UUID& id);
  void StopWatching(std::string_view route_key, const UUID& id);
  void UpdateRoute(std::string_view route_key, RelayRoutePtr route);
  // What it watches, and what it reports.
  WatchedRoutes& Routes() { return routes_; }
  RouteReports& Reports() { return reports_; }

  // The monitoring loop.
  void StartMonitoring(runtime::Duration period);
  void StopMonitoring();
  bool MonitoringActive();
  // tick: the ticker's time of this pass (now when called by hand).
  void SchedulePass(std::optional<runtime::MonoTime> tick = std::nullopt);

  // The tick and its pieces.
  void tickWatchedRoute(const std::string& key, uint64_t generation, runtime::MonoTime tick);
  void forceProbeRoute(const std::string& key);
  void applyProbeSamples(const std::string& key, const std::vector<ProbedRouteSlot>& slots, RoundTime at);
  void learnTransports(const std::vector<ProbedRouteSlot>& slots, runtime::MonoTime at);
  std::vector<std::string> deadLegIfaces(RouteActivity& a, const std::vector<ProbedRouteSlot>& slots,
                                         runtime::MonoTime now);
  bool hasFlowingTraffic(const std::string& key);
  runtime::Duration candidateFetchInterval(const std::string& key);
  bool shouldFetchCandidates(const std::string& key);
  void fetchRouteCandidates(const std::string& key);

  // Probe rounds.
  std::vector<ProbedRouteSlot> probeWatchedRelayRoutes(const std::string& key, RoundTime at);
  std::pair<std::vector<RouteProbeTarget>, bool> syncProbePool(const std::string& key);
  void closeIdleProbePools();
  // One round over every known path of the route's relay, on a pool of its
  // own; the results feed the qualities and the transport learner.
  void exploreRelay(const std::string& key);
  std::vector<LateProbeBatch> takeLateProbes(RouteActivity& a);
  ProbeRoundResult probeRound(std::shared_ptr<RouteProbePool> pool, const std::string& key,
                              std::vector<RouteProbeTarget> targets, runtime::Duration deadline, int pings,
                              int concurrency, runtime::Duration soft_wait, LateCallback late);
  // A pool of the observer's kind that the caller owns (explorations, the
  // location monitor).
  std::shared_ptr<RouteProbePool> NewPool();

  // Whether a route's lag is on the user's side.
  LagContext& Lag() { return lag_; }

  latency::Qualities& Quality() { return quality_; }
  RouteProbePool& Pool() { return *probe_pool_; }
  // Ticks, fetches, the rounds' workers and late collectors and the probe
  // pools' delayed syncs running now.
  int RunningTasks() const { return tasks_->load() + poolSync_->RunningTasks(); }
  // The threads the rounds and the ticks run on.
  ProbeWorkers& RoundWorkers() { return *round_workers_; }
  ProbeWorkers& TickWorkers() { return *tick_workers_; }
  // Passes that found a route due while its last tick was still running.
  uint64_t TicksFoundInFlight() const { return ticks_in_flight_.load(); }
  runtime::Clock& Clock() { return clock_; }

 private:
  void ReleaseProbe(RouteActivity& a, uint64_t generation);
  void Spawn(std::function<void()> fn, const char* name);
  void RunLoop(runtime::Duration period);
  RoundTime Now();

  ObserverHooks hooks_;
  runtime::Clock& clock_;
  runtime::Context ctx_;
  latency::Qualities quality_;

  WatchedRoutes routes_;
  RouteReports reports_;
  LagContext lag_;

  std::shared_mutex monitoringMutex_;
  bool monitoringActive_ = false;

  std::shared_ptr<RouteProbePool> probe_pool_;
  std::shared_ptr<PoolSyncThrottle> poolSync_;
  std::shared_ptr<std::atomic<int>> tasks_ = std::make_shared<std::atomic<int>>(0);
  // Shared by every round and every tick: a thread per runner or tick
  // costs more than the probe it makes at hundreds of routes.
  std::shared_ptr<ProbeWorkers> round_workers_ = std::make_shared<ProbeWorkers>("probe-round");
  std::shared_ptr<ProbeWorkers> tick_workers_ = std::make_shared<ProbeWorkers>("route-tick", 1024);
  std::atomic<uint64_t> ticks_in_flight_{0};
};

// 20 s when a considered slot scores 1..29 or half of them lose 15 % or
// more, else 45 s.
runtime::Duration fetchIntervalOf(const std::vector<ProbedRouteSlot>& slots);

}  // namespace velkor::coordinator::observer
