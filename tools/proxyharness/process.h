// Test helpers around outside programs: run a command to its end, or keep a
// server process for the life of a value.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace velkor::tools::proxyharness {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // stdout
};

// Runs /bin/sh -c command and waits for it.
CommandResult RunCommand(const std::string& command);

// Starts argv[0] with the arguments; killed (SIGKILL) and reaped when the
// value goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Debian's danted on 127.0.0.1 and ::1 at a free port: no authentication,
// CONNECT and UDP ASSOCIATE. Its configuration file lives as long as the
// value. It needs root (it changes to "nobody").
class DanteServer {
 public:
  // extra_args go to danted after the configuration file (e.g. "-N", "1").
  explicit DanteServer(const std::vector<std::string>& extra_args = {});
  ~DanteServer();
  DanteServer(const DanteServer&) = delete;
  DanteServer& operator=(const DanteServer&) = delete;
  // True once it accepts connections.
  bool Running() const { return running_; }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
  std::string conf_;
  std::unique_ptr<ChildProcess> process_;
  bool running_ = false;
};

// A loopback port that was free a moment ago.
uint16_t FreePort();
// Tries to connect to 127.0.0.1:port for up to about two seconds.
bool WaitForPort(uint16_t port);
// True when the program is on PATH.
bool HaveProgram(const std::string& name);

}  // namespace velkor::tools::proxyharness
