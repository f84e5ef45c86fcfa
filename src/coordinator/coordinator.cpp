/*
 * Builds the coordinator around one Services object and drives its life: New assembles the parts,
 * Start brings them up in three stages, and Close takes the hooks back and shuts the server link.
 * A status change from the handler reaches OnStatus, which starts the catch-up work once the link
 * is up. Callbacks left with the handler or the interface monitor hold the parts weakly, while
 * many tasks use them by plain reference, so the owner ends the context, calls Close and waits
 * with AwaitClosedTasks before letting go. Small helpers for logging, task spawning and stored
 * answers serve the parts.
 */
#include "coordinator/coordinator.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "coordinator/assembly.h"
#include "coordinator/coordhost/coordhost.h"
#include "coordinator/dedicated/dedicated.h"
#include "coordinator/optimize/relaykeys.h"
#include "coordinator/trackers/tracker.h"
#include "data/records.h"
#include "log/id.h"
#include "runtime/chan.h"
#include "runtime/counted.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;
using runtime::Context;
using runtime::Duration;

namespace {

// The log id the logging layer put into the connection's context, else 0.
uint32_t ConnectionLogID(const runtime::Context& ctx) {
  auto id = log::IDFromContext(ctx);
  return id ? id->ID : 0;
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list.
// events reads the logger from options, since options_in has been moved from by then, so options
// must be declared before events.
Services::Services(const Context& ctx_in, CoordinatorOptions options_in)
    : ctx(ctx_in),
      clock(options_in.clock ? *options_in.clock : runtime::SystemClock()),
      options(std::move(options_in)),
      events(EventBus::New(options.logger)) {
  // The dialer takes over the coordinator's clock and logger just where the caller set none of its
  // own, so a test can still give it different ones.
  if (!options.dialer.clock) options.dialer.clock = &clock;
  if (!options.dialer.logger) options.dialer.logger = options.logger;
}

std::shared_ptr<Coordinator> Coordinator::New(const runtime::Context& ctx, CoordinatorOptions options) {
  std::shared_ptr<Coordinator> c(new Coordinator(ctx, std::move(options)));
  // This pointer shares ownership with the Coordinator but points at its parts: locking it
  // anywhere keeps the whole Coordinator alive. It cannot be made in the constructor, where no
  // shared owner exists yet, and it is set before Assemble so that the parts built there find it
  // filled in.
  c->parts_.weak = std::shared_ptr<Services>(c, &c->parts_);
  Assemble(c->parts_);
  return c;
}

Coordinator::Coordinator(const runtime::Context& ctx, CoordinatorOptions options) : parts_(ctx, std::move(options)) {}

Coordinator::~Coordinator() {
  Services& svc = parts_;
  (void)svc.handler->Close();
  // The tunnels' tasks call back into the parts: they end while all are
  // whole.
  if (svc.dedicated) svc.dedicated->CloseAll();
  // Dropped here in the body because the members of parts_ are destroyed only after it, and by
  // then the tunnels must no longer call into them.
  svc.dedicated.reset();
}

int Coordinator::RunningTasks() const {
  const Services& svc = parts_;
  // The counters are read one after another without a common lock, so the sum is a reading of the
  // moment. Optional parts that do not exist count as 0. With two chart loops and nothing else
  // running, the result is 0 while the context lives and 2 once it has ended, until they return.
  return svc.tasks.Running() + svc.handler->RunningTasks() + svc.events->Pending() + svc.rules->Pending() +
         svc.profiles->Pending() + svc.relay_health->RunningTasks() + svc.warmup->RunningTasks() +
         svc.server_routes->RunningTasks() + svc.probe_publisher->RunningTasks() +
         (svc.optimizer ? svc.optimizer->RunningTasks() : 0) +
         (svc.options.iface_runs ? svc.options.iface_runs->RunningTasks() : 0) +
         (svc.ctx.Err() ? svc.loops->load() + (svc.observer ? svc.observer->RunningTasks() : 0) : 0);
}

std::shared_ptr<adapter::Conn> Coordinator::RoutedConnection(const runtime::Context& ctx,
                                                             std::shared_ptr<adapter::Conn> conn,
                                                             const adapter::InboundContext& metadata,
                                                             std::shared_ptr<adapter::Rule> matched_rule,
                                                             std::shared_ptr<adapter::Outbound> outbound) {
  // The caller has to go on with the returned connection, as bytes sent on the original one would
  // pass the tracker by. A context without a log id gives the tracker 0.
  return trackers::TCPConn::New(std::move(conn), parts_.trackers, ConnectionLogID(ctx), std::move(matched_rule),
                                metadata, outbound);
}

std::shared_ptr<adapter::PacketConn> Coordinator::RoutedPacketConnection(const runtime::Context& ctx,
                                                                         std::shared_ptr<adapter::PacketConn> conn,
                                                                         const adapter::InboundContext& metadata,
                                                                         std::shared_ptr<adapter::Rule> matched_rule,
                                                                         std::shared_ptr<adapter::Outbound> outbound) {
  return trackers::UDPConn::New(std::move(conn), parts_.trackers, ConnectionLogID(ctx), std::move(matched_rule),
                                metadata, outbound);
}

void Log(Services& svc, Level level, const std::string& text) {
  if (svc.options.logger) svc.options.logger->Log(level, text);
}

void Startup(Services& svc, const std::string& line) {
  // A null output silences the start-up lines. Otherwise each line is flushed at once, so it is
  // visible even if the next start step hangs.
  if (!svc.options.startup_out) return;
  std::fputs(line.c_str(), svc.options.startup_out);
  std::fflush(svc.options.startup_out);
}

// The result of the spawn is dropped, so a caller does not learn whether the task started.
// Functions passed here often capture svc by reference: svc must outlive them, which is what
// waiting for RunningTasks to reach 0 ensures.
void Spawn(Services& svc, const char* name, std::function<void()> fn) { (void)svc.tasks.Spawn(name, std::move(fn)); }

adapter::OptionalContracts Coordinator::Optional() {
  Services& svc = parts_;
  // The contracts are plain pointers into the parts and own nothing, so they are valid only while
  // the coordinator lives. A part that is absent gives null, which the user must check; some parts
  // answer two contracts, as lag_repair does for demoting and moving paths.
  adapter::OptionalContracts o;
  o.protocol_settings = svc.settings.get();
  o.leg_shortage = svc.leg_shortage.get();
  o.offline_cache = svc.offline_cache.get();
  o.entry_rechecker = svc.server_refresh.get();
  // Without the network checks there are no interface runs to retry.
  o.optimize_retrier = svc.options.iface_runs.get();
  o.path_scorer = svc.leg_planner.get();
  o.path_demoter = svc.lag_repair.get();
  o.path_mover = svc.lag_repair.get();
  o.internet_ping = svc.monitors.get();
  o.dead_entry_reporter = svc.dead_entries.get();
  o.dead_entry_filter = svc.dead_entries.get();
  o.link_quality = svc.options.chart_store.get();
  o.preferred_transport = svc.leg_planner.get();
  return o;
}

bool Coordinator::AwaitClosedTasks(runtime::Duration limit, int* left) {
  Services& svc = parts_;
  // Measured in real time and not on svc.clock, because a test's fake clock may stand still while
  // this waits.
  const auto end = std::chrono::steady_clock::now() + limit;
  int running = 0;
  // The count is looked at before the limit, so an idle coordinator succeeds even with a limit of
  // 0. left is written on a time-out only, and the wait can overrun the limit by about one 10 ms
  // sleep. End the context first, or the chart loops are left out of the count.
  while ((running = RunningTasks()) > 0) {
    if (std::chrono::steady_clock::now() > end) {
      if (left != nullptr) *left = running;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Lifecycle

Error Coordinator::Start(adapter::StartStage stage) {
  Services& svc = parts_;
  // The handler belongs to the parts, so a callback holding them strongly would form a cycle and
  // the coordinator would never be freed. Each callback locks this pointer for the length of its
  // call instead.
  std::weak_ptr<Services> weak = svc.weak;
  // Stage 1 sets up the callbacks and background work, stage 2 the message handlers, stage 3 the
  // periodic loops. Other values do nothing, and every stage reports success.
  switch (stage.value) {
    case 1: {
      // Steps of 50 ms or more are printed with the start-up lines.
      auto lap_at = svc.clock.Now();
      // Each call measures from the one before, as lap_at moves on even when nothing is printed:
      // two steps of 30 ms stay silent although they take 60 ms together.
      auto lap = [&](const char* step) {
        auto now = svc.clock.Now();
        auto ms = WholeMillis(now - lap_at);
        lap_at = now;
        if (ms >= 50)
          Startup(svc, "startup: coordinator start: " + std::string(step) + " " + std::to_string(ms) + "ms\n");
      };
      svc.handler->SetStatusCallback([weak](ConnectionStatus s) {
        if (auto self = weak.lock()) OnStatus(*self, s);
      });
      svc.handler->SetReconnectCallback([weak]() -> Error {
        auto self = weak.lock();
        // A coordinator that is gone answers with an error, since an empty one would tell the
        // handler that the reconnect had worked.
        return self ? self->session->Connect() : ex::New("coordinator closed");
      });
      // Enabled last, so that both callbacks are in place before the handler can reconnect.
      svc.handler->SetReconnectEnabled(true);
      if (auto network = Network(svc)) {
        if (auto monitor = network->InterfaceMonitor()) {
          auto current = monitor->DefaultInterface();
          svc.interfaces->SetDefaultInterface(current ? std::optional(*current) : std::nullopt);
          lap("default interface");
          auto ref = monitor->RegisterCallback([weak](std::shared_ptr<const common::control::Interface> iface, int) {
            auto self = weak.lock();
            if (!self) return;
            // The monitor calls a copy of its callbacks outside its lock, so
            // a report can come after the close took this one back, ended
            // the context and waited for the tasks: counted while it runs
            // (before the look), and nothing once the context ended.
            runtime::CountedScope counted(self->tasks.Counter());
            if (self->ctx.Err()) return;
            // A report may come without an interface. The monitor is then asked for its present
            // default, and only if it has none either is the stored default cleared below.
            if (!iface) {
              if (auto n = Network(*self)) {
                if (auto m = n->InterfaceMonitor()) iface = m->DefaultInterface();
              }
            }
            // The link was dialled on the default before this report: that is
            // what the refresh compares with, or a moved default route would
            // leave the link on the old interface.
            auto before = self->interfaces->DefaultInterface();
            self->interfaces->SetDefaultInterface(iface ? std::optional(*iface) : std::nullopt);
            if (auto n = Network(*self)) {
              if (auto finder = n->InterfaceFinder()) (void)finder->Update();
            }
            self->interfaces->RefreshDefaultInterfaceFrom(before ? std::optional(before->Name) : std::optional(std::string()));
            // A new default may be an adapter the lists do not hold yet.
            if (self->options.internet_checks)
              Spawn(*self, "coordinator-interface-probe", [self] { self->probe->RunInterfaceProbe(); });
          });
          {
            // The flag is set once the registration has returned its reference, and Close reads it
            // under the same lock to decide whether there is a callback to take back.
            std::lock_guard lock(svc.mu);
            svc.monitor_callback = ref;
            svc.monitor_registered = true;
          }
          lap("monitor callback");
        }
      }
      if (svc.options.internet_checks) {
        // The signal is shared by the task and the parts and fires when the start's first probe is
        // done. It is stored before the task is spawned, so whoever waits for that probe cannot
        // miss it.
        auto probed = std::make_shared<runtime::Signal>();
        {
          std::lock_guard lock(svc.mu);
          svc.first_iface_probe = probed;
        }
        Spawn(svc, "coordinator-interface-probe", [&svc, probed] {
          svc.probe->RunInterfaceProbe();
          probed->Fire();
        });
        lap("find interfaces");
        svc.internet->EnsureInternetPingLoop();
        svc.internet->StartTrafficTakeoverWatch();
        svc.probe->WatchAdapterChanges(svc.tasks.Owner());
        lap("adapter hook");
      }
      Spawn(svc, "coordinator-app-traffic", [&svc] { svc.app_traffic->Run(svc.ctx); });
      if (svc.observer) svc.observer->StartMonitoring(observer::kMonitorPeriod);
      // The chart loops run for the engine's context and hold only the
      // views, which reach the coordinator weakly; they are counted apart
      // (see RunningTasks). The location monitors ride on the internet ping
      // loop's tick; without the checks there is no such loop, and they
      // keep its 500 ms beat on a task of their own.
      // The counter is the loops' owner, so it outlives the coordinator;
      // the snapshots and diagrams get a full stack.
      (void)runtime::SpawnCounted(
          *svc.loops, svc.loops, "coord-charts", [views = svc.profile_charts, ctx = svc.ctx] { views->Run(ctx); }, 0);
      if (!svc.options.internet_checks) {
        (void)runtime::SpawnCounted(
            *svc.loops, svc.loops, "coord-locations",
            [views = svc.location_monitors, ctx = svc.ctx] { views->Run(ctx); }, 0);
      }
      // Gathered on a task of its own so that the start does not wait for the device's hash and
      // system information.
      Spawn(svc, "coordinator-sysinfo", [&svc] {
        (void)svc.device->DeviceHash();
        (void)svc.device->GetSystemInfo();
      });
      startUDPRelayCorrection(svc);
      svc.server_refresh->startServerRefreshLoop();
      lap("rest");
      break;
    }
    case 2: {
      svc.handler->RegisterHandler(data::SERVER_ERROR, [](const data::SMCMessage& m) { return HandleError(&m); });
      svc.handler->RegisterHandler(data::SERVER_HEARTBEAT, [](const data::SMCMessage&) { return Error{}; });
      // A message that arrives after the coordinator has gone is dropped and reported as handled,
      // in contrast to the reconnect callback, which must fail. The handlers below follow the same
      // pattern.
      svc.handler->RegisterHandler(data::CMD_SESSION, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->session->HandleSession(m) : Error{};
      });
      svc.catalog->Register(*svc.handler);
      svc.handler->RegisterHandler(data::CMD_USER_DATA, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->user_data->HandleUserData(m) : Error{};
      });
      svc.handler->RegisterHandler(data::CMD_USER_TITLE_STATE, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->user_data->HandleUserTitleState(m) : Error{};
      });
      svc.handler->RegisterHandler(data::CMD_USER_PROFILE_STATE, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->user_data->HandleUserProfileState(m) : Error{};
      });
      svc.handler->RegisterHandler(data::CMD_ROUTES_DATA, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? HandleRoutesData(*self, m) : Error{};
      });
      // Version messages from two sources share one method; the word passed along tells a data
      // answer from a server push.
      svc.handler->RegisterHandler(data::CMD_VERSIONS_DATA, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->versions->HandleVersionFrom(m, "data") : Error{};
      });
      svc.handler->RegisterHandler(data::BROADCAST_VERSION, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->versions->HandleVersionFrom(m, "push") : Error{};
      });
      svc.handler->RegisterHandler(data::BROADCAST_ACCOUNT_UPDATE, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->account->HandleUpdate(m) : Error{};
      });
      svc.tickets->RegisterHandlers(*svc.handler, svc.tasks.Owner());
      break;
    }
    case 3:
      // The loops come after stage 2 so that what the server sends in reply, such as the route
      // table, finds its handler registered.
      svc.data_sync->StartHeartbeatLoop(kHeartbeatPeriod);
      svc.data_sync->StartHTTPUpdateLoop(kHTTPPollPeriod);
      svc.stats->StartStatsTick(kStatsPeriod);
      svc.server_routes->startRoutesRefreshLoop();
      svc.tickets->Start(svc.ctx, svc.tasks);
      break;
    default:
      break;
  }
  return {};
}

Error Coordinator::Close() {
  Services& svc = parts_;
  // What can start new work is stopped before the link is closed. Close neither ends the context
  // nor waits for running tasks: the caller cancels the one and uses AwaitClosedTasks for the
  // other.
  svc.probe->StopWatchingAdapterChanges();
  svc.stats->CloseStats();
  // The flag is read and cleared in one locked step, so a second Close finds it false and does not
  // unregister again. The monitor itself is called after the lock is released.
  bool registered;
  {
    std::lock_guard lock(svc.mu);
    registered = svc.monitor_registered;
    svc.monitor_registered = false;
  }
  if (registered) {
    if (auto network = Network(svc)) {
      if (auto monitor = network->InterfaceMonitor()) monitor->UnregisterCallback(svc.monitor_callback);
    }
  }
  if (svc.observer) svc.observer->StopMonitoring();
  CloseLagRepair(svc);
  svc.handler->SetConnection(nullptr);
  // Only the handler's own close can fail this method; the steps before it report nothing.
  return svc.handler->Close();
}

void OnStatus(Services& svc, ConnectionStatus status) {
  Log(svc, Level::kInfo, "connection status changed to " + status.String());
  svc.events->Emit("status", static_cast<int64_t>(status.value));
  // Every change is logged and emitted, but the work below is for the connected state, value 1,
  // which a connection over HTTP reaches as well.
  if (status.value != 1) return;
  // This runs on each connect, after stage 1 has already asked for the loop, so the call must stay
  // harmless when repeated.
  if (svc.options.internet_checks) svc.internet->EnsureInternetPingLoop();
  svc.stats->Loop().UploadNow();
  svc.adapter_networks->refreshAdapterNetworks();
  svc.session->FlushAfterConnect();
  // This poll and the resync below ask the server, so they run on tasks and the status callback
  // does not wait for answers. A failure is logged at debug level and leaves the connection as it
  // is.
  Spawn(svc, "coordinator-ticket-catch-up", [&svc] {
    if (Error err = svc.tickets->Feed().Poll())
      Log(svc, Level::kDebug, "ticket catch-up after reconnect: " + err.Text());
  });
  Spawn(svc, "coordinator-resync", [&svc] {
    // A session that is still connecting does its own sync, and a second one here would ask for
    // the same data twice.
    if (svc.session->IsConnecting()) return;
    if (Error err = svc.data_sync->SyncData(false))
      Log(svc, Level::kDebug, "background sync after reconnect: " + err.Text());
  });
}

// Requests

Error StoreReceived(Services& svc, const data::SMCMessage& m) {
  std::lock_guard lock(svc.received_mu);
  // Only the latest message of a type is kept. It goes into a new object instead of overwriting
  // the old one, so a reader still holding an earlier answer sees it unchanged.
  svc.received[m.type()] = std::make_shared<data::SMCMessage>(m);
  return {};
}

Answer Received(Services& svc, data::ServerMessage type) {
  std::lock_guard lock(svc.received_mu);
  auto it = svc.received.find(type);
  // Null means that no message of this type has been stored yet. The returned pointer shares the
  // message, so it stays valid after the lock is released and after a newer one replaces it.
  return it == svc.received.end() ? nullptr : it->second;
}

void FlushOfflineQueue(Services& svc) {
  // A hook given in the options takes the place of the coordinator's own queue, which is then not
  // flushed.
  if (svc.options.flush_offline_queue) {
    svc.options.flush_offline_queue();
    return;
  }
  svc.offline_queue->FlushOfflineSync();
}

}  // namespace velkor::coordinator
