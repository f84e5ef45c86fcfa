// What the relay check reads of the relay's answers, and its echo frames.
#include <cstring>

#include "echo/vrn/packet.h"
#include "protocol/vrn/client/relay_check_parse.h"

namespace velkor::protocol::vrn::client {

namespace echo = velkor::echo::vrn;

// Fewer than three bytes are turned away before memcmp reads three. The limit on the sequence
// number matches relayCheckSent, whose since would return zero for a larger one.
std::optional<uint32_t> echoAnswer(std::span<const uint8_t> payload, uint32_t probe_id) {
  if (payload.size() <= 2 || std::memcmp(payload.data(), "VRN", 3) != 0) return std::nullopt;
  auto p = echo::ParseVrnPacket(payload);
  if (!p.Ok()) return std::nullopt;
  if (p->Header.PacketType != echo::kTypeAnswer || p->Header.UniquePacketID != probe_id) return std::nullopt;
  if (p->Header.SeqNumber > 2) return std::nullopt;
  return p->Header.SeqNumber;
}

std::optional<uint32_t> relayCheckDownlink(std::span<const uint8_t> datagram, uint32_t probe_id,
                                           const wire::UUID& connection_id, const wire::UUID& session_id) {
  // A new cache for each call means a datagram is never dropped as a duplicate of one from an
  // earlier call.
  auto dedup = wire::newRelayPacketDedupCache();
  std::vector<uint8_t> copy(datagram.begin(), datagram.end());
  wire::BufferPtr b = common::buf::As(copy);
  auto parsed = wire::parseDownlinkRelayPacket(*b, *dedup, connection_id, session_id);
  if (!parsed.Ok()) return std::nullopt;
  return echoAnswer(parsed->payload, probe_id);
}

void writeEchoFrame(wire::Buffer& b, std::span<const uint8_t> probe) {
  // The length is big-endian, 300 giving 0x01 0x2c, and counts the whole probe even if the
  // buffer's room cuts it short.
  uint8_t len[2] = {static_cast<uint8_t>(probe.size() >> 8), static_cast<uint8_t>(probe.size())};
  (void)b.Write(std::span<const uint8_t>(len, 2).first(std::min<size_t>(2, b.FreeLen())));
  (void)b.Write(probe.first(std::min(probe.size(), b.FreeLen())));
}

Result<std::vector<uint8_t>> readEchoFrame(common::io::Reader& r) {
  uint8_t len[2];
  common::io::IoResult h = common::io::ReadFull(r, len);
  if (h.err) return h.err;
  // Two length bytes limit the allocation to 65,535 bytes.
  std::vector<uint8_t> body(static_cast<size_t>(len[0]) << 8 | len[1]);
  // An empty frame is not an error: echoAnswer rejects it and the reader moves on to the next.
  if (body.empty()) return body;
  common::io::IoResult b = common::io::ReadFull(r, body);
  if (b.err) return b.err;
  return body;
}

}  // namespace velkor::protocol::vrn::client
