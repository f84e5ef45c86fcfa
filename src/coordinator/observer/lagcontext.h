// Whether a route's lag is on the user's side: the internet ping series of
// its interface (or of all) against the route's own recent probes, and the
// latency snapshots of probe histories the lag repair compares.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/observer/watched.h"

namespace velkor::coordinator::observer {

inline constexpr size_t kLagContextSamples = 12;

struct GlobalLatencySnapshot {
  float AvgLatency = 0;
  float Jitter = 0;
  float PacketLoss = 0;
  int32_t Score = 0;
  int Samples = 0;
};

// The snapshot of a probe history (zeros for none).
GlobalLatencySnapshot snapshotFromProbeHistory(const std::vector<ProbeHistorySample>& history);
// The internet snapshot of ping series (0 or less: no answer), every
// sample of every series counted.
GlobalLatencySnapshot internetSnapshot(const std::vector<std::vector<float>>& series);
// The series of a path (its key, or one ending in "|" and the path key)
// with the lowest positive score; empty for none.
std::vector<ProbeHistorySample> worstSeriesForPath(
    const std::map<std::string, std::deque<ProbeHistorySample>>& history, std::string_view path_key);

// The internet ping series: one interface's (empty when it has none) and
// all interfaces' that have samples; an empty hook has none.
struct LagHooks {
  std::function<std::vector<float>(std::string_view iface)> iface_pings;
  std::function<std::vector<std::vector<float>>()> all_pings;
};

class LagContext {
 public:
  LagContext(WatchedRoutes& routes, LagHooks hooks) : routes_(routes), hooks_(std::move(hooks)) {}

  GlobalLatencySnapshot GlobalSnapshot();
  bool userSideLagLikely(int32_t score, int samples, std::string_view iface, float avg, float jitter, float loss);
  // The route's user-side flag from its paths' recent probes.
  void refreshLagContext(const std::string& key);

 private:
  WatchedRoutes& routes_;
  LagHooks hooks_;
};

}  // namespace velkor::coordinator::observer
