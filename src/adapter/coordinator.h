// The coordinator contract. The coordinator is the engine's internal service
// that keeps the session with the coordination server and owns what the
// server sends, the choice of relays and legs, optimisation, statistics and
// the data of the user interface. Its contract is split into role
// interfaces, which one coordinator implements together (Coordinator); a
// caller that needs one role takes that role only. The small optional
// contracts come from Optional(), a null for each one not offered.
//
// Getters never fail: they return null, nullopt or empty collections when the
// data is missing; maps are snapshots the caller may keep. Every operation
// may be called from any task; listeners run on tasks of their own.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/coordinator/app_traffic_rules.h"
#include "adapter/coordinator/connection_stats.h"
#include "adapter/coordinator/coordinator_link.h"
#include "adapter/coordinator/gaming_mode.h"
#include "adapter/coordinator/interface_list.h"
#include "adapter/coordinator/interface_planner.h"
#include "adapter/coordinator/internet_ping_target.h"
#include "adapter/coordinator/load_balancing.h"
#include "adapter/coordinator/optional.h"
#include "adapter/coordinator/refs.h"
#include "adapter/coordinator/relay_selector.h"
#include "adapter/coordinator/server_account.h"
#include "adapter/coordinator/server_messages.h"
#include "adapter/coordinator/session_ratings.h"
#include "adapter/coordinator/ticket_desk.h"
#include "adapter/coordinator/traffic_reporter.h"
#include "adapter/coordinator/wireguard_tunnels.h"
#include "adapter/inbound.h"
#include "adapter/views.h"
#include "common/control/interface.h"
#include "common/network/conn.h"
#include "runtime/clock.h"
#include "common/network/upstream.h"
#include "common/uuid/uuid.h"
#include "data/fwd.h"  // records of the coordination schema
#include "adapter/coordinator/refs.h"
#include "adapter/coordinator/server_data.h"
#include "adapter/coordinator/catalogue.h"
#include "adapter/coordinator/user_states.h"
#include "adapter/coordinator/client_settings.h"
#include "adapter/coordinator/route_table.h"
#include "adapter/coordinator/drafts.h"

namespace velkor::option {
struct VelkorProtocol;
}

namespace velkor::adapter {

// Relay routes keyed by relay route tag (relay id, "-ipv4-"/"-ipv6-", "udp"/"tcp").
using RelayRouteMap = RefMap<data::RelayRoute>;

using OptimizeProgressFunc = std::function<void(Ref<data::Optimize> state, Ref<data::NodeRoute> measured)>;

// The server link and the session (coordinator_link.h), the messages and
// events (server_messages.h), the account (server_account.h).

// Optimisation runs and relay routes.
class Optimizer {
 public:
  virtual ~Optimizer() = default;
  virtual void StartOptimizing(bool refresh) = 0;
  virtual Ref<data::Optimize> GetOptimize() = 0;
  virtual Ref<data::Optimize> GetProgress() = 0;
  virtual void SetOptimize(Ref<data::Optimize> state) = 0;
  virtual RelayRouteMap Optimize(const runtime::Context& ctx, Ref<data::OptimizeRequest> request,
                                 OptimizeProgressFunc progress) = 0;
  virtual RelayRouteMap OptimizeBySelection(data::OptimizeSelection selection, data::OptimizeProtocol protocol,
                                            data::OptimizeIPVersion ip_version, data::OptimizeAccuracy accuracy,
                                            std::vector<std::string> ids) = 0;
  virtual Result<RelayRouteMap> OptimizeSpecificNode(std::string_view node_id) = 0;
  virtual Ref<data::NodeRoute> OptimizeRoute(const runtime::Context& ctx, Ref<data::OptimizeRequest> request,
                                             Ref<data::Node> node) = 0;
  virtual RefList<data::NodeRoute> ProbeNodeRoutes(RefList<data::NodeRoute> routes, std::string_view iface) = 0;
  virtual Result<PathPingRow> ProbePath(std::string_view kind, std::string_view from_id, std::string_view to_id) = 0;
  virtual Result<std::vector<PathPingRow>> ListPathPings(bool refresh) = 0;
  virtual Ref<data::RelayRoute> GetRelayRoute(std::string_view relay_id, const Socksaddr& destination,
                                              std::string_view transport) = 0;
  virtual RelayRouteMap GetRelayRoutes() = 0;
  virtual std::string RelayRouteStoreTag(std::string_view relay_id, const Socksaddr& destination,
                                         std::string_view transport) = 0;
  virtual RefList<data::NodeRoute> RankRoutesForInterface(std::string_view iface, RefList<data::NodeRoute> routes) = 0;
  virtual RefList<data::NodeRoute> DomesticRoutesOn(std::string_view iface, RefList<data::NodeRoute> routes,
                                                    Ref<data::ProfileState> state, const Socksaddr& destination) = 0;
  virtual RefList<data::NodeRoute> FilterDomesticRoutes(RefList<data::NodeRoute> routes, Ref<data::ProfileState> state,
                                                        const Socksaddr& destination) = 0;
  virtual bool AllowLocalRoutes(Ref<data::ProfileState> state) = 0;
  virtual std::map<std::string, float> SnapshotIfaceEntryRTTs() = 0;
  virtual std::map<std::string, float> RelayProbePings() = 0;
  virtual std::vector<RouteProbeEvent> GetLatestRouteProbes() = 0;
  virtual RouteMonitoringStatus GetRouteMonitoringData() = 0;
  virtual void ForceProbeRelay(std::string_view relay_id) = 0;
  virtual void FixProfileLag(std::string_view profile_id) = 0;
  virtual void AutoFixProfileLagOn(std::string_view profile_id, std::vector<std::string> interfaces) = 0;
  virtual uint64_t ProfileReplanGeneration(std::string_view profile_id) = 0;
  virtual uint64_t ProfileReplanGenerationOn(std::string_view profile_id, std::string_view iface) = 0;
};

// Connections (connection_stats.h), the live statistics and ratings
// (session_ratings.h), the per-program rules (app_traffic_rules.h) and the
// capture's traffic reports (traffic_reporter.h).

// Charts, monitors and the server directory.
class ChartProvider {
 public:
  virtual ~ChartProvider() = default;
  virtual std::optional<ConnectionChart> GetConnectionChart(std::string_view connection_id, std::string_view range) = 0;
  virtual std::optional<ProfileChart> WatchProfileChart(std::string_view profile_id, std::string_view range,
                                                        std::string_view iface, std::string_view diagram_key) = 0;
  virtual void ProbeProfileRoutes(std::string_view profile_id, std::string_view iface) = 0;
  virtual std::optional<OverviewChart> SetOverviewRange(std::string_view watch_key, std::string_view range) = 0;
  virtual std::optional<adapter::NetworkMonitor> SetNetworkMonitorRange(std::string_view watch_key,
                                                                        std::string_view range) = 0;
  virtual std::optional<InterfaceMonitorDetail> SetInterfaceMonitorRange(std::string_view watch_key,
                                                                         std::string_view iface, std::string_view range,
                                                                         std::string_view language) = 0;
  virtual std::optional<LocationMonitor> SetLocationMonitor(std::string_view watch_key, std::string_view location_key,
                                                            std::string_view range, std::string_view language,
                                                            bool manual) = 0;
  virtual ServerDirectory GetServerDirectory(std::string_view iface, std::string_view language) = 0;
  virtual std::optional<ServerCityDetails> GetServerCityDetails(std::string_view city_key,
                                                                std::string_view language) = 0;
  virtual void SetUIBackground(bool background) = 0;
};

// Dedicated WireGuard tunnels (wireguard_tunnels.h) and support tickets
// (ticket_desk.h).

// The optional contracts and OptionalContracts (coordinator/optional.h).

// The whole coordinator: its lifecycle as an internal service ("coordinator"),
// the connection tracker the router appends, and each role through its
// accessor.
class Coordinator : public LifecycleService, public ConnectionTracker {
 public:
  // Once closed and its context ended: waits up to `limit` for its tasks to
  // end, as what they use is freed next. False when some still run at the
  // limit, with their count in *left.
  virtual bool AwaitClosedTasks(runtime::Duration limit, int* left = nullptr) = 0;
  // The optional contracts it offers; they live as long as it does.
  virtual OptionalContracts Optional() = 0;

  // Each role as the part that answers it; they live as long as the
  // coordinator does.
  virtual CoordinatorLink& ServerLink() = 0;
  virtual ServerMessages& Messages() = 0;
  virtual ServerAccount& UserAccount() = 0;
  virtual ServerData& Data() = 0;
  virtual ServerCatalogue& Catalogue() = 0;
  virtual UserStates& User() = 0;
  virtual ClientSettingsStore& ClientSettings() = 0;
  virtual ServerRouteTable& RouteList() = 0;
  virtual ProfileDrafts& Drafts() = 0;
  virtual Optimizer& Optimization() = 0;
  virtual RelaySelector& Selection() = 0;
  virtual InterfacePlanner& Planning() = 0;
  virtual InterfaceList& Interfaces() = 0;
  virtual LoadBalancing& Balancing() = 0;
  virtual InternetPingTarget& PingTarget() = 0;
  virtual GamingMode& GameMode() = 0;
  virtual ConnectionStatsProvider& Stats() = 0;
  virtual SessionRatings& Ratings() = 0;
  virtual AppTrafficRules& Apps() = 0;
  virtual TrafficReporter& Traffic() = 0;
  virtual ChartProvider& Charts() = 0;
  virtual WireGuardTunnels& WireGuard() = 0;
  virtual TicketDesk& Support() = 0;
};

// The optional contracts of a coordinator that may be absent itself.
inline OptionalContracts OptionalOf(Coordinator* c) { return c ? c->Optional() : OptionalContracts{}; }
inline OptionalContracts OptionalOf(const std::shared_ptr<Coordinator>& c) { return OptionalOf(c.get()); }

}  // namespace velkor::adapter
