/*
 * Measures the servers over one network interface at a time and reports the progress as numbered
 * statuses. The start methods check the same conditions, leave a mark for the reason where there
 * is one, and spawn a counted task that keeps the optimizer alive. The run takes the marks, probes
 * the nodes side by side within a limited number of slots and ends as "done" or "unavailable". The
 * mutex mu_ guards the name sets and the sequence number, while each run has its own lock for its
 * status.
 */
#include "coordinator/optimize/ifaceruns.h"

#include <algorithm>
#include <condition_variable>

#include "runtime/counted.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace {
std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Without the cast a signed char above 0x7f would be negative and be escaped as a control
        // character.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}
}  // namespace

// The reason, best time and both flags are written only when set, so a reader has to take a
// missing field as empty, 0 or false.
std::string ToJSON(const InterfaceOptimizeStatus& s) {
  std::string out = "{\"name\":" + jsonText(s.Name) + ",\"state\":" + jsonText(s.State);
  if (!s.Reason.empty()) out += ",\"reason\":" + jsonText(s.Reason);
  out += ",\"completed\":" + std::to_string(s.Completed) + ",\"total\":" + std::to_string(s.Total) +
         ",\"progress\":" + std::to_string(s.Progress) + ",\"reachable\":" + std::to_string(s.Reachable);
  if (s.BestMs != 0) out += ",\"best_ms\":" + std::to_string(s.BestMs);
  if (s.Recovered) out += ",\"recovered\":true";
  if (s.IPChanged) out += ",\"ip_changed\":true";
  return out + ",\"seq\":" + std::to_string(s.Seq) + "}";
}

// The clock is picked from hooks_, as the parameter has been moved from by then. This needs hooks_
// to be declared before clock_.
IfaceOptimizer::IfaceOptimizer(IfaceRunHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

void IfaceOptimizer::Log(const std::string& text) {
  if (hooks_.logger) hooks_.logger->Info(text);
}

// Returns the names that were not in the previous call's list. The list is replaced, not added to,
// so an interface that goes away and comes back counts as fresh again.
std::vector<std::string> IfaceOptimizer::noteRunningInterfaces(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  std::vector<std::string> fresh;
  for (const auto& n : names)
    if (seen_.count(n) == 0) fresh.push_back(n);
  seen_ = std::set<std::string, std::less<>>(names.begin(), names.end());
  return fresh;
}

// Works on its own copy, so the caller's status keeps its old Seq and Progress. With 7 of 24 nodes
// completed the progress is 29. The hook is called after mu_ is released.
void IfaceOptimizer::emitIfaceOptimize(InterfaceOptimizeStatus status) {
  {
    std::lock_guard lock(mu_);
    status.Seq = ++seq_;
  }
  if (status.Total > 0) status.Progress = static_cast<int>(static_cast<int64_t>(status.Completed) * 100 / status.Total);
  if (status.State == "done") status.Progress = 100;
  if (hooks_.emit) hooks_.emit("iface-optimize", std::any(std::move(status)));
}

// A missing initial_optimize_done hook refuses the start, while a missing optimize_running hook
// counts as not running.
bool IfaceOptimizer::CanStart(std::string_view name) {
  if (name.empty()) return false;
  if (!hooks_.initial_optimize_done || !hooks_.initial_optimize_done()) return false;
  return !(hooks_.optimize_running && hooks_.optimize_running());
}

// The result tells about the spawn, not the run: a task for a name that is already running ends
// without probing.
bool IfaceOptimizer::Start(std::string_view name) {
  std::string n(name);
  std::weak_ptr<IfaceOptimizer> weak = weak_from_this();
  auto self = weak.lock();
  if (!self) {
    // Not owned by a shared pointer: nothing can keep it alive for a task.
    return false;
  }
  // The run's hooks reach into the coordinator, which may go once its
  // context ended (a retry from the user can come after the close waited).
  return runtime::SpawnCountedUnlessEnded(hooks_.ctx, tasks_, self, "iface-optimize",
                                 [self, n] { self->runInterfaceOptimize(n); }, nullptr);
}

bool IfaceOptimizer::maybeStartInterfaceOptimize(std::string_view name) {
  if (!CanStart(name)) return false;
  return Start(name);
}

bool IfaceOptimizer::maybeReoptimizeInterface(std::string_view name) {
  if (!CanStart(name)) return false;
  {
    std::lock_guard lock(mu_);
    // Set before the task starts, so that the run finds it, and after CanStart, so that a refused
    // start leaves no mark behind.
    recovered_.insert(std::string(name));
  }
  return Start(name);
}

bool IfaceOptimizer::reoptimizeInterfaceForIPChange(std::string_view name) {
  if (!CanStart(name)) return false;
  {
    std::lock_guard lock(mu_);
    ip_changed_.insert(std::string(name));
  }
  return Start(name);
}

bool IfaceOptimizer::RetryInterfaceOptimize(std::string_view name) {
  if (!CanStart(name)) return false;
  return Start(name);
}

void IfaceOptimizer::runInterfaceOptimize(const std::string& name) {
  InterfaceOptimizeStatus status;
  status.Name = name;
  status.State = "probing";
  {
    std::lock_guard lock(mu_);
    if (running_.count(name) > 0) return;  // the marks stay for a later run
    // Checking, claiming the name and taking the marks happen under one lock, so two tasks for the
    // same interface can't both go on.
    running_.insert(name);
    status.Recovered = recovered_.erase(name) > 0;
    status.IPChanged = ip_changed_.erase(name) > 0;
  }
  // Gives the name back however the run ends; otherwise the interface could not be run again.
  struct Done {
    IfaceOptimizer* self;
    const std::string& name;
    ~Done() {
      std::lock_guard lock(self->mu_);
      self->running_.erase(name);
    }
  } done{this, name};

  std::vector<std::shared_ptr<const data::Node>> nodes;
  if (hooks_.nodes) {
    for (auto& n : hooks_.nodes())
      if (n && !n->ipv4().empty()) nodes.push_back(std::move(n));
  }
  status.Total = static_cast<int>(nodes.size());
  emitIfaceOptimize(status);
  Log("interface optimize start: " + name + " servers=" + std::to_string(nodes.size()));

  // The probes' budget reads the deadline on the same clock.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::WithClock(hooks_.ctx, clock_), kIfaceRunTimeout, &clock_);
  int concurrency = hooks_.optimize_concurrency ? hooks_.optimize_concurrency() : 24;
  // Half the general concurrency but at least 2: the default 24 gives 12 slots, and 3 gives 2.
  int slots = std::max(2, concurrency / 2);

  // The run's status and its probe slots.
  std::mutex run_mu;
  runtime::MonoTime last_emit = clock_.Now();
  // Shared with the context's callback, which may still run as the run ends.
  struct Slots {
    std::mutex mu;
    std::condition_variable cv;
    int free = 0;
  };
  auto probe_slots = std::make_shared<Slots>();
  probe_slots->free = slots;
  // Wakes the probes waiting for a slot when the context ends. Taking the lock keeps the notice
  // from falling between a waiter's check and its sleep.
  auto wake = ctx.Done().OnFire([probe_slots] {
    std::lock_guard l(probe_slots->mu);
    probe_slots->cv.notify_all();
  });

  std::vector<runtime::Task> tasks;
  tasks.reserve(nodes.size());
  for (const auto& node : nodes) {
    // Captures the run's locals by reference, so every task must be joined before this method
    // returns.
    auto probe_node = [&, node] {
      bool took = false;
      {
        std::unique_lock l(probe_slots->mu);
        probe_slots->cv.wait(l, [&] { return probe_slots->free > 0 || ctx.Done().Fired(); });
        // Once the context has ended no new probe starts, but the node is still counted as
        // completed without an answer.
        if (!ctx.Done().Fired()) {
          probe_slots->free--;
          took = true;
        }
      }
      std::pair<bool, float> answer{false, 0};
      if (took && ifaceNodeProbe) answer = ifaceNodeProbe(ctx, *node, name);
      {
        std::lock_guard l(run_mu);
        status.Completed++;
        if (answer.first && answer.second > 0) {
          status.Reachable++;
          // Rounds to the nearest ms, so 12.6 becomes 13. In BestMs 0 means that no server has
          // answered yet.
          auto ms = static_cast<int32_t>(answer.second + 0.5f);
          if (status.BestMs == 0 || status.BestMs > ms) status.BestMs = ms;
        }
        auto now = clock_.Now();
        if (now - last_emit >= kIfaceRunEmitEvery) {
          last_emit = now;
          // Sent while run_mu is held, so statuses leave in the order of their counts. This fixes
          // the lock order: run_mu first, then mu_.
          emitIfaceOptimize(status);
        }
      }
      if (took) {
        std::lock_guard l(probe_slots->mu);
        probe_slots->free++;
        probe_slots->cv.notify_one();
      }
    };
    // Without a task of its own the node is probed here.
    auto task = runtime::Task::TrySpawn(probe_node, {"iface-node", runtime::kSmallStack});
    if (task.Ok()) {
      tasks.push_back(std::move(*task));
    } else {
      probe_node();
    }
  }
  // From here on no other thread touches status, so it is read and changed without run_mu.
  for (auto& t : tasks) t.Join();
  if (wake != 0) ctx.Done().RemoveCallback(wake);

  if (hooks_.entry_rtt_snapshot && hooks_.emit) {
    auto snap = hooks_.entry_rtt_snapshot();
    if (!snap.empty()) hooks_.emit("iface-entry-rtt", std::any(std::move(snap)));
  }
  // A run without any nodes also ends here as unavailable.
  if (status.Reachable > 0) {
    status.State = "done";
  } else {
    status.State = "unavailable";
    status.Reason = "no_servers";
  }
  status.Completed = status.Total;
  emitIfaceOptimize(status);
  Log("interface optimize " + status.State + ": " + name + " reachable=" + std::to_string(status.Reachable) + "/" +
      std::to_string(status.Total) + " best=" + std::to_string(status.BestMs) + "ms");
  cancel();
}

// Probes on a copy of the global request that is forced to IPv4. Only a route with a received
// packet and an average above 0 counts as an answer.
std::pair<bool, float> probeNodeOnInterface(EntryProber& prober, const data::OptimizeRequest& global,
                                            const runtime::Context& ctx, const data::Node& node,
                                            std::string_view iface) {
  data::OptimizeRequest request = global;
  request.set_ip(data::OPTIMIZE_PROTOCOL_IPV4);
  auto route = prober.optimizeRouteOnInterface(ctx, request, node, iface);
  if (route && route->packet_received() > 0 && route->avg_latency() > 0) return {true, route->avg_latency()};
  return {false, 0};
}

}  // namespace velkor::coordinator
