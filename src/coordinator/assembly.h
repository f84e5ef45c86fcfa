// The coordinator's assembly: the composition function that builds every
// part of Services in order, one per area in the area's file, and the glue
// between the parts that the hooks run (the feeds of the lag repair, the
// relay routes' upkeep, the probe figures, the relay profile notices).
//
// Every function takes the parts it works on; none keeps them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/services.h"

namespace velkor::coordinator {

namespace views {
struct ViewHooks;
}

// Builds every part, in order, with the hooks that join them; the
// coordinator's handle (Services::weak) is set first.
void Assemble(Services& svc);

// The areas, in the order Assemble calls them (each in its area's file).
void AssembleAccount(Services& svc);            // accounts.cpp
void AssembleChartStore(Services& svc);         // connections.cpp
void AssembleRouteObserver(Services& svc);      // routeobserver.cpp
void AssembleTrackers(Services& svc);           // connections.cpp
void AssembleLagFix(Services& svc);             // lagfixing.cpp
void AssembleLagRepair(Services& svc);          // lagrepairing.cpp
void AssembleProfileLogs(Services& svc);        // profilelogs.cpp
void AssembleChartViews(Services& svc);         // chartviews.cpp
void AssembleProfiles(Services& svc);           // drafting.cpp
void AssembleDeadEntries(Services& svc);        // deadentries.cpp
void AssembleRelayHealth(Services& svc);        // relayhealth.cpp
void AssembleRelayChoice(Services& svc);        // relayselect.cpp
void AssembleRelayGeo(Services& svc);           // relayselect.cpp
void AssembleLegs(Services& svc);               // legplanning.cpp
void AssembleOptimizer(Services& svc);          // optimizing.cpp
void AssembleInternet(Services& svc);           // interfaces.cpp
void AssembleFreshness(Services& svc);          // freshness.cpp
void AssembleRelaySelection(Services& svc);     // relayselect.cpp
void AssembleInterfacePlanning(Services& svc);  // legplanning.cpp
void AssembleOptimizationRoles(Services& svc);  // optimizing.cpp

// The lifecycle's helpers (coordinator.cpp).
void Spawn(Services& svc, const char* name, std::function<void()> fn);
void Log(Services& svc, common::logger::Level level, const std::string& text);
void Startup(Services& svc, const std::string& line);
void OnStatus(Services& svc, ConnectionStatus status);
Error StoreReceived(Services& svc, const data::SMCMessage& m);
// The last answer of a kind kept as received (the routes table, which the
// offline cache saves).
Answer Received(Services& svc, data::ServerMessage type);
// The options' flush_offline_queue, or the offline queue's own flush.
void FlushOfflineQueue(Services& svc);
inline std::shared_ptr<adapter::NetworkManager> Network(Services& svc) { return svc.options.network.lock(); }

// The optimisation's state as the other parts see it.
inline bool optimizeRunning(Services& svc) {
  return (svc.optimizer && svc.optimizer->optimizeRunning()) ||
         (svc.options.optimize_running && svc.options.optimize_running());
}
inline bool initialOptimizeDone(Services& svc) { return svc.optimizer && svc.optimizer->initialOptimizeDone(); }
// The first data sync shows an optimisation on its way until it starts.
inline void markOptimizePending(Services& svc) { svc.optimize_progress.markPending(optimizeRunning(svc)); }
inline void clearOptimizePending(Services& svc) { svc.optimize_progress.clearPending(optimizeRunning(svc)); }

// Title categories; whether a node may serve the group: any node for an
// empty or unknown group, else one its node list names (every node when the
// list is empty) (drafting.cpp).
std::vector<data::TitleCategory> GetTitleCategories(Services& svc);
bool MatchesNodeGroup(Services& svc, const data::Node& node, std::string_view group_id);

// The relay profiles (relayhealth.cpp, relayselect.cpp, legplanning.cpp):
// the option's hook when set, else the sessions registered for the profile;
// the relay sessions of every stored state's multipath or
// prevent-disconnect profile; notify_all_relay_profiles, or every profile
// with a relay session.
void NotifyRelayProfileUpdated(Services& svc, const std::string& profile_id);
void NotifyMultipathRelayProfiles(Services& svc);
void NotifyAllRelayProfiles(Services& svc);
// A routes answer or push: the table stored, its change applied.
Error HandleRoutesData(Services& svc, const data::SMCMessage& m);
// The entry prober's hooks over the interfaces.
ProbeHooks InterfaceProbeHooks(Services& svc);

// The relay routes' upkeep (relayselect.cpp). Removes a relay route key and
// tells the front end ("relay-routes" with the key and an empty record);
// nothing when the key is not stored.
void clearRelayRouteTag(Services& svc, const std::string& key, const std::string& relay_id, const std::string& addr,
                        int ip_version, const std::string& transport, const std::string& reason);
// A bucket's record through the server route and dead-entry checks; with
// commit also stored and announced to the relay's sessions.
adapter::Ref<data::RelayRoute> storeAssembledRelayRoute(Services& svc, const std::string& key,
                                                        adapter::Ref<data::RelayRoute> record, bool commit);
// Path key to the usable stored paths under the key; none when nothing is stored.
std::optional<std::map<std::string, PathRef>> previousRoutes(Services& svc, std::string_view relay_route_key);
// Re-measures one relay's routes and publishes the merged result (the
// options' refresh_relay_route instead when set).
void refreshWatchedRelayRoute(Services& svc, const std::string& relay_id, runtime::Duration limit, bool force);
void startUDPRelayCorrection(Services& svc);
// The tracked connection's profile asks for game packets.
bool RouteCarriesGamePackets(Services& svc, const common::uuid::UUID& connection_id);

// The route observer (routeobserver.cpp, interfaces.cpp).
void StartWatchingRoute(Services& svc, std::string_view route_tag, Ref<data::RelayRoute> route,
                        const common::uuid::UUID& connection_id);
// The watched-route keys of a relay node's live connections.
std::vector<std::string> activeRelayTagsForNode(Services& svc, std::string_view node_id);
// The route observer's internet ping series and internet fault test.
void WireInternetIntoObserver(Services& svc, observer::ObserverHooks& h);
void AfterInterfaceAvailabilityChanged(Services& svc, const std::vector<std::string>& added, bool changed);

// Leg planning (legplanning.cpp). GET_CLIENT_INFO through the interface,
// the hosts in rotation from the next-host index (local hosts skipped);
// null when no host was tried.
Result<legs::ClientInfoPtr> FetchClientInfoVia(Services& svc, const std::string& iface);
// The estimated latency of a stored path from the interface's entry round
// trips (whole ms, 0 none).
int32_t entryRTTLatency(Services& svc, std::string_view iface, int32_t hop_sum, std::string_view relay_id,
                        std::string_view network, const data::NodeRoute& path);

// The charts (connections.cpp).
charts::StoreHooks StatsChartHooks(Services& svc);

// Freshness (freshness.cpp): the options' optimize_relay_fresh when set.
void optimizeRelayFresh(Services& svc, const std::string& relay_id);
std::vector<std::string> relayOptimizeItems(Services& svc, const std::string& relay_id, bool all_entries);
int desiredRouteSlotsForNode(Services& svc, const std::string& relay_id);
// A probe round's answered slots into the store, the connections and the
// watched route.
void propagateProbeMetrics(Services& svc, const std::string& route_key,
                           const std::vector<charts::ProbedRouteSlot>& slots);
void EachRouteFlow(Services& svc, const std::function<void(const freshness::RouteFlow&)>& visit);
freshness::ProbeMetricSources ProbeMetricSourcesOf(Services& svc);

// Lag repair (lagrepairing.cpp). The tunnel's link reports go to the route
// charts, which hand them on to feedLegProbes and feedLegCarry.
void feedLegProbes(Services& svc, const std::string& route_key, const adapter::LinkQuality* q);
void feedLegCarry(Services& svc, const adapter::LinkQuality* q);
lagrepair::Allowance internetAllowance(Services& svc, std::string_view iface);
std::set<std::string> livePathsInUse(Services& svc, const std::string& route_key);
lagrepair::LegLatencies measuredLegLatency(Services& svc, const std::string& route_key);
// Distinct profile ids of the live connections on a relay route key.
std::vector<std::string> profileIdsOnRoute(Services& svc, std::string_view route_key);
lagrepair::BetterLegs betterLegs(Services& svc, const std::string& profile_id, const std::string& route_key);
void CloseLagRepair(Services& svc);
void LagRepairTargetHooks(Services& svc, observer::TargetHooks& h);
void LagRepairObserverHooks(Services& svc, observer::ObserverHooks& h);
void LagRepairViewHooks(Services& svc, views::ViewHooks& h);
// Publication of a relay route patch (publishRelayRoutePatch).
std::map<std::string, observer::RelayRoutePtr> PublishLagPatch(Services& svc, const std::string& relay_id,
                                                               std::map<std::string, observer::RelayRoutePtr> patch);

}  // namespace velkor::coordinator
