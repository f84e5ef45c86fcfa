// Tests only: a peer program as a child process. Its standard input is a
// pipe whose closing ends it (SIGTERM follows), and the first lines it
// prints are kept; those of the form "NAME PORT" name its ports.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/socket/address.h"
#include "common/socket/socket.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::common::http::testing {

// One "NAME PORT" line (with its newline) read into ports; other lines are
// left alone.
inline void ReadPortLine(const char* line, std::map<std::string, uint16_t>& ports) {
  char name[32];
  unsigned port = 0;
  char end = 0;
  if (sscanf(line, "%31s %u%c", name, &port, &end) == 3 && end == '\n' && port < 65536) {
    ports[name] = static_cast<uint16_t>(port);
  }
}

// The ports a program named in its "NAME PORT" lines.
inline std::map<std::string, uint16_t> PortLines(const std::string& text) {
  std::map<std::string, uint16_t> ports;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line not yet ended
    ReadPortLine(text.substr(at, end + 1 - at).c_str(), ports);
    at = end + 1;
  }
  return ports;
}

class ChildProcess {
 public:
  // argv[0] is the program's path; port_lines lines are read for the ports.
  ChildProcess(std::vector<std::string> argv, int port_lines) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[128];
    for (int i = 0; i < port_lines && fgets(line, sizeof line, f); ++i) {
      lines_.emplace_back(line);
      ReadPortLine(line, ports_);
    }
    fclose(f);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::vector<std::string>& Lines() const { return lines_; }
  // 0 when the program did not name that port.
  uint16_t Port(const std::string& name) const {
    auto it = ports_.find(name);
    return it == ports_.end() ? 0 : it->second;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::vector<std::string> lines_;
  std::map<std::string, uint16_t> ports_;
};

// One JSON exchange with a child's control port on 127.0.0.1: the answer's
// body, or the error's text.
inline std::string ControlExchange(uint16_t port, const std::string& method, const std::string& target,
                                   const std::string& body = "") {
  auto tcp = socket::DialTCP(socket::Address::Loopback4(port));
  if (!tcp.Ok()) return tcp.Err().Text();
  Request r;
  r.method = method;
  r.host = "127.0.0.1";
  r.target = target;
  r.body = body;
  r.headers = {{"Content-Type", "application/json"}};
  auto res = RoundTrip(runtime::Background(), runtime::SystemClock(), *tcp, r,
                       runtime::SystemClock().Now() + std::chrono::seconds(10));
  return res.Ok() ? res->body : res.Err().Text();
}

}  // namespace velkor::common::http::testing
