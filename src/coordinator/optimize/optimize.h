// Helpers of the optimisation run's node route store.
#pragma once

#include <string>
#include <string_view>

namespace velkor::coordinator {

// A node route store key back to its node id: only a final "-ipv4" or
// "-ipv6" is removed.
std::string stripNodeRouteVersionSuffix(std::string_view key);

}  // namespace velkor::coordinator
