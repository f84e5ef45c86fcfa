// The coordinator's connection hooks and the connection operations that the
// trackers package carries out: trackers, the registry and its closes,
// rejections and the connection logs.
#include "appnat/table.h"
#include "apptraffic/meter.h"
#include "common/exceptions/exceptions.h"
#include "coordinator/assembly.h"
#include "coordinator/dedicated/apptunnels.h"
#include "coordinator/trackers/tracker.h"
#include "data/records.h"
#include "data/stats.pb.h"
#include "geoip/reader.h"
#include "log/id.h"
#include "service/registry.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

void AssembleChartStore(Services& svc) {
  // The store the connection charts and the listed connections' live ping
  // come from; its chart loop and feeds join as they are built. It comes
  // before the route observer, whose hooks hold it from their start.
  StatisticsOptions so;
  so.logger = svc.options.logger;
  so.stats_path = svc.options.stats_path;
  so.core_version = svc.options.core_version;
  so.client_version = svc.options.client_version;
  so.crash_store = svc.options.crash_store;
  so.tun_capture = svc.options.tun_capture;
  // The adapter networks, the leg planner, the account, the relay health and
  // the profile logs are assembled later in the assembly.
  StatisticsHooks sh;
  sh.asn = [&svc](const std::string& iface) {
    return svc.adapter_networks ? svc.adapter_networks->adapterASN(iface) : 0u;
  };
  sh.refresh_adapters = [&svc] {
    if (svc.adapter_networks) svc.adapter_networks->refreshAdapterNetworks();
  };
  sh.send_relay_failures = [&svc] {
    if (svc.relay_health) svc.relay_health->sendRelayFailures();
  };
  sh.send_profile_logs = [&svc] {
    if (svc.profile_logs) svc.profile_logs->sendProfileLogs();
  };
  sh.session_interface = [&svc](Ref<data::ProfileState> state) {
    return svc.leg_planner ? svc.leg_planner->EffectiveProfileDefaultInterface(state) : std::string();
  };
  sh.flush_traces = [&svc](int64_t now, bool force) {
    if (svc.options.chart_store) svc.stats->FlushTraces(*svc.options.chart_store, now, force);
  };
  sh.is_admin = [&svc] { return svc.account->IsAdmin(); };
  svc.wiring.Note("statistics", sh);
  svc.stats =
      std::make_unique<Statistics>(svc.ctx, svc.clock, *svc.interfaces, *svc.session, *svc.device, *svc.requests,
                                   *svc.events, svc.tasks, svc.wiring, std::move(so), std::move(sh));
  svc.wiring.Note("chart_store", StatsChartHooks(svc));
  if (!svc.options.chart_store) {
    svc.options.chart_store = std::make_shared<charts::RouteChartStore>(svc.clock, StatsChartHooks(svc));
  } else {
    // A store given by the caller keeps its own hooks and gains the
    // statistics feeds it lacks.
    svc.options.chart_store->FillHooks(StatsChartHooks(svc));
  }
}

charts::StoreHooks StatsChartHooks(Services& svc) {
  std::weak_ptr<Services> self = svc.weak;
  charts::StoreHooks h;
  svc.stats->FillChartHooks(h);
  h.record_stats_probes = [self](std::string_view tag, const std::vector<std::string>& profiles,
                                 const std::map<std::string, charts::ProbedRouteSlot>& slots, int64_t at) {
    auto c = self.lock();
    if (c && c->options.chart_store) c->stats->RecordStatsProbes(*c->options.chart_store, tag, profiles, slots, at);
  };
  h.feed_leg_probes = [self](std::string_view tag, const std::shared_ptr<const adapter::LinkQuality>& q) {
    if (auto c = self.lock()) feedLegProbes(*c, std::string(tag), q.get());
  };
  h.feed_leg_carry = [self](const std::shared_ptr<const adapter::LinkQuality>& q) {
    if (auto c = self.lock()) feedLegCarry(*c, q.get());
  };
  h.profile_ids_for_route_tag = [self](std::string_view route_tag) {
    auto c = self.lock();
    return c ? profileIdsOnRoute(*c, route_tag) : std::vector<std::string>{};
  };
  h.unified_routes = [self](std::string_view profile_id) {
    auto c = self.lock();
    auto state = c ? c->rules->GetProfileState(profile_id) : nullptr;
    return state && state->has_route_connections();
  };
  return h;
}

void AssembleTrackers(Services& svc) {
  // Trackers keep the registry, and with it these hooks, for as long as the
  // engine's copy tasks carry their connections, which may be after the
  // coordinator has gone: the hooks hold it weakly.
  std::weak_ptr<Services> weak = svc.weak;
  trackers::Hooks hooks;
  hooks.clock = &svc.clock;
  hooks.logger = svc.options.logger;
  hooks.find_profile_by_rule_tag = [weak](std::string_view tag) -> std::pair<Ref<data::Profile>, Ref<data::Title>> {
    auto self = weak.lock();
    if (!self) return {};
    return self->rules->FindProfileByRuleTag(tag);
  };
  hooks.profile = [weak](std::string_view id) -> Ref<data::Profile> {
    auto self = weak.lock();
    return self ? self->catalog->GetProfile(id) : nullptr;
  };
  hooks.profiles = [weak]() -> RefMap<data::Profile> {
    auto self = weak.lock();
    return self ? self->catalog->GetProfiles() : RefMap<data::Profile>();
  };
  // Called for every downloaded chunk: only a profile that may be throttled
  // pays for the lock of the weak reference.
  hooks.throttle_download = [weak](const adapter::Ref<data::Profile>& profile, int64_t n) {
    if (!trackers::MayThrottle(profile.get())) return;
    if (auto self = weak.lock()) self->app_traffic->ThrottleProfileDownload(profile, n);
  };
  // Downloads through a dedicated-IP tunnel: only those ask the meter.
  hooks.pace_tunnel_download = [weak](std::string_view outbound, std::string_view path, int64_t n) {
    if (!outbound.starts_with("wg-") || path.empty()) return;
    auto self = weak.lock();
    if (!self || !self->app_traffic->HasMeter()) return;
    auto& view = *self->app_traffic;
    view.Hold(dedicated::TunnelPacingWait(outbound, path, n, [&view](std::string_view p, int64_t bytes) {
      return view.TunnelDelay(p, bytes);
    }));
  };
  hooks.with_session_ping = [store = std::weak_ptr<charts::RouteChartStore>(svc.options.chart_store)](
                                const std::vector<data::ConnectionStats*>& list) {
    if (auto s = store.lock()) s->WithSessionPing(list);
  };
  // The observer outlives no coordinator call: the trackers reach it weakly,
  // the activity notice without touching the coordinator.
  std::weak_ptr<observer::RouteObserver> watcher = svc.observer;
  hooks.start_watching_route = [weak](const std::string& tag, const Ref<data::RelayRoute>& route,
                                      const trackers::UUID& id) {
    if (auto self = weak.lock()) StartWatchingRoute(*self, tag, route, id);
  };
  hooks.stop_watching = [watcher](const std::string& tag, const trackers::UUID& id) {
    if (auto o = watcher.lock()) o->StopWatching(tag, id);
  };
  hooks.notify_data_activity = [watcher](const std::string& tag, int64_t up, int64_t down, float latency) {
    if (auto o = watcher.lock()) o->Routes().NotifyDataActivity(tag, up, down, latency);
  };
  std::weak_ptr<statistics::StatsCollector> collector = svc.stats->Collector();
  hooks.stats_joined = [weak, collector](const trackers::TrackerMetadata& record) {
    auto c = collector.lock();
    auto self = weak.lock();
    if (!c || !self) return;
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(self->clock.Wall().time_since_epoch()).count();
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
  svc.wiring.Note("trackers", hooks);
  svc.trackers = std::make_shared<trackers::Registry>(std::move(hooks));

  trackers::AppTrafficHooks view;
  view.clock = &svc.clock;
  view.registry = svc.trackers;
  view.meter = svc.options.app_traffic ? svc.options.app_traffic
                                       : trackers::MeterView(service::FromContext<apptraffic::Meter>(svc.ctx));
  view.emit = [&svc](std::string_view event, std::any value) { svc.events->Emit(event, std::move(value)); };
  view.emit_due = [&svc](std::string_view event, runtime::MonoTime t) { return svc.events->UIEmitDue(event, t); };
  view.profile = [&svc](std::string_view id) { return svc.catalog->GetProfile(id); };
  // The router, DNS router and NAT table are looked up when used: the
  // coordinator may be made before them.
  view.reverse_lookup = [&svc](const common::netip::Addr& a) -> std::optional<std::string> {
    auto dns = service::FromContext<adapter::DNSRouter>(svc.ctx);
    return dns ? dns->LookupReverseMapping(a) : std::nullopt;
  };
  view.country = [&svc](const common::netip::Addr& a) -> std::string {
    auto router = service::FromContext<adapter::Router>(svc.ctx);
    auto reader = router ? router->GeoIPReader() : nullptr;
    if (!reader) return {};
    auto geo = reader->Lookup(a);
    return geo.Ok() && *geo ? (*geo)->Country : std::string();
  };
  view.set_app_routes = [&svc](const std::vector<adapter::AppRouteRule>& rules) {
    if (auto table = service::FromContext<appnat::Table>(svc.ctx)) table->SetRules(rules);
  };
  svc.wiring.Note("app_traffic", view);
  svc.app_traffic = std::make_unique<trackers::AppTrafficView>(std::move(view));
  svc.conn_charts = std::make_unique<trackers::ConnectionCharts>(svc.trackers, svc.options.chart_store);

  trackers::RejectHooks rejects;
  rejects.clock = &svc.clock;
  rejects.logger = svc.options.logger;
  rejects.emit = [&svc](std::string_view event, std::any value) { svc.events->Emit(event, std::move(value)); };
  rejects.report_profile_log = [&svc](const std::string& profile_id, const std::string& trigger) {
    svc.profile_logs->reportProfileLog(profile_id, trigger, "");
  };
  rejects.go = [&svc](std::function<void()> fn) { Spawn(svc, "coordinator-reject-report", std::move(fn)); };
  svc.wiring.Note("rejections", rejects);
  svc.rejections = std::make_unique<trackers::Rejections>(std::move(rejects));
}

}  // namespace velkor::coordinator
