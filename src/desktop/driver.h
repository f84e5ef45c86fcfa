// Driver installation. The desktop program carries the driver's files and
// installs them with the network configuration tool: the files are written
// flat into a new temporary folder, the tool is run from its full configured
// path with the installation arguments, and the folder goes afterwards. On
// Linux the tool is a stand-in of our own that starts the user-space driver
// (lwf/host's loader) in this process, so the control device "\\.\VELKOR"
// opens afterwards without a restart.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/exceptions/error.h"
#include "lwf/host/host.h"

namespace velkor::desktop {

// The tool's arguments, in this order.
std::vector<std::string> InstallArguments(const std::string& inf_path);
std::vector<std::string> UninstallArguments();

// Runs the tool at path with args and gives its exit code, or the error
// that kept it from running.
using ToolRunner = std::function<Result<int>(const std::string& path, const std::vector<std::string>& args)>;

struct DriverOptions {
  // The network configuration tool, named by its full path only: a bare name
  // would be looked up where anyone may have put a program of that name.
  std::string tool_path = "/usr/lib/velkor/netcfg";
  std::string temp_dir;  // empty: TMPDIR, else /tmp
  // The adapters the user-space driver attaches when installed (Linux has no
  // system-wide list of filtered adapters).
  std::vector<lwf::host::AdapterPair> pairs;
  ToolRunner run_tool;  // empty: the in-process stand-in
  // Whether an installed driver has adapters to filter: the stand-in only
  // has the pairs above; another tool's driver is taken to have its own.
  bool HasAdapters() const { return run_tool || !pairs.empty(); }
  // The resource tree (path under its root, bytes); empty: this build's
  // driver files.
  std::vector<std::pair<std::string, std::string>> resources;
  // The install record, kept while the driver is installed; empty: the
  // user's configuration folder's "velkor/driver-installed".
  std::string record_path;
};

// This build's driver files, under "build/windows/driver/x64/".
std::vector<std::pair<std::string, std::string>> DriverResources();

// The stand-in tool: "-v -l INF -c s -i nt_velkor" reads the INF, checks
// that it declares the component, and starts the user-space driver on pairs;
// "-u nt_velkor" unloads it. Exit code 0 on success, 1 otherwise (the cause
// on standard error).
int RunDriverTool(const std::vector<std::string>& args, const std::vector<lwf::host::AdapterPair>& pairs);

// The install record's default place; empty when the user has no
// configuration folder.
std::string DriverRecordPath();

class DriverInstaller {
 public:
  // Starts the in-process driver again when it was installed before: it
  // lives only as long as the process does.
  explicit DriverInstaller(DriverOptions options);

  // The driver's control device opens for reading and writing.
  bool IsDriverInstalled();
  Error InstallDriver();
  // Only the tool; the service stops capture and engine before.
  Error UninstallDriver();

 private:
  Result<int> runTool(const std::vector<std::string>& args);
  std::string recordPath() const;
  DriverOptions options_;
};

}  // namespace velkor::desktop
