// vrnengine -c CONFIG --fixture FILE [--calls FILE]
// Runs the engine from CONFIG until SIGINT or SIGTERM with the recording fake
// coordinator in place of the engine's own, loaded from the fixture (see
// fixture.h). With --calls, the calls the engine made of it are written
// there at the end, one a line: "NAME ARG1 | ARG2 ...".
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "cmd/config.h"
#include "cmd/run.h"
#include "engine/constructors.h"
#include "include/constructors.h"
#include "runtime/context.h"
#include "vrnengine/fixture.h"

using namespace velkor;

int main(int argc, char** argv) {
  std::string config, fixture, calls;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "-c" || a == "--config") && i + 1 < argc) {
      config = argv[++i];
    } else if (a == "--fixture" && i + 1 < argc) {
      fixture = argv[++i];
    } else if (a == "--calls" && i + 1 < argc) {
      calls = argv[++i];
    } else {
      config.clear();
      break;
    }
  }
  if (config.empty() || fixture.empty()) {
    std::fprintf(stderr, "usage: vrnengine -c CONFIG --fixture FILE [--calls FILE]\n");
    return 2;
  }
  auto coordinator = std::make_shared<tools::vrnengine::FixtureCoordinator>();
  auto text = cmd::ReadConfigText(fixture, 1 << 20);
  if (!text.Ok()) {
    std::fprintf(stderr, "vrnengine: read %s: %s\n", fixture.c_str(), text.Err().Text().c_str());
    return 1;
  }
  if (Error err = tools::vrnengine::LoadFixture(*text, *coordinator)) {
    std::fprintf(stderr, "vrnengine: %s: %s\n", fixture.c_str(), err.Text().c_str());
    return 1;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  (void)cmd::RaiseOpenFileLimit();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::thread([stop, cancel = cancel] {
    int got = 0;
    sigwait(&stop, &got);
    std::fprintf(stderr, "vrnengine: %s, closing\n", strsignal(got));
    cancel();
  }).detach();

  auto c = include::EngineConstructors();
  c.NewCoordinator = [coordinator](const runtime::Context&, std::shared_ptr<log::ObservableFactory>) {
    return std::shared_ptr<adapter::Coordinator>(coordinator);
  };
  engine::RegisterConstructors(std::move(c));
  // An endpoint makes the run a coordinated one (the engine's service mode);
  // the fake never dials it.
  cmd::CoordinatorSession session;
  session.endpoints = {"fixture"};
  Error err = cmd::Run(ctx, config, [&ctx = ctx] { ctx.Done().Wait(); }, session);
  if (!calls.empty()) {
    std::ofstream out(calls);
    for (const auto& call : coordinator->Calls()) {
      out << call.name;
      for (size_t i = 0; i < call.args.size(); i++) out << (i ? " | " : " ") << call.args[i];
      out << "\n";
    }
  }
  if (err) {
    std::fprintf(stderr, "vrnengine: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
