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

// The runtime settings as the debug options last set them. What has an
// equivalent here takes effect: MaxStack caps every new task's stack,
// MaxThreads refuses a new thread past it (runtime::SetTaskLimits), and
// TraceBack "none" leaves the frames out of fatal crash reports. The rest
// have nothing to steer: there is no collector for GCPercent or the soft
// memory limit (the hard limit is the connection tracker's memory guard),
// and no safe way to turn a memory fault into a recoverable failure.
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
