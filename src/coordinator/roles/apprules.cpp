/*
 * Passes rule lists and watch calls on to the two objects the constructor was given and keeps no
 * copy, so both must outlive this one.
 */
#include "coordinator/roles/apprules.h"

#include <utility>

#include "coordinator/dedicatedtunnels.h"
#include "coordinator/trackers/apptraffic.h"

namespace velkor::coordinator {

void AppRules::SetAppLimits(std::vector<adapter::AppLimitRule> rules) { view_.SetAppLimits(rules); }

void AppRules::SetAppRoutes(std::vector<adapter::AppRouteRule> rules) { view_.SetAppRoutes(rules); }

// Moves the list on, as this by-value copy has no use after the call.
void AppRules::SetAppTunnels(std::vector<adapter::AppTunnelRule> rules) { tunnels_.SetAppTunnels(std::move(rules)); }

std::optional<adapter::AppTrafficSnapshot> AppRules::SetAppTrafficWatch(std::string_view watch_key, bool on) {
  return view_.SetAppTrafficWatch(watch_key, on);
}

std::vector<adapter::TrafficConnection> AppRules::SetAllTrafficWatch(std::string_view watch_key, bool on) {
  return view_.SetAllTrafficWatch(watch_key, on);
}

}  // namespace velkor::coordinator
