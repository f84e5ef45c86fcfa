// The program's start-up pieces that need no window: what the arguments
// ask for, the wait for an old instance, the profiling address, detached
// starts of the program itself, the priority request.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/exceptions/error.h"

namespace velkor::desktop::shell {

struct StartArgs {
  long after_exit = 0;  // 0: none
  std::string install_to;  // "--install-to=": the folder a staged release goes into (absolute), empty: none
  bool minimized = false;
  std::string jump;  // the jump target, empty: none
  // "--endpoint=HOST[:PORT]": the coordination server asked first; with
  // "--ca=FILE", the authority (PEM) trusted in place of the system roots.
  std::string endpoint, ca_file;
};
// args: the arguments after the program path.
StartArgs ParseStartArgs(const std::vector<std::string>& args);

// Waits up to limit for the process to end; false when it could not be
// opened (it is then not waited for).
bool WaitForExit(long pid, std::chrono::milliseconds limit = std::chrono::seconds(15));

// The profiling listener's address for a "VELKOR_PPROF" value: a loopback IP
// literal with a port; nothing otherwise.
std::optional<std::string> ProfilingAddress(const std::string& value);

// Starts path with args in a new session, not our child (nothing to wait
// for). Its standard streams are on /dev/null, or with keep_output its output
// and errors go where ours do (a restart of the program logs where the first
// run did).
Error SpawnDetached(const std::string& path, const std::vector<std::string>& args, bool keep_output = false);

// The arguments that name the servers the program was started against
// ("--endpoint=", "--ca="), for the program's own restarts and reopens:
// those start it against the same servers.
std::vector<std::string> ServerArgs(const StartArgs& start);

// The real-time priority request; its result is ignored.
void RequestHighPriority();

// The marker by which the updater flags the process it starts.
inline constexpr const char* kUpdaterChildEnv = "VELKOR_UPDATE_RELAUNCH";

}  // namespace velkor::desktop::shell
