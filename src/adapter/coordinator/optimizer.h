// The relay routes as the tunnel plans its legs over them: the stored routes
// and their keys, the ranking and domestic trims of a route list, and the
// lag fix's replan generations the sessions follow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator/refs.h"
#include "adapter/inbound.h"

namespace velkor::adapter {

// Relay routes keyed by relay route tag (relay id, "-ipv4-"/"-ipv6-", "udp"/"tcp").
using RelayRouteMap = RefMap<data::RelayRoute>;

class Optimizer {
 public:
  virtual ~Optimizer() = default;
  virtual Ref<data::RelayRoute> GetRelayRoute(std::string_view relay_id, const Socksaddr& destination,
                                              std::string_view transport) = 0;
  virtual RelayRouteMap GetRelayRoutes() = 0;
  virtual std::string RelayRouteStoreTag(std::string_view relay_id, const Socksaddr& destination,
                                         std::string_view transport) = 0;
  virtual RefList<data::NodeRoute> RankRoutesForInterface(std::string_view iface, RefList<data::NodeRoute> routes) = 0;
  virtual RefList<data::NodeRoute> DomesticRoutesOn(std::string_view iface, RefList<data::NodeRoute> routes,
                                                    Ref<data::ProfileState> state, const Socksaddr& destination) = 0;
  virtual RefList<data::NodeRoute> FilterDomesticRoutes(RefList<data::NodeRoute> routes, Ref<data::ProfileState> state,
                                                        const Socksaddr& destination) = 0;
  virtual bool AllowLocalRoutes(Ref<data::ProfileState> state) = 0;
  virtual void AutoFixProfileLagOn(std::string_view profile_id, std::vector<std::string> interfaces) = 0;
  virtual uint64_t ProfileReplanGeneration(std::string_view profile_id) = 0;
  virtual uint64_t ProfileReplanGenerationOn(std::string_view profile_id, std::string_view iface) = 0;
};

}  // namespace velkor::adapter
