// Shared between the engine's files.
#pragma once

#include "adapter/adapter.h"

namespace velkor::engine {

// The packet filter client's own close, found at run time (the contract
// has none).
Error ClosePacketFilter(adapter::PacketFilter* filter);

}  // namespace velkor::engine
