// The connection views drawn from the route chart store: one connection's
// traffic (sampled once a second into the store's per-connection table) and
// latency chart, and its relay legs. The table work runs under the store's
// mutex; the walk over the live trackers happens before it is taken.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "adapter/charts.h"
#include "adapter/views.h"
#include "coordinator/charts/store.h"
#include "coordinator/trackers/registry.h"

namespace velkor::coordinator::trackers {

inline constexpr size_t kConnTrafficEntries = 64;
inline constexpr int64_t kConnTrafficUnseen = 60'000;  // ms

// One connection's entry of the traffic table.
struct ConnTraffic {
  std::unique_ptr<charts::OverviewTraffic> ring;  // made when its counters first change
  int64_t lastUp = 0;
  int64_t lastDown = 0;
  int64_t lastAt = 0;  // Unix ms
  int64_t seenAt = 0;  // Unix ms
  std::string profileID;
  UUID connID;
};

class ConnectionCharts {
 public:
  // store may be null: no charts and no legs then.
  ConnectionCharts(std::shared_ptr<Registry> registry, std::shared_ptr<charts::RouteChartStore> store);

  // Once a second from the chart loop; now in Unix ms.
  void SampleConnTraffic(int64_t now);
  std::optional<adapter::ConnectionChart> GetConnectionChart(std::string_view id, std::string_view range);
  std::optional<adapter::ConnectionDetails> GetConnectionDetails(std::string_view id);

  // Under the store's mutex (tests look at it).
  size_t EntriesLocked() const { return table_.size(); }
  std::mutex* StoreMutex() { return store_ ? &store_->mu : nullptr; }

 private:
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<charts::RouteChartStore> store_;
  std::map<UUID, ConnTraffic> table_;  // under store_->mu
};

}  // namespace velkor::coordinator::trackers
