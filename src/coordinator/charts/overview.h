// The overview page's statistics: internet latency per interface, traffic
// per interface and in sum, the range each open page wants, and the
// OverviewChart payload. One mutex guards it; the score function is called
// with it held and must not call back into the overview.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/charts.h"
#include "adapter/views.h"
#include "coordinator/charts/rings.h"

namespace velkor::coordinator::charts {

// (average truncated, minimum, maximum, jitter, loss) -> 0..100.
using ScoreFunc = std::function<int32_t(int32_t avg, int32_t min, int32_t max, float jitter, float loss)>;

class OverviewStats {
 public:
  OverviewStats() = default;

  void AddLatency(std::string_view key, int64_t t, float value);
  void ResetLatency();
  void AddTraffic(const std::vector<adapter::InterfaceNetworkTraffic>& list, int64_t t);
  // The range index of the key, or -1 (the watcher is then removed).
  int SetActive(std::string_view watcher, std::string_view range_key);
  // Distinct ranges to emit now: "1m" on every call, the others every second.
  std::vector<int> Due();
  adapter::OverviewChart Snapshot(int range, int64_t now, const ScoreFunc& score);

  // Readers of single interfaces (the network monitor) run fn under the mutex
  // with the set, or nullptr when the interface has none.
  void WithLatency(std::string_view key, const std::function<void(const OverviewLatency*)>& fn);
  void WithTraffic(std::string_view iface, const std::function<void(const OverviewTraffic*)>& fn);

 private:
  adapter::OverviewQuality QualityLocked(int64_t latency_end, int64_t now, const ScoreFunc& score);
  adapter::OverviewLatencyChart LatencyChartLocked(int range, int64_t end);

  std::mutex mu_;
  std::map<std::string, OverviewLatency, std::less<>> latency_;
  std::map<std::string, OverviewTraffic> traffic_;
  OverviewTraffic total_;
  int64_t download_ = 0;
  int64_t upload_ = 0;
  int64_t trafficAt_ = 0;
  int64_t latencyAt_ = 0;
  std::map<std::string, int, std::less<>> watchers_;
  uint32_t ticks_ = 0;
};

}  // namespace velkor::coordinator::charts
