// What a watched route's live round probes: the tunnel's live legs of the
// route first (with the other transport of unified legs as alternates),
// then, on every other interface a connection's profile may use, the legs
// the profile would open there. Each entry address is probed once per
// interface and network; a leg the tunnel measured within 3 s is left out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/views.h"
#include "coordinator/charts/store.h"
#include "coordinator/observer/pool.h"
#include "data/fwd.h"

namespace velkor::coordinator::observer {

using StatePtr = std::shared_ptr<const data::ProfileState>;
using ProfilePtr = std::shared_ptr<const data::Profile>;

// One live connection of a route: its relay route after the domestic
// route policy, its profile state and profile.
struct TargetConn {
  std::shared_ptr<const data::RelayRoute> route;
  StatePtr state;
  ProfilePtr profile;
};

struct TargetHooks {
  // Without a coordinator the planned legs fall back to the state alone and
  // probes go out unbound.
  bool coordinator = true;
  std::function<std::vector<charts::RelayTagLeg>(const std::string& route_key)> live_legs;
  std::function<bool(const std::string& route_key, std::string_view iface, std::string_view network,
                     std::string_view path_key, int64_t now_ms)>
      leg_fresh;
  std::function<int64_t()> now_ms;
  std::function<RoutePtr(std::string_view node_id, std::string_view path_key)> node_route_by_path_key;
  std::function<std::vector<TargetConn>(const std::string& route_key)> route_connections;
  std::function<std::vector<std::string>(std::string_view node_id)> path_keys_for_relay_node;
  std::function<bool(std::string_view iface)> iface_warming;
  std::function<std::vector<adapter::RouteTransportLeg>(const StatePtr& state, std::string_view iface,
                                                        const std::vector<std::string>& path_keys)>
      unified_legs;
  std::function<std::vector<adapter::RouteTransportLeg>(uint32_t n, const std::vector<std::string>& path_keys)>
      cold_start_legs;
  std::function<uint32_t(const StatePtr& state, std::string_view iface)> effective_tcp;
  std::function<uint32_t(const StatePtr& state, std::string_view iface)> effective_udp;
  std::function<std::vector<std::string>(const ProfilePtr& profile, const StatePtr& state)> effective_interfaces;
  std::function<std::vector<std::string>(std::vector<std::string> names)> merge_warming;
};

class TargetPlanner {
 public:
  explicit TargetPlanner(TargetHooks hooks) : hooks_(std::move(hooks)) {}

  std::vector<RouteProbeTarget> liveProbeTargetsForRelay(const std::string& route_key) const;
  std::vector<RouteProbeTarget> liveLegProbeTargets(const std::string& route_key) const;
  std::vector<RouteProbeTarget> probeTargetsForRoute(const data::RelayRoute* route, const StatePtr& state,
                                                     const ProfilePtr& profile, bool multipath) const;
  std::pair<std::vector<std::string>, std::map<std::string, RoutePtr>> relayPathPool(
      const data::RelayRoute* route) const;
  std::vector<std::string> relayProbeInterfaces(const StatePtr& state, const ProfilePtr& profile,
                                                bool multipath) const;
  // Every known path of the route's relay on every interface its
  // connections may use, over "udp" then "tcp": alternates, slots from 1000.
  std::vector<RouteProbeTarget> exploreTargets(const std::string& route_key) const;

 private:
  TargetHooks hooks_;
};

// The path of a path key's hop addresses.
RoutePtr RouteFromPathKey(std::string_view path_key);

}  // namespace velkor::coordinator::observer
