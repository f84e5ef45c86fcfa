// Background re-measurement of the servers between optimisation runs: every
// 3 s one server is measured again as an entry (a recheck the tunnel asked
// for, else the one measured longest ago, at most once a minute each) and
// at most one relay taken from the rebuild queue is rebuilt. A server's
// relays are queued when its latency leaves its steady band, when it
// answers for the first time, or when a server leg at it changed.
//
// mu_ guards the maps and busy_; it is held only for map operations, never
// while measuring, rebuilding or calling a hook. bands_ locks itself.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator/optional.h"
#include "coordinator/freshness/merge.h"
#include "coordinator/latency/band.h"
#include "coordinator/optimize/serverlegs.h"
#include "data/fwd.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator::freshness {

inline constexpr runtime::Duration kServerRefreshEvery = std::chrono::seconds(3);
inline constexpr runtime::Duration kMeasurementFresh = std::chrono::seconds(60);
inline constexpr runtime::Duration kRecheckDelay = std::chrono::seconds(5);
inline constexpr runtime::Duration kServerMeasureLimit = std::chrono::seconds(10);
inline constexpr size_t kMaxRechecks = 16;
inline constexpr float kLegLossStep = 5;

using NodePtr = std::shared_ptr<const data::Node>;
using EntryRoutePtr = std::shared_ptr<const data::NodeRoute>;

// One leg of the server route table as the last table had it.
struct serverLegStat {
  std::string nodeID, edgeID;
  uint32_t latency = 0;  // avg_latency, ms
  uint32_t loss = 0;     // packet_loss, percent
};

struct ServerRefreshHooks {
  runtime::Context ctx;  // the coordinator's
  runtime::Clock* clock = nullptr;
  std::function<void(const std::string& line)> debug;
  std::function<std::vector<NodePtr>()> nodes;
  // The resolved route IP setting: 1 IPv4 only, 2 IPv6 only, else both.
  std::function<int()> route_ip;
  // No first run finished yet, a run going on, or an interface optimisation.
  std::function<bool()> paused;
  // One entry measurement of the server over the version (4 or 6); null
  // when it failed.
  std::function<EntryRoutePtr(const runtime::Context& ctx, const data::Node& node, int version)> measure;
  // The node route store: null deletes.
  std::function<EntryRoutePtr(const std::string& key)> node_route;
  std::function<void(const std::string& key, EntryRoutePtr route)> store_node_route;
  std::function<RelayRoutePatch()> relay_routes;
  // The scoped, non-committing rebuild of one relay, published.
  std::function<void(const std::string& relay_id)> rebuild_relay;
  std::function<void()> emit_entry_rtts;
  std::function<bool()> realtime;  // on when empty
  // Starts the loop's task.
  std::function<void(std::function<void()>)> go;
  // Keeps the owner alive through one tick; null ends the loop. The owner
  // is not held between ticks (always alive when empty).
  std::function<std::shared_ptr<const void>()> pin;
};

class ServerRefresh : public adapter::EntryRechecker {
 public:
  explicit ServerRefresh(ServerRefreshHooks hooks);

  void startServerRefreshLoop();
  void RecheckEntry(const std::string& address);
  // The tunnel's ask: a valid entry, unmapped, as above.
  void RecheckEntry(const common::netip::Addr& entry) override {
    if (entry.IsValid()) RecheckEntry(entry.Unmap().String());
  }
  void markNodeMeasured(const std::string& node_id, std::string_view version);
  std::optional<runtime::MonoTime> nodeMeasuredAt(const std::string& node_id);
  bool nodeMeasurementFresh(const std::string& node_id);
  void queueRelayRebuild(const std::vector<std::string>& relay_ids);
  std::string nextRelayRebuild();
  void noteServerLatencies(const RouteTable& table);

  // The loop's steps.
  void serverRefreshTick();
  bool serverRefreshPaused();
  // A server and version (4 or 6) to measure now; null for none.
  std::pair<NodePtr, int> stalestServer(runtime::MonoTime now);
  std::pair<NodePtr, int> dueRecheck(runtime::MonoTime now);
  void refreshServer(const NodePtr& node, int version);
  bool steadyMeasurement(const std::string& key, const EntryRoutePtr& old, std::shared_ptr<data::NodeRoute>& fresh);
  void storePreferredNodeRoute(const std::string& id);
  std::vector<std::string> relaysUsingServer(const data::Node& node, bool first);
  bool serverLegChanged(const std::string& key, const serverLegStat& old, const serverLegStat& now);

 private:
  std::vector<int> Versions();

  ServerRefreshHooks hooks_;
  runtime::Clock& clock_;
  std::once_flag once_;
  std::mutex mu_;
  std::map<std::string, runtime::MonoTime> measured_;  // under mu_
  std::vector<std::string> queue_;                     // under mu_
  std::map<std::string, bool> queued_;                 // under mu_
  std::optional<std::map<std::string, serverLegStat>> legs_;  // under mu_
  std::map<std::string, runtime::MonoTime> recheck_;   // under mu_
  bool busy_ = false;                                  // under mu_
  latency::Bands bands_;
};

// The node id without a final "-ipv4" or "-ipv6".
std::string stripVersionSuffix(std::string_view id);

}  // namespace velkor::coordinator::freshness
