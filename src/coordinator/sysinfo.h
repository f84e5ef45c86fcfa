// The hardware texts the client describes itself with on every request to
// the server ("X-CPU", "X-GPU", "X-Baseboard", "X-Memory"), read from procfs,
// sysfs and the PCI name list under an injectable root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/clock.h"

namespace velkor::coordinator {

// Each read is abandoned after this long and its fallback text used.
inline constexpr runtime::Duration kHardwareReadTimeout = std::chrono::seconds(3);

struct SystemInfo {
  std::string cpu;     // "Unknown CPU" when unread
  std::string gpu;     // "Unknown GPU" when unread
  std::string board;   // empty when unread
  std::string memory;  // empty when unread
};

// The reads one by one, each on a task of its own and waited for at most
// kHardwareReadTimeout on clock. root is "/" on a real system.
SystemInfo LoadSystemInfo(const std::string& root, runtime::Clock& clock);

// The single reads; none when the source is missing or unreadable.
std::optional<std::string> ReadCPU(const std::string& root);
std::optional<std::string> ReadGPU(const std::string& root);
std::optional<std::string> ReadBoard(const std::string& root);
std::optional<std::string> ReadMemory(const std::string& root);

// "%d%s": bytes over the largest unit (KB below 1 MB, … EB) rounded up;
// "unknown" for 0 or less.
std::string FormatMemory(int64_t bytes);

}  // namespace velkor::coordinator
