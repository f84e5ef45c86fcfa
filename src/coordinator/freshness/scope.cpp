/*
 * Puts a set of relay ids into a run's context and leaves the membership test to the optimisation
 * run's own function, so both apply the same rule.
 */
#include "coordinator/freshness/scope.h"

#include "coordinator/optimize/run.h"

namespace velkor::coordinator::freshness {

// The optimisation run reads the same key.
runtime::Context withRelayScope(const runtime::Context& ctx, const std::vector<std::string>& relay_ids) {
  RelayScope scope;
  for (const auto& id : relay_ids) scope[id] = true;
  return runtime::WithValue(ctx, optimizeRelayScopeKey, std::move(scope));
}

bool relayInScope(const runtime::Context& ctx, std::string_view relay_id) {
  return coordinator::relayInScope(ctx, std::string(relay_id));
}

}  // namespace velkor::coordinator::freshness
