/*
 * Probes watched routes periodically and turns the results into histories, events, repairs and
 * candidate fetches. A ticker loop calls SchedulePass, which hands each due route to a worker; the
 * worker's tick runs a probe round, files its slots with late answers of earlier rounds, then does
 * the lag work. Per-route state lives in RouteActivity under its Mutex, where ProbeInFlight with
 * ProbeGeneration guards the probing and LagWorkInFlight the work after it. Tasks that can outlast
 * a call hold the observer weakly and are counted in tasks_.
 */
#include "coordinator/observer/observer.h"

#include <algorithm>
#include <cmath>

#include "coordinator/optimize/probing.h"
#include "data/names.h"
#include "data/records.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::coordinator::observer {

namespace {

// Keeps the same path on two uplinks in separate histories, as "eth0|p1" and "wlan0|p1";
// worstSeriesForPath relies on this form.
std::string HistoryKey(const std::string& iface, const std::string& path_key) {
  return iface.empty() ? path_key : iface + "|" + path_key;
}

bool IsZero(runtime::MonoTime t) { return t == runtime::MonoTime{}; }

}  // namespace

runtime::Duration fetchIntervalOf(const std::vector<ProbedRouteSlot>& slots) {
  int considered = 0, lossy = 0;
  for (const auto& s : slots) {
    // A slot with neither a latency nor at least 15% loss says nothing and must not dilute the
    // share below.
    if (!(s.Latency > 0 || s.PacketLoss >= 15)) continue;
    considered++;
    if (s.Score >= 1 && s.Score <= 29) return std::chrono::seconds(20);
    if (s.PacketLoss >= 15) lossy++;
  }
  // Half is enough: 2 lossy of 4 gives 20 seconds, 1 of 3 gives 45. Without any usable slot the
  // slow interval holds.
  if (considered > 0 && 2 * lossy >= considered) return std::chrono::seconds(20);
  return std::chrono::seconds(45);
}

// ---- RouteObserver

RouteObserver::RouteObserver(ObserverHooks hooks, runtime::Context ctx)
    : hooks_(std::move(hooks)),
      clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()),
      ctx_(std::move(ctx)),
      routes_(clock_),
      reports_(clock_, routes_, ReportHooks{hooks_.node, hooks_.nodes, hooks_.route_metrics, hooks_.emit}),
      lag_(routes_, LagHooks{hooks_.iface_pings, hooks_.all_pings}),
      poolSync_(std::make_shared<PoolSyncThrottle>(ctx_, &clock_)) {
  // Works on a copy, so hooks_.pool stays whole for the pools NewPool builds later.
  PoolHooks ph = hooks_.pool;
  ph.clock = &clock_;
  probe_pool_ = std::make_shared<RouteProbePool>(std::move(ph));
}

RouteObserver::~RouteObserver() { probe_pool_->closeAll(); }

std::shared_ptr<RouteProbePool> RouteObserver::NewPool() {
  // A pool apart from probe_pool_, so pruning or closing the watched routes' clients does not
  // touch it.
  PoolHooks ph = hooks_.pool;
  ph.clock = &clock_;
  return std::make_shared<RouteProbePool>(std::move(ph));
}

RoundTime RouteObserver::Now() { return {clock_.Now(), clock_.Wall()}; }

// The count rises before the task starts, so nobody waiting for zero can miss a task about to run.
// The task shares the counter itself and can lower it even after the observer is gone.
void RouteObserver::Spawn(std::function<void()> fn, const char* name) {
  (*tasks_)++;
  runtime::Go(
      [tasks = tasks_, fn = std::move(fn)] {
        fn();
        (*tasks)--;
      },
      {name, runtime::kSmallStack});
}

void RouteObserver::StartWatching(std::string_view route_key, RelayRoutePtr route, bool game, const UUID& id) {
  routes_.Watch(route_key, std::move(route), game, id, [this] { reports_.Slots().Bump(); });
}

void RouteObserver::StopWatching(std::string_view route_key, const UUID& id) {
  // The callback keeps route_key as a view, so it has to run while the caller's string still
  // exists.
  routes_.Unwatch(route_key, id, [this, route_key] {
    reports_.Slots().Bump();
    probe_pool_->closeRoute(route_key);
  });
}

void RouteObserver::UpdateRoute(std::string_view route_key, RelayRoutePtr route) {
  if (!routes_.Replace(route_key, std::move(route))) return;
  std::weak_ptr<RouteObserver> weak = weak_from_this();
  std::string k(route_key);
  // The job owns its key and holds the observer weakly, so it may run after this call has returned
  // and does nothing once the observer is gone.
  poolSync_->run(k, [weak, k] {
    if (auto self = weak.lock()) self->syncProbePool(k);
  });
}

// ---- monitoring

void RouteObserver::StartMonitoring(runtime::Duration period) {
  {
    std::unique_lock lock(monitoringMutex_);
    // Check and set happen under one lock, so two simultaneous starts give one loop.
    if (monitoringActive_) return;
    monitoringActive_ = true;
  }
  std::weak_ptr<RouteObserver> weak = weak_from_this();
  runtime::Context ctx = ctx_;
  runtime::Clock* clock = &clock_;
  // The loop holds the observer weakly: it never keeps it alive.
  (*tasks_)++;
  runtime::Go(
      [weak, ctx, clock, period, tasks = tasks_] {
        auto ticker = runtime::Ticker::New(*clock, period);
        for (;;) {
          std::optional<runtime::MonoTime> tick;
          runtime::RecvCase ticked(ticker->C(), tick);
          runtime::SignalCase done(ctx.Done());
          // Index 0 is the ended context. A stop through StopMonitoring is noticed only at the
          // next tick, by the check below.
          if (runtime::Select({&done, &ticked}) == 0) break;
          auto self = weak.lock();
          if (!self || !self->MonitoringActive()) break;
          self->SchedulePass(tick);
        }
        ticker->Stop();
        (*tasks)--;
      },
      {"route-observer", runtime::kSmallStack});
}

// Closes the clients at once but does not wait: ticks already handed to workers still run to their
// end, so whoever owns things the hooks use must wait for the tasks first.
void RouteObserver::StopMonitoring() {
  {
    std::unique_lock lock(monitoringMutex_);
    monitoringActive_ = false;
  }
  probe_pool_->closeAll();
}

bool RouteObserver::MonitoringActive() {
  std::shared_lock lock(monitoringMutex_);
  return monitoringActive_;
}

// Decides which routes are due and only submits them, so a slow route does not hold up the loop or
// the other routes.
void RouteObserver::SchedulePass(std::optional<runtime::MonoTime> tick) {
  closeIdleProbePools();
  runtime::MonoTime now = clock_.Now();
  runtime::MonoTime tick_at = tick.value_or(now);
  for (auto& [key, a] : routes_.WatchedActivities()) {
    bool game = routes_.routeHasGamePacket(key);
    uint64_t gen;
    {
      std::unique_lock lock(a->Mutex);
      // Game routes keep their rate even without traffic. Others fall to the idle interval when no
      // traffic was ever seen or the last is at least kIdleAfter old.
      runtime::Duration interval = game ? kGameInterval
                                   : (IsZero(a->LastTrafficAt) || now - a->LastTrafficAt >= kIdleAfter)
                                       ? kIdleInterval
                                       : kPlainInterval;
      a->ProbeInterval = interval;
      // Without the slack a tick arriving slightly early would find the route not yet due and put
      // it off by a whole period.
      bool due = now - a->LastProbeAt >= interval - kDueSlack;
      // Counts the passes a route missed because its previous tick was still running.
      if (due && a->ProbeInFlight) ticks_in_flight_++;
      if (a->ProbeInFlight || !due) continue;
      a->ProbeInFlight = true;
      // Stamped at the start, so the interval runs from start to start and not from the end of a
      // slow round.
      a->LastProbeAt = now;
      gen = ++a->ProbeGeneration;
    }
    std::weak_ptr<RouteObserver> weak = weak_from_this();
    (*tasks_)++;
    tick_workers_->Submit([weak, key, gen, tick_at, tasks = tasks_] {
      if (auto self = weak.lock()) self->tickWatchedRoute(key, gen, tick_at);
      (*tasks)--;
    });
  }
}

// ---- the tick

void RouteObserver::ReleaseProbe(RouteActivity& a, uint64_t generation) {
  // Only the newest generation may clear the flag; an older tick ending late must not release a
  // probe that a newer one holds.
  std::unique_lock lock(a.Mutex);
  if (a.ProbeGeneration == generation) a.ProbeInFlight = false;
}

// The body of one tick. SchedulePass or forceProbeRoute must have set ProbeInFlight and passed the
// generation, and each way out before the lag work releases it if the activity still exists.
void RouteObserver::tickWatchedRoute(const std::string& key, uint64_t generation, runtime::MonoTime tick) {
  auto a = routes_.Activity(key);
  if (routes_.GetRouteConnections(key) == 0) {
    probe_pool_->closeRoute(key);
    if (a) ReleaseProbe(*a, generation);
    return;
  }
  if (!a) return;
  RoundTime at = Now();
  std::vector<ProbedRouteSlot> slots = probeWatchedRelayRoutes(key, at);
  std::vector<LateProbeBatch> late = takeLateProbes(*a);
  std::vector<ProbedRouteSlot> tick_slots;
  // Late batches are filed before this round's slots because applyProbeSamples overwrites
  // ProbedSlots; in this order the fresh slots are the ones left. Each batch keeps the time of its
  // own round.
  for (auto& b : late) {
    applyProbeSamples(key, b.slots, b.at);
    if (hooks_.ingest_chart_probes) {
      hooks_.ingest_chart_probes(key, b.slots,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     b.at.wall.time_since_epoch()).count());
    }
    tick_slots.insert(tick_slots.end(), b.slots.begin(), b.slots.end());
  }
  if (!slots.empty()) {
    applyProbeSamples(key, slots, at);
    if (hooks_.ingest_chart_probes) {
      hooks_.ingest_chart_probes(
          key, slots, std::chrono::duration_cast<std::chrono::milliseconds>(at.wall.time_since_epoch()).count());
    }
    reports_.emitRouteProbe(key, slots);
  } else {
    // A round without results repeats the last known slots, so listeners still get an event.
    auto latest = reports_.latestProbedSlots(key);
    if (!latest.empty()) reports_.emitRouteProbe(key, latest);
  }
  lag_.refreshLagContext(key);
  // Released before the lag work, so the next round can start while a repair is still running.
  // That is why the lag work needs a guard of its own: a tick that finds it set ends here.
  ReleaseProbe(*a, generation);

  if (hooks_.realtime_optimization && !hooks_.realtime_optimization()) return;
  {
    std::unique_lock lock(a->Mutex);
    if (a->LagWorkInFlight) return;
    a->LagWorkInFlight = true;
  }
  tick_slots.insert(tick_slots.end(), slots.begin(), slots.end());
  // Holds late and fresh slots together by now, in that order. With neither there is no evidence
  // of a dead leg to act on.
  if (!tick_slots.empty()) {
    auto dead = deadLegIfaces(*a, tick_slots, clock_.Now());
    if (!dead.empty()) {
      auto all = reports_.ProbedSlotsSnapshot()->slots;
      all.insert(all.end(), tick_slots.begin(), tick_slots.end());
      // Without the hook every dead interface goes to repair; with it, those whose own internet is
      // at fault are only logged.
      std::vector<std::string> repair = dead, fault;
      if (hooks_.route_fault_ifaces) std::tie(repair, fault) = hooks_.route_fault_ifaces(dead, all);
      if (!fault.empty() && hooks_.logger) {
        std::string names;
        for (const auto& f : fault) names += (names.empty() ? "" : ", ") + f;
        hooks_.logger->Debug("auto route repair skipped on " + names +
                             ": its internet is at fault, not the route");
      }
      if (!repair.empty() && hooks_.auto_repair_relay) hooks_.auto_repair_relay(key, repair);
    }
  }
  if (hooks_.improve_routes) hooks_.improve_routes(key, *a, at.mono);
  // A route about to be replaced gets no candidate fetch in the same tick.
  if (hooks_.should_replace_route && hooks_.should_replace_route(key, tick)) {
    if (hooks_.try_replace_single_route) hooks_.try_replace_single_route(key);
  } else if (shouldFetchCandidates(key)) {
    std::weak_ptr<RouteObserver> weak = weak_from_this();
    // A fetch is given up to 5 seconds, so it gets its own task and does not keep LagWorkInFlight
    // set meanwhile.
    Spawn(
        [weak, key] {
          if (auto self = weak.lock()) self->fetchRouteCandidates(key);
        },
        "route-fetch");
  }
  std::unique_lock lock(a->Mutex);
  a->LagWorkInFlight = false;
}

// Probes at once on the caller's thread, whatever the interval. Does nothing if a probe is already
// running; otherwise the stamp also pushes back the next scheduled one.
void RouteObserver::forceProbeRoute(const std::string& key) {
  auto a = routes_.Activity(key);
  if (!a) return;
  uint64_t gen;
  runtime::MonoTime now = clock_.Now();
  {
    std::unique_lock lock(a->Mutex);
    if (a->ProbeInFlight) return;
    a->ProbeInFlight = true;
    a->LastProbeAt = now;
    gen = ++a->ProbeGeneration;
  }
  tickWatchedRoute(key, gen, now);
}

void RouteObserver::applyProbeSamples(const std::string& key, const std::vector<ProbedRouteSlot>& slots,
                                      RoundTime at) {
  auto a = routes_.Activity(key);
  if (!a) return;
  {
    std::unique_lock lock(a->Mutex);
    float best = 0;
    for (const auto& s : slots) {
      // Alt slots and slots without a path stay out of the history and the best latency, but
      // quality_ below observes them too.
      if (s.Alt || s.PathKey.empty()) continue;
      auto& h = a->PathProbeHistory[HistoryKey(s.Iface, s.PathKey)];
      h.push_back({at, s.Latency, s.PacketLoss, s.Jitter, s.Score, s.Network, s.Iface});
      while (h.size() > kHistorySamples) h.pop_front();
    }
    for (const auto& s : slots) {
      if (!s.Alt && s.Latency > 0 && s.PacketLoss < 100 && (best == 0 || s.Latency < best)) best = s.Latency;
    }
    for (const auto& s : slots) quality_.Observe(s.Iface, s.Network, s.PathKey, s.Latency, s.PacketLoss, at.mono);
    // An empty list keeps the previous slots instead of wiping them.
    if (!slots.empty()) {
      a->ProbedSlots = slots;
      reports_.Slots().Bump();
    }
    // With no answer LastLatency keeps its old value: slots of 40, 0 and 25 ms give 25, all zeros
    // change nothing.
    if (best > 0) a->LastLatency = best;
  }
  if (hooks_.propagate_probe_metrics) {
    // The metrics hook sees answered slots only and may get an empty list; the hooks after it get
    // the losses as well.
    std::vector<ProbedRouteSlot> answered;
    for (const auto& s : slots) {
      if (charts::Answered(s)) answered.push_back(s);
    }
    hooks_.propagate_probe_metrics(key, answered);
  }
  if (hooks_.ingest_entry_rtt) hooks_.ingest_entry_rtt(key, slots);
  if (hooks_.promote_warmed) hooks_.promote_warmed(slots);
  learnTransports(slots, at.mono);
}

void RouteObserver::learnTransports(const std::vector<ProbedRouteSlot>& slots, runtime::MonoTime at) {
  if (!hooks_.learn_transports) return;
  for (const auto& iface : hooks_.learn_transports(slots, at)) {
    if (!hooks_.logger) continue;
    // An empty name means neither transport lags on the interface any more.
    std::string t = hooks_.lagging_transport ? hooks_.lagging_transport(iface) : "";
    if (!t.empty()) {
      hooks_.logger->Info("transport learner: " + t + " lagging on " + iface + ", preferring the other transport");
    } else {
      hooks_.logger->Info("transport learner: tcp and udp alike again on " + iface);
    }
  }
}

// Returns the interfaces with a leg that has been lost for at least kDeadLegAfter. DeadSince is
// rebuilt on each call, so a leg neither probed nor still pending is forgotten.
std::vector<std::string> RouteObserver::deadLegIfaces(RouteActivity& a, const std::vector<ProbedRouteSlot>& slots,
                                                      runtime::MonoTime now) {
  std::set<std::string> dead;
  std::unique_lock lock(a.Mutex);
  std::map<std::string, runtime::MonoTime> next;
  // A leg whose answer is still pending has no slot yet; carrying its start over keeps the wait
  // from resetting its time.
  for (const auto& [lane, leg] : a.Straggling) {
    auto it = a.DeadSince.find(leg);
    if (it != a.DeadSince.end()) next[leg] = it->second;
  }
  std::set<std::string> alive;
  for (const auto& s : slots) {
    if (s.Alt || s.PathKey.empty()) continue;
    std::string leg = legKey(s.Iface, s.Network, s.PathKey);
    if (s.PacketLoss < 100 && s.Latency > 0) {
      // An answer ends the streak. Remembering the leg as alive makes a loss later in the same
      // slots count from now and not from the old start in DeadSince.
      next.erase(leg);
      alive.insert(leg);
      continue;
    }
    runtime::MonoTime start = now;
    if (auto it = next.find(leg); it != next.end()) {
      start = it->second;
    } else if (!alive.count(leg)) {
      if (auto old = a.DeadSince.find(leg); old != a.DeadSince.end()) start = old->second;
    }
    next[leg] = start;
    // A first loss has start equal to now, so its age is 0. Lost at 10 s and again at 14 s without
    // an answer between, its age is 4 s.
    if (now - start >= kDeadLegAfter) dead.insert(s.Iface);
  }
  a.DeadSince = std::move(next);
  return {dead.begin(), dead.end()};
}

bool RouteObserver::hasFlowingTraffic(const std::string& key) {
  return hooks_.route_speed && hooks_.route_speed(key) >= kFlowingTraffic;
}

runtime::Duration RouteObserver::candidateFetchInterval(const std::string& key) {
  return fetchIntervalOf(reports_.latestProbedSlots(key));
}

// A fetch needs flowing traffic, an elapsed interval and a lagging leg. A route never fetched
// before skips the interval, and a missing hook means no fetch.
bool RouteObserver::shouldFetchCandidates(const std::string& key) {
  if (!hasFlowingTraffic(key)) return false;
  auto a = routes_.Activity(key);
  if (!a) return false;
  runtime::MonoTime last;
  {
    std::shared_lock lock(a->Mutex);
    last = a->LastCandidateFetch;
  }
  runtime::Duration interval = candidateFetchInterval(key);
  if (!IsZero(last) && clock_.Now() - last < interval) return false;
  return hooks_.lagging_leg && hooks_.lagging_leg(key, *a, clock_.Now()).first;
}

void RouteObserver::fetchRouteCandidates(const std::string& key) {
  if (hooks_.optimize_running && hooks_.optimize_running()) return;
  auto a = routes_.Activity(key);
  if (!a) return;
  runtime::Duration interval = candidateFetchInterval(key);
  {
    std::unique_lock lock(a->Mutex);
    runtime::MonoTime now = clock_.Now();
    // Checked again under the exclusive lock because shouldFetchCandidates does not stamp the
    // time, so two tasks may have been started; the second stops here. The stamp comes before the
    // request, so a failed fetch waits out the interval too.
    if (!IsZero(a->LastCandidateFetch) && now - a->LastCandidateFetch < interval) return;
    a->LastCandidateFetch = now;
  }
  if (!hooks_.refresh_candidates) return;
  auto limit = routes_.routeHasGamePacket(key) ? std::chrono::seconds(2) : std::chrono::seconds(5);
  auto answer = hooks_.refresh_candidates(key, limit);
  for (const auto& [k, route] : answer) {
    // Takes the first route that has paths and ignores the rest. If there is none, the earlier
    // candidates stay.
    if (!route || route->routes_size() == 0) continue;
    std::vector<RoutePtr> paths;
    for (const auto& p : route->routes()) paths.push_back(std::make_shared<data::NodeRoute>(p));
    std::unique_lock lock(a->Mutex);
    a->CandidateRoutes = std::move(paths);
    break;
  }
}

// ---- probe rounds

std::pair<std::vector<RouteProbeTarget>, bool> RouteObserver::syncProbePool(const std::string& key) {
  // Matches the pool to the current targets and returns them; false means there is nothing to
  // probe. A route without connections, or no longer watched, loses its clients.
  if (routes_.GetRouteConnections(key) > 0 && routes_.Watched(key)) {
    std::vector<RouteProbeTarget> targets = hooks_.probe_targets ? hooks_.probe_targets(key)
                                                                 : std::vector<RouteProbeTarget>{};
    std::set<std::string, std::less<>> keep;
    for (const auto& t : targets) {
      std::string addr;
      bool v6 = false;
      // A target without a usable entry address adds no key, so no client is kept on its account.
      if (EntryAddress(t.route, &addr, &v6)) keep.insert(probePoolKey(key, t.network, t.iface, addr, t.pathKey));
    }
    probe_pool_->prune(key, keep);
    bool ok = !targets.empty();
    return {std::move(targets), ok};
  }
  probe_pool_->closeRoute(key);
  return {{}, false};
}

void RouteObserver::closeIdleProbePools() {
  std::set<std::string, std::less<>> live;
  for (auto& k : routes_.LiveKeys()) live.insert(std::move(k));
  // Each pass drops the clients of routes outside LiveKeys, even if no tick runs for them any
  // more.
  probe_pool_->closeWhere([&live](std::string_view route) { return !live.count(route); });
}

ProbeRoundResult RouteObserver::probeRound(std::shared_ptr<RouteProbePool> pool, const std::string& key,
                                           std::vector<RouteProbeTarget> targets, runtime::Duration deadline,
                                           int pings, int concurrency, runtime::Duration soft_wait,
                                           LateCallback late) {
  RoundEnv env{ctx_, &clock_, tasks_, hooks_.after_result, round_workers_};
  return observer::probeRound(env, std::move(pool), key, std::move(targets), deadline, pings, concurrency,
                              soft_wait, std::move(late));
}

// Runs one round and returns what came in within the soft wait. Slower lanes go into Straggling,
// and their answers reach LateProbes for a later tick to take.
std::vector<ProbedRouteSlot> RouteObserver::probeWatchedRelayRoutes(const std::string& key, RoundTime at) {
  auto [targets, ok] = syncProbePool(key);
  if (!ok || targets.empty()) return {};
  auto a = routes_.Activity(key);
  if (!a) return {};
  runtime::Duration interval;
  {
    std::shared_lock lock(a->Mutex);
    interval = a->ProbeInterval;
    // Runs under the lock because late callbacks of earlier rounds erase from Straggling at any
    // time.
    targets = pickProbeLanes(targets, a->Straggling);
  }
  if (targets.empty()) return {};
  bool game = routes_.routeHasGamePacket(key);
  // The late callback waits for the pending lanes to be recorded first.
  auto recorded = std::make_shared<runtime::Signal>();
  // Shared with the callback, which may run after this method has returned.
  auto pending_keys = std::make_shared<std::vector<std::string>>();
  std::weak_ptr<RouteActivity> weak_a = a;
  LateCallback late = [recorded, pending_keys, weak_a, at](std::vector<ProbedRouteSlot> slots) {
    recorded->Wait();
    auto act = weak_a.lock();
    if (!act) return;
    std::unique_lock lock(act->Mutex);
    // Erased even when no slots came, or the lanes would stay marked as pending.
    for (const auto& k : *pending_keys) act->Straggling.erase(k);
    if (!slots.empty()) act->LateProbes.push_back({at, std::move(slots)});
  };
  // Leaves a tenth of the interval for the rest of the tick: 500 ms gives a soft wait of 450 ms.
  auto soft = std::chrono::duration_cast<runtime::Duration>(interval * 9 / 10);
  ProbeRoundResult res = probeRound(probe_pool_, key, std::move(targets), kRoundDeadline, game ? 1 : 2,
                                    game ? 12 : 6, soft, late);
  if (!res.pending.empty()) {
    std::unique_lock lock(a->Mutex);
    for (const auto& t : res.pending) {
      pending_keys->push_back(probeLaneKey(t));
      // Maps the lane to its leg, which deadLegIfaces reads to keep the leg's start time.
      a->Straggling[pending_keys->back()] = legKey(t.iface, t.network, t.pathKey);
    }
  }
  // Must fire even when nothing is pending, as a late callback would otherwise wait forever.
  recorded->Fire();
  return std::move(res.done);
}

std::vector<LateProbeBatch> RouteObserver::takeLateProbes(RouteActivity& a) {
  std::vector<LateProbeBatch> late;
  std::unique_lock lock(a.Mutex);
  // The swap empties the list under the lock, so each batch is filed once.
  late.swap(a.LateProbes);
  return late;
}

// A one-off round over the explore targets with its own pool, no soft wait and no late callback.
// Its results go to ExploreSlots and quality_, not into the path histories, so they do not sway
// the lag verdict.
void RouteObserver::exploreRelay(const std::string& key) {
  auto a = routes_.Activity(key);
  if (!a) return;
  auto targets = hooks_.explore_targets ? hooks_.explore_targets(key) : std::vector<RouteProbeTarget>{};
  if (targets.empty()) return;
  auto pool = NewPool();
  ProbeRoundResult res = probeRound(pool, key, std::move(targets), kRoundDeadline, 2, 12, runtime::Duration::zero(),
                                    nullptr);
  pool->closeRoute(key);
  runtime::MonoTime now = clock_.Now();
  {
    std::unique_lock lock(a->Mutex);
    a->ExploreSlots = res.done;
    a->ExploreAt = now;
    for (const auto& s : res.done) quality_.Observe(s.Iface, s.Network, s.PathKey, s.Latency, s.PacketLoss, now);
  }
  reports_.Slots().Bump();
  learnTransports(res.done, now);
}

}  // namespace velkor::coordinator::observer
