/*
 * Turns a session's warning about its legs into a quick route refresh of that relay, passing the
 * cheap checks first and claiming the relay's time slot under a lock last.
 */
#include "coordinator/legshortage.h"

#include "coordinator/optimize/relaykeys.h"

namespace velkor::coordinator {

bool QuickOptimizes::due(const std::string& relay_id, runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  if (!last_) last_.emplace();
  auto it = last_->find(relay_id);
  // A refusal leaves the recorded time alone: calls at 0, 179 and 180 s answer true, false, true.
  if (it != last_->end() && now - it->second < kQuickOptimizeGap) return false;
  std::erase_if(*last_, [&](const auto& e) { return now - e.second >= kQuickOptimizeGap; });
  (*last_)[relay_id] = now;
  return true;
}

LegShortage::LegShortage(LegShortageHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

void LegShortage::LegsRunningOut(std::string_view route_tag, std::string_view reason) {
  const std::string relay = relayIDOfRouteKey(route_tag);
  if (relay.empty()) return;
  if (hooks_.optimize_running && hooks_.optimize_running()) return;
  if (!quick_.due(relay, clock_.Now())) return;
  if (hooks_.logger) {
    hooks_.logger->Info("routes: quick optimize of relay " + relay + ": a session " + std::string(reason));
  }
  if (!hooks_.refresh_relay_route) return;
  // The hook and relay are captured by value because the task may run after this call returns.
  auto run = [refresh = hooks_.refresh_relay_route, relay] { refresh(relay, kQuickOptimizeLimit, true); };
  if (hooks_.go) {
    hooks_.go(std::move(run));
  } else {
    run();
  }
}

}  // namespace velkor::coordinator
