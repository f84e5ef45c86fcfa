// A recording coordinator for unit tests of the tunnel and other
// coordinator users (their namespace tests run the real one). It answers
// from a table the test writes, records every call it answers with its
// arguments, and offers every optional contract but the preferred transport,
// each until the test switches it off.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "adapter/coordinator_testing.h"
#include "data/coordinator.h"

namespace velkor::adapter::testing {

// One answered call: the operation's name and its arguments as text, in
// order (UUIDs canonical, addresses "host:port", lists joined with ",",
// absent records as "<nil>").
struct FakeCall {
  std::string name;
  std::vector<std::string> args;
};

// The optional contracts the fake can offer.
enum class FakeContract : int {
  ProtocolSettings,
  LegShortage,
  OfflineCache,
  EntryRecheck,
  InterfaceOptimizeRetry,
  PathScore,
  PathDemote,
  PathMove,
  InternetPing,
  DeadEntryReport,
  DeadEntryFilter,
  LinkQuality,
  Count,
};

// What the fake answers. Tests write it with FakeCoordinator::Script or set
// fields before handing the fake out.
struct FakeTable {
  // Relay routes by store tag; GetRelayRoute looks up RelayRouteStoreTag.
  std::map<std::string, Ref<data::RelayRoute>> relay_routes;
  // RelayRouteStoreTag: this function when set, else "id-ipv4-net"/"id-ipv6-net".
  std::function<std::string(std::string_view, const Socksaddr&, std::string_view)> store_tag;
  Ref<data::CredentialsPayload> credentials;
  Ref<data::ServerVersion> server_version;
  Ref<data::ClientSettings> client_settings;
  std::map<std::string, Ref<data::Node>> nodes;
  std::map<std::string, Ref<data::Profile>> profiles;
  std::map<std::string, Ref<data::ProfileState>> profile_states;

  // Interfaces.
  std::string default_interface;                                  // EffectiveProfileDefaultInterface
  std::map<std::string, std::string> profile_interface;           // ProfileConnectionInterface by profile id
  std::map<std::string, std::vector<std::string>> profile_interfaces;  // EffectiveProfileNetworkInterfaces
  std::optional<std::vector<std::string>> relay_ready;            // FilterRelayReadyInterfaces keeps these; all when unset
  std::map<std::string, uint32_t> tcp_routes;                     // by interface ("" = unnamed)
  std::map<std::string, uint32_t> udp_routes;
  std::set<std::string> internet_fault;
  std::vector<common::control::Interface> available;
  bool gaming_priority = false;
  bool transport_fallback = false;
  bool allow_local_routes = true;
  std::map<std::string, uint64_t> replan_generation;  // by profile id, or "profile|iface"

  // Relay selection. NextRelay pops the front answer (false when empty);
  // next_relay_routes, when not empty, gives the metadata its new relay route
  // with each true answer.
  std::vector<bool> next_relay;
  std::vector<Ref<data::RelayRoute>> next_relay_routes;
  Error reject;  // RejectConnection; "rejected by Velkor: no server can carry this connection" when unset
  Ref<data::Node> dns_node;             // FindBestNodeForDNS sets these when dns_node is set
  Ref<data::RelayRoute> dns_relay_route;
  // FilterDomesticRoutes; the routes unchanged when unset.
  std::function<RefList<data::NodeRoute>(RefList<data::NodeRoute>, Ref<data::ProfileState>, const Socksaddr&)>
      domestic_filter;
  // RankRoutesForInterface; the routes unchanged when unset.
  std::function<RefList<data::NodeRoute>(std::string_view, RefList<data::NodeRoute>)> rank;
  // UnifiedRouteLegsForInterface by interface; none when absent.
  std::map<std::string, std::vector<RouteTransportLeg>> unified_legs;

  // Optional contracts' answers.
  std::map<std::string, PathScore> scores;     // key "iface|path|transport"
  std::set<std::string> demoted;               // same key
  std::map<std::string, std::string> move_targets;  // same key
  std::function<RefList<data::NodeRoute>(std::string_view, std::string_view, RefList<data::NodeRoute>)> dead_filter;
  std::optional<int32_t> best_internet_ping;
  bool retry_interface_optimize = false;
  Ref<option::VelkorProtocol> protocol_settings;
  std::string offline_cache;
};

class FakeCoordinator : public NoopCoordinator,
                        public ProtocolSettingsProvider,
                        public LegShortageReporter,
                        public OfflineCacheProvider,
                        public EntryRechecker,
                        public InterfaceOptimizeRetrier,
                        public PathScorer,
                        public PathDemoter,
                        public PathMover,
                        public InternetPingReporter,
                        public DeadEntryReporter,
                        public DeadEntryFilter,
                        public LinkQualityReporter {
 public:
  FakeCoordinator();
  ~FakeCoordinator() override;

  // Every optional contract is on at construction.
  void Offer(FakeContract contract, bool on);
  void OfferNone();
  bool Offers(FakeContract contract) const;

  // Changes the table under the fake's lock.
  void Script(const std::function<void(FakeTable&)>& change);
  FakeTable Table() const;

  std::vector<FakeCall> Calls() const;
  std::vector<FakeCall> Calls(std::string_view name) const;
  size_t Count(std::string_view name) const;
  std::vector<FakeCall> Take();

  // Calls every callback registered under the route key with the route, as
  // the coordinator does when the key's routes change; returns how many.
  size_t PublishRoute(std::string_view route_key, Ref<data::RelayRoute> route);
  // Calls every callback registered under the profile id with no route.
  size_t PublishProfile(std::string_view profile_id);
  size_t Registrations() const;

  // Legs stored by SetRelaySessionLegs, by connection UUID text; a
  // withdrawal (no list) removes the entry.
  std::map<std::string, std::vector<RelayLeg>> SessionLegs() const;
  // Every report SetRelaySessionQuality was given, by connection UUID text, in
  // order; a cleared report is a null entry.
  std::map<std::string, std::vector<std::shared_ptr<const LinkQuality>>> SessionQuality() const;
  void StoreQuality(const common::uuid::UUID& connection_id, std::shared_ptr<const LinkQuality> quality);
  // Every relay path event NotifyRelayPathEvent was given, in order.
  std::vector<RelayPathEvent> PathEvents() const;
  // Bytes counted through RelayLegCounters, by "profile|iface".
  int64_t CountedUp(std::string_view profile_id, std::string_view iface) const;
  int64_t CountedDown(std::string_view profile_id, std::string_view iface) const;

  // The contract, as the code under test sees it.
  std::string Name() const override { return "coordinator"; }
  OptionalContracts Optional() override;

  Ref<data::CredentialsPayload> GetCredentials() override;
  Ref<data::ServerVersion> GetServerVersion() override;
  Ref<data::Node> GetNode(std::string_view id) override;
  Ref<data::Profile> GetProfile(std::string_view id) override;
  Ref<data::ProfileState> GetProfileState(std::string_view id) override;
  Ref<data::ClientSettings> GetClientSettings() override;

  Ref<data::RelayRoute> GetRelayRoute(std::string_view relay_id, const Socksaddr& destination,
                                      std::string_view transport) override;
  RelayRouteMap GetRelayRoutes() override;
  std::string RelayRouteStoreTag(std::string_view relay_id, const Socksaddr& destination,
                                 std::string_view transport) override;
  RefList<data::NodeRoute> RankRoutesForInterface(std::string_view iface, RefList<data::NodeRoute> routes) override;
  RefList<data::NodeRoute> DomesticRoutesOn(std::string_view iface, RefList<data::NodeRoute> routes,
                                            Ref<data::ProfileState> state, const Socksaddr& destination) override;
  RefList<data::NodeRoute> FilterDomesticRoutes(RefList<data::NodeRoute> routes, Ref<data::ProfileState> state,
                                                const Socksaddr& destination) override;
  bool AllowLocalRoutes(Ref<data::ProfileState> state) override;
  uint64_t ProfileReplanGeneration(std::string_view profile_id) override;
  uint64_t ProfileReplanGenerationOn(std::string_view profile_id, std::string_view iface) override;

  void FindBestNode(InboundContext& metadata) override;
  void FindBestNodeForDNS(InboundContext& metadata) override;
  bool NextRelay(InboundContext& metadata) override;
  Error RejectConnection(InboundContext& metadata) override;
  void RegisterRelayRouteSession(std::string_view route_key, std::string_view profile_id,
                                 const common::uuid::UUID& connection_id, RelayRouteCallback callback) override;
  void UnregisterRelayRouteSession(std::string_view route_key, std::string_view profile_id,
                                   const common::uuid::UUID& connection_id) override;
  void SetRelaySessionLegs(std::string_view profile_id, std::string_view route_tag,
                           const common::uuid::UUID& connection_id,
                           std::optional<std::vector<RelayLeg>> legs) override;
  std::pair<common::network::CountFunc, common::network::CountFunc> RelayLegCounters(std::string_view profile_id,
                                                                                     std::string_view iface) override;
  void NotifyRelayPathEvent(RelayPathEvent event) override;
  void AutoFixProfileLagOn(std::string_view profile_id, std::vector<std::string> interfaces) override;
  void MarkRelayDataPlaneUnreachable(std::string_view relay_id, std::string_view address, std::string_view transport,
                                     std::string_view reason) override;
  void ReportFailedRelay(FailedRelayReport report) override;

  std::string EffectiveProfileDefaultInterface(Ref<data::ProfileState> state) override;
  std::vector<std::string> EffectiveProfileNetworkInterfaces(Ref<data::Profile> profile,
                                                             Ref<data::ProfileState> state) override;
  uint32_t EffectiveTcpRoutesForInterface(Ref<data::ProfileState> state, std::string_view iface) override;
  uint32_t EffectiveUdpRoutesForInterface(Ref<data::ProfileState> state, std::string_view iface) override;
  std::vector<RouteTransportLeg> UnifiedRouteLegsForInterface(Ref<data::ProfileState> state, std::string_view iface,
                                                              std::vector<std::string> keys) override;
  std::vector<std::string> FilterRelayReadyInterfaces(std::vector<std::string> interfaces) override;
  std::string ProfileConnectionInterface(Ref<data::Profile> profile, Ref<data::ProfileState> state) override;
  bool RelayTransportFallbackEnabled(Ref<data::ProfileState> state) override;
  std::vector<common::control::Interface> GetAvailableInterfaces() override;
  bool InterfaceInternetFault(std::string_view iface) override;
  bool GamingPriority() override;
  void SetGamingPriority(bool on) override;

  void RecordConnectionInterface(const common::uuid::UUID& connection_id, std::string_view iface) override;

  Ref<option::VelkorProtocol> GetProtocolSettings() override;
  void LegsRunningOut(std::string_view route_tag, std::string_view session_label) override;
  Result<std::string> LoadOfflineCache() override;
  void SetOfflineIdentity(std::string account_json) override;
  void RecheckEntry(const common::netip::Addr& entry) override;
  bool RetryInterfaceOptimize(std::string_view iface) override;
  std::optional<PathScore> PathScoreOn(std::string_view iface, std::string_view path_key,
                                       std::string_view transport) override;
  bool PathDemoted(std::string_view iface, std::string_view path_key, std::string_view transport) override;
  std::optional<std::string> PathMoveTarget(std::string_view iface, std::string_view path_key,
                                            std::string_view transport) override;
  std::optional<int32_t> BestInternetPing() override;
  void ReportDeadEntry(std::string_view route_tag, std::string_view entry, std::string_view witness_iface) override;
  RefList<data::NodeRoute> RoutesUsableOn(std::string_view route_tag, std::string_view iface,
                                          RefList<data::NodeRoute> routes) override;
  void SetRelaySessionQuality(std::string_view route_tag, const common::uuid::UUID& connection_id,
                              std::shared_ptr<const LinkQuality> quality) override;

  // Adds a call to the record.
  void Record(std::string name, std::vector<std::string> args);

 private:

  mutable std::mutex mu_;
  FakeTable table_;
  std::vector<FakeCall> calls_;
  // Route key or profile id -> connection UUID -> callback.
  std::map<std::string, std::map<std::string, RelayRouteCallback>, std::less<>> by_key_, by_profile_;
  std::map<std::string, std::vector<RelayLeg>> session_legs_;
  std::map<std::string, std::vector<std::shared_ptr<const LinkQuality>>> session_quality_;
  std::vector<RelayPathEvent> path_events_;
  std::map<std::string, std::shared_ptr<std::pair<std::atomic<int64_t>, std::atomic<int64_t>>>, std::less<>> counters_;
  std::array<bool, static_cast<size_t>(FakeContract::Count)> offered_;
};

// Text of a route's hops joined with "->", for assertions.
std::string HopText(const data::NodeRoute& route);
// A node route through the given hop IPs.
data::NodeRoute MakeNodeRoute(std::vector<std::string> hop_ips, bool udp = true, bool tcp = true);
// A relay route with the given tag and routes.
Ref<data::RelayRoute> MakeRelayRoute(std::string tag, std::vector<data::NodeRoute> routes, std::string addr = "");

}  // namespace velkor::adapter::testing
