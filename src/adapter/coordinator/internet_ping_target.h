// The internet ping's target as the shell's settings meet it, and the
// latency record it once kept.
#pragma once

#include <string>

#include "adapter/coordinator/refs.h"

namespace velkor::adapter {

class InternetPingTarget {
 public:
  virtual ~InternetPingTarget() = default;
  virtual Ref<data::Latency> GetLatency() = 0;
  virtual std::string InternetPingTargetID() = 0;
  virtual void SetInternetPingTarget(std::string target_id) = 0;
};

}  // namespace velkor::adapter
