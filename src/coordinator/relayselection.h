// The relay of each connection as the router and the tunnel meet it
// (adapter::RelaySelector): the relay choice answers which relay, the
// rejections refuse, the dedicated tunnels carry tunnelled sessions, the
// relay health keeps the relay route sessions and the failure reports, the
// route charts keep the legs and their meters, and the dead-entry desk the
// suspect servers. It holds those services; the coordinator owns them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/coordinator/relay_selector.h"
#include "runtime/clock.h"

namespace data {
class RelayFailureReport;
}

namespace velkor::coordinator {

class DedicatedTunnels;
class EventBus;
class RelayChooser;
class RelayHealth;
class Requests;
class Settings;
class Statistics;
struct ReportOutcome;
namespace charts {
class RouteChartStore;
}
namespace deadentries {
class DeadEntryDesk;
}
namespace trackers {
class Rejections;
}

// One REPORT_RELAY_FAILURE request, waiting for the reply.
ReportOutcome SendRelayFailureReport(Requests& requests, const data::RelayFailureReport& report);

struct RelaySelectionParts {
  runtime::Clock* clock = nullptr;
  RelayChooser* chooser = nullptr;
  trackers::Rejections* rejections = nullptr;
  DedicatedTunnels* dedicated = nullptr;
  Settings* settings = nullptr;
  RelayHealth* health = nullptr;
  deadentries::DeadEntryDesk* dead_entries = nullptr;
  // The relay legs and their meters; the legs are dropped without it.
  charts::RouteChartStore* charts = nullptr;
  // Where relay path events go.
  Statistics* stats = nullptr;
  EventBus* events = nullptr;
};

class RelaySelection : public adapter::RelaySelector {
 public:
  explicit RelaySelection(RelaySelectionParts parts) : p_(parts) {}

  void FindBestNode(adapter::InboundContext& metadata) override;
  void FindBestNodeForDNS(adapter::InboundContext& metadata) override;
  bool NextRelay(adapter::InboundContext& metadata) override;
  Error RejectConnection(adapter::InboundContext& metadata) override;
  void TunnelSession(std::string_view tunnel_tag, adapter::InboundContext& metadata) override;
  std::string DNSServerForMetadata(const adapter::InboundContext& metadata) override;
  void RegisterRelayRouteSession(std::string_view route_tag, std::string_view key,
                                 const common::uuid::UUID& connection_id, adapter::RelayRouteCallback callback) override;
  void UnregisterRelayRouteSession(std::string_view route_tag, std::string_view key,
                                   const common::uuid::UUID& connection_id) override;
  // The tunnel's live legs go to the route charts.
  void SetRelaySessionLegs(std::string_view profile_id, std::string_view route_tag,
                           const common::uuid::UUID& connection_id,
                           std::optional<std::vector<adapter::RelayLeg>> legs) override;
  // The leg meter of (profile, interface) in the route charts.
  std::pair<common::network::CountFunc, common::network::CountFunc> RelayLegCounters(
      std::string_view profile_id, std::string_view iface) override;
  // Recorded, announced ("relay-path"), and a session that gave up has its
  // relay diagnosed.
  void NotifyRelayPathEvent(adapter::RelayPathEvent event) override;
  void MarkRelayDataPlaneUnreachable(std::string_view relay_id, std::string_view address, std::string_view transport,
                                     std::string_view reason) override;
  void ReportFailedRelay(adapter::FailedRelayReport report) override;
  std::vector<adapter::DeadServerRecord> DeadServers() override;
  bool ClearDeadServer(std::string_view kind, std::string_view key) override;

 private:
  RelaySelectionParts p_;
};

}  // namespace velkor::coordinator
