/*
 * Serves the tunnel's route questions by forwarding them to the route store, the chooser, the leg
 * planner, the route policy or the lag fix. Route lists and profile states pass through unchecked,
 * so it is the part called that decides what a null or empty one means. The store tag is the
 * exception to plain forwarding: it is worked out by a free function that is lent lookups into two
 * of the stores.
 */
#include "coordinator/roles/relay_route_plans.h"

#include <utility>

#include "coordinator/lagfix/lagfix.h"
#include "coordinator/legs/planner.h"
#include "coordinator/optimize/relaykeys.h"
#include "coordinator/relaychoice.h"
#include "coordinator/relayroutes.h"
#include "coordinator/routepolicy.h"
#include "coordinator/stores.h"

namespace velkor::coordinator::roles {

adapter::Ref<data::RelayRoute> RelayRoutePlans::GetRelayRoute(std::string_view relay_id,
                                                              const adapter::Socksaddr& destination,
                                                              std::string_view transport) {
  return p_.chooser.GetRelayRoute(relay_id, destination, transport);
}

adapter::RelayRouteMap RelayRoutePlans::GetRelayRoutes() { return p_.relay_routes.Snapshot(); }

// Computes the tag without choosing a route; GetRelayRoute goes through the chooser instead.
std::string RelayRoutePlans::RelayRouteStoreTag(std::string_view relay_id, const adapter::Socksaddr& destination,
                                                std::string_view transport) {
  // The key function gets its nodes and relay routes through callbacks, which keeps it free of the
  // store types. Both capture this, so they must not be kept beyond the life of this object.
  RelayKeyLookups lookups;
  lookups.node = [this](std::string_view id) { return p_.catalog.GetNode(id); };
  lookups.relay_route = [this](std::string_view key) { return p_.relay_routes.Load(key); };
  return relayRouteStoreTag(relay_id, destination, transport, lookups);
}

adapter::RefList<data::NodeRoute> RelayRoutePlans::RankRoutesForInterface(std::string_view iface,
                                                                          adapter::RefList<data::NodeRoute> routes) {
  // The planner is given a string of its own, made from the view, and takes over the route list.
  return p_.legs.RankRoutesForInterface(std::string(iface), std::move(routes));
}

adapter::RefList<data::NodeRoute> RelayRoutePlans::DomesticRoutesOn(std::string_view iface,
                                                                    adapter::RefList<data::NodeRoute> routes,
                                                                    adapter::Ref<data::ProfileState> state,
                                                                    const adapter::Socksaddr& destination) {
  // Passes the interface along with the routes, which FilterDomesticRoutes does not; the rest of
  // the arguments are the same.
  return p_.policy.DomesticRoutesOn(iface, routes, state, destination);
}

adapter::RefList<data::NodeRoute> RelayRoutePlans::FilterDomesticRoutes(adapter::RefList<data::NodeRoute> routes,
                                                                        adapter::Ref<data::ProfileState> state,
                                                                        const adapter::Socksaddr& destination) {
  return p_.policy.FilterDomesticRoutes(routes, state, destination);
}

bool RelayRoutePlans::AllowLocalRoutes(adapter::Ref<data::ProfileState> state) {
  // The state is not tested for null here, unlike the requests in the optimising role.
  return p_.policy.AllowLocalRoutes(state);
}

void RelayRoutePlans::AutoFixProfileLagOn(std::string_view profile_id, std::vector<std::string> interfaces) {
  p_.lag_fix.AutoFixProfileLagOn(profile_id, interfaces);
}

// Speaks for the profile without naming an interface; the On form below takes one, so the two
// numbers answer different questions and should not be compared with each other.
uint64_t RelayRoutePlans::ProfileReplanGeneration(std::string_view profile_id) {
  return p_.lag_fix.ProfileReplanGeneration(profile_id);
}

uint64_t RelayRoutePlans::ProfileReplanGenerationOn(std::string_view profile_id, std::string_view iface) {
  return p_.lag_fix.ProfileReplanGenerationOn(profile_id, iface);
}

}  // namespace velkor::coordinator::roles
