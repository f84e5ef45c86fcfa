// The coordinator's interface availability probe, internet ping pass,
// internet health and gateway pings, on the logic of coordinator/internet.
#include <algorithm>
#include <condition_variable>
#include <deque>

#include "common/exceptions/exceptions.h"
#include "coordinator/coordinator.h"
#include "coordinator/internet/latency.h"
#include "coordinator/optimize/probing.h"
#include "runtime/counted.h"
#include "data/records.h"
#include "service/registry.h"

namespace velkor::coordinator {

using common::logger::Level;
using common::control::Interface;

namespace {

int64_t UnixMs(runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Wall().time_since_epoch()).count();
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

void Coordinator::InitInternet() {
  ping_targets_ = std::make_unique<internet::PingTargets>(
      clock_, options_.ping_target_presets ? *options_.ping_target_presets : internet::DefaultPingTargetPresets());
  auto go = [this](std::function<void()> fn) { tasks_.SpawnOrRun("coordinator-internet-ping", std::move(fn)); };
  ping_sampler_ = std::make_unique<internet::PingSampler>(clock_, go);
  internet::GatewayPings::Hooks g;
  g.clock = &clock_;
  g.go = [this](std::function<void()> fn) { tasks_.SpawnOrRun("coordinator-gateway-ping", std::move(fn)); };
  g.ping = [this](const common::netip::Addr& addr, const Interface& iface) {
    auto network = Network();
    return internet::PingGateway(addr, iface, network ? network->InterfaceFinder() : nullptr);
  };
  wiring_.Note("gateways", g);
  gateways_ = std::make_unique<internet::GatewayPings>(std::move(g));
  if (!options_.internet_health_ping) options_.internet_health_ping = [this] { PerformInternetHealthPing(); };
  if (!options_.report_ping_metrics) options_.report_ping_metrics = [this] { ReportPingMetrics(); };
  internet::TakeoverHooks t = options_.takeover_hooks ? *options_.takeover_hooks : internet::SystemTakeoverHooks();
  if (options_.adapter_info && !options_.takeover_hooks) t.adapter_info = options_.adapter_info;
  wiring_.Note("takeover", t);
  takeover_ = std::make_unique<internet::TakeoverWatch>(
      std::move(t), [this](Level level, const std::string& line) { Log(level, line); },
      [this](const adapter::TrafficTakeover& v) { events_->Emit("traffic-takeover", v); });
}

void Coordinator::StartTrafficTakeoverWatch() {
  if (takeover_started_.exchange(true)) return;
  Spawn("coordinator-takeover-watch", [this] {
    takeover_->Check();
    auto ticker = runtime::Ticker::New(clock_, internet::kTakeoverEvery);
    for (;;) {
      std::optional<runtime::MonoTime> tick;
      runtime::RecvCase ticked(ticker->C(), tick);
      runtime::SignalCase done(ctx_.Done());
      if (runtime::Select({&done, &ticked}) == 0) break;
      takeover_->Check();
    }
    ticker->Stop();
  });
}

// Interface availability

float Coordinator::ProbePing(const std::string& address, const Interface& iface) {
  if (options_.ping_dns_target) return options_.ping_dns_target(address, iface);
  auto network = Network();
  return PingDNSTarget(address, &iface, network ? network->InterfaceFinder() : nullptr);
}

bool Coordinator::ProbeFamily(const Interface& iface, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return false;
  // One task per address; the first answer decides, later reports are dropped.
  struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    size_t reports = 0;
    bool answered = false;
  };
  auto tally = std::make_shared<Tally>();
  for (const auto& a : addresses) {
    tasks_.SpawnOrRun("coordinator-interface-probe", [this, tally, a, iface] {
      bool ok = ProbePing(a, iface) > 0;
      std::lock_guard lock(tally->mu);
      tally->reports++;
      tally->answered = tally->answered || ok;
      tally->cv.notify_all();
    });
  }
  std::unique_lock lock(tally->mu);
  tally->cv.wait(lock, [&] { return tally->answered || tally->reports == addresses.size(); });
  return tally->answered;
}

void Coordinator::RunInterfaceProbe() {
  {
    std::lock_guard lock(probe_mu_);
    if (probe_running_) {
      probe_queued_ = true;
      return;
    }
    probe_running_ = true;
  }
  ProbeWhileQueued();
}

void Coordinator::ProbeWhileQueued() {
  for (;;) {
    RunInterfaceProbeOnce();
    std::lock_guard lock(probe_mu_);
    if (!probe_queued_ || ctx_.Err()) {
      probe_running_ = false;
      probe_queued_ = false;
      return;
    }
    probe_queued_ = false;
  }
}

void Coordinator::AdaptersUpdated() {
  auto before = interfaces->DefaultInterface();
  std::shared_ptr<const common::control::Interface> current;
  if (auto n = Network()) {
    if (auto m = n->InterfaceMonitor()) current = m->DefaultInterface();
  }
  interfaces->SetDefaultInterface(current ? std::optional(*current) : std::nullopt);
  interfaces->RefreshDefaultInterfaceFrom(before ? before->Name : std::string());
  // The probe refreshes the finder's list first.
  ScheduleInterfaceProbe();
}

void Coordinator::ScheduleInterfaceProbe() {
  {
    std::lock_guard lock(probe_mu_);
    if (probe_running_) {
      probe_queued_ = true;
      return;
    }
    probe_running_ = true;
  }
  if (!tasks_.Spawn("coordinator-interface-probe", [this] { ProbeWhileQueued(); })) {
    std::lock_guard lock(probe_mu_);
    probe_running_ = false;
    probe_queued_ = false;
  }
}

void Coordinator::WatchAdapterChanges() {
  auto filter = service::FromContext<adapter::PacketFilter>(ctx_);
  if (!filter) return;
  std::weak_ptr<Coordinator> weak = weak_from_this();
  std::lock_guard lock(adapter_hook_mu_);
  if (adapter_hook_) return;
  adapter_hook_ = filter->RegisterAdapterChangeHook([weak](const std::any&) {
    auto self = weak.lock();
    if (!self) return;
    // The filter calls its hooks on tasks of their own, so one may come
    // after the removal: the registration is looked at under the lock that
    // the removal takes.
    std::lock_guard lock(self->adapter_hook_mu_);
    if (self->adapter_hook_ && !self->ctx_.Err()) self->AdaptersUpdated();
  });
  adapter_hook_filter_ = filter;
}

void Coordinator::StopWatchingAdapterChanges() {
  std::optional<adapter::AdapterChangeHookHandle> handle;
  std::weak_ptr<adapter::PacketFilter> weak;
  {
    std::lock_guard lock(adapter_hook_mu_);
    handle = std::exchange(adapter_hook_, std::nullopt);
    weak = std::exchange(adapter_hook_filter_, {});
  }
  if (!handle) return;
  if (auto filter = weak.lock()) filter->UnregisterAdapterChangeHook(*handle);
}

void Coordinator::RunInterfaceProbeOnce() {
  auto network = Network();
  if (!network) return;
  auto finder = network->InterfaceFinder();
  if (!finder) return;
  // Steps of 50 ms or more are printed with the start-up lines.
  auto lap_at = clock_.Now();
  auto lap = [&](const char* step) {
    auto now = clock_.Now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - lap_at).count();
    lap_at = now;
    if (ms >= 50) Startup("startup: interface probe: " + std::string(step) + " " + std::to_string(ms) + "ms\n");
  };
  if (Error err = finder->Update()) Log(Level::kWarn, "interface finder update: " + err.Text());
  lap("finder update");
  auto list = finder->Interfaces();
  auto lookup = options_.adapter_info ? options_.adapter_info : internet::LookupAdapterInfo;
  internet::Candidates candidates = internet::RunningCandidates(list ? *list : std::vector<Interface>{}, lookup);
  lap("candidates");
  // Newly running interfaces that are not verified show as being checked
  // (once the first full optimisation is done and none runs).
  std::vector<std::string> checking;
  if (auto runs = options_.iface_runs) {
    std::vector<std::string> names;
    for (const auto& [name, i] : candidates) names.push_back(name);
    for (const auto& name : runs->noteRunningInterfaces(names)) {
      if (interfaces->IsVerifiedInterface(name) || !runs->mayStart(name)) continue;
      runs->emitIfaceOptimize({.Name = name, .State = "checking"});
      checking.push_back(name);
    }
  }
  lap("note running");

  bool changed = false;
  std::vector<Interface> verify;
  verify = interfaces->UpdateVerified(
      [&](internet::VerifiedLists& lists) { return internet::RefreshVerifiedLists(lists, candidates, &changed); });
  std::vector<std::string> added;
  if (!verify.empty()) {
    auto presets = ping_targets_->Presets();
    auto v4 = internet::PresetAddresses(presets, false), v6 = internet::PresetAddresses(presets, true);
    // At most 8 verifications at a time, results in the order they end.
    struct Work {
      std::mutex mu;
      std::condition_variable cv;
      std::deque<Interface> queue;
      std::vector<internet::ProbeResult> results;
      size_t done = 0;
    };
    auto work = std::make_shared<Work>();
    work->queue.assign(verify.begin(), verify.end());
    size_t workers = std::min<size_t>(verify.size(), 8);
    for (size_t w = 0; w < workers; w++) {
      tasks_.SpawnOrRun("coordinator-interface-verify", [this, work, v4, v6] {
        for (;;) {
          Interface iface;
          {
            std::lock_guard lock(work->mu);
            if (work->queue.empty()) return;
            iface = std::move(work->queue.front());
            work->queue.pop_front();
          }
          internet::ProbeResult r{iface};
          if (!ctx_.Err()) {
            // Both families at once.
            std::optional<bool> six;
            std::mutex six_mu;
            std::condition_variable six_cv;
            tasks_.SpawnOrRun("coordinator-interface-verify6", [&, iface] {
              bool ok = ProbeFamily(iface, v6);
              std::lock_guard lock(six_mu);
              six = ok;
              six_cv.notify_all();
            });
            r.ipv4OK = ProbeFamily(iface, v4);
            std::unique_lock lock(six_mu);
            six_cv.wait(lock, [&] { return six.has_value(); });
            r.ipv6OK = *six;
          }
          std::lock_guard lock(work->mu);
          if (r.ipv4OK || r.ipv6OK) work->results.push_back(std::move(r));
          work->done++;
          work->cv.notify_all();
        }
      });
    }
    std::vector<internet::ProbeResult> results;
    {
      std::unique_lock lock(work->mu);
      work->cv.wait(lock, [&] { return work->done == verify.size(); });
      results = std::move(work->results);
    }
    // The current record of each, unless it is gone loopback meanwhile.
    std::vector<internet::ProbeResult> kept;
    for (auto& r : results) {
      if (r.iface.Name.empty()) continue;
      auto current = finder->ByName(r.iface.Name);
      const Interface& now = current.Ok() ? *current : r.iface;
      if (now.Flags & common::control::kFlagLoopback) continue;
      kept.push_back({now, r.ipv4OK, r.ipv6OK});
    }
    // The log line is written under the lists' lock, as each one is added.
    added = interfaces->UpdateVerified([&](internet::VerifiedLists& lists) {
      return internet::AddVerified(lists, kept, [this](const std::string& line) { Log(Level::kInfo, line); });
    });
  }
  lap("sync verified");
  for (const auto& name : checking) {
    if (std::find(added.begin(), added.end(), name) != added.end()) continue;
    options_.iface_runs->emitIfaceOptimize({.Name = name, .State = "unavailable", .Reason = "no_internet"});
  }
  if (!added.empty() || changed) {
    AfterInterfaceAvailabilityChanged(added, changed);
    lap("after change");
  }
}

void Coordinator::PruneUnavailablePingHistories() {
  std::set<std::string, std::less<>> keep;
  for (auto& name : interfaces->AllVerifiedNames()) keep.insert(std::move(name));
  std::unique_lock lock(ping_mu_);
  std::erase_if(ping_histories_, [&](const auto& kv) { return !keep.contains(kv.first); });
}

void Coordinator::AfterInterfaceAvailabilityChanged(const std::vector<std::string>& added, bool changed) {
  PruneUnavailablePingHistories();
  std::map<std::string, bool> present;
  for (const auto& i : interfaces->ProbedInterfaces()) present[i.Name] = true;
  warmup_->clearIfaceRouteWarmingMissing(present);
  // The adapters changed: their network kinds are asked again.
  if (conn_stats_) conn_stats_->ForgetKinds();
  if (adapter_networks_) {
    adapter_networks_->forgetAdapterNetworks(added);
    Spawn("coordinator-adapter-networks", [this] { adapter_networks_->refreshAdapterNetworks(); });
  }
  RecordStatsInternetState();
  if (Network()) interfaces->RefreshDefaultInterface();
  bool live = warmup_->hasLiveMultipathRelaySession();
  for (const auto& name : added) {
    if (live) {
      warmup_->markIfaceRouteWarming(name);
      warmup_->ensureWarmingIfaceOnLiveProfiles(name);
    } else {
      warmup_->clearIfaceRouteWarming(name);
    }
    if (options_.iface_runs) options_.iface_runs->maybeStartInterfaceOptimize(name);
  }
  // Both run: a state may name a lost interface in either place.
  bool reconciled = interfaces->ReconcileProfileDefaultInterfaces();
  reconciled = interfaces->ReconcileProfileNetworkInterfaces() || reconciled;
  if (reconciled) Spawn("coordinator-apply-profile-states", [this] { (void)rules_->ApplyAllProfileStates(); });
  if (changed || !added.empty()) NotifyAllRelayProfiles();
  if (!warmup_->warmingInterfaceNames().empty()) {
    Spawn("coordinator-warmup-probe", [this] { warmup_->forceProbeAllWatchedRoutes(); });
  }
  ResolveBestInternetPingTargetIfNeeded();
  PokeInternetPingObserver();
  events_->Emit("interfaces-updated", true);
}

// The internet ping

void Coordinator::EnsureInternetPingLoop() {
  if (ping_loop_started_.exchange(true)) return;
  location_monitors_->HandOverBeat();
  Spawn("coordinator-internet-ping-loop", [this] {
    auto ticker = runtime::Ticker::New(clock_, std::chrono::milliseconds(500));
    for (;;) {
      std::optional<runtime::MonoTime> tick;
      runtime::RecvCase ticked(ticker->C(), tick);
      runtime::SignalCase done(ctx_.Done());
      if (runtime::Select({&done, &ticked}) == 0) break;
      if (options_.internet_health_ping) options_.internet_health_ping();
      PingGateways(monitor_watches_.Watched());
      if (options_.report_ping_metrics) options_.report_ping_metrics();
      EmitOverview();
      EmitNetworkMonitor();
      location_monitors_->EmitLocationMonitors();
    }
    ticker->Stop();
  });
}

void Coordinator::PingGateways(bool watched) { gateways_->Tick(watched, interfaces->ProbedInterfaces()); }

void Coordinator::PerformInternetHealthPing() {
  // Without a network manager there is no interface choice to serve (and no
  // finder to bind the probes with).
  if (!Network() && !options_.ping_dns_target) return;
  auto target = ping_targets_->Selected(settings->RouteIP());
  if (target.ipv4.empty() && target.ipv6.empty()) return;
  auto jobs = InternetPingJobs(target.ipv4, target.ipv6);
  if (jobs.empty()) return;
  std::vector<internet::PingJob> pass;
  for (auto& j : jobs) pass.push_back({std::move(j.iface), std::move(j.ipv4_target), std::move(j.ipv6_target)});
  ping_sampler_->Sample(
      pass,
      [this](const Interface& iface, const std::string& v4, const std::string& v6) {
        return MeasureInternetPing(&iface, v4, v6);
      },
      UnixMs(clock_),
      [this](const Interface& iface, int64_t start, float ms) {
        if (iface.Name.empty()) return;
        {
          std::unique_lock lock(ping_mu_);
          auto it = ping_histories_.find(iface.Name);
          if (it == ping_histories_.end()) {
            it = ping_histories_.emplace(iface.Name, latency::PingTracker(std::chrono::milliseconds(500))).first;
          }
          it->second.Add(ms);
        }
        overview_.AddLatency(iface.Name, start, ms);
        if (conn_stats_) conn_stats_->InternetPing(iface.Name, start, ms);
      });
  internet::HealthChange change;
  {
    std::unique_lock lock(ping_mu_);
    internet::Windows windows;
    for (const auto& [name, t] : ping_histories_) windows.emplace(name, t.Recent());
    change = health_.Update(windows, clock_.Now());
    interfaces->SetInternetDownSet({health_.DownSet().begin(), health_.DownSet().end()});
  }
  if (!change.down.empty() || !change.up.empty()) OnInternetHealthChanged(change.down, change.up);
  if (!change.recovered.empty()) ReoptimizeRecoveredInterfaces(change.recovered);
}

void Coordinator::ReoptimizeRecoveredInterfaces(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    Log(Level::kInfo, "interface internet back after a long outage, re-optimizing: " + name);
    if (options_.iface_runs) options_.iface_runs->maybeReoptimizeInterface(name);
  }
  // Explorations and leg switching look at the routes afresh.
  if (!observer_) return;
  for (const auto& key : observer_->WatchedKeys()) {
    auto a = observer_->Activity(key);
    if (!a) continue;
    std::unique_lock lock(a->Mutex);
    if (a->ExploreBusy) continue;
    a->ExploreStartedAt = {};
    a->LastSwitchCheckAt = {};
  }
}

void Coordinator::OnInternetHealthChanged(const std::vector<std::string>& down, const std::vector<std::string>& up) {
  if (!down.empty()) {
    Log(Level::kWarn, "interface internet down: " + Join(down) + " (no ping replies); switching to " +
                          FirstInternetHealthyInterface());
  }
  if (!up.empty()) Log(Level::kInfo, "interface internet restored: " + Join(up));
  if (Network()) interfaces->RefreshDefaultInterface();
  RecordStatsInternetState();
  Spawn("coordinator-relay-profiles", [this] { NotifyAllRelayProfiles(); });
  events_->Emit("interfaces-updated", true);
}

std::string Coordinator::FirstInternetHealthyInterface() {
  std::vector<std::string> names = interfaces->AllVerifiedNames();
  std::erase(names, std::string());
  for (const auto& n : OrderedInterfaces(names)) {
    if (!interfaces->InterfaceInternetDown(n)) return n;
  }
  return {};
}

std::vector<float> Coordinator::InterfacePingWindow(const std::string& name) {
  std::shared_lock lock(ping_mu_);
  auto it = ping_histories_.find(name);
  return it == ping_histories_.end() ? std::vector<float>{} : it->second.Recent();
}

std::pair<internet::LatencySnapshot, bool> Coordinator::InterfaceLatencySnapshot(const std::string& name) {
  if (name.empty()) return {};
  auto w = InterfacePingWindow(name);
  if (w.empty()) return {};
  return {internet::LatencySnapshotOf({w}), true};
}

bool Coordinator::InterfaceInternetFault(std::string_view iface) {
  if (iface.empty()) return false;
  std::string name(iface);
  if (interfaces->InterfaceInternetDown(name)) return true;
  auto [snap, present] = InterfaceLatencySnapshot(name);
  return present && internet::SnapshotShowsFault(snap);
}

void Coordinator::SetInternetPingTarget(std::string target_id) {
  auto outcome = ping_targets_->Set(std::move(target_id));
  if (!outcome.changed) return;
  if (outcome.resolveBest) ResolveBestInternetPingTargetIfNeeded();
  {
    std::unique_lock lock(ping_mu_);
    ping_histories_.clear();
  }
  overview_.ResetLatency();
  Spawn("coordinator-ping-restart", [this] {
    if (options_.internet_health_ping) options_.internet_health_ping();
    if (options_.report_ping_metrics) options_.report_ping_metrics();
  });
}

void Coordinator::ResolveBestInternetPingTargetIfNeeded() {
  if (ping_targets_->TargetID() != internet::kBestPing) return;
  Spawn("coordinator-best-ping", [this] {
    if (!ping_targets_->BeginBestMeasurement()) return;
    std::optional<Interface> iface;
    if (auto first = interfaces->FirstProbedInterfaceName(); !first.empty() && !interfaces->InterfaceInternetDown(first)) {
      iface = interfaces->LookupUsableInterface(first);
    }
    if (!iface) {
      auto monitored = interfaces->MonitoredDefaultInterfaceName();
      if (!monitored.empty() && !interfaces->InterfaceInternetDown(monitored)) iface = interfaces->LookupUsableInterface(monitored);
    }
    if (!iface) return;
    int route_ip = settings->RouteIP();
    struct Answers {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<internet::PingTargets::Candidate> list;
      size_t reports = 0;
    };
    auto answers = std::make_shared<Answers>();
    auto presets = ping_targets_->Presets();
    size_t asked = 0;
    for (const auto& row : presets) {
      std::string addr = internet::PingTargets::PresetPingAddress(row, route_ip);
      if (addr.empty()) continue;
      asked++;
      tasks_.SpawnOrRun("coordinator-best-ping-probe", [this, answers, addr, id = row.id, i = *iface] {
        float ms = ProbePing(addr, i);
        std::lock_guard lock(answers->mu);
        if (ms > 0) answers->list.push_back({id, ms});
        answers->reports++;
        answers->cv.notify_all();
      });
    }
    std::vector<internet::PingTargets::Candidate> list;
    {
      std::unique_lock lock(answers->mu);
      answers->cv.wait(lock, [&] { return answers->reports == asked; });
      list = answers->list;
    }
    if (ping_targets_->FinishBestMeasurement(list)) {
      {
        std::unique_lock lock(ping_mu_);
        ping_histories_.clear();
      }
      overview_.ResetLatency();
    }
  });
}

// The latency report, the statistics' internet state and the observer's
// internet figures

void Coordinator::ReportPingMetrics() {
  std::map<std::string, latency::PingTracker, std::less<>> histories;
  {
    std::shared_lock lock(ping_mu_);
    for (const auto& [name, t] : ping_histories_) {
      if (!name.empty()) histories.emplace(name, t);
    }
  }
  if (histories.empty()) return;
  adapter::MultiInterfaceLatency m;
  m.PingTarget = ping_targets_->Selected(settings->RouteIP()).label;
  std::set<std::string, std::less<>> verified;
  for (const auto& i : interfaces->ProbedInterfaces()) verified.insert(i.Name);
  if (verified.empty()) return;
  auto wall = clock_.Wall();
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  for (const auto& [name, t] : histories) {
    if (t.Recent().empty() || !verified.contains(name)) continue;
    auto summary = t.Stats();
    auto l = internet::InterfaceLatencyOf(m.PingTarget, summary.total, summary.failed, summary.values, t.Recent(),
                                          now_ms);
    m.BestScore = std::max(m.BestScore, l.Score);
    m.Interfaces.emplace(name, std::move(l));
    auto& slots = m.ChartSlots[name];
    for (const auto& p : t.ChartPoints(wall)) slots.push_back({p.t(), p.latency(), p.ok()});
  }
  PruneUnavailablePingHistories();
  if (m.Interfaces.empty()) return;
  auto down = interfaces->InternetDownSet();
  m.InternetDown.assign(down.begin(), down.end());  // sorted
  if (events_->UIEmitDue("latency", clock_.Now())) events_->Emit("latency", std::move(m));
}

std::optional<adapter::OverviewChart> Coordinator::SetOverviewRange(std::string_view watch_key,
                                                                   std::string_view range) {
  int rng = overview_.SetActive(watch_key, range);
  if (rng < 0) return std::nullopt;
  return overview_.Snapshot(rng, UnixMs(clock_), scoreFromMetrics);
}

void Coordinator::EmitOverview() {
  if (!events_->UIEmitDue("overview", clock_.Now())) return;
  int64_t now_ms = UnixMs(clock_);
  for (int r : overview_.Due()) events_->Emit("overview", overview_.Snapshot(r, now_ms, scoreFromMetrics));
}

std::optional<int32_t> Coordinator::BestInternetPing() {
  auto m = NetworkMonitorSnapshot(0, UnixMs(clock_));
  if (m.Summary.Quality == "down" || m.Summary.BestPing <= 0) return std::nullopt;
  return m.Summary.BestPing;
}

void Coordinator::RecordStatsInternetState() {
  if (!conn_stats_ || !conn_stats_->IsEnabled()) return;
  std::vector<std::string> names;
  for (const auto& i : interfaces->ProbedInterfaces()) {
    if (!i.Name.empty()) names.push_back(i.Name);
  }
  std::map<std::string, bool> down;
  for (const auto& n : interfaces->InternetDownSet()) down[n] = true;
  conn_stats_->InternetState(names, down, UnixMs(clock_));
}

void Coordinator::WireInternetIntoObserver(observer::ObserverHooks& h) {
  std::weak_ptr<Coordinator> weak = weak_from_this();
  h.iface_pings = [weak](std::string_view iface) {
    auto self = weak.lock();
    return self ? self->InterfacePingWindow(std::string(iface)) : std::vector<float>{};
  };
  h.all_pings = [weak] {
    std::vector<std::vector<float>> out;
    auto self = weak.lock();
    if (!self) return out;
    std::shared_lock lock(self->ping_mu_);
    for (const auto& [name, t] : self->ping_histories_) {
      if (!t.Recent().empty()) out.push_back(t.Recent());
    }
    return out;
  };
  if (!h.route_fault_ifaces) {
    h.route_fault_ifaces = [weak](const std::vector<std::string>& ifaces,
                                  const std::vector<charts::ProbedRouteSlot>& slots) {
      auto self = weak.lock();
      if (!self) return std::pair<std::vector<std::string>, std::vector<std::string>>{ifaces, {}};
      return internet::RouteFaultIfaces(ifaces, slots,
                                        [self](const std::string& n) { return self->InterfaceInternetFault(n); });
    };
  }
}

}  // namespace velkor::coordinator
