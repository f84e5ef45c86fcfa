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

constexpr std::string_view kSuffixes[] = {"-ipv4-udp", "-ipv4-tcp", "-ipv6-udp", "-ipv6-tcp"};

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string HistoryKey(const std::string& iface, const std::string& path_key) {
  return iface.empty() ? path_key : iface + "|" + path_key;
}

bool IsZero(runtime::MonoTime t) { return t == runtime::MonoTime{}; }

adapter::RouteProbeSlotMetric MetricOf(const ProbedRouteSlot& s) {
  adapter::RouteProbeSlotMetric m;
  m.Slot = s.Slot;
  m.PathKey = s.PathKey;
  m.Iface = s.Iface;
  m.Network = s.Network;
  m.Latency = s.Latency;
  m.PacketLoss = s.PacketLoss;
  m.Jitter = s.Jitter;
  m.Score = s.Score;
  return m;
}

bool Poor(const GlobalLatencySnapshot& s) {
  return s.PacketLoss >= 6 || s.Jitter >= 40 || (s.Score >= 1 && s.Score <= 44);
}

}  // namespace

// ---- RouteConnections

void RouteConnections::Add(const UUID& id, bool game) {
  std::lock_guard lock(mu_);
  connections_[id] = game;
}
void RouteConnections::Remove(const UUID& id) {
  std::lock_guard lock(mu_);
  connections_.erase(id);
}
bool RouteConnections::HasGamePacket() const {
  std::lock_guard lock(mu_);
  for (const auto& [id, game] : connections_) {
    if (game) return true;
  }
  return false;
}
size_t RouteConnections::Len() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}
bool RouteConnections::Has(const UUID& id) const {
  std::lock_guard lock(mu_);
  return connections_.count(id) != 0;
}

// ---- helpers

std::string relayIDOfRouteKey(std::string_view key) {
  for (auto suffix : kSuffixes) {
    if (key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix) {
      return std::string(key.substr(0, key.size() - suffix.size()));
    }
  }
  return std::string(key);
}

namespace {

// Average, jitter, loss against out.Samples and the score of the answered
// samples (at least one).
void fillFromAnswered(GlobalLatencySnapshot& out, const std::vector<float>& ok) {
  double sum = 0;
  float lo = ok[0], hi = ok[0];
  for (float v : ok) {
    sum += v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  double jit = 0;
  for (size_t i = 1; i < ok.size(); i++) jit += std::fabs(ok[i] - ok[i - 1]);
  out.AvgLatency = static_cast<float>(sum / ok.size());
  out.Jitter = ok.size() > 1 ? static_cast<float>(jit / (ok.size() - 1)) : 0;
  out.PacketLoss = static_cast<float>(static_cast<double>(out.Samples - ok.size()) / out.Samples * 100.0);
  out.Score = scoreFromMetrics(static_cast<int32_t>(out.AvgLatency), static_cast<int32_t>(lo),
                               static_cast<int32_t>(hi), out.Jitter, out.PacketLoss);
}

}  // namespace

GlobalLatencySnapshot snapshotFromProbeHistory(const std::vector<ProbeHistorySample>& history) {
  GlobalLatencySnapshot out;
  if (history.empty()) return out;
  out.Samples = static_cast<int>(history.size());
  std::vector<float> ok;
  for (const auto& s : history) {
    if (s.Latency > 0) ok.push_back(s.Latency);
  }
  if (ok.empty()) {
    out.PacketLoss = 100;
    return out;
  }
  fillFromAnswered(out, ok);
  return out;
}

GlobalLatencySnapshot internetSnapshot(const std::vector<std::vector<float>>& series) {
  GlobalLatencySnapshot out;
  std::vector<float> ok;
  for (const auto& w : series) {
    size_t from = w.size() > 20 ? w.size() - 20 : 0;
    for (size_t i = from; i < w.size(); i++) {
      out.Samples++;
      if (w[i] > 0) ok.push_back(w[i]);
    }
  }
  if (ok.empty()) {
    out.PacketLoss = out.Samples > 0 ? 100 : 0;
    return out;
  }
  fillFromAnswered(out, ok);
  return out;
}

runtime::Duration fetchIntervalOf(const std::vector<ProbedRouteSlot>& slots) {
  int considered = 0, lossy = 0;
  for (const auto& s : slots) {
    if (!(s.Latency > 0 || s.PacketLoss >= 15)) continue;
    considered++;
    if (s.Score >= 1 && s.Score <= 29) return std::chrono::seconds(20);
    if (s.PacketLoss >= 15) lossy++;
  }
  if (considered > 0 && 2 * lossy >= considered) return std::chrono::seconds(20);
  return std::chrono::seconds(45);
}

// ---- RouteObserver

RouteObserver::RouteObserver(ObserverHooks hooks, runtime::Context ctx)
    : hooks_(std::move(hooks)),
      clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()),
      ctx_(std::move(ctx)),
      slots_(&clock_),
      poolSync_(std::make_shared<PoolSyncThrottle>(ctx_, &clock_)) {
  PoolHooks ph = hooks_.pool;
  ph.clock = &clock_;
  probe_pool_ = std::make_shared<RouteProbePool>(std::move(ph));
}

RouteObserver::~RouteObserver() { probe_pool_->closeAll(); }

std::shared_ptr<RouteProbePool> RouteObserver::NewPool() {
  PoolHooks ph = hooks_.pool;
  ph.clock = &clock_;
  return std::make_shared<RouteProbePool>(std::move(ph));
}

RoundTime RouteObserver::Now() { return {clock_.Now(), clock_.Wall()}; }

std::mutex& RouteObserver::KeyLock(std::string_view key) {
  return keyLocks_[std::hash<std::string_view>()(key) % keyLocks_.size()];
}

void RouteObserver::Spawn(std::function<void()> fn, const char* name) {
  (*tasks_)++;
  runtime::Go(
      [tasks = tasks_, fn = std::move(fn)] {
        fn();
        (*tasks)--;
      },
      {name, runtime::kSmallStack});
}

void RouteObserver::StartWatching(std::string_view given, RelayRoutePtr route, bool game, const UUID& id) {
  if (!route) return;
  std::string key(given.empty() ? std::string_view(route->tag()) : given);
  if (key.empty()) return;
  std::lock_guard key_lock(KeyLock(key));
  std::shared_ptr<RouteConnections> conns;
  std::shared_ptr<RouteActivity> activity;
  bool fresh_activity = false;
  {
    std::unique_lock lock(mapsMu_);
    auto& w = activeRoutes_[key];
    if (!w) {
      w = std::make_shared<WatchedRoute>();
      w->Route = route;
      w->LastUpdate = clock_.Now();
      w->LastUpdateWall = clock_.Wall();
    } else if ((!w->Route || w->Route->routes_size() == 0) && route->routes_size() > 0) {
      auto next = std::make_shared<WatchedRoute>(*w);
      next->Route = route;
      next->LastUpdate = clock_.Now();
      next->LastUpdateWall = clock_.Wall();
      w = std::move(next);
    }
    auto& c = routeConnections_[key];
    if (!c) c = std::make_shared<RouteConnections>();
    conns = c;
    auto& a = routeActivity_[key];
    if (!a) {
      a = std::make_shared<RouteActivity>();
      fresh_activity = true;
    }
    activity = a;
  }
  conns->Add(id, game);
  runtime::Duration interval = conns->HasGamePacket() ? kGameInterval : kPlainInterval;
  if (fresh_activity) slots_.Bump();
  std::unique_lock lock(activity->Mutex);
  activity->ProbeInterval = interval;
}

void RouteObserver::StopWatching(std::string_view key, const UUID& id) {
  std::lock_guard key_lock(KeyLock(key));
  std::shared_ptr<RouteConnections> conns;
  std::shared_ptr<RouteActivity> activity;
  {
    std::shared_lock lock(mapsMu_);
    auto it = routeConnections_.find(key);
    if (it == routeConnections_.end()) return;
    conns = it->second;
    auto a = routeActivity_.find(key);
    if (a != routeActivity_.end()) activity = a->second;
  }
  conns->Remove(id);
  if (conns->Len() > 0) {
    if (activity) {
      runtime::Duration interval = conns->HasGamePacket() ? kGameInterval : kPlainInterval;
      std::unique_lock lock(activity->Mutex);
      activity->ProbeInterval = interval;
    }
    return;
  }
  {
    std::unique_lock lock(mapsMu_);
    routeConnections_.erase(std::string(key));
    activeRoutes_.erase(std::string(key));
    routeActivity_.erase(std::string(key));
  }
  slots_.Bump();
  probe_pool_->closeRoute(key);
}

void RouteObserver::UpdateRoute(std::string_view key, RelayRoutePtr route) {
  {
    std::unique_lock lock(mapsMu_);
    auto it = activeRoutes_.find(key);
    if (it == activeRoutes_.end()) return;
    auto next = std::make_shared<WatchedRoute>(*it->second);
    next->Route = std::move(route);
    next->LastUpdate = clock_.Now();
    next->LastUpdateWall = clock_.Wall();
    it->second = std::move(next);
  }
  std::weak_ptr<RouteObserver> weak = weak_from_this();
  std::string k(key);
  poolSync_->run(k, [weak, k] {
    if (auto self = weak.lock()) self->syncProbePool(k);
  });
}

int RouteObserver::GetRouteConnections(std::string_view key) {
  std::shared_lock lock(mapsMu_);
  auto it = routeConnections_.find(key);
  return it == routeConnections_.end() ? 0 : static_cast<int>(it->second->Len());
}

bool RouteObserver::routeHasGamePacket(std::string_view key) {
  std::shared_ptr<RouteConnections> c;
  {
    std::shared_lock lock(mapsMu_);
    auto it = routeConnections_.find(key);
    if (it == routeConnections_.end()) return false;
    c = it->second;
  }
  return c->HasGamePacket();
}

bool RouteObserver::Watched(std::string_view key) {
  std::shared_lock lock(mapsMu_);
  return activeRoutes_.count(key) != 0;
}

RelayRoutePtr RouteObserver::Route(std::string_view key) {
  std::shared_lock lock(mapsMu_);
  auto it = activeRoutes_.find(key);
  return it == activeRoutes_.end() ? nullptr : it->second->Route;
}

std::vector<std::string> RouteObserver::WatchedKeys() {
  std::shared_lock lock(mapsMu_);
  std::vector<std::string> out;
  for (const auto& [k, w] : activeRoutes_) out.push_back(k);
  return out;
}

std::shared_ptr<RouteActivity> RouteObserver::Activity(std::string_view key) {
  std::shared_lock lock(mapsMu_);
  auto it = routeActivity_.find(key);
  return it == routeActivity_.end() ? nullptr : it->second;
}

void RouteObserver::NotifyDataActivity(const std::string& key, int64_t upload, int64_t download, float latency) {
  std::shared_lock maps(mapsMu_);
  auto it = routeActivity_.find(key);
  if (it == routeActivity_.end()) return;
  RouteActivity& a = *it->second;
  runtime::MonoTime now = clock_.Now();
  std::unique_lock lock(a.Mutex);
  a.LastTrafficAt = now;
  if (a.LastUpload < upload || a.LastDownload < download) {
    a.LastUpload = upload;
    a.LastDownload = download;
  }
  if (latency > 0 && latency != a.LastLatency) a.LastLatency = latency;
}

// ---- monitoring

void RouteObserver::StartMonitoring(runtime::Duration period) {
  {
    std::unique_lock lock(monitoringMutex_);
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

void RouteObserver::SchedulePass(std::optional<runtime::MonoTime> tick) {
  closeIdleProbePools();
  runtime::MonoTime now = clock_.Now();
  runtime::MonoTime tick_at = tick.value_or(now);
  std::vector<std::pair<std::string, std::shared_ptr<RouteActivity>>> routes;
  {
    std::shared_lock lock(mapsMu_);
    for (const auto& [k, w] : activeRoutes_) {
      auto a = routeActivity_.find(k);
      if (a != routeActivity_.end()) routes.emplace_back(k, a->second);
    }
  }
  for (auto& [key, a] : routes) {
    bool game = routeHasGamePacket(key);
    uint64_t gen;
    {
      std::unique_lock lock(a->Mutex);
      runtime::Duration interval = game ? kGameInterval
                                   : (IsZero(a->LastTrafficAt) || now - a->LastTrafficAt >= kIdleAfter)
                                       ? kIdleInterval
                                       : kPlainInterval;
      a->ProbeInterval = interval;
      bool due = now - a->LastProbeAt >= interval - kDueSlack;
      if (due && a->ProbeInFlight) ticks_in_flight_++;
      if (a->ProbeInFlight || !due) continue;
      a->ProbeInFlight = true;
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

std::shared_ptr<const data::Node> RouteObserver::ResolveNode(const std::string& key, const RelayRoutePtr& route) {
  std::vector<std::string> names;
  auto add = [&](std::string s) {
    if (!s.empty() && std::find(names.begin(), names.end(), s) == names.end()) names.push_back(std::move(s));
  };
  add(Trim(relayIDOfRouteKey(key)));
  add(Trim(key));
  if (route) {
    add(Trim(relayIDOfRouteKey(route->tag())));
    add(Trim(route->tag()));
  }
  if (hooks_.node) {
    for (const auto& n : names) {
      if (auto node = hooks_.node(n)) return node;
    }
  }
  if (!hooks_.nodes) return nullptr;
  auto all = hooks_.nodes();
  for (const auto& n : names) {
    for (const auto& node : all) {
      if (node && (node->id() == n || node->name() == n)) return node;
    }
  }
  std::string addr = route ? Trim(route->addr()) : "";
  if (addr.empty()) return nullptr;
  for (const auto& node : all) {
    if (!node) continue;
    if (node->ipv4() == addr || node->ipv6() == addr) return node;
    for (const auto& ip : node->additional_ips()) {
      if (ip == addr) return node;
    }
  }
  return nullptr;
}

adapter::RouteMonitoringStatus RouteObserver::GetMonitoringData() {
  std::vector<std::pair<std::string, std::shared_ptr<WatchedRoute>>> routes;
  {
    std::shared_lock lock(mapsMu_);
    for (const auto& [k, w] : activeRoutes_) routes.emplace_back(k, w);
  }
  adapter::RouteMonitoringStatus status;
  status.TotalRoutes = static_cast<int64_t>(routes.size());
  status.Timestamp.time = clock_.Wall();
  for (const auto& [key, w] : routes) {
    adapter::RouteMonitoringData d;
    d.RouteTag = key;
    d.Address = w->Route ? w->Route->addr() : "";
    d.NodeRoutes = w->Route ? w->Route->routes_size() : 0;
    d.Connections = GetRouteConnections(key);
    d.LastUpdate.time = w->LastUpdateWall;
    d.IsActive = w->IsActive;
    d.Status = "WATCHING";
    if (auto node = ResolveNode(key, w->Route)) {
      d.Country = node->country();
      d.Region = node->region();
      d.Area = node->area();
      d.City = data::NodeCity(*node);
      d.Latitude = node->latitude();
      d.Longitude = node->longitude();
      d.NodeId = node->id();
      d.NodeName = node->name();
    } else {
      d.NodeId = relayIDOfRouteKey(key);
    }
    if (w->Route && w->Route->routes_size() > 0 && hooks_.route_metrics) {
      RouteMetrics m = hooks_.route_metrics(key, *w->Route);
      d.AvgLatency = m.avg;
      d.MinLatency = m.min;
      d.MaxLatency = m.max;
      d.PacketLoss = m.loss;
      d.Jitter = m.jitter;
      d.Score = m.score;
    }
    status.Routes.push_back(std::move(d));
  }
  return status;
}

// ---- the tick

void RouteObserver::ReleaseProbe(RouteActivity& a, uint64_t generation) {
  std::unique_lock lock(a.Mutex);
  if (a.ProbeGeneration == generation) a.ProbeInFlight = false;
}

void RouteObserver::tickWatchedRoute(const std::string& key, uint64_t generation, runtime::MonoTime tick) {
  auto a = Activity(key);
  if (GetRouteConnections(key) == 0) {
    probe_pool_->closeRoute(key);
    if (a) ReleaseProbe(*a, generation);
    return;
  }
  if (!a) return;
  RoundTime at = Now();
  std::vector<ProbedRouteSlot> slots = probeWatchedRelayRoutes(key, at);
  std::vector<LateProbeBatch> late = takeLateProbes(*a);
  std::vector<ProbedRouteSlot> tick_slots;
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
    emitRouteProbe(key, slots);
  } else {
    auto latest = latestProbedSlots(key);
    if (!latest.empty()) emitRouteProbe(key, latest);
  }
  refreshLagContext(key);
  ReleaseProbe(*a, generation);

  if (hooks_.realtime_optimization && !hooks_.realtime_optimization()) return;
  {
    std::unique_lock lock(a->Mutex);
    if (a->LagWorkInFlight) return;
    a->LagWorkInFlight = true;
  }
  tick_slots.insert(tick_slots.end(), slots.begin(), slots.end());
  if (!tick_slots.empty()) {
    auto dead = deadLegIfaces(*a, tick_slots, clock_.Now());
    if (!dead.empty()) {
      auto all = ProbedSlotsSnapshot()->slots;
      all.insert(all.end(), tick_slots.begin(), tick_slots.end());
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
  if (hooks_.should_replace_route && hooks_.should_replace_route(key, tick)) {
    if (hooks_.try_replace_single_route) hooks_.try_replace_single_route(key);
  } else if (shouldFetchCandidates(key)) {
    std::weak_ptr<RouteObserver> weak = weak_from_this();
    Spawn(
        [weak, key] {
          if (auto self = weak.lock()) self->fetchRouteCandidates(key);
        },
        "route-fetch");
  }
  std::unique_lock lock(a->Mutex);
  a->LagWorkInFlight = false;
}

void RouteObserver::forceProbeRoute(const std::string& key) {
  auto a = Activity(key);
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
  auto a = Activity(key);
  if (!a) return;
  {
    std::unique_lock lock(a->Mutex);
    float best = 0;
    for (const auto& s : slots) {
      if (s.Alt || s.PathKey.empty()) continue;
      auto& h = a->PathProbeHistory[HistoryKey(s.Iface, s.PathKey)];
      h.push_back({at, s.Latency, s.PacketLoss, s.Jitter, s.Score, s.Network, s.Iface});
      while (h.size() > kHistorySamples) h.pop_front();
    }
    for (const auto& s : slots) {
      if (!s.Alt && s.Latency > 0 && s.PacketLoss < 100 && (best == 0 || s.Latency < best)) best = s.Latency;
    }
    for (const auto& s : slots) quality_.Observe(s.Iface, s.Network, s.PathKey, s.Latency, s.PacketLoss, at.mono);
    if (!slots.empty()) {
      a->ProbedSlots = slots;
      slots_.Bump();
    }
    if (best > 0) a->LastLatency = best;
  }
  if (hooks_.propagate_probe_metrics) {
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
    std::string t = hooks_.lagging_transport ? hooks_.lagging_transport(iface) : "";
    if (!t.empty()) {
      hooks_.logger->Info("transport learner: " + t + " lagging on " + iface + ", preferring the other transport");
    } else {
      hooks_.logger->Info("transport learner: tcp and udp alike again on " + iface);
    }
  }
}

void RouteObserver::refreshLagContext(const std::string& key) {
  auto a = Activity(key);
  if (!a) return;
  std::vector<std::vector<ProbeHistorySample>> series;
  {
    std::shared_lock lock(a->Mutex);
    for (const auto& [k, h] : a->PathProbeHistory) {
      size_t from = h.size() > kLagContextSamples ? h.size() - kLagContextSamples : 0;
      series.emplace_back(h.begin() + static_cast<std::ptrdiff_t>(from), h.end());
    }
  }
  const std::vector<ProbeHistorySample>* chosen = nullptr;
  GlobalLatencySnapshot best;
  for (const auto& s : series) {
    if (s.empty()) continue;
    auto snap = snapshotFromProbeHistory(s);
    if (!chosen || snap.PacketLoss < best.PacketLoss ||
        (snap.PacketLoss == best.PacketLoss && snap.AvgLatency < best.AvgLatency)) {
      chosen = &s;
      best = snap;
    }
  }
  bool user_side = chosen != nullptr && userSideLagLikely(best.Score, best.Samples, chosen->back().Iface,
                                                          best.AvgLatency, best.Jitter, best.PacketLoss);
  std::unique_lock lock(a->Mutex);
  a->UserSideLag = user_side;
}

void RouteObserver::emitRouteProbe(const std::string& key, const std::vector<ProbedRouteSlot>& slots) {
  auto a = Activity(key);
  if (!a || !hooks_.emit) return;
  adapter::RouteProbeEvent ev;
  {
    std::shared_lock lock(a->Mutex);
    ev.Upload = a->LastUpload;
    ev.Download = a->LastDownload;
  }
  ev.RouteTag = key;
  for (const auto& s : slots) ev.Slots.push_back(MetricOf(s));
  ev.Connections = GetRouteConnections(key);
  ev.Timestamp.time = clock_.Wall();
  hooks_.emit("route-probe", std::move(ev));
}

std::vector<adapter::RouteProbeEvent> RouteObserver::LatestRouteProbes() {
  std::vector<std::pair<std::string, std::shared_ptr<RouteActivity>>> all;
  {
    std::shared_lock lock(mapsMu_);
    for (const auto& [k, a] : routeActivity_) all.emplace_back(k, a);
  }
  std::vector<adapter::RouteProbeEvent> out;
  for (const auto& [key, a] : all) {
    adapter::RouteProbeEvent ev;
    {
      std::shared_lock lock(a->Mutex);
      if (a->ProbedSlots.empty()) continue;
      for (const auto& s : a->ProbedSlots) ev.Slots.push_back(MetricOf(s));
      ev.Upload = a->LastUpload;
      ev.Download = a->LastDownload;
    }
    ev.RouteTag = key;
    ev.Connections = GetRouteConnections(key);
    ev.Timestamp.time = clock_.Wall();
    out.push_back(std::move(ev));
  }
  return out;
}

std::vector<std::string> RouteObserver::deadLegIfaces(RouteActivity& a, const std::vector<ProbedRouteSlot>& slots,
                                                      runtime::MonoTime now) {
  std::set<std::string> dead;
  std::unique_lock lock(a.Mutex);
  std::map<std::string, runtime::MonoTime> next;
  for (const auto& [lane, leg] : a.Straggling) {
    auto it = a.DeadSince.find(leg);
    if (it != a.DeadSince.end()) next[leg] = it->second;
  }
  std::set<std::string> alive;
  for (const auto& s : slots) {
    if (s.Alt || s.PathKey.empty()) continue;
    std::string leg = legKey(s.Iface, s.Network, s.PathKey);
    if (s.PacketLoss < 100 && s.Latency > 0) {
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
    if (now - start >= kDeadLegAfter) dead.insert(s.Iface);
  }
  a.DeadSince = std::move(next);
  return {dead.begin(), dead.end()};
}

bool RouteObserver::hasFlowingTraffic(const std::string& key) {
  return hooks_.route_speed && hooks_.route_speed(key) >= kFlowingTraffic;
}

runtime::Duration RouteObserver::candidateFetchInterval(const std::string& key) {
  return fetchIntervalOf(latestProbedSlots(key));
}

bool RouteObserver::shouldFetchCandidates(const std::string& key) {
  if (!hasFlowingTraffic(key)) return false;
  auto a = Activity(key);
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
  auto a = Activity(key);
  if (!a) return;
  runtime::Duration interval = candidateFetchInterval(key);
  {
    std::unique_lock lock(a->Mutex);
    runtime::MonoTime now = clock_.Now();
    if (!IsZero(a->LastCandidateFetch) && now - a->LastCandidateFetch < interval) return;
    a->LastCandidateFetch = now;
  }
  if (!hooks_.refresh_candidates) return;
  auto limit = routeHasGamePacket(key) ? std::chrono::seconds(2) : std::chrono::seconds(5);
  auto answer = hooks_.refresh_candidates(key, limit);
  for (const auto& [k, route] : answer) {
    if (!route || route->routes_size() == 0) continue;
    std::vector<RoutePtr> paths;
    for (const auto& p : route->routes()) paths.push_back(std::make_shared<data::NodeRoute>(p));
    std::unique_lock lock(a->Mutex);
    a->CandidateRoutes = std::move(paths);
    break;
  }
}

std::vector<ProbedRouteSlot> RouteObserver::latestProbedSlots(const std::string& key) {
  auto a = Activity(key);
  if (!a) return {};
  std::shared_lock lock(a->Mutex);
  return a->ProbedSlots;
}

std::vector<ProbedRouteSlot> RouteObserver::collectProbedSlots() {
  std::vector<std::shared_ptr<RouteActivity>> all;
  {
    std::shared_lock lock(mapsMu_);
    for (const auto& [k, a] : routeActivity_) all.push_back(a);
  }
  std::vector<ProbedRouteSlot> out;
  runtime::MonoTime now = clock_.Now();
  for (const auto& a : all) {
    std::shared_lock lock(a->Mutex);
    out.insert(out.end(), a->ProbedSlots.begin(), a->ProbedSlots.end());
    if (a->ExploreSlots.empty() || now - a->ExploreAt >= kExploreFresh) continue;
    std::set<std::string> own;
    for (const auto& s : a->ProbedSlots) own.insert(legKey(s.Iface, s.Network, s.PathKey));
    for (const auto& s : a->ExploreSlots) {
      if (!own.count(legKey(s.Iface, s.Network, s.PathKey))) out.push_back(s);
    }
  }
  return out;
}

std::shared_ptr<ProbedSnapshot> RouteObserver::ProbedSlotsSnapshot() {
  return slots_.get([this] { return collectProbedSlots(); });
}

// ---- probe rounds

std::pair<std::vector<RouteProbeTarget>, bool> RouteObserver::syncProbePool(const std::string& key) {
  if (GetRouteConnections(key) > 0 && Watched(key)) {
    std::vector<RouteProbeTarget> targets = hooks_.probe_targets ? hooks_.probe_targets(key)
                                                                 : std::vector<RouteProbeTarget>{};
    std::set<std::string, std::less<>> keep;
    for (const auto& t : targets) {
      std::string addr;
      bool v6 = false;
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
  {
    std::shared_lock lock(mapsMu_);
    for (const auto& [k, w] : activeRoutes_) {
      auto c = routeConnections_.find(k);
      if (c != routeConnections_.end() && c->second->Len() > 0) live.insert(k);
    }
  }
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

std::vector<ProbedRouteSlot> RouteObserver::probeWatchedRelayRoutes(const std::string& key, RoundTime at) {
  auto [targets, ok] = syncProbePool(key);
  if (!ok || targets.empty()) return {};
  auto a = Activity(key);
  if (!a) return {};
  runtime::Duration interval;
  {
    std::shared_lock lock(a->Mutex);
    interval = a->ProbeInterval;
    targets = pickProbeLanes(targets, a->Straggling);
  }
  if (targets.empty()) return {};
  bool game = routeHasGamePacket(key);
  // The late callback waits for the pending lanes to be recorded first.
  auto recorded = std::make_shared<runtime::Signal>();
  auto pending_keys = std::make_shared<std::vector<std::string>>();
  std::weak_ptr<RouteActivity> weak_a = a;
  LateCallback late = [recorded, pending_keys, weak_a, at](std::vector<ProbedRouteSlot> slots) {
    recorded->Wait();
    auto act = weak_a.lock();
    if (!act) return;
    std::unique_lock lock(act->Mutex);
    for (const auto& k : *pending_keys) act->Straggling.erase(k);
    if (!slots.empty()) act->LateProbes.push_back({at, std::move(slots)});
  };
  auto soft = std::chrono::duration_cast<runtime::Duration>(interval * 9 / 10);
  ProbeRoundResult res = probeRound(probe_pool_, key, std::move(targets), kRoundDeadline, game ? 1 : 2,
                                    game ? 12 : 6, soft, late);
  if (!res.pending.empty()) {
    std::unique_lock lock(a->Mutex);
    for (const auto& t : res.pending) {
      pending_keys->push_back(probeLaneKey(t));
      a->Straggling[pending_keys->back()] = legKey(t.iface, t.network, t.pathKey);
    }
  }
  recorded->Fire();
  return std::move(res.done);
}

std::vector<LateProbeBatch> RouteObserver::takeLateProbes(RouteActivity& a) {
  std::vector<LateProbeBatch> late;
  std::unique_lock lock(a.Mutex);
  late.swap(a.LateProbes);
  return late;
}

void RouteObserver::exploreRelay(const std::string& key) {
  auto a = Activity(key);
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
  slots_.Bump();
  learnTransports(res.done, now);
}

std::vector<ProbeHistorySample> worstSeriesForPath(
    const std::map<std::string, std::deque<ProbeHistorySample>>& history, std::string_view path_key) {
  if (path_key.empty()) return {};
  const std::deque<ProbeHistorySample>* worst = nullptr;
  int32_t worst_low = 0;
  for (const auto& [k, series] : history) {
    bool match = k == path_key || (k.size() > path_key.size() + 1 && k[k.size() - path_key.size() - 1] == '|' &&
                                   std::string_view(k).substr(k.size() - path_key.size()) == path_key);
    if (!match || series.empty()) continue;
    int32_t low = 0;
    for (const auto& s : series) {
      if (s.Score > 0 && (low == 0 || s.Score < low)) low = s.Score;
    }
    if (!worst || (low > 0 && (worst_low == 0 || low < worst_low))) {
      worst = &series;
      worst_low = low;
    }
  }
  return worst ? std::vector<ProbeHistorySample>(worst->begin(), worst->end()) : std::vector<ProbeHistorySample>{};
}

// ---- latency snapshots

GlobalLatencySnapshot RouteObserver::GlobalSnapshot() {
  return internetSnapshot(hooks_.all_pings ? hooks_.all_pings() : std::vector<std::vector<float>>{});
}

bool RouteObserver::userSideLagLikely(int32_t score, int samples, std::string_view iface, float avg, float jitter,
                                      float loss) {
  std::vector<float> own = hooks_.iface_pings ? hooks_.iface_pings(iface) : std::vector<float>{};
  GlobalLatencySnapshot net = own.empty() ? GlobalSnapshot() : internetSnapshot({own});
  if (net.Samples < 5 || samples < 3) return false;
  GlobalLatencySnapshot path{avg, jitter, loss, score, samples};
  if (!Poor(net) || !Poor(path)) return false;
  if (net.AvgLatency > 0 && avg > 0) {
    float ratio = avg / net.AvgLatency;
    if (ratio >= 0.75f && ratio <= 1.35f) return true;
  }
  return net.PacketLoss >= 6 && loss >= 6;
}

}  // namespace velkor::coordinator::observer
