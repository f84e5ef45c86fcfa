// Credentials, UDP flag and packet destination: what every uplink packet
// and authentication block takes from the connection.
#include <atomic>

#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::wire {

namespace {

// Built on first use, so code that runs during static initialization can call it too. Until
// something is stored the pointer is null, which relayCredentials reads as nothing published.
std::atomic<std::shared_ptr<const PublishedCredentials>>& published() {
  static std::atomic<std::shared_ptr<const PublishedCredentials>> p;
  return p;
}

}  // namespace

// The release store pairs with the acquire load below: a thread that sees the new pointer also
// sees the finished object behind it.
void setPublishedCredentials(std::shared_ptr<const PublishedCredentials> credentials) {
  published().store(std::move(credentials), std::memory_order_release);
}

std::shared_ptr<const PublishedCredentials> publishedCredentials() {
  return published().load(std::memory_order_acquire);
}

// The published record wins when the flow has none of its own or names the same user. A flow of
// another user keeps its own record. The user ids are compared as text, before either is parsed.
Result<RelayCredentials> relayCredentials(const RelayFlow& flow) {
  std::optional<CredentialIDs> record = flow.credentials;
  // Running connections of the same user follow the newest session id.
  auto pub = publishedCredentials();
  if (pub && (!record || record->user_id == pub->user_id)) record = pub->IDs();
  if (!record) return ErrMissingCredentials();
  auto user = common::uuid::Parse(record->user_id);
  if (!user.Ok()) return user.Err();
  auto session = common::uuid::Parse(record->session_id);
  if (!session.Ok()) return session.Err();
  return RelayCredentials{*user, *session};
}

// A non-empty game_network decides alone: "tcp" gives 0 even on a flow whose network is "udp".
uint8_t relayUDPFlag(const RelayFlow& flow, std::string_view game_network) {
  if (!game_network.empty()) return game_network == "udp" ? 1 : 0;
  return flow.network == "udp" ? 1 : 0;
}

Socksaddr relayPacketDestination(const RelayFlow& flow, const Socksaddr* target) {
  static constexpr std::string_view kPipeName = "velkor-pipe";
  bool placeholder = target == nullptr || !target->IsValid() || (!target->IsIP() && target->Fqdn == kPipeName);
  if (!placeholder) return *target;
  return flow.destination;
}

}  // namespace velkor::protocol::vrn::wire
