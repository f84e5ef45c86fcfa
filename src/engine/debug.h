// The engine options' debug section: a small HTTP listener for diagnosis
// (memory figures, a forced memory release, profiling entry points) and the
// runtime's memory and thread settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "option/engine.h"

namespace velkor::engine {

// Every build calls it, with an empty record when the options have none:
// the listener the previous build opened is closed first.
void ApplyDebugOptions(const option::DebugOptions& options);

// The runtime settings as the debug options last set them. This runtime has
// no collector or task scheduler to tune, so they are kept for whoever
// reads them; the memory limit is the one the debug listener reports.
struct RuntimeSettings {
  std::optional<int> GCPercent;
  std::optional<int> MaxStack;
  std::optional<int> MaxThreads;
  std::optional<bool> PanicOnFault;
  std::string TraceBack;
  uint64_t SoftMemoryLimit = 0;  // 0: none
};
RuntimeSettings CurrentRuntimeSettings();

// The debug listener's address, or empty when none listens (for tests).
std::string DebugListenAddress();

}  // namespace velkor::engine
