/*
 * Narrows the packet parser's result to a source or an error: parse errors pass through, and a
 * packet marked duplicate becomes ErrDuplicatePacket, although it parsed correctly.
 */
#include "protocol/vrn/client/plain_downlink.h"

namespace velkor::protocol::vrn::client {

using wire::Socksaddr;
using wire::UUID;

Result<Socksaddr> plainDownlink(wire::Buffer& b, wire::DedupCache& packets, const UUID& connection_id,
                                const UUID& session_id) {
  auto parsed = wire::parseDownlinkRelayPacket(b, packets, connection_id, session_id);
  if (!parsed.Ok()) return parsed.Err();
  if (parsed->duplicate) return wire::ErrDuplicatePacket();
  return parsed->source;
}

}  // namespace velkor::protocol::vrn::client
