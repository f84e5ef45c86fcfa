// What the capture reports of the traffic it sees: each interface's bytes
// since the last report.
#pragma once

#include "adapter/views.h"

namespace velkor::adapter {

class TrafficReporter {
 public:
  virtual ~TrafficReporter() = default;
  virtual void ReportNetworkTraffic(adapter::NetworkTraffic traffic) = 0;
};

}  // namespace velkor::adapter
