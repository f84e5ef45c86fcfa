/*
 * Finds a process's executable path and turns device paths into drive paths. ProcessPath tries the
 * process's own image first and the system-wide one second; only the second goes through the drive
 * map. That map caches the process-wide device table, and filling it takes the table's lock while
 * holding its own, so code holding g_dos_mu must not call DosPath.
 */
#include "process/image_path.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "common/exceptions/exceptions.h"

namespace velkor::process {

namespace exceptions = common::exceptions;

namespace {

std::mutex g_dos_mu;
std::map<std::string, std::string>& DosTable() {
  // Allocated once and not freed, so it stays usable while other static objects are destroyed at
  // exit.
  static auto* table = new std::map<std::string, std::string>();  // guarded by g_dos_mu
  return *table;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void SetDosDevices(std::map<std::string, std::string> drive_to_device) {
  std::lock_guard lock(g_dos_mu);
  DosTable() = std::move(drive_to_device);
}

Result<std::string> QueryDosDevice(std::string_view drive) {
  std::lock_guard lock(g_dos_mu);
  auto it = DosTable().find(std::string(drive));
  if (it == DosTable().end()) return exceptions::SyscallError("QueryDosDevice", ENOENT);
  return it->second;
}

std::string DriveMap::DosPath(const std::string& path) {
  std::string lower = Lower(path);
  // The first pass uses the map as it stands, building it if needed; the second runs only after a
  // miss and rebuilds only a map older than 30 s.
  for (int pass = 0; pass < 2; pass++) {
    std::lock_guard lock(mu_);
    runtime::MonoTime now = clock_.Now();
    if (!built_ || (pass == 1 && now - built_at_ > std::chrono::seconds(30))) {
      devices_.clear();
      for (char letter = 'A'; letter <= 'Z'; letter++) {
        std::string drive{letter, ':'};
        auto device = QueryDosDevice(drive);
        if (device.Ok() && !device->empty()) devices_.emplace_back(*device, drive);
      }
      built_ = true;
      built_at_ = now;
    }
    for (const auto& [device, drive] : devices_) {
      // The added backslash keeps "...Volume3" from matching "...Volume30". Lower changes ASCII
      // letters in place, so lengths agree and the cut below falls just before that backslash in
      // the original path.
      std::string prefix = Lower(device) + "\\";
      if (lower.compare(0, prefix.size(), prefix) == 0) return drive + path.substr(device.size());
    }
  }
  return path;
}

ImageCalls SystemImageCalls(std::string proc) {
  ImageCalls calls;
  calls.own_image = [proc](uint32_t pid) -> Result<std::string> {
    std::string link = proc + "/" + std::to_string(pid) + "/exe";
    std::string target(4096, '\0');
    ssize_t n = readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return exceptions::SyscallError("readlink " + link, errno);
    // readlink writes no terminating zero; its count alone marks the end of the target.
    target.resize(size_t(n));
    return target;
  };
  calls.system_image = [proc](uint32_t pid) -> Result<std::string> {
    std::ifstream f(proc + "/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    // A stream need not set errno, so ENOENT stands in when it is zero.
    if (!f) return exceptions::SyscallError("open cmdline", errno ? errno : ENOENT);
    std::string argv0;
    // The arguments in cmdline are separated by zero bytes, so reading up to the first one yields
    // argv[0].
    std::getline(f, argv0, '\0');
    // Only an absolute name is an image path; a bare word names no file.
    if (argv0.empty() || argv0[0] != '/') return exceptions::New("no image name for process ", pid);
    return argv0;
  };
  return calls;
}

Result<std::string> ProcessPath(uint32_t pid, const ImageCalls& calls, DriveMap& drives) {
  if (pid == 0) return std::string(":System Idle Process");
  if (pid == 4) return std::string(":System");
  auto own = calls.own_image(pid);
  if (own.Ok()) return own;
  auto system = calls.system_image(pid);
  if (!system.Ok()) return own.Err();
  return drives.DosPath(*system);
}

}  // namespace velkor::process
