/*
 * Carries one round of probe figures into the relay routes and the connections that use them. A
 * round picks a single interface, merges its slots into copies of the stored routes by path key,
 * adds paths the store does not hold yet, and hands the changed routes on as one patch. If no
 * route ends up in the patch, the connections' own routes are updated instead; in both cases the
 * live latency then goes to the connections separately. Routes are shared between holders, so
 * changes go into a clone that replaces the old one. The state behind a round is reached through
 * the hooks in ProbeMetricSources, several of which may be unset.
 */
#include "coordinator/freshness/probemetrics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <utility>

#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/relaykeys.h"
#include "coordinator/freshness/text.h"
#include "data/records.h"

namespace velkor::coordinator::freshness {

namespace {

// The cast to unsigned char matters: tolower is undefined for a negative char other than EOF.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Written so that a NaN latency fails too. Zero latency counts as no measurement, and a loss of
// 100 leaves nothing to trust the latency on.
bool Usable(const ProbedRouteSlot& s) { return s.Latency > 0 && s.PacketLoss < 100; }

// Keeps the order of first appearance, which preferredProbeIface relies on for its last fallback.
// Slots that name no interface are left out.
std::vector<std::string> DistinctIfaces(const std::vector<ProbedRouteSlot>& slots) {
  std::vector<std::string> out;
  for (const auto& s : slots) {
    if (!s.Iface.empty() && std::find(out.begin(), out.end(), s.Iface) == out.end()) out.push_back(s.Iface);
  }
  return out;
}

// Flags are only raised here, never cleared: a probe over one transport says nothing about the
// other. Any other network name leaves both as they are.
void SetAvailable(data::NodeRoute* path, std::string_view network) {
  const std::string n = Lower(network);
  if (n == "tcp") path->set_tcp_available(true);
  if (n == "udp") path->set_udp_available(true);
}

// min and max as a live latency moves them.
void Widen(int32_t& min, int32_t& max, float latency) {
  // The fraction is cut off, and a min of 0 means unset. From 0/0, a latency of 23.9 gives 23/23;
  // 18.2 after that gives 18/23.
  const auto t = static_cast<int32_t>(latency);
  if (min == 0 || min > t) min = t;
  max = std::max(max, t);
}

}  // namespace

// A deep copy that the caller may change while others still read the original. Null in gives null
// out.
std::shared_ptr<data::RelayRoute> cloneRelayRoute(const data::RelayRoute* route) {
  return route ? std::make_shared<data::RelayRoute>(*route) : nullptr;
}

// An unusable slot leaves the path wholly untouched, so a failed probe never wipes the last good
// figures.
void applyProbeSlotToNodeRoute(data::NodeRoute* path, const ProbedRouteSlot& slot) {
  if (path == nullptr || !Usable(slot)) return;
  const auto t = static_cast<int32_t>(slot.Latency);
  path->set_avg_latency(slot.Latency);
  path->set_min_latency(t);
  if (path->max_latency() == 0 || path->max_latency() < t) path->set_max_latency(t);
  path->set_packet_loss(slot.PacketLoss);
  path->set_jitter(slot.Jitter);
  // A score of 0 means the slot has none, so the path keeps its old one.
  if (slot.Score > 0) path->set_score(slot.Score);
  // Only on a single-hop path is the measured total also the hop's own latency; with more hops it
  // cannot be divided among them. This one is rounded while min and max are cut: 42.7 gives a hop
  // of 43 but a min of 42.
  if (path->hops_size() == 1) path->mutable_hops(0)->set_latency(static_cast<int32_t>(slot.Latency + 0.5f));
}

// Updates paths the route already has and adds none; a path without a matching usable slot keeps
// its figures. An empty network accepts slots of any transport, and an empty iface lets the slots
// decide.
void mergeProbeSlotsIntoRelayRoute(data::RelayRoute* route, std::string_view network,
                                   const std::vector<ProbedRouteSlot>& slots, std::string_view iface) {
  if (route == nullptr || slots.empty()) return;
  std::string use(iface);
  if (use.empty()) {
    auto ifaces = DistinctIfaces(slots);
    // Figures of two interfaces are never mixed into one path.
    if (ifaces.size() > 1) return;
    if (ifaces.size() == 1) use = ifaces.front();
  }
  std::map<std::string, std::vector<const ProbedRouteSlot*>> groups;
  for (const auto& s : slots) {
    // A slot without an interface fits whichever one was chosen. If no slot names one, use stays
    // empty and nothing is filtered out here.
    if (!use.empty() && !s.Iface.empty() && s.Iface != use) continue;
    if (s.PathKey.empty()) continue;
    groups[s.PathKey].push_back(&s);
  }
  for (auto& path : *route->mutable_routes()) {
    auto it = groups.find(nodeRoutePathKey(&path));
    if (it == groups.end()) continue;
    const ProbedRouteSlot* best = nullptr;
    for (const auto* s : it->second) {
      if (!Usable(*s)) continue;
      if (!network.empty() && !s->Network.empty() && s->Network != network) continue;
      if (best == nullptr || s->Latency < best->Latency) best = s;
    }
    if (best) applyProbeSlotToNodeRoute(&path, *best);
  }
}

// The order of choice is the only interface present, then the default, then the preferred, then
// the first seen. The default and preferred ones count only if this round has slots from them, so
// the result always matches some slot, or is empty when no slot names an interface.
std::string preferredProbeIface(const std::vector<ProbedRouteSlot>& slots, std::string_view default_iface,
                                std::string_view preferred_iface) {
  auto ifaces = DistinctIfaces(slots);
  if (ifaces.empty()) return "";
  if (ifaces.size() == 1) return ifaces.front();
  auto has = [&](std::string_view n) { return !n.empty() && std::find(ifaces.begin(), ifaces.end(), n) != ifaces.end(); };
  if (has(default_iface)) return std::string(default_iface);
  if (has(preferred_iface)) return std::string(preferred_iface);
  return ifaces.front();
}

// The result points into slots and lives only as long as they do; it is null when nothing fits. An
// empty path key, transport or interface places no limit.
const ProbedRouteSlot* bestLiveProbeForPath(const std::vector<ProbedRouteSlot>& slots, std::string_view path_key,
                                            std::string_view transport, std::string_view iface) {
  const ProbedRouteSlot* overall = nullptr;
  const ProbedRouteSlot* own = nullptr;
  for (const auto& s : slots) {
    if (!(s.Latency > 0)) continue;
    if (!path_key.empty() && !s.PathKey.empty() && s.PathKey != path_key) continue;
    // A TCP connection also takes UDP probes, a UDP one never TCP probes.
    if (!transport.empty() && !s.Network.empty() && s.Network != transport &&
        !(s.Network == "udp" && transport == "tcp"))
      continue;
    if (overall == nullptr || s.Latency < overall->Latency) overall = &s;
    if (!iface.empty() && s.Iface == iface && (own == nullptr || s.Latency < own->Latency)) own = &s;
  }
  // The connection's own interface wins even when slower: with 30 ms on its eth0 and 20 ms on
  // wlan0, the 30 ms slot is returned. The overall best serves only when its own interface has no
  // match.
  return own ? own : overall;
}

// Tells whether a merge moved anything worth passing on. Paths are compared by position, which
// holds for a route and its merged clone because merging never reorders them. Loss, jitter and max
// latency do not count as a change.
bool relayRouteProbeMetricsEqual(const data::RelayRoute* a, const data::RelayRoute* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->routes_size() != b->routes_size()) return false;
  for (int i = 0; i < a->routes_size(); i++) {
    const auto& p = a->routes(i);
    const auto& q = b->routes(i);
    if (p.avg_latency() != q.avg_latency() || p.min_latency() != q.min_latency() || p.score() != q.score() ||
        p.hops_size() != q.hops_size())
      return false;
    for (int h = 0; h < p.hops_size(); h++) {
      if (p.hops(h).latency() != q.hops(h).latency()) return false;
    }
  }
  return true;
}

// True means the path was found or added, even if its figures came out the same. False means the
// route was left as it was: no key, or a path neither in the route nor known.
bool upsertProbeSlotIntoRelayRoute(data::RelayRoute* route, const data::NodeRoute* known,
                                   const ProbedRouteSlot& slot) {
  if (route == nullptr || slot.PathKey.empty()) return false;
  for (auto& path : *route->mutable_routes()) {
    if (nodeRoutePathKey(&path) != slot.PathKey) continue;
    applyProbeSlotToNodeRoute(&path, slot);
    SetAvailable(&path, slot.Network);
    return true;
  }
  if (known == nullptr) return false;
  auto* added = route->add_routes();
  *added = *known;
  applyProbeSlotToNodeRoute(added, slot);
  SetAvailable(added, slot.Network);
  return true;
}

// Other transports give an empty list. For "relay1" and "udp", a store holding only
// relay1-ipv6-udp yields that key and then relay1-ipv4-udp.
std::vector<std::string> relayStoreTagsForProbeNetwork(const RelayRoutePatch& store, std::string_view relay_id,
                                                       std::string_view transport) {
  const std::string net = Lower(transport);
  std::vector<std::string> out;
  if (net != "tcp" && net != "udp") return out;
  const std::string prefix = std::string(relay_id) + "-";
  const std::string suffix = "-" + net;
  for (const auto& [key, route] : store) {
    if (route && StartsWith(key, prefix) && EndsWith(key, suffix) &&
        std::find(out.begin(), out.end(), key) == out.end())
      out.push_back(key);
  }
  // The IPv4 key is listed even when the store lacks it, so a relay with no stored route can still
  // get its first one.
  const std::string v4 = std::string(relay_id) + "-ipv4-" + net;
  if (std::find(out.begin(), out.end(), v4) == out.end()) out.push_back(v4);
  return out;
}

// Collects full path records by key, because a slot carries only the key and figures and a new
// path needs its hops. The first source to name a path wins: watched routes, then the store, then
// the connections.
std::map<std::string, PathPtr> probePathTopology(const ProbeMetricSources& src, const RelayRoutePatch& store,
                                                 std::string_view relay_id, std::string_view route_key) {
  std::map<std::string, PathPtr> out;
  auto take = [&](const data::RelayRoute* route) {
    if (route == nullptr) return;
    for (const auto& p : route->routes()) {
      std::string key = nodeRoutePathKey(&p);
      if (!key.empty() && !out.count(key)) out.emplace(std::move(key), std::make_shared<data::NodeRoute>(p));
    }
  };
  if (src.watched_route) {
    take(src.watched_route(route_key).get());
    take(src.watched_route(relay_id).get());
  }
  const std::string prefix = std::string(relay_id) + "-";
  for (const auto& [key, route] : store) {
    if (route && (StartsWith(key, prefix) || route->tag() == relay_id || key == route_key)) take(route.get());
  }
  if (src.each_flow) {
    src.each_flow([&](const RouteFlow& f) {
      if (f.route && (f.route->tag() == relay_id || f.route->tag() == route_key)) take(f.route.get());
    });
  }
  return out;
}

// Unlike the merge, this can add paths and whole routes. It builds on what changed already holds,
// so it has to run after the merge.
void upsertEdgeProbesIntoGlobalCache(const ProbeMetricSources& src, const RelayRoutePatch& store,
                                     std::string_view route_key, const std::vector<ProbedRouteSlot>& slots,
                                     WorkPatch* changed) {
  if (route_key.empty() || slots.empty() || changed == nullptr) return;
  const std::string relay = relayIDOfRouteKey(route_key);
  // The best slot per path and transport: the higher score, then the lower latency.
  std::map<std::pair<std::string, std::string>, const ProbedRouteSlot*> best;
  // The map sorts by key; this list keeps the order of the slots, which decides the order in which
  // new paths are appended.
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& s : slots) {
    const std::string net = Lower(s.Network);
    if (s.PathKey.empty() || (net != "tcp" && net != "udp") || !Usable(s)) continue;
    auto key = std::make_pair(s.PathKey, net);
    auto [it, fresh] = best.emplace(key, &s);
    if (fresh) {
      order.push_back(key);
      continue;
    }
    const auto* kept = it->second;
    if (s.Score > kept->Score || (s.Score == kept->Score && s.Latency < kept->Latency)) it->second = &s;
  }
  if (best.empty()) return;
  const auto known = probePathTopology(src, store, relay, route_key);
  for (const auto& key : order) {
    const ProbedRouteSlot& slot = *best[key];
    auto k = known.find(slot.PathKey);
    const data::NodeRoute* path = k == known.end() ? nullptr : k->second.get();
    for (const auto& store_key : relayStoreTagsForProbeNetwork(store, relay, key.second)) {
      std::shared_ptr<data::RelayRoute> route;
      // Work from this round comes first. Cloning from the store again would drop the merged
      // figures and any path an earlier slot added.
      if (auto c = changed->find(store_key); c != changed->end() && c->second) {
        route = c->second;
      } else if (auto s = store.find(store_key); s != store.end() && s->second) {
        route = cloneRelayRoute(s->second.get());
      } else {
        route = std::make_shared<data::RelayRoute>();
        route->set_tag(relay);
        // The last hop of the path supplies the address of a newly made route.
        if (path && path->hops_size() > 0) route->set_addr(path->hops(path->hops_size() - 1).ip());
      }
      // A new route whose path is unknown stays empty and is dropped here instead of being
      // published.
      if (upsertProbeSlotIntoRelayRoute(route.get(), path, slot)) (*changed)[store_key] = route;
    }
  }
}

// Only the first path of each connection's route is looked up, with that connection's own
// transport and interface. Without a fitting slot the connection is not called at all.
void applyLiveProbeLatencyToTrackers(const ProbeMetricSources& src, std::string_view route_key,
                                     const std::vector<ProbedRouteSlot>& slots) {
  if (slots.empty() || !src.each_flow) return;
  src.each_flow([&](const RouteFlow& f) {
    if (!f.route || f.route->tag() != route_key || f.route->routes_size() == 0 || !f.apply_live_probe) return;
    const std::string key = nodeRoutePathKey(&f.route->routes(0));
    if (const auto* s = bestLiveProbeForPath(slots, key, f.network, f.default_interface)) f.apply_live_probe(*s);
  });
}

namespace {

std::string RoundIface(const ProbeMetricSources& src, const std::vector<ProbedRouteSlot>& slots) {
  return preferredProbeIface(slots, src.default_iface ? src.default_iface() : "",
                             src.preferred_iface ? src.preferred_iface() : "");
}

}  // namespace

// Gives a view of the watched route with the round's figures merged in; the watched route itself
// does not change. Null when nothing is watched under the key.
std::shared_ptr<data::RelayRoute> watchedRouteWithProbes(const ProbeMetricSources& src, std::string_view route_key,
                                                         const std::vector<ProbedRouteSlot>& slots) {
  RelayRoutePtr watched = src.watched_route ? src.watched_route(route_key) : nullptr;
  if (!watched) return nullptr;
  auto copy = cloneRelayRoute(watched.get());
  mergeProbeSlotsIntoRelayRoute(copy.get(), "", slots, RoundIface(src, slots));
  return copy;
}

// Returns the patch of changed routes, empty when only the connections could be updated.
RelayRoutePatch propagateRouteProbeMetrics(const ProbeMetricSources& src, const std::string& route_key,
                                           const std::vector<ProbedRouteSlot>& slots) {
  const std::string iface = RoundIface(src, slots);
  const RelayRoutePatch store = src.store ? src.store() : RelayRoutePatch{};
  WorkPatch changed;
  const std::string prefix = route_key + "-";
  for (const auto& [key, route] : store) {
    if (!route || !StartsWith(key, prefix)) continue;
    // A key with neither ending takes slots of both transports.
    const std::string_view filter = EndsWith(key, "-tcp") ? "tcp" : EndsWith(key, "-udp") ? "udp" : "";
    auto copy = cloneRelayRoute(route.get());
    mergeProbeSlotsIntoRelayRoute(copy.get(), filter, slots, iface);
    if (!relayRouteProbeMetricsEqual(route.get(), copy.get())) changed[key] = copy;
  }
  // A usable TCP or UDP slot whose path is known puts its route into the patch even if the figures
  // did not move, so a steady round is still published.
  upsertEdgeProbesIntoGlobalCache(src, store, route_key, slots, &changed);
  RelayRoutePatch out(changed.begin(), changed.end());
  if (out.empty()) {
    // Captures this function's locals by reference, so it must be run before the function returns.
    const auto copies = [&] {
      src.each_flow([&](const RouteFlow& f) {
        if (!f.route || f.route->tag() != route_key || !f.update_relay_route) return;
        auto copy = cloneRelayRoute(f.route.get());
        mergeProbeSlotsIntoRelayRoute(copy.get(), f.network, slots, iface);
        f.update_relay_route(std::move(copy));
      });
    };
    if (src.each_flow && src.handover) {
      src.handover(copies);
    } else if (src.each_flow) {
      copies();
    }
  } else if (src.publish_probe_patch) {
    src.publish_probe_patch(route_key, out);
  }
  // Done whichever branch ran, since it does not depend on the patch: a connection gets its live
  // latency even if its new route arrives later.
  applyLiveProbeLatencyToTrackers(src, route_key, slots);
  return out;
}

// Starts from the route's first path and returns that unchanged when there is no activity.
// Otherwise the last latency replaces the average before the slots are weighed against it.
LiveRouteMetrics liveRouteMetrics(const data::RelayRoute* route, bool has_activity, float last_latency,
                                  const std::vector<ProbedRouteSlot>& slots) {
  LiveRouteMetrics m;
  if (route != nullptr && route->routes_size() > 0) {
    const auto& p = route->routes(0);
    m.score = p.score();
    m.min_latency = p.min_latency();
    m.max_latency = p.max_latency();
    m.avg_latency = p.avg_latency();
    m.packet_loss = p.packet_loss();
    m.jitter = p.jitter();
  }
  if (!has_activity) return m;
  if (last_latency > 0) {
    Widen(m.min_latency, m.max_latency, last_latency);
    m.avg_latency = last_latency;
  }
  for (const auto& s : slots) {
    if (!(s.Latency > 0)) continue;
    // Average latency takes the lowest figure while score, loss and jitter take the worst. With
    // min 40, max 60 and a last latency of 70.5, a slot of 35.2 ends in average 35.2, min 35, max
    // 70.
    if (m.avg_latency == 0 || m.avg_latency > s.Latency) m.avg_latency = s.Latency;
    Widen(m.min_latency, m.max_latency, s.Latency);
    // A lower score is the worse one; 0 means none.
    if (s.Score > 0 && (m.score <= 0 || s.Score < m.score)) m.score = s.Score;
    m.packet_loss = std::max(m.packet_loss, s.PacketLoss);
    m.jitter = std::max(m.jitter, s.Jitter);
  }
  return m;
}

}  // namespace velkor::coordinator::freshness
