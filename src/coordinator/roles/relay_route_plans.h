// The tunnel's side of the relay routes: the stored routes and their keys
// (the relay route store, the relay choice and the node store), the ranking
// of the leg planner, the domestic trims of the route policy and the lag
// fix's replan generations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator/optimizer.h"

namespace velkor::coordinator {
class Catalog;
class RelayChooser;
class RelayRouteStore;
class RoutePolicy;
namespace legs {
class LegPlanner;
}
namespace lagfix {
class LagFix;
}

namespace roles {

class RelayRoutePlans : public adapter::Optimizer {
 public:
  struct Parts {
    RelayRouteStore& relay_routes;
    RelayChooser& chooser;
    Catalog& catalog;
    RoutePolicy& policy;
    legs::LegPlanner& legs;
    lagfix::LagFix& lag_fix;
  };
  explicit RelayRoutePlans(Parts parts) : p_(parts) {}

  adapter::Ref<data::RelayRoute> GetRelayRoute(std::string_view relay_id, const adapter::Socksaddr& destination,
                                               std::string_view transport) override;
  adapter::RelayRouteMap GetRelayRoutes() override;
  // The relay route key of a destination, over the relay route store and
  // the node store.
  std::string RelayRouteStoreTag(std::string_view relay_id, const adapter::Socksaddr& destination,
                                 std::string_view transport) override;
  adapter::RefList<data::NodeRoute> RankRoutesForInterface(std::string_view iface,
                                                           adapter::RefList<data::NodeRoute> routes) override;
  adapter::RefList<data::NodeRoute> DomesticRoutesOn(std::string_view iface, adapter::RefList<data::NodeRoute> routes,
                                                     adapter::Ref<data::ProfileState> state,
                                                     const adapter::Socksaddr& destination) override;
  adapter::RefList<data::NodeRoute> FilterDomesticRoutes(adapter::RefList<data::NodeRoute> routes,
                                                         adapter::Ref<data::ProfileState> state,
                                                         const adapter::Socksaddr& destination) override;
  bool AllowLocalRoutes(adapter::Ref<data::ProfileState> state) override;
  void AutoFixProfileLagOn(std::string_view profile_id, std::vector<std::string> interfaces) override;
  uint64_t ProfileReplanGeneration(std::string_view profile_id) override;
  uint64_t ProfileReplanGenerationOn(std::string_view profile_id, std::string_view iface) override;

 private:
  Parts p_;
};

}  // namespace roles
}  // namespace velkor::coordinator
