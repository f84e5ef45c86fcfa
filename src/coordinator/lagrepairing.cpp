// The coordinator's lag repair, transport learner and leg switching: the
// route observer's repair hooks, the tunnel's questions about demoted
// paths, the feeds of the tunnel's link reports, and relay path events.
#include "coordinator/assembly.h"
#include "coordinator/coordinator.h"
#include "coordinator/views/hooks.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace {

// Walks the trackers and offers each open connection's profile with the tag of its current relay;
// ProfileIDsForRouteTag picks those matching the route key. Connections that are closed or have no
// profile are passed over.
std::vector<std::string> ProfilesOnRoute(trackers::Registry& trackers, std::string_view route_key) {
  return charts::ProfileIDsForRouteTag(route_key, [&trackers](const charts::TrackedRouteVisitor& visit) {
    trackers.Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      trackers::TrackerMetadata m = t->Metadata();
      // A default ClosedAt means the connection is still open. Returning true goes on with the
      // walk, as false would end it early.
      if (m.ClosedAt != runtime::WallTime{} || !m.Metadata.Profile) return true;
      // The route is loaded once, so the null check and tag() see the same object.
      if (auto relay = m.Metadata.RelayRoute.load()) visit(m.Metadata.Profile->id(), relay->tag());
      return true;
    });
  });
}

}  // namespace

// The hook holds the probe records themselves rather than Services, so it needs no lock of a weak
// pointer and no fallback answer.
void LagRepairTargetHooks(Services& svc, observer::TargetHooks& h) {
  h.leg_fresh = [probes = svc.leg_probes](const std::string& key, std::string_view iface, std::string_view network,
                                          std::string_view path_key, int64_t now_ms) {
    return probes->fresh(key, iface, network, path_key, now_ms);
  };
}

void LagRepairViewHooks(Services& svc, views::ViewHooks& h) {
  h.protocol_probe_fresh = [probes = svc.leg_probes](std::string_view tag, std::string_view iface,
                                                     std::string_view network, std::string_view path_key, int64_t now) {
    return probes->fresh(tag, iface, network, path_key, now);
  };
  h.lagging_transport = [learner = svc.transports](std::string_view iface) { return learner->lagging(iface); };
}

// Services holds the observer that gets these hooks, so a strong pointer in them would keep both
// alive for good. Each call locks the weak one instead and also tests the part it needs, because
// leg_switcher and lag_repair are filled in by AssembleLagRepair and may still be null.
void LagRepairObserverHooks(Services& svc, observer::ObserverHooks& h) {
  std::weak_ptr<Services> weak = svc.weak;
  h.learn_transports = [learner = svc.transports](const std::vector<observer::ProbedRouteSlot>& slots,
                                                  runtime::MonoTime at) { return learner->observe(slots, at); };
  h.lagging_transport = [learner = svc.transports](std::string_view iface) { return learner->lagging(iface); };
  h.improve_routes = [weak](const std::string& key, observer::RouteActivity& a, runtime::MonoTime at) {
    auto self = weak.lock();
    if (self && self->leg_switcher) self->leg_switcher->improveRoutes(key, a, at);
  };
  h.lagging_leg = [weak](const std::string&, observer::RouteActivity& a,
                         runtime::MonoTime now) -> std::pair<bool, std::string> {
    auto self = weak.lock();
    if (!self || !self->lag_repair) return {false, ""};
    auto v = self->lag_repair->laggingLegOf(&a, now);
    return {v.lagging, v.reason};
  };
  h.should_replace_route = [weak](const std::string& key, runtime::MonoTime tick) {
    auto self = weak.lock();
    // Without Services or lag repair the answer is false, so the route is left as it is.
    return self && self->lag_repair && self->lag_repair->shouldReplaceRoute(key, tick);
  };
  h.try_replace_single_route = [weak](const std::string& key) {
    auto self = weak.lock();
    if (self && self->lag_repair) self->lag_repair->tryReplaceSingleRoute(key);
  };
}

// Needs the clock, options, stats collector and observer in place, as they are used directly here.
// Everything the hooks reach later is looked up through the weak pointer at call time, which lets
// the repair and the switcher refer to parts built after their hooks were written.
void AssembleLagRepair(Services& svc) {
  std::weak_ptr<Services> weak = svc.weak;
  auto profiles = [weak](const std::string& key) {
    auto self = weak.lock();
    return self ? ProfilesOnRoute(*self->trackers, key) : std::vector<std::string>{};
  };
  auto replan = [weak](const std::string& profile, const std::vector<std::string>& ifaces) {
    if (auto self = weak.lock()) self->lag_fix->replanProfileOn(profile, ifaces);
  };
  // Once Services is gone the task is dropped without running, so callers must not wait for it.
  auto spawn = [weak](const char* name, std::function<void()> fn) {
    if (auto self = weak.lock()) Spawn(*self, name, std::move(fn));
  };

  lagrepair::RepairHooks r;
  r.clock = &svc.clock;
  r.logger = svc.options.logger;
  r.internet_allowance = [weak](std::string_view iface) {
    auto self = weak.lock();
    return self ? internetAllowance(*self, iface) : lagrepair::Allowance{};
  };
  r.live_paths_in_use = [weak](const std::string& key) {
    auto self = weak.lock();
    return self ? livePathsInUse(*self, key) : std::set<std::string>{};
  };
  r.replace_route_path = [weak](const std::string& key, const std::string& old_key, const observer::RoutePtr& path) {
    auto self = weak.lock();
    if (!self) return std::map<std::string, observer::RelayRoutePtr>{};
    // These hooks hold Services strongly, which keeps it alive while the patch is built and
    // published; p is a local of this call.
    lagrepair::PatchHooks p;
    p.relay_routes = [self] {
      std::map<std::string, observer::RelayRoutePtr> out;
      for (auto& [k, v] : self->relay_routes.Snapshot()) out[k] = v;
      return out;
    };
    p.publish = [self](const std::string& relay, std::map<std::string, observer::RelayRoutePtr> patch) {
      return PublishLagPatch(*self, relay, std::move(patch));
    };
    return lagrepair::replaceRoutePath(key, old_key, path, p);
  };
  // Built before the repair that hands it swaps, so no swap finds the judge missing.
  svc.lag_judge = std::make_unique<statistics::LagSwapJudge>(svc.clock, svc.stats->Collector());
  r.judge_lag_swap = [weak](const std::string& key, const std::string& new_key,
                            const observer::GlobalLatencySnapshot& before) {
    auto self = weak.lock();
    if (!self || !self->lag_judge) return;
    // The state before the swap and the later reading go through the same conversion, so the judge
    // compares like with like.
    auto snap = [](const observer::GlobalLatencySnapshot& s) {
      return statistics::PathSnapshot{double(s.Score), s.Samples, s.AvgLatency, s.Jitter, s.PacketLoss};
    };
    std::weak_ptr<observer::RouteObserver> watcher = self->observer;
    // The reader is handed to the judge and can run after this call, so it copies the keys and
    // holds the observer weakly. When the observer or the route's activity is gone it returns
    // nullopt rather than a snapshot of zeros.
    auto read = [watcher, key, new_key, snap]() -> std::optional<statistics::PathSnapshot> {
      auto o = watcher.lock();
      auto a = o ? o->Routes().Activity(key) : nullptr;
      if (!a) return std::nullopt;
      std::vector<observer::ProbeHistorySample> series;
      {
        // The shared lock covers just the copying of the series; the snapshot is computed from the
        // copy after the lock is released.
        std::shared_lock lock(a->Mutex);
        series = observer::worstSeriesForPath(a->PathProbeHistory, new_key);
      }
      return snap(observer::snapshotFromProbeHistory(series));
    };
    // The profiles are collected now, at the time of the swap, and not when the reader runs.
    self->lag_judge->Judge(ProfilesOnRoute(*self->trackers, key), snap(before), std::move(read));
  };
  r.profile_ids_for_route_tag = profiles;
  r.replan_profile_on = replan;
  r.spawn = spawn;
  // Note has to come before the move in the next line, which empties r.
  svc.wiring.Note("lag_repair", r);
  svc.lag_repair = std::make_unique<lagrepair::LagRepair>(std::move(r));
  svc.lag_repair->Attach(svc.observer);

  lagrepair::SwitchHooks s;
  s.clock = &svc.clock;
  s.logger = svc.options.logger;
  // Null when no chart store is configured.
  s.store = svc.options.chart_store.get();
  s.profile_ids_for_route_tag = profiles;
  // Asks whether the field is set, not what it is set to. An unknown profile has no state and
  // counts as not set.
  s.route_connections = [weak](const std::string& profile) {
    auto self = weak.lock();
    auto state = self ? self->rules->GetProfileState(profile) : nullptr;
    return state && state->has_route_connections();
  };
  // Builds the planner's choice for comparison without applying it: the relay's path keys are read
  // once, then every effective interface of the profile picks its legs from that same list. A
  // missing planner or profile state gives an empty list.
  s.proposed_legs = [weak](const std::string& profile_id, const std::string& relay_id) {
    std::vector<adapter::RelayLeg> out;
    auto self = weak.lock();
    if (!self || !self->leg_planner) return out;
    auto state = self->rules->GetProfileState(profile_id);
    if (!state) return out;
    auto keys = self->leg_planner->pathKeysForRelayNode(relay_id, {});
    for (const auto& iface :
         self->leg_planner->EffectiveProfileNetworkInterfaces(self->catalog->GetProfile(profile_id), state)) {
      for (const auto& leg : self->leg_planner->smartLegsForInterface(state, iface, keys)) {
        // A leg without a path would get the placeholder key and could not be told from other such
        // legs, so it is left out.
        if (!leg.PathKey.empty()) out.push_back({iface, leg.Network, leg.PathKey, false});
      }
    }
    return out;
  };
  s.measured_leg_latency = [weak](const std::string& key) {
    auto self = weak.lock();
    // An empty map makes every leg unmeasured, and unmeasured legs do not justify a switch.
    return self ? measuredLegLatency(*self, key) : lagrepair::LegLatencies{};
  };
  s.penalty = [learner = svc.transports](std::string_view iface, std::string_view hop, std::string_view network) {
    return learner->penalty(iface, hop, network);
  };
  s.explore_relay = [weak](const std::string& key) {
    auto self = weak.lock();
    if (self && self->observer) self->observer->exploreRelay(key);
  };
  // May return null, both without an observer and for a route that has no activity record.
  s.activity = [weak](const std::string& key) {
    auto self = weak.lock();
    return self && self->observer ? self->observer->Routes().Activity(key) : nullptr;
  };
  s.takeover_touch = [weak](const std::string& profile, runtime::MonoTime now) {
    auto self = weak.lock();
    if (self && self->leg_planner) self->leg_planner->Takeover().touch(profile, now);
  };
  s.takeover_mark = [weak](const std::string& profile, runtime::MonoTime now) {
    auto self = weak.lock();
    if (self && self->leg_planner) self->leg_planner->Takeover().mark(profile, now);
  };
  // The claim is refused when Services is gone, so no switch starts during teardown.
  s.claim_route_switch = [weak](const std::string& profile, runtime::Duration span) {
    auto self = weak.lock();
    return self && self->lag_fix->claimRouteSwitch(profile, span);
  };
  s.replan_profile_on = replan;
  // Goes into the demotions held by lag_repair, so moves by the switcher and the repair's own view
  // of demoted paths meet in one place.
  s.demote = [weak](std::string_view iface, std::string_view network, std::string_view path_key,
                    std::string_view target, runtime::MonoTime now) {
    auto self = weak.lock();
    if (self && self->lag_repair) self->lag_repair->Demotions().demote(iface, network, path_key, target, now);
  };
  s.spawn = spawn;
  // As with the repair hooks, noted before the move empties s.
  svc.wiring.Note("leg_switcher", s);
  svc.leg_switcher = std::make_unique<lagrepair::LegSwitcher>(std::move(s));
}

// The repair closes first because its hook is what feeds swaps to the judge. Both may be null if
// assembly did not get that far, and both objects stay allocated afterwards.
void CloseLagRepair(Services& svc) {
  if (svc.lag_repair) svc.lag_repair->Close();
  if (svc.lag_judge) svc.lag_judge->Stop();
}

// When the refresh publishes nothing the result is an empty map, so the caller sees no changed
// routes instead of a missing value.
std::map<std::string, observer::RelayRoutePtr> PublishLagPatch(Services& svc, const std::string& relay_id,
                                                               std::map<std::string, observer::RelayRoutePtr> patch) {
  auto published = svc.relay_refresh->publishRelayRoutePatch(relay_id, std::move(patch));
  return published ? std::move(*published) : std::map<std::string, observer::RelayRoutePtr>{};
}

namespace {

// A report's Unix millisecond time on the monotonic clock.
runtime::MonoTime MonoOfUnixMs(runtime::Clock& clock, int64_t at_ms) {
  runtime::WallTime wall{std::chrono::milliseconds(at_ms)};
  // Subtracts the report's age from the monotonic now: a report stamped 2000 ms before the wall
  // clock lands 2 s before Now. A stamp ahead of the wall clock gives a time in the future.
  return clock.Now() - (clock.Wall() - wall);
}

}  // namespace

// Passes one report to the probe records, the observer and, if there is one, the chart store. All
// three get the report's own time q->At, not the time of arrival, so a late report is not taken
// for a fresh one.
void feedLegProbes(Services& svc, const std::string& route_key, const adapter::LinkQuality* q) {
  if (route_key.empty() || !q || !svc.observer) return;
  auto slots = lagrepair::legProbeSlots(*q);
  if (slots.empty()) return;
  svc.leg_probes->note(route_key, slots, q->At);
  // The same instant on both clocks, monotonic for measuring intervals and wall time for display
  // and records.
  observer::RoundTime at{MonoOfUnixMs(svc.clock, q->At), runtime::WallTime{std::chrono::milliseconds(q->At)}};
  svc.observer->applyProbeSamples(route_key, slots, at);
  if (svc.options.chart_store) svc.options.chart_store->IngestRouteChartProbes(route_key, slots, q->At);
}

// Writes into the observer's learned qualities, the same ones measuredLegLatency reads, so what
// the tunnel reports here also weighs in the switching decisions.
void feedLegCarry(Services& svc, const adapter::LinkQuality* q) {
  if (!q || !svc.observer) return;
  lagrepair::feedLegCarry(*q, svc.observer->Quality(),
                          [&svc](int64_t at_ms) { return MonoOfUnixMs(svc.clock, at_ms); });
}

lagrepair::Allowance internetAllowance(Services& svc, std::string_view iface) {
  // An empty name gets the default allowance without asking for a ping window.
  if (iface.empty()) return {};
  return lagrepair::internetAllowanceOf(svc.internet->InterfacePingWindow(std::string(iface)));
}

std::set<std::string> livePathsInUse(Services& svc, const std::string& route_key) {
  if (!svc.options.chart_store) return {};
  auto& store = *svc.options.chart_store;
  // Uses the store's own clock, because the ages of its live records are measured against the
  // times it stamped.
  return lagrepair::livePathsInUse(store, ProfilesOnRoute(*svc.trackers, route_key), route_key, store.NowMs());
}

// Takes two times: the monotonic one for slots and learned qualities, the store's milliseconds for
// the chart series. Without a store the second is 0 and the figures come from probes and qualities
// alone.
lagrepair::LegLatencies measuredLegLatency(Services& svc, const std::string& route_key) {
  if (!svc.observer) return {};
  auto* store = svc.options.chart_store.get();
  // The snapshot is a temporary that lives to the end of this statement, which keeps its slots
  // valid for the whole call; a reference to them must not be kept beyond it.
  return lagrepair::measuredLegLatencyOf(svc.observer->Reports().ProbedSlotsSnapshot()->slots, svc.clock.Now(),
                                         &svc.observer->Quality(), store, route_key, store ? store->NowMs() : 0);
}

// Without a switcher the default result has found false, which reads as nothing better.
lagrepair::BetterLegs betterLegs(Services& svc, const std::string& profile_id, const std::string& route_key) {
  return svc.leg_switcher ? svc.leg_switcher->betterLegs(profile_id, route_key) : lagrepair::BetterLegs{};
}

std::vector<std::string> profileIdsOnRoute(Services& svc, std::string_view route_key) {
  return ProfilesOnRoute(*svc.trackers, route_key);
}

}  // namespace velkor::coordinator
