// A LoadBalancing that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/load_balancing.h"

namespace velkor::adapter::testing {

class NoopLoadBalancing : public LoadBalancing {
 public:
  std::vector<LoadBalanceShare> LoadBalanceShares(std::vector<std::string>) override { return {}; }
  void SetLoadBalancePool(std::vector<std::string>) override {}
  void SetMeteredInterfaces(std::vector<std::string>) override {}
  void SetLoadBalanceWeights(std::map<std::string, uint32_t>) override {}
};

}  // namespace velkor::adapter::testing
