/*
 * Turns the server's table of measured legs into what route assembly looks up: the best leg into
 * each destination from each starting node, split by IP version, and the nodes a path may enter
 * at. Table rows may name a node by id or by address, so the functions first map every name to an
 * id through the alias map. The rest renders the legs as debug text.
 */
#include "coordinator/optimize/serverlegs.h"

#include <cstdio>

#include "common/netip/addr.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace {
// Returns a reference to either argument's string, so both must outlive the result. An unknown
// name stands for itself.
const std::string& resolveAlias(const std::map<std::string, std::string>& aliases, const std::string& name) {
  auto it = aliases.find(name);
  return it == aliases.end() ? name : it->second;
}
}  // namespace

// A minimum of 0 counts as not measured: min 8 and avg 12 give 8, min 0 and avg 12 give 12.
uint32_t legLatency(const data::Route& route) {
  return route.min_latency() != 0 ? route.min_latency() : route.avg_latency();
}

// When two nodes share an address, the one visited last owns that alias. A null node still maps
// its id to itself.
std::map<std::string, std::string> nodeAliasMap(const NodeMap* nodes) {
  std::map<std::string, std::string> aliases;
  if (nodes == nullptr) return aliases;
  for (const auto& [id, node] : *nodes) {
    aliases[id] = id;
    if (!node) continue;
    if (!node->ipv4().empty()) aliases[node->ipv4()] = id;
    if (node->has_ipv6() && !node->ipv6().empty()) aliases[node->ipv6()] = id;
  }
  return aliases;
}

std::set<std::string> routedNodeIDs(const RouteTable& table, const NodeMap* nodes) {
  auto aliases = nodeAliasMap(nodes);
  std::set<std::string> out;
  for (const auto& r : table)
    if (r && !r->node_id().empty()) out.insert(resolveAlias(aliases, r->node_id()));
  return out;
}

RouteIndex buildRouteIndexByDestForNodes(const RouteTable& table, const NodeMap* nodes) {
  RouteIndex index;
  // Both versions get an entry even when the table has no leg for them.
  index[4];
  index[6];
  auto aliases = nodeAliasMap(nodes);
  auto routed = routedNodeIDs(table, nodes);
  for (const auto& r : table) {
    if (!r || r->edge_id() == r->node_id()) continue;
    const std::string& from = resolveAlias(aliases, r->edge_id());
    const std::string& to = resolveAlias(aliases, r->node_id());
    // Catches a leg from a node to itself that the first test misses, one end being named by id
    // and the other by address.
    if (from == to) continue;
    std::vector<std::string> dests{to};
    if (nodes != nullptr) {
      auto it = nodes->find(to);
      if (it != nodes->end() && it->second && !it->second->ipv4().empty()) {
        for (const auto& [id, node] : *nodes) {
          // A node with the destination's IPv4 address but no leg of its own borrows this one:
          // with A and B on one address and only E to A measured, E to B is indexed as well. A leg
          // of either version into B stops the borrowing.
          if (id == to || !node || node->ipv4() != it->second->ipv4() || routed.count(id) > 0) continue;
          dests.push_back(id);
        }
      }
    }
    auto& by_dest = index[static_cast<int>(r->ip_version())];
    for (const auto& d : dests) {
      auto& slot = by_dest[d][from];
      // The lower latency wins, and on a tie the earlier row stays.
      if (slot && legLatency(*slot) <= legLatency(*r)) continue;
      slot = r;
    }
  }
  return index;
}

// Checks only that an address parses; nothing is contacted.
bool nodeHasReachableIP(const data::Node* node) {
  if (node == nullptr) return false;
  if (common::netip::ParseAddr(node->ipv4()).Ok()) return true;
  return node->has_ipv6() && common::netip::ParseAddr(node->ipv6()).Ok();
}

// Nodes that start a leg are entries too, even if they are not in edges. They are keyed by their
// own id, not by the name in the row.
NodeMap routeEntryNodes(const NodeMap& all, const NodeMap& edges, const RouteTable& table) {
  NodeMap out;
  for (const auto& [id, node] : edges)
    if (nodeHasReachableIP(node.get())) out[id] = node;
  auto aliases = nodeAliasMap(&all);
  for (const auto& r : table) {
    if (!r || r->edge_id().empty()) continue;
    auto it = all.find(resolveAlias(aliases, r->edge_id()));
    if (it != all.end() && nodeHasReachableIP(it->second.get())) out[it->first] = it->second;
  }
  return out;
}

std::string routeDebugLabel(std::string_view id, const NodeLookup& lookup) {
  if (id.empty()) return "?";
  auto node = lookup ? lookup(id) : nullptr;
  if (!node) return std::string(id);
  if (!node->ipv4().empty()) return node->ipv4();
  if (node->has_ipv6() && !node->ipv6().empty()) return node->ipv6();
  return std::string(id);
}

std::string formatServerRoute(const data::Route* route, std::string_view from, std::string_view to) {
  if (route == nullptr) return {};
  std::string transports;
  // Joins the names with commas: udp and icmp give "[udp,icmp]", none gives "[-]".
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!transports.empty()) transports += ",";
    transports += name;
  };
  add(route->udp(), "udp");
  add(route->tcp(), "tcp");
  add(route->icmp(), "icmp");
  if (transports.empty()) transports = "-";
  std::string loss;
  if (route->packet_loss() != 0) loss = " loss=" + std::to_string(route->packet_loss()) + "%";
  return std::string(from) + " -> " + std::string(to) + " " + data::IPVersion_Name(route->ip_version()) +
         " avg=" + std::to_string(route->avg_latency()) + "ms" + loss + " [" + transports + "]";
}

void debugLogServerRoutes(const RouteTable& table, const NodeLookup& lookup,
                          const std::function<void(const std::string&)>& trace) {
  if (!trace) return;
  if (table.empty()) {
    trace("server routes: none");
    return;
  }
  int written = 0;
  for (const auto& r : table) {
    // Fully lost legs are not written but still count in the total: three rows with one at 100%
    // loss end as "3 legs (2 reachable)".
    if (!r || r->packet_loss() >= 100) continue;
    trace(formatServerRoute(r.get(), routeDebugLabel(r->edge_id(), lookup), routeDebugLabel(r->node_id(), lookup)));
    written++;
  }
  trace("server routes: " + std::to_string(table.size()) + " legs (" + std::to_string(written) + " reachable)");
}

}  // namespace velkor::coordinator
