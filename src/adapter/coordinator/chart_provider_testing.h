// A ChartProvider that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/chart_provider.h"

namespace velkor::adapter::testing {

// Watches leave no trace here: a key set by one call is forgotten at once, and the same key may be
// passed again with any range. A test that needs one real answer can derive from this class and
// override that method alone.
class NoopChartProvider : public ChartProvider {
 public:
  // The empty braces make a nullopt, not an optional that holds a default chart, so has_value() is
  // false and the caller takes its path for missing data.
  std::optional<ConnectionChart> GetConnectionChart(std::string_view, std::string_view) override { return {}; }
  std::optional<ProfileChart> WatchProfileChart(std::string_view, std::string_view, std::string_view,
                                                std::string_view) override {
    return {};
  }
  void ProbeProfileRoutes(std::string_view, std::string_view) override {}
  std::optional<OverviewChart> SetOverviewRange(std::string_view, std::string_view) override { return {}; }
  std::optional<adapter::NetworkMonitor> SetNetworkMonitorRange(std::string_view, std::string_view) override {
    return {};
  }
  std::optional<InterfaceMonitorDetail> SetInterfaceMonitorRange(std::string_view, std::string_view, std::string_view,
                                                                 std::string_view) override {
    return {};
  }
  std::optional<LocationMonitor> SetLocationMonitor(std::string_view, std::string_view, std::string_view,
                                                    std::string_view, bool) override {
    return {};
  }
  // No optional here, so the braces build a value-initialised ServerDirectory, which the caller
  // can read without a check.
  ServerDirectory GetServerDirectory(std::string_view, std::string_view) override { return {}; }
  std::optional<ServerCityDetails> GetServerCityDetails(std::string_view, std::string_view) override { return {}; }
  void SetUIBackground(bool) override {}
};

}  // namespace velkor::adapter::testing
