// The composition: every part of the coordinator built in order, each with
// its collaborators, and joined by the hooks (the wiring test checks that
// none is left unset). The areas' parts come from their files' Assemble*.
#include "coordinator/assembly.h"

#include "common/exceptions/exceptions.h"
#include "coordinator/dedicated/dedicated.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;

// The hooks capture svc by reference and look up its members only when called, so they may name
// parts that are built further down. Constructor arguments such as *svc.catalog are dereferenced
// on the spot, so those parts must exist already. This difference fixes the order of the blocks.
// svc.weak and svc.events are not created here and must be set before the call.
void Assemble(Services& svc) {
  svc.tasks.Own(svc.weak);
  SettingsHooks settings_hooks;
  settings_hooks.statistics = [&svc](bool on) { svc.stats->SetStatisticsEnabled(on); };
  settings_hooks.ping_target = [&svc](std::string id) { svc.internet->SetInternetPingTarget(std::move(id)); };
  settings_hooks.default_interface_changed = [&svc] {
    if (Network(svc)) svc.interfaces->RefreshDefaultInterface();
  };
  // Runs as a task, so the settings call that changed the transport does not do the notifying
  // itself.
  settings_hooks.transport_changed = [&svc] {
    Spawn(svc, "coordinator-relay-profiles", [&svc] { NotifyAllRelayProfiles(svc); });
  };
  settings_hooks.ipv6_internet = [&svc] { return svc.interfaces->HasIPv6Internet(); };
  settings_hooks.packet_filter = svc.options.profile_sinks.packet_filter;
  // Here and below, Note comes before the std::move of the same hooks, because a moved-from struct
  // can no longer be relied on to hold them.
  svc.wiring.Note("settings", settings_hooks);
  svc.settings = std::make_unique<Settings>(svc.events, svc.options.logger, std::move(settings_hooks));
  // The handler comes before Requests, which takes it, and both before the catalog, whose fetch
  // hook calls Requests.
  svc.handler = Handler::New(svc.ctx, svc.clock);
  svc.requests = std::make_unique<Requests>(svc.handler, svc.clock);
  std::weak_ptr<Services> weak = svc.weak;
  CatalogHooks hooks;
  hooks.fetch = [&svc](data::ClientMessage type, const google::protobuf::Message* payload) {
    return svc.requests->Fetch(type, payload);
  };
  hooks.emit = [&svc](std::string_view event, std::any value) { svc.events->Emit(event, std::move(value)); };
  hooks.log_error = [&svc](std::string_view text) { Log(svc, Level::kError, std::string(text)); };
  // A new profile without a state gets its default one, applied at once.
  hooks.profile_added = [&svc](Ref<data::Profile> profile) -> Ref<data::ProfileState> {
    // Only a newly created state is returned. Null means that the profile already had one or that
    // creating it failed.
    if (svc.rules->GetProfileState(profile->id())) return nullptr;
    auto created = svc.rules->CreateProfileStateIfNotExists(profile);
    if (!created.Ok()) {
      Log(svc, Level::kError, ex::Cause(created.Err(), "create profile state").Text());
      return nullptr;
    }
    // A state that cannot be applied is logged but still returned, since it has been created.
    if (Error err = svc.rules->ApplyProfileState(*created)) {
      Log(svc, Level::kError, ex::Cause(err, "apply profile state").Text());
    }
    return *created;
  };
  hooks.geoip_overrides_changed = [&svc] { svc.versions->ApplyGeoipOverridesToReader(); };
  // The server route table comes later in the assembly.
  hooks.schedule_routes_refetch = [&svc] {
    if (svc.server_routes) svc.server_routes->scheduleRoutesRefetch();
  };
  hooks.profile_removed = [&svc](const std::string& id) {
    // The chart store is optional. Its history is cleared at once and the rest is forgotten in a
    // task, which copies id because the reference may not outlive this call.
    if (auto* charts = svc.options.chart_store.get()) charts->ClearProfileRouteChartHistory(id);
    Spawn(svc, "coordinator-profile-removal", [&svc, id] {
      svc.rules->ForgetProfile(id);
      svc.dedicated->IP().Store().ForgetProfile(id);
    });
  };
  svc.wiring.Note("catalog", hooks);
  svc.catalog = std::make_unique<Catalog>(std::move(hooks));
  svc.versions = std::make_unique<Versions>(*svc.catalog, *svc.requests,
                                            Versions::Options{svc.options.logger, svc.options.client_version,
                                                              svc.options.core_version, svc.options.geoip_reader});

  // The sinks start as a copy of the options. Fields not assigned below, such as packet_filter,
  // keep the caller's value, the assigned ones are replaced, and logger is filled only if empty.
  // The options themselves stay unchanged and are passed on to the dedicated tunnels further down.
  ProfileSinks sinks = svc.options.profile_sinks;
  sinks.profile = [&svc](std::string_view id) { return svc.catalog->GetProfile(id); };
  sinks.title = [&svc](std::string_view id) { return svc.catalog->GetTitle(id); };
  sinks.title_state = [&svc](std::string_view id) { return svc.user_data->GetTitleState(id); };
  sinks.profiles = [&svc] { return svc.catalog->GetProfiles(); };
  // Until svc.profiles is set there are no overrides to ask, so the catalog's profile is used as
  // it is.
  sinks.effective_profile = [&svc](std::string_view id) {
    return svc.profiles ? svc.profiles->Overrides().EffectiveProfile(id) : svc.catalog->GetProfile(id);
  };
  sinks.save_state = [&svc](const data::ProfileState& state) {
    return svc.offline_queue->SendPersistable(data::SAVE_PROFILE_STATE, state);
  };
  sinks.set_own = [&svc](Ref<data::ProfileState> state) { return svc.user_data->SetProfileOwn(std::move(state)); };
  sinks.own_state = [&svc](std::string_view id) { return svc.user_data->GetProfileOwn(id); };
  sinks.forget_own = [&svc](const std::string& id) { svc.user_data->ForgetProfileOwn(id); };
  sinks.emit = [&svc](std::string_view event, std::any value) { svc.events->Emit(event, std::move(value)); };
  if (!sinks.logger) sinks.logger = svc.options.logger;
  // svc.dedicated is built near the end. Until then this hook returns an empty string, and the
  // leave and claim hooks below do nothing.
  sinks.wireguard_tunnel = [&svc](const std::string& id, const std::string& action) {
    return svc.dedicated ? svc.dedicated->IP().Tunnels().ProfileTunnel(id, action) : std::string();
  };
  sinks.leave_wireguard = [&svc](const std::string& id) {
    if (svc.dedicated) svc.dedicated->IP().Tunnels().Stop(id);
  };
  sinks.claim_wireguard = [&svc](const std::string& id) {
    if (svc.dedicated) svc.dedicated->IP().Tunnels().Claim(id);
  };
  // The trackers and the relay health come later in the assembly.
  sinks.close_by_profile = [&svc](const std::string& id) {
    if (svc.trackers) svc.trackers->CloseByProfile(id);
  };
  sinks.close_direct_by_profile = [&svc](const std::string& id) {
    if (svc.trackers) svc.trackers->CloseDirectConnectionsByProfile(id);
  };
  sinks.notify_relay_profile_updated = [&svc](const std::string& id) {
    if (svc.relay_health) NotifyRelayProfileUpdated(svc, id);
  };
  svc.wiring.Note("profile_rules", sinks);
  svc.rules = ProfileRules::New(std::move(sinks));
  InterfaceChoiceHooks choice;
  choice.network = svc.options.network;
  choice.set_default_interface_override = svc.options.set_default_interface_override;
  choice.tun_capture = svc.options.tun_capture;
  choice.configured_default_interface = svc.options.configured_default_interface;
  // The link leaves an interface the choice left: a new HTTP client, and
  // between two names the WebSocket redialled on the new one.
  choice.default_moved = [&svc](const std::string& from, const std::string& to) {
    svc.session->Dialing().InvalidateHTTPClient();
    // A move from eth0 to wlan0 does both steps. When either name is empty, only the HTTP client
    // is dropped and the WebSocket is left alone.
    if (!from.empty() && !to.empty()) svc.session->RebindCoordinatorConnection(from, to);
  };
  svc.interfaces = std::make_unique<InterfaceChoice>(*svc.settings, svc.adapter_order, *svc.events, *svc.rules,
                                                     *svc.catalog, svc.options.logger, std::move(choice));
  svc.device = std::make_unique<DeviceInfo>(
      svc.clock, DeviceInfo::Options{svc.options.hardware_root, svc.options.device_hash, svc.options.device_hash_source,
                                     svc.options.virtual_machine, svc.options.core_version});
  SessionOptions so;
  so.logger = svc.options.logger;
  so.dialer = svc.options.dialer;
  so.dial_websocket = svc.options.dial_websocket;
  so.http_sync = svc.options.http_sync;
  so.server_dialing = svc.options.server_dialing;
  so.proxy_env = svc.options.proxy_env;
  so.core_version = svc.options.core_version;
  so.client_version = svc.options.client_version;
  so.allow_local_endpoints = svc.options.allow_local_endpoints;
  SessionHooks sh;
  sh.sync = [&svc](bool first) { return svc.data_sync->SyncData(first); };
  sh.flush_offline_queue = [&svc] { FlushOfflineQueue(svc); };
  // Without internet checks the hook stays empty, and the session does not start the ping loop
  // through it.
  if (svc.options.internet_checks) sh.http_ready = [&svc] { svc.internet->EnsureInternetPingLoop(); };
  svc.wiring.Note("session", sh);
  // Handler, requests, interfaces and device are dereferenced here, so all four must be built by
  // now. The tickets and the offline queue need the session in the same way.
  svc.session = std::make_unique<Session>(svc.ctx, svc.clock, *svc.handler, *svc.requests, *svc.interfaces, *svc.device,
                                          svc.tasks, std::move(so), std::move(sh));
  // Builds the offline cache and the account. The account desk and the connection desk dereference
  // the account below, so this has to run before them.
  AssembleAccount(svc);
  std::unique_ptr<OfflineSyncStore> offline_store;
  // The store is optional. Without a path function it stays null with no log line; a failed path
  // or a failed open gives a warning and also leaves it null, and the assembly goes on.
  if (svc.options.offline_sync_path) {
    auto path = svc.options.offline_sync_path();
    // A path error is carried over into the store's Result, so the one check below covers both
    // failures.
    auto store =
        path.Ok() ? OfflineSyncStore::Open(*path, svc.clock) : Result<std::unique_ptr<OfflineSyncStore>>(path.Err());
    if (store.Ok()) {
      offline_store = std::move(*store);
    } else {
      Log(svc, Level::kWarn, "offline sync store unavailable: " + store.Err().Text());
    }
  }
  svc.tickets = std::make_unique<Tickets>(
      svc.clock, *svc.requests, *svc.events, *svc.session, *svc.device, svc.wiring,
      Tickets::Options{svc.options.logger, svc.options.core_version, svc.options.client_version});
  svc.offline_queue = std::make_unique<OfflineQueue>(svc.clock, *svc.requests, *svc.handler, *svc.session,
                                                     svc.options.logger, std::move(offline_store));
  // The profile code and the trackers are assembled later in the assembly.
  UserData::Hooks uh;
  // Hooks given in the options win, and the checks below fill only the empty ones from the title
  // routes. Those defaults do not test svc.profiles, so they must not be called before it is set.
  uh.profile_states = svc.options.profile_state_hooks;
  if (!uh.profile_states.set_profile_own) {
    uh.profile_states.set_profile_own = [&svc](Ref<data::ProfileState> state) {
      return svc.profiles->TitleRoutes().SetProfileOwn(std::move(state));
    };
  }
  if (!uh.profile_states.refresh_title_profiles) {
    uh.profile_states.refresh_title_profiles = [&svc](const std::string& id) {
      svc.profiles->TitleRoutes().RefreshTitleProfiles(id);
    };
  }
  if (!uh.profile_states.follow_title_changes) {
    uh.profile_states.follow_title_changes = [&svc](Ref<data::TitleState> previous, Ref<data::TitleState> next) {
      svc.profiles->TitleRoutes().FollowTitleChanges(previous, next);
    };
  }
  // The hook from the options runs first, if there is one. Then all picks the reach: true goes to
  // CloseByTitle, false only to the title's direct connections.
  uh.close_title_connections = [&svc](const std::string& id, bool all) {
    if (svc.options.title_connections_closing) svc.options.title_connections_closing(id, all);
    if (all) {
      svc.trackers->CloseByTitle(id);
    } else {
      svc.trackers->CloseDirectConnectionsByTitle(id);
    }
  };
  svc.wiring.Note("user_data", uh);
  svc.user_data = std::make_unique<UserData>(svc.clock, *svc.catalog, *svc.rules, *svc.events, *svc.requests,
                                             *svc.offline_queue, svc.options.logger, std::move(uh));
  // Routes gives the stores the last received CMD_ROUTES_DATA and a function to handle such a
  // message. That function is HandleRoutesData, which the data sync below uses too, so both take
  // the same path.
  svc.offline_stores = std::make_unique<OfflineStores>(
      svc.clock, *svc.catalog, *svc.user_data,
      OfflineStores::Routes{[&svc] { return Received(svc, data::CMD_ROUTES_DATA); },
                            [&svc](const data::SMCMessage& m) { return HandleRoutesData(svc, m); }});
  // The account, the server route table, the offline cache and the
  // optimisation are assembled later in the assembly.
  DataSyncHooks dh;
  dh.retry_account = [&svc] { return svc.account->Retry(); };
  // A poll_account in the options replaces the account's own poll; it does not run in addition to
  // it.
  dh.poll_account = [&svc] {
    if (svc.options.poll_account) {
      svc.options.poll_account();
    } else {
      svc.account->Poll();
    }
  };
  dh.flush_offline_queue = [&svc] { FlushOfflineQueue(svc); };
  dh.routes_data = [&svc](const data::SMCMessage& m) { return HandleRoutesData(svc, m); };
  // Without an offline cache path, wait is dropped without being called.
  dh.synced = [&svc](std::function<void()> wait) {
    if (svc.options.offline_cache_path) svc.offline_cache->Synced(std::move(wait));
  };
  dh.optimize_pending = [&svc](bool on) {
    if (on) {
      markOptimizePending(svc);
    } else {
      clearOptimizePending(svc);
    }
  };
  // The value is copied out under svc.mu, and the lock is released on return.
  dh.first_probe = [&svc] {
    std::lock_guard lock(svc.mu);
    return svc.first_iface_probe;
  };
  dh.start_optimizing = [&svc] { svc.optimizer->StartOptimizing(false); };
  svc.wiring.Note("data_sync", dh);
  svc.data_sync = std::make_unique<DataSync>(
      svc.ctx, svc.clock, *svc.handler, *svc.requests, *svc.catalog, *svc.versions, *svc.user_data, *svc.session,
      *svc.events, svc.tasks, DataSyncOptions{svc.options.logger, svc.options.startup_out, svc.options.internet_checks},
      std::move(dh));
  svc.messaging = std::make_unique<Messaging>(*svc.requests, *svc.data_sync, *svc.events, svc.options.logger);
  svc.account_desk = std::make_unique<AccountDesk>(*svc.account, *svc.user_data, *svc.versions);
  AssembleChartStore(svc);
  AssembleRouteObserver(svc);
  AssembleTrackers(svc);
  AssembleLagFix(svc);
  AssembleLagRepair(svc);
  AssembleProfileLogs(svc);
  AssembleChartViews(svc);
  AssembleProfiles(svc);
  AssembleDeadEntries(svc);
  AssembleRelayHealth(svc);
  AssembleRelayChoice(svc);
  AssembleLegs(svc);
  AssembleOptimizer(svc);
  AssembleInternet(svc);
  // relay_chooser and leg_planner are dereferenced here, so they must be set by this point. Once
  // svc.dedicated is assigned, the WireGuard sinks above begin to reach the tunnels.
  svc.dedicated = std::make_unique<DedicatedTunnels>(
      svc.ctx, svc.clock, *svc.catalog, *svc.rules, *svc.user_data, *svc.session, *svc.versions, *svc.relay_chooser,
      *svc.leg_planner, svc.trackers, *svc.events, *svc.interfaces, svc.tasks,
      DedicatedTunnelsOptions{svc.options.logger, svc.options.wireguard_path, svc.options.doh_resolvers,
                              svc.options.doh_roots, svc.options.geolocation_host, svc.options.profile_sinks,
                              svc.options.network});
  AssembleFreshness(svc);
  AssembleRelaySelection(svc);
  AssembleInterfacePlanning(svc);
  // This desk dereferences the trackers, both chart parts, the profiles and the account, so it
  // cannot move above the calls that set them. The app rules below need svc.dedicated in the same
  // way.
  svc.connection_desk =
      std::make_unique<ConnectionDesk>(svc.ctx, svc.clock, *svc.trackers, *svc.conn_charts, *svc.profile_charts,
                                       *svc.rules, *svc.catalog, *svc.user_data, *svc.profiles, *svc.account);
  svc.app_rules = std::make_unique<AppRules>(*svc.app_traffic, *svc.dedicated);
  svc.traffic_reports = std::make_unique<TrafficReports>(svc.clock, svc.overview, *svc.load_balance);
  AssembleOptimizationRoles(svc);
  // The handler belongs to svc, so a strong reference stored in it would form a cycle and keep the
  // services alive for good. lock() holds them only for the length of one call; once they are
  // gone, the call returns an error.
  svc.handler->SetHTTPSync([weak](const data::CMSMessage& m) -> Result<Answer> {
    auto self = weak.lock();
    if (!self) return ex::New("coordinator closed");
    return self->session->HTTPSyncFunc(m);
  });
  // With the services gone there is no session to ask, so the mode reads as kTransportAuto.
  svc.handler->SetTransportModeFunc([weak] {
    auto self = weak.lock();
    return self ? self->session->Mode() : kTransportAuto;
  });
}

}  // namespace velkor::coordinator
