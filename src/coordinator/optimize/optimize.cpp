/*
 * Cuts at most one version suffix, since the loop returns at its first match: "a-ipv4-ipv6"
 * becomes "a-ipv4".
 */
#include "coordinator/optimize/optimize.h"

namespace velkor::coordinator {

std::string stripNodeRouteVersionSuffix(std::string_view key) {
  for (std::string_view end : {"-ipv4", "-ipv6"}) {
    if (key.size() >= end.size() && key.substr(key.size() - end.size()) == end)
      return std::string(key.substr(0, key.size() - end.size()));
  }
  return std::string(key);
}

}  // namespace velkor::coordinator
