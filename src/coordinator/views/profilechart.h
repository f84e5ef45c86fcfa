// The live chart of each profile the front end shows: latency lines, relay
// traffic, the route diagram and the link quality, pushed as "profile-chart"
// by the chart loop (500 ms for "1m", every second tick for longer ranges).
// A snapshot loads the stores first and then holds the chart store's mutex
// to its end, diagram build included; probes run without it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/charts.h"
#include "coordinator/charts/store.h"
#include "coordinator/views/hooks.h"
#include "runtime/context.h"

namespace velkor::coordinator::views {

inline constexpr runtime::Duration kChartTick = std::chrono::milliseconds(500);
inline constexpr int64_t kDiagramEvery = 1'000;  // ms between diagram builds
inline constexpr int64_t kChartStale = 5'500;    // ms: older series end the chart at now
inline constexpr int64_t kTrafficFresh = 3'000;  // ms

class ProfileCharts {
 public:
  ProfileCharts(ViewHooks hooks, std::shared_ptr<charts::RouteChartStore> store);

  std::optional<adapter::ProfileChart> WatchProfileChart(std::string_view profile_id, std::string_view range,
                                                         std::string_view iface, std::string_view connection_id);
  void ProbeProfileRoutes(std::string_view profile_id, std::string_view iface);

  // The chart loop: one tick every 500 ms until ctx ends.
  void Run(const runtime::Context& ctx);
  // One tick of the loop at now (Unix ms); odd ticks sample traffic and
  // prune the store.
  void Tick(int64_t now);
  void EmitProfileCharts(int64_t now);
  std::optional<adapter::ProfileChart> Snapshot(const std::string& profile_id, int64_t now);
  int RouteCap(const std::string& profile_id);

  // A connection's live relay legs (reported at most 15 s before now) as
  // diagram routes: main legs first, then by interface and network.
  std::vector<adapter::ConnectionLeg> ConnectionLegs(std::string_view profile_id, const common::uuid::UUID& conn,
                                                     int64_t now);

  int64_t NowMs() const;
  charts::RouteChartStore& Store() { return *store_; }
  const ViewHooks& Hooks() const { return hooks_; }

 private:
  ViewHooks hooks_;
  std::shared_ptr<charts::RouteChartStore> store_;
  uint8_t counter_ = 0;  // the loop's own
};

std::shared_ptr<adapter::TransportWarning> TransportWarning(const ViewHooks& hooks, const data::ProfileState* state,
                                                            const std::vector<charts::TaggedLeg>& legs);

}  // namespace velkor::coordinator::views
