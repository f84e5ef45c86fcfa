/*
 * Walks a node route's hops in order, to build a comparable key or a list of addresses.
 */
#include "coordinator/optimize/paths.h"

#include "data/records.h"

namespace velkor::coordinator {

std::string nodeRoutePathKey(const data::NodeRoute* route) {
  std::string key;
  if (route == nullptr) return key;
  for (int i = 0; i < route->hops_size(); i++) {
    // A hop without an ip still adds its separator: "a", "" and "b" give "a->->b", while
    // routeChainIPs drops such a hop.
    if (i > 0) key += "->";
    key += route->hops(i).ip();
  }
  return key;
}

std::vector<common::netip::Addr> routeChainIPs(const data::NodeRoute* route) {
  std::vector<common::netip::Addr> out;
  if (route == nullptr) return out;
  for (const auto& hop : route->hops()) {
    if (hop.ip().empty()) continue;
    auto a = common::netip::ParseAddr(hop.ip());
    if (a.Ok()) out.push_back(*a);
  }
  return out;
}

}  // namespace velkor::coordinator
