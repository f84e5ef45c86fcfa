/*
 * Turns what the hooks report about a watched route into lists of probe targets. The live list
 * starts with the legs the tunnel already runs, then adds targets planned per connection: a plan
 * takes its candidate paths from the path pool, its interfaces from the interface choice, and
 * pairs them by the profile's form, unified or split. The explore list crosses the same pool and
 * interfaces without planning. The planner keeps no state besides its hooks, and an unset hook is
 * replaced by a default or skips its step.
 */
#include "coordinator/observer/targets.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "coordinator/observer/observer.h"
#include "coordinator/optimize/paths.h"
#include "data/records.h"

namespace velkor::coordinator::observer {

namespace {

std::string SeenText(const std::string& route_key, const RouteProbeTarget& t, const std::string& addr) {
  return route_key + "|" + t.network + "|" + t.iface + "|" + addr;
}

// An empty result means the route has no usable entry address; callers test for it before using
// the text.
std::string FirstAddr(const RoutePtr& route) {
  std::string addr;
  bool v6 = false;
  return EntryAddress(route, &addr, &v6) ? addr : "";
}

// A null profile counts as having no flags, so callers need no check of their own.
bool HasFlag(const ProfilePtr& p, uint32_t flag) {
  return p && (static_cast<uint32_t>(p->flags()) & flag) != 0;
}

// The result lies within 1 to 4: a missing state or field gives 1, 0 gives 1, and 7 gives 4.
uint32_t RouteConnectionsN(const StatePtr& state) {
  uint32_t n = state && state->has_route_connections() ? state->route_connections() : 1;
  if (n == 0) n = 1;
  return std::min<uint32_t>(n, 4);
}

}  // namespace

RoutePtr RouteFromPathKey(std::string_view path_key) {
  if (path_key.empty()) return nullptr;
  auto r = std::make_shared<data::NodeRoute>();
  size_t from = 0;
  for (;;) {
    size_t at = path_key.find("->", from);
    std::string_view ip = path_key.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (!ip.empty()) r->add_hops()->set_ip(std::string(ip));
    if (at == std::string_view::npos) break;
    from = at + 2;
  }
  return r;
}

// Runs two passes over the legs: the real ones first, then the other transport of unified ones.
// The order matters because both share one seen set, so a real leg wins over an alternate with the
// same interface, network and path.
std::vector<RouteProbeTarget> TargetPlanner::liveLegProbeTargets(const std::string& route_key) const {
  std::vector<RouteProbeTarget> out;
  auto legs = hooks_.live_legs ? hooks_.live_legs(route_key) : std::vector<charts::RelayTagLeg>{};
  if (legs.empty()) return out;
  std::string node_id = relayIDOfRouteKey(route_key);
  int64_t now = hooks_.now_ms ? hooks_.now_ms() : 0;
  std::set<std::string> seen;
  auto add = [&](const adapter::RelayLeg& leg, const std::string& network, bool alt) {
    std::string key = leg.Iface + "|" + network + "|" + leg.PathKey;
    if (leg.PathKey.empty() || seen.count(key)) return;
    // Marked before the freshness test, so a leg left out as fresh also blocks an alternate with
    // the same key in the second pass. Alternates themselves skip that test.
    seen.insert(key);
    if (!alt && hooks_.leg_fresh && hooks_.leg_fresh(route_key, leg.Iface, network, leg.PathKey, now)) return;
    RouteProbeTarget t;
    t.alt = alt;
    t.pathKey = leg.PathKey;
    t.route = hooks_.node_route_by_path_key ? hooks_.node_route_by_path_key(node_id, leg.PathKey) : nullptr;
    // A path the node lookup doesn't know can still be probed from the addresses in its key.
    if (!t.route) t.route = RouteFromPathKey(leg.PathKey);
    // Slots follow the output, not the input, so skipped legs leave no gaps.
    t.slot = static_cast<int64_t>(out.size());
    t.network = network;
    t.iface = leg.Iface;
    out.push_back(std::move(t));
  };
  for (const auto& l : legs) add(l.leg, charts::NormalizeChartNetwork(l.leg.Network), false);
  for (const auto& l : legs) {
    if (!l.unified) continue;
    add(l.leg, charts::NormalizeChartNetwork(l.leg.Network) == "tcp" ? "udp" : "tcp", true);
  }
  return out;
}

// Seeds the seen set from the live legs, then lets each connection's plan add only entries not yet
// covered on interfaces without a live target.
std::vector<RouteProbeTarget> TargetPlanner::liveProbeTargetsForRelay(const std::string& route_key) const {
  std::vector<RouteProbeTarget> out = liveLegProbeTargets(route_key);
  std::set<std::string> leg_ifaces, seen;
  for (const auto& t : out) {
    leg_ifaces.insert(t.iface);
    std::string addr = FirstAddr(t.route);
    if (!addr.empty()) seen.insert(SeenText(route_key, t, addr));
  }
  bool have_legs = !out.empty();
  auto conns = hooks_.route_connections ? hooks_.route_connections(route_key) : std::vector<TargetConn>{};
  // Planned targets once per state, profile, multipath flag and path list.
  std::map<std::tuple<const void*, const void*, bool, std::vector<const void*>>, std::vector<RouteProbeTarget>> memo;
  for (const auto& c : conns) {
    if (!c.route || c.route->routes_size() == 0) continue;
    bool multipath = HasFlag(c.profile, data::PROFILE_MULTIPATH);
    std::vector<const void*> paths;
    // Object addresses stand for the paths in the memo key. They stay valid and distinct because
    // conns holds the routes, states and profiles through the loop; equal paths in separate route
    // objects are planned separately.
    for (const auto& p : c.route->routes()) paths.push_back(&p);
    auto key = std::make_tuple(static_cast<const void*>(c.state.get()), static_cast<const void*>(c.profile.get()),
                               multipath, std::move(paths));
    auto it = memo.find(key);
    if (it == memo.end()) {
      it = memo.emplace(key, probeTargetsForRoute(c.route.get(), c.state, c.profile, multipath)).first;
    }
    for (const auto& t : it->second) {
      if (have_legs && leg_ifaces.count(t.iface)) continue;
      std::string addr = FirstAddr(t.route);
      if (addr.empty()) continue;
      if (!seen.insert(SeenText(route_key, t, addr)).second) continue;
      // The target keeps the slot from its own plan, so a slot here may equal that of a live leg.
      out.push_back(t);
    }
  }
  return out;
}

// The list gives the order of preference and keeps duplicates among the route's own paths; the map
// holds one route per key. Each listed key is non-empty and has a non-null route in the map, which
// the planning code relies on.
std::pair<std::vector<std::string>, std::map<std::string, RoutePtr>> TargetPlanner::relayPathPool(
    const data::RelayRoute* route) const {
  std::vector<std::string> keys;
  std::map<std::string, RoutePtr> by_key;
  if (route == nullptr) return {keys, by_key};
  for (const auto& p : route->routes()) {
    std::string k = nodeRoutePathKey(&p);
    if (k.empty()) continue;
    keys.push_back(k);
    // Copied, so a target's path doesn't depend on the relay route staying alive.
    if (!by_key.count(k)) by_key[k] = std::make_shared<data::NodeRoute>(p);
  }
  if (hooks_.coordinator && !route->tag().empty() && hooks_.path_keys_for_relay_node) {
    std::string node_id = relayIDOfRouteKey(route->tag());
    for (const auto& k : hooks_.path_keys_for_relay_node(node_id)) {
      if (k.empty() || by_key.count(k)) continue;
      RoutePtr r = hooks_.node_route_by_path_key ? hooks_.node_route_by_path_key(node_id, k) : nullptr;
      // Listing a key without a route would break the match between list and map.
      if (!r) continue;
      keys.push_back(k);
      by_key[k] = r;
    }
  }
  return {keys, by_key};
}

// Returns at least one entry; the empty name stands for an unbound probe. Multipath or the
// prevent-disconnect flag allows up to four interfaces, otherwise only the first is used.
std::vector<std::string> TargetPlanner::relayProbeInterfaces(const StatePtr& state, const ProfilePtr& profile,
                                                             bool multipath) const {
  if (!hooks_.coordinator) return {""};
  std::vector<std::string> ifaces =
      hooks_.effective_interfaces ? hooks_.effective_interfaces(profile, state) : std::vector<std::string>{};
  if (multipath || HasFlag(profile, data::PROFILE_PREVENT_DISCONNECT)) {
    if (hooks_.merge_warming) ifaces = hooks_.merge_warming(std::move(ifaces));
    if (!ifaces.empty()) {
      // Cut after the merge, so warming interfaces count toward the four: a, b, c merged with d, e
      // gives a, b, c, d.
      if (ifaces.size() > 4) ifaces.resize(4);
      return ifaces;
    }
  } else if (!ifaces.empty()) {
    return {ifaces.front()};
  }
  return {""};
}

// Plans the legs interface by interface, with one slot counter running across them. The unified
// form may use the whole pool, the split form only the route's own paths.
std::vector<RouteProbeTarget> TargetPlanner::probeTargetsForRoute(const data::RelayRoute* route,
                                                                  const StatePtr& state, const ProfilePtr& profile,
                                                                  bool multipath) const {
  std::vector<RouteProbeTarget> out;
  if (route == nullptr || route->routes_size() == 0) return out;
  auto [keys, by_key] = relayPathPool(route);
  auto ifaces = relayProbeInterfaces(state, profile, multipath);
  int64_t slot = 0;
  auto append = [&](const std::string& pk, const std::string& network, const std::string& iface) {
    RouteProbeTarget t;
    t.pathKey = pk;
    // Operator[] would insert a null route for an unknown key, so callers pass only keys the pool
    // holds.
    t.route = by_key[pk];
    t.slot = slot++;
    t.network = network;
    t.iface = iface;
    out.push_back(std::move(t));
  };
  // The mere presence of the connection count selects the unified form, even when it is 0.
  bool unified = (state && state->has_route_connections()) ||
                 (HasFlag(profile, data::PROFILE_PREVENT_DISCONNECT) && !HasFlag(profile, data::PROFILE_MULTIPATH));
  for (const auto& iface : ifaces) {
    if (unified) {
      uint32_t n = RouteConnectionsN(state);
      bool warming = hooks_.iface_warming && hooks_.iface_warming(iface);
      std::vector<adapter::RouteTransportLeg> legs;
      if (warming) {
        // UDP and TCP counts by n: 1 and 2 give 1+1, 3 gives 2+1, 4 gives 2+2. Each network starts
        // again from the first path.
        uint32_t u = n == 3 || n == 4 ? 2 : 1, tc = n == 4 ? 2 : 1;
        for (const auto& [count, network] : {std::pair{u, "udp"}, std::pair{tc, "tcp"}}) {
          uint32_t got = 0;
          for (const auto& k : keys) {
            if (got == count) break;
            if (!by_key.count(k)) continue;
            legs.push_back({k, network});
            got++;
          }
        }
      } else if (hooks_.coordinator && hooks_.unified_legs) {
        legs = hooks_.unified_legs(state, iface, keys);
      } else if (!hooks_.coordinator && hooks_.cold_start_legs) {
        legs = hooks_.cold_start_legs(n, keys);
      }
      std::set<std::string> seen;
      size_t before = out.size();
      for (const auto& leg : legs) {
        if (leg.PathKey.empty()) continue;
        std::string network = leg.Network == "tcp" || leg.Network == "udp" ? leg.Network : "udp";
        // On a warming interface one path may carry both networks, so the network is part of the
        // key; otherwise a path is used once per interface.
        std::string dedupe = warming ? network + "|" + leg.PathKey : leg.PathKey;
        if (seen.count(dedupe) || !by_key.count(leg.PathKey)) continue;
        seen.insert(dedupe);
        append(leg.PathKey, network, iface);
      }
      // Nothing usable came out for this interface, so the cold-start legs fill in. The seen set
      // is still empty here and only guards against repeats among them.
      if (out.size() == before && hooks_.cold_start_legs) {
        for (const auto& leg : hooks_.cold_start_legs(n, keys)) {
          if (seen.count(leg.PathKey) || !by_key.count(leg.PathKey)) continue;
          seen.insert(leg.PathKey);
          append(leg.PathKey, leg.Network, iface);
        }
      }
    } else {
      uint32_t t = 0, u = 1;
      if (hooks_.coordinator) {
        t = hooks_.effective_tcp ? hooks_.effective_tcp(state, iface) : 0;
        u = hooks_.effective_udp ? hooks_.effective_udp(state, iface) : 1;
      } else if (state) {
        t = state->has_tcp_connections() ? state->tcp_connections() : 0;
        u = state->has_udp_connections() ? state->udp_connections() : 1;
      }
      // Keeps at least one UDP leg wanted when both counts are zero.
      if (t == 0 && u == 0) u = 1;
      // Shared by both networks, so TCP continues where UDP stopped: with 2 UDP and 2 TCP over
      // three distinct paths, UDP gets the first two and TCP only the third.
      std::set<std::string> taken;
      std::vector<std::string> own;
      for (const auto& p : route->routes()) own.push_back(nodeRoutePathKey(&p));
      for (const auto& [count, network] : {std::pair{u, "udp"}, std::pair{t, "tcp"}}) {
        uint32_t got = 0;
        for (const auto& k : own) {
          if (got == count) break;
          if (k.empty() || taken.count(k)) continue;
          taken.insert(k);
          append(k, network, iface);
          got++;
        }
      }
    }
  }
  return out;
}

// Duplicates are judged by the full path key across all connections, so two paths sharing an entry
// address are both kept, unlike in the live list.
std::vector<RouteProbeTarget> TargetPlanner::exploreTargets(const std::string& route_key) const {
  std::vector<RouteProbeTarget> out;
  std::set<std::string> seen;
  auto conns = hooks_.route_connections ? hooks_.route_connections(route_key) : std::vector<TargetConn>{};
  for (const auto& c : conns) {
    if (!c.route || c.route->routes_size() == 0) continue;
    bool multipath = HasFlag(c.profile, data::PROFILE_MULTIPATH);
    auto [keys, by_key] = relayPathPool(c.route.get());
    for (const auto& iface : relayProbeInterfaces(c.state, c.profile, multipath)) {
      for (const auto& pk : keys) {
        for (const char* network : {"udp", "tcp"}) {
          std::string k = iface + "|" + network + "|" + pk;
          if (!seen.insert(k).second) continue;
          RouteProbeTarget t;
          t.alt = true;
          t.pathKey = pk;
          t.route = by_key[pk];
          t.slot = 1000 + static_cast<int64_t>(out.size());
          t.network = network;
          t.iface = iface;
          out.push_back(std::move(t));
        }
      }
    }
  }
  return out;
}

}  // namespace velkor::coordinator::observer
