// The coordinator's relay health: the service checks and diagnoses, the
// unavailable marks, the failure reports and the relay route sessions the
// tunnel registers, over the coordinator's stores, interfaces and link.
#include "common/exceptions/exceptions.h"
#include "coordinator/coordinator.h"
#include "coordinator/optimize/probing.h"
#include "data/records.h"
#include "data/stats.pb.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

ProbeHooks Coordinator::InterfaceProbeHooks() {
  ProbeHooks probe;
  probe.clock = &clock_;
  probe.logger = options_.logger;
  probe.available_interfaces = [this](bool ipv6) {
    return interfaces->Verified(ipv6);
  };
  probe.lookup_usable_interface = [this](std::string_view name) { return interfaces->LookupUsableInterface(std::string(name)); };
  probe.interface_finder = [this]() -> std::shared_ptr<common::control::InterfaceFinder> {
    auto network = Network();
    return network ? network->InterfaceFinder() : nullptr;
  };
  probe.store_entry_rtt = [this](std::string_view iface, std::string_view node, std::string_view version,
                                 std::string_view transport, float ms) {
    entry_rtt_.Store(iface, node, version, transport, ms);
  };
  probe.edge_ping = [this](std::string_view iface, std::string_view node, std::string_view version,
                           std::string_view network, float ms, runtime::WallTime at) {
    stats->RecordStatsEdgePing(iface, node, version, network, ms, at);
  };
  return probe;
}

void Coordinator::InitRelayHealth() {
  ProbeHooks probe = InterfaceProbeHooks();
  wiring_.Note("relay_health_prober", probe);
  auto prober = std::make_shared<EntryProber>(probe);

  RelayHealthHooks h;
  h.ctx = ctx_;
  h.clock = &clock_;
  h.logger = options_.logger;
  h.relay_route = [this](std::string_view key) -> RelayRoutePtr {
    auto all = relay_routes_.Snapshot();
    auto it = all.find(std::string(key));
    return it == all.end() ? nullptr : it->second;
  };
  h.relay_routes = [this] { return relay_routes_.Snapshot(); };
  h.credentials = [this] { return session->GetCredentials(); };
  h.server_version = [this] { return versions->GetServerVersion(); };
  h.nodes = [this] { return catalog_->GetNodes(); };
  h.available_interfaces = [this](bool ipv6) {
    return interfaces->VerifiedNames(ipv6);
  };
  h.interface_internet_down = [this](std::string_view name) { return interfaces->InterfaceInternetDown(std::string(name)); };
  h.ordered_interfaces = [this](std::vector<std::string> names) { return adapter_order_.orderedInterfaces(names); };
  // The route observer is assembled later; it follows republished routes.
  h.update_route = [this](std::string_view key, RelayRoutePtr route) {
    if (observer_) observer_->UpdateRoute(key, std::move(route));
  };
  h.interface_finder = probe.interface_finder;
  h.each_connection = [this](const std::function<void(const RelayConnView&)>& visit) {
    trackers_->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      trackers::TrackerMetadata m = t->Metadata();
      RelayConnView v;
      if (m.Metadata.Node) v.node_id = m.Metadata.Node->id();
      v.closed = m.ClosedAt != runtime::WallTime{};
      v.download = m.Download();
      v.last_download = m.LastDownload();
      v.relay_route = m.Metadata.RelayRoute;
      visit(v);
      return true;
    });
  };
  h.ban_server = [this](std::string_view addr, runtime::Duration) {
    dead_entries_->Record().banServer(addr, clock_.Now());
  };
  h.unban_server = [this](std::string_view addr) { return dead_entries_->Record().clearServer(addr); };
  h.republish_relay_routes = [this](std::string_view relay) { dead_entries_->RepublishRelayRoutes(relay); };
  h.clear_dropped_relay = [this](std::string_view key) { (void)dead_entries_->Record().clearRelayDropped(key); };
  h.note_alive = [this](std::string_view addr) { dead_entries_->Record().noteAlive(addr, clock_.Now()); };
  h.alive_within = [this](const std::vector<std::string>& addrs, runtime::Duration window) {
    return dead_entries_->Record().aliveWithin(addrs, window, clock_.Now());
  };
  h.report_relay_problem = [this](std::string_view relay, std::string_view trigger) {
    profile_logs_->reportRelayProblem(relay, trigger);
  };
  // The relay selection is assembled last in Init.
  h.notify_path_event = [this](adapter::RelayPathEvent e) { relay_selection_->NotifyRelayPathEvent(std::move(e)); };
  h.verify_chain = [prober](const runtime::Context& ctx, const data::NodeRoute* path, std::string_view transport,
                            int count, std::string_view iface) {
    return prober->verifyRelayChainOnInterface(ctx, path, transport, count, iface);
  };
  h.statistics_enabled = [this] { return stats->StatisticsEnabled(); };
  h.can_sync = [this] { return session->CanSyncWithServer(); };
  h.send_report = [this](const data::RelayFailureReport& r) { return SendRelayFailureReport(*requests_, r); };
  h.device_hash = [this] { return device->DeviceHash(); };
  h.publish_relay_route_patch = [this](const RelayRoutePatch& patch) {
    relay_refresh_->syncCommittedRelayRoutes(patch);
  };
  h.app_version = options_.core_version;
  h.client_version = options_.client_version;
  wiring_.Note("relay_health", h);
  relay_health_ = std::make_shared<RelayHealth>(std::move(h));

  WarmupHooks wh;
  wh.ctx = ctx_;
  wh.clock = &clock_;
  wh.logger = options_.logger;
  wh.available_interfaces = [this] { return interfaces->AllVerifiedNames(); };
  // Its own: h has been moved into the relay health by now.
  wh.interface_internet_down = [this](std::string_view name) { return interfaces->InterfaceInternetDown(std::string(name)); };
  wh.live_session_profiles = [this] { return relay_health_->Sessions().ProfileSessions().keys(); };
  wh.profile = [this](std::string_view id) { return catalog_->GetProfile(id); };
  wh.profile_state = [this](std::string_view id) { return rules_->GetProfileState(id); };
  wh.replace_profile_state = [this](const Ref<data::ProfileState>& prev, Ref<data::ProfileState> next) {
    return rules_->ReplaceProfileState(prev, std::move(next));
  };
  wh.client_settings = [this] { return settings->GetClientSettings(); };
  wh.notify_multipath_relay_profiles = [this] { NotifyMultipathRelayProfiles(); };
  // The route observer comes later in Init; these run after it.
  wh.watched_routes = [this] { return observer_ ? observer_->Routes().WatchedKeys() : std::vector<std::string>{}; };
  wh.force_probe_route = [this](std::string_view key) {
    if (observer_) observer_->forceProbeRoute(std::string(key));
  };
  wiring_.Note("warmup", wh);
  warmup_ = std::make_shared<IfaceWarmup>(std::move(wh));

  ServerRouteHooks rh;
  rh.ctx = ctx_;
  rh.clock = &clock_;
  rh.logger = options_.logger;
  rh.nodes = [this] { return catalog_->GetNodes(); };
  rh.emit = [this](std::string_view event, std::any value) { events_->Emit(event, std::move(value)); };
  rh.notify_relay_route_updated = [this](const std::string& key, RelayRoutePtr route) {
    relay_health_->Sessions().notifyRelayRouteUpdated(key, std::move(route));
  };
  rh.without_dead_entries = [this](std::string_view relay, RelayRoutePtr route) {
    return dead_entries_->WithoutDeadEntries(relay, std::move(route));
  };
  rh.relay_routes = [this] { return relay_routes_.Snapshot(); };
  rh.relay_route = [this](std::string_view key) { return relay_routes_.Load(key); };
  rh.replace_relay_route = [this](const std::string& key, const RelayRoutePtr& prev, RelayRoutePtr next) {
    return relay_routes_.Replace(key, prev, std::move(next));
  };
  // A relay that lost paths is measured again at once, so that its live
  // legs move off the dropped ones.
  rh.lost_route_refresh = [this](const std::string& relay_id) {
    if (auto& hook = lostRouteRefreshHook()) hook(this, relay_id);
  };
  rh.link_status = [this] { return session->Status().value; };
  rh.update_routes = [this] { return data_sync->UpdateRoutes(); };
  rh.fetch_account = [this]() -> std::optional<AccountCheck> {
    auto got = account_->Fetch();
    if (!got.Ok() || !*got) return std::nullopt;
    auto json = EncodeAccountRecord(**got);
    if (!json.Ok()) return std::nullopt;
    return AccountCheck{*json, [this, record = **got] { account_->RefreshWith(record); }};
  };
  wiring_.Note("server_routes", rh);
  server_routes_ = std::make_shared<ServerRoutes>(std::move(rh));
}

void Coordinator::NotifyRelayProfileUpdated(const std::string& profile_id) {
  if (options_.notify_relay_profile_updated) {
    options_.notify_relay_profile_updated(profile_id);
  } else {
    relay_health_->Sessions().notifyRelayProfileUpdated(profile_id);
  }
}

Error Coordinator::HandleRoutesData(const data::SMCMessage& m) {
  data::RoutesPayload payload;
  if (!data::DecodePayload(m, &payload)) return ex::New("unmarshal routes");
  // An answer without its time is no table: the one in use stays, and so
  // does the answer the offline snapshot keeps.
  if (!payload.has_update() || !payload.update().has_last_update_at()) {
    Log(common::logger::Level::kError, "empty routes data received");
    return {};
  }
  (void)StoreReceived(m);
  RouteTable table;
  table.reserve(payload.routes_size());
  for (const auto& r : payload.routes()) table.push_back(std::make_shared<const data::Route>(r));
  {
    // A time the clock cannot hold leaves the watermark as it was.
    const auto& t = payload.update().last_update_at();
    if (auto at = profiles::WallTimeAt(t.seconds(), t.nanos())) catalog_->Marks().StoreWatermark(data::UPDATE_TYPE_ROUTES, *at);
  }
  const RouteTable received = table;
  if (server_routes_->setServerRoutes(std::move(table))) {
    Spawn("coordinator-routes-change", [this] { server_routes_->applyServerRouteChange(); });
  }
  server_refresh_->noteServerLatencies(received);
  return {};
}

}  // namespace velkor::coordinator
