// Views of the server route table (one Route per leg the relay servers
// measured between themselves, from edge_id to node_id, each named by node
// id or by an address): address aliases, the best leg per destination and
// source, the servers where a path may enter, and the trace listing.
// Nothing is kept between calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "data/fwd.h"

namespace velkor::coordinator {

using NodeMap = std::map<std::string, std::shared_ptr<const data::Node>>;
using RouteTable = std::vector<std::shared_ptr<const data::Route>>;
// IP version -> destination node id -> source node id -> best leg.
using RouteIndex = std::map<int, std::map<std::string, std::map<std::string, std::shared_ptr<const data::Route>>>>;

// min_latency when non-zero, else avg_latency.
uint32_t legLatency(const data::Route& route);
// Node id, ipv4 and ipv6 of every node to its id.
std::map<std::string, std::string> nodeAliasMap(const NodeMap* nodes);
std::set<std::string> routedNodeIDs(const RouteTable& table, const NodeMap* nodes);
// Versions 4 and 6 always present; a sibling on a destination's IPv4 that
// no leg names as destination gets the leg too.
RouteIndex buildRouteIndexByDestForNodes(const RouteTable& table, const NodeMap* nodes);
bool nodeHasReachableIP(const data::Node* node);
NodeMap routeEntryNodes(const NodeMap& all, const NodeMap& edges, const RouteTable& table);

using NodeLookup = std::function<std::shared_ptr<const data::Node>(std::string_view id)>;
std::string routeDebugLabel(std::string_view id, const NodeLookup& lookup);
std::string formatServerRoute(const data::Route* route, std::string_view from, std::string_view to);
void debugLogServerRoutes(const RouteTable& table, const NodeLookup& lookup,
                          const std::function<void(const std::string&)>& trace);

}  // namespace velkor::coordinator
