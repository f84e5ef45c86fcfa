// Re-measuring one relay on demand and publishing every change of the relay
// route store: a scoped, non-committing optimisation run merged into the
// stored routes, a per-relay throttle of 15 s, the replacement of one path,
// and the publication to the store, the watched routes, the relay route
// sessions, the live connections and the front end.
//
// mu_ guards the refresh stamps only; the run, the stores and the hooks
// are called without it, on the caller's task. handover_mu_ orders the
// connections' hand-overs of every publication (and the probe rounds'
// copies, through WithHandover).
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/freshness/merge.h"
#include "coordinator/freshness/probemetrics.h"
#include "coordinator/optimize/serverlegs.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator::freshness {

inline constexpr runtime::Duration kRelayRefreshEvery = std::chrono::seconds(15);
inline constexpr runtime::Duration kRefreshLimit = std::chrono::seconds(5);
inline constexpr runtime::Duration kRefreshFastLimit = std::chrono::seconds(2);
inline constexpr runtime::Duration kFreshRunLimit = std::chrono::seconds(60);

struct RefreshHooks {
  runtime::Context ctx;  // the coordinator's
  runtime::Clock* clock = nullptr;
  // The relay route store.
  std::function<RelayRoutePtr(std::string_view key)> load;
  std::function<void(const std::string& key, RelayRoutePtr route)> store;
  std::function<RelayRoutePtr(std::string_view relay_id, RelayRoutePtr route)> allowed_relay_route;  // as given when empty
  // The watched routes under the key and the route's tag, and the relay
  // route sessions registered for the key.
  std::function<void(const std::string& key, RelayRoutePtr route)> notify_relay_route_updated;
  // The route watched under the bare relay id.
  std::function<void(const std::string& relay_id, RelayRoutePtr route)> update_watched_route;
  std::function<void(const std::function<void(const RouteFlow&)>&)> each_flow;
  std::function<void(std::string_view name, std::any value)> emit;
  // The optimisation run over the node ids under ctx (its scope and commit
  // flag set by the caller); relay routes by store key.
  std::function<RelayRoutePatch(const runtime::Context& ctx, const std::vector<std::string>& items)> optimize;
  std::function<std::vector<std::string>(const std::string& relay_id, bool all_entries)> relay_optimize_items;
  std::function<int(const std::string& relay_id)> desired_slots;  // 1 when empty
  std::function<bool()> optimize_running;
  StableEntryDead stable_entry_dead;
};

class RelayRefresh {
 public:
  explicit RelayRefresh(RefreshHooks hooks);

  bool tryBeginRelayRefresh(const std::string& relay_id, bool force);
  std::optional<RelayRoutePatch> refreshWatchedRelayRoute(const std::string& relay_id, runtime::Duration limit,
                                                          bool force);
  std::optional<RelayRoutePatch> RefreshWatchedRelayRouteCandidates(const std::string& relay_id,
                                                                    runtime::Duration limit);
  std::optional<RelayRoutePatch> ApplySingleRouteReplacement(const std::string& relay_id, int pos,
                                                             const std::shared_ptr<const data::NodeRoute>& path);
  void optimizeRelayFresh(const std::string& relay_id);
  std::optional<RelayRoutePatch> publishRelayRoutePatch(const std::string& relay_id, RelayRoutePatch patch);
  void syncCommittedRelayRoutes(const RelayRoutePatch& results);
  // Each connection of a patched key gets what the store holds for it at
  // its hand-over, so of two overlapping publications the later hand-over
  // never leaves a connection on the older route.
  void updateTrackerRelayRoutes(const std::string& relay_id, const RelayRoutePatch& patch);
  // Runs fn in the order of the hand-overs: a connection's route read in fn
  // is not replaced by a publication before fn hands its copy on.
  void WithHandover(const std::function<void()>& fn);
  // The run's routes of the relay merged into the stored ones: the entries
  // that differ from what is stored.
  RelayRoutePatch mergeRunIntoPatch(const std::string& relay_id, const RelayRoutePatch& run);
  // The context of a scoped run that returns its routes uncommitted.
  std::pair<runtime::Context, runtime::CancelFunc> scopedRunContext(const std::string& relay_id,
                                                                    runtime::Duration limit, bool commit);

 private:
  RefreshHooks hooks_;
  runtime::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, runtime::MonoTime> last_run_;  // under mu_
  std::mutex handover_mu_;
};

// The node ids to measure for a relay: the relay itself when it has an
// address, then each entry with an address that is not fresh (all of them
// with all_entries). entries: the entry nodes of the server route table.
std::vector<std::string> relayOptimizeItems(const std::string& relay_id, const NodeMap& all, const NodeMap& entries,
                                            bool all_entries, const std::function<bool(const std::string&)>& fresh);

}  // namespace velkor::coordinator::freshness
