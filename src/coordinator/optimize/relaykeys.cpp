/*
 * Forms the string keys of relay routes and reads the relay back out of them, and
 * relayRouteStoreTag settles the IP family for a destination by asking the caller's lookups
 * whether a stored route has a usable path.
 */
#include "coordinator/optimize/relaykeys.h"

#include "coordinator/optimize/text.h"
#include "data/records.h"

namespace velkor::coordinator {

std::string firstHopFromPathKey(std::string_view path_key) {
  auto at = path_key.find("->");
  return std::string(at == std::string_view::npos ? path_key : path_key.substr(0, at));
}

bool relayHasIPv6(const data::Node* node) {
  return node != nullptr && node->has_ipv6() && node->ipv6().find(':') != std::string::npos;
}

bool usablePath(const data::NodeRoute* path) {
  return path != nullptr && path->packet_loss() < 100 && path->avg_latency() > 0;
}

bool hasUsablePath(const data::RelayRoute* route) {
  if (route == nullptr) return false;
  for (const auto& p : route->routes())
    if (usablePath(&p)) return true;
  return false;
}

std::string relayIDOfRouteKey(std::string_view key) {
  for (std::string_view end : {"-ipv4-udp", "-ipv4-tcp", "-ipv6-udp", "-ipv6-tcp"}) {
    // The size test comes first because the subtraction would wrap on a key shorter than the
    // ending. "r1-ipv4-udp" has 11 characters, the ending 9, so "r1" is left.
    if (key.size() >= end.size() && key.substr(key.size() - end.size()) == end)
      return std::string(key.substr(0, key.size() - end.size()));
  }
  return std::string(key);
}

std::string relayOfStoredRoute(std::string_view key, const data::RelayRoute* route) {
  if (route != nullptr && !route->tag().empty()) return route->tag();
  return relayIDOfRouteKey(key);
}

std::string relayRouteStoreTag(std::string_view relay_id, const common::metadata::Socksaddr& destination,
                               std::string_view network, const RelayKeyLookups& lookups) {
  // Lowercased so that "UDP" and "udp" lead to the same key, in the form relayIDOfRouteKey can
  // strip.
  std::string net = lowerASCII(network);
  std::string v4 = std::string(relay_id) + "-ipv4-" + net;
  std::string v6 = std::string(relay_id) + "-ipv6-" + net;
  const auto& addr = destination.Addr;
  if (!destination.IsIP() || addr.Is4() || addr.Is4In6()) return v4;
  // Either lookup may be unset; its step is then skipped, and with both unset an IPv6 destination
  // gets the IPv6 key.
  if (lookups.relay_route) {
    auto stored = lookups.relay_route(v6);
    if (hasUsablePath(stored.get())) return v6;
  }
  if (lookups.node) {
    auto node = lookups.node(relay_id);
    if (relayHasIPv6(node.get())) return v4;
  }
  return v6;
}

}  // namespace velkor::coordinator
