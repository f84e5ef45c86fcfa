// A AppTrafficRules that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/app_traffic_rules.h"

namespace velkor::adapter::testing {

class NoopAppTrafficRules : public AppTrafficRules {
 public:
  void SetAppLimits(std::vector<AppLimitRule>) override {}
  void SetAppRoutes(std::vector<AppRouteRule>) override {}
  void SetAppTunnels(std::vector<AppTunnelRule>) override {}
  std::optional<AppTrafficSnapshot> SetAppTrafficWatch(std::string_view, bool) override { return {}; }
  std::vector<TrafficConnection> SetAllTrafficWatch(std::string_view, bool) override { return {}; }
};

}  // namespace velkor::adapter::testing
