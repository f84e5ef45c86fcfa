/*
 * Answers planning questions by passing each to one held service and returning its result
 * unchanged. The class keeps no state beyond the pointers in p_, takes no lock and does not test a
 * pointer before using it. Each service must therefore be set before its method is called and must
 * outlive this object.
 */
#include "coordinator/interfaceplanning.h"

#include "coordinator/interfacechoice.h"
#include "coordinator/internetping.h"
#include "coordinator/legs/loadbalance.h"
#include "coordinator/legs/planner.h"
#include "coordinator/relays/warmup.h"
#include "coordinator/settings.h"

namespace velkor::coordinator {

std::string InterfacePlanning::EffectiveProfileDefaultInterface(adapter::Ref<data::ProfileState> state) {
  return p_.planner->EffectiveProfileDefaultInterface(state);
}

std::vector<std::string> InterfacePlanning::EffectiveProfileNetworkInterfaces(adapter::Ref<data::Profile> profile,
                                                                              adapter::Ref<data::ProfileState> state) {
  return p_.planner->EffectiveProfileNetworkInterfaces(profile, state);
}

uint32_t InterfacePlanning::EffectiveTcpRoutesForInterface(adapter::Ref<data::ProfileState> state,
                                                           std::string_view iface) {
  // The planner is handed an owned copy, so the text behind iface need only last for this call.
  return p_.planner->EffectiveTcpRoutesForInterface(state, std::string(iface));
}

uint32_t InterfacePlanning::EffectiveUdpRoutesForInterface(adapter::Ref<data::ProfileState> state,
                                                           std::string_view iface) {
  return p_.planner->EffectiveUdpRoutesForInterface(state, std::string(iface));
}

std::vector<adapter::RouteTransportLeg> InterfacePlanning::UnifiedRouteLegsForInterface(
    adapter::Ref<data::ProfileState> state, std::string_view iface, std::vector<std::string> path_keys) {
  return p_.planner->UnifiedRouteLegsForInterface(state, std::string(iface), path_keys);
}

std::map<std::string, std::string> InterfacePlanning::EntryTransports(adapter::Ref<data::ProfileState> state,
                                                                      std::vector<std::string> path_keys) {
  return p_.planner->EntryTransports(state, path_keys);
}

std::vector<std::string> InterfacePlanning::FilterRelayReadyInterfaces(std::vector<std::string> interfaces) {
  // An uplink marked as down is left out: asked for eth0 and wlan0 while wlan0 is down, the answer
  // is eth0 alone.
  return p_.warmup->FilterRelayReadyInterfaces(interfaces);
}

std::string InterfacePlanning::ProfileConnectionInterface(adapter::Ref<data::Profile> profile,
                                                          adapter::Ref<data::ProfileState> state) {
  return p_.load_balance->ProfileConnectionInterface(profile, state);
}

bool InterfacePlanning::RelayTransportFallbackEnabled(adapter::Ref<data::ProfileState> state) {
  return p_.planner->RelayTransportFallbackEnabled(state);
}

std::vector<common::control::Interface> InterfacePlanning::GetAvailableInterfaces() {
  // This is the verified list, not the finder's, so an interface that is up but was not verified
  // is missing here.
  return p_.interfaces->ProbedInterfaces();
}

bool InterfacePlanning::InterfaceInternetFault(std::string_view iface) {
  // A fault can show before the down mark is set: with 9 of 17 pings failed an interface has a
  // fault while it does not yet count as down.
  return p_.internet->InterfaceInternetFault(iface);
}

bool InterfacePlanning::GamingPriority() { return p_.settings->GamingPriority(); }

}  // namespace velkor::coordinator
