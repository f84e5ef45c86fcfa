// What the route observer reports: the monitoring status of every watched
// route, the "route-probe" events and the latest probes per route, and the
// snapshot of every probed slot that the legs, the repairs and the charts
// read (explorations included while fresh).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/charts.h"
#include "coordinator/observer/watched.h"
#include "coordinator/optimize/probed.h"
#include "data/fwd.h"
#include "runtime/clock.h"

namespace velkor::coordinator::observer {

inline constexpr runtime::Duration kExploreFresh = std::chrono::seconds(30);

// The live metrics of a route's paths for the status.
struct RouteMetrics {
  float avg = 0;
  int32_t min = 0;
  int32_t max = 0;
  float loss = 0;
  float jitter = 0;
  int32_t score = 0;
};

// What the reports reach of the rest of the coordinator; an empty hook
// answers empty.
struct ReportHooks {
  std::function<std::shared_ptr<const data::Node>(std::string_view id)> node;
  std::function<std::vector<std::shared_ptr<const data::Node>>()> nodes;
  std::function<RouteMetrics(const std::string& route_key, const data::RelayRoute& route)> route_metrics;
  std::function<void(std::string_view name, std::any value)> emit;
};

class RouteReports {
 public:
  RouteReports(runtime::Clock& clock, WatchedRoutes& routes, ReportHooks hooks);

  adapter::RouteMonitoringStatus GetMonitoringData();
  void emitRouteProbe(const std::string& key, const std::vector<ProbedRouteSlot>& slots);
  std::vector<adapter::RouteProbeEvent> LatestRouteProbes();
  std::vector<ProbedRouteSlot> latestProbedSlots(const std::string& key);
  std::vector<ProbedRouteSlot> collectProbedSlots();
  std::shared_ptr<ProbedSnapshot> ProbedSlotsSnapshot();
  ProbedSnapshotCache& Slots() { return slots_; }

 private:
  std::shared_ptr<const data::Node> ResolveNode(const std::string& key, const RelayRoutePtr& route);

  runtime::Clock& clock_;
  WatchedRoutes& routes_;
  ReportHooks hooks_;
  ProbedSnapshotCache slots_;
};

}  // namespace velkor::coordinator::observer
