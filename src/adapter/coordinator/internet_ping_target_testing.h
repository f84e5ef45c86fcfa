// A InternetPingTarget that does nothing, for tests of the coordinator's
// users: getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/internet_ping_target.h"

namespace velkor::adapter::testing {

class NoopInternetPingTarget : public InternetPingTarget {
 public:
  Ref<data::Latency> GetLatency() override { return {}; }
  std::string InternetPingTargetID() override { return {}; }
  void SetInternetPingTarget(std::string) override {}
};

}  // namespace velkor::adapter::testing
