// The internet ping of the verified interfaces: the 500 ms loop, each
// interface's ping history, the health marks decided from them (mirrored
// into the interface choice), the ping target (a preset or the best one
// measured), the latency report, and the foreign-VPN takeover watch.
//
// Locks: ping_mu_ guards the histories and the health, and is taken before
// the interface choice's lock (the down marks are mirrored under both).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/coordinator/internet_ping_target.h"
#include "common/control/finder.h"
#include "common/control/interface.h"
#include "common/logger/logger.h"
#include "coordinator/charts/overview.h"
#include "coordinator/events.h"
#include "coordinator/interfacechoice.h"
#include "coordinator/internet/health.h"
#include "coordinator/internet/latency.h"
#include "coordinator/internet/pingloop.h"
#include "coordinator/internet/takeover.h"
#include "coordinator/latency/model.h"
#include "coordinator/optimize/ifaceruns.h"
#include "coordinator/settings.h"
#include "coordinator/taskgroup.h"
#include "coordinator/wiring.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

inline constexpr runtime::Duration kInternetPingTimeout = std::chrono::seconds(3);
inline constexpr runtime::Duration kPokePingPeriod = std::chrono::seconds(2);

// One ICMP echo probe to address through the interface (3 s): the whole
// milliseconds when every hop of the answer reports "OK", else 0 (also for
// an address that does not parse, no interface, or an answer under 1 ms).
float PingDNSTarget(std::string_view address, const common::control::Interface* iface,
                    std::shared_ptr<common::control::InterfaceFinder> finder);

// One unit of an internet ping cycle: an interface and its targets (either
// may be empty, not both).
struct InternetPingJob {
  common::control::Interface iface;
  std::string ipv4_target, ipv6_target;
};

struct InternetPingOptions {
  std::shared_ptr<common::logger::Logger> logger;
  // The resolvers pinged; the built-in public table when unset.
  std::optional<internet::PingTargetPresets> presets;
  // One probe (PingDNSTarget through the network manager's finder when
  // empty), the health checks' cycle and the latency report a tick or a
  // poke runs (this one's own when empty).
  std::function<float(const std::string& target, const common::control::Interface& iface)> ping_dns_target;
  std::function<void()> health_ping;
  std::function<void()> report_ping_metrics;
  // The system calls of the takeover watch (the system's when unset) and
  // the adapter details it reads.
  std::optional<internet::TakeoverHooks> takeover_hooks;
  std::function<internet::AdapterInfo(int index, const std::string& name)> adapter_info;
  // The interfaces' optimisation runs; none when null.
  std::shared_ptr<IfaceOptimizer> iface_runs;
};

struct InternetPingHooks {
  // The loop's start (the location monitors hand their beat over), each
  // tick's moment after the ping pass (the gateway pings) and after the
  // latency report (the monitors' passes).
  std::function<void()> loop_started;
  std::function<void()> pinged;
  std::function<void()> tick;
  // A ping of an interface answered (or not: 0 ms), for the statistics.
  std::function<void(const std::string& iface, int64_t at_ms, float ms)> sampled;
  // The health marks changed: the statistics' internet state, and the
  // relay sessions re-plan (on a task).
  std::function<void()> internet_state_changed;
  std::function<void()> replan_relay_profiles;
  // Interfaces back after a long outage: the live routes look again.
  std::function<void()> routes_look_again;
};

// Answers the ping target role (adapter::InternetPingTarget) itself.
class InternetPing : public adapter::InternetPingTarget {
 public:
  InternetPing(const runtime::Context& ctx, runtime::Clock& clock, InterfaceChoice& interfaces, Settings& settings,
               EventBus& events, charts::OverviewStats& overview, TaskGroup& tasks, HookWiring& wiring,
               InternetPingOptions options, InternetPingHooks hooks);

  // One probe of a target through an interface (the options' when given).
  float ProbePing(const std::string& address, const common::control::Interface& iface);
  // The 500 ms loop: ping pass, latency report, the hooks' tick. Started once.
  void EnsureInternetPingLoop();
  // One ping pass over the verified interfaces, then the health update.
  void PerformInternetHealthPing();
  // The jobs of one internet ping cycle: one per verified interface, the
  // IPv4 target for those of the IPv4 list, the IPv6 target for those of the
  // IPv6 list; interfaces left without a target get no job.
  std::vector<InternetPingJob> InternetPingJobs(const std::string& ipv4_target, const std::string& ipv6_target);
  // One job's latency in ms (0: no answer): the IPv4 target, and the IPv6
  // target only when there is no IPv4 one or it gave no answer.
  float MeasureInternetPing(const common::control::Interface* iface, const std::string& ipv4_target,
                            const std::string& ipv6_target);
  // An internet ping cycle and latency report now, on a task of their own;
  // nothing when the last poke is less than 2 s old.
  void PokeInternetPingObserver();
  // The "latency" event of the verified interfaces' ping histories.
  void ReportPingMetrics();
  void PruneUnavailablePingHistories();
  std::vector<float> InterfacePingWindow(const std::string& name);
  // Every interface's recent pings (the route observer's internet series).
  std::vector<std::vector<float>> AllPingWindows();
  std::pair<internet::LatencySnapshot, bool> InterfaceLatencySnapshot(const std::string& name);
  bool InterfaceInternetFault(std::string_view iface);
  std::string FirstInternetHealthyInterface();
  void SetInternetPingTarget(std::string target_id) override;
  std::string InternetPingTargetID() override { return targets_->TargetID(); }
  // It holds no latency record: the "latency" event and the interface
  // snapshots carry the internet ping.
  adapter::Ref<data::Latency> GetLatency() override { return nullptr; }
  void ResolveBestInternetPingTargetIfNeeded();
  internet::PingTargets& PingTargets() { return *targets_; }
  // The foreign-VPN watch: one check now, then every 10 s (started once).
  void StartTrafficTakeoverWatch();
  void CheckTrafficTakeover() { takeover_->Check(); }
  adapter::TrafficTakeover TrafficTakeover() { return takeover_->Current(); }

 private:
  std::shared_ptr<adapter::NetworkManager> Network() { return interfaces_.Network(); }
  void OnInternetHealthChanged(const std::vector<std::string>& down, const std::vector<std::string>& up);
  void ReoptimizeRecoveredInterfaces(const std::vector<std::string>& names);
  void Log(common::logger::Level level, const std::string& text);

  runtime::Context ctx_;
  runtime::Clock& clock_;
  InterfaceChoice& interfaces_;
  Settings& settings_;
  EventBus& events_;
  charts::OverviewStats& overview_;
  TaskGroup& tasks_;
  InternetPingOptions options_;
  InternetPingHooks hooks_;
  std::unique_ptr<internet::PingTargets> targets_;
  std::unique_ptr<internet::PingSampler> sampler_;
  std::unique_ptr<internet::TakeoverWatch> takeover_;
  std::atomic<bool> loop_started_{false};
  std::atomic<bool> takeover_started_{false};
  std::mutex poke_mu_;
  std::optional<runtime::MonoTime> poke_last_;  // under poke_mu_
  std::shared_mutex ping_mu_;
  std::map<std::string, latency::PingTracker, std::less<>> histories_;  // under ping_mu_
  internet::InternetHealth health_;                                      // under ping_mu_
};

}  // namespace velkor::coordinator
