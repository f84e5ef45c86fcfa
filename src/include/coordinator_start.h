// The calls a program owes a new engine's coordinator: the shell's settings
// once the engine has started, and the word that capture runs. Both programs
// with a coordinator (velkor --coordinator and the desktop) make them here,
// so that neither forgets one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "adapter/coordinator.h"

namespace velkor::include {

// The settings the shell keeps across engines; the defaults are a fresh
// start's (gaming priority on).
struct ShellSettings {
  bool ui_background = false;
  bool gaming_priority = true;
  std::map<std::string, uint32_t> load_balance_weights;
  std::vector<std::string> load_balance_pool;
  std::vector<std::string> metered_interfaces;
};

// In this order: the UI background, gaming priority, the load-balance
// weights and pool, the metered interfaces.
void HandSettings(adapter::Coordinator& coordinator, ShellSettings settings);

// Capture has started (or the engine captures from its start): the
// dedicated-address tunnels may start, and the title states become rules
// again. Their results are not the caller's concern.
void CaptureStarted(adapter::Coordinator& coordinator);

}  // namespace velkor::include
