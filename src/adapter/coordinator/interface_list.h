// The interfaces the probe found as the local proxy and the shell's network
// page meet them: the verified list, the default interface and its
// fallback, a new probe, the traffic takeover and the user's adapter order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapter/views.h"
#include "common/control/interface.h"

namespace velkor::adapter {

class InterfaceList {
 public:
  virtual ~InterfaceList() = default;
  virtual std::vector<common::control::Interface> GetAvailableInterfaces() = 0;
  virtual std::optional<common::control::Interface> GetDefaultInterface() = 0;
  virtual bool HasProbedInternet() = 0;
  virtual void FindAvailableInterfaces() = 0;
  virtual adapter::DefaultInterfaceFallback DefaultInterfaceFallback() = 0;
  virtual adapter::TrafficTakeover TrafficTakeover() = 0;
  virtual void SetAdapterOrder(std::vector<std::string> names) = 0;
};

}  // namespace velkor::adapter
