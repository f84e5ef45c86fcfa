// The executable path of a process, in the shape of the Windows image
// queries: the process's own image name (readlink of /proc/PID/exe, which
// needs the right to inspect it), else the system-wide query (the absolute
// argv[0] that /proc gives anyone), whose device path the drive map turns
// into a drive path. Pids 0 and 4 keep their fixed names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exceptions/error.h"
#include "runtime/clock.h"

namespace velkor::process {

// Our stand-in for QueryDosDeviceW: the device names behind drive letters.
// Linux has no drives, so the table is empty until a test sets it.
void SetDosDevices(std::map<std::string, std::string> drive_to_device);  // "C:" -> "\Device\HarddiskVolume3"
Result<std::string> QueryDosDevice(std::string_view drive);

// Device path to drive path, rebuilt from QueryDosDevice on first use and,
// when a path matches nothing, again once it is more than 30 s old.
class DriveMap {
 public:
  explicit DriveMap(runtime::Clock& clock) : clock_(clock) {}
  std::string DosPath(const std::string& path);

 private:
  runtime::Clock& clock_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> devices_;  // guarded by mu_: device, drive
  bool built_ = false;                                        // guarded by mu_
  runtime::MonoTime built_at_{};                              // guarded by mu_
};

struct ImageCalls {
  // OpenProcess with QueryFullProcessImageNameW.
  std::function<Result<std::string>(uint32_t pid)> own_image;
  // NtQuerySystemInformation's process id information: a device path.
  std::function<Result<std::string>(uint32_t pid)> system_image;
};
ImageCalls SystemImageCalls(std::string proc = "/proc");

// getProcessPath: the fixed names, the own image, else the system-wide one
// through the drive map; both failing gives the error of the first.
Result<std::string> ProcessPath(uint32_t pid, const ImageCalls& calls, DriveMap& drives);

}  // namespace velkor::process
