// The keys of the relay route store: one per relay, IP family and transport
// (relay id + "-ipv4-"/"-ipv6-" + "udp"/"tcp"), the path keys of the paths
// inside (hop addresses joined with "->"), and the usable-path test. Every
// reader and writer of the relay route store forms its keys here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/metadata/addr.h"
#include "data/fwd.h"

namespace velkor::coordinator {

template <class T>
using RefOf = std::shared_ptr<const T>;

// The text before the first "->"; the whole key without one.
std::string firstHopFromPathKey(std::string_view path_key);
// Its ipv6 is set and contains ":".
bool relayHasIPv6(const data::Node* node);
// Exists, loss below 100 and an average above 0.
bool usablePath(const data::NodeRoute* path);
bool hasUsablePath(const data::RelayRoute* route);
// The key without the first of "-ipv4-udp", "-ipv4-tcp", "-ipv6-udp",
// "-ipv6-tcp" that ends it; unchanged when none does.
std::string relayIDOfRouteKey(std::string_view key);
// The relay of a stored record: its tag when set, else from the key.
std::string relayOfStoredRoute(std::string_view key, const data::RelayRoute* route);

// What the store key choice reads of the coordinator's stores.
struct RelayKeyLookups {
  std::function<RefOf<data::RelayRoute>(std::string_view key)> relay_route;
  std::function<RefOf<data::Node>(std::string_view id)> node;
};

// The relay route key of a destination: IPv4 for names and IPv4 (also
// mapped) addresses; for IPv6 the IPv6 key while its entry has a usable
// path, else the IPv4 key when the relay has an IPv6 address, else the IPv6
// key (with no usable path, so no route for the destination).
std::string relayRouteStoreTag(std::string_view relay_id, const common::metadata::Socksaddr& destination,
                               std::string_view network, const RelayKeyLookups& lookups);

}  // namespace velkor::coordinator
