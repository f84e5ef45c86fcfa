/*
 * Builds the keys relay routes are stored under, keeps the routes in a map behind a reader-writer
 * lock, and picks usable paths out of them. Readers get shared pointers and go on using them after
 * the lock is released, so a stored route is replaced and not edited in place. A writer that works
 * from an earlier read goes through Replace, which refuses when the entry has changed since. The
 * helpers at the end work on a single route and take no lock, apart from the key choice, which
 * loads from the store.
 */
#include "coordinator/relayroutes.h"

#include <cstdint>
#include <cstring>

#include "coordinator/optimize/relaykeys.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace {

// Changes ASCII letters only and ignores the locale, so keys come out the same on every machine.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// avg + 0.5 truncated, inside the int32 range (NaN gives 0).
int32_t RoundedLatency(float avg) {
  // 20.4 becomes 20.9 and gives 20, while 20.5 becomes 21 and gives 21.
  float v = avg + 0.5f;
  // Written as a negation so that NaN, which fails every comparison, lands here too. The range has
  // to be checked before the cast, which is undefined for values an int32 can't hold.
  if (!(v > -2147483648.0f)) return v != v ? 0 : INT32_MIN;
  if (v >= 2147483647.0f) return INT32_MAX;
  return static_cast<int32_t>(v);
}

bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (Lower(s[i]) != lower[i]) return false;
  return true;
}

}  // namespace

// Relay r1 with IPv4 and "UDP" gives r1-ipv4-udp, 2 + 6 + 3 = 11 characters. Only the network is
// lowercased; the relay id is kept as given, so its case matters. A key that fits stays in the
// inline buffer, and a longer one goes to the heap.
RelayRouteKey::RelayRouteKey(std::string_view relay_id, bool ipv6, std::string_view network) {
  const std::string_view family = ipv6 ? "-ipv6-" : "-ipv4-";
  const size_t n = relay_id.size() + family.size() + network.size();
  char* out = buf_;
  if (n > sizeof buf_) {
    heap_.resize(n);
    out = heap_.data();
  }
  std::memcpy(out, relay_id.data(), relay_id.size());
  std::memcpy(out + relay_id.size(), family.data(), family.size());
  char* net = out + relay_id.size() + family.size();
  for (size_t i = 0; i < network.size(); ++i) net[i] = Lower(network[i]);
  n_ = n;
}

adapter::Ref<data::RelayRoute> RelayRouteStore::Load(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = routes_.find(key);
  return it == routes_.end() ? nullptr : it->second;
}

void RelayRouteStore::Store(std::string key, adapter::Ref<data::RelayRoute> route) {
  std::unique_lock lock(mu_);
  routes_[std::move(key)] = std::move(route);
}

bool RelayRouteStore::Delete(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = routes_.find(key);
  if (it == routes_.end()) return false;
  routes_.erase(it);
  return true;
}

// Compares pointers, not contents: an equal route in another object doesn't match. A null prev
// means the key is expected to be absent, and then next is inserted. Check and write share one
// exclusive lock, so no other writer can slip in between.
bool RelayRouteStore::Replace(std::string_view key, const adapter::Ref<data::RelayRoute>& prev,
                              adapter::Ref<data::RelayRoute> next) {
  std::unique_lock lock(mu_);
  auto it = routes_.find(key);
  if ((it == routes_.end() ? nullptr : it->second) != prev) return false;
  if (it == routes_.end()) {
    routes_.emplace(std::string(key), std::move(next));
  } else {
    it->second = std::move(next);
  }
  return true;
}

adapter::RelayRouteMap RelayRouteStore::Snapshot() const {
  std::shared_lock lock(mu_);
  // Copies the map but shares the routes, so later stores and deletes don't show in the result.
  return adapter::RelayRouteMap(routes_.begin(), routes_.end());
}

size_t RelayRouteStore::Size() const {
  std::shared_lock lock(mu_);
  return routes_.size();
}

bool relayRouteKeyIsIPv6(const RelayRouteStore& store, std::string_view relay_id, const data::Node* node,
                         const common::metadata::Socksaddr& destination, std::string_view network) {
  const auto& addr = destination.Addr;
  // An IPv4 address wrapped in IPv6 counts as IPv4 here, and so does a destination that is not an
  // IP address.
  if (!destination.IsIP() || addr.Is4() || addr.Is4In6()) return false;
  RelayRouteKey v6(relay_id, true, network);
  if (hasUsablePath(store.Load(v6.View()).get())) return true;
  return !relayHasIPv6(node);
}

// Gives null when no path is usable and the stored object itself when all are. Otherwise it builds
// a new route with the tag, the address and the usable paths, because the stored one is shared
// with other readers and must not be trimmed.
adapter::Ref<data::RelayRoute> usableRelayRoute(adapter::Ref<data::RelayRoute> stored) {
  if (!stored) return nullptr;
  int kept = 0;
  for (const auto& p : stored->routes())
    if (usablePath(&p)) ++kept;
  if (kept == 0) return nullptr;
  if (kept == stored->routes_size()) return stored;
  auto copy = std::make_shared<data::RelayRoute>();
  copy->set_tag(stored->tag());
  copy->set_addr(stored->addr());
  for (const auto& p : stored->routes())
    if (usablePath(&p)) *copy->add_routes() = p;
  return copy;
}

// The lowest latency wins, and the higher score breaks a tie. The minimum is used when it is above
// zero, else the rounded average: a minimum of 0 with an average of 20.6 counts as 21. Paths with
// full loss or no positive latency are skipped, and if none is left the result is empty.
std::optional<BestPath> bestPathOf(const data::RelayRoute* route) {
  if (route == nullptr) return std::nullopt;
  std::optional<BestPath> best;
  for (const auto& p : route->routes()) {
    if (p.packet_loss() >= 100) continue;
    int32_t latency = p.min_latency() > 0 ? p.min_latency() : RoundedLatency(p.avg_latency());
    if (latency <= 0) continue;
    if (!best || latency < best->latency || (latency == best->latency && p.score() > best->score))
      best = BestPath{latency, p.score()};
  }
  return best;
}

// The network name is matched without regard to case, and anything but tcp or udp is carried by no
// route.
bool relayRouteCarries(const data::RelayRoute* route, std::string_view network) {
  if (route == nullptr) return false;
  const bool tcp = EqualsLower(network, "tcp"), udp = EqualsLower(network, "udp");
  if (!tcp && !udp) return false;
  for (const auto& p : route->routes())
    if ((tcp && p.tcp_available()) || (udp && p.udp_available())) return true;
  return false;
}

}  // namespace velkor::coordinator
