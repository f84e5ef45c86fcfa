// The relay route store (relay route key to RelayRoute) and its reads: the
// key formed in place, the usable copy of a stored route, a route's best
// path and whether it carries a transport. The optimisation and the route
// observer write it; the relay choice reads it on every relayed connection,
// so a read takes a shared lock and forms its key without allocating.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "adapter/coordinator.h"
#include "common/metadata/addr.h"
#include "data/fwd.h"

namespace velkor::coordinator {

// A relay route key: relay id + "-ipv4-"/"-ipv6-" + the lower-case network,
// in a buffer of its own (on the heap only for very long ids).
class RelayRouteKey {
 public:
  RelayRouteKey(std::string_view relay_id, bool ipv6, std::string_view network);
  RelayRouteKey(const RelayRouteKey&) = delete;
  RelayRouteKey& operator=(const RelayRouteKey&) = delete;
  std::string_view View() const { return heap_.empty() ? std::string_view(buf_, n_) : std::string_view(heap_); }

 private:
  char buf_[96];
  size_t n_ = 0;
  std::string heap_;
};

class RelayRouteStore {
 public:
  adapter::Ref<data::RelayRoute> Load(std::string_view key) const;
  void Store(std::string key, adapter::Ref<data::RelayRoute> route);
  bool Delete(std::string_view key);
  // Stores next only while the key still holds prev (none: absent).
  bool Replace(std::string_view key, const adapter::Ref<data::RelayRoute>& prev, adapter::Ref<data::RelayRoute> next);
  adapter::RelayRouteMap Snapshot() const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, adapter::Ref<data::RelayRoute>, std::less<>> routes_;  // under mu_
};

// The stored key of a destination for a relay (the node's record, or null):
// IPv4 for names and IPv4 (also mapped) addresses; for IPv6 the IPv6 key
// while its entry has a usable path, else the IPv4 key when the relay has
// an IPv6 address, else the IPv6 key.
bool relayRouteKeyIsIPv6(const RelayRouteStore& store, std::string_view relay_id, const data::Node* node,
                         const common::metadata::Socksaddr& destination, std::string_view network);

// The stored route without its unusable paths (absent, loss of 100 or more,
// no average latency): the record itself when all are usable, a copy when
// some are, none when none is.
adapter::Ref<data::RelayRoute> usableRelayRoute(adapter::Ref<data::RelayRoute> stored);

// The best path: lowest latency (min_latency when above 0, else avg_latency
// + 0.5 truncated), then the higher score; paths without latency or with
// total loss do not count.
struct BestPath {
  int32_t latency = 0;
  int32_t score = 0;
};
std::optional<BestPath> bestPathOf(const data::RelayRoute* route);

// Some path has tcp_available for "tcp" or udp_available for "udp" (any
// letter case); nothing else is carried.
bool relayRouteCarries(const data::RelayRoute* route, std::string_view network);

}  // namespace velkor::coordinator
