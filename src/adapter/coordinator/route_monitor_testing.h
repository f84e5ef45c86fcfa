// A RouteMonitor that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/route_monitor.h"

namespace velkor::adapter::testing {

class NoopRouteMonitor : public RouteMonitor {
 public:
  std::vector<RouteProbeEvent> GetLatestRouteProbes() override { return {}; }
  RouteMonitoringStatus GetRouteMonitoringData() override { return {}; }
  void ForceProbeRelay(std::string_view) override {}
  void FixProfileLag(std::string_view) override {}
};

}  // namespace velkor::adapter::testing
