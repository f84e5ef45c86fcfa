/*
 * Recomputes the routes of single relays and spreads the results to the store, the watched route,
 * the live connections and event listeners. A refresh picks the nodes to measure, runs the
 * optimizer under a time limit and relay scope, merges the outcome with what is stored and
 * publishes only entries that differ. The fresh run instead lets the optimizer commit its own
 * results. One lock guards the time of each relay's last run, and another keeps route hand-overs
 * to connections from overlapping. Most hooks may be left empty, and the step that needs one is
 * then skipped or takes a default.
 */
#include "coordinator/freshness/relayrefresh.h"

#include <algorithm>

#include "common/netip/addr.h"
#include "coordinator/freshness/scope.h"
#include "coordinator/optimize/assembly.h"
#include "coordinator/freshness/text.h"
#include "data/records.h"

namespace velkor::coordinator::freshness {

namespace {

// A host name does not count: at least one field must parse as an IP address. A broken IPv4 field
// does not rule out a node with a good IPv6 one.
bool HasParsableAddr(const data::Node* n) {
  if (n == nullptr) return false;
  if (!n->ipv4().empty() && common::netip::ParseAddr(n->ipv4()).Ok()) return true;
  return !n->ipv6().empty() && common::netip::ParseAddr(n->ipv6()).Ok();
}

}  // namespace

// The clock is read from hooks_, not from the parameter, which has been moved from by then; hooks_
// must therefore be initialised before clock_.
RelayRefresh::RelayRefresh(RefreshHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

// Checks and stamps under one lock, so two callers cannot both start within the interval. A
// refusal leaves the old stamp, so repeated tries do not push the next run back. A forced run does
// stamp and so delays the next unforced one.
bool RelayRefresh::tryBeginRelayRefresh(const std::string& relay_id, bool force) {
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = last_run_.find(relay_id);
  if (!force && it != last_run_.end() && now - it->second < kRelayRefreshEvery) return false;
  last_run_[relay_id] = now;
  return true;
}

// The caller must call the returned cancel once the run is over. The commit key is only set to say
// no; a committing run carries no value for it. The timeout holds a pointer to clock_, so the
// context must not outlive this object.
std::pair<runtime::Context, runtime::CancelFunc> RelayRefresh::scopedRunContext(const std::string& relay_id,
                                                                              runtime::Duration limit, bool commit) {
  auto [ctx, cancel] = runtime::WithTimeout(hooks_.ctx, limit, &clock_);
  runtime::Context run = withRelayScope(ctx, {relay_id});
  if (!commit) run = runtime::WithValue(run, assembleCommitKey, false);
  return {run, cancel};
}

RelayRoutePatch RelayRefresh::mergeRunIntoPatch(const std::string& relay_id, const RelayRoutePatch& run) {
  RelayRoutePatch patch;
  const int slots = hooks_.desired_slots ? hooks_.desired_slots(relay_id) : 1;
  // The dash keeps ids apart that begin alike: "r1-" does not match "r10-ipv4-udp".
  const std::string prefix = relay_id + "-";
  for (const auto& [key, route] : run) {
    if (!route || !StartsWith(key, prefix)) continue;
    RelayRoutePtr stored = hooks_.load ? hooks_.load(key) : nullptr;
    RelayRoutePtr merged = mergeRelayRouteUpdate(stored, route, slots, hooks_.stable_entry_dead);
    // Entries equal to the stored ones are left out, so a run that changes nothing gives an empty
    // patch, and nothing is published.
    if (merged && !relayRoutesEquivalent(merged.get(), stored.get())) patch[key] = merged;
  }
  return patch;
}

std::optional<RelayRoutePatch> RelayRefresh::refreshWatchedRelayRoute(const std::string& relay_id,
                                                                      runtime::Duration limit, bool force) {
  // The interval is used up here, before the items are known. A relay with nothing to measure is
  // not tried again until it has passed, unless forced.
  if (relay_id.empty() || !tryBeginRelayRefresh(relay_id, force)) return std::nullopt;
  auto items = hooks_.relay_optimize_items ? hooks_.relay_optimize_items(relay_id, false) : std::vector<std::string>{};
  if (items.empty() || !hooks_.optimize) return std::nullopt;
  auto [ctx, cancel] = scopedRunContext(relay_id, limit, false);
  RelayRoutePatch run = hooks_.optimize(ctx, items);
  cancel();
  if (run.empty()) return std::nullopt;
  return publishRelayRoutePatch(relay_id, mergeRunIntoPatch(relay_id, run));
}

// Hands back the run's raw result: nothing is merged, stored or published, and the refresh
// interval is neither checked nor stamped. An empty run comes back as an empty patch; no value
// means that no run took place.
std::optional<RelayRoutePatch> RelayRefresh::RefreshWatchedRelayRouteCandidates(const std::string& relay_id,
                                                                                runtime::Duration limit) {
  if (hooks_.optimize_running && hooks_.optimize_running()) return std::nullopt;
  auto items = hooks_.relay_optimize_items ? hooks_.relay_optimize_items(relay_id, false) : std::vector<std::string>{};
  if (items.empty() || !hooks_.optimize) return std::nullopt;
  auto [ctx, cancel] = scopedRunContext(relay_id, limit, false);
  RelayRoutePatch run = hooks_.optimize(ctx, items);
  cancel();
  return run;
}

// Puts one path at the same position into each stored entry of the relay, across both address
// families and transports. Entries that are not stored are skipped and not created, and ones left
// equivalent stay out of the patch.
std::optional<RelayRoutePatch> RelayRefresh::ApplySingleRouteReplacement(
    const std::string& relay_id, int pos, const std::shared_ptr<const data::NodeRoute>& path) {
  if (relay_id.empty() || !path || pos < 0 || !hooks_.load) return std::nullopt;
  RelayRoutePatch patch;
  for (const char* ending : {"-ipv4-udp", "-ipv4-tcp", "-ipv6-udp", "-ipv6-tcp"}) {
    const std::string key = relay_id + ending;
    RelayRoutePtr stored = hooks_.load(key);
    if (!stored) continue;
    RelayRoutePtr next = replaceRouteAtIndex(stored, pos, path);
    if (next && !relayRoutesEquivalent(next.get(), stored.get())) patch[key] = next;
  }
  return publishRelayRoutePatch(relay_id, std::move(patch));
}

// Stamps the relay by force before the run, so an unforced refresh does not follow right behind
// it. It gives way when an optimization is already running.
void RelayRefresh::optimizeRelayFresh(const std::string& relay_id) {
  if (relay_id.empty() || (hooks_.optimize_running && hooks_.optimize_running())) return;
  (void)tryBeginRelayRefresh(relay_id, true);
  auto items = hooks_.relay_optimize_items ? hooks_.relay_optimize_items(relay_id, true) : std::vector<std::string>{};
  if (items.empty() || !hooks_.optimize) return;
  // Committing: the run stores its routes and publishes them itself.
  auto [ctx, cancel] = scopedRunContext(relay_id, kFreshRunLimit, true);
  (void)hooks_.optimize(ctx, items);
  cancel();
}

// The order matters: the store is written before connections are updated, because they are given
// what the store holds by then. The filtered route replaces the one in the patch, so listeners,
// connections and the caller see the same route as the store.
std::optional<RelayRoutePatch> RelayRefresh::publishRelayRoutePatch(const std::string& relay_id,
                                                                    RelayRoutePatch patch) {
  if (patch.empty()) return std::nullopt;
  for (auto& [key, route] : patch) {
    if (hooks_.allowed_relay_route) route = hooks_.allowed_relay_route(relay_id, std::move(route));
    if (hooks_.store) hooks_.store(key, route);
    if (hooks_.notify_relay_route_updated) hooks_.notify_relay_route_updated(key, route);
  }
  // Chosen after the loop, so the watched route also gets a filtered one.
  auto [rep_key, rep] = representativeRoute(relay_id, patch);
  if (rep && !relay_id.empty() && hooks_.update_watched_route) hooks_.update_watched_route(relay_id, rep);
  updateTrackerRelayRoutes(relay_id, patch);
  if (hooks_.emit) hooks_.emit("relay-routes", patch);
  return patch;
}

// Publishing works for one relay at a time, so mixed results are first split by relay.
void RelayRefresh::syncCommittedRelayRoutes(const RelayRoutePatch& results) {
  if (results.empty()) return;
  for (auto& [relay, entries] : groupRelayRoutesByNodeID(results)) (void)publishRelayRoutePatch(relay, entries);
}

void RelayRefresh::updateTrackerRelayRoutes(const std::string& relay_id, const RelayRoutePatch& patch) {
  if (!hooks_.each_flow) return;
  // Another writer may have stored over the patch since (a rebuild beside a
  // probe round's publication): the store is what the connection follows.
  std::lock_guard lock(handover_mu_);
  hooks_.each_flow([&](const RouteFlow& f) {
    if (!f.route || f.route->tag() != relay_id || !f.update_relay_route) return;
    const std::string key = connectionStoreKey(relay_id, f.ipv6_destination, f.network);
    auto it = patch.find(key);
    // The patch only decides whether this connection is concerned; the route itself is then read
    // from the store.
    if (it == patch.end() || !it->second) return;
    RelayRoutePtr route = hooks_.load ? hooks_.load(key) : it->second;
    // An empty route is not handed over, so the connection keeps the one it has.
    if (route && route->routes_size() > 0) f.update_relay_route(std::move(route));
  });
}

// Holds the lock that updateTrackerRelayRoutes takes, so a copy made from a connection's route
// cannot overwrite one published in between. For the same reason fn must not publish through this
// object.
void RelayRefresh::WithHandover(const std::function<void()>& fn) {
  std::lock_guard lock(handover_mu_);
  fn();
}

// The relay comes first and is not subject to the freshness check. With relay "r" and entries "a"
// (fresh) and "b", all with addresses, the result is r, b; with all_entries it is r, a, b.
std::vector<std::string> relayOptimizeItems(const std::string& relay_id, const NodeMap& all, const NodeMap& entries,
                                            bool all_entries, const std::function<bool(const std::string&)>& fresh) {
  std::vector<std::string> out;
  if (auto it = all.find(relay_id); it != all.end() && HasParsableAddr(it->second.get())) out.push_back(relay_id);
  for (const auto& [id, node] : entries) {
    // The relay may also be listed as an entry and must not be measured twice.
    if (std::find(out.begin(), out.end(), id) != out.end()) continue;
    auto n = all.find(id);
    // The record in the full node map wins over the entry's own, so its address decides whether
    // the node is taken.
    const data::Node* real = n != all.end() ? n->second.get() : node.get();
    if (!HasParsableAddr(real)) continue;
    if (!all_entries && fresh && fresh(id)) continue;
    out.push_back(id);
  }
  return out;
}

}  // namespace velkor::coordinator::freshness
