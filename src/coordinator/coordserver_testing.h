// tools/coordserver as a child process of a test, on loopback: its ports come
// from its first lines, and Control scripts it over its control port. The
// test target defines VELKOR_PYTHON, VELKOR_COORDSERVER and
// VELKOR_COORDSERVER_PROTO.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/socket/address.h"
#include "common/socket/socket.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator::testing {

class CoordServer {
 public:
  explicit CoordServer(const std::vector<std::string>& extra = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<std::string> a = {VELKOR_PYTHON, VELKOR_COORDSERVER, "--proto-dir", VELKOR_COORDSERVER_PROTO};
      a.insert(a.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& s : a) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(VELKOR_PYTHON, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[128];
    for (int i = 0; i < 3 && fgets(line, sizeof line, f); ++i) {
      unsigned p = 0;
      if (sscanf(line, "ws %u", &p) == 1) ws = static_cast<uint16_t>(p);
      if (sscanf(line, "http %u", &p) == 1) http = static_cast<uint16_t>(p);
      if (sscanf(line, "control %u", &p) == 1) control = static_cast<uint16_t>(p);
    }
    fclose(f);
  }
  ~CoordServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // One exchange with the control port.
  std::string Control(const std::string& method, const std::string& path, const std::string& body = "") {
    auto tcp = common::socket::DialTCP(common::socket::Address::Loopback4(control));
    if (!tcp.Ok()) return tcp.Err().Text();
    common::http::Request r;
    r.method = method;
    r.host = "127.0.0.1";
    r.target = path;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    auto res = common::http::RoundTrip(runtime::Background(), runtime::SystemClock(), *tcp, r,
                                       runtime::SystemClock().Now() + std::chrono::seconds(10));
    return res.Ok() ? res->body : res.Err().Text();
  }

  uint16_t ws = 0, http = 0, control = 0;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace velkor::coordinator::testing
