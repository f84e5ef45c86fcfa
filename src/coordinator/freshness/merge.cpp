/*
 * Combines a relay's stored route with a new measurement of it: the paths of both go into one
 * pool, which is ranked, rid of duplicates and cut to a number of slots. That number comes from
 * what the relay's connections ask for, and the stored first path must pass extra tests before it
 * may compete. Two paths count as the same when nodeRoutePathKey gives the same key, whatever
 * their figures. The last functions sort and find routes by store key, a relay id plus an ending.
 */
#include "coordinator/freshness/merge.h"

#include <algorithm>
#include <set>

#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/probed.h"
#include "coordinator/optimize/relaykeys.h"
#include "data/records.h"

namespace velkor::coordinator::freshness {

namespace {

// In order of preference: representativeRoute tries them from the left. They must match the
// endings connectionStoreKey builds.
constexpr std::string_view kEndings[] = {"-ipv4-udp", "-ipv4-tcp", "-ipv6-udp", "-ipv6-tcp"};

}  // namespace

std::optional<uint32_t> connectionRouteSlots(const ConnectionSlots& c) {
  if (!c.has_state) return std::nullopt;
  uint32_t n = 0;
  if (c.uses_route_cap) {
    n = c.route_cap;
  } else if (c.tcp || c.udp) {
    n = c.tcp.value_or(0) + c.udp.value_or(0);
  } else {
    // The largest interface decides, not the sum, and one without routes still counts as 1.
    for (uint32_t sum : c.iface_routes) n = std::max(n, sum == 0 ? 1u : sum);
  }
  return std::max(n, 1u);
}

int desiredRouteSlots(const std::vector<ConnectionSlots>& connections) {
  uint32_t n = 1;
  for (const auto& c : connections) {
    if (auto k = connectionRouteSlots(c)) n = std::max(n, *k);
  }
  // Cut while still unsigned, so a huge count cannot turn negative in the cast.
  return static_cast<int>(std::min<uint32_t>(n, kMaxRouteSlots));
}

bool shouldReplaceStableRoute(const data::NodeRoute* current, const PathList& candidates) {
  // These tests come before the look at the candidates, so such a path gives way even when nothing
  // can take its place. A score of 0 lies outside the range and is no reason to replace.
  if (current == nullptr || current->packet_received() <= 0 || current->packet_loss() >= kStableLossLimit ||
      (current->score() >= 1 && current->score() <= kStableScoreFloor))
    return true;
  if (candidates.empty()) return false;
  PathList sorted = candidates;
  sortRoutesByScore(sorted);
  const auto& best = sorted.front();
  if (!best) return false;
  const float cur = rankLatency(current);
  // Without a positive latency there is nothing to compare, and the share below would divide by
  // zero.
  if (cur <= 0) return true;
  const float gain = cur - rankLatency(best.get());
  if (!(gain > 0)) return false;
  // Either margin is enough: 100 against 94 ms is only 6 ms but 6 %, 300 against 289 ms is under 4
  // % but 11 ms.
  return (gain >= kStableGainMs || gain / cur >= kStableGainShare) &&
         best->packet_loss() <= current->packet_loss() + kStableLossSlack;
}

PathList selectUniqueRoutesByScore(const PathList& paths, int n) {
  PathList out;
  if (n <= 0 || paths.empty()) return out;
  PathList sorted = paths;
  sortRoutesByScore(sorted);
  std::set<std::string> taken;
  for (const auto& p : sorted) {
    if (static_cast<int>(out.size()) >= n) break;
    if (!p) continue;
    std::string key = nodeRoutePathKey(p.get());
    // After the sort the best ranked copy claims the key; later copies and paths without a key use
    // no slot.
    if (key.empty() || !taken.insert(key).second) continue;
    out.push_back(p);
  }
  return out;
}

PathList pathsOf(const data::RelayRoute& route) {
  PathList out;
  out.reserve(route.routes_size());
  for (const auto& p : route.routes()) out.push_back(std::make_shared<data::NodeRoute>(p));
  return out;
}

RelayRoutePtr withPaths(const data::RelayRoute& route, const PathList& paths) {
  // Only tag, address and paths are carried over. A null path leaves an empty record, so the
  // positions hold.
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag(route.tag());
  r->set_addr(route.addr());
  for (const auto& p : paths) {
    auto* slot = r->add_routes();
    if (p) *slot = *p;
  }
  return r;
}

RelayRoutePtr mergeRelayRouteUpdate(const RelayRoutePtr& stored, const RelayRoutePtr& update, int slots,
                                    const StableEntryDead& entry_dead) {
  if (!update || update->routes_size() == 0) return stored;
  const PathList fresh = pathsOf(*update);
  if (!stored || stored->routes_size() == 0) {
    // The count is not raised to 1 here: with 0 slots nothing is picked and the update is returned
    // uncut.
    PathList picked = selectUniqueRoutesByScore(fresh, slots);
    return picked.empty() ? update : withPaths(*update, picked);
  }
  PathList pool = fresh;
  const PathList old = pathsOf(*stored);
  const auto& stable = old.front();
  // A first path whose entry the run just measured without an answer must
  // not stay on its old figures.
  const bool dead = stable && entry_dead && entry_dead(*stable);
  // Leaving out the stored copy does not ban the path: if the update measured it again, that new
  // record is already in the pool.
  if (stable && !dead && !shouldReplaceStableRoute(stable.get(), fresh)) pool.push_back(stable);
  // The other stored paths skip those tests and compete on their old figures.
  pool.insert(pool.end(), old.begin() + 1, old.end());
  PathList picked = selectUniqueRoutesByScore(pool, std::max(slots, 1));
  return picked.empty() ? update : withPaths(*update, picked);
}

bool relayRoutesEquivalent(const data::RelayRoute* a, const data::RelayRoute* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->routes_size() != b->routes_size()) return false;
  for (int i = 0; i < a->routes_size(); i++) {
    if (nodeRoutePathKey(&a->routes(i)) != nodeRoutePathKey(&b->routes(i))) return false;
  }
  return true;
}

RelayRoutePtr replaceRouteAtIndex(const RelayRoutePtr& route, int pos,
                                  const std::shared_ptr<const data::NodeRoute>& path) {
  if (!route || route->routes_size() == 0 || !path || pos < 0 || pos >= route->routes_size()) return nullptr;
  const std::string old_key = nodeRoutePathKey(&route->routes(pos));
  const std::string new_key = nodeRoutePathKey(path.get());
  if (old_key.empty() || new_key.empty() || old_key == new_key) return nullptr;
  for (int i = 0; i < route->routes_size(); i++) {
    // A path already held at another position would make the keys repeat.
    if (i != pos && nodeRoutePathKey(&route->routes(i)) == new_key) return nullptr;
  }
  auto r = std::make_shared<data::RelayRoute>(*route);
  *r->mutable_routes(pos) = *path;
  return r;
}

std::string relayIDOfStored(std::string_view key, const data::RelayRoute* route) {
  if (route != nullptr && !route->tag().empty()) return route->tag();
  return relayIDOfRouteKey(key);
}

std::map<std::string, RelayRoutePatch> groupRelayRoutesByNodeID(const RelayRoutePatch& routes) {
  std::map<std::string, RelayRoutePatch> out;
  for (const auto& [key, route] : routes) {
    if (route) out[relayIDOfStored(key, route.get())][key] = route;
  }
  return out;
}

std::pair<std::string, RelayRoutePtr> representativeRoute(std::string_view relay_id, const RelayRoutePatch& patch) {
  for (auto ending : kEndings) {
    auto it = patch.find(std::string(relay_id) + std::string(ending));
    if (it != patch.end()) {
      if (it->second) return *it;
      // A null entry ends the search by preference; the scan below then takes the first present
      // route in key order.
      break;
    }
  }
  for (const auto& e : patch) {
    if (e.second) return e;
  }
  return {};
}

std::string connectionStoreKey(std::string_view relay_id, bool ipv6_destination, std::string_view network) {
  return std::string(relay_id) + (ipv6_destination ? "-ipv6-" : "-ipv4-") + std::string(network);
}

}  // namespace velkor::coordinator::freshness
