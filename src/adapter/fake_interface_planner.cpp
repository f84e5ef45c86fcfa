/*
 * Answers interface questions from the book's scripted table, so a test decides what each profile
 * and interface looks like. Each method first records its name and arguments, then reads a copy of
 * the table and works out the answer from it. Recording and reading take the book's lock
 * separately, so a Script call from another thread can land between them, and the answer then uses
 * the new table.
 */
#include "adapter/fake_interface_planner.h"

#include "data/records.h"

namespace velkor::adapter::testing {

namespace {

uint32_t RoutesOn(const std::map<std::string, uint32_t>& routes, std::string_view iface) {
  auto it = routes.find(std::string(iface));
  // An interface missing from the table counts as zero routes, so tests list only those that have
  // some.
  return it == routes.end() ? 0 : it->second;
}

}  // namespace

std::string FakeInterfacePlanner::EffectiveProfileDefaultInterface(Ref<data::ProfileState> state) {
  book_->Record("EffectiveProfileDefaultInterface", {ArgText(state)});
  auto t = book_->Table();
  // The profile's own choice beats the table; an empty string counts as no choice.
  if (state && state->has_default_interface() && !state->default_interface().empty()) return state->default_interface();
  return t.default_interface;
}

std::vector<std::string> FakeInterfacePlanner::EffectiveProfileNetworkInterfaces(Ref<data::Profile> profile,
                                                                                 Ref<data::ProfileState> state) {
  book_->Record("EffectiveProfileNetworkInterfaces", {ArgText(profile), ArgText(state)});
  auto t = book_->Table();
  // A null profile is looked up under the empty key, so a test can script an answer for it.
  auto it = t.profile_interfaces.find(profile ? profile->id() : "");
  if (it != t.profile_interfaces.end()) return it->second;
  // Without this check the result would be a list holding one empty name.
  if (t.default_interface.empty()) return {};
  return {t.default_interface};
}

uint32_t FakeInterfacePlanner::EffectiveTcpRoutesForInterface(Ref<data::ProfileState> state,
                                                              std::string_view iface) {
  book_->Record("EffectiveTcpRoutesForInterface", {ArgText(state), std::string(iface)});
  return RoutesOn(book_->Table().tcp_routes, iface);
}

uint32_t FakeInterfacePlanner::EffectiveUdpRoutesForInterface(Ref<data::ProfileState> state,
                                                              std::string_view iface) {
  book_->Record("EffectiveUdpRoutesForInterface", {ArgText(state), std::string(iface)});
  return RoutesOn(book_->Table().udp_routes, iface);
}

std::vector<RouteTransportLeg> FakeInterfacePlanner::UnifiedRouteLegsForInterface(Ref<data::ProfileState> state,
                                                                                  std::string_view iface,
                                                                                  std::vector<std::string> keys) {
  // The keys are only recorded; they do not filter the legs.
  book_->Record("UnifiedRouteLegsForInterface", {ArgText(state), std::string(iface), ArgText(keys)});
  auto t = book_->Table();
  auto it = t.unified_legs.find(std::string(iface));
  return it == t.unified_legs.end() ? std::vector<RouteTransportLeg>{} : it->second;
}

std::vector<std::string> FakeInterfacePlanner::FilterRelayReadyInterfaces(std::vector<std::string> interfaces) {
  book_->Record("FilterRelayReadyInterfaces", {ArgText(interfaces)});
  auto t = book_->Table();
  // Unset and empty differ: unset keeps every interface, an empty list keeps none.
  if (!t.relay_ready) return interfaces;
  std::vector<std::string> out;
  for (auto& i : interfaces)
    for (const auto& r : *t.relay_ready)
      if (i == r) {
        out.push_back(i);
        // Stops a name listed twice in relay_ready from being added twice. The output keeps the
        // input's order and repeats: {"b", "a", "b"} with {"a", "b"} ready gives {"b", "a", "b"}.
        break;
      }
  return out;
}

std::string FakeInterfacePlanner::ProfileConnectionInterface(Ref<data::Profile> profile,
                                                             Ref<data::ProfileState> state) {
  book_->Record("ProfileConnectionInterface", {ArgText(profile), ArgText(state)});
  auto t = book_->Table();
  auto it = t.profile_interface.find(profile ? profile->id() : "");
  // A scripted entry wins over the state's own default, the reverse of
  // EffectiveProfileDefaultInterface, and does so even when it is empty.
  if (it != t.profile_interface.end()) return it->second;
  if (state && state->has_default_interface() && !state->default_interface().empty()) return state->default_interface();
  return t.default_interface;
}

bool FakeInterfacePlanner::RelayTransportFallbackEnabled(Ref<data::ProfileState> state) {
  book_->Record("RelayTransportFallbackEnabled", {ArgText(state)});
  return book_->Table().transport_fallback;
}

std::vector<common::control::Interface> FakeInterfacePlanner::GetAvailableInterfaces() {
  book_->Record("GetAvailableInterfaces", {});
  return book_->Table().available;
}

bool FakeInterfacePlanner::InterfaceInternetFault(std::string_view iface) {
  book_->Record("InterfaceInternetFault", {std::string(iface)});
  return book_->Table().internet_fault.count(std::string(iface)) > 0;
}

bool FakeInterfacePlanner::GamingPriority() {
  book_->Record("GamingPriority", {});
  return book_->Table().gaming_priority;
}

}  // namespace velkor::adapter::testing
