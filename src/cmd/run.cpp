#include "cmd/run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "adapter/coordinator.h"
#include "adapter/views.h"
#include "cmd/config.h"
#include "common/exceptions/exceptions.h"
#include "common/upstream.h"
#include "coordinator/coordinator.h"
#include "coordinator/engine.h"
#include "engine/constructors.h"
#include "engine/engine.h"
#include "include/base_context.h"
#include "include/constructors.h"
#include "include/registries.h"
#include "option/inbound.h"
#include "option/log.h"
#include "route/network/manager.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "service/registry.h"

namespace velkor::cmd {

namespace ex = common::exceptions;

namespace {

// The run's services, dropped when the run ends; registrations also reach
// the parent's registry when it has one.
using RunRegistry = service::ClearingRegistry;

// How long a closed coordinator's tasks get to end before the run returns
// without them: the program's exit frees what they may still be using.
constexpr auto kCoordinatorTasksEnd = std::chrono::seconds(30);

// A TUN inbound with auto_route takes the default route, so the engine's
// own sockets are bound to the default interface, as when the desktop
// program captures; else every dial comes back into the TUN.
bool CapturesDefaultRoute(const option::EngineOptions& options) {
  for (const auto& in : options.Inbounds) {
    if (in.Type != "tun") continue;
    if (const auto* tun = in.Options.Get<option::TunInboundOptions>(); tun && tun->AutoRoute) return true;
  }
  return false;
}

}  // namespace

void RegisterComponents(const CoordinatorSession& session) {
  auto c = include::EngineConstructors();
  coordinator::EngineSettings settings;
  settings.roots = session.roots;
  // The endpoints are the operator's own (--coordinator), never discovered:
  // a local test server is allowed.
  settings.allow_local_endpoints = true;
  settings.local_in_clear = session.local_in_clear;
  settings.internet_checks = session.internet_checks;
  settings.ping_target_presets = session.ping_target_presets;
  c.NewCoordinator = [settings](const runtime::Context& ctx, std::shared_ptr<log::ObservableFactory> factory) {
    return coordinator::NewForEngine(ctx, std::move(factory), settings);
  };
  engine::RegisterConstructors(std::move(c));
}

runtime::Context BaseContext(const runtime::Context& parent) { return include::BaseContext(parent); }

Error Run(const runtime::Context& parent, const std::string& config_path, const std::function<void()>& wait,
          const CoordinatorSession& session) {
  auto registry = std::make_shared<RunRegistry>(service::RegistryFromContext(parent));
  auto [ctx, cancel] = runtime::WithCancel(BaseContext(service::ContextWithRegistry(parent, registry)));
  // Components keep tasks on the run context until it ends.
  struct End {
    runtime::CancelFunc& cancel;
    RunRegistry& registry;
    ~End() {
      cancel();
      registry.Clear();
    }
  } end{cancel, *registry};

  // Asked to stop during start-up (a signal while many rules load): what
  // started is closed, and that is not a failure.
  auto stopped = [&parent] { return bool(parent.Err()); };
  // A large file decodes for a while: read on a task of its own, so that a
  // stop ends the run at once (the task finishes by itself and nothing has
  // been built from its result).
  struct Reading {
    std::mutex mu;
    std::optional<Result<option::EngineOptions>> result;  // guarded by mu
    runtime::Signal done;
  };
  auto reading = std::make_shared<Reading>();
  runtime::Go(
      [reading, ctx = ctx, config_path] {
        auto read = ReadConfigFile(ctx, config_path);
        {
          std::lock_guard lock(reading->mu);
          reading->result.emplace(std::move(read));
        }
        reading->done.Fire();
      },
      {.name = "read-config"});
  auto on_stop = parent.Done().OnFire([reading] { reading->done.Fire(); });
  reading->done.Wait();
  if (on_stop) parent.Done().RemoveCallback(on_stop);
  if (stopped()) return {};
  std::optional<Result<option::EngineOptions>> options;
  {
    std::lock_guard lock(reading->mu);
    options = std::move(reading->result);
  }
  if (!options->Ok()) return options->Err();
  option::EngineOptions engine_options = std::move(*options).Value();
  auto log = engine_options.Log ? std::make_shared<option::LogOptions>(*engine_options.Log)
                                : std::make_shared<option::LogOptions>();
  // Users expect info, not every trace line, when the file names no level.
  if (log->Level.empty()) log->Level = "info";
  // Colours only for a terminal: piped lines stay plain text.
  if (!::isatty(STDERR_FILENO)) log->DisableColor = true;
  engine_options.Log = std::move(log);
  const bool coordinated = !session.endpoints.empty();
  if (coordinated) {
    auto switches = engine_options.Switches ? std::make_shared<option::VelkorOptions>(*engine_options.Switches)
                                            : std::make_shared<option::VelkorOptions>();
    switches->Service = true;
    engine_options.Switches = std::move(switches);
  }
  const bool tun_capture = CapturesDefaultRoute(engine_options);
  auto engine = engine::Velkor::New(std::move(engine_options));
  if (!engine.Ok()) return stopped() ? Error() : ex::Cause(engine.Err(), "create service");
  if (auto m = std::dynamic_pointer_cast<route::network::Manager>(engine.Value()->Network()); m && tun_capture) {
    m->SetTunCapture(true);
  }
  if (Error err = engine.Value()->Start()) return stopped() ? Error() : ex::Cause(err, "start service");
  std::shared_ptr<adapter::Coordinator> coordinator;
  auto connected = std::make_shared<runtime::Signal>();
  if (coordinated && !stopped()) coordinator = service::FromContext<adapter::Coordinator>(ctx);
  if (coordinator) {
    coordinator->SetToken(session.token);
    coordinator->AppendDiscoveredEndpoints(session.endpoints);
    auto logger = engine.Value()->Logger()->NewLogger("coordinator");
    // The shell shows these to the user; here they are log lines.
    coordinator->Listen([logger](std::string_view event, const std::any& value) {
      if (event == "status") {
        if (auto s = std::any_cast<int64_t>(&value)) logger->Info("event status: " + std::to_string(*s));
      } else if (event == "sync-state") {
        auto s = std::any_cast<adapter::SyncState>(&value);
        if (!s) return;
        std::string line = "event sync-state:";
        if (s->Done) line += " done";
        if (!s->Step.empty()) line += " step " + s->Step;
        if (s->Try) line += " try " + std::to_string(s->Try);
        if (s->Retrying) line += " retrying";
        if (s->Failed) line += " failed";
        if (!s->Error.empty()) line += ": " + s->Error;
        logger->Info(line);
      }
    });
    // Offline start: the last snapshot of this sign-in installs the
    // profiles' rules before the server answers, or when it never does.
    if (auto* cache = common::Cast<adapter::OfflineCacheProvider>(coordinator)) {
      auto identity = cache->LoadOfflineCache();
      if (!identity.Ok()) logger->Info("no offline start: " + identity.Err().Text());
    }
    auto product = std::dynamic_pointer_cast<coordinator::Coordinator>(coordinator);
    runtime::Go(
        [coordinator, product, logger, connected, parent] {
          if (Error err = coordinator->Connect()) {
            logger->Error("connect coordinator: " + err.Text());
            // A server that is not up yet: the link's reconnect task retries
            // with its growing waits, as after a lost connection.
            if (product && !parent.Err()) product->Link().Reconnect();
          }
          connected->Fire();
        },
        {.name = "coordinator-connect"});
  } else {
    connected->Fire();
  }
  if (!stopped()) wait();
  if (coordinator) coordinator->CancelConnect();
  Error closed = engine.Value()->Close();
  // A sync step may wait between its tries on the run context: its end
  // ends the connect at once.
  cancel();
  connected->Wait();
  if (int left = 0; coordinator && !coordinator->AwaitClosedTasks(kCoordinatorTasksEnd, &left)) {
    engine.Value()->Logger()->NewLogger("coordinator")->Warn("coordinator tasks still running at exit: " +
                                                             std::to_string(left));
  }
  if (closed) return ex::Cause(closed, "close service");
  return {};
}

Result<uint64_t> RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return ex::Errno(errno);
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return ex::Cause(ex::Errno(errno), "raise open file limit");
    limit = raised;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace velkor::cmd
