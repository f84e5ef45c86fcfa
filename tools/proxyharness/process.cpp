/*
 * Runs outside programs either through the shell to their end, collecting output, or as spawned
 * children that die with the value holding them. DanteServer builds on the second way: it picks a
 * port, writes a configuration, starts danted and blocks in its constructor until the port answers
 * or the tries run out.
 */
#include "process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/socket/socket.h"

extern char** environ;

namespace velkor::tools::proxyharness {

CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) r.output.append(buf, n);
  int status = pclose(f);
  // -1 stands both for a shell ended by a signal and for a popen that failed; a command the shell
  // cannot find gives 127.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which must last until the spawn returns. argv needs
  // at least one entry, the program.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  // The check matters: kill with -1 would signal every process the caller is allowed to.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

DanteServer::DanteServer(const std::vector<std::string>& extra_args)
    : port_(FreePort()), conf_("/tmp/velkor-danted-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".conf") {
  std::ofstream conf(conf_);
  conf << "logoutput: /dev/null\n"
       << "internal: 127.0.0.1 port = " << port_ << "\n"
       << "internal: ::1 port = " << port_ << "\n"
       << "external: 127.0.0.1\nexternal: ::1\n"
       << "clientmethod: none\nsocksmethod: none\n"
       << "user.privileged: root\nuser.unprivileged: nobody\n"
       << "client pass { from: 0/0 to: 0/0 }\n"
       << "socks pass { from: 0/0 to: 0/0 command: connect udpassociate udpreply }\n";
  // Flushes the text to disk before danted reads it.
  conf.close();
  std::vector<std::string> argv{"danted", "-f", conf_};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<ChildProcess>(argv);
  running_ = process_->Started() && WaitForPort(port_);
}

DanteServer::~DanteServer() {
  // The server is killed and reaped before its configuration is removed.
  process_.reset();
  std::remove(conf_.c_str());
}

uint16_t FreePort() {
  auto l = common::socket::ListenTCP(*common::socket::Address::Parse("127.0.0.1", 0));
  if (!l.Ok()) return 0;
  uint16_t port = (*l)->LocalAddress().Port();
  (void)(*l)->Close();
  return port;
}

bool WaitForPort(uint16_t port) {
  auto addr = *common::socket::Address::Parse("127.0.0.1", port);
  // 100 tries with 20 ms pauses make 2000 ms, plus the time the connects take.
  for (int i = 0; i < 100; ++i) {
    auto c = common::socket::DialTCP(addr);
    if (c.Ok()) {
      (void)(*c)->Close();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool HaveProgram(const std::string& name) { return RunCommand("command -v " + name + " >/dev/null 2>&1").exit_code == 0; }

}  // namespace velkor::tools::proxyharness
