// The plain packet mode's check of one downlink datagram.
#pragma once

#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::client {

// Consumes "VRN", source, connection id and packet id from b; the source
// address, or the first rule the datagram breaks ("invalid magic bytes",
// the address codec's error, "invalid connection UUID", the end of data,
// "invalid packet UUID version", "duplicate packet").
Result<wire::Socksaddr> plainDownlink(wire::Buffer& b, wire::DedupCache& packets, const wire::UUID& connection_id);

}  // namespace velkor::protocol::vrn::client
