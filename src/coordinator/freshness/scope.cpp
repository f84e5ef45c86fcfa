#include "coordinator/freshness/scope.h"

namespace velkor::coordinator::freshness {

const runtime::ContextKey<std::set<std::string, std::less<>>> optimizeRelayScopeKey{};

runtime::Context withRelayScope(const runtime::Context& ctx, const std::vector<std::string>& relay_ids) {
  return runtime::WithValue(ctx, optimizeRelayScopeKey,
                            std::set<std::string, std::less<>>(relay_ids.begin(), relay_ids.end()));
}

bool relayInScope(const runtime::Context& ctx, std::string_view relay_id) {
  const auto* scope = ctx.Get(optimizeRelayScopeKey);
  return scope == nullptr || scope->count(relay_id) > 0;
}

}  // namespace velkor::coordinator::freshness
