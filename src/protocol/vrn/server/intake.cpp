#include "protocol/vrn/server/intake.h"

#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::server {

namespace {

constexpr runtime::Duration kPacketMemory = std::chrono::seconds(10);

}  // namespace

int64_t relayCacheAgeSeconds(runtime::Duration udp_timeout) {
  if (udp_timeout <= runtime::Duration::zero()) udp_timeout = std::chrono::seconds(10);
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(udp_timeout).count());
}

relayIntake::relayIntake(const userTable& users, runtime::Duration udp_timeout, relayIntakeHooks hooks,
                         runtime::Clock& clock)
    : users_(users),
      hooks_(std::move(hooks)),
      clock_(clock),
      packets_(kPacketMemory, clock),
      sources_(common::cache::WithAge(relayCacheAgeSeconds(udp_timeout)), common::cache::WithUpdateAgeOnGet(),
               common::cache::WithClock(clock)),
      sessions_(common::cache::WithAge(relayCacheAgeSeconds(udp_timeout)), common::cache::WithUpdateAgeOnGet(),
                common::cache::WithClock(clock),
                common::cache::WithEvict([this](const UUIDBytes& id, const std::shared_ptr<routeSession>&) {
                  // Runs under the cache's lock: the hook must not come back here.
                  if (hooks_.closeSession) {
                    UUID u;
                    u.bytes = id;
                    hooks_.closeSession(u);
                  }
                })) {}

std::shared_ptr<routeSession> relayIntake::session(const UUID& connection, bool refresh) {
  auto got = refresh ? sessions_.Load(connection.bytes) : sessions_.Peek(connection.bytes);
  return got.found ? got.value : nullptr;
}

std::optional<UUID> relayIntake::connectionOf(const Socksaddr& source) {
  auto got = sources_.Load(source.String());
  if (!got.found) return std::nullopt;
  return got.value;
}

Socksaddr relayIntake::trackRelaySource(const userSession& user, const Socksaddr& source, const UUID& connection,
                                        const std::shared_ptr<syncWriter>& carrier, const std::string& game_network) {
  auto s = session(connection, true);
  if (!s) {
    std::lock_guard lock(sessionCreateMu_);
    s = session(connection, true);
    if (!s) {
      s = std::make_shared<routeSession>(user.routes, user.userID, game_network, user.usage, clock_);
      sessions_.Store(connection.bytes, s);
    }
  }
  s->setGameNetwork(game_network);
  if (carrier) {
    s->addTCPCarrier(carrier);
  } else {
    s->addSource(source);
  }
  auto first = s->firstSource();
  return first ? *first : source;
}

std::string relayIntake::resolveGameNetwork(const Socksaddr& destination, std::string network, const UUID& connection) {
  auto s = session(connection, true);
  return resolveRelayGameNetwork(destination.Port, std::move(network), s.get());
}

void relayIntake::removeTCPCarrier(const UUID& connection, const syncWriter* w) {
  if (auto s = session(connection, false)) s->removeTCPCarrier(w);
}

void relayIntake::handleRelayPacket(std::span<uint8_t> packet, const Socksaddr* source,
                                    const std::shared_ptr<syncWriter>& carrier) {
  auto checked = checkRelayPacket(packet, users_);
  const relayPacket& p = checked.packet;
  switch (checked.verdict) {
    case relayVerdict::kMalformed:
      return;
    case relayVerdict::kUnknownUser:
      if (hooks_.log) hooks_.log("error", "user session not found for userID: " + p.user.String());
      return;
    case relayVerdict::kBadCode:
      if (hooks_.log) hooks_.log("info", "HMAC verification failed: " + p.user.String());
      return;
    case relayVerdict::kBadPacketId:
    case relayVerdict::kOk:
      break;
  }
  // Datagrams count whole, duplicates included; frames are counted by their reader.
  if (source != nullptr && checked.user->usage) checked.user->usage->relayUp += p.length;
  if (checked.verdict != relayVerdict::kOk) return;

  Socksaddr from = source != nullptr ? *source : Socksaddr{};
  if (source != nullptr) {
    // A cached source keeps its first connection.
    (void)sources_.LoadOrStore(from.String(), [&] { return p.connection; });
  }
  const std::string game_network = p.udp == 1 ? "udp" : "tcp";
  // Before the duplicate check: every copy refreshes the leg it came on.
  Socksaddr first = trackRelaySource(*checked.user, from, p.connection, carrier, game_network);
  {
    std::lock_guard lock(dupMu_);
    if (packets_.Load(p.packet.bytes).alive) return;
    packets_.Store(p.packet.bytes, p.destination);
  }
  if (hooks_.legControl && hooks_.legControl(p.destination, carrier.get(), p.connection, from, p.payload)) return;
  if (hooks_.feedPipe && hooks_.feedPipe(p.destination, game_network, p.connection, p.user, p.payload)) return;
  // A carrier frame that nothing took is dropped, never relayed.
  if (carrier) return;
  if (hooks_.relayPlain) hooks_.relayPlain(p.payload, first, p.destination);
}

std::vector<std::pair<Socksaddr, std::vector<uint8_t>>> buildReplies(const routeSnapshot& snapshot,
                                                                      const Socksaddr& origin, const UUID& connection,
                                                                      const UUID& packet_id,
                                                                      std::span<const uint8_t> payload) {
  std::vector<std::pair<Socksaddr, std::vector<uint8_t>>> out;
  for (const auto& to : fanOutSources(snapshot)) {
    auto pkt = wire::buildDownlinkRelayPacket(origin, connection, packet_id, payload);
    if (!pkt.Ok()) break;
    out.emplace_back(to, std::move(*pkt));
  }
  return out;
}

}  // namespace velkor::protocol::vrn::server
