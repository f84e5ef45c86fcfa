// The route observer: every relay route that carries tracked connections is
// watched from its first connection to its last, probed on an interval that
// follows its traffic (500 ms with game packets, 1 s, 3 s once idle for
// 2 s), and its results filed for the charts, the legs and the front end.
//
// Locks: the route maps are guarded by one read-write lock held only for
// lookups and inserts; watch and unwatch of one key take that key's stripe
// first, so a connection starting while the last one stops is never lost
// with the dropped records. Each route's activity record has its own lock,
// held only to copy or update fields, never while probing or calling out.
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
#include "coordinator/observer/pool.h"
#include "coordinator/observer/round.h"
#include "coordinator/optimize/probed.h"
#include "data/fwd.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator::observer {

using UUID = common::uuid::UUID;
using RelayRoutePtr = std::shared_ptr<const data::RelayRoute>;

inline constexpr runtime::Duration kGameInterval = std::chrono::milliseconds(500);
inline constexpr runtime::Duration kPlainInterval = std::chrono::seconds(1);
inline constexpr runtime::Duration kIdleInterval = std::chrono::seconds(3);
inline constexpr runtime::Duration kIdleAfter = std::chrono::seconds(2);
inline constexpr runtime::Duration kDueSlack = std::chrono::milliseconds(100);
inline constexpr runtime::Duration kMonitorPeriod = std::chrono::milliseconds(500);
inline constexpr size_t kHistorySamples = 120;
inline constexpr size_t kLagContextSamples = 12;
inline constexpr runtime::Duration kDeadLegAfter = std::chrono::seconds(30);
inline constexpr runtime::Duration kExploreFresh = std::chrono::seconds(30);
inline constexpr double kFlowingTraffic = 512;  // bytes per second

// The time of a probe round, on both clocks.
struct RoundTime {
  runtime::MonoTime mono{};
  runtime::WallTime wall{};
};

struct ProbeHistorySample {
  RoundTime Timestamp;
  float Latency = 0;
  float PacketLoss = 0;
  float Jitter = 0;
  int32_t Score = 0;
  std::string Network;
  std::string Iface;
};

struct GlobalLatencySnapshot {
  float AvgLatency = 0;
  float Jitter = 0;
  float PacketLoss = 0;
  int32_t Score = 0;
  int Samples = 0;
};

struct LateProbeBatch {
  RoundTime at;
  std::vector<ProbedRouteSlot> slots;
};

struct LagLeg {
  std::string iface;
  std::string network;
  std::string pathKey;
  float recentMin = 0;
  float floor = 0;
  bool severe = false;
};

struct WatchedRoute {
  RelayRoutePtr Route;
  runtime::MonoTime LastUpdate{};
  runtime::WallTime LastUpdateWall{};
  bool IsActive = true;
};

class RouteConnections {
 public:
  void Add(const UUID& id, bool game);
  void Remove(const UUID& id);
  bool HasGamePacket() const;
  size_t Len() const;
  bool Has(const UUID& id) const;

 private:
  mutable std::mutex mu_;
  std::map<UUID, bool> connections_;
};

// Every field is guarded by Mutex. Zero times mean never.
struct RouteActivity {
  std::shared_mutex Mutex;
  int64_t LastUpload = 0;
  int64_t LastDownload = 0;
  float LastLatency = 0;
  runtime::MonoTime LastTrafficAt{};
  runtime::MonoTime LastRouteSwapAt{};
  runtime::MonoTime LagSince{};
  std::string LagKey;
  LagLeg lagLeg;
  runtime::MonoTime LastLagFixSkipAt{};
  runtime::MonoTime LastProbeAt{};
  bool ProbeInFlight = false;
  bool LagWorkInFlight = false;
  uint64_t ProbeGeneration = 0;
  runtime::MonoTime LastCandidateFetch{};
  runtime::Duration ProbeInterval{};
  std::vector<ProbedRouteSlot> ProbedSlots;
  std::vector<ProbedRouteSlot> ExploreSlots;
  runtime::MonoTime ExploreAt{};
  std::map<std::string, runtime::MonoTime> DeadSince;
  std::map<std::string, std::string> Straggling;
  std::vector<LateProbeBatch> LateProbes;
  runtime::MonoTime ExploreStartedAt{};
  bool ExploreBusy = false;
  runtime::MonoTime LastSwitchCheckAt{};
  std::map<std::string, std::deque<ProbeHistorySample>> PathProbeHistory;
  std::vector<RoutePtr> CandidateRoutes;
  bool UserSideLag = false;
  std::string LastLagReason;
};

// The live metrics of a route's paths for the status.
struct RouteMetrics {
  float avg = 0;
  int32_t min = 0;
  int32_t max = 0;
  float loss = 0;
  float jitter = 0;
  int32_t score = 0;
};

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

  // Watched routes.
  void StartWatching(std::string_view route_key, RelayRoutePtr route, bool game, const UUID& id);
  void StopWatching(std::string_view route_key, const UUID& id);
  void UpdateRoute(std::string_view route_key, RelayRoutePtr route);
  int GetRouteConnections(std::string_view route_key);
  bool routeHasGamePacket(std::string_view route_key);
  bool Watched(std::string_view route_key);
  RelayRoutePtr Route(std::string_view route_key);
  std::vector<std::string> WatchedKeys();
  std::shared_ptr<RouteActivity> Activity(std::string_view route_key);
  // On the data path: one lookup, one short write lock, no allocation.
  void NotifyDataActivity(const std::string& route_key, int64_t upload, int64_t download, float latency);

  // The monitoring loop.
  void StartMonitoring(runtime::Duration period);
  void StopMonitoring();
  bool MonitoringActive();
  // tick: the ticker's time of this pass (now when called by hand).
  void SchedulePass(std::optional<runtime::MonoTime> tick = std::nullopt);
  adapter::RouteMonitoringStatus GetMonitoringData();

  // The tick and its pieces.
  void tickWatchedRoute(const std::string& route_key, uint64_t generation, runtime::MonoTime tick);
  void forceProbeRoute(const std::string& route_key);
  void applyProbeSamples(const std::string& route_key, const std::vector<ProbedRouteSlot>& slots, RoundTime at);
  void learnTransports(const std::vector<ProbedRouteSlot>& slots, runtime::MonoTime at);
  void refreshLagContext(const std::string& route_key);
  void emitRouteProbe(const std::string& route_key, const std::vector<ProbedRouteSlot>& slots);
  std::vector<adapter::RouteProbeEvent> LatestRouteProbes();
  std::vector<std::string> deadLegIfaces(RouteActivity& activity, const std::vector<ProbedRouteSlot>& slots,
                                         runtime::MonoTime now);
  bool hasFlowingTraffic(const std::string& route_key);
  runtime::Duration candidateFetchInterval(const std::string& route_key);
  bool shouldFetchCandidates(const std::string& route_key);
  void fetchRouteCandidates(const std::string& route_key);
  std::vector<ProbedRouteSlot> latestProbedSlots(const std::string& route_key);
  std::vector<ProbedRouteSlot> collectProbedSlots();
  std::shared_ptr<ProbedSnapshot> ProbedSlotsSnapshot();

  // Probe rounds.
  std::vector<ProbedRouteSlot> probeWatchedRelayRoutes(const std::string& route_key, RoundTime at);
  std::pair<std::vector<RouteProbeTarget>, bool> syncProbePool(const std::string& route_key);
  void closeIdleProbePools();
  // One round over every known path of the route's relay, on a pool of its
  // own; the results feed the qualities and the transport learner.
  void exploreRelay(const std::string& route_key);
  std::vector<LateProbeBatch> takeLateProbes(RouteActivity& activity);
  ProbeRoundResult probeRound(std::shared_ptr<RouteProbePool> pool, const std::string& route_key,
                              std::vector<RouteProbeTarget> targets, runtime::Duration deadline, int pings,
                              int concurrency, runtime::Duration soft_wait, LateCallback late);
  // A pool of the observer's kind that the caller owns (explorations, the
  // location monitor).
  std::shared_ptr<RouteProbePool> NewPool();

  // Latency snapshots.
  GlobalLatencySnapshot GlobalSnapshot();
  bool userSideLagLikely(int32_t score, int samples, std::string_view iface, float avg, float jitter, float loss);

  latency::Qualities& Quality() { return quality_; }
  RouteProbePool& Pool() { return *probe_pool_; }
  ProbedSnapshotCache& Slots() { return slots_; }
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
  std::mutex& KeyLock(std::string_view key);
  void ReleaseProbe(RouteActivity& a, uint64_t generation);
  void Spawn(std::function<void()> fn, const char* name);
  void RunLoop(runtime::Duration period);
  std::shared_ptr<const data::Node> ResolveNode(const std::string& key, const RelayRoutePtr& route);
  RoundTime Now();

  ObserverHooks hooks_;
  runtime::Clock& clock_;
  runtime::Context ctx_;
  latency::Qualities quality_;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;
  std::shared_mutex mapsMu_;
  Map<std::shared_ptr<WatchedRoute>> activeRoutes_;
  Map<std::shared_ptr<RouteConnections>> routeConnections_;
  Map<std::shared_ptr<RouteActivity>> routeActivity_;
  std::array<std::mutex, 32> keyLocks_;

  std::shared_mutex monitoringMutex_;
  bool monitoringActive_ = false;

  std::shared_ptr<RouteProbePool> probe_pool_;
  ProbedSnapshotCache slots_;
  std::shared_ptr<PoolSyncThrottle> poolSync_;
  std::shared_ptr<std::atomic<int>> tasks_ = std::make_shared<std::atomic<int>>(0);
  // Shared by every round and every tick: a thread per runner or tick
  // costs more than the probe it makes at hundreds of routes.
  std::shared_ptr<ProbeWorkers> round_workers_ = std::make_shared<ProbeWorkers>("probe-round");
  std::shared_ptr<ProbeWorkers> tick_workers_ = std::make_shared<ProbeWorkers>("route-tick", 1024);
  std::atomic<uint64_t> ticks_in_flight_{0};
};

// The snapshot of a probe history (zeros for none).
GlobalLatencySnapshot snapshotFromProbeHistory(const std::vector<ProbeHistorySample>& history);
// The internet snapshot of ping series (0 or less: no answer), every
// sample of every series counted.
GlobalLatencySnapshot internetSnapshot(const std::vector<std::vector<float>>& series);
// The series of a path (its key, or one ending in "|" and the path key)
// with the lowest positive score; empty for none.
std::vector<ProbeHistorySample> worstSeriesForPath(
    const std::map<std::string, std::deque<ProbeHistorySample>>& history, std::string_view path_key);
// The key with its transport suffix cut (the first that ends it).
std::string relayIDOfRouteKey(std::string_view key);
// 20 s when a considered slot scores 1..29 or half of them lose 15 % or
// more, else 45 s.
runtime::Duration fetchIntervalOf(const std::vector<ProbedRouteSlot>& slots);

}  // namespace velkor::coordinator::observer
