// The coordinator's dead-entry record: the tunnel's reports of entries that
// carry nothing, the planner's and the optimiser's filters, and the admin
// view, over the coordinator's node store, relay route store and interfaces.
#include "coordinator/assembly.h"
#include "coordinator/coordinator.h"
#include "data/records.h"

namespace velkor::coordinator {

// Wires the desk to the services. The lambdas hold svc by reference and look members such as
// catalog up on each call, so those may be set after this runs, but svc must stay where it is for
// as long as the desk can be used.
void AssembleDeadEntries(Services& svc) {
  deadentries::DeskHooks h;
  h.clock = &svc.clock;
  h.logger = svc.options.logger;
  h.nodes = [&svc] { return svc.catalog->GetNodes(); };
  h.interface_internet_fault = [&svc](std::string_view iface) { return svc.internet->InterfaceInternetFault(iface); };
  // DeadEntries::report wants evidence on each name listed here before it bans an entry
  // everywhere; with an empty list two witnesses are enough.
  h.connected_internets = [&svc] {
    std::vector<std::string> names;
    for (const auto& i : svc.interfaces->ProbedInterfaces()) names.push_back(i.Name);
    return names;
  };
  h.relay_routes = [&svc] { return svc.relay_routes.Snapshot(); };
  // Given this hook, RepublishRelayRoutes uses it in place of WithoutDeadEntries.
  h.allowed_relay_route = [&svc](std::string_view relay, RelayRoutePtr route) {
    return svc.server_routes->allowedRelayRoute(relay, std::move(route));
  };
  h.store_relay_route = [&svc](const std::string& key, RelayRoutePtr route) { svc.relay_routes.Store(key, route); };
  h.notify_relay_route_updated = [&svc](const std::string& key, RelayRoutePtr route) {
    svc.relay_health->Sessions().notifyRelayRouteUpdated(key, std::move(route));
  };
  h.optimize_relay_fresh = [&svc](const std::string& relay) { optimizeRelayFresh(svc, relay); };
  h.refresh_watched_relay_route = [&svc](const std::string& relay, runtime::Duration limit, bool force) {
    refreshWatchedRelayRoute(svc, relay, limit, force);
  };
  h.republish_through_server = [&svc](const std::string& server) {
    svc.relay_health->Servers().republishThroughServer(server);
  };
  h.spawn = [&svc](const char* name, std::function<void()> fn) { Spawn(svc, name, std::move(fn)); };
  // Noted before the move below, which leaves h in no state to be read.
  svc.wiring.Note("dead_entries", h);
  svc.dead_entries = std::make_unique<deadentries::DeadEntryDesk>(std::move(h));
}

}  // namespace velkor::coordinator
