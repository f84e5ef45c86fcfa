/*
 * Pings the selected target through the usable interfaces and turns the answers into per-interface
 * histories, down marks and the "latency" event. A loop tick, a poke or a change of target runs a
 * ping pass followed by a report. The pass builds jobs, has the sampler measure them, stores each
 * result under ping_mu_ and then lets the health update judge the stored windows. Changing the
 * target clears the histories, so that values of two targets don't mix. A second, independent loop
 * repeats the takeover check, and both loops end with the context.
 */
#include "coordinator/internetping.h"

#include <algorithm>
#include <condition_variable>
#include <random>
#include <set>

#include "common/netip/addr.h"
#include "echo/analysis/breakdown.h"
#include "echo/icmp/client.h"
#include "runtime/chan.h"
#include "runtime/timer.h"
#include "data/records.h"

namespace velkor::coordinator {

using common::control::Interface;
using common::logger::Level;

namespace {

// The view's size leaves out the terminating null, so 18 bytes go out with the echo request.
constexpr std::string_view kInternetProbePayload = "VRN-INTERNET-PROBE";

// Takes the wall clock because the monotonic one has no relation to the Unix epoch.
int64_t PingUnixMs(runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Wall().time_since_epoch()).count();
}

// The separator goes in front of a name once there is text before it: "a" and "b" give "a, b", and
// an empty list gives an empty string.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

float PingDNSTarget(std::string_view address, const Interface* iface,
                    std::shared_ptr<common::control::InterfaceFinder> finder) {
  auto addr = common::netip::ParseAddr(address);
  // The parse result has to be checked before it is dereferenced. Like every failure here it ends
  // in 0, which callers read as no answer.
  if (!addr.Ok() || !addr->IsValid() || !iface) return 0;
  auto client = echo::icmp::NewClientWithInterface(kInternetPingTimeout, std::move(finder), iface->Name, iface->Index);
  // One generator per thread, seeded on first use, so probes running at the same time need no lock
  // to draw their packet ids.
  static thread_local std::mt19937 random{std::random_device{}()};
  uint32_t packet_id = random();
  auto reply = client->Ping(*addr, {}, packet_id, 1,
                            echo::vrn::ConstBytes(reinterpret_cast<const uint8_t*>(kInternetProbePayload.data()),
                                                  kInternetProbePayload.size()),
                            0);
  (void)client->Close();
  if (!reply.Ok()) return 0;
  // The cast drops the fraction: 12.9 ms becomes 12, and 0.8 ms becomes 0.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(reply->rtt).count();
  auto breakdown = echo::analysis::ComputeHopBreakdown(reply->bytes, ms, {});
  if (!breakdown.Ok() || !echo::analysis::AllHopsOK(breakdown->Hops)) return 0;
  return static_cast<float>(ms);
}

InternetPing::InternetPing(const runtime::Context& ctx, runtime::Clock& clock, InterfaceChoice& interfaces,
                           Settings& settings, EventBus& events, charts::OverviewStats& overview, TaskGroup& tasks,
                           HookWiring& wiring, InternetPingOptions options, InternetPingHooks hooks)
    : ctx_(ctx),
      clock_(clock),
      interfaces_(interfaces),
      settings_(settings),
      events_(events),
      overview_(overview),
      tasks_(tasks),
      options_(std::move(options)),
      hooks_(std::move(hooks)) {
  // Reads options_ because the parameter was already moved from in the initializer list.
  targets_ = std::make_unique<internet::PingTargets>(
      clock_, options_.presets ? *options_.presets : internet::DefaultPingTargetPresets());
  // The work handed to the task group captures this, so the object has to stay at its address and
  // outlive those tasks.
  auto go = [this](std::function<void()> fn) { tasks_.SpawnOrRun("coordinator-internet-ping", std::move(fn)); };
  sampler_ = std::make_unique<internet::PingSampler>(clock_, go);
  // Filling in the defaults here lets the loop, the poke and the target change call both functions
  // without checking for an empty one.
  if (!options_.health_ping) options_.health_ping = [this] { PerformInternetHealthPing(); };
  if (!options_.report_ping_metrics) options_.report_ping_metrics = [this] { ReportPingMetrics(); };
  // A complete set of takeover hooks wins; adapter_info alone replaces just that one member of the
  // system's set.
  internet::TakeoverHooks t = options_.takeover_hooks ? *options_.takeover_hooks : internet::SystemTakeoverHooks();
  if (options_.adapter_info && !options_.takeover_hooks) t.adapter_info = options_.adapter_info;
  // Has to come before the next statement, which moves the hooks out of t.
  wiring.Note("takeover", t);
  takeover_ = std::make_unique<internet::TakeoverWatch>(
      std::move(t), [this](Level level, const std::string& line) { Log(level, line); },
      [this](const adapter::TrafficTakeover& v) { events_.Emit("traffic-takeover", v); });
}

void InternetPing::Log(Level level, const std::string& text) {
  if (options_.logger) options_.logger->Log(level, text);
}

// Used for measuring the best target, where each candidate address is tried by itself with no
// fallback to another address family. Without a network manager the probe gets a null finder.
float InternetPing::ProbePing(const std::string& address, const Interface& iface) {
  if (options_.ping_dns_target) return options_.ping_dns_target(address, iface);
  auto network = Network();
  return PingDNSTarget(address, &iface, network ? network->InterfaceFinder() : nullptr);
}

void InternetPing::StartTrafficTakeoverWatch() {
  // exchange returns the previous value, so only the first caller sees false and goes on, even
  // when two threads call at once.
  if (takeover_started_.exchange(true)) return;
  (void)tasks_.Spawn("coordinator-takeover-watch", [this] {
    takeover_->Check();
    auto ticker = runtime::Ticker::New(clock_, internet::kTakeoverEvery);
    for (;;) {
      std::optional<runtime::MonoTime> tick;
      runtime::RecvCase ticked(ticker->C(), tick);
      runtime::SignalCase done(ctx_.Done());
      // Select gives the position of the case that fired, and done is listed first, so 0 means the
      // context ended. Swapping the two would end the loop on its first tick.
      if (runtime::Select({&done, &ticked}) == 0) break;
      takeover_->Check();
    }
    ticker->Stop();
  });
}

void InternetPing::EnsureInternetPingLoop() {
  if (loop_started_.exchange(true)) return;
  // Runs on the caller's thread before the task exists, so it precedes the first tick. The hooks
  // are called without a check, and an empty std::function would throw.
  hooks_.loop_started();
  (void)tasks_.Spawn("coordinator-internet-ping-loop", [this] {
    auto ticker = runtime::Ticker::New(clock_, std::chrono::milliseconds(500));
    for (;;) {
      std::optional<runtime::MonoTime> tick;
      runtime::RecvCase ticked(ticker->C(), tick);
      runtime::SignalCase done(ctx_.Done());
      if (runtime::Select({&done, &ticked}) == 0) break;
      // All four calls run on the loop's own task, so the next tick is not taken up until they
      // have returned.
      options_.health_ping();
      hooks_.pinged();
      options_.report_ping_metrics();
      hooks_.tick();
    }
    ticker->Stop();
  });
}

std::vector<InternetPingJob> InternetPing::InternetPingJobs(const std::string& ipv4_target,
                                                            const std::string& ipv6_target) {
  auto lists = interfaces_.Lists();
  std::vector<InternetPingJob> jobs;
  // Finds the interface's job by name or appends one, so an interface on both lists gets a single
  // job. The returned reference points into the vector and dies when a later call makes it grow;
  // use it before calling again.
  auto job_for = [&](const Interface& i) -> InternetPingJob& {
    for (auto& j : jobs) {
      if (j.iface.Name == i.Name) return j;
    }
    return jobs.emplace_back(InternetPingJob{i, {}, {}});
  };
  for (const auto& i : lists.ipv4) {
    auto& j = job_for(i);
    if (!ipv4_target.empty()) j.ipv4_target = ipv4_target;
  }
  for (const auto& i : lists.ipv6) {
    auto& j = job_for(i);
    if (!ipv6_target.empty()) j.ipv6_target = ipv6_target;
  }
  // With only an IPv4 target, "en0" on both lists and "en1" on the IPv6 list alone, "en0" keeps
  // its job and "en1" is dropped here.
  std::erase_if(jobs, [](const InternetPingJob& j) { return j.ipv4_target.empty() && j.ipv6_target.empty(); });
  return jobs;
}

float InternetPing::MeasureInternetPing(const Interface* iface, const std::string& ipv4_target,
                                        const std::string& ipv6_target) {
  if (!iface) return 0;
  auto ping = [&](const std::string& target) -> float {
    if (options_.ping_dns_target) return options_.ping_dns_target(target, *iface);
    auto network = Network();
    return PingDNSTarget(target, iface, network ? network->InterfaceFinder() : nullptr);
  };
  if (!ipv4_target.empty()) {
    // A 0 falls through to the IPv6 target: no answer on IPv4 and 24 ms on IPv6 gives 24. With the
    // default probe, the fallback may start only after the IPv4 timeout.
    if (float ms = ping(ipv4_target); ms > 0) return ms;
  }
  if (!ipv6_target.empty()) return ping(ipv6_target);
  return 0;
}

void InternetPing::PokeInternetPingObserver() {
  {
    // Check and stamp share one lock, so two simultaneous pokes can't both pass. A refused poke
    // leaves the stamp alone: after one at 0 s, a poke at 1.5 s is dropped and one at 2 s runs.
    std::lock_guard lock(poke_mu_);
    auto now = clock_.Now();
    if (poke_last_ && now - *poke_last_ < kPokePingPeriod) return;
    poke_last_ = now;
  }
  (void)tasks_.Spawn("coordinator-ping-poke", [this] {
    options_.health_ping();
    options_.report_ping_metrics();
  });
}

void InternetPing::PerformInternetHealthPing() {
  // Without a network manager there is no interface choice to serve (and no
  // finder to bind the probes with).
  if (!Network() && !options_.ping_dns_target) return;
  // The selection depends on the route IP setting, which is read anew on each pass, so a changed
  // setting takes effect on the next one.
  auto target = targets_->Selected(settings_.RouteIP());
  if (target.ipv4.empty() && target.ipv6.empty()) return;
  auto jobs = InternetPingJobs(target.ipv4, target.ipv6);
  if (jobs.empty()) return;
  std::vector<internet::PingJob> pass;
  // The fields are moved out, so jobs must not be read after this line.
  for (auto& j : jobs) pass.push_back({std::move(j.iface), std::move(j.ipv4_target), std::move(j.ipv6_target)});
  sampler_->Sample(
      pass,
      [this](const Interface& iface, const std::string& v4, const std::string& v6) {
        return MeasureInternetPing(&iface, v4, v6);
      },
      PingUnixMs(clock_),
      [this](const Interface& iface, int64_t start, float ms) {
        // The name is the key in the histories, the overview and the hook, so a sample without one
        // can't be filed.
        if (iface.Name.empty()) return;
        {
          // The lock covers the history alone; the overview and the hook are called after its
          // release.
          std::unique_lock lock(ping_mu_);
          auto it = histories_.find(iface.Name);
          if (it == histories_.end()) {
            it = histories_.emplace(iface.Name, latency::PingTracker(std::chrono::milliseconds(500))).first;
          }
          // A failed ping is added too, as 0, which is how failures reach the windows the health
          // update reads.
          it->second.Add(ms);
        }
        overview_.AddLatency(iface.Name, start, ms);
        hooks_.sampled(iface.Name, start, ms);
      });
  internet::HealthChange change;
  {
    // The windows, the health decision and the mirrored down set share one exclusive lock. If it
    // were released in between, a slower pass could overwrite a newer down set with an older one.
    std::unique_lock lock(ping_mu_);
    internet::Windows windows;
    for (const auto& [name, t] : histories_) windows.emplace(name, t.Recent());
    change = health_.Update(windows, clock_.Now());
    interfaces_.SetInternetDownSet({health_.DownSet().begin(), health_.DownSet().end()});
  }
  // Handled after the unlock, because the hooks may call methods that take ping_mu_, which is not
  // recursive. The down set is already mirrored, so the handlers see the new marks.
  if (!change.down.empty() || !change.up.empty()) OnInternetHealthChanged(change.down, change.up);
  if (!change.recovered.empty()) ReoptimizeRecoveredInterfaces(change.recovered);
}

void InternetPing::ReoptimizeRecoveredInterfaces(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    Log(Level::kInfo, "interface internet back after a long outage, re-optimizing: " + name);
    if (options_.iface_runs) options_.iface_runs->maybeReoptimizeInterface(name);
  }
  // Explorations and leg switching look at the routes afresh.
  hooks_.routes_look_again();
}

void InternetPing::OnInternetHealthChanged(const std::vector<std::string>& down, const std::vector<std::string>& up) {
  if (!down.empty()) {
    Log(Level::kWarn, "interface internet down: " + JoinNames(down) + " (no ping replies); switching to " +
                          FirstInternetHealthyInterface());
  }
  if (!up.empty()) Log(Level::kInfo, "interface internet restored: " + JoinNames(up));
  // The refresh comes before the hook and the event, so their receivers find the default interface
  // already reconsidered.
  if (Network()) interfaces_.RefreshDefaultInterface();
  hooks_.internet_state_changed();
  (void)tasks_.Spawn("coordinator-relay-profiles", [this] { hooks_.replan_relay_profiles(); });
  events_.Emit("interfaces-updated", true);
}

std::string InternetPing::FirstInternetHealthyInterface() {
  std::vector<std::string> names = interfaces_.AllVerifiedNames();
  // An empty string is this method's answer for "none healthy", so empty names are taken out
  // before the ordering.
  std::erase(names, std::string());
  for (const auto& n : interfaces_.OrderedInterfaces(names)) {
    if (!interfaces_.InterfaceInternetDown(n)) return n;
  }
  return {};
}

void InternetPing::PruneUnavailablePingHistories() {
  std::set<std::string, std::less<>> keep;
  // The names are gathered before ping_mu_ is taken, which keeps the exclusive section down to the
  // erase. An interface that comes back later starts with a new history.
  for (auto& name : interfaces_.AllVerifiedNames()) keep.insert(std::move(name));
  std::unique_lock lock(ping_mu_);
  std::erase_if(histories_, [&](const auto& kv) { return !keep.contains(kv.first); });
}

std::vector<float> InternetPing::InterfacePingWindow(const std::string& name) {
  std::shared_lock lock(ping_mu_);
  auto it = histories_.find(name);
  // Returns a copy, usable after the lock is gone. An interface without a history gives an empty
  // vector.
  return it == histories_.end() ? std::vector<float>{} : it->second.Recent();
}

std::vector<std::vector<float>> InternetPing::AllPingWindows() {
  std::vector<std::vector<float>> out;
  std::shared_lock lock(ping_mu_);
  for (const auto& [name, t] : histories_) {
    // Interfaces without recent pings are left out, so the result can be shorter than the map and
    // its positions don't identify interfaces.
    if (!t.Recent().empty()) out.push_back(t.Recent());
  }
  return out;
}

// The flag separates "nothing measured" from a real snapshot: it is false for an empty name or an
// empty window.
std::pair<internet::LatencySnapshot, bool> InternetPing::InterfaceLatencySnapshot(const std::string& name) {
  if (name.empty()) return {};
  auto w = InterfacePingWindow(name);
  if (w.empty()) return {};
  return {internet::LatencySnapshotOf({w}), true};
}

bool InternetPing::InterfaceInternetFault(std::string_view iface) {
  if (iface.empty()) return false;
  std::string name(iface);
  // The down mark decides first, without looking at the pings. An unmarked interface with no pings
  // yet is not a fault.
  if (interfaces_.InterfaceInternetDown(name)) return true;
  auto [snap, present] = InterfaceLatencySnapshot(name);
  return present && internet::SnapshotShowsFault(snap);
}

void InternetPing::SetInternetPingTarget(std::string target_id) {
  auto outcome = targets_->Set(std::move(target_id));
  if (!outcome.changed) return;
  if (outcome.resolveBest) ResolveBestInternetPingTargetIfNeeded();
  {
    std::unique_lock lock(ping_mu_);
    // Only the histories go; the health marks stay until the next update decides again.
    histories_.clear();
  }
  overview_.ResetLatency();
  (void)tasks_.Spawn("coordinator-ping-restart", [this] {
    // Runs a pass at once, so the new target has no need of a tick, nor even of a started loop.
    options_.health_ping();
    options_.report_ping_metrics();
  });
}

void InternetPing::ResolveBestInternetPingTargetIfNeeded() {
  if (targets_->TargetID() != internet::kBestPing) return;
  (void)tasks_.Spawn("coordinator-best-ping", [this] {
    if (!targets_->BeginBestMeasurement()) return;
    std::optional<Interface> iface;
    // The first probed interface is preferred and the monitored default is the fallback. Either
    // one has to be free of a down mark and still be found as usable.
    if (auto first = interfaces_.FirstProbedInterfaceName();
        !first.empty() && !interfaces_.InterfaceInternetDown(first)) {
      iface = interfaces_.LookupUsableInterface(first);
    }
    if (!iface) {
      auto monitored = interfaces_.MonitoredDefaultInterfaceName();
      if (!monitored.empty() && !interfaces_.InterfaceInternetDown(monitored)) {
        iface = interfaces_.LookupUsableInterface(monitored);
      }
    }
    if (!iface) return;
    int route_ip = settings_.RouteIP();
    struct Answers {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<internet::PingTargets::Candidate> list;
      size_t reports = 0;
    };
    // Shared ownership keeps the mutex and the condition variable alive for a probe that is still
    // finishing when the waiting task has moved on.
    auto answers = std::make_shared<Answers>();
    auto presets = targets_->Presets();
    size_t asked = 0;
    for (const auto& row : presets) {
      std::string addr = internet::PingTargets::PresetPingAddress(row, route_ip);
      if (addr.empty()) continue;
      // Counts only presets that have an address for this route IP. Of five presets with two
      // lacking one, asked is 3 and the wait ends at the third report.
      asked++;
      // The address, the id and the interface are captured by value, because a probe may run after
      // this iteration has ended.
      tasks_.SpawnOrRun("coordinator-best-ping-probe", [this, answers, addr, id = row.id, i = *iface] {
        float ms = ProbePing(addr, i);
        std::lock_guard lock(answers->mu);
        if (ms > 0) answers->list.push_back({id, ms});
        // Failed probes report as well, though they add no candidate; otherwise the wait below
        // would never reach its count.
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
    // On true the old histories belong to another target and are dropped. No pass is started here,
    // so new values come with the next tick or poke.
    if (targets_->FinishBestMeasurement(list)) {
      {
        std::unique_lock lock(ping_mu_);
        histories_.clear();
      }
      overview_.ResetLatency();
    }
  });
}

void InternetPing::ReportPingMetrics() {
  // Works on copies, so that the statistics and chart points are computed without holding up the
  // passes that add samples.
  std::map<std::string, latency::PingTracker, std::less<>> histories;
  {
    std::shared_lock lock(ping_mu_);
    for (const auto& [name, t] : histories_) {
      if (!name.empty()) histories.emplace(name, t);
    }
  }
  if (histories.empty()) return;
  adapter::MultiInterfaceLatency m;
  m.PingTarget = targets_->Selected(settings_.RouteIP()).label;
  std::set<std::string, std::less<>> verified;
  for (const auto& i : interfaces_.ProbedInterfaces()) verified.insert(i.Name);
  // Leaving here also skips the pruning below, so the histories survive while no interface is
  // probed.
  if (verified.empty()) return;
  // One reading serves all interfaces, so their latency records and chart points refer to the same
  // moment.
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
  // Safe for the report, which uses its own copies. It comes before the next return so that stale
  // histories go even when there is nothing to send.
  PruneUnavailablePingHistories();
  if (m.Interfaces.empty()) return;
  auto down = interfaces_.InternetDownSet();
  m.InternetDown.assign(down.begin(), down.end());  // sorted
  // A report that is not due is built and then dropped, but the pruning above has still been done.
  if (events_.UIEmitDue("latency", clock_.Now())) events_.Emit("latency", std::move(m));
}

}  // namespace velkor::coordinator
