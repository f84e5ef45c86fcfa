// The relay choice of a connection: which relay node carries a relayed
// connection (FindBestNode, NextRelay), which one carries a name lookup
// (FindBestNodeForDNS), the node filters they share, the choice near the
// destination and the geographic helpers. Stateless apart from the decoded
// node group filters (one per stored group record) and the once-a-minute
// gate of the stale-rule warning; it reads the coordinator's stores
// through RelayChoiceSources and reaches the observation and route code
// through RelayChoiceHooks, whose empty members pass candidates and routes
// through unchanged. Runs on the routing task of each connection, many at
// once, and never waits on the network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/inbound.h"
#include "common/logger/logger.h"
#include "coordinator/dnsrelay.h"
#include "coordinator/nodegroups.h"
#include "coordinator/optimize/candidates.h"
#include "coordinator/relayroutes.h"
#include "coordinator/trackers/rejects.h"
#include "data/fwd.h"
#include "data/names.h"
#include "runtime/clock.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace velkor::geoip {
class Reader;
}

namespace velkor::coordinator {

using NodeList = std::vector<adapter::Ref<data::Node>>;
using common::metadata::Socksaddr;

// Name lookups never go through relays of this country.
inline constexpr std::string_view kDNSAvoidedCountry = "IR";
inline constexpr double kNearDestinationKm = 250;
inline constexpr runtime::Duration kRelayRefreshLimit = std::chrono::seconds(2);
inline constexpr runtime::Duration kStaleRuleWarnGap = std::chrono::minutes(1);
inline constexpr size_t kCandidateRoom = 64;

// Plain helpers.

// Regional, country or city mode, or node mode with a node id.
bool inSelectionMode(const data::ProfileState* state);
// "4" for IPv4 destinations and names, else "6"; the word "ipv4"/"ipv6".
std::string_view familyLetter(const Socksaddr& destination);
std::string_view familyWord(const Socksaddr& destination);
// The enumerator name of a routing mode ("ROUTING_MODE_CITY"), the number
// for values without one.
std::string routingModeName(int mode);
// mode=%d countries=%q cities=%q regions=%q node_id=%q; "mode=nil".
std::string profileSelectionLog(const data::ProfileState* state);
// The first non-empty list of cities, countries, regions joined by ", ".
std::string profileSelectionLabel(const data::ProfileState* state);
// The language's name, else "en", else the smallest language's, else "".
std::string localizedProfileName(const data::Profile* profile, std::string_view language);
// Equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);
bool listHit(const std::vector<std::string>& list, std::string_view value, bool fold);
bool listHit(const google::protobuf::RepeatedPtrField<std::string>& list, std::string_view value, bool fold);
bool geoHit(const google::protobuf::RepeatedPtrField<data::GeoZone>& zones, double latitude, double longitude);

// The name without a final run of exactly two ASCII digits.
std::string_view nodeNameKey(std::string_view name);
bool profileFlagsAllowNode(const data::Node* node, const data::Profile* profile);
bool matchesProfileFlags(const data::Node* node, const data::Profile* profile);
bool matchesNodeFilter(const data::Node* node, const data::NodeFilter* filter);
bool nodeMatchesProfileSelection(const data::Node* node, const data::ProfileState* state);
std::string nodeLocalizedCityKey(const data::Node* node);
bool citySelectionMatchesNode(std::string_view selected, const data::Node* node);

// "%dms" of the best path, "-" without one.
std::string relayRouteLatencyLabel(const data::RelayRoute* route);
// The hops' addresses joined with "->"; empty without hops.
std::string relayRoutePathLabel(const data::NodeRoute* path);
// A name lookup's network: "udp" when empty, else in lower case.
std::string DNSNetwork(std::string_view network);
// Not at 0,0.
bool HasLocation(const data::Node& n);

NodeList filterNodesNearDestination(const NodeList& nodes, double latitude, double longitude);
NodeList relaysByDistance(const NodeList& nodes, double latitude, double longitude);

using RelayMeasure = std::function<std::optional<BestPath>(const data::Node& node)>;
using RelayRefresh = std::function<void(const data::Node& node)>;
struct NearChoice {
  adapter::Ref<data::Node> node;
  std::string reason;
};
NearChoice chooseRelayNearDestination(const NodeList& near, const NodeList& all, const RelayMeasure& measure,
                                      const RelayRefresh& refresh);

struct ClientGeo {
  std::string country;
  bool found = false;
  double latitude = 0, longitude = 0;
};
ClientGeo clientGeo(geoip::Reader* reader, const data::ClientInfo* info);

// The position of an address, known only when the reader has a record for
// it whose coordinates are not both 0.
struct AddrGeo {
  bool known = false;
  std::string country;
  double latitude = 0, longitude = 0;
};
AddrGeo addrGeo(geoip::Reader* reader, const common::netip::Addr& address);

// What the choice reads of the coordinator.
struct RelayChoiceSources {
  runtime::Clock* clock = nullptr;  // the system clock when null
  std::shared_ptr<common::logger::Logger> logger;
  // Every catalogue node (the walk order decides ties).
  std::function<NodeList()> nodes;
  std::function<adapter::Ref<data::Node>(std::string_view id)> node;
  std::function<adapter::Ref<data::NodeGroup>(std::string_view id)> node_group;
  std::function<adapter::Ref<data::ProfileState>(std::string_view profile_id)> profile_state;
  std::function<adapter::Ref<data::TitleState>(std::string_view title_id)> title_state;
  std::function<std::pair<adapter::Ref<data::Profile>, adapter::Ref<data::Title>>(std::string_view tag)>
      find_profile_by_rule_tag;
  std::function<adapter::Ref<data::ServerVersion>()> server_version;
  std::function<adapter::Ref<data::ClientInfo>()> client_info;
  // The router's IP-to-country reader; null without a router or reader.
  std::function<std::shared_ptr<geoip::Reader>()> country_reader;
  // Whether the coordinator has a router (the refresh near the server).
  std::function<bool()> has_router;
  const RelayRouteStore* relay_routes = nullptr;
};

// The parts of the choice other code owns. Empty members: routes and
// candidates pass unchanged, nothing is held, checked, remembered or
// re-measured, warnings are written each time.
struct RelayChoiceHooks {
  std::function<adapter::Ref<data::RelayRoute>(adapter::Ref<data::RelayRoute> route, const data::ProfileState* state,
                                               const Socksaddr& destination)>
      domestic_route_policy;
  std::function<bool(std::string_view route_tag)> relay_route_unavailable;
  std::function<NodeList(NodeList candidates, const Socksaddr& destination, const std::string& network,
                         const adapter::Ref<data::ProfileState>& state)>
      keep_relays_on_the_way;
  // Relays of the selection when the normal filter found none; the relaxed
  // selection filter when empty.
  std::function<NodeList(const Socksaddr& destination, const std::string& network,
                         const adapter::Ref<data::ProfileState>& state, const adapter::Ref<data::Profile>& profile)>
      recover_selection_relays;
  std::function<NodeList(NodeList candidates, const std::string& network,
                         const adapter::Ref<data::ProfileState>& state, const Socksaddr& destination)>
      direct_relays_first;
  std::function<adapter::Ref<data::Node>(const std::string& profile_id, const Socksaddr& destination,
                                         const std::string& network, const NodeList& candidates,
                                         adapter::Ref<data::Node> chosen, const adapter::Ref<data::ProfileState>& state)>
      keep_recent_relay;
  std::function<bool(const adapter::InboundContext& metadata)> hold_rejected;
  // One line per key per 10 s.
  std::function<void(const std::string& key, std::string line)> warn_limited;
  // One line per key per minute; the choice's own gate when empty.
  std::function<void(const std::string& key, std::string line)> log_once_per_minute;
  std::function<void(const std::string& node_id, const Socksaddr& destination, const std::string& network,
                     const adapter::Ref<data::RelayRoute>& route)>
      verify_relay_chain;
  // A background re-measurement of the relay's routes (never waited for).
  std::function<void(const std::string& relay_id, runtime::Duration limit, bool force)> refresh_relay_route;
  std::function<void(const adapter::InboundContext& metadata, const NodeList& candidates,
                     const adapter::Ref<data::Node>& chosen)>
      log_skipped_near_relays;
  std::function<void(const adapter::InboundContext& metadata, const NodeList& candidates,
                     const adapter::Ref<data::Node>& chosen)>
      explain_relay_choice;
};

class RelayChooser {
 public:
  RelayChooser(RelayChoiceSources sources, RelayChoiceHooks hooks);

  void FindBestNode(adapter::InboundContext& metadata);
  bool NextRelay(adapter::InboundContext& metadata);
  void FindBestNodeForDNS(adapter::InboundContext& metadata);

  NodeList FilterNodes(const Socksaddr& destination, const std::string& network,
                       const adapter::Ref<data::ProfileState>& state, const adapter::Ref<data::Profile>& profile);
  NodeList filterNodesWith(const Socksaddr& destination, const std::string& network,
                           const adapter::Ref<data::ProfileState>& state, const adapter::Ref<data::Profile>& profile,
                           bool selection, bool relaxed);
  // The node groups and why a node is no relay for a profile.
  NodeGroupFilters& Groups() { return groups_; }

  adapter::Ref<data::Node> pickBestLatencyRelayNode(const NodeList& nodes, const std::string& network,
                                                    const data::ProfileState* state, const Socksaddr& destination);
  adapter::Ref<data::RelayRoute> relayRouteToStartOn(const std::string& node_id,
                                                     const adapter::InboundContext& metadata,
                                                     const data::ProfileState* state);
  adapter::Ref<data::Node> pickBestRelayNearDestination(const NodeList& nodes, const std::string& network,
                                                        const data::ProfileState* state,
                                                        const Socksaddr& destination);
  struct Cluster {
    NodeList country, near;
  };
  Cluster destinationRelayCluster(const NodeList& nodes, const Socksaddr& destination);

  NodeList anyRelayPool(const Socksaddr& destination, std::string_view network);
  bool hasRelayRoute(const data::Node* node, const Socksaddr& destination, std::string_view network);
  NodeList filterNodesWithRelayRoute(const NodeList& nodes, std::string_view network, const Socksaddr& destination);

  // GetRelayRoute through the domestic route policy.
  adapter::Ref<data::RelayRoute> policyRoute(const data::Node& node, const Socksaddr& destination,
                                             std::string_view network, const data::ProfileState* state);
  // The nodes outside the user's country (letter case ignored); all of
  // them when none would remain or the country is not known.
  NodeList relaysOutsideUserCountry(const NodeList& nodes);

  // The usable stored route of a relay (GetRelayRoute), by id or with the
  // node's record at hand.
  adapter::Ref<data::RelayRoute> GetRelayRoute(std::string_view relay_id, const Socksaddr& destination,
                                               std::string_view network);
  adapter::Ref<data::RelayRoute> relayRouteOf(const data::Node& node, const Socksaddr& destination,
                                              std::string_view network);

 private:
  std::optional<BestPath> measure(const data::Node& node, const Socksaddr& destination, std::string_view network,
                                  const data::ProfileState* state);
  void refresh(const std::string& relay_id);
  NodeList withoutExcluded(NodeList nodes, const std::vector<std::string>& excluded);
  void complete(adapter::InboundContext& metadata, const adapter::Ref<data::Node>& node, const NodeList& candidates,
                bool selection);
  void log(common::logger::Level level, std::string text);
  void warnLimited(const std::string& key, std::string line);
  std::shared_ptr<geoip::Reader> reader();

  RelayChoiceSources sources_;
  RelayChoiceHooks hooks_;
  runtime::Clock& clock_;
  trackers::LogLimiter once_a_minute_;
  NodeGroupFilters groups_;
  DNSRelayChoice dns_;
};

}  // namespace velkor::coordinator
