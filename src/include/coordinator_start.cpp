#include "include/coordinator_start.h"

namespace velkor::include {

void HandSettings(adapter::Coordinator& coordinator, ShellSettings settings) {
  coordinator.Charts().SetUIBackground(settings.ui_background);
  coordinator.Planning().SetGamingPriority(settings.gaming_priority);
  coordinator.Planning().SetLoadBalanceWeights(std::move(settings.load_balance_weights));
  coordinator.Planning().SetLoadBalancePool(std::move(settings.load_balance_pool));
  coordinator.Planning().SetMeteredInterfaces(std::move(settings.metered_interfaces));
}

void CaptureStarted(adapter::Coordinator& coordinator) {
  coordinator.WireGuard().WireGuardReady();
  (void)coordinator.User().ApplyAllTitleStates();
}

}  // namespace velkor::include
