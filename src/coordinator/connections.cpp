// The coordinator's connection hooks and the connection operations that the
// trackers package carries out: trackers, the registry and its closes,
// rejections and the connection logs.
#include "appnat/table.h"
#include "apptraffic/meter.h"
#include "common/exceptions/exceptions.h"
#include "coordinator/coordinator.h"
#include "coordinator/dedicated/apptunnels.h"
#include "coordinator/trackers/tracker.h"
#include "geoip/reader.h"
#include "log/id.h"
#include "data/records.h"
#include "data/stats.pb.h"
#include "service/registry.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

namespace {

// The log id the logging layer put into the connection's context, else 0.
uint32_t ConnectionLogID(const runtime::Context& ctx) {
  auto id = log::IDFromContext(ctx);
  return id ? id->ID : 0;
}

}  // namespace

void Coordinator::InitChartStore() {
  // The store the connection charts and the listed connections' live ping
  // come from; its chart loop and feeds join as they are built. It comes
  // before the route observer, whose hooks hold it from their start.
  StatisticsOptions so;
  so.logger = options_.logger;
  so.stats_path = options_.stats_path;
  so.core_version = options_.core_version;
  so.client_version = options_.client_version;
  so.crash_store = options_.crash_store;
  so.tun_capture = options_.tun_capture;
  // The adapter networks, the leg planner, the account, the relay health and
  // the profile logs are assembled later in Init.
  StatisticsHooks sh;
  sh.asn = [this](const std::string& iface) { return adapter_networks_ ? adapter_networks_->adapterASN(iface) : 0u; };
  sh.refresh_adapters = [this] {
    if (adapter_networks_) adapter_networks_->refreshAdapterNetworks();
  };
  sh.send_relay_failures = [this] {
    if (relay_health_) relay_health_->sendRelayFailures();
  };
  sh.send_profile_logs = [this] {
    if (profile_logs_) profile_logs_->sendProfileLogs();
  };
  sh.session_interface = [this](Ref<data::ProfileState> state) {
    return leg_planner_ ? leg_planner_->EffectiveProfileDefaultInterface(state) : std::string();
  };
  sh.flush_traces = [this](int64_t now, bool force) {
    if (options_.chart_store) stats->FlushTraces(*options_.chart_store, now, force);
  };
  sh.is_admin = [this] { return account_->IsAdmin(); };
  wiring_.Note("statistics", sh);
  stats = std::make_unique<Statistics>(ctx_, clock_, *interfaces, *session, *device, *requests_, *events_, tasks_,
                                       wiring_, std::move(so), std::move(sh));
  wiring_.Note("chart_store", StatsChartHooks());
  if (!options_.chart_store) {
    options_.chart_store = std::make_shared<charts::RouteChartStore>(clock_, StatsChartHooks());
  } else {
    // A store given by the caller keeps its own hooks and gains the
    // statistics feeds it lacks.
    options_.chart_store->FillHooks(StatsChartHooks());
  }
}

charts::StoreHooks Coordinator::StatsChartHooks() {
  std::weak_ptr<Coordinator> self = weak_from_this();
  charts::StoreHooks h;
  stats->FillChartHooks(h);
  h.record_stats_probes = [self](std::string_view tag, const std::vector<std::string>& profiles,
                                 const std::map<std::string, charts::ProbedRouteSlot>& slots, int64_t at) {
    auto c = self.lock();
    if (c && c->options_.chart_store) c->stats->RecordStatsProbes(*c->options_.chart_store, tag, profiles, slots, at);
  };
  h.feed_leg_probes = [self](std::string_view tag, const std::shared_ptr<const adapter::LinkQuality>& q) {
    if (auto c = self.lock()) c->feedLegProbes(std::string(tag), q.get());
  };
  h.feed_leg_carry = [self](const std::shared_ptr<const adapter::LinkQuality>& q) {
    if (auto c = self.lock()) c->feedLegCarry(q.get());
  };
  h.profile_ids_for_route_tag = [self](std::string_view route_tag) {
    auto c = self.lock();
    return c ? c->profileIdsOnRoute(route_tag) : std::vector<std::string>{};
  };
  h.unified_routes = [self](std::string_view profile_id) {
    auto c = self.lock();
    auto state = c ? c->rules_->GetProfileState(profile_id) : nullptr;
    return state && state->has_route_connections();
  };
  return h;
}

void Coordinator::InitTrackers() {
  // Trackers keep the registry, and with it these hooks, for as long as the
  // engine's copy tasks carry their connections, which may be after the
  // coordinator has gone: the hooks hold it weakly.
  std::weak_ptr<Coordinator> weak = weak_from_this();
  trackers::Hooks hooks;
  hooks.clock = &clock_;
  hooks.logger = options_.logger;
  hooks.find_profile_by_rule_tag = [weak](std::string_view tag) -> std::pair<Ref<data::Profile>, Ref<data::Title>> {
    auto self = weak.lock();
    if (!self) return {};
    return self->rules_->FindProfileByRuleTag(tag);
  };
  hooks.profile = [weak](std::string_view id) -> Ref<data::Profile> {
    auto self = weak.lock();
    return self ? self->catalog_->GetProfile(id) : nullptr;
  };
  hooks.profiles = [weak]() -> RefMap<data::Profile> {
    auto self = weak.lock();
    return self ? self->catalog_->GetProfiles() : RefMap<data::Profile>();
  };
  // Called for every downloaded chunk: only a profile that may be throttled
  // pays for the lock of the weak reference.
  hooks.throttle_download = [weak](const adapter::Ref<data::Profile>& profile, int64_t n) {
    if (!trackers::MayThrottle(profile.get())) return;
    if (auto self = weak.lock()) self->app_traffic_->ThrottleProfileDownload(profile, n);
  };
  // Downloads through a dedicated-IP tunnel: only those ask the meter.
  hooks.pace_tunnel_download = [weak](std::string_view outbound, std::string_view path, int64_t n) {
    if (!outbound.starts_with("wg-") || path.empty()) return;
    auto self = weak.lock();
    if (!self || !self->app_traffic_->HasMeter()) return;
    auto& view = *self->app_traffic_;
    view.Hold(dedicated::TunnelPacingWait(outbound, path, n, [&view](std::string_view p, int64_t bytes) {
      return view.TunnelDelay(p, bytes);
    }));
  };
  hooks.with_session_ping = [store = std::weak_ptr<charts::RouteChartStore>(options_.chart_store)](
                                const std::vector<data::ConnectionStats*>& list) {
    if (auto s = store.lock()) s->WithSessionPing(list);
  };
  // The observer outlives no coordinator call: the trackers reach it weakly,
  // the activity notice without touching the coordinator.
  std::weak_ptr<observer::RouteObserver> watcher = observer_;
  hooks.start_watching_route = [weak](const std::string& tag, const Ref<data::RelayRoute>& route,
                                      const trackers::UUID& id) {
    if (auto self = weak.lock()) self->StartWatchingRoute(tag, route, id);
  };
  hooks.stop_watching = [watcher](const std::string& tag, const trackers::UUID& id) {
    if (auto o = watcher.lock()) o->StopWatching(tag, id);
  };
  hooks.notify_data_activity = [watcher](const std::string& tag, int64_t up, int64_t down, float latency) {
    if (auto o = watcher.lock()) o->Routes().NotifyDataActivity(tag, up, down, latency);
  };
  std::weak_ptr<statistics::StatsCollector> collector = stats->Collector();
  hooks.stats_joined = [weak, collector](const trackers::TrackerMetadata& record) {
    auto c = collector.lock();
    auto self = weak.lock();
    if (!c || !self) return;
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(self->clock_.Wall().time_since_epoch()).count();
    Ref<data::ProfileState> state = record.Metadata.ProfileState.load();
    c->TrackerJoined(
        [weak, state] {
          auto self = weak.lock();
          return self ? self->stats->StatsSessionInfo(state) : statistics::StatsSessionStart{};
        },
        now, record);
  };
  hooks.stats_left = [collector](runtime::WallTime now, const trackers::TrackerMetadata& record) {
    if (auto c = collector.lock()) {
      c->TrackerLeft(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(), record);
    }
  };
  hooks.user_stopped = [collector](const std::function<bool(std::string_view, std::string_view)>& pred) {
    if (auto c = collector.lock()) {
      c->UserStopped([&](const ::data::StatsGameSession& s) { return pred(s.profile_id(), s.title_id()); });
    }
  };
  wiring_.Note("trackers", hooks);
  trackers_ = std::make_shared<trackers::Registry>(std::move(hooks));

  trackers::AppTrafficHooks view;
  view.clock = &clock_;
  view.registry = trackers_;
  view.meter = options_.app_traffic ? options_.app_traffic
                                    : trackers::MeterView(service::FromContext<apptraffic::Meter>(ctx_));
  view.emit = [this](std::string_view event, std::any value) { events_->Emit(event, std::move(value)); };
  view.emit_due = [this](std::string_view event, runtime::MonoTime t) { return events_->UIEmitDue(event, t); };
  view.profile = [this](std::string_view id) { return catalog_->GetProfile(id); };
  // The router, DNS router and NAT table are looked up when used: the
  // coordinator may be made before them.
  view.reverse_lookup = [this](const common::netip::Addr& a) -> std::optional<std::string> {
    auto dns = service::FromContext<adapter::DNSRouter>(ctx_);
    return dns ? dns->LookupReverseMapping(a) : std::nullopt;
  };
  view.country = [this](const common::netip::Addr& a) -> std::string {
    auto router = service::FromContext<adapter::Router>(ctx_);
    auto reader = router ? router->GeoIPReader() : nullptr;
    if (!reader) return {};
    auto geo = reader->Lookup(a);
    return geo.Ok() && *geo ? (*geo)->Country : std::string();
  };
  view.set_app_routes = [this](const std::vector<adapter::AppRouteRule>& rules) {
    if (auto table = service::FromContext<appnat::Table>(ctx_)) table->SetRules(rules);
  };
  wiring_.Note("app_traffic", view);
  app_traffic_ = std::make_unique<trackers::AppTrafficView>(std::move(view));
  conn_charts_ = std::make_unique<trackers::ConnectionCharts>(trackers_, options_.chart_store);

  trackers::RejectHooks rejects;
  rejects.clock = &clock_;
  rejects.logger = options_.logger;
  rejects.emit = [this](std::string_view event, std::any value) { events_->Emit(event, std::move(value)); };
  rejects.report_profile_log = [this](const std::string& profile_id, const std::string& trigger) {
    profile_logs_->reportProfileLog(profile_id, trigger, "");
  };
  rejects.go = [this](std::function<void()> fn) { Spawn("coordinator-reject-report", std::move(fn)); };
  wiring_.Note("rejections", rejects);
  rejections_ = std::make_unique<trackers::Rejections>(std::move(rejects));
}

std::shared_ptr<adapter::Conn> Coordinator::RoutedConnection(const runtime::Context& ctx,
                                                             std::shared_ptr<adapter::Conn> conn,
                                                             const adapter::InboundContext& metadata,
                                                             std::shared_ptr<adapter::Rule> matched_rule,
                                                             std::shared_ptr<adapter::Outbound> outbound) {
  return trackers::TCPConn::New(std::move(conn), trackers_, ConnectionLogID(ctx), std::move(matched_rule), metadata,
                                outbound);
}

std::shared_ptr<adapter::PacketConn> Coordinator::RoutedPacketConnection(const runtime::Context& ctx,
                                                                         std::shared_ptr<adapter::PacketConn> conn,
                                                                         const adapter::InboundContext& metadata,
                                                                         std::shared_ptr<adapter::Rule> matched_rule,
                                                                         std::shared_ptr<adapter::Outbound> outbound) {
  return trackers::UDPConn::New(std::move(conn), trackers_, ConnectionLogID(ctx), std::move(matched_rule), metadata,
                                outbound);
}

}  // namespace velkor::coordinator
