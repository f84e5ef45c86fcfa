// What the route observer watches: every relay route that carries tracked
// connections, from its first connection to its last, with the connections
// on it and the activity record its rounds, repairs and reports share.
//
// Locks: the route maps are guarded by one read-write lock held only for
// lookups and inserts; watch and unwatch of one key take that key's stripe
// first, so a connection starting while the last one stops is never lost
// with the dropped records. Each route's activity record has its own lock,
// held only to copy or update fields, never while probing or calling out.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/uuid/uuid.h"
#include "coordinator/charts/store.h"
#include "coordinator/observer/pool.h"
#include "coordinator/optimize/probed.h"
#include "data/fwd.h"
#include "runtime/clock.h"

namespace velkor::coordinator::observer {

using UUID = common::uuid::UUID;
using RelayRoutePtr = std::shared_ptr<const data::RelayRoute>;

inline constexpr runtime::Duration kGameInterval = std::chrono::milliseconds(500);
inline constexpr runtime::Duration kPlainInterval = std::chrono::seconds(1);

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

// The key with its transport suffix cut (the first that ends it).
std::string relayIDOfRouteKey(std::string_view key);

class WatchedRoutes {
 public:
  using Activities = std::vector<std::pair<std::string, std::shared_ptr<RouteActivity>>>;
  using Entries = std::vector<std::pair<std::string, std::shared_ptr<WatchedRoute>>>;

  explicit WatchedRoutes(runtime::Clock& clock) : clock_(clock) {}

  // A connection on the route (its tag when key is empty); fresh runs under
  // the key's stripe when the route got a new activity record. False when
  // nothing was watched (no route or no key).
  bool Watch(std::string_view key, RelayRoutePtr route, bool game, const UUID& id,
             const std::function<void()>& fresh);
  // The connection gone; dropped runs under the key's stripe once the last
  // one went and the route's records with it.
  void Unwatch(std::string_view key, const UUID& id, const std::function<void()>& dropped);
  // A new record for a watched route; false when the route is not watched.
  bool Replace(std::string_view key, RelayRoutePtr route);

  int GetRouteConnections(std::string_view key);
  bool routeHasGamePacket(std::string_view key);
  bool Watched(std::string_view key);
  RelayRoutePtr Route(std::string_view key);
  std::vector<std::string> WatchedKeys();
  std::shared_ptr<RouteActivity> Activity(std::string_view key);
  // On the data path: one lookup, one short write lock, no allocation.
  void NotifyDataActivity(const std::string& key, int64_t upload, int64_t download, float latency);

  // Snapshots: the watched routes with their activity records, every
  // activity record, the watched routes, and the keys with connections.
  Activities WatchedActivities();
  Activities AllActivities();
  Entries AllEntries();
  std::vector<std::string> LiveKeys();

 private:
  std::mutex& KeyLock(std::string_view key);

  runtime::Clock& clock_;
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
};

}  // namespace velkor::coordinator::observer
