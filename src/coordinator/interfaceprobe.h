// The interface availability probe: the running candidates of the finder,
// each new one verified by pinging the resolvers over IPv4 and IPv6 (eight
// at a time), the verified lists of the interface choice kept up to date,
// and the packet filter's adapter reports that ask for a probe. One probe
// run at a time; a run asked for meanwhile runs once after it.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/router.h"
#include "common/logger/logger.h"
#include "coordinator/interfacechoice.h"
#include "coordinator/internetping.h"
#include "coordinator/optimize/ifaceruns.h"
#include "coordinator/taskgroup.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

struct InterfaceProbeOptions {
  std::shared_ptr<common::logger::Logger> logger;
  std::FILE* startup_out = nullptr;  // the "startup: " lines of slow steps
  // The adapter details (the system's when empty).
  std::function<internet::AdapterInfo(int index, const std::string& name)> adapter_info;
  // The interfaces' optimisation runs: "checking" and "unavailable"; none
  // when null.
  std::shared_ptr<IfaceOptimizer> iface_runs;
};

class InterfaceProbe {
 public:
  // after_change: interfaces were added to the lists (added) or the lists
  // changed otherwise (changed).
  InterfaceProbe(const runtime::Context& ctx, runtime::Clock& clock, InterfaceChoice& interfaces, InternetPing& ping,
                 TaskGroup& tasks, InterfaceProbeOptions options,
                 std::function<void(const std::vector<std::string>& added, bool changed)> after_change);

  // One run now, or one more after the running one.
  void RunInterfaceProbe();
  // The packet filter's adapter list changed: the monitor's default is
  // taken again, the default interface re-decided and a probe scheduled.
  void AdaptersUpdated();
  // The packet filter's adapter reports (the run context's filter), until
  // the stop; each reaches this only while the owner lives.
  void WatchAdapterChanges(std::weak_ptr<const void> owner);
  void StopWatchingAdapterChanges();

 private:
  // A run on a task of its own, or one more after the running one.
  void ScheduleInterfaceProbe();
  void ProbeWhileQueued();
  void RunInterfaceProbeOnce();
  bool ProbeFamily(const common::control::Interface& iface, const std::vector<std::string>& addresses);
  void Log(common::logger::Level level, const std::string& text);
  void Startup(const std::string& line);

  runtime::Context ctx_;
  runtime::Clock& clock_;
  InterfaceChoice& interfaces_;
  InternetPing& ping_;
  TaskGroup& tasks_;
  InterfaceProbeOptions options_;
  std::function<void(const std::vector<std::string>&, bool)> after_change_;
  std::mutex probe_mu_;
  bool probe_running_ = false, probe_queued_ = false;  // under probe_mu_
  std::mutex adapter_hook_mu_;  // before probe_mu_
  std::optional<adapter::AdapterChangeHookHandle> adapter_hook_;  // under adapter_hook_mu_
  std::weak_ptr<adapter::PacketFilter> adapter_hook_filter_;       // under adapter_hook_mu_
};

}  // namespace velkor::coordinator
