/*
 * Finds which running interfaces reach the internet and keeps the verified lists in step with the
 * adapters. Requests come from direct calls or from the packet filter's hook, and two flags under
 * probe_mu_ fold them into one run at a time. A run updates the finder, refreshes the lists, pings
 * the new interfaces on tasks, adds those that answered and then reports through after_change_.
 * The hook has its own lock, which is taken before probe_mu_.
 */
#include "coordinator/interfaceprobe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "common/exceptions/exceptions.h"
#include "service/registry.h"
#include "tun/monitor/monitor.h"

namespace velkor::coordinator {

using common::control::Interface;
using common::logger::Level;

InterfaceProbe::InterfaceProbe(const runtime::Context& ctx, runtime::Clock& clock, InterfaceChoice& interfaces,
                               InternetPing& ping, TaskGroup& tasks, InterfaceProbeOptions options,
                               std::function<void(const std::vector<std::string>& added, bool changed)> after_change)
    : ctx_(ctx),
      clock_(clock),
      interfaces_(interfaces),
      ping_(ping),
      tasks_(tasks),
      options_(std::move(options)),
      after_change_(std::move(after_change)) {}

void InterfaceProbe::Log(Level level, const std::string& text) {
  if (options_.logger) options_.logger->Log(level, text);
}

void InterfaceProbe::Startup(const std::string& line) {
  if (!options_.startup_out) return;
  std::fputs(line.c_str(), options_.startup_out);
  // Flushed at once so that a slow step shows while the start is still going on.
  std::fflush(options_.startup_out);
}

bool InterfaceProbe::ProbeFamily(const Interface& iface, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return false;
  // One task per address; the first answer decides, later reports are dropped.
  struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    size_t reports = 0;
    bool answered = false;
  };
  // Shared with the tasks because the wait can end at the first answer while other pings still
  // have to report into it.
  auto tally = std::make_shared<Tally>();
  for (const auto& a : addresses) {
    tasks_.SpawnOrRun("coordinator-interface-probe", [this, tally, a, iface] {
      bool ok = ping_.ProbePing(a, iface) > 0;
      std::lock_guard lock(tally->mu);
      tally->reports++;
      tally->answered = tally->answered || ok;
      tally->cv.notify_all();
    });
  }
  std::unique_lock lock(tally->mu);
  // With three addresses, a failure followed by an answer ends the wait at two reports; without
  // any answer it takes all three. A failed ping must therefore be counted too.
  tally->cv.wait(lock, [&] { return tally->answered || tally->reports == addresses.size(); });
  return tally->answered;
}

// Runs on the caller's thread. If a run is already under way it only queues one and returns at
// once, so the caller cannot count on fresh lists then.
void InterfaceProbe::RunInterfaceProbe() {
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

// The caller must have set probe_running_ first. Three requests during one run set the same flag
// and give one further run.
void InterfaceProbe::ProbeWhileQueued() {
  for (;;) {
    RunInterfaceProbeOnce();
    std::lock_guard lock(probe_mu_);
    // The check and the clearing share one lock, so a request either is seen here or finds no run
    // and starts its own. An ended context drops what is queued.
    if (!probe_queued_ || ctx_.Err()) {
      probe_running_ = false;
      probe_queued_ = false;
      return;
    }
    probe_queued_ = false;
  }
}

void InterfaceProbe::AdaptersUpdated() {
  // Read before the new default is set, since the re-decision below needs the name of the old one.
  auto before = interfaces_.DefaultInterface();
  std::shared_ptr<const common::control::Interface> current;
  if (auto n = interfaces_.Network()) {
    if (auto m = n->InterfaceMonitor()) current = m->DefaultInterface();
  }
  interfaces_.SetDefaultInterface(current ? std::optional(*current) : std::nullopt);
  interfaces_.RefreshDefaultInterfaceFrom(before ? before->Name : std::string());
  // The probe refreshes the finder's list first.
  ScheduleInterfaceProbe();
}

void InterfaceProbe::ScheduleInterfaceProbe() {
  {
    std::lock_guard lock(probe_mu_);
    if (probe_running_) {
      probe_queued_ = true;
      return;
    }
    // The run is claimed before its task exists, so a request that comes before the task starts is
    // queued instead of starting a second run.
    probe_running_ = true;
  }
  // Without a task nobody would clear the claim, and later requests would be queued for a run that
  // never ends.
  if (!tasks_.Spawn("coordinator-interface-probe", [this] { ProbeWhileQueued(); })) {
    std::lock_guard lock(probe_mu_);
    probe_running_ = false;
    probe_queued_ = false;
  }
}

void InterfaceProbe::WatchAdapterChanges(std::weak_ptr<const void> owner) {
  auto filter = service::FromContext<adapter::PacketFilter>(ctx_);
  if (!filter) return;
  // Held across the registration, so a hook that comes at once waits until the handle is stored. A
  // second call finds the handle and registers nothing.
  std::lock_guard lock(adapter_hook_mu_);
  if (adapter_hook_) return;
  adapter_hook_ = filter->RegisterAdapterChangeHook([this, owner](const std::any&) {
    // Keeps the owner alive for the whole report. It is declared before the lock, so the lock is
    // released before this reference goes.
    auto alive = owner.lock();
    if (!alive) return;
    // The filter calls its hooks on tasks of their own, so one may come
    // after the removal: the registration is looked at under the lock that
    // the removal takes.
    std::lock_guard lock(adapter_hook_mu_);
    if (adapter_hook_ && !ctx_.Err()) AdaptersUpdated();
  });
  adapter_hook_filter_ = filter;
}

void InterfaceProbe::StopWatchingAdapterChanges() {
  std::optional<adapter::AdapterChangeHookHandle> handle;
  std::weak_ptr<adapter::PacketFilter> weak;
  {
    std::lock_guard lock(adapter_hook_mu_);
    handle = std::exchange(adapter_hook_, std::nullopt);
    weak = std::exchange(adapter_hook_filter_, {});
  }
  if (!handle) return;
  // Called after the lock is released, so a hook waiting for the lock is not held up by the
  // filter; it then finds no handle and does nothing. A second stop returns above.
  if (auto filter = weak.lock()) filter->UnregisterAdapterChangeHook(*handle);
}

void InterfaceProbe::RunInterfaceProbeOnce() {
  auto network = interfaces_.Network();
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
  // A failed update is only logged; the run goes on with the list the finder has.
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
      // Verified interfaces and those the runs refuse get no status. The others are remembered, so
      // that each one not added in the end is told as unavailable.
      if (interfaces_.IsVerifiedInterface(name) || !runs->mayStart(name)) continue;
      runs->emitIfaceOptimize({.Name = name, .State = "checking"});
      checking.push_back(name);
    }
  }
  lap("note running");

  bool changed = false;
  std::vector<Interface> verify;
  // Refreshes the known entries and returns those still to be verified. An interface made again
  // under its name, such as wlan0 going from index 3 to 13, gets its new record without a new
  // verification.
  verify = interfaces_.UpdateVerified(
      [&](internet::VerifiedLists& lists) { return internet::RefreshVerifiedLists(lists, candidates, &changed); });
  std::vector<std::string> added;
  if (!verify.empty()) {
    auto presets = ping_.PingTargets().Presets();
    auto v4 = internet::PresetAddresses(presets, false), v6 = internet::PresetAddresses(presets, true);
    // At most 8 verifications at a time, results in the order they end.
    struct Work {
      std::mutex mu;
      std::condition_variable cv;
      std::deque<Interface> queue;
      std::vector<internet::ProbeResult> results;
      size_t done = 0;
    };
    // Shared because a worker looks at the queue once more after its last result, when this method
    // may already have moved on.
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
          // After the context ended the pings are skipped, but the interface is still counted as
          // done, or the wait for all of them would not end.
          if (!ctx_.Err()) {
            // Both families at once.
            std::optional<bool> six;
            std::mutex six_mu;
            std::condition_variable six_cv;
            // This task writes to locals of the worker by reference, so the worker must wait for
            // it before they go out of scope. The notify is made under the lock for the same
            // reason.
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
          // One answering family is enough to be verified.
          if (r.ipv4OK || r.ipv6OK) work->results.push_back(std::move(r));
          work->done++;
          work->cv.notify_all();
        }
      });
    }
    std::vector<internet::ProbeResult> results;
    {
      std::unique_lock lock(work->mu);
      // Counts finished verifications, not results: of three interfaces with one silent, done
      // reaches 3 while results holds two.
      work->cv.wait(lock, [&] { return work->done == verify.size(); });
      results = std::move(work->results);
    }
    // The current record of each, unless it is gone loopback meanwhile.
    std::vector<internet::ProbeResult> kept;
    for (auto& r : results) {
      if (r.iface.Name.empty()) continue;
      auto current = finder->ByName(r.iface.Name);
      // The pings took time, so the finder is asked again; if it no longer knows the name, the
      // record that was probed is used.
      const Interface& now = current.Ok() ? *current : r.iface;
      if (now.Flags & common::control::kFlagLoopback) continue;
      kept.push_back({now, r.ipv4OK, r.ipv6OK});
    }
    // The log line is written under the lists' lock, as each one is added.
    added = interfaces_.UpdateVerified([&](internet::VerifiedLists& lists) {
      return internet::AddVerified(lists, kept, [this](const std::string& line) { Log(Level::kInfo, line); });
    });
  }
  lap("sync verified");
  for (const auto& name : checking) {
    if (std::find(added.begin(), added.end(), name) != added.end()) continue;
    options_.iface_runs->emitIfaceOptimize({.Name = name, .State = "unavailable", .Reason = "no_internet"});
  }
  // A run that finds nothing new ends without telling anyone.
  if (!added.empty() || changed) {
    after_change_(added, changed);
    lap("after change");
  }
}

}  // namespace velkor::coordinator
