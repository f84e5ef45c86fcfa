// The per-connection log id and the per-context level override, both carried
// in a context.
#pragma once

#include <cstdint>
#include <optional>

#include "log/level.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::log {

struct ID {
  uint32_t ID = 0;
  runtime::MonoTime CreatedAt;
};

// A child context with a new id: a random number and now on the context's clock.
runtime::Context ContextWithNewID(const runtime::Context& ctx);
std::optional<ID> IDFromContext(const runtime::Context& ctx);

runtime::Context ContextWithOverrideLevel(const runtime::Context& ctx, Level level);
// The override when the context holds one at least as verbose as level (so an
// override only ever makes entries less severe), else level.
Level OverrideLevelFromContext(Level level, const runtime::Context& ctx);

}  // namespace velkor::log
