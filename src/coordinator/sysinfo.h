// The hardware texts the client describes itself with on every request to
// the server ("X-CPU", "X-GPU", "X-Baseboard", "X-Memory"), read from procfs,
// sysfs and the PCI name list under an injectable root.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/http/websocket.h"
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

// The device's side of every request: the hardware texts, read once, and
// the device hash, given or computed once on first need.
class DeviceInfo {
 public:
  struct Options {
    std::string hardware_root = "/";
    std::string device_hash;
    std::function<std::string()> device_hash_source;
    bool virtual_machine = false;
    std::string core_version;
  };
  DeviceInfo(runtime::Clock& clock, Options options) : clock_(clock), options_(std::move(options)) {}

  SystemInfo GetSystemInfo();
  std::string DeviceHash();
  // The headers of every request to the server: the token's authorisation
  // when there is one, Host only with a host.
  common::http::Headers HTTPHeaders(const std::string& token, std::optional<std::string> host);

 private:
  runtime::Clock& clock_;
  Options options_;
  std::once_flag hash_once_, info_once_;
  SystemInfo info_;
};

// "%d%s": bytes over the largest unit (KB below 1 MB, … EB) rounded up;
// "unknown" for 0 or less.
std::string FormatMemory(int64_t bytes);

}  // namespace velkor::coordinator
