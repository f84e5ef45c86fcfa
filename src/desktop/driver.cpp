#include "desktop/driver.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/exceptions/exceptions.h"
#include "desktop/service.h"
#include "filterapi/filterapi.h"
#include "filterapi/system.h"
#include "lwf/driver.h"
#include "service/filemanager/filemanager.h"

namespace velkor::desktop {

namespace ex = common::exceptions;
namespace fs = std::filesystem;

namespace {

constexpr const char* kComponentID = "nt_velkor";

// The user-space driver started by the stand-in tool: one per process.
struct InstalledDriver {
  std::mutex mu;
  std::unique_ptr<lwf::host::Loader> loader;  // guarded by mu
};

InstalledDriver& Installed() {
  static InstalledDriver d;
  return d;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "netcfg: %s\n", text.c_str());
  return 1;
}

// Refuses a symbolic link as the last path component and replaces existing contents. The mode
// given to open counts only for a new file and is cut by the umask (0644 under 077 becomes 0600),
// hence the fchmod once the bytes are written.
Error WriteFile(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return ex::Errno(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      Error err = ex::Errno(errno);
      ::close(fd);
      return err;
    }
    // A write may take only part of the bytes; the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // The mode is the one asked for, whatever the umask.
  if (::fchmod(fd, mode) != 0) {
    Error err = ex::Errno(errno);
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return ex::Errno(errno);
  return {};
}

constexpr const char* kRecordText = "nt_velkor\n";

// Only a regular file owned by the effective user, with exactly the record's text, counts. lstat
// looks at the path itself, so a symbolic link there is no record.
bool HasRecord(const std::string& path) {
  if (path.empty()) return false;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str() == kRecordText;
}

// Owner-only, in a folder only the owner enters when we make it.
Error WriteRecord(const std::string& path) {
  // Without a place for the record the installation still succeeds; it is just not repeated at the
  // next start.
  if (path.empty()) return {};
  fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return ex::New("cannot create " + dir.string() + ": " + ec.message());
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  return WriteFile(path, kRecordText, 0600);
}

}  // namespace

std::string DriverRecordPath() {
  std::string conf = service::filemanager::UserConfigDir();
  return conf.empty() ? "" : conf + "/velkor/driver-installed";
}

std::vector<std::string> InstallArguments(const std::string& inf_path) {
  return {"-v", "-l", inf_path, "-c", "s", "-i", kComponentID};
}

std::vector<std::string> UninstallArguments() { return {"-u", kComponentID}; }

std::vector<std::pair<std::string, std::string>> DriverResources() {
  return {{"build/windows/driver/x64/velkor_lwf.inf", lwf::InfText()}};
}

// Accepts exactly the two argument lists built above. Installing twice succeeds and keeps the
// running driver with its first pairs; uninstalling with no driver loaded gives 1.
int RunDriverTool(const std::vector<std::string>& args, const std::vector<lwf::host::AdapterPair>& pairs) {
  InstalledDriver& d = Installed();
  if (args == UninstallArguments()) {
    std::unique_ptr<lwf::host::Loader> loader;
    {
      std::lock_guard lock(d.mu);
      // Only the handover happens under the lock; the unloading below runs after it is released.
      loader = std::move(d.loader);
    }
    if (!loader) return Fail("component nt_velkor is not installed");
    loader.reset();  // unloads the driver
    return 0;
  }
  // The length is tested first, since args[2] exists only in a long enough list.
  if (args.size() != 7 || args != InstallArguments(args[2])) return Fail("unknown arguments");
  std::ifstream in(args[2], std::ios::binary);
  if (!in) return Fail("cannot read " + args[2]);
  std::stringstream text;
  text << in.rdbuf();
  // The INF must declare the component it is asked to install.
  if (text.str().find(std::string(", ") + kComponentID) == std::string::npos)
    return Fail(args[2] + " does not declare " + kComponentID);
  // Held through the start, so two installs at once cannot both find the loader empty and start a
  // driver each.
  std::lock_guard lock(d.mu);
  if (d.loader) return 0;  // installed already
  auto started = lwf::host::Loader::Start(pairs);
  if (!started.Ok()) return Fail("start driver: " + started.Err().Text());
  d.loader = std::move(started).Value();
  return 0;
}

// The result of a restart is dropped: a constructor has no error to return, and IsDriverInstalled
// tells callers how it ended.
DriverInstaller::DriverInstaller(DriverOptions options) : options_(std::move(options)) {
  // A system tool installs for good; only the stand-in's driver needs
  // starting with every run.
  if (!options_.run_tool && HasRecord(recordPath()) && !IsDriverInstalled()) (void)InstallDriver();
}

std::string DriverInstaller::recordPath() const {
  return options_.record_path.empty() ? DriverRecordPath() : options_.record_path;
}

// Asks the device rather than the record or the loader, and closes the handle again at once.
bool DriverInstaller::IsDriverInstalled() {
  auto h = filterapi::system::CreateFile(filterapi::kDeviceName);
  if (!h.Ok() || h.Value() == filterapi::system::kInvalidHandle) return false;
  (void)filterapi::system::CloseHandle(h.Value());
  return true;
}

Result<int> DriverInstaller::runTool(const std::vector<std::string>& args) {
  if (options_.tool_path.empty() || options_.tool_path.front() != '/')
    return ex::New("tool path \"" + options_.tool_path + "\" is not a full path");
  if (options_.run_tool) return options_.run_tool(options_.tool_path, args);
  return RunDriverTool(args, options_.pairs);
}

Error DriverInstaller::InstallDriver() {
  std::string base = options_.temp_dir;
  if (base.empty()) {
    const char* env = std::getenv("TMPDIR");
    base = env && *env ? env : "/tmp";
  }
  // mkdtemp replaces the six X characters in place, so templ holds the real folder name
  // afterwards.
  std::string templ = (fs::path(base) / "velkor_driverXXXXXX").string();
  if (!::mkdtemp(templ.data())) return ex::Cause(ex::Errno(errno), "failed to create temp directory");
  const fs::path dir = templ;
  // The folder goes whatever the outcome.
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{dir};

  auto resources = options_.resources.empty() ? DriverResources() : options_.resources;
  for (const auto& [path, bytes] : resources) {
    if (path.empty() || path.back() == '/') continue;  // a folder
    // Only the last path component is kept: "build/windows/driver/x64/velkor_lwf.inf" lands as
    // "velkor_lwf.inf" directly in the folder. Of two resources with the same file name, the later
    // one overwrites the earlier.
    if (Error err = WriteFile(dir / fs::path(path).filename(), bytes))
      return ex::Cause(err, "failed to extract driver files");
  }
  // The INF's name is fixed here, so a custom resource list has to contain a file called
  // velkor_lwf.inf for a tool that reads it.
  auto code = runTool(InstallArguments((dir / "velkor_lwf.inf").string()));
  if (!code.Ok()) return ex::Cause(code.Err(), "failed to install driver");
  if (code.Value() != 0)
    return ex::Cause(ex::New("exit status " + std::to_string(code.Value())), "failed to install driver");
  // Written only after exit code 0, so a failed first install leaves nothing for the next start to
  // act on.
  if (Error err = WriteRecord(recordPath())) return ex::Cause(err, "failed to record the driver's installation");
  return {};
}

Error DriverInstaller::UninstallDriver() {
  auto code = runTool(UninstallArguments());
  // Asked to remove it: the next start does not bring it back, whatever the
  // tool says.
  if (std::string path = recordPath(); !path.empty()) ::unlink(path.c_str());
  if (!code.Ok()) return ex::Cause(code.Err(), "failed to uninstall driver");
  if (code.Value() != 0)
    return ex::Cause(ex::New("exit status " + std::to_string(code.Value())), "failed to uninstall driver");
  return {};
}

bool Service::IsDriverInstalled() { return driver_->IsDriverInstalled(); }

Error Service::InstallDriver() { return driver_->InstallDriver(); }

// The proxy and then the service are stopped before the driver goes. Their results are dropped, so
// a failed stop does not prevent the removal.
Error Service::UninstallDriver() {
  if (IsProxyRunning()) (void)StopProxy();
  if (IsRunning()) (void)StopService();
  return driver_->UninstallDriver();
}

}  // namespace velkor::desktop
