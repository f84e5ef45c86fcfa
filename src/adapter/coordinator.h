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
#include "adapter/coordinator/catalogue.h"
#include "adapter/coordinator/chart_provider.h"
#include "adapter/coordinator/client_settings.h"
#include "adapter/coordinator/connection_stats.h"
#include "adapter/coordinator/coordinator_link.h"
#include "adapter/coordinator/drafts.h"
#include "adapter/coordinator/gaming_mode.h"
#include "adapter/coordinator/interface_list.h"
#include "adapter/coordinator/interface_planner.h"
#include "adapter/coordinator/internet_ping_target.h"
#include "adapter/coordinator/load_balancing.h"
#include "adapter/coordinator/optimize_runs.h"
#include "adapter/coordinator/optimizer.h"
#include "adapter/coordinator/optional.h"
#include "adapter/coordinator/refs.h"
#include "adapter/coordinator/relay_selector.h"
#include "adapter/coordinator/route_monitor.h"
#include "adapter/coordinator/route_table.h"
#include "adapter/coordinator/server_account.h"
#include "adapter/coordinator/server_data.h"
#include "adapter/coordinator/server_messages.h"
#include "adapter/coordinator/session_ratings.h"
#include "adapter/coordinator/ticket_desk.h"
#include "adapter/coordinator/traffic_reporter.h"
#include "adapter/coordinator/user_states.h"
#include "adapter/coordinator/wireguard_tunnels.h"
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


// The server link and the session (coordinator_link.h), the messages and
// events (server_messages.h), the account (server_account.h).

// Relay routes for the tunnel (optimizer.h), the optimisation runs
// (optimize_runs.h) and the route monitoring (route_monitor.h).

// Connections (connection_stats.h), the live statistics and ratings
// (session_ratings.h), the per-program rules (app_traffic_rules.h) and the
// capture's traffic reports (traffic_reporter.h).

// Charts, monitors and the server directory (chart_provider.h).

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
  virtual OptimizeRuns& Runs() = 0;
  virtual RouteMonitor& Monitoring() = 0;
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
