// A InterfaceList that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/interface_list.h"

namespace velkor::adapter::testing {

class NoopInterfaceList : public InterfaceList {
 public:
  std::vector<common::control::Interface> GetAvailableInterfaces() override { return {}; }
  std::optional<common::control::Interface> GetDefaultInterface() override { return {}; }
  bool HasProbedInternet() override { return {}; }
  void FindAvailableInterfaces() override {}
  adapter::DefaultInterfaceFallback DefaultInterfaceFallback() override { return {}; }
  adapter::TrafficTakeover TrafficTakeover() override { return {}; }
  void SetAdapterOrder(std::vector<std::string>) override {}
};

}  // namespace velkor::adapter::testing
