/*
 * Answers route queries from the observer and passes commands to the publisher and the lag fix;
 * only the observer is a pointer, so only the two queries test for its absence.
 */
#include "coordinator/roles/route_monitoring.h"

#include "coordinator/lagfix/lagfix.h"
#include "coordinator/observer/observer.h"
#include "coordinator/optimize/probepublish.h"

namespace velkor::coordinator::roles {

std::vector<adapter::RouteProbeEvent> RouteMonitoring::GetLatestRouteProbes() {
  return p_.observer ? p_.observer->Reports().LatestRouteProbes() : std::vector<adapter::RouteProbeEvent>{};
}

adapter::RouteMonitoringStatus RouteMonitoring::GetRouteMonitoringData() {
  if (p_.observer) return p_.observer->Reports().GetMonitoringData();
  // With no observer the status carries just the wall-clock time; its other fields keep their
  // defaults.
  adapter::RouteMonitoringStatus status;
  status.Timestamp.time = p_.clock.Wall();
  return status;
}

void RouteMonitoring::ForceProbeRelay(std::string_view relay_id) { p_.publisher.ForceProbeRelay(relay_id); }

void RouteMonitoring::FixProfileLag(std::string_view profile_id) { p_.lag_fix.FixProfileLag(profile_id); }

}  // namespace velkor::coordinator::roles
