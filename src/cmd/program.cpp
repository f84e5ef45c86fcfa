#include "cmd/program.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cmd/run.h"
#include "runtime/context.h"
#include "runtime/signal.h"

namespace velkor::cmd {

int ProgramMain(const char* name, int argc, char** argv) {
  auto usage = [name] {
    std::fprintf(stderr, "usage: %s -c FILE\n", name);
    return 2;
  };
  std::string config;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "-c" || a == "--config") && i + 1 < argc) {
      config = argv[++i];
    } else {
      return usage();
    }
  }
  if (config.empty()) return usage();

  // Blocked before any task starts, so every thread inherits the mask and
  // only the signal task below takes the stop signals, from the first
  // moment: a stop during a long start-up ends it too.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto limit = RaiseOpenFileLimit();
  if (!limit.Ok()) std::fprintf(stderr, "%s: %s\n", name, limit.Err().Text().c_str());

  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // Left blocked in sigwait when the run ends by itself; the process exit
  // ends it.
  std::thread([stop, name, cancel = cancel] {
    int got = 0;
    sigwait(&stop, &got);
    std::fprintf(stderr, "%s: %s, closing\n", name, strsignal(got));
    cancel();
  }).detach();

  RegisterComponents();
  Error err = Run(ctx, config, [&ctx] { ctx.Done().Wait(); });
  if (err) {
    std::fprintf(stderr, "%s: %s\n", name, err.Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace velkor::cmd
