// The building blocks of a relay's candidate paths: the search for server
// paths of one or two legs from an entry server to the relay (under the
// chain heading), the candidate records of the direct path and of a path
// through servers, the one ordering by score, the reordering for distinct
// first hops, and the chain failure counts that let a relay keep its
// previous paths through two failed rounds. Everything but the failure
// counts works on what it is given and returns new records.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/optimize/serverlegs.h"
#include "data/fwd.h"

namespace velkor::coordinator {

inline constexpr double kEarthRadiusKm = 6371;
// Great-circle kilometres between two positions in degrees.
double haversineDistance(double lat1, double lon1, double lat2, double lon2);

// The node's country, trimmed, equals the code ignoring ASCII case; never
// for an empty code.
bool nodeCountryMatches(const data::Node* node, std::string_view code);

// Chains of servers may only head away from the user and, once out of the
// home country, not come back into it.
struct ChainHeading {
  bool user_known = false;
  double user_lat = 0, user_lon = 0;
  std::string home_country;  // empty: none

  // chain: the user's side first.
  bool allows(const std::vector<const data::Node*>& chain, const data::Node* next) const;
};

using LegRef = std::shared_ptr<const data::Route>;
using PathRef = std::shared_ptr<const data::NodeRoute>;
using PathList = std::vector<PathRef>;

struct relayServerPath {
  std::string entryID;
  std::vector<LegRef> legs;  // entry to relay
};

// Legs joined as edge_id + ">" + node_id with ",".
std::string pathLegKey(const std::vector<LegRef>& legs);
// The usable legs out of one server, per next server the one with the
// lowest leg latency over the index's versions (the first on ties). The
// transport is not matched to the legs'.
std::map<std::string, LegRef> serverSuccessors(const RouteIndex& index, std::string_view node_id,
                                               std::string_view transport);
// Server paths of at most max_legs legs from each entry (other than the
// relay) to the relay, through edge or relay servers the heading allows;
// each path once per entry and leg key.
std::vector<relayServerPath> enumerateRelayServerPaths(std::string_view relay_id, int max_legs,
                                                       std::string_view transport, const RouteIndex& index,
                                                       const NodeMap& entries, const NodeMap& edges,
                                                       const NodeMap& all, const ChainHeading& heading);

// The one-hop path to the relay from the client's entry measurement; null
// when the measurement is unusable.
std::shared_ptr<data::NodeRoute> buildDirectRelayRoute(const data::Node* relay, std::string_view relay_addr,
                                                       const data::NodeRoute* entry, std::string_view transport);
// The path through the entry server and the legs: latencies summed, losses
// combined as survival factors; null when any part is unusable or a hop
// has no address.
std::shared_ptr<data::NodeRoute> buildMultiHopRelayRoute(const NodeMap& all, const data::Node* entry_node,
                                                         const data::NodeRoute* entry, int ip_version,
                                                         const data::Node* relay, std::string_view relay_addr,
                                                         const std::vector<LegRef>& legs,
                                                         std::string_view transport);

// Usable first, then existing before none, then the higher score, then
// the lower rank latency. A strict weak order (NaN ranks last).
bool routeBeforeByScore(const data::NodeRoute* a, const data::NodeRoute* b);
void sortRoutesByScore(PathList& routes);
// Routes with distinct first hops first, then the rest, path keys once,
// at most n; the list unchanged for n below 1.
PathList diversifyRoutesByFirstHop(const PathList& routes, int n);

// Consecutive failed rounds per key: the first two are tolerated (true),
// the third counts (false) and starts the count afresh.
class chainFailures {
 public:
  bool fail(const std::string& key);
  void pass(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, int> count_;  // under mu_
};

// Per relay node id (a store key without "-ipv4"/"-ipv6") the lowest
// average of its answered routes; nodes without the relay flag left out.
std::map<std::string, float> relayProbePings(const std::map<std::string, PathRef>& node_routes,
                                             const std::function<std::shared_ptr<const data::Node>(std::string_view id)>& node);

// Path key to each usable stored path; empty for none.
std::map<std::string, PathRef> usablePathsByKey(const data::RelayRoute* route);

}  // namespace velkor::coordinator
