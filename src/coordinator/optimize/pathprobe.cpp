/*
 * Measures one leg on demand and stores the outcome in the measured cache, where the listing finds
 * it by key. probePath checks the request and passes client legs to one function and server legs
 * to the other. Both look up the nodes first and return an error if the probe cannot start, then
 * measure through the caller's hooks under a timeout. A probe that ran without an answer is no
 * error: it gives a row that is not Ok, with 100 percent loss.
 */
#include "coordinator/optimize/pathprobe.h"

#include "common/exceptions/exceptions.h"
#include "coordinator/optimize/progress.h"
#include "coordinator/optimize/run.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

namespace {

// The pointer belongs to the map's entry and is valid only while that entry lives. An unknown id
// gives null.
const data::Node* probeFindNode(const NodeMap& nodes, const std::string& id) {
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : it->second.get();
}

// Leaves Ok to the caller, since client and server legs judge success differently.
void probeTakeMeasurement(PathPingRow& row, const data::NodeRoute& r) {
  row.AvgLatency = r.avg_latency();
  row.MinLatency = static_cast<int32_t>(r.min_latency());
  row.MaxLatency = static_cast<int32_t>(r.max_latency());
  row.PacketLoss = r.packet_loss();
  row.TCP = r.tcp_available();
  row.UDP = r.udp_available();
  row.ICMP = r.icmp_available();
}

runtime::Clock& probeClockOf(const PathProbeHooks& h) { return h.clock ? *h.clock : runtime::SystemClock(); }

}  // namespace

Result<PathPingRow> probeUserEdge(const PathProbeHooks& h, const std::string& entry_id, const std::string& iface) {
  const data::Node* node = probeFindNode(h.nodes, entry_id);
  if (!node) return ex::New("edge not found");
  // Checked before the context is created, so the early returns have nothing to cancel.
  if (!nodeHasReachableIP(node)) return ex::New("edge has no reachable IP");
  auto [ctx, cancel] = runtime::WithTimeout(runtime::WithClock(h.ctx, probeClockOf(h)), kUserEdgeProbeTimeout, h.clock);
  data::OptimizeRequest request = h.request ? h.request() : data::OptimizeRequest();
  // Read before set_ip below overwrites it: the choice between versions at the end must follow the
  // user's own setting, not the IPv4 forced for this probe.
  const int user_ip = request.ip();
  request.set_selection(data::OPTIMIZE_SELECTION_SPECIFIC);
  // Items from the caller's request would widen the probe, so the list is emptied and holds just
  // this entry node.
  request.clear_items();
  request.add_items(entry_id);
  request.set_ip(data::OPTIMIZE_PROTOCOL_IPV4);

  PathPingRow row;
  row.Key = userEdgeLegKey(iface, entry_id);
  row.Kind = "user_edge";
  row.Iface = iface;
  row.Source = "client";
  fillPathPingEndpoints(row, nullptr, node);
  RoutePtr result;
  // Without an interface the general hook measures; otherwise the one bound to the interface does.
  // A hook that is not set leaves the result null, which counts as a failed probe.
  if (iface.empty()) {
    if (h.optimize_route) result = h.optimize_route(ctx, request, *node);
  } else if (h.optimize_route_on) {
    result = h.optimize_route_on(ctx, request, *node, iface);
  }
  if (result) {
    // Measured over IPv4: stored under that version, the bare key picked
    // again from both versions as a run would.
    if (iface.empty() && h.routes) {
      h.routes->Store(nodeRouteVersionKey(entry_id, 4), result);
      // The new version 4 result competes with the stored version 6 route. If neither is
      // preferred, the bare key keeps what it had.
      if (auto best = preferredNodeRoute(user_ip, result, h.routes->Load(nodeRouteVersionKey(entry_id, 6))))
        h.routes->Store(entry_id, best);
    }
    probeTakeMeasurement(row, *result);
    // One received packet is enough here, whatever the latency.
    row.Ok = result->packet_received() > 0;
  } else {
    row.Ok = false;
    row.PacketLoss = 100;
  }
  // Failures are stored as well, so a leg that stopped answering replaces its earlier good values
  // in the listing.
  if (h.cache) h.cache->store(row);
  cancel();
  return row;
}

Result<PathPingRow> probeEdgeChain(const PathProbeHooks& h, const std::string& kind, const std::string& from_id,
                                   const std::string& to_id) {
  const data::Node* from = probeFindNode(h.nodes, from_id);
  if (!from) return ex::New("from node not found");
  const data::Node* to = probeFindNode(h.nodes, to_id);
  if (!to) return ex::New("to node not found");
  // Needs a known server route between the two nodes; an unset hook counts as no route.
  if (!h.has_server_leg || !h.has_server_leg(from_id, to_id))
    return ex::New("no server route from ", from->name(), " to ", to->name());
  if (from->ipv4().empty() || to->ipv4().empty()) return ex::New("missing IPv4 for chain");
  auto [ctx, cancel] = runtime::WithTimeout(runtime::WithClock(h.ctx, probeClockOf(h)), kEdgeChainProbeTimeout, h.clock);
  data::NodeRoute chain;
  auto* first = chain.add_hops();
  first->set_ip(from->ipv4());
  // Index 0 is the source and 1 the destination, so the chain runs in the direction of the leg.
  first->set_hop_index(0);
  auto* second = chain.add_hops();
  second->set_ip(to->ipv4());
  second->set_hop_index(1);

  RoutePtr result;
  if (h.verify_chain) {
    result = h.verify_chain(ctx, &chain, "udp", 2, "");
    // TCP is tried only if UDP gave no result or no packet came back. Its result then replaces the
    // UDP one, even when it is null.
    if (!result || result->packet_received() == 0) result = h.verify_chain(ctx, &chain, "tcp", 2, "");
  }
  PathPingRow row;
  // The kind is part of the key, so the result shows up only on a listed leg of the same kind. The
  // fixed version 4 leaves a version 6 leg with its table values.
  row.Key = pathPingLegKey(kind, from_id, to_id, 4);
  row.Kind = kind;
  row.Source = "chain";
  row.IPVersion = 4;
  fillPathPingEndpoints(row, from, to);
  // Stricter than for client legs: packets received with an average of 0 still count as a failure,
  // and the latency fields are then not filled in.
  if (result && result->packet_received() > 0 && result->avg_latency() > 0) {
    probeTakeMeasurement(row, *result);
    row.Ok = true;
  } else {
    row.Ok = false;
    row.PacketLoss = 100;
  }
  if (h.cache) h.cache->store(row);
  cancel();
  return row;
}

Result<PathPingRow> probePath(const PathProbeHooks& h, std::string_view kind, std::string_view from_id,
                              std::string_view to_id) {
  auto req = checkPathProbe(kind, from_id, to_id);
  if (!req.Ok()) return req.Err();
  // For a client leg the checked source holds the interface name, empty for none, which is why
  // destination and source swap places in this call.
  if (req->kind == "user_edge") return probeUserEdge(h, req->to, req->from);
  return probeEdgeChain(h, req->kind, req->from, req->to);
}

}  // namespace velkor::coordinator
