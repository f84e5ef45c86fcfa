#include "cmd/run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "adapter/coordinator.h"
#include "adapter/views.h"
#include "cmd/config.h"
#include "common/exceptions/exceptions.h"
#include "coordinator/engine.h"
#include "engine/engine.h"
#include "include/base_context.h"
#include "include/components.h"
#include "include/coordinator_start.h"
#include "include/version.h"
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

runtime::Context BaseContext(const runtime::Context& parent) { return include::BaseContext(parent); }

namespace {

// What one program adds to the run of an engine: the completion of the
// file's options, the engine's additions, and the calls due once the engine
// has started and before it closes.
struct Program {
  std::function<void(option::EngineOptions&)> complete;
  engine::Additions additions;
  // After Start, on the run context (the engine's registry).
  std::function<void(const runtime::Context& run, engine::Velkor&)> started;
  // Before the engine closes; then, once the run context has ended.
  std::function<void()> stopping;
  std::function<void(engine::Velkor&)> ended;
};

// Reads the file on a task of its own, so that a stop ends the run at once
// (the task finishes by itself and nothing is built from its result); none
// when the parent ended first.
std::optional<Result<option::EngineOptions>> ReadOptions(const runtime::Context& parent, const runtime::Context& ctx,
                                                         const std::string& config_path) {
  struct Reading {
    std::mutex mu;
    std::optional<Result<option::EngineOptions>> result;  // guarded by mu
    runtime::Signal done;
  };
  auto reading = std::make_shared<Reading>();
  runtime::Go(
      [reading, ctx, config_path] {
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
  if (parent.Err()) return std::nullopt;
  std::lock_guard lock(reading->mu);
  return std::move(reading->result);
}

// The log defaults of both programs: users expect info, not every trace
// line, when the file names no level; colours only for a terminal, so that
// piped lines stay plain text.
void CompleteLog(option::EngineOptions& options) {
  auto log = options.Log ? std::make_shared<option::LogOptions>(*options.Log) : std::make_shared<option::LogOptions>();
  if (log->Level.empty()) log->Level = "info";
  if (!::isatty(STDERR_FILENO)) log->DisableColor = true;
  options.Log = std::move(log);
}

option::VelkorOptions& Switches(option::EngineOptions& options) {
  options.Switches = options.Switches ? std::make_shared<option::VelkorOptions>(*options.Switches)
                                      : std::make_shared<option::VelkorOptions>();
  return *options.Switches;
}

Error RunProgram(const runtime::Context& parent, const std::string& config_path, const std::function<void()>& wait,
                 Program& program) {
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
  auto options = ReadOptions(parent, ctx, config_path);
  if (!options) return {};
  if (!options->Ok()) return options->Err();
  option::EngineOptions engine_options = std::move(*options).Value();
  CompleteLog(engine_options);
  if (program.complete) program.complete(engine_options);
  auto components = include::EngineComponents();
  auto engine = engine::Velkor::New(std::move(engine_options), *components, program.additions);
  if (!engine.Ok()) return stopped() ? Error() : ex::Cause(engine.Err(), "create service");
  if (Error err = engine.Value()->Start()) return stopped() ? Error() : ex::Cause(err, "start service");
  if (program.started && !stopped()) program.started(ctx, *engine.Value());
  if (!stopped()) wait();
  if (program.stopping) program.stopping();
  Error closed = engine.Value()->Close();
  // A sync step may wait between its tries on the run context: its end
  // ends the connect at once.
  cancel();
  if (program.ended) program.ended(*engine.Value());
  if (closed) return ex::Cause(closed, "close service");
  return {};
}

bool HasInbound(const option::EngineOptions& options, std::string_view type) {
  return std::any_of(options.Inbounds.begin(), options.Inbounds.end(),
                     [type](const option::InboundEntry& in) { return in.Type == type; });
}

// The coordinator's part of velkor's run.
class CoordinatorRun {
 public:
  explicit CoordinatorRun(const CoordinatorSession& session) : session_(session) {}

  engine::CoordinatorMaker Maker() const {
    coordinator::EngineSettings settings;
    settings.roots = session_.roots;
    settings.core_version = include::CoreVersion();
    // The endpoints are the operator's own (--coordinator), never
    // discovered: a local test server is allowed.
    settings.allow_local_endpoints = true;
    settings.local_in_clear = session_.local_in_clear;
    settings.internet_checks = session_.internet_checks;
    settings.ping_target_presets = session_.ping_target_presets;
    return [settings](const runtime::Context& ctx, std::shared_ptr<log::ObservableFactory> factory) {
      return coordinator::NewForEngine(ctx, std::move(factory), settings);
    };
  }

  void Started(const runtime::Context& parent, const runtime::Context& run, engine::Velkor& engine) {
    coordinator_ = service::FromContext<adapter::Coordinator>(run);
    if (!coordinator_) return;
    auto coordinator = coordinator_;
    coordinator->ServerLink().SetToken(session_.token);
    coordinator->ServerLink().AppendDiscoveredEndpoints(session_.endpoints);
    auto logger = engine.Logger()->NewLogger("coordinator");
    // The shell shows these to the user; here they are log lines.
    coordinator->Messages().Listen([logger](std::string_view event, const std::any& value) {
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
    // A fresh shell's settings; the file's inbounds capture from the start.
    include::HandSettings(*coordinator, {});
    include::CaptureStarted(*coordinator);
    // Offline start: the last snapshot of this sign-in installs the
    // profiles' rules before the server answers, or when it never does.
    if (auto* cache = adapter::OptionalOf(coordinator).offline_cache) {
      auto identity = cache->LoadOfflineCache();
      if (!identity.Ok()) logger->Info("no offline start: " + identity.Err().Text());
    }
    runtime::Go(
        [coordinator, logger, connected = connected_, parent] {
          if (Error err = coordinator->ServerLink().Connect()) {
            logger->Error("connect coordinator: " + err.Text());
            // A server that is not up yet: the link's reconnect task retries
            // with its growing waits, as after a lost connection.
            if (!parent.Err()) coordinator->ServerLink().Reconnect();
          }
          connected->Fire();
        },
        {.name = "coordinator-connect"});
  }

  void Stopping() {
    if (coordinator_) coordinator_->ServerLink().CancelConnect();
  }

  void Ended(engine::Velkor& engine) {
    if (!coordinator_) return;
    connected_->Wait();
    if (int left = 0; !coordinator_->AwaitClosedTasks(kCoordinatorTasksEnd, &left)) {
      engine.Logger()->NewLogger("coordinator")->Warn("coordinator tasks still running at exit: " +
                                                      std::to_string(left));
    }
  }

 private:
  const CoordinatorSession& session_;
  std::shared_ptr<adapter::Coordinator> coordinator_;
  std::shared_ptr<runtime::Signal> connected_ = std::make_shared<runtime::Signal>();
};

}  // namespace

Error Run(const runtime::Context& parent, const RunArgs& args, const std::function<void()>& wait) {
  const bool coordinated = !args.session.endpoints.empty();
  CoordinatorRun coordinator(args.session);
  // The user-space driver under an "ndis" inbound, for the length of the
  // run (one per process).
  std::unique_ptr<lwf::host::Loader> driver;
  Error driver_err;
  bool tun_capture = false;

  Program program;
  program.complete = [&](option::EngineOptions& options) {
    tun_capture = CapturesDefaultRoute(options);
    if (coordinated) Switches(options).Service = true;
    const bool ndis = HasInbound(options, "ndis");
    if (ndis) {
      Switches(options).EnableNdis = true;
      if (args.adapter_pairs.empty()) {
        driver_err = ex::New("the ndis inbound captures on adapter pairs: give them with --adapter-pair TAP:VETH");
      } else {
        auto loaded = lwf::host::Loader::Start(args.adapter_pairs);
        if (loaded.Ok()) {
          driver = std::move(loaded).Value();
        } else {
          driver_err = ex::Cause(loaded.Err(), "start the packet filter driver");
        }
      }
    }
    // The captured programs' traffic is counted where programs are captured.
    if (ndis || HasInbound(options, "tun")) program.additions.accounting = include::AppAccounting();
  };
  program.additions.packet_filter = [&](const runtime::Context& ctx) -> Result<std::shared_ptr<adapter::PacketFilter>> {
    if (driver_err) return driver_err;
    return include::OpenPacketFilter(ctx);
  };
  if (coordinated) program.additions.coordinator = coordinator.Maker();
  program.started = [&](const runtime::Context& run, engine::Velkor& engine) {
    if (auto m = std::dynamic_pointer_cast<route::network::Manager>(engine.Network()); m && tun_capture) {
      m->SetTunCapture(true);
    }
    if (coordinated) coordinator.Started(parent, run, engine);
  };
  program.stopping = [&] { coordinator.Stopping(); };
  program.ended = [&](engine::Velkor& engine) { coordinator.Ended(engine); };
  Error err = RunProgram(parent, args.config_path, wait, program);
  driver.reset();
  return err;
}

Error RunRelay(const runtime::Context& parent, const std::string& config_path, const std::function<void()>& wait) {
  Program relay;
  return RunProgram(parent, config_path, wait, relay);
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
