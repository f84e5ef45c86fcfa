/*
 * Forwards each relay question of a connection to the service behind p_ that holds the answer, so
 * the class keeps no state beyond those pointers. The metadata calls pass the caller's
 * InboundContext by reference, and whatever a service decides is written straight into it. Calls
 * into the relay health turn borrowed string views into owned strings first. Path events take the
 * one longer route: they are prepared once, recorded in the statistics, announced on the event bus
 * and, for a lost session, followed by a diagnosis of the relay.
 */
#include "coordinator/relayselection.h"

#include "common/exceptions/exceptions.h"
#include "common/metadata/addr.h"
#include "coordinator/charts/store.h"
#include "coordinator/deadentries/deadentries.h"
#include "coordinator/dedicatedtunnels.h"
#include "coordinator/events.h"
#include "coordinator/handler.h"
#include "coordinator/lagrepair/lag.h"
#include "coordinator/relaychoice.h"
#include "coordinator/relays/health.h"
#include "coordinator/request.h"
#include "coordinator/settings.h"
#include "coordinator/statistics.h"
#include "coordinator/trackers/rejects.h"
#include "data/records.h"
#include "data/stats.pb.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

// Keeps two kinds of failure apart: err is set when no answer came back, while a refusal leaves
// err alone and puts the server's reason in error_text. A caller can thus tell a lost report from
// one the server has judged.
ReportOutcome SendRelayFailureReport(Requests& requests, const data::RelayFailureReport& report) {
  ReportOutcome out;
  auto answer = requests.Fetch(data::REPORT_RELAY_FAILURE, &report);
  if (!answer.Ok()) {
    out.err = answer.Err();
  } else if (*answer == nullptr) {
    // A fetch can succeed and still hold a null answer; it becomes an error here, before the
    // branch below dereferences it.
    out.err = ex::New("no answer");
  } else {
    out.success = (*answer)->success();
    if (!out.success) out.error_text = HandleError(answer->get()).Text();
  }
  return out;
}

void RelaySelection::FindBestNode(adapter::InboundContext& metadata) { p_.chooser->FindBestNode(metadata); }

void RelaySelection::FindBestNodeForDNS(adapter::InboundContext& metadata) {
  p_.chooser->FindBestNodeForDNS(metadata);
}

bool RelaySelection::NextRelay(adapter::InboundContext& metadata) { return p_.chooser->NextRelay(metadata); }

Error RelaySelection::RejectConnection(adapter::InboundContext& metadata) {
  return p_.rejections->RejectConnection(metadata);
}

void RelaySelection::TunnelSession(std::string_view tunnel_tag, adapter::InboundContext& metadata) {
  p_.dedicated->TunnelSession(tunnel_tag, metadata);
}

std::string RelaySelection::DNSServerForMetadata(const adapter::InboundContext& metadata) {
  return p_.settings->DNSServerForMetadata(metadata);
}

void RelaySelection::RegisterRelayRouteSession(std::string_view route_tag, std::string_view key,
                                               const common::uuid::UUID& connection_id,
                                               adapter::RelayRouteCallback callback) {
  p_.health->Sessions().RegisterRelayRouteSession(std::string(route_tag), std::string(key), connection_id,
                                                  std::move(callback));
}

void RelaySelection::UnregisterRelayRouteSession(std::string_view route_tag, std::string_view key,
                                                 const common::uuid::UUID& connection_id) {
  // Names the session by the same tag, key and connection id that registration passed.
  p_.health->Sessions().UnregisterRelayRouteSession(std::string(route_tag), std::string(key), connection_id);
}

void RelaySelection::SetRelaySessionLegs(std::string_view profile_id, std::string_view route_tag,
                                         const common::uuid::UUID& connection_id,
                                         std::optional<std::vector<adapter::RelayLeg>> legs) {
  if (!p_.charts) return;
  p_.charts->SetRelaySessionLegs(profile_id, route_tag, connection_id, std::move(legs));
}

std::pair<common::network::CountFunc, common::network::CountFunc> RelaySelection::RelayLegCounters(
    std::string_view profile_id, std::string_view iface) {
  return p_.charts->RelayLegCounters(profile_id, iface);
}

void RelaySelection::NotifyRelayPathEvent(adapter::RelayPathEvent event) {
  // Prepared once, with the wall clock, so the statistics and the listeners get the same event.
  adapter::RelayPathEvent e = lagrepair::prepareRelayPathEvent(std::move(event), p_.clock->Wall());
  p_.stats->RecordStatsPathEvent(e);
  p_.events->Emit("relay-path", e);
  // Other kinds end with the announcement. The event names a route, so the relay's id is first
  // taken out of its route tag.
  if (e.Kind == "session-gave-up") {
    p_.health->scheduleRelayDiagnosis(lagrepair::relayIDOfRouteTag(e.RouteTag), std::string(kLostSessionTrigger));
  }
}

void RelaySelection::MarkRelayDataPlaneUnreachable(std::string_view relay_id, std::string_view address,
                                                   std::string_view transport, std::string_view reason) {
  p_.health->MarkRelayDataPlaneUnreachable(std::string(relay_id), common::metadata::ParseSocksaddr(address),
                                           transport, std::string(reason));
}

void RelaySelection::ReportFailedRelay(adapter::FailedRelayReport report) { p_.health->ReportFailedRelay(report); }

std::vector<adapter::DeadServerRecord> RelaySelection::DeadServers() { return p_.dead_entries->DeadServers(); }

bool RelaySelection::ClearDeadServer(std::string_view kind, std::string_view key) {
  return p_.dead_entries->ClearDeadServer(kind, key);
}

}  // namespace velkor::coordinator
