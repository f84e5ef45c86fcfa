/*
 * Turns a connection's metadata into the plain values the wire code takes. FlowOf copies or views
 * the fields and asks RouteCount for the number of routes.
 */
#include "protocol/vrn/flow/flow.h"

#include "data/records.h"

namespace velkor::protocol::vrn::flow {

wire::RelayFlow FlowOf(const adapter::InboundContext& m) {
  wire::RelayFlow f;
  f.connection = m.ConnectionID;
  f.destination = m.Destination;
  f.network = m.Network;
  f.routes = RouteCount(m);
  f.relay_route = m.RelayRoute != nullptr;
  if (m.Credentials) f.credentials = wire::CredentialIDs{m.Credentials->user_id(), m.Credentials->session_id()};
  return f;
}

uint8_t RouteCount(const adapter::InboundContext& m) {
  // Loaded once, so that all counts below come from the same state.
  const auto stateRef = m.ProfileState.load();
  if (!stateRef) return 1;
  if (m.Profile) {
    uint32_t flags = m.Profile->flags();
    if ((flags & data::PROFILE_PREVENT_DISCONNECT) && !(flags & data::PROFILE_MULTIPATH)) return 1;
  }
  const auto& state = *stateRef;
  // A present route count wins even at 0, which then gives 1; otherwise 1 TCP and 2 UDP give 3,
  // and 7 is cut to 4.
  uint64_t n = 0;
  if (state.has_route_connections()) {
    n = state.route_connections();
  } else {
    if (state.has_tcp_connections()) n += state.tcp_connections();
    if (state.has_udp_connections()) n += state.udp_connections();
  }
  if (n == 0) return 1;
  return n > 4 ? 4 : static_cast<uint8_t>(n);
}

}  // namespace velkor::protocol::vrn::flow
