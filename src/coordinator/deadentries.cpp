// The coordinator's dead-entry record: the tunnel's reports of entries that
// carry nothing, the planner's and the optimiser's filters, and the admin
// view, over the coordinator's node store, relay route store and interfaces.
#include "coordinator/coordinator.h"
#include "data/records.h"

namespace velkor::coordinator {

void Coordinator::InitDeadEntries() {
  deadentries::DeskHooks h;
  h.clock = &clock_;
  h.logger = options_.logger;
  h.nodes = [this] { return catalog_->GetNodes(); };
  h.interface_internet_fault = [this](std::string_view iface) { return internet->InterfaceInternetFault(iface); };
  h.connected_internets = [this] {
    std::vector<std::string> names;
    for (const auto& i : interfaces->ProbedInterfaces()) names.push_back(i.Name);
    return names;
  };
  h.relay_routes = [this] { return relay_routes_.Snapshot(); };
  h.allowed_relay_route = [this](std::string_view relay, RelayRoutePtr route) {
    return server_routes_->allowedRelayRoute(relay, std::move(route));
  };
  h.store_relay_route = [this](const std::string& key, RelayRoutePtr route) { relay_routes_.Store(key, route); };
  h.notify_relay_route_updated = [this](const std::string& key, RelayRoutePtr route) {
    relay_health_->Sessions().notifyRelayRouteUpdated(key, std::move(route));
  };
  h.optimize_relay_fresh = [this](const std::string& relay) { optimizeRelayFresh(relay); };
  h.refresh_watched_relay_route = [this](const std::string& relay, runtime::Duration limit, bool force) {
    refreshWatchedRelayRoute(relay, limit, force);
  };
  h.republish_through_server = [this](const std::string& server) {
    relay_health_->Servers().republishThroughServer(server);
  };
  h.spawn = [this](const char* name, std::function<void()> fn) { Spawn(name, std::move(fn)); };
  wiring_.Note("dead_entries", h);
  dead_entries_ = std::make_unique<deadentries::DeadEntryDesk>(std::move(h));
}

}  // namespace velkor::coordinator
