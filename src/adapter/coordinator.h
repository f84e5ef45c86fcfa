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
#include "adapter/coordinator/chart_provider.h"
#include "adapter/coordinator/optimize_runs.h"
#include "adapter/coordinator/optimizer.h"
#include "adapter/coordinator/refs.h"
#include "adapter/coordinator/route_monitor.h"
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


// Receives every event the coordinator emits: its name and value.
using ListenerFunc = std::function<void(std::string_view event, const std::any& value)>;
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

// Relay routes for the tunnel (optimizer.h), the optimisation runs
// (optimize_runs.h) and the route monitoring (route_monitor.h).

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

// Connections, applications and statistics.
class ConnectionStatsProvider {
 public:
  virtual ~ConnectionStatsProvider() = default;
  virtual RefList<data::ConnectionStats> Connections() = 0;
  virtual std::map<std::string, std::string> ConnectionInterfaces() = 0;
  virtual std::map<std::string, std::string> ConnectionProtocols() = 0;
  virtual std::map<std::string, adapter::RelayIssue> ConnectionRelayIssues() = 0;
  virtual void RecordConnectionInterface(const common::uuid::UUID& connection_id, std::string_view iface) = 0;
  virtual void CloseAllConnections() = 0;
  virtual void CloseByProfile(std::string_view profile_id) = 0;
  virtual void CloseByTitle(std::string_view title_id) = 0;
  virtual int64_t CloseConnections(std::vector<std::string> connection_ids) = 0;
  virtual std::optional<ConnectionDetails> GetConnectionDetails(std::string_view connection_id) = 0;
  virtual Result<std::vector<ConnectionLogLine>> GetConnectionLog(std::string_view connection_id) = 0;
  virtual Result<std::vector<ConnectionLogLine>> GetProfileLog(std::string_view profile_id) = 0;
  virtual Result<std::vector<ConnectionLogLine>> GetTitleLog(std::string_view title_id) = 0;
  virtual Result<LiveStats> GetProfileStats(std::string_view profile_id) = 0;
  virtual Result<LiveStats> GetTitleStats(std::string_view title_id) = 0;
  virtual bool HasRateableSession(std::string_view profile_id) = 0;
  virtual Error RateSession(std::string_view session_id, int64_t rating, std::vector<std::string> tags,
                            std::string_view comment) = 0;
  virtual Error RateProfileSession(std::string_view profile_id, int64_t rating, std::vector<std::string> tags,
                                   std::string_view comment) = 0;
  virtual void ReportNetworkTraffic(adapter::NetworkTraffic traffic) = 0;
  virtual void SetAppLimits(std::vector<AppLimitRule> rules) = 0;
  virtual void SetAppRoutes(std::vector<AppRouteRule> rules) = 0;
  virtual void SetAppTunnels(std::vector<AppTunnelRule> rules) = 0;
  virtual std::optional<AppTrafficSnapshot> SetAppTrafficWatch(std::string_view watch_key, bool on) = 0;
  virtual std::vector<TrafficConnection> SetAllTrafficWatch(std::string_view watch_key, bool on) = 0;
  virtual void ClearDNSCache() = 0;
};

// Charts, monitors and the server directory (chart_provider.h).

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

// Optional contracts: a coordinator names the ones it offers in
// OptionalContracts, so a caller meets an absent one as a null, never by
// looking for it at run time.

class ProtocolSettingsProvider {
 public:
  virtual ~ProtocolSettingsProvider() = default;
  virtual Ref<option::VelkorProtocol> GetProtocolSettings() = 0;
};

class LegShortageReporter {
 public:
  virtual ~LegShortageReporter() = default;
  virtual void LegsRunningOut(std::string_view route_tag, std::string_view session_label) = 0;
};

class OfflineCacheProvider {
 public:
  virtual ~OfflineCacheProvider() = default;
  // The account record saved with the cache.
  virtual Result<std::string> LoadOfflineCache() = 0;
  virtual void SetOfflineIdentity(std::string account_json) = 0;
};

class EntryRechecker {
 public:
  virtual ~EntryRechecker() = default;
  virtual void RecheckEntry(const common::netip::Addr& entry) = 0;
};

class InterfaceOptimizeRetrier {
 public:
  virtual ~InterfaceOptimizeRetrier() = default;
  virtual bool RetryInterfaceOptimize(std::string_view iface) = 0;
};

struct PathScore {
  int32_t Score = 0;
  float Loss = 0;
  float Ping = 0;  // ms; 0 or less: not measured
};

class PathScorer {
 public:
  virtual ~PathScorer() = default;
  virtual std::optional<PathScore> PathScoreOn(std::string_view iface, std::string_view path_key,
                                               std::string_view transport) = 0;
};

class PathDemoter {
 public:
  virtual ~PathDemoter() = default;
  virtual bool PathDemoted(std::string_view iface, std::string_view path_key, std::string_view transport) = 0;
};

class PathMover {
 public:
  virtual ~PathMover() = default;
  virtual std::optional<std::string> PathMoveTarget(std::string_view iface, std::string_view path_key,
                                                    std::string_view transport) = 0;
};

class InternetPingReporter {
 public:
  virtual ~InternetPingReporter() = default;
  // nullopt when the network is down or nothing was measured.
  virtual std::optional<int32_t> BestInternetPing() = 0;
};

class DeadEntryReporter {
 public:
  virtual ~DeadEntryReporter() = default;
  virtual void ReportDeadEntry(std::string_view route_tag, std::string_view entry, std::string_view witness_iface) = 0;
};

class DeadEntryFilter {
 public:
  virtual ~DeadEntryFilter() = default;
  virtual RefList<data::NodeRoute> RoutesUsableOn(std::string_view route_tag, std::string_view iface,
                                                  RefList<data::NodeRoute> routes) = 0;
};

class LinkQualityReporter {
 public:
  virtual ~LinkQualityReporter() = default;
  virtual void SetRelaySessionQuality(std::string_view route_tag, const common::uuid::UUID& connection_id,
                                      std::shared_ptr<const LinkQuality> quality) = 0;
};

// "tcp", "udp" or empty: the transport the profile state (else the client
// settings) prefers for relay legs.
class PreferredTransportProvider {
 public:
  virtual ~PreferredTransportProvider() = default;
  virtual std::string PreferredTransportNetwork(Ref<data::ProfileState> state) = 0;
};

// What a coordinator offers beyond its roles; null: not offered.
struct OptionalContracts {
  ProtocolSettingsProvider* protocol_settings = nullptr;
  LegShortageReporter* leg_shortage = nullptr;
  OfflineCacheProvider* offline_cache = nullptr;
  EntryRechecker* entry_rechecker = nullptr;
  InterfaceOptimizeRetrier* optimize_retrier = nullptr;
  PathScorer* path_scorer = nullptr;
  PathDemoter* path_demoter = nullptr;
  PathMover* path_mover = nullptr;
  InternetPingReporter* internet_ping = nullptr;
  DeadEntryReporter* dead_entry_reporter = nullptr;
  DeadEntryFilter* dead_entry_filter = nullptr;
  LinkQualityReporter* link_quality = nullptr;
  PreferredTransportProvider* preferred_transport = nullptr;
};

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
  virtual OptimizeRuns& Runs() = 0;
  virtual RouteMonitor& Monitoring() = 0;
  virtual RelaySelector& Selection() = 0;
  virtual InterfacePlanner& Planning() = 0;
  virtual ConnectionStatsProvider& Stats() = 0;
  virtual ChartProvider& Charts() = 0;
  virtual WireGuardTunnels& WireGuard() = 0;
  virtual TicketDesk& Support() = 0;
};

// The optional contracts of a coordinator that may be absent itself.
inline OptionalContracts OptionalOf(Coordinator* c) { return c ? c->Optional() : OptionalContracts{}; }
inline OptionalContracts OptionalOf(const std::shared_ptr<Coordinator>& c) { return OptionalOf(c.get()); }

}  // namespace velkor::adapter
