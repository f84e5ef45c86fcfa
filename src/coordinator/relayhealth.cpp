// The coordinator's relay health: the service checks and diagnoses, the
// unavailable marks, the failure reports and the relay route sessions the
// tunnel registers, over the coordinator's stores, interfaces and link.
#include "common/exceptions/exceptions.h"
#include "coordinator/assembly.h"
#include "coordinator/coordinator.h"
#include "coordinator/optimize/probing.h"
#include "data/records.h"
#include "data/stats.pb.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

// The hooks keep a reference to svc and the address of its clock, so svc has to outlive whatever
// holds the returned struct. Nothing is fetched here: each hook reads its store or interface at
// the time it is called.
ProbeHooks InterfaceProbeHooks(Services& svc) {
  ProbeHooks probe;
  probe.clock = &svc.clock;
  probe.logger = svc.options.logger;
  probe.available_interfaces = [&svc](bool ipv6) { return svc.interfaces->Verified(ipv6); };
  probe.lookup_usable_interface = [&svc](std::string_view name) {
    return svc.interfaces->LookupUsableInterface(std::string(name));
  };
  // Without a network there is no finder, so whoever calls this hook has to cope with a null
  // result.
  probe.interface_finder = [&svc]() -> std::shared_ptr<common::control::InterfaceFinder> {
    auto network = Network(svc);
    return network ? network->InterfaceFinder() : nullptr;
  };
  probe.store_entry_rtt = [&svc](std::string_view iface, std::string_view node, std::string_view version,
                                 std::string_view transport,
                                 float ms) { svc.entry_rtt.Store(iface, node, version, transport, ms); };
  // The time of the ping comes from the caller and is passed on, so a sample recorded late still
  // carries the moment it was measured.
  probe.edge_ping = [&svc](std::string_view iface, std::string_view node, std::string_view version,
                           std::string_view network, float ms, runtime::WallTime at) {
    svc.stats->RecordStatsEdgePing(iface, node, version, network, ms, at);
  };
  return probe;
}

// Builds the relay health, then the warmup, then the server routes, each from its own hook struct.
// The hooks are how the three reach one another and parts that are assembled later, so they look
// svc's members up when called instead of copying pointers now. Calling one of them during
// assembly could meet a part that is still null.
void AssembleRelayHealth(Services& svc) {
  ProbeHooks probe = InterfaceProbeHooks(svc);
  svc.wiring.Note("relay_health_prober", probe);
  // Shared because verify_chain below captures it by value: the prober lives as long as that hook
  // does, after this function has returned.
  auto prober = std::make_shared<EntryProber>(probe);

  RelayHealthHooks h;
  h.ctx = svc.ctx;
  h.clock = &svc.clock;
  h.logger = svc.options.logger;
  // The lookup runs on a snapshot, and the returned pointer keeps the route alive after that map
  // is gone. An unknown key gives null.
  h.relay_route = [&svc](std::string_view key) -> RelayRoutePtr {
    auto all = svc.relay_routes.Snapshot();
    auto it = all.find(std::string(key));
    return it == all.end() ? nullptr : it->second;
  };
  h.relay_routes = [&svc] { return svc.relay_routes.Snapshot(); };
  h.credentials = [&svc] { return svc.session->GetCredentials(); };
  h.server_version = [&svc] { return svc.versions->GetServerVersion(); };
  h.nodes = [&svc] { return svc.catalog->GetNodes(); };
  h.available_interfaces = [&svc](bool ipv6) { return svc.interfaces->VerifiedNames(ipv6); };
  h.interface_internet_down = [&svc](std::string_view name) {
    return svc.interfaces->InterfaceInternetDown(std::string(name));
  };
  h.ordered_interfaces = [&svc](std::vector<std::string> names) { return svc.adapter_order.orderedInterfaces(names); };
  // The route observer is assembled later; it follows republished routes.
  h.update_route = [&svc](std::string_view key, RelayRoutePtr route) {
    // Until the observer exists an update is dropped here, not queued.
    if (svc.observer) svc.observer->UpdateRoute(key, std::move(route));
  };
  h.interface_finder = probe.interface_finder;
  // Flattens each tracker into a plain view, so the relay health needs to know nothing of
  // trackers. The callback returns true whatever visit does, which means a visitor has no way to
  // end the walk.
  h.each_connection = [&svc](const std::function<void(const RelayConnView&)>& visit) {
    svc.trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      trackers::TrackerMetadata m = t->Metadata();
      RelayConnView v;
      // A connection without a node leaves node_id at its default.
      if (m.Metadata.Node) v.node_id = m.Metadata.Node->id();
      // A default WallTime in ClosedAt stands for a connection that is still open.
      v.closed = m.ClosedAt != runtime::WallTime{};
      v.download = m.Download();
      v.last_download = m.LastDownload();
      v.relay_route = m.Metadata.RelayRoute;
      visit(v);
      return true;
    });
  };
  h.ban_server = [&svc](std::string_view addr, runtime::Duration) {
    // Bans, alive notes and the alive window all take their time from svc.clock, so they can be
    // compared with each other; a different clock in one of them would break that.
    svc.dead_entries->Record().banServer(addr, svc.clock.Now());
  };
  h.unban_server = [&svc](std::string_view addr) { return svc.dead_entries->Record().clearServer(addr); };
  h.republish_relay_routes = [&svc](std::string_view relay) { svc.dead_entries->RepublishRelayRoutes(relay); };
  h.clear_dropped_relay = [&svc](std::string_view key) { (void)svc.dead_entries->Record().clearRelayDropped(key); };
  h.note_alive = [&svc](std::string_view addr) { svc.dead_entries->Record().noteAlive(addr, svc.clock.Now()); };
  h.alive_within = [&svc](const std::vector<std::string>& addrs, runtime::Duration window) {
    return svc.dead_entries->Record().aliveWithin(addrs, window, svc.clock.Now());
  };
  h.report_relay_problem = [&svc](std::string_view relay, std::string_view trigger) {
    svc.profile_logs->reportRelayProblem(relay, trigger);
  };
  // The relay selection is assembled last in the assembly.
  h.notify_path_event = [&svc](adapter::RelayPathEvent e) { svc.relay_selection->NotifyRelayPathEvent(std::move(e)); };
  h.verify_chain = [prober](const runtime::Context& ctx, const data::NodeRoute* path, std::string_view transport,
                            int count, std::string_view iface) {
    return prober->verifyRelayChainOnInterface(ctx, path, transport, count, iface);
  };
  h.statistics_enabled = [&svc] { return svc.stats->StatisticsEnabled(); };
  h.can_sync = [&svc] { return svc.session->CanSyncWithServer(); };
  h.send_report = [&svc](const data::RelayFailureReport& r) { return SendRelayFailureReport(*svc.requests, r); };
  h.device_hash = [&svc] { return svc.device->DeviceHash(); };
  h.publish_relay_route_patch = [&svc](const RelayRoutePatch& patch) {
    svc.relay_refresh->syncCommittedRelayRoutes(patch);
  };
  h.app_version = svc.options.core_version;
  h.client_version = svc.options.client_version;
  // Has to come before the move on the next line, which leaves h's hooks in no usable state. The
  // same order is kept for the other two structs below.
  svc.wiring.Note("relay_health", h);
  svc.relay_health = std::make_shared<RelayHealth>(std::move(h));

  WarmupHooks wh;
  wh.ctx = svc.ctx;
  wh.clock = &svc.clock;
  wh.logger = svc.options.logger;
  wh.available_interfaces = [&svc] { return svc.interfaces->AllVerifiedNames(); };
  // Its own: h has been moved into the relay health by now.
  wh.interface_internet_down = [&svc](std::string_view name) {
    return svc.interfaces->InterfaceInternetDown(std::string(name));
  };
  // Reads the sessions of the relay health built above, so the warmup sees profiles that register
  // later as well.
  wh.live_session_profiles = [&svc] { return svc.relay_health->Sessions().ProfileSessions().keys(); };
  wh.profile = [&svc](std::string_view id) { return svc.catalog->GetProfile(id); };
  wh.profile_state = [&svc](std::string_view id) { return svc.rules->GetProfileState(id); };
  wh.replace_profile_state = [&svc](const Ref<data::ProfileState>& prev, Ref<data::ProfileState> next) {
    return svc.rules->ReplaceProfileState(prev, std::move(next));
  };
  wh.client_settings = [&svc] { return svc.settings->GetClientSettings(); };
  wh.notify_multipath_relay_profiles = [&svc] { NotifyMultipathRelayProfiles(svc); };
  // The route observer comes later in the assembly; these run after it.
  wh.watched_routes = [&svc] {
    return svc.observer ? svc.observer->Routes().WatchedKeys() : std::vector<std::string>{};
  };
  wh.force_probe_route = [&svc](std::string_view key) {
    if (svc.observer) svc.observer->forceProbeRoute(std::string(key));
  };
  svc.wiring.Note("warmup", wh);
  svc.warmup = std::make_shared<IfaceWarmup>(std::move(wh));

  ServerRouteHooks rh;
  rh.ctx = svc.ctx;
  rh.clock = &svc.clock;
  rh.logger = svc.options.logger;
  rh.nodes = [&svc] { return svc.catalog->GetNodes(); };
  rh.emit = [&svc](std::string_view event, std::any value) { svc.events->Emit(event, std::move(value)); };
  // This is the way from the server routes back to the relay sessions: a route updated there is
  // handed to the sessions registered under its key.
  rh.notify_relay_route_updated = [&svc](const std::string& key, RelayRoutePtr route) {
    svc.relay_health->Sessions().notifyRelayRouteUpdated(key, std::move(route));
  };
  rh.without_dead_entries = [&svc](std::string_view relay, RelayRoutePtr route) {
    return svc.dead_entries->WithoutDeadEntries(relay, std::move(route));
  };
  rh.relay_routes = [&svc] { return svc.relay_routes.Snapshot(); };
  rh.relay_route = [&svc](std::string_view key) { return svc.relay_routes.Load(key); };
  // The swap succeeds only while prev is still the stored route. On false another writer got in
  // between, and next has not been stored.
  rh.replace_relay_route = [&svc](const std::string& key, const RelayRoutePtr& prev, RelayRoutePtr next) {
    return svc.relay_routes.Replace(key, prev, std::move(next));
  };
  // A relay that lost paths is measured again at once, so that its live
  // legs move off the dropped ones.
  rh.lost_route_refresh = [&svc](const std::string& relay_id) {
    // The hook is looked up at each call, so it can be set after the assembly; while it is unset,
    // a lost route starts no refresh here.
    if (auto& hook = lostRouteRefreshHook()) hook(&svc, relay_id);
  };
  rh.link_status = [&svc] { return svc.session->Status().value; };
  rh.update_routes = [&svc] { return svc.data_sync->UpdateRoutes(); };
  // A failed fetch, an empty account and a record that cannot be encoded all give nullopt, so the
  // caller can't tell them apart. On success the record is captured by value: the returned
  // function refreshes with exactly the record the JSON was made from, and nothing is refreshed
  // unless the caller runs it.
  rh.fetch_account = [&svc]() -> std::optional<AccountCheck> {
    auto got = svc.account->Fetch();
    if (!got.Ok() || !*got) return std::nullopt;
    auto json = EncodeAccountRecord(**got);
    if (!json.Ok()) return std::nullopt;
    return AccountCheck{*json, [&svc, record = **got] { svc.account->RefreshWith(record); }};
  };
  svc.wiring.Note("server_routes", rh);
  svc.server_routes = std::make_shared<ServerRoutes>(std::move(rh));
}

// The option replaces the default and does not add to it: when it is set, the sessions are not
// notified from here.
void NotifyRelayProfileUpdated(Services& svc, const std::string& profile_id) {
  if (svc.options.notify_relay_profile_updated) {
    svc.options.notify_relay_profile_updated(profile_id);
  } else {
    svc.relay_health->Sessions().notifyRelayProfileUpdated(profile_id);
  }
}

// Only an undecodable payload is returned as an error; an answer without its time is logged and
// counts as handled. Both checks come before anything is stored, so a rejected answer changes
// neither the kept message, the watermark nor the table. An answer that has a time but no routes
// passes, and its empty table is handed on like any other.
Error HandleRoutesData(Services& svc, const data::SMCMessage& m) {
  data::RoutesPayload payload;
  if (!data::DecodePayload(m, &payload)) return ex::New("unmarshal routes");
  // An answer without its time is no table: the one in use stays, and so
  // does the answer the offline snapshot keeps.
  if (!payload.has_update() || !payload.update().has_last_update_at()) {
    Log(svc, common::logger::Level::kError, "empty routes data received");
    return {};
  }
  (void)StoreReceived(svc, m);
  RouteTable table;
  table.reserve(payload.routes_size());
  // Each route is copied out of the payload, which is local and gone on return, while the table's
  // entries live on.
  for (const auto& r : payload.routes()) table.push_back(std::make_shared<const data::Route>(r));
  {
    // A time the clock cannot hold leaves the watermark as it was.
    const auto& t = payload.update().last_update_at();
    if (auto at = profiles::WallTimeAt(t.seconds(), t.nanos()))
      svc.catalog->Marks().StoreWatermark(data::UPDATE_TYPE_ROUTES, *at);
  }
  // The next statement moves table away, and the latencies still need it. This copies pointers
  // only; the routes themselves are shared.
  const RouteTable received = table;
  // Only when setServerRoutes returns true is the follow-up work started, and it runs as a task of
  // its own so that this handler doesn't wait for it.
  if (svc.server_routes->setServerRoutes(std::move(table))) {
    Spawn(svc, "coordinator-routes-change", [&svc] { svc.server_routes->applyServerRouteChange(); });
  }
  // Runs whatever setServerRoutes returned, so an answer that starts no change task still delivers
  // its latencies.
  svc.server_refresh->noteServerLatencies(received);
  return {};
}

}  // namespace velkor::coordinator
