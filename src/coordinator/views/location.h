// The location monitor: for a location of the server directory (country and
// city) the latency of the paths to its relays and the traffic of the games
// that use it, pushed as "location-monitor". Latency comes from the routes
// profiles already use through the location; when none is live and the user
// asked for it, a prober of the location's own measures its relays.
//
// Locks: mu_ guards the watchers, probers and ticks; each prober's mu its
// series, busy set and flight state. mu_ may be held while a prober's mu is
// taken, never the reverse; a snapshot takes the chart store's mutex, mu_
// and a prober's mu one after another, never together; pools are closed with
// no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/charts.h"
#include "coordinator/charts/store.h"
#include "coordinator/views/hooks.h"
#include "runtime/context.h"

namespace velkor::coordinator::views {

inline constexpr int64_t kProbeRoundGap = 400;       // ms between a prober's rounds
inline constexpr int64_t kLocationSeriesLive = 15'000;  // ms
inline constexpr size_t kLocationSeries = 8;
inline constexpr runtime::Duration kProbeDeadline = std::chrono::milliseconds(3250);
inline constexpr runtime::Duration kProbeSoftWait = std::chrono::milliseconds(450);

struct LocationWatch {
  std::string key;
  std::string lang;
  int rng = 0;
  bool manual = false;
};

struct LocationProber {
  std::mutex mu;
  std::map<std::string, charts::RouteChartSeries> series;
  std::set<std::string> busy;
  int64_t lastAt = 0;
  bool inFlight = false;
  std::unique_ptr<ProbePool> pool;  // set at creation, closed once when removed
};

class LocationMonitors : public std::enable_shared_from_this<LocationMonitors> {
 public:
  // store may be null.
  LocationMonitors(ViewHooks hooks, std::shared_ptr<charts::RouteChartStore> store);

  std::optional<adapter::LocationMonitor> SetLocationMonitor(std::string_view id, std::string_view key,
                                                             std::string_view range, std::string_view lang,
                                                             bool manual);
  void EmitLocationMonitors();
  // Calls EmitLocationMonitors every 500 ms until ctx ends or the beat is
  // handed over.
  void Run(const runtime::Context& ctx);
  // The internet ping loop emits from now on: Run ends at its next beat.
  void HandOverBeat() { handed_over_.store(true); }

  std::vector<Ref<data::Node>> LocationNodes(std::string_view key) const;
  std::vector<ProbeTarget> LocationTargets(std::string_view key) const;
  void ProbeLocation(const std::string& key, const std::shared_ptr<LocationProber>& prober, int64_t start);
  adapter::LocationMonitor Snapshot(const std::string& key, const std::string& lang, int rng, bool manual,
                                    int64_t now);
  std::string PathLabel(std::string_view label, std::string_view network, std::string_view path_key,
                        std::string_view lang, bool with_server) const;
  std::string ServerInstanceName(std::string_view node_id, std::string_view lang) const;
  std::string GameName(std::string_view profile_id, std::string_view lang) const;

  int64_t NowMs() const;
  int RunningTasks() const { return tasks_.load(); }
  std::shared_ptr<LocationProber> ProberFor(std::string_view key);

 private:
  std::string HopCityName(std::string_view ip, std::string_view lang) const;

  ViewHooks hooks_;
  std::shared_ptr<charts::RouteChartStore> store_;
  std::mutex mu_;
  std::map<std::string, LocationWatch, std::less<>> watchers_;
  std::map<std::string, std::shared_ptr<LocationProber>, std::less<>> probers_;
  uint32_t ticks_ = 0;
  std::atomic<int> tasks_{0};
  std::atomic<bool> handed_over_{false};
};

// country | lower-cased English city (else the first non-empty one).
std::string LocationKey(const data::Node& node);
// Decimal digits; for "fa" the Extended Arabic-Indic ones.
std::string LocalizedNumber(int64_t n, std::string_view lang);
// Peaks, live values and averages over the buckets of all series.
void SumTrafficStats(adapter::OverviewTrafficChart& chart);

}  // namespace velkor::coordinator::views
