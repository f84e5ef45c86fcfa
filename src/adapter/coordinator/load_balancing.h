// The load balance of direct connections across interfaces as the shell and
// the start-up settings meet it: the pool, the metered interfaces, the
// user's weights and each interface's share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "adapter/views.h"

namespace velkor::adapter {

class LoadBalancing {
 public:
  virtual ~LoadBalancing() = default;
  virtual std::vector<LoadBalanceShare> LoadBalanceShares(std::vector<std::string> interfaces) = 0;
  virtual void SetLoadBalancePool(std::vector<std::string> interfaces) = 0;
  virtual void SetMeteredInterfaces(std::vector<std::string> interfaces) = 0;
  virtual void SetLoadBalanceWeights(std::map<std::string, uint32_t> weights) = 0;
};

}  // namespace velkor::adapter
