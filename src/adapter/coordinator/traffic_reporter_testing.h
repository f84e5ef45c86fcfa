// A TrafficReporter that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/traffic_reporter.h"

namespace velkor::adapter::testing {

class NoopTrafficReporter : public TrafficReporter {
 public:
  void ReportNetworkTraffic(adapter::NetworkTraffic) override {}
};

}  // namespace velkor::adapter::testing
