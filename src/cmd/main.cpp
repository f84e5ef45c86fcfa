// velkor: runs the engine from a JSON configuration file until SIGINT or
// SIGTERM. The engine logs to standard error unless the file's "log"
// section says otherwise.
//   velkor -c FILE
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cmd/run.h"
#include "runtime/context.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: velkor -c FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "-c" || a == "--config") && i + 1 < argc) {
      config = argv[++i];
    } else {
      return Usage();
    }
  }
  if (config.empty()) return Usage();

  // Blocked before any task starts, so every thread inherits the mask and
  // only the wait below takes the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  velkor::cmd::RegisterComponents();
  velkor::Error err = velkor::cmd::Run(velkor::runtime::Background(), config, [&stop] {
    int got = 0;
    sigwait(&stop, &got);
    std::fprintf(stderr, "velkor: %s, closing\n", strsignal(got));
  });
  if (err) {
    std::fprintf(stderr, "velkor: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
