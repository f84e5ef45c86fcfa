#include "include/coordinator_start.h"

namespace velkor::include {

void HandSettings(adapter::Coordinator& coordinator, ShellSettings settings) {
  coordinator.SetUIBackground(settings.ui_background);
  coordinator.SetGamingPriority(settings.gaming_priority);
  coordinator.SetLoadBalanceWeights(std::move(settings.load_balance_weights));
  coordinator.SetLoadBalancePool(std::move(settings.load_balance_pool));
  coordinator.SetMeteredInterfaces(std::move(settings.metered_interfaces));
}

void CaptureStarted(adapter::Coordinator& coordinator) {
  coordinator.WireGuardReady();
  (void)coordinator.ApplyAllTitleStates();
}

}  // namespace velkor::include
