// A InterfacePlanner that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/interface_planner.h"

namespace velkor::adapter::testing {

// The answers don't depend on the profile or state passed in, so null references are fine here.
// Together they describe a plan with nothing in it: no interface, no leg and no route.
class NoopInterfacePlanner : public InterfacePlanner {
 public:
  std::string EffectiveProfileDefaultInterface(Ref<data::ProfileState>) override { return {}; }
  std::vector<std::string> EffectiveProfileNetworkInterfaces(Ref<data::Profile>, Ref<data::ProfileState>) override {
    return {};
  }
  // The braces give 0 routes, so code under test that divides by this count or expects at least
  // one route needs an override.
  uint32_t EffectiveTcpRoutesForInterface(Ref<data::ProfileState>, std::string_view) override { return {}; }
  uint32_t EffectiveUdpRoutesForInterface(Ref<data::ProfileState>, std::string_view) override { return {}; }
  std::vector<RouteTransportLeg> UnifiedRouteLegsForInterface(Ref<data::ProfileState>, std::string_view,
                                                              std::vector<std::string>) override {
    return {};
  }
  std::map<std::string, std::string> EntryTransports(Ref<data::ProfileState>, std::vector<std::string>) override {
    return {};
  }
  // Drops every name and does not pass the input through: a list of two interfaces comes back
  // empty, as if none were ready.
  std::vector<std::string> FilterRelayReadyInterfaces(std::vector<std::string>) override { return {}; }
  std::string ProfileConnectionInterface(Ref<data::Profile>, Ref<data::ProfileState>) override { return {}; }
  bool RelayTransportFallbackEnabled(Ref<data::ProfileState>) override { return {}; }
  std::vector<common::control::Interface> GetAvailableInterfaces() override { return {}; }
  // False means no fault, so this alone keeps no interface out.
  bool InterfaceInternetFault(std::string_view) override { return {}; }
  bool GamingPriority() override { return {}; }
};

}  // namespace velkor::adapter::testing
