// The interfaces the probe found as the local proxy and the shell's network
// page meet them (adapter::InterfaceList): the interface choice answers the
// lists and the default, the probe runs again, the internet ping tells the
// traffic takeover, and a new adapter order re-decides the default
// interface and has the relay profiles re-planned. It holds those services;
// the coordinator owns them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapter/coordinator/interface_list.h"

namespace velkor::coordinator {

class InterfaceChoice;
class InterfaceProbe;
class InternetPing;
namespace legs {
class AdapterOrder;
}

struct InterfaceListingParts {
  InterfaceChoice* interfaces = nullptr;
  InterfaceProbe* probe = nullptr;
  InternetPing* internet = nullptr;
  legs::AdapterOrder* order = nullptr;
  // After the adapter order changed: the relay profiles re-plan (on a task
  // of their own).
  std::function<void()> replan_relay_profiles;
};

class InterfaceListing : public adapter::InterfaceList {
 public:
  explicit InterfaceListing(InterfaceListingParts parts) : p_(std::move(parts)) {}

  std::vector<common::control::Interface> GetAvailableInterfaces() override;
  std::optional<common::control::Interface> GetDefaultInterface() override;
  bool HasProbedInternet() override;
  void FindAvailableInterfaces() override;
  adapter::DefaultInterfaceFallback DefaultInterfaceFallback() override;
  adapter::TrafficTakeover TrafficTakeover() override;
  // On a change: the default interface re-decided, relay profiles re-planned.
  void SetAdapterOrder(std::vector<std::string> names) override;

 private:
  InterfaceListingParts p_;
};

}  // namespace velkor::coordinator
