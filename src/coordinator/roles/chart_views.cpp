/*
 * Forwards each call, with its arguments unchanged and in the same order, to one of the parts held
 * in p_ and returns what that part answers. Nothing is checked or cached here, so what counts as a
 * known id or a valid range, and when an optional comes back empty, is settled by the part called.
 * The string views go on without a copy: the caller's text has to stay alive at least for the
 * length of the call.
 */
#include "coordinator/roles/chart_views.h"

#include "coordinator/directory.h"
#include "coordinator/events.h"
#include "coordinator/netmonitor.h"
#include "coordinator/trackers/conncharts.h"
#include "coordinator/views/location.h"
#include "coordinator/views/profilechart.h"

namespace velkor::coordinator::roles {

std::optional<adapter::ConnectionChart> ChartViews::GetConnectionChart(std::string_view connection_id,
                                                                       std::string_view range) {
  return p_.connections.GetConnectionChart(connection_id, range);
}

// All four arguments are string views, so a swapped pair would still compile; the order has to
// match the callee's by hand.
std::optional<adapter::ProfileChart> ChartViews::WatchProfileChart(std::string_view profile_id,
                                                                   std::string_view range, std::string_view iface,
                                                                   std::string_view conn) {
  return p_.profiles.WatchProfileChart(profile_id, range, iface, conn);
}

// Returns nothing, so a caller gets no sign from this call of whether a probe was made.
void ChartViews::ProbeProfileRoutes(std::string_view profile_id, std::string_view iface) {
  p_.profiles.ProbeProfileRoutes(profile_id, iface);
}

std::optional<adapter::OverviewChart> ChartViews::SetOverviewRange(std::string_view watch_key,
                                                                   std::string_view range) {
  return p_.monitors.SetOverviewRange(watch_key, range);
}

std::optional<adapter::NetworkMonitor> ChartViews::SetNetworkMonitorRange(std::string_view watch_key,
                                                                          std::string_view range) {
  return p_.monitors.SetNetworkMonitorRange(watch_key, range);
}

// The interface comes before the range here, while WatchProfileChart takes the range first; both
// orders compile, so copy neither blindly.
std::optional<adapter::InterfaceMonitorDetail> ChartViews::SetInterfaceMonitorRange(std::string_view watch_key,
                                                                                    std::string_view iface,
                                                                                    std::string_view range,
                                                                                    std::string_view language) {
  return p_.monitors.SetInterfaceMonitorRange(watch_key, iface, range, language);
}

std::optional<adapter::LocationMonitor> ChartViews::SetLocationMonitor(std::string_view watcher, std::string_view key,
                                                                       std::string_view range, std::string_view lang,
                                                                       bool manual) {
  return p_.locations.SetLocationMonitor(watcher, key, range, lang, manual);
}

// Gives a plain value, not an optional as the city details do, so there is no separate answer for
// a missing directory.
adapter::ServerDirectory ChartViews::GetServerDirectory(std::string_view iface, std::string_view language) {
  return p_.directory.GetServerDirectory(iface, language);
}

std::optional<adapter::ServerCityDetails> ChartViews::GetServerCityDetails(std::string_view city_key,
                                                                           std::string_view language) {
  return p_.directory.GetServerCityDetails(city_key, language);
}

void ChartViews::SetUIBackground(bool background) { p_.events.SetUIBackground(background); }

}  // namespace velkor::coordinator::roles
