// Live probe figures carried into every copy of a relay's routes: the
// relay route store (merged copies, and paths the store lacks added from
// what the watched routes, the store or the connections know), the
// connections' routes and latency figures, and the watched route's own
// copy. Stored routes are never changed in place: a change is made on a
// deep copy that replaces the stored value whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/charts/store.h"
#include "coordinator/freshness/merge.h"
#include "data/fwd.h"

namespace velkor::coordinator::freshness {

using charts::ProbedRouteSlot;

// A deep copy; null for null.
std::shared_ptr<data::RelayRoute> cloneRelayRoute(const data::RelayRoute* route);
// Writes an answered slot into the path in place.
void applyProbeSlotToNodeRoute(data::NodeRoute* path, const ProbedRouteSlot& slot);
// Writes the best matching slot into each path of the route in place;
// network and iface may be empty.
void mergeProbeSlotsIntoRelayRoute(data::RelayRoute* route, std::string_view network,
                                   const std::vector<ProbedRouteSlot>& slots, std::string_view iface);
// The interface a round's figures are taken from: the current default
// interface when among the slots', else the preferred one, else the first.
std::string preferredProbeIface(const std::vector<ProbedRouteSlot>& slots, std::string_view default_iface,
                                std::string_view preferred_iface);
// The slot a connection takes; null for none. Any argument may be empty.
const ProbedRouteSlot* bestLiveProbeForPath(const std::vector<ProbedRouteSlot>& slots, std::string_view path_key,
                                            std::string_view transport, std::string_view iface);
// Equal average, minimum, score and hop latencies at every position.
bool relayRouteProbeMetricsEqual(const data::RelayRoute* a, const data::RelayRoute* b);
// One slot into the route: onto its path of the slot's key, or the known
// path appended with the slot's figures. True when the route was written.
bool upsertProbeSlotIntoRelayRoute(data::RelayRoute* route, const data::NodeRoute* known,
                                   const ProbedRouteSlot& slot);
// The store keys of a relay for a transport: every stored one, then the
// IPv4 key when not among them. store: the store's entries.
std::vector<std::string> relayStoreTagsForProbeNetwork(const RelayRoutePatch& store, std::string_view relay_id,
                                                       std::string_view transport);

// A live connection as the probe figures reach it.
struct RouteFlow {
  RelayRoutePtr route;             // the connection's relay route
  std::string network;             // "tcp" or "udp"
  bool ipv6_destination = false;   // a name counts as IPv4
  std::string default_interface;   // of its profile state; empty for none
  std::function<void(RelayRoutePtr)> update_relay_route;
  std::function<void(const ProbedRouteSlot&)> apply_live_probe;
};

struct ProbeMetricSources {
  std::function<RelayRoutePatch()> store;                            // the relay route store
  std::function<RelayRoutePtr(std::string_view key)> watched_route;  // null when not watched
  // Walks the live connections; the visitor must not add or remove any.
  std::function<void(const std::function<void(const RouteFlow&)>&)> each_flow;
  std::function<std::string()> default_iface;
  std::function<std::string()> preferred_iface;
  // Stores (filtered) and publishes, at most once a second per relay.
  std::function<void(const std::string& route_key, const RelayRoutePatch& changed)> publish_probe_patch;
  // Runs fn in turn with the publications' hand-overs to the connections,
  // so a copy made from a connection's route does not undo one; fn runs
  // directly when empty.
  std::function<void(const std::function<void()>& fn)> handover;
};

// Path key to a copy of each path the watched routes, the store and the
// connections know for the relay.
std::map<std::string, PathPtr> probePathTopology(const ProbeMetricSources& src, const RelayRoutePatch& store,
                                                 std::string_view relay_id, std::string_view route_key);
// Copies being written, by store key; none of them is stored yet.
using WorkPatch = std::map<std::string, std::shared_ptr<data::RelayRoute>>;
// The best-scored TCP or UDP slot of each path and transport into every
// store key of that transport; fills changed.
void upsertEdgeProbesIntoGlobalCache(const ProbeMetricSources& src, const RelayRoutePatch& store,
                                     std::string_view route_key, const std::vector<ProbedRouteSlot>& slots,
                                     WorkPatch* changed);
// The store, the connections' routes and their live figures; returns what
// went to the publication (empty when the connections got copies instead).
RelayRoutePatch propagateRouteProbeMetrics(const ProbeMetricSources& src, const std::string& route_key,
                                           const std::vector<ProbedRouteSlot>& slots);
// A copy of the watched route of the key with the round merged in (no
// network filter, the round's preferred interface); null when the key is
// not watched.
std::shared_ptr<data::RelayRoute> watchedRouteWithProbes(const ProbeMetricSources& src, std::string_view route_key,
                                                         const std::vector<ProbedRouteSlot>& slots);
// Live figures of a connection's best slot to every connection of the key.
void applyLiveProbeLatencyToTrackers(const ProbeMetricSources& src, std::string_view route_key,
                                     const std::vector<ProbedRouteSlot>& slots);

struct LiveRouteMetrics {
  int32_t min_latency = 0;
  int32_t max_latency = 0;
  int32_t score = 0;
  float avg_latency = 0;
  float packet_loss = 0;
  float jitter = 0;
};
// The watched route's first path amended by the latest round: the lowest
// live latency, the widest range, the worst loss and jitter and the lowest
// positive score. has_activity false: the first path's figures.
LiveRouteMetrics liveRouteMetrics(const data::RelayRoute* route, bool has_activity, float last_latency,
                                  const std::vector<ProbedRouteSlot>& slots);

}  // namespace velkor::coordinator::freshness
