// Path helpers of the route observer that the optimisation uses first: the
// path key of a node route and the addresses of its hops.
#pragma once

#include <string>
#include <vector>

#include "common/netip/addr.h"
#include "data/fwd.h"

namespace velkor::coordinator {

// The hops' ip in order joined with "->"; empty for none or no hops.
std::string nodeRoutePathKey(const data::NodeRoute* route);
// The hops' addresses in hop order; empty and unparsable ones skipped.
std::vector<common::netip::Addr> routeChainIPs(const data::NodeRoute* route);

}  // namespace velkor::coordinator
