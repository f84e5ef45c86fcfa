// The relay of each connection as the router and the tunnel meet it: the
// relay node a connection or a name lookup goes through, the next one after
// a failure, the relay route sessions the tunnel registers with their legs
// and counters, and what it reports of relays that failed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/coordinator/refs.h"
#include "adapter/inbound.h"
#include "adapter/views.h"
#include "common/exceptions/error.h"
#include "common/network/upstream.h"
#include "common/uuid/uuid.h"

namespace velkor::adapter {

using RelayRouteCallback = std::function<void(Ref<data::RelayRoute> route)>;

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

}  // namespace velkor::adapter
