// The coordinator's side of the usage statistics: the collector over its
// store, what only the coordinator knows (an interface's network kind, the
// adapter and capture mode of a new session), the feeds from the trackers
// and the route chart store, the statistics loop with its uploads, the
// ratings and the live view of the front end.
#include "common/exceptions/exceptions.h"
#include "coordinator/coordinator.h"
#include "coordinator/handler.h"
#include "coordinator/stats/traces.h"
#include "runtime/counted.h"
#include "data/records.h"
#include "data/stats.pb.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;

namespace {

constexpr int64_t kLiveLegsMs = 15000;

int64_t UnixMs(runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

int Coordinator::StatsNetworkKind(std::string_view iface) {
  auto network = Network();
  if (!network || iface.empty()) return ::data::STATS_NETWORK_KIND_UNKNOWN;
  for (const auto& i : network->NetworkInterfaces()) {
    if (i.Name != iface) continue;
    if (i.Type == constant::InterfaceTypeWIFI) return ::data::STATS_NETWORK_KIND_WIFI;
    if (i.Type == constant::InterfaceTypeCellular) return ::data::STATS_NETWORK_KIND_CELLULAR;
    if (i.Type == constant::InterfaceTypeEthernet) return ::data::STATS_NETWORK_KIND_ETHERNET;
    return ::data::STATS_NETWORK_KIND_OTHER;
  }
  return ::data::STATS_NETWORK_KIND_UNKNOWN;
}

statistics::StatsSessionStart Coordinator::StatsSessionInfo(Ref<data::ProfileState> state) {
  statistics::StatsSessionStart s;
  if (leg_planner_) s.iface = EffectiveProfileDefaultInterface(std::move(state));
  if (options_.tun_capture) s.captureMode = options_.tun_capture() ? "tun" : "ndis";
  return s;
}

void Coordinator::InitStats() {
  std::weak_ptr<Coordinator> weak = weak_from_this();
  auto store = statistics::StatsStore::Open(options_.stats_path ? *options_.stats_path : statistics::StatsStorePath());
  conn_stats_ = std::make_shared<statistics::StatsCollector>(
      store,
      [weak](std::string_view iface) {
        auto self = weak.lock();
        return self ? self->StatsNetworkKind(iface) : 0;
      },
      [weak](std::string_view iface) {
        auto self = weak.lock();
        return self && self->adapter_networks_ ? self->adapter_networks_->adapterASN(std::string(iface)) : 0u;
      },
      [weak](const ::data::StatsSessionInterval& iv) {
        if (auto self = weak.lock()) self->events_->Emit("stats-interval", json::RawMessage(statistics::StatsRecordJSON(iv)));
      });

  statistics::StatsLoopHooks h;
  h.clock = &clock_;
  h.refresh_adapters = [weak] {
    auto self = weak.lock();
    if (self && self->adapter_networks_) self->adapter_networks_->refreshAdapterNetworks();
  };
  h.flush_traces = [weak](int64_t now, bool force) {
    if (auto self = weak.lock()) self->FlushTraces(now, force);
  };
  h.send_reports = [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->relay_health_) self->relay_health_->sendRelayFailures();
    self->SendCrashReports();
    if (self->profile_logs_) self->profile_logs_->sendProfileLogs();
  };
  h.can_sync = [weak] {
    auto self = weak.lock();
    return self && self->session->CanSyncWithServer();
  };
  h.send_batch = [weak](const ::data::StatsReportPayload& batch) {
    statistics::StatsReply r;
    auto self = weak.lock();
    if (!self) {
      r.err = ex::New("coordinator closed");
      return r;
    }
    auto answer = self->requests_->Fetch(data::REPORT_STATS, &batch);
    if (!answer.Ok()) {
      r.err = answer.Err();
      return r;
    }
    if (*answer == nullptr) return r;
    r.answered = true;
    r.success = (*answer)->success();
    if (!r.success) r.error = HandleError(answer->get()).Text();
    return r;
  };
  h.fill = [weak](::data::StatsReportPayload& b) {
    auto self = weak.lock();
    if (!self) return;
    b.set_device_hash(self->device->DeviceHash());
    b.set_app_version(self->options_.core_version.empty() ? "unknown" : self->options_.core_version);
    b.set_client_version(self->options_.client_version.empty() ? b.app_version() : self->options_.client_version);
    b.set_os("windows");
    b.set_arch("amd64");
  };
  h.emit = [weak](std::string_view event, std::any value) {
    if (auto self = weak.lock()) self->events_->Emit(event, std::move(value));
  };
  h.log = [weak](bool error, const std::string& text) {
    if (auto self = weak.lock()) self->Log(error ? Level::kError : Level::kDebug, text);
  };
  // The loop's task holds the coordinator, as every task of the coordinator.
  h.spawn = [this](std::function<void()> fn) {
    return tasks_.Spawn("coordinator-stats", std::move(fn));
  };
  h.draw = [] { return static_cast<double>(legs::RandomBits53()) * 0x1p-53; };
  wiring_.Note("stats_loop", h);
  stats_loop_ = std::make_unique<statistics::StatsLoop>(conn_stats_, std::move(h));
}

charts::StoreHooks Coordinator::StatsChartHooks() {
  std::weak_ptr<statistics::StatsCollector> weak = conn_stats_;
  std::weak_ptr<Coordinator> self = weak_from_this();
  charts::StoreHooks h;
  h.route_changed = [weak](std::string_view profile, int64_t n) {
    if (auto c = weak.lock()) c->RouteChanged(profile, n);
  };
  h.trace_sample = [](charts::ConnTrace& t, int64_t at, uint32_t slot, float v) {
    statistics::AddTraceSample(t, at, slot, v);
  };
  h.actual_ping = [weak](std::string_view profile, uint32_t ok, uint32_t lost, int64_t at, float sum, float min,
                         float max) {
    if (auto c = weak.lock()) c->ActualPing(profile, ok, lost, at, sum, min, max);
  };
  h.record_stats_probes = [self](std::string_view tag, const std::vector<std::string>& profiles,
                                 const std::map<std::string, charts::ProbedRouteSlot>& slots, int64_t at) {
    if (auto c = self.lock()) c->RecordStatsProbes(tag, profiles, slots, at);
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

void Coordinator::RecordStatsProbes(std::string_view routeTag, const std::vector<std::string>& profiles,
                                    const std::map<std::string, charts::ProbedRouteSlot>& slots, int64_t at) {
  if (!conn_stats_->IsEnabled() || slots.empty() || !options_.chart_store) return;
  std::map<std::string, std::vector<adapter::RelayLeg>> legs;
  {
    auto& store = *options_.chart_store;
    std::lock_guard lock(store.mu);
    for (const auto& profile : profiles) {
      auto& list = legs[profile];
      auto live = store.live.find(profile);
      if (live == store.live.end()) continue;
      for (auto it = live->second.begin(); it != live->second.end();) {
        if (at - it->second.at > kLiveLegsMs) {
          it = live->second.erase(it);
          continue;
        }
        list.insert(list.end(), it->second.legs.begin(), it->second.legs.end());
        ++it;
      }
    }
  }
  conn_stats_->Probes(statistics::StatsRelayNodeID(routeTag), slots, legs, at);
}

void Coordinator::FlushTraces(int64_t now, bool force) {
  if (!options_.chart_store) return;
  statistics::FlushTraces(*options_.chart_store, conn_stats_.get(), now, force, [this](std::string_view iface) {
    return statistics::TraceRouteInfo{StatsNetworkKind(iface),
                                      adapter_networks_ ? adapter_networks_->adapterASN(std::string(iface)) : 0u};
  });
}

void Coordinator::RecordStatsPathEvent(const adapter::RelayPathEvent& event) {
  if (conn_stats_) conn_stats_->PathEvent(event);
}

void Coordinator::RecordStatsEdgePing(std::string_view iface, std::string_view node_id, std::string_view version,
                                      std::string_view network, float ms, runtime::WallTime at) {
  if (conn_stats_) conn_stats_->EdgePing(iface, node_id, version, network, ms, UnixMs(at));
}

void Coordinator::SetStatisticsEnabled(bool on) {
  statistics_enabled_.store(on);
  if (conn_stats_) conn_stats_->SetEnabled(on);
}

void Coordinator::StartStatsTick(runtime::Duration period) {
  if (stats_tick_started_.exchange(true)) return;
  stats_loop_->Start(ctx_, period);
}

void Coordinator::CloseStats() {
  if (stats_loop_) stats_loop_->Close();
}

namespace {

adapter::LiveStats LiveOf(std::pair<bool, std::vector<statistics::LiveStatsEntry>> live) {
  adapter::LiveStats out;
  out.Enabled = live.first;
  for (const auto& e : live.second) {
    out.Sessions.push_back({json::RawMessage(statistics::StatsRecordJSON(*e.session)),
                            json::RawMessage(statistics::StatsRecordJSON(*e.interval))});
  }
  return out;
}

}  // namespace

Result<adapter::LiveStats> Coordinator::GetProfileStats(std::string_view profile_id) {
  if (!IsAdmin()) return ex::New("connection logs are for admins");
  std::string id(profile_id);
  return LiveOf(conn_stats_->Live(
      [&](const ::data::StatsGameSession& s) { return !id.empty() && s.profile_id() == id; }, UnixMs(clock_.Wall())));
}

Result<adapter::LiveStats> Coordinator::GetTitleStats(std::string_view title_id) {
  if (!IsAdmin()) return ex::New("connection logs are for admins");
  std::string id(title_id);
  return LiveOf(conn_stats_->Live(
      [&](const ::data::StatsGameSession& s) { return !id.empty() && s.title_id() == id; }, UnixMs(clock_.Wall())));
}

bool Coordinator::HasRateableSession(std::string_view profile_id) {
  return stats_loop_->HasRateableSession(profile_id);
}

Error Coordinator::RateSession(std::string_view session_id, int64_t rating, std::vector<std::string> tags,
                               std::string_view comment) {
  return stats_loop_->RateSession(session_id, rating, std::move(tags), comment);
}

Error Coordinator::RateProfileSession(std::string_view profile_id, int64_t rating, std::vector<std::string> tags,
                                      std::string_view comment) {
  return stats_loop_->RateProfileSession(profile_id, rating, std::move(tags), comment);
}

}  // namespace velkor::coordinator
