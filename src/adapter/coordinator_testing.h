// The coordinator of tests of the coordinator's users: an
// adapter::Coordinator whose roles are the objects a test gives it, each
// other role a shared do-nothing one (coordinator/*_testing.h). A test fakes
// the roles its subject uses and nothing else:
//
//   auto selection = std::make_shared<MySelection>();  // : NoopRelaySelector
//   auto coordinator = adapter::testing::CoordinatorOf(selection);
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "adapter/coordinator.h"
#include "adapter/coordinator/app_traffic_rules_testing.h"
#include "adapter/coordinator/catalogue_testing.h"
#include "adapter/coordinator/chart_provider_testing.h"
#include "adapter/coordinator/client_settings_testing.h"
#include "adapter/coordinator/connection_stats_testing.h"
#include "adapter/coordinator/coordinator_link_testing.h"
#include "adapter/coordinator/drafts_testing.h"
#include "adapter/coordinator/gaming_mode_testing.h"
#include "adapter/coordinator/interface_list_testing.h"
#include "adapter/coordinator/interface_planner_testing.h"
#include "adapter/coordinator/internet_ping_target_testing.h"
#include "adapter/coordinator/load_balancing_testing.h"
#include "adapter/coordinator/optimize_runs_testing.h"
#include "adapter/coordinator/optimizer_testing.h"
#include "adapter/coordinator/relay_selector_testing.h"
#include "adapter/coordinator/route_monitor_testing.h"
#include "adapter/coordinator/route_table_testing.h"
#include "adapter/coordinator/server_account_testing.h"
#include "adapter/coordinator/server_data_testing.h"
#include "adapter/coordinator/server_messages_testing.h"
#include "adapter/coordinator/session_ratings_testing.h"
#include "adapter/coordinator/ticket_desk_testing.h"
#include "adapter/coordinator/traffic_reporter_testing.h"
#include "adapter/coordinator/user_states_testing.h"
#include "adapter/coordinator/wireguard_tunnels_testing.h"

namespace velkor::adapter::testing {

// The roles and optional contracts a RoleCoordinator answers with; a null
// role is answered by the shared do-nothing one.
struct CoordinatorRoles {
  // A role pointer set from a fake shares that fake's reference count, so one object playing
  // several roles fills several of these fields. With AdminWithRoutes only user_account and
  // optimization are set, both pointing into the same object; the other roles stay null and fall
  // to the shared ones.
  std::shared_ptr<CoordinatorLink> server_link;
  std::shared_ptr<ServerMessages> messages;
  std::shared_ptr<ServerAccount> user_account;
  std::shared_ptr<ServerData> data;
  std::shared_ptr<ServerCatalogue> catalogue;
  std::shared_ptr<UserStates> user;
  std::shared_ptr<ClientSettingsStore> client_settings;
  std::shared_ptr<ServerRouteTable> route_list;
  std::shared_ptr<ProfileDrafts> drafts;
  std::shared_ptr<Optimizer> optimization;
  std::shared_ptr<OptimizeRuns> runs;
  std::shared_ptr<RouteMonitor> monitoring;
  std::shared_ptr<RelaySelector> selection;
  std::shared_ptr<InterfacePlanner> planning;
  std::shared_ptr<InterfaceList> interfaces;
  std::shared_ptr<LoadBalancing> balancing;
  std::shared_ptr<InternetPingTarget> ping_target;
  std::shared_ptr<GamingMode> game_mode;
  std::shared_ptr<ConnectionStatsProvider> stats;
  std::shared_ptr<SessionRatings> ratings;
  std::shared_ptr<AppTrafficRules> apps;
  std::shared_ptr<TrafficReporter> traffic;
  std::shared_ptr<ChartProvider> charts;
  std::shared_ptr<WireGuardTunnels> wireguard;
  std::shared_ptr<TicketDesk> support;
  // Not owned: each lives as long as `keep` (or the test) does.
  OptionalContracts optional;
  // Holds the fake through a type-erased pointer that still runs the destructor of the type it was
  // created with. A fake with optional contracts only, such as Pinging, fills no role above, so
  // without this reference the raw pointer in optional would dangle once the caller let go.
  std::shared_ptr<void> keep;
};

// Every role and optional contract the fake implements, answered by it.
template <class T>
CoordinatorRoles RolesOf(const std::shared_ptr<T>& fake) {
  // The checks look at T, the static type of the pointer passed in, and not at the object behind
  // it: a fake handed over as a pointer to one of its bases loses the roles that base lacks. The
  // if constexpr is needed because the assignment in a branch that does not apply would not
  // compile, there being no conversion from T to that role.
  CoordinatorRoles r;
  // A role added to CoordinatorRoles needs its own line here too; without it the fake's overrides
  // compile but the coordinator answers with the do-nothing object.
  if constexpr (std::is_base_of_v<CoordinatorLink, T>) r.server_link = fake;
  if constexpr (std::is_base_of_v<ServerMessages, T>) r.messages = fake;
  if constexpr (std::is_base_of_v<ServerAccount, T>) r.user_account = fake;
  if constexpr (std::is_base_of_v<ServerData, T>) r.data = fake;
  if constexpr (std::is_base_of_v<ServerCatalogue, T>) r.catalogue = fake;
  if constexpr (std::is_base_of_v<UserStates, T>) r.user = fake;
  if constexpr (std::is_base_of_v<ClientSettingsStore, T>) r.client_settings = fake;
  if constexpr (std::is_base_of_v<ServerRouteTable, T>) r.route_list = fake;
  if constexpr (std::is_base_of_v<ProfileDrafts, T>) r.drafts = fake;
  if constexpr (std::is_base_of_v<Optimizer, T>) r.optimization = fake;
  if constexpr (std::is_base_of_v<OptimizeRuns, T>) r.runs = fake;
  if constexpr (std::is_base_of_v<RouteMonitor, T>) r.monitoring = fake;
  if constexpr (std::is_base_of_v<RelaySelector, T>) r.selection = fake;
  if constexpr (std::is_base_of_v<InterfacePlanner, T>) r.planning = fake;
  if constexpr (std::is_base_of_v<InterfaceList, T>) r.interfaces = fake;
  if constexpr (std::is_base_of_v<LoadBalancing, T>) r.balancing = fake;
  if constexpr (std::is_base_of_v<InternetPingTarget, T>) r.ping_target = fake;
  if constexpr (std::is_base_of_v<GamingMode, T>) r.game_mode = fake;
  if constexpr (std::is_base_of_v<ConnectionStatsProvider, T>) r.stats = fake;
  if constexpr (std::is_base_of_v<SessionRatings, T>) r.ratings = fake;
  if constexpr (std::is_base_of_v<AppTrafficRules, T>) r.apps = fake;
  if constexpr (std::is_base_of_v<TrafficReporter, T>) r.traffic = fake;
  if constexpr (std::is_base_of_v<ChartProvider, T>) r.charts = fake;
  if constexpr (std::is_base_of_v<WireGuardTunnels, T>) r.wireguard = fake;
  if constexpr (std::is_base_of_v<TicketDesk, T>) r.support = fake;
  // The optional contracts get raw pointers, adjusted by the conversion to the matching base of
  // the fake. They add no reference, so keep must be set from the same fake for them to stay
  // valid. Contracts that T lacks keep their default.
  if constexpr (std::is_base_of_v<ProtocolSettingsProvider, T>) r.optional.protocol_settings = fake.get();
  if constexpr (std::is_base_of_v<LegShortageReporter, T>) r.optional.leg_shortage = fake.get();
  if constexpr (std::is_base_of_v<OfflineCacheProvider, T>) r.optional.offline_cache = fake.get();
  if constexpr (std::is_base_of_v<EntryRechecker, T>) r.optional.entry_rechecker = fake.get();
  if constexpr (std::is_base_of_v<InterfaceOptimizeRetrier, T>) r.optional.optimize_retrier = fake.get();
  if constexpr (std::is_base_of_v<PathScorer, T>) r.optional.path_scorer = fake.get();
  if constexpr (std::is_base_of_v<PathDemoter, T>) r.optional.path_demoter = fake.get();
  if constexpr (std::is_base_of_v<PathMover, T>) r.optional.path_mover = fake.get();
  if constexpr (std::is_base_of_v<InternetPingReporter, T>) r.optional.internet_ping = fake.get();
  if constexpr (std::is_base_of_v<DeadEntryReporter, T>) r.optional.dead_entry_reporter = fake.get();
  if constexpr (std::is_base_of_v<DeadEntryFilter, T>) r.optional.dead_entry_filter = fake.get();
  if constexpr (std::is_base_of_v<LinkQualityReporter, T>) r.optional.link_quality = fake.get();
  if constexpr (std::is_base_of_v<PreferredTransportProvider, T>) r.optional.preferred_transport = fake.get();
  r.keep = fake;
  return r;
}

// A coordinator of the given roles. As an internal service it starts and
// closes without effect, and its trackers hand connections back unchanged.
class RoleCoordinator : public Coordinator {
 public:
  // With no argument every role is null, so each getter gives the shared object and no optional
  // contract is offered.
  explicit RoleCoordinator(CoordinatorRoles roles = {}) : roles_(std::move(roles)) {}

  std::string Name() const override { return "coordinator"; }
  Error Start(StartStage) override { return {}; }
  Error Close() override { return {}; }
  // Reports success at once, without waiting for the duration. The int is left unwritten, so a
  // caller that reads it must have set it first.
  bool AwaitClosedTasks(runtime::Duration, int*) override { return true; }
  // Returns a copy of the struct, but its pointers still refer to the fake: they must not outlive
  // this coordinator unless something else holds the fake.
  OptionalContracts Optional() override { return roles_.optional; }
  std::shared_ptr<Conn> RoutedConnection(const runtime::Context&, std::shared_ptr<Conn> conn, const InboundContext&,
                                         std::shared_ptr<Rule>, std::shared_ptr<Outbound>) override {
    return conn;
  }
  std::shared_ptr<PacketConn> RoutedPacketConnection(const runtime::Context&, std::shared_ptr<PacketConn> conn,
                                                     const InboundContext&, std::shared_ptr<Rule>,
                                                     std::shared_ptr<Outbound>) override {
    return conn;
  }

  // The role getters work alike: the Noop type is named and the Role type is deduced from the
  // field. The caller only borrows the reference, and a given role may be destroyed with this
  // coordinator. A new getter must pair a role with a Noop class derived from it.
  CoordinatorLink& ServerLink() override { return Or<NoopCoordinatorLink>(roles_.server_link); }
  ServerMessages& Messages() override { return Or<NoopServerMessages>(roles_.messages); }
  ServerAccount& UserAccount() override { return Or<NoopServerAccount>(roles_.user_account); }
  ServerData& Data() override { return Or<NoopServerData>(roles_.data); }
  ServerCatalogue& Catalogue() override { return Or<NoopServerCatalogue>(roles_.catalogue); }
  UserStates& User() override { return Or<NoopUserStates>(roles_.user); }
  ClientSettingsStore& ClientSettings() override { return Or<NoopClientSettingsStore>(roles_.client_settings); }
  ServerRouteTable& RouteList() override { return Or<NoopServerRouteTable>(roles_.route_list); }
  ProfileDrafts& Drafts() override { return Or<NoopProfileDrafts>(roles_.drafts); }
  Optimizer& Optimization() override { return Or<NoopOptimizer>(roles_.optimization); }
  OptimizeRuns& Runs() override { return Or<NoopOptimizeRuns>(roles_.runs); }
  RouteMonitor& Monitoring() override { return Or<NoopRouteMonitor>(roles_.monitoring); }
  RelaySelector& Selection() override { return Or<NoopRelaySelector>(roles_.selection); }
  InterfacePlanner& Planning() override { return Or<NoopInterfacePlanner>(roles_.planning); }
  InterfaceList& Interfaces() override { return Or<NoopInterfaceList>(roles_.interfaces); }
  LoadBalancing& Balancing() override { return Or<NoopLoadBalancing>(roles_.balancing); }
  InternetPingTarget& PingTarget() override { return Or<NoopInternetPingTarget>(roles_.ping_target); }
  GamingMode& GameMode() override { return Or<NoopGamingMode>(roles_.game_mode); }
  ConnectionStatsProvider& Stats() override { return Or<NoopConnectionStatsProvider>(roles_.stats); }
  SessionRatings& Ratings() override { return Or<NoopSessionRatings>(roles_.ratings); }
  AppTrafficRules& Apps() override { return Or<NoopAppTrafficRules>(roles_.apps); }
  TrafficReporter& Traffic() override { return Or<NoopTrafficReporter>(roles_.traffic); }
  ChartProvider& Charts() override { return Or<NoopChartProvider>(roles_.charts); }
  WireGuardTunnels& WireGuard() override { return Or<NoopWireGuardTunnels>(roles_.wireguard); }
  TicketDesk& Support() override { return Or<NoopTicketDesk>(roles_.support); }

 private:
  // The role given, else the one do-nothing object of its kind (stateless,
  // so tests on many threads share it).
  template <class Noop, class Role>
  static Role& Or(const std::shared_ptr<Role>& given) {
    // One object per Noop and Role pair for the whole program, which is why Selection() of two
    // coordinators can have the same address. It is built on the first call, even when a role was
    // given, and the language makes that happen once across threads. State added to a Noop class
    // would carry over from one test to the next.
    static Noop noop;
    // Both arms are lvalues, so the result refers to the object itself and no Role is copied or
    // sliced.
    return given ? *given : noop;
  }

  // Const, so the set of roles is fixed after construction and the getters read it without a lock.
  // The const covers the pointers, not what they point to: callers still get a mutable Role&.
  const CoordinatorRoles roles_;
};

// A coordinator whose roles and optional contracts are those the fake
// implements.
template <class T>
std::shared_ptr<RoleCoordinator> CoordinatorOf(const std::shared_ptr<T>& fake) {
  // The coordinator now co-owns the fake, so a test may reset its own pointer, and the fake is
  // destroyed with the coordinator if nobody else holds it. A null fake leaves every role null,
  // which gives the same do-nothing roles as a default RoleCoordinator.
  return std::make_shared<RoleCoordinator>(RolesOf(fake));
}

}  // namespace velkor::adapter::testing
