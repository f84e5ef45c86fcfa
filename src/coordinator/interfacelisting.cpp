/*
 * Answers interface queries and commands by forwarding them to the objects held in p_, keeping no
 * results of its own.
 */
#include "coordinator/interfacelisting.h"

#include "coordinator/interfacechoice.h"
#include "coordinator/interfaceprobe.h"
#include "coordinator/internetping.h"
#include "coordinator/legs/adapters.h"

namespace velkor::coordinator {

std::vector<common::control::Interface> InterfaceListing::GetAvailableInterfaces() {
  return p_.interfaces->ProbedInterfaces();
}

std::optional<common::control::Interface> InterfaceListing::GetDefaultInterface() {
  return p_.interfaces->DefaultInterface();
}

bool InterfaceListing::HasProbedInternet() { return p_.interfaces->HasProbedInternet(); }

void InterfaceListing::FindAvailableInterfaces() { p_.probe->RunInterfaceProbe(); }

adapter::DefaultInterfaceFallback InterfaceListing::DefaultInterfaceFallback() {
  return p_.interfaces->DefaultInterfaceFallback();
}

adapter::TrafficTakeover InterfaceListing::TrafficTakeover() { return p_.internet->TrafficTakeover(); }

void InterfaceListing::SetAdapterOrder(std::vector<std::string> names) {
  // A false from Set ends the call with neither refresh nor replan. Otherwise the default
  // interface is decided again first, so the optional replan hook runs after that decision.
  if (!p_.order->Set(names)) return;
  if (p_.interfaces->Network()) p_.interfaces->RefreshDefaultInterface();
  if (p_.replan_relay_profiles) p_.replan_relay_profiles();
}

}  // namespace velkor::coordinator
