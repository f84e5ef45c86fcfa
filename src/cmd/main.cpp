// velkor: runs the engine from a JSON configuration file until SIGINT or
// SIGTERM. The engine logs to standard error unless the file's "log"
// section says otherwise.
//   velkor -c FILE
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cmd/run.h"
#include "runtime/context.h"
#include "runtime/signal.h"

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
  // only the signal task below takes the stop signals, from the first
  // moment: a stop during a long start-up ends it too.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto limit = velkor::cmd::RaiseOpenFileLimit();
  if (!limit.Ok()) std::fprintf(stderr, "velkor: %s\n", limit.Err().Text().c_str());

  auto [ctx, cancel] = velkor::runtime::WithCancel(velkor::runtime::Background());
  // Left blocked in sigwait when the run ends by itself; the process exit
  // ends it.
  std::thread([stop, cancel = cancel] {
    int got = 0;
    sigwait(&stop, &got);
    std::fprintf(stderr, "velkor: %s, closing\n", strsignal(got));
    cancel();
  }).detach();

  velkor::cmd::RegisterComponents();
  velkor::Error err = velkor::cmd::Run(ctx, config, [&ctx] { ctx.Done().Wait(); });
  if (err) {
    std::fprintf(stderr, "velkor: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
