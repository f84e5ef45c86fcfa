// The shell's charts and monitors: the connection charts, the profile charts
// and location monitors, the network monitor views, the server directory and
// the event bus's background mode.
#pragma once

#include <optional>
#include <string_view>

#include "adapter/coordinator/chart_provider.h"

namespace velkor::coordinator {
// Forward declarations are enough in this header because Parts holds references; the .cpp includes
// the full types before it calls into them.
class EventBus;
class NetworkMonitors;
class ServerDirectoryView;
namespace trackers {
class ConnectionCharts;
}
namespace views {
class LocationMonitors;
class ProfileCharts;
}

namespace roles {

// Has no state beyond the references in p_, so two instances built from the same parts act on the
// same underlying objects.
class ChartViews : public adapter::ChartProvider {
 public:
  // Names the constructor's arguments. As the members are references, leaving one out of the
  // braces does not compile, and brace initialisation without names follows the order of
  // declaration, so a reordering here reaches the places that build it.
  struct Parts {
    trackers::ConnectionCharts& connections;
    views::ProfileCharts& profiles;
    views::LocationMonitors& locations;
    NetworkMonitors& monitors;
    ServerDirectoryView& directory;
    EventBus& events;
  };
  // Copying parts copies the references, not the objects behind them. The objects must therefore
  // outlive this one.
  explicit ChartViews(Parts parts) : p_(parts) {}

  std::optional<adapter::ConnectionChart> GetConnectionChart(std::string_view connection_id,
                                                             std::string_view range) override;
  // The optional lets the provider answer with no chart, so a caller has to test it before
  // reading.
  std::optional<adapter::ProfileChart> WatchProfileChart(std::string_view profile_id, std::string_view range,
                                                         std::string_view iface, std::string_view conn) override;
  void ProbeProfileRoutes(std::string_view profile_id, std::string_view iface) override;
  std::optional<adapter::OverviewChart> SetOverviewRange(std::string_view watch_key, std::string_view range) override;
  std::optional<adapter::NetworkMonitor> SetNetworkMonitorRange(std::string_view watch_key,
                                                                std::string_view range) override;
  std::optional<adapter::InterfaceMonitorDetail> SetInterfaceMonitorRange(std::string_view watch_key,
                                                                          std::string_view iface,
                                                                          std::string_view range,
                                                                          std::string_view language) override;
  std::optional<adapter::LocationMonitor> SetLocationMonitor(std::string_view watcher, std::string_view key,
                                                             std::string_view range, std::string_view lang,
                                                             bool manual) override;
  adapter::ServerDirectory GetServerDirectory(std::string_view iface, std::string_view language) override;
  std::optional<adapter::ServerCityDetails> GetServerCityDetails(std::string_view city_key,
                                                                 std::string_view language) override;
  void SetUIBackground(bool background) override;

 private:
  // Reference members cannot be bound again, which also leaves this class without assignment: the
  // parts stay the same for its whole life.
  Parts p_;
};

}  // namespace roles
}  // namespace velkor::coordinator
