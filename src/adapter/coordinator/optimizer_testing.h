// A Optimizer that does nothing, for tests of the coordinator's users: getters
// return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/optimizer.h"

namespace velkor::adapter::testing {

// Answers every route question with a constant and holds no routes, so a lookup by GetRelayRoute
// gives a null Ref and RelayRouteStoreTag gives the same empty tag for all inputs.
// AutoFixProfileLagOn does not move the replan generations, which stay at 0.
class NoopOptimizer : public Optimizer {
 public:
  Ref<data::RelayRoute> GetRelayRoute(std::string_view, const Socksaddr&, std::string_view) override { return {}; }
  RelayRouteMap GetRelayRoutes() override { return {}; }
  std::string RelayRouteStoreTag(std::string_view, const Socksaddr&, std::string_view) override { return {}; }
  // An empty list, not the input unchanged: code that ranks two routes and takes the first must
  // cope with none.
  RefList<data::NodeRoute> RankRoutesForInterface(std::string_view, RefList<data::NodeRoute>) override { return {}; }
  RefList<data::NodeRoute> DomesticRoutesOn(std::string_view, RefList<data::NodeRoute>, Ref<data::ProfileState>,
                                            const Socksaddr&) override {
    return {};
  }
  RefList<data::NodeRoute> FilterDomesticRoutes(RefList<data::NodeRoute>, Ref<data::ProfileState>,
                                                const Socksaddr&) override {
    return {};
  }
  // The one answer here that differs from its type's empty value; returning {} would mean false
  // and forbid local routes.
  bool AllowLocalRoutes(Ref<data::ProfileState>) override { return true; }
  void AutoFixProfileLagOn(std::string_view, std::vector<std::string>) override {}
  uint64_t ProfileReplanGeneration(std::string_view) override { return {}; }
  uint64_t ProfileReplanGenerationOn(std::string_view, std::string_view) override { return {}; }
};

}  // namespace velkor::adapter::testing
