// vrnengine -c CONFIG --fixture FILE [--calls FILE]
// Runs the engine from CONFIG until SIGINT or SIGTERM with the recording fake
// coordinator in place of the engine's own, loaded from the fixture (see
// fixture.h). With --calls, the calls the engine made of it are written
// there at the end, one a line: "NAME ARG1 | ARG2 ...".
// A find-node rule of the file without an outbound of its own sends its
// flows to the "vrn" outbound, as the coordinator's profile rules do (the
// file's form of the action has no outbound key).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "cmd/config.h"
#include "cmd/run.h"
#include "engine/engine.h"
#include "include/components.h"
#include "option/engine.h"
#include "option/log.h"
#include "runtime/context.h"
#include "vrnengine/fixture.h"

using namespace velkor;

namespace {

// Builds, starts and (once ctx ends) closes the engine of the file.
Error RunEngine(const runtime::Context& parent, const std::string& path, engine::Additions additions) {
  auto [ctx, cancel] = runtime::WithCancel(cmd::BaseContext(parent));
  auto read = cmd::ReadConfigFile(ctx, path);
  if (!read.Ok()) return read.Err();
  option::EngineOptions options = std::move(read).Value();
  auto log = options.Log ? std::make_shared<option::LogOptions>(*options.Log) : std::make_shared<option::LogOptions>();
  if (log->Level.empty()) log->Level = "info";
  log->DisableColor = true;
  options.Log = std::move(log);
  auto switches = options.Switches ? std::make_shared<option::VelkorOptions>(*options.Switches)
                                   : std::make_shared<option::VelkorOptions>();
  // The engine's service mode: its coordinator (here the fake) is made.
  switches->Service = true;
  options.Switches = std::move(switches);
  if (options.Route) {
    auto route = std::make_shared<option::RouteOptions>(*options.Route);
    for (auto& rule : route->Rules) {
      auto& action = rule.Type == "logical" ? static_cast<option::RuleAction&>(rule.LogicalOptions)
                                            : static_cast<option::RuleAction&>(rule.DefaultOptions);
      if (action.Action == "find-node" && action.RouteOptions.Outbound.empty()) action.RouteOptions.Outbound = "vrn";
    }
    options.Route = std::move(route);
  }
  auto engine = engine::Velkor::New(std::move(options), *include::EngineComponents(), additions);
  if (!engine.Ok()) return engine.Err();
  if (Error err = engine.Value()->Start()) {
    (void)engine.Value()->Close();
    cancel();
    return err;
  }
  parent.Done().Wait();
  Error closed = engine.Value()->Close();
  cancel();
  return closed;
}

}  // namespace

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

  engine::Additions additions;
  additions.coordinator = [coordinator](const runtime::Context&, std::shared_ptr<log::ObservableFactory>) {
    return std::shared_ptr<adapter::Coordinator>(coordinator);
  };
  Error err = RunEngine(ctx, config, std::move(additions));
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
