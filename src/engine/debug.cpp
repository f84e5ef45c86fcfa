/*
 * Merges each call's debug options into one lasting record, then applies the merged values to the
 * task limits and crash reports. One mutex covers both steps, so what is applied matches the
 * record.
 */
#include "engine/debug.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "crashlog/crashlog.h"
#include "engine/debug_listener.h"
#include "runtime/task.h"

namespace velkor::engine {

namespace {
std::mutex settings_mu;
RuntimeSettings& settings() {
  static RuntimeSettings s;
  return s;
}
}  // namespace

void ApplyDebugOptions(const option::DebugOptions& options) {
  ApplyDebugListenOption(options.Listen);
  std::lock_guard lock(settings_mu);
  RuntimeSettings& s = settings();
  // Only what is given changes; a later build without a setting keeps it.
  if (options.GCPercent) s.GCPercent = options.GCPercent;
  if (options.MaxStack) s.MaxStack = options.MaxStack;
  if (options.MaxThreads) s.MaxThreads = options.MaxThreads;
  if (options.PanicOnFault) s.PanicOnFault = options.PanicOnFault;
  if (!options.TraceBack.empty()) s.TraceBack = options.TraceBack;
  if (options.MemoryLimit != 0) {
    // Two thirds of the given limit: 300 MiB is stored as 200 MiB.
    s.SoftMemoryLimit = static_cast<uint64_t>(static_cast<double>(options.MemoryLimit) / 1.5);
  }
  // Uses the merged record, so a limit from an earlier call is applied again; unset, zero and
  // negative values are all passed as 0.
  runtime::SetTaskLimits(s.MaxStack && *s.MaxStack > 0 ? static_cast<size_t>(*s.MaxStack) : 0,
                         s.MaxThreads && *s.MaxThreads > 0 ? *s.MaxThreads : 0);
  crashlog::SetTraceBack(s.TraceBack);
}

RuntimeSettings CurrentRuntimeSettings() {
  std::lock_guard lock(settings_mu);
  return settings();
}

}  // namespace velkor::engine
