// Interface runs: every node probed over one interface (when it comes up
// after the first optimisation, comes back from a long outage, changes its
// public address, or the user retries), with "iface-optimize" progress
// events and the cache shown as "iface-entry-rtt" at the end.
//
// Locks: mu_ guards the run state and the event counter and is never held
// while probing or emitting; each run has its own mutex for its status, and
// a throttled update is emitted under it (run mutex, then mu_).
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/coordinator/optional.h"
#include "common/logger/logger.h"
#include "coordinator/optimize/probing.h"
#include "data/fwd.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

inline constexpr runtime::Duration kIfaceRunTimeout = std::chrono::seconds(120);
inline constexpr runtime::Duration kIfaceRunEmitEvery = std::chrono::milliseconds(250);

// The value of "iface-optimize".
struct InterfaceOptimizeStatus {
  std::string Name;
  std::string State;   // "probing", "done", "unavailable" ("checking" from the interface monitor)
  std::string Reason;  // "no_servers" ("no_internet" from the interface monitor)
  int Completed = 0;
  int Total = 0;
  int Progress = 0;
  int Reachable = 0;
  int32_t BestMs = 0;
  bool Recovered = false;
  bool IPChanged = false;
  uint64_t Seq = 0;
};
// Its JSON form: reason, best_ms, recovered and ip_changed left out when empty.
std::string ToJSON(const InterfaceOptimizeStatus& s);

// Probes one node over one interface: (answered, latency ms).
using IfaceNodeProbeFunc =
    std::function<std::pair<bool, float>(const runtime::Context& ctx, const data::Node& node, std::string_view iface)>;

struct IfaceRunHooks {
  runtime::Context ctx;  // the coordinator's
  runtime::Clock* clock = nullptr;
  std::shared_ptr<common::logger::Logger> logger;
  std::function<bool()> initial_optimize_done;
  std::function<bool()> optimize_running;
  // Every node of the node store.
  std::function<std::vector<std::shared_ptr<const data::Node>>()> nodes;
  // optimizeConcurrency, read under the coordinator's lock.
  std::function<int()> optimize_concurrency;
  std::function<void(std::string_view event, std::any value)> emit;
  // The entry-RTT cache's snapshot.
  std::function<std::map<std::string, float>()> entry_rtt_snapshot;
};

class IfaceOptimizer : public adapter::InterfaceOptimizeRetrier, public std::enable_shared_from_this<IfaceOptimizer> {
 public:
  explicit IfaceOptimizer(IfaceRunHooks hooks);

  // The function field that probes one node (probeNodeOnInterface when built
  // by the coordinator); tests script it.
  IfaceNodeProbeFunc ifaceNodeProbe;

  std::vector<std::string> noteRunningInterfaces(const std::vector<std::string>& names);
  void emitIfaceOptimize(InterfaceOptimizeStatus status);
  bool maybeStartInterfaceOptimize(std::string_view name);
  // Only after the first full optimisation and while none runs.
  bool mayStart(std::string_view name) { return CanStart(name); }
  bool maybeReoptimizeInterface(std::string_view name);
  bool reoptimizeInterfaceForIPChange(std::string_view name);
  bool RetryInterfaceOptimize(std::string_view name) override;
  void runInterfaceOptimize(const std::string& name);
  // Runs on their tasks still going (tests wait for them).
  int RunningTasks() const { return tasks_.load(); }

 private:
  bool CanStart(std::string_view name);
  bool Start(std::string_view name);
  void Log(const std::string& text);

  IfaceRunHooks hooks_;
  runtime::Clock& clock_;
  std::atomic<int> tasks_{0};
  std::mutex mu_;
  std::set<std::string, std::less<>> running_;
  uint64_t seq_ = 0;
  std::set<std::string, std::less<>> seen_;
  std::set<std::string, std::less<>> recovered_;
  std::set<std::string, std::less<>> ip_changed_;
};

// One node over one interface for an interface run: the global request
// (protocol and accuracy as the user set them) forced to IPv4.
std::pair<bool, float> probeNodeOnInterface(EntryProber& prober, const data::OptimizeRequest& global,
                                            const runtime::Context& ctx, const data::Node& node,
                                            std::string_view iface);

}  // namespace velkor::coordinator
