#include "coordinator/coordinator.h"

#include "coordinator/dedicated/dedicated.h"

#include "coordinator/coordhost/coordhost.h"
#include "coordinator/optimize/relaykeys.h"
#include "runtime/counted.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;
using runtime::Context;
using runtime::Duration;


std::shared_ptr<Coordinator> Coordinator::New(const Context& ctx, CoordinatorOptions options) {
  std::shared_ptr<Coordinator> c(new Coordinator(ctx, std::move(options)));
  c->Init();
  return c;
}

Coordinator::Coordinator(const Context& ctx, CoordinatorOptions options)
    : ctx_(ctx),
      clock_(options.clock ? *options.clock : runtime::SystemClock()),
      options_(std::move(options)),
      events_(EventBus::New(options_.logger)) {
  if (!options_.dialer.clock) options_.dialer.clock = &clock_;
  if (!options_.dialer.logger) options_.dialer.logger = options_.logger;
}

Coordinator::~Coordinator() {
  (void)handler_->Close();
  // The tunnels' tasks call back into the parts: they end while all are
  // whole.
  if (dedicated) dedicated->CloseAll();
  dedicated.reset();
}

void Coordinator::Init() {
  tasks_.Own(weak_from_this());
  SettingsHooks settings_hooks;
  settings_hooks.statistics = [this](bool on) { stats->SetStatisticsEnabled(on); };
  settings_hooks.ping_target = [this](std::string id) { internet->SetInternetPingTarget(std::move(id)); };
  settings_hooks.default_interface_changed = [this] {
    if (Network()) interfaces->RefreshDefaultInterface();
  };
  settings_hooks.transport_changed = [this] {
    Spawn("coordinator-relay-profiles", [this] { NotifyAllRelayProfiles(); });
  };
  settings_hooks.ipv6_internet = [this] { return interfaces->HasIPv6Internet(); };
  settings_hooks.packet_filter = options_.profile_sinks.packet_filter;
  wiring_.Note("settings", settings_hooks);
  settings = std::make_unique<Settings>(events_, options_.logger, std::move(settings_hooks));
  handler_ = Handler::New(ctx_, clock_);
  requests_ = std::make_unique<Requests>(handler_, clock_);
  std::weak_ptr<Coordinator> weak = weak_from_this();
  CatalogHooks hooks;
  hooks.fetch = [this](data::ClientMessage type, const google::protobuf::Message* payload) {
    return requests_->Fetch(type, payload);
  };
  hooks.emit = [this](std::string_view event, std::any value) { events_->Emit(event, std::move(value)); };
  hooks.log_error = [this](std::string_view text) { Log(Level::kError, std::string(text)); };
  // A new profile without a state gets its default one, applied at once.
  hooks.profile_added = [this](Ref<data::Profile> profile) -> Ref<data::ProfileState> {
    if (rules_->GetProfileState(profile->id())) return nullptr;
    auto created = rules_->CreateProfileStateIfNotExists(profile);
    if (!created.Ok()) {
      Log(Level::kError, ex::Cause(created.Err(), "create profile state").Text());
      return nullptr;
    }
    if (Error err = rules_->ApplyProfileState(*created)) {
      Log(Level::kError, ex::Cause(err, "apply profile state").Text());
    }
    return *created;
  };
  hooks.geoip_overrides_changed = [this] { versions->ApplyGeoipOverridesToReader(); };
  // The server route table comes later in Init.
  hooks.schedule_routes_refetch = [this] {
    if (server_routes_) server_routes_->scheduleRoutesRefetch();
  };
  hooks.profile_removed = [this](const std::string& id) {
    if (auto* charts = RouteChartsOf()) charts->ClearProfileRouteChartHistory(id);
    Spawn("coordinator-profile-removal", [this, id] {
      rules_->ForgetProfile(id);
      dedicated->IP().Store().ForgetProfile(id);
    });
  };
  wiring_.Note("catalog", hooks);
  catalog_ = std::make_unique<Catalog>(std::move(hooks));
  versions = std::make_unique<Versions>(
      *catalog_, *requests_,
      Versions::Options{options_.logger, options_.client_version, options_.core_version, options_.geoip_reader});

  ProfileSinks sinks = options_.profile_sinks;
  sinks.profile = [this](std::string_view id) { return catalog_->GetProfile(id); };
  sinks.title = [this](std::string_view id) { return catalog_->GetTitle(id); };
  sinks.title_state = [this](std::string_view id) { return user_data->GetTitleState(id); };
  sinks.profiles = [this] { return catalog_->GetProfiles(); };
  sinks.effective_profile = [this](std::string_view id) {
    return profiles_ ? profiles_->Overrides().EffectiveProfile(id) : catalog_->GetProfile(id);
  };
  sinks.save_state = [this](const data::ProfileState& state) {
    return offline_queue->SendPersistable(data::SAVE_PROFILE_STATE, state);
  };
  sinks.set_own = [this](Ref<data::ProfileState> state) { return user_data->SetProfileOwn(std::move(state)); };
  sinks.own_state = [this](std::string_view id) { return user_data->GetProfileOwn(id); };
  sinks.forget_own = [this](const std::string& id) { user_data->ForgetProfileOwn(id); };
  sinks.emit = [this](std::string_view event, std::any value) { events_->Emit(event, std::move(value)); };
  if (!sinks.logger) sinks.logger = options_.logger;
  sinks.wireguard_tunnel = [this](const std::string& id, const std::string& action) {
    return dedicated ? dedicated->IP().Tunnels().ProfileTunnel(id, action) : std::string();
  };
  sinks.leave_wireguard = [this](const std::string& id) {
    if (dedicated) dedicated->IP().Tunnels().Stop(id);
  };
  sinks.claim_wireguard = [this](const std::string& id) {
    if (dedicated) dedicated->IP().Tunnels().Claim(id);
  };
  // The trackers and the relay health come later in Init.
  sinks.close_by_profile = [this](const std::string& id) {
    if (trackers_) trackers_->CloseByProfile(id);
  };
  sinks.close_direct_by_profile = [this](const std::string& id) {
    if (trackers_) trackers_->CloseDirectConnectionsByProfile(id);
  };
  sinks.notify_relay_profile_updated = [this](const std::string& id) {
    if (relay_health_) NotifyRelayProfileUpdated(id);
  };
  wiring_.Note("profile_rules", sinks);
  rules_ = ProfileRules::New(std::move(sinks));
  InterfaceChoiceHooks choice;
  choice.network = options_.network;
  choice.set_default_interface_override = options_.set_default_interface_override;
  choice.tun_capture = options_.tun_capture;
  choice.configured_default_interface = options_.configured_default_interface;
  // The link leaves an interface the choice left: a new HTTP client, and
  // between two names the WebSocket redialled on the new one.
  choice.default_moved = [this](const std::string& from, const std::string& to) {
    session->Dialing().InvalidateHTTPClient();
    if (!from.empty() && !to.empty()) session->RebindCoordinatorConnection(from, to);
  };
  interfaces = std::make_unique<InterfaceChoice>(*settings, adapter_order_, *events_, *rules_, *catalog_,
                                                 options_.logger, std::move(choice));
  device = std::make_unique<DeviceInfo>(
      clock_, DeviceInfo::Options{options_.hardware_root, options_.device_hash, options_.device_hash_source,
                                  options_.virtual_machine, options_.core_version});
  SessionOptions so;
  so.logger = options_.logger;
  so.dialer = options_.dialer;
  so.dial_websocket = options_.dial_websocket;
  so.http_sync = options_.http_sync;
  so.server_dialing = options_.server_dialing;
  so.proxy_env = options_.proxy_env;
  so.core_version = options_.core_version;
  so.client_version = options_.client_version;
  so.allow_local_endpoints = options_.allow_local_endpoints;
  SessionHooks sh;
  sh.sync = [this](bool first) { return data_sync->SyncData(first); };
  sh.flush_offline_queue = [this] { FlushOfflineQueue(); };
  if (options_.internet_checks) sh.http_ready = [this] { internet->EnsureInternetPingLoop(); };
  wiring_.Note("session", sh);
  session = std::make_unique<Session>(ctx_, clock_, *handler_, *requests_, *interfaces, *device, tasks_, std::move(so),
                                      std::move(sh));
  InitAccount();
  std::unique_ptr<OfflineSyncStore> offline_store;
  if (options_.offline_sync_path) {
    auto path = options_.offline_sync_path();
    auto store = path.Ok() ? OfflineSyncStore::Open(*path, clock_) : Result<std::unique_ptr<OfflineSyncStore>>(path.Err());
    if (store.Ok()) {
      offline_store = std::move(*store);
    } else {
      Log(Level::kWarn, "offline sync store unavailable: " + store.Err().Text());
    }
  }
  tickets = std::make_unique<Tickets>(clock_, *requests_, *events_, *session, *device, wiring_,
                                      Tickets::Options{options_.logger, options_.core_version, options_.client_version});
  offline_queue = std::make_unique<OfflineQueue>(clock_, *requests_, *handler_, *session, options_.logger,
                                                 std::move(offline_store));
  // The profile code and the trackers are assembled later in Init.
  UserData::Hooks uh;
  uh.profile_states = options_.profile_state_hooks;
  if (!uh.profile_states.set_profile_own) {
    uh.profile_states.set_profile_own = [this](Ref<data::ProfileState> state) {
      return profiles_->TitleRoutes().SetProfileOwn(std::move(state));
    };
  }
  if (!uh.profile_states.refresh_title_profiles) {
    uh.profile_states.refresh_title_profiles = [this](const std::string& id) {
      profiles_->TitleRoutes().RefreshTitleProfiles(id);
    };
  }
  if (!uh.profile_states.follow_title_changes) {
    uh.profile_states.follow_title_changes = [this](Ref<data::TitleState> previous, Ref<data::TitleState> next) {
      profiles_->TitleRoutes().FollowTitleChanges(previous, next);
    };
  }
  uh.close_title_connections = [this](const std::string& id, bool all) {
    if (options_.title_connections_closing) options_.title_connections_closing(id, all);
    if (all) {
      trackers_->CloseByTitle(id);
    } else {
      trackers_->CloseDirectConnectionsByTitle(id);
    }
  };
  wiring_.Note("user_data", uh);
  user_data = std::make_unique<UserData>(clock_, *catalog_, *rules_, *events_, *requests_, *offline_queue,
                                         options_.logger, std::move(uh));
  offline_stores_ = std::make_unique<OfflineStores>(
      clock_, *catalog_, *user_data,
      OfflineStores::Routes{[this] { return Received(data::CMD_ROUTES_DATA); },
                            [this](const data::SMCMessage& m) { return HandleRoutesData(m); }});
  // The account, the server route table, the offline cache and the
  // optimisation are assembled later in Init.
  DataSyncHooks dh;
  dh.retry_account = [this] { return account_->Retry(); };
  dh.poll_account = [this] {
    if (options_.poll_account) {
      options_.poll_account();
    } else {
      account_->Poll();
    }
  };
  dh.flush_offline_queue = [this] { FlushOfflineQueue(); };
  dh.routes_data = [this](const data::SMCMessage& m) { return HandleRoutesData(m); };
  dh.synced = [this](std::function<void()> wait) {
    if (options_.offline_cache_path) offline_cache_->Synced(std::move(wait));
  };
  dh.optimize_pending = [this](bool on) {
    if (on) {
      markOptimizePending();
    } else {
      clearOptimizePending();
    }
  };
  dh.first_probe = [this] {
    std::lock_guard lock(mu_);
    return first_iface_probe_;
  };
  dh.start_optimizing = [this] { optimizer_->StartOptimizing(false); };
  wiring_.Note("data_sync", dh);
  data_sync = std::make_unique<DataSync>(
      ctx_, clock_, *handler_, *requests_, *catalog_, *versions, *user_data, *session, *events_, tasks_,
      DataSyncOptions{options_.logger, options_.startup_out, options_.internet_checks}, std::move(dh));
  messaging = std::make_unique<Messaging>(*requests_, *data_sync, *events_, options_.logger);
  account_desk = std::make_unique<AccountDesk>(*account_, *user_data, *versions);
  InitChartStore();
  InitRouteObserver();
  InitTrackers();
  InitLagFix();
  InitLagRepair();
  InitProfileLogs();
  InitChartViews();
  InitProfiles();
  InitDeadEntries();
  InitRelayHealth();
  InitRelayChoice();
  InitLegs();
  InitOptimizer();
  InitInternet();
  dedicated = std::make_unique<DedicatedTunnels>(
      ctx_, clock_, *catalog_, *rules_, *user_data, *session, *versions, *relay_chooser_, *leg_planner_, trackers_,
      *events_, *interfaces, tasks_,
      DedicatedTunnelsOptions{options_.logger, options_.wireguard_path, options_.doh_resolvers, options_.doh_roots,
                              options_.geolocation_host, options_.profile_sinks, options_.network});
  InitFreshness();
  InitRelaySelection();
  InitInterfacePlanning();
  connection_desk_ = std::make_unique<ConnectionDesk>(ctx_, clock_, *trackers_, *conn_charts_, *profile_charts_,
                                                      *rules_, *catalog_, *user_data, *profiles_, *account_);
  app_rules_ = std::make_unique<AppRules>(*app_traffic_, *dedicated);
  traffic_reports_ = std::make_unique<TrafficReports>(clock_, overview, *load_balance_);
  InitOptimizationRoles();
  handler_->SetHTTPSync([weak](const data::CMSMessage& m) -> Result<Answer> {
    auto self = weak.lock();
    if (!self) return ex::New("coordinator closed");
    return self->session->HTTPSyncFunc(m);
  });
  handler_->SetTransportModeFunc([weak] {
    auto self = weak.lock();
    return self ? self->session->Mode() : kTransportAuto;
  });
}

void Coordinator::Log(Level level, const std::string& text) {
  if (options_.logger) options_.logger->Log(level, text);
}

void Coordinator::Startup(const std::string& line) {
  if (!options_.startup_out) return;
  std::fputs(line.c_str(), options_.startup_out);
  std::fflush(options_.startup_out);
}

void Coordinator::Spawn(const char* name, std::function<void()> fn) {
  (void)tasks_.Spawn(name, std::move(fn));
}

adapter::OptionalContracts Coordinator::Optional() {
  adapter::OptionalContracts o;
  o.protocol_settings = settings.get();
  o.leg_shortage = leg_shortage_.get();
  o.offline_cache = offline_cache_.get();
  o.entry_rechecker = server_refresh_.get();
  // Without the network checks there are no interface runs to retry.
  o.optimize_retrier = options_.iface_runs.get();
  o.path_scorer = leg_planner_.get();
  o.path_demoter = lag_repair_.get();
  o.path_mover = lag_repair_.get();
  o.internet_ping = monitors.get();
  o.dead_entry_reporter = dead_entries_.get();
  o.dead_entry_filter = dead_entries_.get();
  o.link_quality = options_.chart_store.get();
  o.preferred_transport = leg_planner_.get();
  return o;
}

bool Coordinator::AwaitClosedTasks(runtime::Duration limit, int* left) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int running = 0;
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
  std::weak_ptr<Coordinator> weak = weak_from_this();
  switch (stage.value) {
    case 1: {
      // Steps of 50 ms or more are printed with the start-up lines.
      auto lap_at = clock_.Now();
      auto lap = [&](const char* step) {
        auto now = clock_.Now();
        auto ms = WholeMillis(now - lap_at);
        lap_at = now;
        if (ms >= 50) Startup("startup: coordinator start: " + std::string(step) + " " + std::to_string(ms) + "ms\n");
      };
      handler_->SetStatusCallback([weak](ConnectionStatus s) {
        if (auto self = weak.lock()) self->OnStatus(s);
      });
      handler_->SetReconnectCallback([weak]() -> Error {
        auto self = weak.lock();
        return self ? self->session->Connect() : ex::New("coordinator closed");
      });
      handler_->SetReconnectEnabled(true);
      if (auto network = Network()) {
        if (auto monitor = network->InterfaceMonitor()) {
          auto current = monitor->DefaultInterface();
          interfaces->SetDefaultInterface(current ? std::optional(*current) : std::nullopt);
          lap("default interface");
          auto ref = monitor->RegisterCallback([weak](std::shared_ptr<const common::control::Interface> iface, int) {
            auto self = weak.lock();
            if (!self) return;
            // The monitor calls a copy of its callbacks outside its lock, so
            // a report can come after the close took this one back, ended
            // the context and waited for the tasks: counted while it runs
            // (before the look), and nothing once the context ended.
            runtime::CountedScope counted(self->tasks_.Counter());
            if (self->ctx_.Err()) return;
            if (!iface) {
              if (auto n = self->Network()) {
                if (auto m = n->InterfaceMonitor()) iface = m->DefaultInterface();
              }
            }
            // The link was dialled on the default before this report: that is
            // what the refresh compares with, or a moved default route would
            // leave the link on the old interface.
            auto before = self->interfaces->DefaultInterface();
            self->interfaces->SetDefaultInterface(iface ? std::optional(*iface) : std::nullopt);
            if (auto n = self->Network()) {
              if (auto finder = n->InterfaceFinder()) (void)finder->Update();
            }
            self->interfaces->RefreshDefaultInterfaceFrom(before ? std::optional(before->Name) : std::optional(std::string()));
            // A new default may be an adapter the lists do not hold yet.
            if (self->options_.internet_checks) self->Spawn("coordinator-interface-probe", [self] { self->probe->RunInterfaceProbe(); });
          });
          {
            std::lock_guard lock(mu_);
            monitor_callback_ = ref;
            monitor_registered_ = true;
          }
          lap("monitor callback");
        }
      }
      if (options_.internet_checks) {
        auto probed = std::make_shared<runtime::Signal>();
        {
          std::lock_guard lock(mu_);
          first_iface_probe_ = probed;
        }
        Spawn("coordinator-interface-probe", [this, probed] {
          probe->RunInterfaceProbe();
          probed->Fire();
        });
        lap("find interfaces");
        internet->EnsureInternetPingLoop();
        internet->StartTrafficTakeoverWatch();
        probe->WatchAdapterChanges(tasks_.Owner());
        lap("adapter hook");
      }
      Spawn("coordinator-app-traffic", [this] { app_traffic_->Run(ctx_); });
      if (observer_) observer_->StartMonitoring(observer::kMonitorPeriod);
      // The chart loops run for the engine's context and hold only the
      // views, which reach the coordinator weakly; they are counted apart
      // (see RunningTasks). The location monitors ride on the internet ping
      // loop's tick; without the checks there is no such loop, and they
      // keep its 500 ms beat on a task of their own.
      // The counter is the loops' owner, so it outlives the coordinator;
      // the snapshots and diagrams get a full stack.
      (void)runtime::SpawnCounted(
          *loops_, loops_, "coord-charts", [views = profile_charts_, ctx = ctx_] { views->Run(ctx); }, 0);
      if (!options_.internet_checks) {
        (void)runtime::SpawnCounted(
            *loops_, loops_, "coord-locations", [views = location_monitors_, ctx = ctx_] { views->Run(ctx); }, 0);
      }
      Spawn("coordinator-sysinfo", [this] {
        (void)device->DeviceHash();
        (void)device->GetSystemInfo();
      });
      startUDPRelayCorrection();
      server_refresh_->startServerRefreshLoop();
      lap("rest");
      break;
    }
    case 2: {
      handler_->RegisterHandler(data::SERVER_ERROR, [](const data::SMCMessage& m) { return HandleError(&m); });
      handler_->RegisterHandler(data::SERVER_HEARTBEAT, [](const data::SMCMessage&) { return Error{}; });
      handler_->RegisterHandler(data::CMD_SESSION, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->session->HandleSession(m) : Error{};
      });
      catalog_->Register(*handler_);
      handler_->RegisterHandler(data::CMD_USER_DATA, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->user_data->HandleUserData(m) : Error{};
      });
      handler_->RegisterHandler(data::CMD_USER_TITLE_STATE, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->user_data->HandleUserTitleState(m) : Error{};
      });
      handler_->RegisterHandler(data::CMD_USER_PROFILE_STATE, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->user_data->HandleUserProfileState(m) : Error{};
      });
      handler_->RegisterHandler(data::CMD_ROUTES_DATA, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->HandleRoutesData(m) : Error{};
      });
      handler_->RegisterHandler(data::CMD_VERSIONS_DATA, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->versions->HandleVersionFrom(m, "data") : Error{};
      });
      handler_->RegisterHandler(data::BROADCAST_VERSION, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->versions->HandleVersionFrom(m, "push") : Error{};
      });
      handler_->RegisterHandler(data::BROADCAST_ACCOUNT_UPDATE, [weak](const data::SMCMessage& m) {
        auto self = weak.lock();
        return self ? self->account_->HandleUpdate(m) : Error{};
      });
      tickets->RegisterHandlers(*handler_, tasks_.Owner());
      break;
    }
    case 3:
      data_sync->StartHeartbeatLoop(kHeartbeatPeriod);
      data_sync->StartHTTPUpdateLoop(kHTTPPollPeriod);
      stats->StartStatsTick(kStatsPeriod);
      server_routes_->startRoutesRefreshLoop();
      tickets->Start(ctx_, tasks_);
      break;
    default:
      break;
  }
  return {};
}

Error Coordinator::Close() {
  probe->StopWatchingAdapterChanges();
  stats->CloseStats();
  bool registered;
  {
    std::lock_guard lock(mu_);
    registered = monitor_registered_;
    monitor_registered_ = false;
  }
  if (registered) {
    if (auto network = Network()) {
      if (auto monitor = network->InterfaceMonitor()) monitor->UnregisterCallback(monitor_callback_);
    }
  }
  if (observer_) observer_->StopMonitoring();
  CloseLagRepair();
  handler_->SetConnection(nullptr);
  return handler_->Close();
}

void Coordinator::OnStatus(ConnectionStatus status) {
  Log(Level::kInfo, "connection status changed to " + status.String());
  events_->Emit("status", static_cast<int64_t>(status.value));
  if (status.value != 1) return;
  if (options_.internet_checks) internet->EnsureInternetPingLoop();
  stats->Loop().UploadNow();
  adapter_networks_->refreshAdapterNetworks();
  session->FlushAfterConnect();
  Spawn("coordinator-ticket-catch-up", [this] {
    if (Error err = tickets->Feed().Poll()) Log(Level::kDebug, "ticket catch-up after reconnect: " + err.Text());
  });
  Spawn("coordinator-resync", [this] {
    if (session->IsConnecting()) return;
    if (Error err = data_sync->SyncData(false)) Log(Level::kDebug, "background sync after reconnect: " + err.Text());
  });
}

// Requests

Error Coordinator::StoreReceived(const data::SMCMessage& m) {
  std::lock_guard lock(received_mu_);
  received_[m.type()] = std::make_shared<data::SMCMessage>(m);
  return {};
}

Answer Coordinator::Received(data::ServerMessage type) {
  std::lock_guard lock(received_mu_);
  auto it = received_.find(type);
  return it == received_.end() ? nullptr : it->second;
}

void Coordinator::FlushOfflineQueue() {
  if (options_.flush_offline_queue) {
    options_.flush_offline_queue();
    return;
  }
  offline_queue->FlushOfflineSync();
}

}  // namespace velkor::coordinator
