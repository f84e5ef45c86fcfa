// The watched routes as the route monitor and the shell see them: the
// monitoring figures and the latest probes, a forced probe of one relay and
// the user's lag fix of a profile.
#pragma once

#include <string_view>
#include <vector>

#include "adapter/charts.h"

namespace velkor::adapter {

class RouteMonitor {
 public:
  virtual ~RouteMonitor() = default;
  virtual std::vector<RouteProbeEvent> GetLatestRouteProbes() = 0;
  virtual RouteMonitoringStatus GetRouteMonitoringData() = 0;
  virtual void ForceProbeRelay(std::string_view relay_id) = 0;
  virtual void FixProfileLag(std::string_view profile_id) = 0;
};

}  // namespace velkor::adapter
