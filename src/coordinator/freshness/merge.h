// How a relay's stored routes change when the relay is measured again: the
// number of paths a route keeps, whether the current first path must give
// way, the distinct best paths of a pool, the merge of a new measurement
// into the stored route and the replacement of one path. Every function
// returns new records; none changes what it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/optimize/candidates.h"
#include "data/fwd.h"

namespace velkor::coordinator::freshness {

using RelayRoutePtr = std::shared_ptr<const data::RelayRoute>;
using RelayRoutePatch = std::map<std::string, RelayRoutePtr>;
using PathPtr = std::shared_ptr<const data::NodeRoute>;

inline constexpr int kMaxRouteSlots = 4;
// The first path gives way at this loss (percent) or a score of 1 to this.
inline constexpr float kStableLossLimit = 8;
inline constexpr int32_t kStableScoreFloor = 44;
inline constexpr float kStableGainMs = 10;
inline constexpr double kStableGainShare = 0.05;
inline constexpr float kStableLossSlack = 1;

// What one live connection of a relay asks of its route.
struct ConnectionSlots {
  bool has_state = false;        // no profile state: the connection adds nothing
  bool uses_route_cap = false;   // route_connections set, or keep-connected without multipath
  uint32_t route_cap = 0;        // the effective route cap then
  std::optional<uint32_t> tcp;   // tcp_connections
  std::optional<uint32_t> udp;   // udp_connections
  std::vector<uint32_t> iface_routes;  // per effective interface: its TCP plus UDP route count
};
// The paths one connection asks for (at least 1), or none without a state.
std::optional<uint32_t> connectionRouteSlots(const ConnectionSlots& c);
// 1 to 4: the largest of 1 and every connection's count.
int desiredRouteSlots(const std::vector<ConnectionSlots>& connections);

// Whether the current first path must give way to the candidates.
bool shouldReplaceStableRoute(const data::NodeRoute* current, const PathList& candidates);
// At most n paths of distinct, non-empty keys, best ranked first.
PathList selectUniqueRoutesByScore(const PathList& paths, int n);
// The paths of a route as separate records (absent entries kept as null).
PathList pathsOf(const data::RelayRoute& route);
// A copy of the route whose paths are the given ones.
RelayRoutePtr withPaths(const data::RelayRoute& route, const PathList& paths);

// Whether a stored first path is known dead: its entry was measured lately
// and gave no answer. Empty: never.
using StableEntryDead = std::function<bool(const data::NodeRoute& path)>;
// The route to store after a new measurement (absent when both are).
RelayRoutePtr mergeRelayRouteUpdate(const RelayRoutePtr& stored, const RelayRoutePtr& update, int slots,
                                    const StableEntryDead& entry_dead = {});
// Both absent, or the same path keys in the same order.
bool relayRoutesEquivalent(const data::RelayRoute* a, const data::RelayRoute* b);
// A copy with the path at pos replaced; none when that is not a change to
// a path of its own key.
RelayRoutePtr replaceRouteAtIndex(const RelayRoutePtr& route, int pos, const std::shared_ptr<const data::NodeRoute>& path);

// The relay id of a stored route: its tag when set, else the key without
// its ending.
std::string relayIDOfStored(std::string_view key, const data::RelayRoute* route);
// Entries by relay id; absent routes left out.
std::map<std::string, RelayRoutePatch> groupRelayRoutesByNodeID(const RelayRoutePatch& routes);
// The entry a route watched under the bare relay id ends on: the first of
// the relay's four store keys the patch holds, else any entry.
std::pair<std::string, RelayRoutePtr> representativeRoute(std::string_view relay_id, const RelayRoutePatch& patch);
// The store key of a connection's route: relay + "-ipv4-"/"-ipv6-" + network.
std::string connectionStoreKey(std::string_view relay_id, bool ipv6_destination, std::string_view network);

}  // namespace velkor::coordinator::freshness
