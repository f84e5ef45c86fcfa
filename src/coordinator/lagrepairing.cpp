// The coordinator's lag repair, transport learner and leg switching: the
// route observer's repair hooks, the tunnel's questions about demoted
// paths, the feeds of the tunnel's link reports, and relay path events.
#include "coordinator/coordinator.h"
#include "coordinator/views/hooks.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace {

std::vector<std::string> ProfilesOnRoute(trackers::Registry& trackers, std::string_view route_key) {
  return charts::ProfileIDsForRouteTag(route_key, [&trackers](const charts::TrackedRouteVisitor& visit) {
    trackers.Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      trackers::TrackerMetadata m = t->Metadata();
      if (m.ClosedAt != runtime::WallTime{} || !m.Metadata.Profile) return true;
      if (auto relay = m.Metadata.RelayRoute.load()) visit(m.Metadata.Profile->id(), relay->tag());
      return true;
    });
  });
}

}  // namespace

void Coordinator::LagRepairTargetHooks(observer::TargetHooks& h) {
  h.leg_fresh = [probes = leg_probes_](const std::string& key, std::string_view iface, std::string_view network,
                                       std::string_view path_key, int64_t now_ms) {
    return probes->fresh(key, iface, network, path_key, now_ms);
  };
}

void Coordinator::LagRepairViewHooks(views::ViewHooks& h) {
  h.protocol_probe_fresh = [probes = leg_probes_](std::string_view tag, std::string_view iface,
                                                  std::string_view network, std::string_view path_key,
                                                  int64_t now) { return probes->fresh(tag, iface, network, path_key, now); };
  h.lagging_transport = [learner = transports_](std::string_view iface) { return learner->lagging(iface); };
}

void Coordinator::LagRepairObserverHooks(observer::ObserverHooks& h) {
  std::weak_ptr<Coordinator> weak = weak_from_this();
  h.learn_transports = [learner = transports_](const std::vector<observer::ProbedRouteSlot>& slots,
                                               runtime::MonoTime at) { return learner->observe(slots, at); };
  h.lagging_transport = [learner = transports_](std::string_view iface) { return learner->lagging(iface); };
  h.improve_routes = [weak](const std::string& key, observer::RouteActivity& a, runtime::MonoTime at) {
    auto self = weak.lock();
    if (self && self->leg_switcher_) self->leg_switcher_->improveRoutes(key, a, at);
  };
  h.lagging_leg = [weak](const std::string&, observer::RouteActivity& a,
                         runtime::MonoTime now) -> std::pair<bool, std::string> {
    auto self = weak.lock();
    if (!self || !self->lag_repair_) return {false, ""};
    auto v = self->lag_repair_->laggingLegOf(&a, now);
    return {v.lagging, v.reason};
  };
  h.should_replace_route = [weak](const std::string& key, runtime::MonoTime tick) {
    auto self = weak.lock();
    return self && self->lag_repair_ && self->lag_repair_->shouldReplaceRoute(key, tick);
  };
  h.try_replace_single_route = [weak](const std::string& key) {
    auto self = weak.lock();
    if (self && self->lag_repair_) self->lag_repair_->tryReplaceSingleRoute(key);
  };
}

void Coordinator::InitLagRepair() {
  std::weak_ptr<Coordinator> weak = weak_from_this();
  auto profiles = [weak](const std::string& key) {
    auto self = weak.lock();
    return self ? ProfilesOnRoute(*self->trackers_, key) : std::vector<std::string>{};
  };
  auto replan = [weak](const std::string& profile, const std::vector<std::string>& ifaces) {
    if (auto self = weak.lock()) self->lag_fix_->replanProfileOn(profile, ifaces);
  };
  auto spawn = [weak](const char* name, std::function<void()> fn) {
    if (auto self = weak.lock()) self->Spawn(name, std::move(fn));
  };

  lagrepair::RepairHooks r;
  r.clock = &clock_;
  r.logger = options_.logger;
  r.internet_allowance = [weak](std::string_view iface) {
    auto self = weak.lock();
    return self ? self->internetAllowance(iface) : lagrepair::Allowance{};
  };
  r.live_paths_in_use = [weak](const std::string& key) {
    auto self = weak.lock();
    return self ? self->livePathsInUse(key) : std::set<std::string>{};
  };
  r.replace_route_path = [weak](const std::string& key, const std::string& old_key, const observer::RoutePtr& path) {
    auto self = weak.lock();
    if (!self) return std::map<std::string, observer::RelayRoutePtr>{};
    lagrepair::PatchHooks p;
    p.relay_routes = [self] {
      std::map<std::string, observer::RelayRoutePtr> out;
      for (auto& [k, v] : self->relay_routes_.Snapshot()) out[k] = v;
      return out;
    };
    p.publish = [self](const std::string& relay, std::map<std::string, observer::RelayRoutePtr> patch) {
      return self->PublishLagPatch(relay, std::move(patch));
    };
    return lagrepair::replaceRoutePath(key, old_key, path, p);
  };
  lag_judge_ = std::make_unique<statistics::LagSwapJudge>(clock_, stats->Collector());
  r.judge_lag_swap = [weak](const std::string& key, const std::string& new_key,
                            const observer::GlobalLatencySnapshot& before) {
    auto self = weak.lock();
    if (!self || !self->lag_judge_) return;
    auto snap = [](const observer::GlobalLatencySnapshot& s) {
      return statistics::PathSnapshot{double(s.Score), s.Samples, s.AvgLatency, s.Jitter, s.PacketLoss};
    };
    std::weak_ptr<observer::RouteObserver> watcher = self->observer_;
    auto read = [watcher, key, new_key, snap]() -> std::optional<statistics::PathSnapshot> {
      auto o = watcher.lock();
      auto a = o ? o->Routes().Activity(key) : nullptr;
      if (!a) return std::nullopt;
      std::vector<observer::ProbeHistorySample> series;
      {
        std::shared_lock lock(a->Mutex);
        series = observer::worstSeriesForPath(a->PathProbeHistory, new_key);
      }
      return snap(observer::snapshotFromProbeHistory(series));
    };
    self->lag_judge_->Judge(ProfilesOnRoute(*self->trackers_, key), snap(before), std::move(read));
  };
  r.profile_ids_for_route_tag = profiles;
  r.replan_profile_on = replan;
  r.spawn = spawn;
  wiring_.Note("lag_repair", r);
  lag_repair_ = std::make_unique<lagrepair::LagRepair>(std::move(r));
  lag_repair_->Attach(observer_);

  lagrepair::SwitchHooks s;
  s.clock = &clock_;
  s.logger = options_.logger;
  s.store = options_.chart_store.get();
  s.profile_ids_for_route_tag = profiles;
  s.route_connections = [weak](const std::string& profile) {
    auto self = weak.lock();
    auto state = self ? self->rules_->GetProfileState(profile) : nullptr;
    return state && state->has_route_connections();
  };
  s.proposed_legs = [weak](const std::string& profile_id, const std::string& relay_id) {
    std::vector<adapter::RelayLeg> out;
    auto self = weak.lock();
    if (!self || !self->leg_planner_) return out;
    auto state = self->rules_->GetProfileState(profile_id);
    if (!state) return out;
    auto keys = self->leg_planner_->pathKeysForRelayNode(relay_id, {});
    for (const auto& iface :
         self->leg_planner_->EffectiveProfileNetworkInterfaces(self->catalog_->GetProfile(profile_id), state)) {
      for (const auto& leg : self->leg_planner_->smartLegsForInterface(state, iface, keys)) {
        if (!leg.PathKey.empty()) out.push_back({iface, leg.Network, leg.PathKey, false});
      }
    }
    return out;
  };
  s.measured_leg_latency = [weak](const std::string& key) {
    auto self = weak.lock();
    return self ? self->measuredLegLatency(key) : lagrepair::LegLatencies{};
  };
  s.penalty = [learner = transports_](std::string_view iface, std::string_view hop, std::string_view network) {
    return learner->penalty(iface, hop, network);
  };
  s.explore_relay = [weak](const std::string& key) {
    auto self = weak.lock();
    if (self && self->observer_) self->observer_->exploreRelay(key);
  };
  s.activity = [weak](const std::string& key) {
    auto self = weak.lock();
    return self && self->observer_ ? self->observer_->Routes().Activity(key) : nullptr;
  };
  s.takeover_touch = [weak](const std::string& profile, runtime::MonoTime now) {
    auto self = weak.lock();
    if (self && self->leg_planner_) self->leg_planner_->Takeover().touch(profile, now);
  };
  s.takeover_mark = [weak](const std::string& profile, runtime::MonoTime now) {
    auto self = weak.lock();
    if (self && self->leg_planner_) self->leg_planner_->Takeover().mark(profile, now);
  };
  s.claim_route_switch = [weak](const std::string& profile, runtime::Duration span) {
    auto self = weak.lock();
    return self && self->lag_fix_->claimRouteSwitch(profile, span);
  };
  s.replan_profile_on = replan;
  s.demote = [weak](std::string_view iface, std::string_view network, std::string_view path_key,
                    std::string_view target, runtime::MonoTime now) {
    auto self = weak.lock();
    if (self && self->lag_repair_) self->lag_repair_->Demotions().demote(iface, network, path_key, target, now);
  };
  s.spawn = spawn;
  wiring_.Note("leg_switcher", s);
  leg_switcher_ = std::make_unique<lagrepair::LegSwitcher>(std::move(s));
}

void Coordinator::CloseLagRepair() {
  if (lag_repair_) lag_repair_->Close();
  if (lag_judge_) lag_judge_->Stop();
}

std::map<std::string, observer::RelayRoutePtr> Coordinator::PublishLagPatch(
    const std::string& relay_id, std::map<std::string, observer::RelayRoutePtr> patch) {
  auto published = relay_refresh_->publishRelayRoutePatch(relay_id, std::move(patch));
  return published ? std::move(*published) : std::map<std::string, observer::RelayRoutePtr>{};
}

namespace {

// A report's Unix millisecond time on the monotonic clock.
runtime::MonoTime MonoOfUnixMs(runtime::Clock& clock, int64_t at_ms) {
  runtime::WallTime wall{std::chrono::milliseconds(at_ms)};
  return clock.Now() - (clock.Wall() - wall);
}

}  // namespace

void Coordinator::feedLegProbes(const std::string& route_key, const adapter::LinkQuality* q) {
  if (route_key.empty() || !q || !observer_) return;
  auto slots = lagrepair::legProbeSlots(*q);
  if (slots.empty()) return;
  leg_probes_->note(route_key, slots, q->At);
  observer::RoundTime at{MonoOfUnixMs(clock_, q->At), runtime::WallTime{std::chrono::milliseconds(q->At)}};
  observer_->applyProbeSamples(route_key, slots, at);
  if (options_.chart_store) options_.chart_store->IngestRouteChartProbes(route_key, slots, q->At);
}

void Coordinator::feedLegCarry(const adapter::LinkQuality* q) {
  if (!q || !observer_) return;
  lagrepair::feedLegCarry(*q, observer_->Quality(), [this](int64_t at_ms) { return MonoOfUnixMs(clock_, at_ms); });
}

lagrepair::Allowance Coordinator::internetAllowance(std::string_view iface) {
  if (iface.empty()) return {};
  return lagrepair::internetAllowanceOf(internet->InterfacePingWindow(std::string(iface)));
}

std::set<std::string> Coordinator::livePathsInUse(const std::string& route_key) {
  if (!options_.chart_store) return {};
  auto& store = *options_.chart_store;
  return lagrepair::livePathsInUse(store, ProfilesOnRoute(*trackers_, route_key), route_key, store.NowMs());
}

lagrepair::LegLatencies Coordinator::measuredLegLatency(const std::string& route_key) {
  if (!observer_) return {};
  auto* store = options_.chart_store.get();
  return lagrepair::measuredLegLatencyOf(observer_->Reports().ProbedSlotsSnapshot()->slots, clock_.Now(), &observer_->Quality(),
                                         store, route_key, store ? store->NowMs() : 0);
}

lagrepair::BetterLegs Coordinator::betterLegs(const std::string& profile_id, const std::string& route_key) {
  return leg_switcher_ ? leg_switcher_->betterLegs(profile_id, route_key) : lagrepair::BetterLegs{};
}

std::vector<std::string> Coordinator::profileIdsOnRoute(std::string_view route_key) {
  return ProfilesOnRoute(*trackers_, route_key);
}

}  // namespace velkor::coordinator
