// The plain packet mode's check of one downlink datagram.
#pragma once

#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::client {

// Consumes "VRN", source, connection id, packet id and tag from b; the
// source address, or the first rule the datagram breaks ("invalid magic
// bytes", the address codec's error, "invalid connection UUID", the end of
// data, "invalid packet UUID version", "truncated relay packet", "invalid
// relay packet tag", "duplicate packet"). The tag is checked with session_id.
Result<wire::Socksaddr> plainDownlink(wire::Buffer& b, wire::DedupCache& packets, const wire::UUID& connection_id,
                                      const wire::UUID& session_id);

}  // namespace velkor::protocol::vrn::client
