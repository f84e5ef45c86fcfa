/*
 * Passes each traffic report to two consumers in turn: the overview gets it stamped in wall-clock
 * milliseconds since the epoch, the load balancer with the clock's Now().
 */
#include "coordinator/roles/trafficreports.h"

#include <chrono>

#include "coordinator/charts/overview.h"
#include "coordinator/legs/loadbalance.h"

namespace velkor::coordinator {

void TrafficReports::ReportNetworkTraffic(adapter::NetworkTraffic traffic) {
  overview_.AddTraffic(traffic.Interfaces, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               clock_.Wall().time_since_epoch()).count());
  load_balance_.observeLoadBalanceTraffic(traffic.Interfaces, clock_.Now());
}

}  // namespace velkor::coordinator
