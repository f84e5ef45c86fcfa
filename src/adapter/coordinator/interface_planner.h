// The interfaces and legs of a relay session as the tunnel plans them: the
// profile's default and network interfaces, the legs and route counts per
// interface, the interfaces ready for relays, and the marks that keep a
// leg off an interface.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator/refs.h"
#include "adapter/views.h"
#include "common/control/interface.h"

namespace velkor::adapter {

class InterfacePlanner {
 public:
  virtual ~InterfacePlanner() = default;
  virtual std::string EffectiveProfileDefaultInterface(Ref<data::ProfileState> state) = 0;
  virtual std::vector<std::string> EffectiveProfileNetworkInterfaces(Ref<data::Profile> profile,
                                                                     Ref<data::ProfileState> state) = 0;
  virtual uint32_t EffectiveTcpRoutesForInterface(Ref<data::ProfileState> state, std::string_view iface) = 0;
  virtual uint32_t EffectiveUdpRoutesForInterface(Ref<data::ProfileState> state, std::string_view iface) = 0;
  virtual std::vector<RouteTransportLeg> UnifiedRouteLegsForInterface(Ref<data::ProfileState> state,
                                                                      std::string_view iface,
                                                                      std::vector<std::string> interfaces) = 0;
  virtual std::map<std::string, std::string> EntryTransports(Ref<data::ProfileState> state,
                                                             std::vector<std::string> interfaces) = 0;
  virtual std::vector<std::string> FilterRelayReadyInterfaces(std::vector<std::string> interfaces) = 0;
  virtual std::string ProfileConnectionInterface(Ref<data::Profile> profile, Ref<data::ProfileState> state) = 0;
  virtual bool RelayTransportFallbackEnabled(Ref<data::ProfileState> state) = 0;
  virtual std::vector<common::control::Interface> GetAvailableInterfaces() = 0;
  virtual bool InterfaceInternetFault(std::string_view iface) = 0;
  virtual bool GamingPriority() = 0;
};

}  // namespace velkor::adapter
