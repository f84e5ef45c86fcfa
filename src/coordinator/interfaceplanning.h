// The interfaces and legs of a relay session as the tunnel plans them
// (adapter::InterfacePlanner): the leg planner answers the profile's
// interfaces, route counts and legs, the warm-up the interfaces ready for
// relays, the load balance a connection's interface, the interface choice
// the probed list, the internet ping the faults and the settings the gaming
// priority. It holds those services; the coordinator owns them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator/interface_planner.h"

namespace velkor::coordinator {

class IfaceWarmup;
class InterfaceChoice;
class InternetPing;
class Settings;
namespace legs {
class LegPlanner;
class LoadBalancer;
}  // namespace legs

struct InterfacePlanningParts {
  legs::LegPlanner* planner = nullptr;
  IfaceWarmup* warmup = nullptr;
  legs::LoadBalancer* load_balance = nullptr;
  InterfaceChoice* interfaces = nullptr;
  InternetPing* internet = nullptr;
  Settings* settings = nullptr;
};

class InterfacePlanning : public adapter::InterfacePlanner {
 public:
  explicit InterfacePlanning(InterfacePlanningParts parts) : p_(parts) {}

  std::string EffectiveProfileDefaultInterface(adapter::Ref<data::ProfileState> state) override;
  std::vector<std::string> EffectiveProfileNetworkInterfaces(adapter::Ref<data::Profile> profile,
                                                             adapter::Ref<data::ProfileState> state) override;
  uint32_t EffectiveTcpRoutesForInterface(adapter::Ref<data::ProfileState> state, std::string_view iface) override;
  uint32_t EffectiveUdpRoutesForInterface(adapter::Ref<data::ProfileState> state, std::string_view iface) override;
  std::vector<adapter::RouteTransportLeg> UnifiedRouteLegsForInterface(adapter::Ref<data::ProfileState> state,
                                                                       std::string_view iface,
                                                                       std::vector<std::string> path_keys) override;
  std::map<std::string, std::string> EntryTransports(adapter::Ref<data::ProfileState> state,
                                                     std::vector<std::string> path_keys) override;
  std::vector<std::string> FilterRelayReadyInterfaces(std::vector<std::string> interfaces) override;
  std::string ProfileConnectionInterface(adapter::Ref<data::Profile> profile,
                                         adapter::Ref<data::ProfileState> state) override;
  bool RelayTransportFallbackEnabled(adapter::Ref<data::ProfileState> state) override;
  std::vector<common::control::Interface> GetAvailableInterfaces() override;
  bool InterfaceInternetFault(std::string_view iface) override;
  bool GamingPriority() override;

 private:
  InterfacePlanningParts p_;
};

}  // namespace velkor::coordinator
