// A RelaySelector that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/relay_selector.h"

namespace velkor::adapter::testing {

// Leaves routing decisions unmade: the InboundContext that the Find methods, NextRelay and
// TunnelSession could fill in comes back as the caller passed it. Nothing is recorded between
// calls, so registering a session, setting its legs or reporting a failed relay has no influence
// on later answers.
class NoopRelaySelector : public RelaySelector {
 public:
  void FindBestNode(InboundContext&) override {}
  void FindBestNodeForDNS(InboundContext&) override {}
  // {} is false for a bool, so a retry loop that runs while this returns true ends at the first
  // call.
  bool NextRelay(InboundContext&) override { return {}; }
  Error RejectConnection(InboundContext&) override { return {}; }
  void TunnelSession(std::string_view, InboundContext&) override {}
  std::string DNSServerForMetadata(const InboundContext&) override { return {}; }
  // The callback is destroyed unused, so no route update ever reaches the session.
  void RegisterRelayRouteSession(std::string_view, std::string_view, const common::uuid::UUID&,
                                 RelayRouteCallback) override {}
  void UnregisterRelayRouteSession(std::string_view, std::string_view, const common::uuid::UUID&) override {}
  void SetRelaySessionLegs(std::string_view, std::string_view, const common::uuid::UUID&,
                           std::optional<std::vector<RelayLeg>>) override {}
  // Both halves of the pair are value-initialised CountFuncs, with no counting behind them.
  std::pair<common::network::CountFunc, common::network::CountFunc> RelayLegCounters(std::string_view,
                                                                                     std::string_view) override {
    return {};
  }
  void NotifyRelayPathEvent(RelayPathEvent) override {}
  void MarkRelayDataPlaneUnreachable(std::string_view, std::string_view, std::string_view, std::string_view) override {}
  void ReportFailedRelay(FailedRelayReport) override {}
  std::vector<DeadServerRecord> DeadServers() override { return {}; }
  bool ClearDeadServer(std::string_view, std::string_view) override { return {}; }
};

}  // namespace velkor::adapter::testing
