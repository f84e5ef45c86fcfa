// The per-program rules of the shell's apps page (limits, routes, tunnels)
// and its watches of the programs' traffic.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "adapter/views.h"

namespace velkor::adapter {

class AppTrafficRules {
 public:
  virtual ~AppTrafficRules() = default;
  virtual void SetAppLimits(std::vector<AppLimitRule> rules) = 0;
  virtual void SetAppRoutes(std::vector<AppRouteRule> rules) = 0;
  virtual void SetAppTunnels(std::vector<AppTunnelRule> rules) = 0;
  virtual std::optional<AppTrafficSnapshot> SetAppTrafficWatch(std::string_view watch_key, bool on) = 0;
  virtual std::vector<TrafficConnection> SetAllTrafficWatch(std::string_view watch_key, bool on) = 0;
};

}  // namespace velkor::adapter
