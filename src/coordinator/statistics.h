// The usage statistics on the coordinator's side: the collector over its
// store, what only the coordinator knows (an interface's network kind, the
// adapter and capture mode of a new session), the feeds from the trackers,
// the route charts and the internet ping, the statistics loop with its
// uploads, the ratings, the live view of the front end, and the crash
// reports. The switch (off until the settings allow) gates every upload.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/coordinator/session_ratings.h"
#include "common/logger/logger.h"
#include "coordinator/charts/store.h"
#include "coordinator/events.h"
#include "coordinator/interfacechoice.h"
#include "coordinator/request.h"
#include "coordinator/session.h"
#include "coordinator/stats/collector.h"
#include "coordinator/stats/loop.h"
#include "coordinator/sysinfo.h"
#include "coordinator/taskgroup.h"
#include "coordinator/wiring.h"
#include "crashlog/crashlog.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

inline constexpr runtime::Duration kStatsPeriod = std::chrono::seconds(15);

struct StatisticsOptions {
  std::shared_ptr<common::logger::Logger> logger;
  // The store's file ("stats.json"); the user's config folder when unset,
  // memory only when empty.
  std::optional<std::string> stats_path;
  std::string core_version, client_version;
  // The crash folder the crash upload reads; the process-wide one when null.
  crashlog::Store* crash_store = nullptr;
  // Whether the TUN adapter captures (a session's capture mode); none: unknown.
  std::function<bool()> tun_capture;
};

struct StatisticsHooks {
  // An adapter's network number, and a fresh look at the adapters' networks.
  std::function<uint32_t(const std::string& iface)> asn;
  std::function<void()> refresh_adapters;
  // The reports of a loop tick, in order: the relay failures, the crash
  // reports (this one's), the profile logs.
  std::function<void()> send_relay_failures;
  std::function<void()> send_profile_logs;
  // The default interface of a profile state's new session.
  std::function<std::string(Ref<data::ProfileState> state)> session_interface;
  // The trace flush of a loop tick (the route chart store's traces).
  std::function<void(int64_t now_ms, bool force)> flush_traces;
  // The live view is the admins'.
  std::function<bool()> is_admin;
};

class Statistics : public adapter::SessionRatings {
 public:
  Statistics(const runtime::Context& ctx, runtime::Clock& clock, InterfaceChoice& interfaces, Session& session,
             DeviceInfo& device, Requests& requests, EventBus& events, TaskGroup& tasks, HookWiring& wiring,
             StatisticsOptions options, StatisticsHooks hooks);

  std::shared_ptr<statistics::StatsCollector> Collector() { return collector_; }
  statistics::StatsLoop& Loop() { return *loop_; }
  // Set by every settings update from the stored usage-data switch.
  void SetStatisticsEnabled(bool on);
  bool StatisticsEnabled() const { return enabled_.load(); }
  // The statistics network kind of an interface (0 when unknown).
  int StatsNetworkKind(std::string_view iface);
  statistics::StatsSessionStart StatsSessionInfo(Ref<data::ProfileState> state);
  // The collector's feeds of the route chart store (route changes, trace
  // samples, actual pings).
  void FillChartHooks(charts::StoreHooks& h);
  // A probe round's slots with the profiles' live legs of the store.
  void RecordStatsProbes(charts::RouteChartStore& store, std::string_view route_tag,
                         const std::vector<std::string>& profile_ids,
                         const std::map<std::string, charts::ProbedRouteSlot>& slots, int64_t at);
  void FlushTraces(charts::RouteChartStore& store, int64_t now, bool force);
  // A relay path event counted in its profile's session, and an entry-node
  // ping of an interface.
  void RecordStatsPathEvent(const adapter::RelayPathEvent& event);
  void RecordStatsEdgePing(std::string_view iface, std::string_view node_id, std::string_view version,
                           std::string_view network, float ms, runtime::WallTime at);
  // The probed interfaces and their down marks.
  void RecordStatsInternetState();
  // The loop (started at stage 3), ticking each period; its close (final
  // traces, every session ended, the store saved, the loop joined).
  void StartStatsTick(runtime::Duration period);
  void CloseStats();
  // The live view and the ratings of the shell.
  Result<adapter::LiveStats> GetProfileStats(std::string_view profile_id) override;
  Result<adapter::LiveStats> GetTitleStats(std::string_view title_id) override;
  bool HasRateableSession(std::string_view profile_id) override { return loop_->HasRateableSession(profile_id); }
  Error RateSession(std::string_view session_id, int64_t rating, std::vector<std::string> tags,
                    std::string_view comment) override;
  Error RateProfileSession(std::string_view profile_id, int64_t rating, std::vector<std::string> tags,
                           std::string_view comment) override;
  // One crash upload pass (reports.cpp); a pass while another runs returns.
  void SendCrashReports();

 private:
  void Log(common::logger::Level level, const std::string& text);

  runtime::Context ctx_;
  runtime::Clock& clock_;
  InterfaceChoice& interfaces_;
  Session& session_;
  DeviceInfo& device_;
  Requests& requests_;
  EventBus& events_;
  StatisticsOptions options_;
  StatisticsHooks hooks_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> crash_sending_{false};
  std::atomic<bool> tick_started_{false};
  std::shared_ptr<statistics::StatsCollector> collector_;
  std::unique_ptr<statistics::StatsLoop> loop_;
};

}  // namespace velkor::coordinator
