// A coordinator that does nothing, for tests of the coordinator's users.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/coordinator.h"

namespace velkor::adapter {

// A coordinator that does nothing: getters return empty results, operations
// succeed without effect, and the trackers hand connections back unchanged.
// It offers none of the optional contracts.
class NoopCoordinator : public Coordinator,
                        public CoordinatorLink,
                        public ServerMessages,
                        public ServerAccount,
                        public ServerData,
                        public ServerCatalogue,
                        public UserStates,
                        public ClientSettingsStore,
                        public ServerRouteTable,
                        public ProfileDrafts,
                        public Optimizer,
                        public OptimizeRuns,
                        public RouteMonitor,
                        public RelaySelector,
                        public InterfacePlanner,
                        public InterfaceList,
                        public LoadBalancing,
                        public InternetPingTarget,
                        public GamingMode,
                        public ConnectionStatsProvider,
                        public SessionRatings,
                        public AppTrafficRules,
                        public TrafficReporter,
                        public ChartProvider,
                        public WireGuardTunnels,
                        public TicketDesk {
 public:
  CoordinatorLink& ServerLink() override { return *this; }
  ServerMessages& Messages() override { return *this; }
  ServerAccount& UserAccount() override { return *this; }
  ServerData& Data() override { return *this; }
  ServerCatalogue& Catalogue() override { return *this; }
  UserStates& User() override { return *this; }
  ClientSettingsStore& ClientSettings() override { return *this; }
  ServerRouteTable& RouteList() override { return *this; }
  ProfileDrafts& Drafts() override { return *this; }
  Optimizer& Optimization() override { return *this; }
  OptimizeRuns& Runs() override { return *this; }
  RouteMonitor& Monitoring() override { return *this; }
  RelaySelector& Selection() override { return *this; }
  InterfacePlanner& Planning() override { return *this; }
  InterfaceList& Interfaces() override { return *this; }
  LoadBalancing& Balancing() override { return *this; }
  InternetPingTarget& PingTarget() override { return *this; }
  GamingMode& GameMode() override { return *this; }
  ConnectionStatsProvider& Stats() override { return *this; }
  SessionRatings& Ratings() override { return *this; }
  AppTrafficRules& Apps() override { return *this; }
  TrafficReporter& Traffic() override { return *this; }
  ChartProvider& Charts() override { return *this; }
  WireGuardTunnels& WireGuard() override { return *this; }
  TicketDesk& Support() override { return *this; }
  std::string Name() const override { return "coordinator"; }
  Error Start(StartStage) override { return {}; }
  Error Close() override { return {}; }
  bool AwaitClosedTasks(runtime::Duration, int*) override { return true; }
  OptionalContracts Optional() override { return {}; }
  std::shared_ptr<Conn> RoutedConnection(const runtime::Context&, std::shared_ptr<Conn> conn, const InboundContext&,
                                         std::shared_ptr<Rule>, std::shared_ptr<Outbound>) override {
    return conn;
  }
  std::shared_ptr<PacketConn> RoutedPacketConnection(const runtime::Context&, std::shared_ptr<PacketConn> conn,
                                                     const InboundContext&, std::shared_ptr<Rule>,
                                                     std::shared_ptr<Outbound>) override {
    return conn;
  }

  Error Connect() override { return {}; }
  void CancelConnect() override {}
  void Disconnect() override {}
  bool IsConnecting() override { return {}; }
  ConnectionStatus Status() override { return {}; }
  std::vector<std::string> Endpoints() override { return {}; }
  void AppendDiscoveredEndpoints(std::vector<std::string>) override {}
  void SetToken(std::string) override {}
  void Reconnect() override {}
  NameChange SetGamerTag(std::string_view) override { return {"", NameError{"unreachable", "unreachable", ""}}; }
  void SetSyncTransportMode(SyncTransportMode) override {}
  void SetHTTPPolling(bool) override {}
  Error Request(data::ClientMessage, const std::any&) override { return {}; }
  Error Send(data::ClientMessage, const std::any&) override { return {}; }
  Error SyncData(bool) override { return {}; }
  Error RetryAccount() override { return {}; }
  Ref<data::CredentialsPayload> GetCredentials() override { return {}; }
  Ref<data::ServerVersion> GetServerVersion() override { return {}; }
  Ref<data::ClientInfo> GetClientInfo() override { return {}; }
  void Listen(ListenerFunc) override {}
  bool IsAdmin() override { return {}; }
  Ref<data::Node> GetNode(std::string_view) override { return {}; }
  Ref<data::NodeGroup> GetNodeGroup(std::string_view) override { return {}; }
  Ref<data::Region> GetRegion(std::string_view) override { return {}; }
  Ref<data::Profile> GetProfile(std::string_view) override { return {}; }
  Ref<data::Title> GetTitle(std::string_view) override { return {}; }
  Ref<data::ProfileState> GetProfileState(std::string_view) override { return {}; }
  Ref<data::TitleState> GetTitleState(std::string_view) override { return {}; }
  RefMap<data::Node> GetNodes() override { return {}; }
  RefMap<data::NodeGroup> GetNodeGroups() override { return {}; }
  RefMap<data::Region> GetRegions() override { return {}; }
  RefMap<data::Profile> GetProfiles() override { return {}; }
  RefMap<data::Title> GetTitles() override { return {}; }
  RefMap<data::ProfileState> GetProfileStates() override { return {}; }
  RefMap<data::TitleState> GetTitleStates() override { return {}; }
  Error UpdateNodes() override { return {}; }
  Error UpdateNodeGroups() override { return {}; }
  Error UpdateProfiles() override { return {}; }
  Error UpdateRegions() override { return {}; }
  Error UpdateTitles() override { return {}; }
  Error UpdateRoutes() override { return {}; }
  Error UpdateUserData() override { return {}; }
  Result<RefList<data::Route>> GetRoutes() override { return RefList<data::Route>{}; }
  Error ApplyProfileState(Ref<data::ProfileState>) override { return {}; }
  Error ApplyAllProfileStates() override { return {}; }
  Error ApplyAllTitleStates() override { return {}; }
  Error ApplyTitleState(Ref<data::TitleState>) override { return {}; }
  Error SaveProfileState(Ref<data::ProfileState>) override { return {}; }
  Error SaveTitleState(Ref<data::TitleState>) override { return {}; }
  void VisitTitle(std::string_view) override {}
  std::pair<Ref<data::Profile>, Ref<data::Title>> FindProfileByRuleTag(std::string_view) override { return {}; }
  std::vector<std::string> RouterRules() override { return {}; }
  Error SetProfileOverride(ProfileOverride) override { return {}; }
  void ClearProfileOverride(std::string_view) override {}
  void ClearProfileOverrides() override {}
  Ref<data::ClientSettings> GetClientSettings() override { return {}; }
  void SetClientSettings(Ref<data::ClientSettings>) override {}
  // As the parsed settings alone.
  Error ApplyClientSettings(Ref<data::ClientSettings> settings, std::string_view) override {
    SetClientSettings(std::move(settings));
    return {};
  }
  std::vector<DetectedTitle> DetectedTitles() override { return {}; }
  Error StartDraftCapture(DraftCapture) override { return {}; }
  void StopDraftCapture() override {}
  DraftPreview PreviewDraftRule(std::string_view) override { return {}; }
  int64_t NodeGroupNodeCount(std::string_view) override { return {}; }
  void StartOptimizing(bool) override {}
  Ref<data::Optimize> GetOptimize() override { return {}; }
  Ref<data::Optimize> GetProgress() override { return {}; }
  void SetOptimize(Ref<data::Optimize>) override {}
  RelayRouteMap Optimize(const runtime::Context&, Ref<data::OptimizeRequest>, OptimizeProgressFunc) override {
    return {};
  }
  RelayRouteMap OptimizeBySelection(data::OptimizeSelection, data::OptimizeProtocol, data::OptimizeIPVersion,
                                    data::OptimizeAccuracy, std::vector<std::string>) override {
    return {};
  }
  Result<RelayRouteMap> OptimizeSpecificNode(std::string_view) override { return RelayRouteMap{}; }
  Ref<data::NodeRoute> OptimizeRoute(const runtime::Context&, Ref<data::OptimizeRequest>, Ref<data::Node>) override {
    return {};
  }
  RefList<data::NodeRoute> ProbeNodeRoutes(RefList<data::NodeRoute>, std::string_view) override { return {}; }
  Result<PathPingRow> ProbePath(std::string_view, std::string_view, std::string_view) override { return PathPingRow{}; }
  Result<std::vector<PathPingRow>> ListPathPings(bool) override { return std::vector<PathPingRow>{}; }
  Ref<data::RelayRoute> GetRelayRoute(std::string_view, const Socksaddr&, std::string_view) override { return {}; }
  RelayRouteMap GetRelayRoutes() override { return {}; }
  std::string RelayRouteStoreTag(std::string_view, const Socksaddr&, std::string_view) override { return {}; }
  RefList<data::NodeRoute> RankRoutesForInterface(std::string_view, RefList<data::NodeRoute>) override { return {}; }
  RefList<data::NodeRoute> DomesticRoutesOn(std::string_view, RefList<data::NodeRoute>, Ref<data::ProfileState>,
                                            const Socksaddr&) override {
    return {};
  }
  RefList<data::NodeRoute> FilterDomesticRoutes(RefList<data::NodeRoute>, Ref<data::ProfileState>,
                                                const Socksaddr&) override {
    return {};
  }
  bool AllowLocalRoutes(Ref<data::ProfileState>) override { return true; }
  std::map<std::string, float> SnapshotIfaceEntryRTTs() override { return {}; }
  std::map<std::string, float> RelayProbePings() override { return {}; }
  std::vector<RouteProbeEvent> GetLatestRouteProbes() override { return {}; }
  RouteMonitoringStatus GetRouteMonitoringData() override { return {}; }
  void ForceProbeRelay(std::string_view) override {}
  void FixProfileLag(std::string_view) override {}
  void AutoFixProfileLagOn(std::string_view, std::vector<std::string>) override {}
  uint64_t ProfileReplanGeneration(std::string_view) override { return {}; }
  uint64_t ProfileReplanGenerationOn(std::string_view, std::string_view) override { return {}; }
  void FindBestNode(InboundContext&) override {}
  void FindBestNodeForDNS(InboundContext&) override {}
  bool NextRelay(InboundContext&) override { return {}; }
  Error RejectConnection(InboundContext&) override { return {}; }
  void TunnelSession(std::string_view, InboundContext&) override {}
  std::string DNSServerForMetadata(const InboundContext&) override { return {}; }
  void RegisterRelayRouteSession(std::string_view, std::string_view, const common::uuid::UUID&,
                                 RelayRouteCallback) override {}
  void UnregisterRelayRouteSession(std::string_view, std::string_view, const common::uuid::UUID&) override {}
  void SetRelaySessionLegs(std::string_view, std::string_view, const common::uuid::UUID&,
                           std::optional<std::vector<RelayLeg>>) override {}
  std::pair<common::network::CountFunc, common::network::CountFunc> RelayLegCounters(std::string_view,
                                                                                     std::string_view) override {
    return {};
  }
  void NotifyRelayPathEvent(RelayPathEvent) override {}
  void MarkRelayDataPlaneUnreachable(std::string_view, std::string_view, std::string_view, std::string_view) override {}
  void ReportFailedRelay(FailedRelayReport) override {}
  std::vector<DeadServerRecord> DeadServers() override { return {}; }
  bool ClearDeadServer(std::string_view, std::string_view) override { return {}; }
  std::string EffectiveProfileDefaultInterface(Ref<data::ProfileState>) override { return {}; }
  std::vector<std::string> EffectiveProfileNetworkInterfaces(Ref<data::Profile>, Ref<data::ProfileState>) override {
    return {};
  }
  uint32_t EffectiveTcpRoutesForInterface(Ref<data::ProfileState>, std::string_view) override { return {}; }
  uint32_t EffectiveUdpRoutesForInterface(Ref<data::ProfileState>, std::string_view) override { return {}; }
  std::vector<RouteTransportLeg> UnifiedRouteLegsForInterface(Ref<data::ProfileState>, std::string_view,
                                                              std::vector<std::string>) override {
    return {};
  }
  std::map<std::string, std::string> EntryTransports(Ref<data::ProfileState>, std::vector<std::string>) override {
    return {};
  }
  std::vector<std::string> FilterRelayReadyInterfaces(std::vector<std::string>) override { return {}; }
  std::string ProfileConnectionInterface(Ref<data::Profile>, Ref<data::ProfileState>) override { return {}; }
  bool RelayTransportFallbackEnabled(Ref<data::ProfileState>) override { return {}; }
  std::vector<LoadBalanceShare> LoadBalanceShares(std::vector<std::string>) override { return {}; }
  void SetLoadBalancePool(std::vector<std::string>) override {}
  void SetMeteredInterfaces(std::vector<std::string>) override {}
  void SetLoadBalanceWeights(std::map<std::string, uint32_t>) override {}
  void SetAdapterOrder(std::vector<std::string>) override {}
  std::vector<common::control::Interface> GetAvailableInterfaces() override { return {}; }
  std::optional<common::control::Interface> GetDefaultInterface() override { return {}; }
  void FindAvailableInterfaces() override {}
  bool HasProbedInternet() override { return {}; }
  bool InterfaceInternetFault(std::string_view) override { return {}; }
  adapter::DefaultInterfaceFallback DefaultInterfaceFallback() override { return {}; }
  Ref<data::Latency> GetLatency() override { return {}; }
  std::string InternetPingTargetID() override { return {}; }
  void SetInternetPingTarget(std::string) override {}
  adapter::TrafficTakeover TrafficTakeover() override { return {}; }
  bool GamingPriority() override { return {}; }
  void SetGamingPriority(bool) override {}
  bool Gaming() override { return {}; }
  RefList<data::ConnectionStats> Connections() override { return {}; }
  std::map<std::string, std::string> ConnectionInterfaces() override { return {}; }
  std::map<std::string, std::string> ConnectionProtocols() override { return {}; }
  std::map<std::string, adapter::RelayIssue> ConnectionRelayIssues() override { return {}; }
  void RecordConnectionInterface(const common::uuid::UUID&, std::string_view) override {}
  void CloseAllConnections() override {}
  void CloseByProfile(std::string_view) override {}
  void CloseByTitle(std::string_view) override {}
  int64_t CloseConnections(std::vector<std::string>) override { return {}; }
  std::optional<ConnectionDetails> GetConnectionDetails(std::string_view) override { return {}; }
  Result<std::vector<ConnectionLogLine>> GetConnectionLog(std::string_view) override {
    return std::vector<ConnectionLogLine>{};
  }
  Result<std::vector<ConnectionLogLine>> GetProfileLog(std::string_view) override {
    return std::vector<ConnectionLogLine>{};
  }
  Result<std::vector<ConnectionLogLine>> GetTitleLog(std::string_view) override {
    return std::vector<ConnectionLogLine>{};
  }
  Result<LiveStats> GetProfileStats(std::string_view) override { return LiveStats{}; }
  Result<LiveStats> GetTitleStats(std::string_view) override { return LiveStats{}; }
  bool HasRateableSession(std::string_view) override { return {}; }
  Error RateSession(std::string_view, int64_t, std::vector<std::string>, std::string_view) override { return {}; }
  Error RateProfileSession(std::string_view, int64_t, std::vector<std::string>, std::string_view) override {
    return {};
  }
  void ReportNetworkTraffic(adapter::NetworkTraffic) override {}
  void SetAppLimits(std::vector<AppLimitRule>) override {}
  void SetAppRoutes(std::vector<AppRouteRule>) override {}
  void SetAppTunnels(std::vector<AppTunnelRule>) override {}
  std::optional<AppTrafficSnapshot> SetAppTrafficWatch(std::string_view, bool) override { return {}; }
  std::vector<TrafficConnection> SetAllTrafficWatch(std::string_view, bool) override { return {}; }
  void ClearDNSCache() override {}
  std::optional<ConnectionChart> GetConnectionChart(std::string_view, std::string_view) override { return {}; }
  std::optional<ProfileChart> WatchProfileChart(std::string_view, std::string_view, std::string_view,
                                                std::string_view) override {
    return {};
  }
  void ProbeProfileRoutes(std::string_view, std::string_view) override {}
  std::optional<OverviewChart> SetOverviewRange(std::string_view, std::string_view) override { return {}; }
  std::optional<adapter::NetworkMonitor> SetNetworkMonitorRange(std::string_view, std::string_view) override {
    return {};
  }
  std::optional<InterfaceMonitorDetail> SetInterfaceMonitorRange(std::string_view, std::string_view, std::string_view,
                                                                 std::string_view) override {
    return {};
  }
  std::optional<LocationMonitor> SetLocationMonitor(std::string_view, std::string_view, std::string_view,
                                                    std::string_view, bool) override {
    return {};
  }
  ServerDirectory GetServerDirectory(std::string_view, std::string_view) override { return {}; }
  std::optional<ServerCityDetails> GetServerCityDetails(std::string_view, std::string_view) override { return {}; }
  void SetUIBackground(bool) override {}
  Result<adapter::ProfileWireGuard> AddProfileWireGuard(std::string_view, std::string_view, std::string_view) override {
    return adapter::ProfileWireGuard{};
  }
  Error RemoveWireGuardConfig(std::string_view) override { return {}; }
  adapter::ProfileWireGuard ProfileWireGuard(std::string_view) override { return {}; }
  Error SelectProfileWireGuard(std::string_view, std::string_view) override { return {}; }
  Error SetProfileWireGuardEnabled(std::string_view, bool) override { return {}; }
  int64_t CheckWireGuard(std::string_view) override { return {}; }
  std::map<std::string, int64_t> WireGuardConfigPings() override { return {}; }
  void WireGuardReady() override {}
  adapter::WireGuardStatus WireGuardStatus(std::string_view) override {
    adapter::WireGuardStatus off;
    off.State = "off";
    return off;
  }
  Result<Ref<data::Ticket>> CreateTicket(std::string_view, std::string_view, std::string_view,
                                         std::optional<std::string>, std::optional<std::string>) override {
    return Ref<data::Ticket>{};
  }
  Result<TicketList> ListMyTickets() override { return TicketList{}; }
  Result<Ref<data::Ticket>> GetTicket(std::string_view) override { return Ref<data::Ticket>{}; }
  Result<Ref<data::Ticket>> GetTicketWindow(std::string_view, std::string_view, std::string_view, int64_t) override {
    return Ref<data::Ticket>{};
  }
  Result<Ref<data::Ticket>> ReplyTicket(std::string_view, std::string_view, std::string_view,
                                        std::string_view) override {
    return Ref<data::Ticket>{};
  }
  Result<Ref<data::Ticket>> ReactTicketMessage(std::string_view, std::string_view, std::string_view) override {
    return Ref<data::Ticket>{};
  }
  Result<Ref<data::Ticket>> CloseTicket(std::string_view) override { return Ref<data::Ticket>{}; }
  Error SetTicketTyping(std::string_view, bool) override { return {}; }
  void SetHelpCenterView(std::string_view) override {}
};

}  // namespace velkor::adapter
