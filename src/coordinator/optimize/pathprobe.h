// Measuring one leg of the path pings view now: a client leg (the user's
// interface, or the default route, to an entry server) or a server leg
// checked end to end as a two-hop chain. Every result is cached under its
// leg key.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "coordinator/optimize/pathpings.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/serverlegs.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

class NodeRouteStore;

inline constexpr runtime::Duration kUserEdgeProbeTimeout = std::chrono::seconds(8);
inline constexpr runtime::Duration kEdgeChainProbeTimeout = std::chrono::seconds(5);

struct PathProbeHooks {
  runtime::Context ctx;  // the coordinator's
  runtime::Clock* clock = nullptr;
  NodeMap nodes;
  std::function<bool(std::string_view from, std::string_view to)> has_server_leg;
  // The user's request (accuracy, protocol, IP choice) for a specific run.
  std::function<data::OptimizeRequest()> request;
  std::function<RoutePtr(const runtime::Context&, const data::OptimizeRequest&, const data::Node&)> optimize_route;
  std::function<RoutePtr(const runtime::Context&, const data::OptimizeRequest&, const data::Node&,
                         std::string_view iface)>
      optimize_route_on;
  std::function<RoutePtr(const runtime::Context&, const data::NodeRoute* chain, std::string_view transport, int count,
                         std::string_view iface)>
      verify_chain;
  NodeRouteStore* routes = nullptr;  // a probe without interface replaces the node's entry route
  PathPingCache* cache = nullptr;
};

Result<PathPingRow> probeUserEdge(const PathProbeHooks& h, const std::string& entry_id, const std::string& iface);
Result<PathPingRow> probeEdgeChain(const PathProbeHooks& h, const std::string& kind, const std::string& from_id,
                                   const std::string& to_id);
// The checked request, then one of the two probes.
Result<PathPingRow> probePath(const PathProbeHooks& h, std::string_view kind, std::string_view from_id,
                              std::string_view to_id);

}  // namespace velkor::coordinator
