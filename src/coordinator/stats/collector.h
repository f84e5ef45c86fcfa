// The statistics collector: one game session per profile while its routed
// connections exist, their path events, interruptions and latency, cut into
// intervals, and hourly quality figures per relay path, adapter internet and
// entry node. Finished records go to the statistics store. One mutex guards
// it all; lock order: route chart store, then collector, then store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/views.h"
#include "coordinator/charts/store.h"
#include "coordinator/stats/hourly.h"
#include "coordinator/stats/latency.h"
#include "coordinator/stats/store.h"
#include "coordinator/trackers/tracker.h"
#include "runtime/clock.h"

namespace data {
class StatsGameSession;
class StatsSessionInterval;
}  // namespace data

namespace velkor::coordinator::statistics {

// The adapter a new session starts on and the capture mode text.
struct StatsSessionStart {
  std::string iface;
  std::string captureMode;
};

// First 4 bytes of SHA-256 of the adapter name, 8 lower-case hex digits.
std::string StatsAdapterID(std::string_view iface);
// The route tag without its "-ipv4-udp" style suffix.
std::string StatsRelayNodeID(std::string_view routeTag);
// The start of the hour of a Unix ms time, in Unix ms.
int64_t StatsHour(int64_t ms);

// A session and its running interval, completed at the time asked.
struct LiveStatsEntry {
  std::shared_ptr<::data::StatsGameSession> session;
  std::shared_ptr<::data::StatsSessionInterval> interval;
};

struct LiveRatable {
  std::string sessionID, titleID, profileID;
  int64_t startedAt = 0;
  bool found = false;
};

class StatsCollector {
 public:
  using KindFunc = std::function<int(std::string_view iface)>;
  using ASNFunc = std::function<uint32_t(std::string_view iface)>;
  using IntervalFunc = std::function<void(const ::data::StatsSessionInterval&)>;
  using SessionPredicate = std::function<bool(const ::data::StatsGameSession&)>;

  // The collector starts switched off.
  StatsCollector(std::shared_ptr<StatsStore> store, KindFunc kindOf, ASNFunc asnOf, IntervalFunc onInterval = {});
  ~StatsCollector();
  StatsCollector(const StatsCollector&) = delete;
  StatsCollector& operator=(const StatsCollector&) = delete;

  const std::shared_ptr<StatsStore>& Store() const { return store_; }

  bool IsEnabled();
  void SetEnabled(bool on);
  void ForgetKinds();
  bool HasSession(std::string_view profileID);

  // info (may be empty) is called outside the lock, only when a session may open.
  void TrackerJoined(const std::function<StatsSessionStart()>& info, int64_t now, const trackers::TrackerMetadata& m);
  void TrackerLeft(int64_t now, const trackers::TrackerMetadata& m);
  void UserStopped(const SessionPredicate& pred);
  void PathEvent(const adapter::RelayPathEvent& e);
  // slots by key of adapter, network and path key; legs by profile id.
  void Probes(std::string_view nodeID, const std::map<std::string, charts::ProbedRouteSlot>& slots,
              const std::map<std::string, std::vector<adapter::RelayLeg>>& legs, int64_t now);
  void ActualPing(std::string_view profileID, uint32_t ok, uint32_t lost, int64_t at, float sum, float min,
                  float max);
  void InternetPing(std::string_view iface, int64_t at, float ms);
  void InternetState(const std::vector<std::string>& present, const std::map<std::string, bool>& down, int64_t now);
  void EdgePing(std::string_view iface, std::string_view node, std::string_view ipVersion, std::string_view network,
                float ms, int64_t at);
  // Sessions ended by this tick.
  std::vector<::data::StatsGameSession> Tick(int64_t now);
  std::string RateableSession(std::string_view profileID, int64_t now);
  std::vector<::data::StatsGameSession> OpenSessions(int64_t now);
  void Shutdown(int64_t now);

  void RouteChanged(std::string_view profileID, int64_t n);
  // kind: 0 attempted, 1 succeeded, 2 failed.
  void LagFix(const std::vector<std::string>& profileIDs, int kind);
  // Open sessions matching pred, oldest start first; the flag is IsEnabled.
  std::pair<bool, std::vector<LiveStatsEntry>> Live(const SessionPredicate& pred, int64_t now);

  LiveRatable LiveRatableSession(int64_t now, int64_t minAgeMs);
  void MarkLiveAsked(const std::string& sessionID);
  bool TakeLiveAsked(const std::string& sessionID);

 private:
  struct Session;
  struct Interruption;
  using Window = StatsWindow;
  struct Ended {
    std::string id;
    int64_t at = 0;
  };

  int KindLocked(const std::string& iface);
  uint32_t ASNLocked(const std::string& iface);
  Session* NewSessionLocked(const trackers::TrackerMetadata& m, const StatsSessionStart& info, int64_t now);
  // The ended record; s is gone afterwards.
  ::data::StatsGameSession EndSessionLocked(Session* s, int end, int64_t at);
  void SessionProtoLocked(Session& s, int64_t at);
  void CutIntervalLocked(Session& s, int64_t at);
  void ResolveLocked(int64_t now, bool force);
  int CauseLocked(const Interruption& in);
  void PruneOutagesLocked(int64_t now);

  std::mutex mu_;
  bool enabled_ = false;
  std::shared_ptr<StatsStore> store_;
  KindFunc kindOf_;
  ASNFunc asnOf_;
  std::map<std::string, int, std::less<>> kinds_;
  std::map<std::string, std::unique_ptr<Session>, std::less<>> sessions_;
  std::map<std::string, Ended, std::less<>> lastEnded_;
  std::vector<std::shared_ptr<Interruption>> pending_;
  StatsOutages outages_;
  // The running hour's route, internet and edge figures (under mu_).
  std::unique_ptr<HourlyQuality> hourly_;
  std::vector<Window> allDown_;
  IntervalFunc onInterval_;
  std::set<std::string, std::less<>> known_;
  std::set<std::string, std::less<>> liveAsked_;
};

// What the lag fix's judgement compares: an old or new path's probe history
// reduced to a snapshot.
struct PathSnapshot {
  double score = 0;
  int samples = 0;
  double avgLatency = 0;
  double jitter = 0;
  double lossPercent = 0;
};

// Whether a lag swap from old to new helped.
bool LagSwapHelped(const PathSnapshot& old, const PathSnapshot& now);

// Lag-swap judgements: one attempt at once, the outcome 30 s later on a
// timer of the given clock. read gives the new path's snapshot then, or
// nothing when the route is no longer observed (no outcome). Stop cancels
// the timers still waiting; the judge holds the collector weakly.
class LagSwapJudge {
 public:
  LagSwapJudge(runtime::Clock& clock, std::weak_ptr<StatsCollector> collector);
  ~LagSwapJudge();
  void Judge(std::vector<std::string> profileIDs, PathSnapshot old,
             std::function<std::optional<PathSnapshot>()> read);
  void Stop();
  size_t Waiting();

 private:
  struct State;
  runtime::Clock& clock_;
  std::shared_ptr<State> state_;
};

inline constexpr int64_t kLagJudgeDelayMs = 30000;

}  // namespace velkor::coordinator::statistics
