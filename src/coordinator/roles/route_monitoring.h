// The route monitor's and the shell's side of the watched routes: the route
// observer's figures and latest probes, a forced probe of a relay's live
// routes (the probe publisher's) and the lag fix.
#pragma once

#include <string_view>
#include <vector>

#include "adapter/coordinator/route_monitor.h"
#include "runtime/clock.h"

namespace velkor::coordinator {
class ProbePublisher;
namespace observer {
class RouteObserver;
}
namespace lagfix {
class LagFix;
}

namespace roles {

class RouteMonitoring : public adapter::RouteMonitor {
 public:
  struct Parts {
    runtime::Clock& clock;
    observer::RouteObserver* observer;  // none: nothing is watched
    ProbePublisher& publisher;
    lagfix::LagFix& lag_fix;
  };
  explicit RouteMonitoring(Parts parts) : p_(parts) {}

  std::vector<adapter::RouteProbeEvent> GetLatestRouteProbes() override;
  adapter::RouteMonitoringStatus GetRouteMonitoringData() override;
  void ForceProbeRelay(std::string_view relay_id) override;
  void FixProfileLag(std::string_view profile_id) override;

 private:
  Parts p_;
};

}  // namespace roles
}  // namespace velkor::coordinator
