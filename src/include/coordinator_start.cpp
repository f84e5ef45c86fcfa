/*
 * Passes the shell's settings and the start of capture on to the parts of the coordinator, keeping
 * nothing itself.
 */
#include "include/coordinator_start.h"

namespace velkor::include {

void HandSettings(adapter::Coordinator& coordinator, ShellSettings settings) {
  coordinator.Charts().SetUIBackground(settings.ui_background);
  coordinator.GameMode().SetGamingPriority(settings.gaming_priority);
  // settings is this function's own copy, so its map and lists can be moved out.
  coordinator.Balancing().SetLoadBalanceWeights(std::move(settings.load_balance_weights));
  coordinator.Balancing().SetLoadBalancePool(std::move(settings.load_balance_pool));
  coordinator.Balancing().SetMeteredInterfaces(std::move(settings.metered_interfaces));
}

void CaptureStarted(adapter::Coordinator& coordinator) {
  coordinator.WireGuard().WireGuardReady();
  (void)coordinator.User().ApplyAllTitleStates();
}

}  // namespace velkor::include
