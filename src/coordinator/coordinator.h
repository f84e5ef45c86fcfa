// The coordinator: the engine service that keeps the session with the
// coordination server. It holds the parts Assemble builds (services.h,
// assembly.h): the server link, the request API, the catalogue stores and
// the event bus, the session that connects (WebSocket with the HTTP sync as
// fallback, or HTTP alone), the data sync and its heartbeat loop, and every
// later service (relays, legs, optimisation, observation, statistics,
// charts) with the hooks that join them (the wiring test checks that none
// is left unset). It answers each of its roles with the part that holds it,
// and runs the parts' start stages and their close.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "adapter/coordinator.h"
#include "coordinator/assembly.h"
#include "coordinator/services.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

// The recovery's re-measurement of one relay within a limit, process-wide
// and replaceable; it starts as the coordinator's relay route refresh
// without forcing.
using RelayRecoveryHook = std::function<void(Services* parts, const std::string& relay_id, runtime::Duration limit)>;
RelayRecoveryHook& relayRecoveryHook();
// The re-measurement of a relay whose paths lost their server route,
// process-wide and replaceable; it starts as the coordinator's relay route
// refresh within kRefreshLimit, forced.
using LostRouteRefreshHook = std::function<void(Services* parts, const std::string& relay_id)>;
LostRouteRefreshHook& lostRouteRefreshHook();

class Coordinator : public adapter::Coordinator,
                    public std::enable_shared_from_this<Coordinator> {
 public:
  static std::shared_ptr<Coordinator> New(const runtime::Context& ctx, CoordinatorOptions options);
  ~Coordinator() override;

  std::string Name() const override { return "coordinator"; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  // Its roles, each answered by its service.
  adapter::CoordinatorLink& ServerLink() override { return *parts_.session; }
  adapter::ServerMessages& Messages() override { return *parts_.messaging; }
  adapter::ServerAccount& UserAccount() override { return *parts_.account_desk; }
  adapter::ServerData& Data() override { return *parts_.rules; }
  adapter::ServerCatalogue& Catalogue() override { return *parts_.catalog; }
  adapter::UserStates& User() override { return *parts_.user_data; }
  adapter::ClientSettingsStore& ClientSettings() override { return *parts_.settings; }
  adapter::ServerRouteTable& RouteList() override { return *parts_.data_sync; }
  adapter::ProfileDrafts& Drafts() override { return *parts_.profiles; }
  adapter::Optimizer& Optimization() override { return *parts_.relay_route_plans; }
  adapter::OptimizeRuns& Runs() override { return *parts_.optimizing; }
  adapter::RouteMonitor& Monitoring() override { return *parts_.route_monitoring; }
  adapter::RelaySelector& Selection() override { return *parts_.relay_selection; }
  adapter::InterfacePlanner& Planning() override { return *parts_.interface_planning; }
  adapter::InterfaceList& Interfaces() override { return *parts_.interface_listing; }
  adapter::LoadBalancing& Balancing() override { return *parts_.load_balance; }
  adapter::InternetPingTarget& PingTarget() override { return *parts_.internet; }
  adapter::GamingMode& GameMode() override { return *parts_.gaming; }
  adapter::ConnectionStatsProvider& Stats() override { return *parts_.connection_desk; }
  adapter::SessionRatings& Ratings() override { return *parts_.stats; }
  adapter::AppTrafficRules& Apps() override { return *parts_.app_rules; }
  adapter::TrafficReporter& Traffic() override { return *parts_.traffic_reports; }
  adapter::ChartProvider& Charts() override { return *parts_.chart_views; }
  adapter::WireGuardTunnels& WireGuard() override { return *parts_.dedicated; }
  adapter::TicketDesk& Support() override { return *parts_.tickets; }
  // Every optional contract, each answered by its service.
  adapter::OptionalContracts Optional() override;

  // Every routed stream and flow is wrapped in a tracker.
  std::shared_ptr<adapter::Conn> RoutedConnection(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                                                  const adapter::InboundContext& metadata,
                                                  std::shared_ptr<adapter::Rule> matched_rule,
                                                  std::shared_ptr<adapter::Outbound> outbound) override;
  std::shared_ptr<adapter::PacketConn> RoutedPacketConnection(const runtime::Context& ctx,
                                                              std::shared_ptr<adapter::PacketConn> conn,
                                                              const adapter::InboundContext& metadata,
                                                              std::shared_ptr<adapter::Rule> matched_rule,
                                                              std::shared_ptr<adapter::Outbound> outbound) override;

  // The parts it assembled (tests, tools and benches reach them here).
  Services& Parts() { return parts_; }

  bool AwaitClosedTasks(runtime::Duration limit, int* left = nullptr) override;
  // Tasks of the coordinator still running (tests wait for them). The chart
  // loops and the route observer's loop and rounds run for the engine's
  // whole life, so they count only once its context ended: what uses the
  // clock must be gone before the clock is.
  int RunningTasks() const;

 private:
  Coordinator(const runtime::Context& ctx, CoordinatorOptions options);

  Services parts_;
};

}  // namespace velkor::coordinator
