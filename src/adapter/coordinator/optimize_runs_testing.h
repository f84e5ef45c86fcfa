// A OptimizeRuns that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/optimize_runs.h"

namespace velkor::adapter::testing {

// Gives each optimisation call a fixed answer and keeps no state, so what goes in through
// SetOptimize does not come back from GetOptimize, which returns a null Ref. Contexts and requests
// are ignored, and no run is started. The progress callback given to Optimize is dropped without
// being called, so a test that waits for progress would wait forever.
class NoopOptimizeRuns : public OptimizeRuns {
 public:
  void StartOptimizing(bool) override {}
  Ref<data::Optimize> GetOptimize() override { return {}; }
  Ref<data::Optimize> GetProgress() override { return {}; }
  void SetOptimize(Ref<data::Optimize>) override {}
  RelayRouteMap Optimize(const runtime::Context&, Ref<data::OptimizeRequest>, OptimizeProgressFunc) override {
    return {};
  }
  RelayRouteMap OptimizeBySelection(data::OptimizeSelection, data::OptimizeProtocol, data::OptimizeIPVersion,
                                    data::OptimizeAccuracy, std::vector<std::string>) override {
    return {};
  }
  Result<RelayRouteMap> OptimizeSpecificNode(std::string_view) override { return RelayRouteMap{}; }
  Ref<data::NodeRoute> OptimizeRoute(const runtime::Context&, Ref<data::OptimizeRequest>, Ref<data::Node>) override {
    return {};
  }
  // The routes passed in are not handed back: a list of three gives a list of none.
  RefList<data::NodeRoute> ProbeNodeRoutes(RefList<data::NodeRoute>, std::string_view) override { return {}; }
  // The row is value-initialised, so its figures are those PathPingRow starts with, not a
  // measurement.
  Result<PathPingRow> ProbePath(std::string_view, std::string_view, std::string_view) override { return PathPingRow{}; }
  Result<std::vector<PathPingRow>> ListPathPings(bool) override { return std::vector<PathPingRow>{}; }
  std::map<std::string, float> SnapshotIfaceEntryRTTs() override { return {}; }
  std::map<std::string, float> RelayProbePings() override { return {}; }
};

}  // namespace velkor::adapter::testing
