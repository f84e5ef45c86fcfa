// What the tunnel's wire takes of a relayed connection, read from the
// engine's metadata: the one place the wire formats meet the engine's
// InboundContext and the coordination schema's records.
#pragma once

#include <cstdint>

#include "adapter/inbound.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::flow {

// Cheap enough for every packet: no allocation, views into metadata.
wire::RelayFlow FlowOf(const adapter::InboundContext& metadata);

// The routes the connection asks for, 1 to 4: its profile state's route
// connections, else its TCP and UDP counts together; 1 for a profile that
// keeps its connection without multipath.
uint8_t RouteCount(const adapter::InboundContext& metadata);

}  // namespace velkor::protocol::vrn::flow
