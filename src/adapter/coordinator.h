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
#include "adapter/coordinator/optional.h"
#include "adapter/coordinator/refs.h"
#include "adapter/coordinator/session_ratings.h"
#include "adapter/coordinator/traffic_reporter.h"
#include "adapter/inbound.h"
#include "adapter/views.h"
#include "common/control/interface.h"
#include "common/network/conn.h"
#include "runtime/clock.h"
#include "common/network/upstream.h"
#include "common/uuid/uuid.h"
#include "data/fwd.h"  // records of the coordination schema

namespace velkor::option {
struct VelkorProtocol;
}

namespace velkor::adapter {

// Relay routes keyed by relay route tag (relay id, "-ipv4-"/"-ipv6-", "udp"/"tcp").
using RelayRouteMap = RefMap<data::RelayRoute>;

// Receives every event the coordinator emits: its name and value.
using ListenerFunc = std::function<void(std::string_view event, const std::any& value)>;
using OptimizeProgressFunc = std::function<void(Ref<data::Optimize> state, Ref<data::NodeRoute> measured)>;
using RelayRouteCallback = std::function<void(Ref<data::RelayRoute> route)>;

struct TicketList {
  RefList<data::Ticket> Tickets;
  int64_t Unread = 0;
  int64_t UnreadMessages = 0;
};

// What the server said of a new gamer tag it refused.
struct NameError {
  std::string Code;
  std::string Message;
  std::string UnlocksAt;
};
// The gamer tag the server accepted, or its refusal.
struct NameChange {
  std::string Name;
  std::optional<NameError> Error;
};

// The server link, the session and events.
class CoordinatorLink {
 public:
  virtual ~CoordinatorLink() = default;
  virtual Error Connect() = 0;
  virtual void CancelConnect() = 0;
  virtual void Disconnect() = 0;
  virtual bool IsConnecting() = 0;
  virtual ConnectionStatus Status() = 0;
  virtual std::vector<std::string> Endpoints() = 0;
  virtual void AppendDiscoveredEndpoints(std::vector<std::string> endpoints) = 0;
  virtual void SetToken(std::string token) = 0;
  virtual void SetSyncTransportMode(SyncTransportMode mode) = 0;
  virtual void SetHTTPPolling(bool on) = 0;
  virtual Error Request(data::ClientMessage type, const std::any& payload) = 0;
  virtual Error Send(data::ClientMessage type, const std::any& payload) = 0;
  virtual Error SyncData(bool optimize_follows) = 0;
  virtual Error RetryAccount() = 0;
  virtual Ref<data::CredentialsPayload> GetCredentials() = 0;
  virtual Ref<data::ServerVersion> GetServerVersion() = 0;
  virtual Ref<data::ClientInfo> GetClientInfo() = 0;
  virtual void Listen(ListenerFunc listener) = 0;
  virtual bool IsAdmin() = 0;
  // After a failed Connect: the link tries again with its growing waits, as
  // after a lost connection.
  virtual void Reconnect() = 0;
  virtual NameChange SetGamerTag(std::string_view name) = 0;
};

// Server data, profiles and titles.
class ServerData {
 public:
  virtual ~ServerData() = default;
  virtual Ref<data::Node> GetNode(std::string_view id) = 0;
  virtual Ref<data::NodeGroup> GetNodeGroup(std::string_view id) = 0;
  virtual Ref<data::Region> GetRegion(std::string_view tag) = 0;
  virtual Ref<data::Profile> GetProfile(std::string_view id) = 0;
  virtual Ref<data::Title> GetTitle(std::string_view id) = 0;
  virtual Ref<data::ProfileState> GetProfileState(std::string_view id) = 0;
  virtual Ref<data::TitleState> GetTitleState(std::string_view id) = 0;
  virtual RefMap<data::Node> GetNodes() = 0;
  virtual RefMap<data::NodeGroup> GetNodeGroups() = 0;
  virtual RefMap<data::Region> GetRegions() = 0;
  virtual RefMap<data::Profile> GetProfiles() = 0;
  virtual RefMap<data::Title> GetTitles() = 0;
  virtual RefMap<data::ProfileState> GetProfileStates() = 0;
  virtual RefMap<data::TitleState> GetTitleStates() = 0;
  virtual Error UpdateNodes() = 0;
  virtual Error UpdateNodeGroups() = 0;
  virtual Error UpdateProfiles() = 0;
  virtual Error UpdateRegions() = 0;
  virtual Error UpdateTitles() = 0;
  virtual Error UpdateRoutes() = 0;
  virtual Error UpdateServerVersions() = 0;
  virtual Error UpdateUserData() = 0;
  virtual Result<RefList<data::Route>> GetRoutes() = 0;
  virtual Error ApplyProfileState(Ref<data::ProfileState> state) = 0;
  virtual Error ApplyAllProfileStates() = 0;
  virtual Error ApplyAllTitleStates() = 0;
  virtual Error ApplyTitleState(Ref<data::TitleState> state) = 0;
  virtual Error SaveProfileState(Ref<data::ProfileState> state) = 0;
  virtual Error SaveTitleState(Ref<data::TitleState> state) = 0;
  virtual void VisitTitle(std::string_view title_id) = 0;
  virtual std::pair<Ref<data::Profile>, Ref<data::Title>> FindProfileByRuleTag(std::string_view rule_tag) = 0;
  virtual std::vector<std::string> RouterRules() = 0;
  virtual Error SetProfileOverride(ProfileOverride override_record) = 0;
  virtual void ClearProfileOverride(std::string_view profile_id) = 0;
  virtual void ClearProfileOverrides() = 0;
  virtual Ref<data::ClientSettings> GetClientSettings() = 0;
  virtual void SetClientSettings(Ref<data::ClientSettings> settings) = 0;
  // The front end's settings, parsed and as the JSON text it sent: an
  // emptied list clears the stored one, which only the text tells.
  virtual Error ApplyClientSettings(Ref<data::ClientSettings> settings, std::string_view json) = 0;
  virtual std::vector<DetectedTitle> DetectedTitles() = 0;
  virtual Error StartDraftCapture(DraftCapture draft) = 0;
  virtual void StopDraftCapture() = 0;
  virtual DraftPreview PreviewDraftRule(std::string_view rule) = 0;
  virtual int64_t NodeGroupNodeCount(std::string_view node_group_id) = 0;
};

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

// Relays and legs for connections.
class RelaySelector {
 public:
  virtual ~RelaySelector() = default;
  virtual void FindBestNode(InboundContext& metadata) = 0;
  virtual void FindBestNodeForDNS(InboundContext& metadata) = 0;
  virtual bool NextRelay(InboundContext& metadata) = 0;
  virtual Error RejectConnection(InboundContext& metadata) = 0;
  virtual void TunnelSession(std::string_view tunnel_tag, InboundContext& metadata) = 0;
  virtual std::string DNSServerForMetadata(const InboundContext& metadata) = 0;
  virtual void RegisterRelayRouteSession(std::string_view route_tag, std::string_view key,
                                         const common::uuid::UUID& connection_id, RelayRouteCallback callback) = 0;
  virtual void UnregisterRelayRouteSession(std::string_view route_tag, std::string_view key,
                                           const common::uuid::UUID& connection_id) = 0;
  // legs: none withdraws the connection's legs (it closed); an empty list
  // reports a connection without legs.
  virtual void SetRelaySessionLegs(std::string_view route_tag, std::string_view key,
                                   const common::uuid::UUID& connection_id,
                                   std::optional<std::vector<RelayLeg>> legs) = 0;
  virtual std::pair<common::network::CountFunc, common::network::CountFunc> RelayLegCounters(
      std::string_view route_tag, std::string_view path_key) = 0;
  virtual void NotifyRelayPathEvent(RelayPathEvent event) = 0;
  virtual void MarkRelayDataPlaneUnreachable(std::string_view relay_id, std::string_view address,
                                             std::string_view transport, std::string_view reason) = 0;
  virtual void ReportFailedRelay(FailedRelayReport report) = 0;
  virtual std::vector<DeadServerRecord> DeadServers() = 0;
  virtual bool ClearDeadServer(std::string_view kind, std::string_view key) = 0;
};

// Interfaces, load balance and the internet ping.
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
  virtual std::vector<LoadBalanceShare> LoadBalanceShares(std::vector<std::string> interfaces) = 0;
  virtual void SetLoadBalancePool(std::vector<std::string> interfaces) = 0;
  virtual void SetMeteredInterfaces(std::vector<std::string> interfaces) = 0;
  virtual void SetLoadBalanceWeights(std::map<std::string, uint32_t> weights) = 0;
  virtual void SetAdapterOrder(std::vector<std::string> names) = 0;
  virtual std::vector<common::control::Interface> GetAvailableInterfaces() = 0;
  virtual std::optional<common::control::Interface> GetDefaultInterface() = 0;
  virtual void FindAvailableInterfaces() = 0;
  virtual bool HasProbedInternet() = 0;
  virtual bool InterfaceInternetFault(std::string_view iface) = 0;
  virtual adapter::DefaultInterfaceFallback DefaultInterfaceFallback() = 0;
  virtual Ref<data::Latency> GetLatency() = 0;
  virtual std::string InternetPingTargetID() = 0;
  virtual void SetInternetPingTarget(std::string target_id) = 0;
  virtual adapter::TrafficTakeover TrafficTakeover() = 0;
  virtual bool GamingPriority() = 0;
  virtual void SetGamingPriority(bool on) = 0;
  virtual bool Gaming() = 0;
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

// Dedicated WireGuard tunnels.
class WireGuardTunnels {
 public:
  virtual ~WireGuardTunnels() = default;
  virtual Result<adapter::ProfileWireGuard> AddProfileWireGuard(std::string_view profile_id, std::string_view name,
                                                                std::string_view config) = 0;
  virtual Error RemoveWireGuardConfig(std::string_view config_id) = 0;
  virtual adapter::ProfileWireGuard ProfileWireGuard(std::string_view profile_id) = 0;
  virtual Error SelectProfileWireGuard(std::string_view profile_id, std::string_view config_id) = 0;
  virtual Error SetProfileWireGuardEnabled(std::string_view profile_id, bool on) = 0;
  virtual int64_t CheckWireGuard(std::string_view config_id) = 0;
  virtual std::map<std::string, int64_t> WireGuardConfigPings() = 0;
  virtual void WireGuardReady() = 0;
  virtual adapter::WireGuardStatus WireGuardStatus(std::string_view profile_id) = 0;
};

// Support tickets.
class TicketDesk {
 public:
  virtual ~TicketDesk() = default;
  virtual Result<Ref<data::Ticket>> CreateTicket(std::string_view type, std::string_view subject, std::string_view body,
                                                 std::optional<std::string> requestable_type,
                                                 std::optional<std::string> requestable_id) = 0;
  virtual Result<TicketList> ListMyTickets() = 0;
  virtual Result<Ref<data::Ticket>> GetTicket(std::string_view ticket_id) = 0;
  virtual Result<Ref<data::Ticket>> GetTicketWindow(std::string_view ticket_id, std::string_view before_id,
                                                    std::string_view after_id, int64_t limit) = 0;
  virtual Result<Ref<data::Ticket>> ReplyTicket(std::string_view ticket_id, std::string_view body,
                                                std::string_view reply_to_id, std::string_view client_id) = 0;
  virtual Result<Ref<data::Ticket>> ReactTicketMessage(std::string_view ticket_id, std::string_view message_id,
                                                       std::string_view emoji) = 0;
  virtual Result<Ref<data::Ticket>> CloseTicket(std::string_view ticket_id) = 0;
  virtual Error SetTicketTyping(std::string_view ticket_id, bool typing) = 0;
  virtual void SetHelpCenterView(std::string_view view) = 0;
};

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
  virtual ServerData& Data() = 0;
  virtual Optimizer& Optimization() = 0;
  virtual RelaySelector& Selection() = 0;
  virtual InterfacePlanner& Planning() = 0;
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
