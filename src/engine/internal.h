// Shared between the engine's files.
#pragma once

#include "adapter/adapter.h"
#include "option/engine.h"

namespace velkor::engine {

// The packet filter client's own close, found at run time (the contract
// has none).
Error ClosePacketFilter(adapter::PacketFilter* filter);

// What the option records cannot refuse on their own: checked before
// anything is built.
Error CheckOptions(const option::EngineOptions& options);

}  // namespace velkor::engine
