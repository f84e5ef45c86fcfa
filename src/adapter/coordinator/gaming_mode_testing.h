// A GamingMode that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/gaming_mode.h"

namespace velkor::adapter::testing {

class NoopGamingMode : public GamingMode {
 public:
  bool GamingPriority() override { return {}; }
  void SetGamingPriority(bool) override {}
  bool Gaming() override { return {}; }
};

}  // namespace velkor::adapter::testing
