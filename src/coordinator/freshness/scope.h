// The relays an optimisation run may touch, carried in its context.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/context.h"

namespace velkor::coordinator::freshness {

runtime::Context withRelayScope(const runtime::Context& ctx, const std::vector<std::string>& relay_ids);
// Membership in the context's scope; true when it carries none.
bool relayInScope(const runtime::Context& ctx, std::string_view relay_id);

}  // namespace velkor::coordinator::freshness
