// The two trims of a relay's paths: direct first (one hop, else one server
// in front of the relay, unless the profile allows multi-hop paths) and
// the domestic rule (paths entering through a server in the user's own
// country are removed unless local routes are allowed, when exactly one,
// the best, is kept first). Stateless; reads the coordinator's stores
// through RoutePolicySources and never changes a stored route: a changed
// result is a new record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator.h"
#include "common/metadata/addr.h"
#include "coordinator/optimize/candidates.h"
#include "data/fwd.h"

namespace velkor::geoip {
class Reader;
}

namespace velkor::coordinator {

// The home country when the client information names none and some node
// of the store is there.
inline constexpr std::string_view kFallbackHomeCountry = "IR";

struct RoutePolicySources {
  std::function<adapter::RefList<data::Node>()> nodes;  // the store's walk order
  std::function<adapter::Ref<data::ClientInfo>()> client_info;
  std::function<std::shared_ptr<geoip::Reader>()> country_reader;
  // The Country of the client information fetched over the interface.
  std::function<std::string(const std::string& iface)> interface_country;
  std::function<adapter::Ref<data::Profile>(std::string_view id)> profile;
  // The profile that holds this very state record (profileForState).
  std::function<adapter::Ref<data::Profile>(const adapter::Ref<data::ProfileState>& state)> profile_for_state;
  std::function<adapter::Ref<data::ClientSettings>()> client_settings;
  // interface + "|" + path key is a dead route pair.
  std::function<bool(const std::string& pair)> dead_pair;
  // The usable stored route of a relay for a destination and network.
  std::function<adapter::Ref<data::RelayRoute>(std::string_view relay_id, const common::metadata::Socksaddr& dest,
                                               std::string_view network)>
      relay_route;
  // Every stored relay route by key.
  std::function<adapter::RelayRouteMap()> relay_routes;
};

class RoutePolicy {
 public:
  using Paths = adapter::RefList<data::NodeRoute>;
  using Route = adapter::Ref<data::RelayRoute>;
  using State = adapter::Ref<data::ProfileState>;
  using Socksaddr = common::metadata::Socksaddr;

  explicit RoutePolicy(RoutePolicySources sources) : src_(std::move(sources)) {}

  bool AllowLocalRoutes(const State& state);
  bool profileAllowsMultihop(const State& state);
  Paths directFirstOn(std::string_view iface, const Paths& paths, const State& state);
  Route plainRelayRoute(const Route& route, const State& state);
  std::vector<adapter::Ref<data::Node>> directRelaysFirst(std::vector<adapter::Ref<data::Node>> relays,
                                                          std::string_view network, const State& state,
                                                          const Socksaddr& destination);

  std::string clientCountryCode();
  // The home country and whether there is one.
  std::pair<std::string, bool> clientDomesticGeo();
  std::string domesticCountryOn(std::string_view iface);
  bool hasNodesInCountry(std::string_view code);
  adapter::Ref<data::Node> findNodeByIP(std::string_view address);
  bool firstEdgeIsDomestic(const data::NodeRoute* path, std::string_view code);
  bool destinationSameCountryAsClient(const Socksaddr& destination, std::string_view code);

  PathRef bestDomesticRoute(const Paths& paths, std::string_view code);
  PathRef findDomesticRouteForRelay(std::string_view relay_tag, std::string_view code);
  Paths pinDomesticRoute(const Paths& paths, int limit);
  Route ensureSingleDomesticRoute(const Route& route, const Socksaddr& destination);
  Route domesticRoutePolicy(const Route& route, const State& state, const Socksaddr& destination);
  Route applyDomesticRoutePolicy(const Route& route, const State& state, const Socksaddr& destination);
  Paths domesticRoutesOn(std::string_view iface, const Paths& paths, const State& state,
                         const Socksaddr& destination);
  Paths DomesticRoutesOn(std::string_view iface, const Paths& paths, const State& state,
                         const Socksaddr& destination);
  Paths FilterDomesticRoutes(const Paths& paths, const State& state, const Socksaddr& destination);

 private:
  std::string countryOf(const common::netip::Addr& addr);
  RoutePolicySources src_;
};

// The route's paths as shared records (aliasing the route).
RoutePolicy::Paths routePaths(const adapter::Ref<data::RelayRoute>& route);
// A new record with the route's tag and addr and these paths.
adapter::Ref<data::RelayRoute> withPaths(const data::RelayRoute& route, const RoutePolicy::Paths& paths);

}  // namespace velkor::coordinator
