// Charts, monitors and the server directory, as the shell's pages watch them.
#pragma once

#include <optional>
#include <string_view>

#include "adapter/charts.h"

namespace velkor::adapter {

// The text arguments are views that borrow the caller's memory: an implementation that keeps a
// key, a range or a language past the call must copy it into a string of its own.
class ChartProvider {
 public:
  // Virtual, so that deleting an implementation through a ChartProvider pointer runs its own
  // destructor.
  virtual ~ChartProvider() = default;
  // Nullopt means there is no chart at all, which a caller must check before it reads the value.
  virtual std::optional<ConnectionChart> GetConnectionChart(std::string_view connection_id, std::string_view range) = 0;
  virtual std::optional<ProfileChart> WatchProfileChart(std::string_view profile_id, std::string_view range,
                                                        std::string_view iface, std::string_view diagram_key) = 0;
  // Gives no result and no error, so the caller can't learn from this call how the probe went.
  virtual void ProbeProfileRoutes(std::string_view profile_id, std::string_view iface) = 0;
  virtual std::optional<OverviewChart> SetOverviewRange(std::string_view watch_key, std::string_view range) = 0;
  virtual std::optional<adapter::NetworkMonitor> SetNetworkMonitorRange(std::string_view watch_key,
                                                                        std::string_view range) = 0;
  virtual std::optional<InterfaceMonitorDetail> SetInterfaceMonitorRange(std::string_view watch_key,
                                                                         std::string_view iface, std::string_view range,
                                                                         std::string_view language) = 0;
  virtual std::optional<LocationMonitor> SetLocationMonitor(std::string_view watch_key, std::string_view location_key,
                                                            std::string_view range, std::string_view language,
                                                            bool manual) = 0;
  // Returned by value and not as an optional, unlike the city details: missing data can only show
  // as an empty directory.
  virtual ServerDirectory GetServerDirectory(std::string_view iface, std::string_view language) = 0;
  virtual std::optional<ServerCityDetails> GetServerCityDetails(std::string_view city_key,
                                                                std::string_view language) = 0;
  virtual void SetUIBackground(bool background) = 0;
};

}  // namespace velkor::adapter
