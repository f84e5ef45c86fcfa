#include "cmd/program.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cmd/config.h"
#include "cmd/run.h"
#include "runtime/context.h"
#include "runtime/signal.h"
#include "tun/tun.h"

namespace velkor::cmd {

int ProgramMain(const char* name, int argc, char** argv) {
  auto usage = [name] {
    std::fprintf(stderr,
                 "usage: %s -c FILE [--coordinator ENDPOINT]... [--token-file FILE] [--coordinator-ca FILE]\n",
                 name);
    return 2;
  };
  std::string config, token_file, ca_file;
  CoordinatorSession session;
  session.internet_checks = true;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "-c" || a == "--config") && i + 1 < argc) {
      config = argv[++i];
    } else if (a == "--coordinator" && i + 1 < argc) {
      session.endpoints.push_back(argv[++i]);
    } else if (a == "--token-file" && i + 1 < argc) {
      token_file = argv[++i];
    } else if (a == "--coordinator-ca" && i + 1 < argc) {
      ca_file = argv[++i];
    } else {
      return usage();
    }
  }
  if (config.empty()) return usage();
  if (session.endpoints.empty() != token_file.empty()) {
    std::fprintf(stderr, "%s: --coordinator and --token-file go together\n", name);
    return 2;
  }
  // The token comes from a file, not the command line, which every user of
  // the machine can read.
  if (!token_file.empty()) {
    auto token = ReadTokenFile(token_file);
    if (!token.Ok()) {
      std::fprintf(stderr, "%s: %s\n", name, token.Err().Text().c_str());
      return 1;
    }
    session.token = std::move(token).Value();
  }
  if (!ca_file.empty()) {
    auto pem = ReadConfigText(ca_file, 1 << 20);
    if (!pem.Ok()) {
      std::fprintf(stderr, "%s: read coordinator authority %s: %s\n", name, ca_file.c_str(), pem.Err().Text().c_str());
      return 1;
    }
    session.roots.push_back(std::move(pem).Value());
  }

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

  tun::UseHostFirewall();
  RegisterComponents(session);
  Error err = Run(ctx, config, [&ctx] { ctx.Done().Wait(); }, session);
  if (err) {
    std::fprintf(stderr, "%s: %s\n", name, err.Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace velkor::cmd
