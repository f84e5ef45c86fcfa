// The capture's traffic reports: into the overview chart's rings and the
// load balance's download peaks.
#pragma once

#include "adapter/coordinator/traffic_reporter.h"
#include "runtime/clock.h"

namespace velkor::coordinator {

namespace charts {
class OverviewStats;
}
namespace legs {
class LoadBalancer;
}

class TrafficReports : public adapter::TrafficReporter {
 public:
  TrafficReports(runtime::Clock& clock, charts::OverviewStats& overview, legs::LoadBalancer& load_balance)
      : clock_(clock), overview_(overview), load_balance_(load_balance) {}

  void ReportNetworkTraffic(adapter::NetworkTraffic traffic) override;

 private:
  runtime::Clock& clock_;
  charts::OverviewStats& overview_;
  legs::LoadBalancer& load_balance_;
};

}  // namespace velkor::coordinator
