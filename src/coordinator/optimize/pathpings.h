// Pieces of the path pings view: leg keys, endpoints, the measured cache,
// the client leg from the interface entry times, the row order, and the
// checks of a probe request.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/charts.h"
#include "coordinator/optimize/serverlegs.h"
#include "common/exceptions/error.h"
#include "data/fwd.h"

namespace velkor::coordinator {

using adapter::PathPingRow;

// "kind|from|to|version".
std::string pathPingLegKey(std::string_view kind, std::string_view from, std::string_view to, int version);
// Client leg: "user_edge|iface-or-user|entry|4".
std::string userEdgeLegKey(std::string_view iface, std::string_view entry_id);
// The "en" city name, else any city name, else the node's name.
std::string pathPingNodeCity(const data::Node& node);
void fillPathPingEndpoints(PathPingRow& row, const data::Node* from, const data::Node* to);
// lookup(iface, entry, version text, transport) → entry time in ms, 0 for none.
using EntryRTTLookup = std::function<float(std::string_view, std::string_view, std::string_view, std::string_view)>;
void applyIfaceEntryRTTToPathPing(PathPingRow* row, std::string_view iface, std::string_view entry_id,
                                  const EntryRTTLookup& lookup);
// Client legs, then server-to-edge, then server-to-relay legs; by names
// (ignoring case) and IP version within a kind.
void sortPathPingRows(std::vector<PathPingRow>& rows);

// A checked probe request: kind, source, destination trimmed; for
// "user_edge" a source of "user" becomes the empty interface name.
struct PathProbeRequest {
  std::string kind, from, to;
};
Result<PathProbeRequest> checkPathProbe(std::string_view kind, std::string_view from, std::string_view to);

class PathPingCache;

// What the listing reads: copies of the route table and the node store, the
// interface names (pathPingInterfaceNames), the stored entry route of a
// node (by bare id), the entry time cache and the measured cache.
struct PathPingSources {
  RouteTable table;
  NodeMap nodes;
  std::vector<std::string> iface_names;
  std::function<std::shared_ptr<const data::NodeRoute>(const std::string& node_id)> entry_route;
  EntryRTTLookup entry_rtt;
  const PathPingCache* cache = nullptr;
};
// Client legs per interface and entry server, then the server legs of the
// route table (with probed values over them), sorted.
std::vector<PathPingRow> listPathPingRows(const PathPingSources& src);

// Newest probe result per leg key, for as long as the coordinator lives.
class PathPingCache {
 public:
  std::optional<PathPingRow> load(const std::string& key) const;
  void store(const PathPingRow& row);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, PathPingRow> rows_;
};

}  // namespace velkor::coordinator
