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
#include "adapter/coordinator/coordinator_link.h"
#include "adapter/coordinator/gaming_mode.h"
#include "adapter/coordinator/interface_list.h"
#include "adapter/coordinator/interface_planner.h"
#include "adapter/coordinator/internet_ping_target.h"
#include "adapter/coordinator/load_balancing.h"
#include "adapter/coordinator/optimize_runs.h"
#include "adapter/coordinator/optimizer.h"
#include "adapter/coordinator/refs.h"
#include "adapter/coordinator/relay_selector.h"
#include "adapter/coordinator/route_monitor.h"
#include "adapter/coordinator/server_account.h"
#include "adapter/coordinator/server_messages.h"
#include "adapter/coordinator/ticket_desk.h"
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


// The server link and the session (coordinator_link.h), the messages and
// events (server_messages.h), the account (server_account.h).

// Relay routes for the tunnel (optimizer.h), the optimisation runs
// (optimize_runs.h) and the route monitoring (route_monitor.h).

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

// Dedicated WireGuard tunnels (wireguard_tunnels.h) and support tickets
// (ticket_desk.h).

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
  virtual ServerMessages& Messages() = 0;
  virtual ServerAccount& UserAccount() = 0;
  virtual ServerData& Data() = 0;
  virtual ServerCatalogue& Catalogue() = 0;
  virtual UserStates& User() = 0;
  virtual ClientSettingsStore& ClientSettings() = 0;
  virtual ServerRouteTable& RouteList() = 0;
  virtual ProfileDrafts& Drafts() = 0;
  virtual Optimizer& Optimization() = 0;
  virtual OptimizeRuns& Runs() = 0;
  virtual RouteMonitor& Monitoring() = 0;
  virtual RelaySelector& Selection() = 0;
  virtual InterfacePlanner& Planning() = 0;
  virtual InterfaceList& Interfaces() = 0;
  virtual LoadBalancing& Balancing() = 0;
  virtual InternetPingTarget& PingTarget() = 0;
  virtual GamingMode& GameMode() = 0;
  virtual ConnectionStatsProvider& Stats() = 0;
  virtual ChartProvider& Charts() = 0;
  virtual WireGuardTunnels& WireGuard() = 0;
  virtual TicketDesk& Support() = 0;
};

// The optional contracts of a coordinator that may be absent itself.
inline OptionalContracts OptionalOf(Coordinator* c) { return c ? c->Optional() : OptionalContracts{}; }
inline OptionalContracts OptionalOf(const std::shared_ptr<Coordinator>& c) { return OptionalOf(c.get()); }

}  // namespace velkor::adapter
