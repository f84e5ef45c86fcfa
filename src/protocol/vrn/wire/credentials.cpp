// Credentials, route count, UDP flag and packet destination: what every
// uplink packet and authentication block takes from the connection.
#include <atomic>

#include "data/records.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::wire {

namespace {

std::atomic<std::shared_ptr<const data::CredentialsPayload>>& published() {
  static std::atomic<std::shared_ptr<const data::CredentialsPayload>> p;
  return p;
}

}  // namespace

void setPublishedCredentials(std::shared_ptr<const data::CredentialsPayload> credentials) {
  published().store(std::move(credentials), std::memory_order_release);
}

std::shared_ptr<const data::CredentialsPayload> publishedCredentials() {
  return published().load(std::memory_order_acquire);
}

Result<RelayCredentials> relayCredentials(const InboundContext* metadata) {
  std::shared_ptr<const data::CredentialsPayload> record = metadata ? metadata->Credentials : nullptr;
  // Running connections of the same user follow the newest session id.
  if (auto pub = publishedCredentials(); pub && (!record || record->user_id() == pub->user_id())) record = pub;
  if (!record) return ErrMissingCredentials();
  auto user = common::uuid::Parse(record->user_id());
  if (!user.Ok()) return user.Err();
  auto session = common::uuid::Parse(record->session_id());
  if (!session.Ok()) return session.Err();
  return RelayCredentials{*user, *session};
}

uint8_t relayRouteCount(const InboundContext* metadata) {
  const auto stateRef = metadata != nullptr ? metadata->ProfileState.load() : nullptr;
  if (!stateRef) return 1;
  if (metadata->Profile) {
    uint32_t flags = metadata->Profile->flags();
    if ((flags & data::PROFILE_PREVENT_DISCONNECT) && !(flags & data::PROFILE_MULTIPATH)) return 1;
  }
  const auto& state = *stateRef;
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

uint8_t relayUDPFlag(const InboundContext* metadata, std::string_view game_network) {
  if (!game_network.empty()) return game_network == "udp" ? 1 : 0;
  return metadata != nullptr && metadata->Network == "udp" ? 1 : 0;
}

Socksaddr relayPacketDestination(const InboundContext* metadata, const Socksaddr* target) {
  static constexpr std::string_view kPipeName = "velkor-pipe";
  bool placeholder = target == nullptr || !target->IsValid() || (!target->IsIP() && target->Fqdn == kPipeName);
  if (!placeholder) return *target;
  return metadata != nullptr ? metadata->Destination : Socksaddr{};
}

}  // namespace velkor::protocol::vrn::wire
