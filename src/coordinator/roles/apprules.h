// The apps page's rules and watches: limits, routes and the watches go to
// the traffic view, the tunnel rules to the dedicated tunnels.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "adapter/coordinator/app_traffic_rules.h"

namespace velkor::coordinator {

class DedicatedTunnels;
namespace trackers {
class AppTrafficView;
}

class AppRules : public adapter::AppTrafficRules {
 public:
  AppRules(trackers::AppTrafficView& view, DedicatedTunnels& tunnels) : view_(view), tunnels_(tunnels) {}

  void SetAppLimits(std::vector<adapter::AppLimitRule> rules) override;
  void SetAppRoutes(std::vector<adapter::AppRouteRule> rules) override;
  void SetAppTunnels(std::vector<adapter::AppTunnelRule> rules) override;
  std::optional<adapter::AppTrafficSnapshot> SetAppTrafficWatch(std::string_view watch_key, bool on) override;
  std::vector<adapter::TrafficConnection> SetAllTrafficWatch(std::string_view watch_key, bool on) override;

 private:
  trackers::AppTrafficView& view_;
  DedicatedTunnels& tunnels_;
};

}  // namespace velkor::coordinator
