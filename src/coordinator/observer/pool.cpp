/*
 * Keeps probe clients in a sorted map under mu_, keyed by text that starts with the route key and
 * a bar. get looks a key up, makes a client through the hooks on a miss, then looks again before
 * storing, since the lock is dropped in between. The closing methods share one pattern: take
 * entries out of the map under the lock, release it, then run their close functions.
 */
#include "coordinator/observer/pool.h"

#include "coordinator/optimize/paths.h"

namespace velkor::coordinator::observer {

namespace {

// The key with its "#lane" suffix cut.
std::string_view WithoutLane(std::string_view key) {
  size_t at = key.rfind("#lane");
  return at == std::string_view::npos ? key : key.substr(0, at);
}

// The bar check keeps r1 from matching keys of r10, where the character after "r1" is "0".
bool HasRoutePrefix(std::string_view key, std::string_view route_key) {
  return key.size() > route_key.size() && key.compare(0, route_key.size(), route_key) == 0 &&
         key[route_key.size()] == '|';
}

}  // namespace

std::string probePoolKey(std::string_view route_key, std::string_view network, std::string_view iface,
                         std::string_view addr, std::string_view path_key) {
  std::string k;
  // The 4 is for the four bars; the lane suffix that get may add is not counted.
  k.reserve(route_key.size() + network.size() + iface.size() + addr.size() + path_key.size() + 4);
  k.append(route_key).append("|").append(network).append("|").append(iface).append("|").append(addr);
  k.append("|").append(path_key);
  return k;
}

// Returns false and leaves both outputs untouched when the route yields no address. An IPv4-mapped
// IPv6 address counts as IPv4.
bool EntryAddress(const RoutePtr& route, std::string* addr, bool* ipv6) {
  auto ips = routeChainIPs(route.get());
  if (ips.empty()) return false;
  *addr = ips.front().String();
  *ipv6 = !(ips.front().Is4() || ips.front().Is4In6());
  return true;
}

// clock_ is bound from hooks_, so hooks_ must stay declared before it; a clock passed in must
// outlive the pool.
RouteProbePool::RouteProbePool(PoolHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

RouteProbePool::~RouteProbePool() { closeAll(); }

void RouteProbePool::CloseEntries(std::vector<Entry>& entries) {
  for (auto& e : entries) {
    if (e.close) e.close();
  }
}

PingerRef RouteProbePool::get(std::string_view route_key, std::string_view addr, bool ipv6,
                              const RouteProbeTarget& target) {
  std::string key = probePoolKey(route_key, target.network, target.iface, addr, target.pathKey);
  if (target.lane >= 1) key += "#lane" + std::to_string(target.lane);
  std::optional<common::control::Interface> iface;
  bool ok = true;
  if (!target.iface.empty()) {
    iface = hooks_.find_interface ? hooks_.find_interface(target.iface, ipv6) : std::nullopt;
    ok = iface.has_value();
  }
  // Index 0 means unbound but also results from a failed lookup, which is why ok is tested beside
  // it below.
  int bind = iface ? iface->Index : 0;
  std::vector<Entry> stale;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      // A pooled client belongs to an interface index, not just a name: when the index goes from 2
      // to 7, the stored entry no longer fits and is replaced.
      if (ok && it->second.bindIndex == bind) {
        it->second.lastUsed = clock_.Now();
        return it->second.ping;
      }
      stale.push_back(std::move(it->second));
      entries_.erase(it);
    }
  }
  CloseEntries(stale);
  // stale is filled again further down, so without this the first entry would be closed twice.
  stale.clear();
  if (!ok || !hooks_.new_pinger) return nullptr;
  auto [ping, close] = hooks_.new_pinger(iface ? &*iface : nullptr, target);
  if (!ping) return nullptr;
  PingerRef out;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.bindIndex == bind) {
      // Another caller made the same client meanwhile: use theirs.
      it->second.lastUsed = clock_.Now();
      out = it->second.ping;
    } else {
      // An entry stored meanwhile for another index gives way to this caller's client.
      if (it != entries_.end()) {
        stale.push_back(std::move(it->second));
        entries_.erase(it);
      }
      entries_.emplace(key, Entry{ping, close, clock_.Now(), bind});
      out = ping;
      // The map now holds the close function; clearing this copy means only a client that was not
      // stored gets closed below.
      close = nullptr;
    }
  }
  if (close) close();
  CloseEntries(stale);
  return out;
}

void RouteProbePool::prune(std::string_view route_key, const std::set<std::string, std::less<>>& keep) {
  std::vector<Entry> gone;
  {
    std::lock_guard lock(mu_);
    // Keys are sorted: the route's entries are one run from "route|".
    std::string prefix = std::string(route_key) + "|";
    for (auto it = entries_.lower_bound(prefix); it != entries_.end() && HasRoutePrefix(it->first, route_key);) {
      // keep holds keys without a lane, so one kept key spares that path's clients on all lanes.
      if (!keep.count(WithoutLane(it->first))) {
        gone.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  CloseEntries(gone);
}

void RouteProbePool::closeRoute(std::string_view route_key) {
  std::vector<Entry> gone;
  {
    std::lock_guard lock(mu_);
    std::string prefix = std::string(route_key) + "|";
    for (auto it = entries_.lower_bound(prefix); it != entries_.end() && HasRoutePrefix(it->first, route_key);) {
      gone.push_back(std::move(it->second));
      it = entries_.erase(it);
    }
  }
  CloseEntries(gone);
}

void RouteProbePool::closeAll() {
  std::map<std::string, Entry, std::less<>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(entries_);
  }
  for (auto& [k, e] : all) {
    if (e.close) e.close();
  }
}

void RouteProbePool::closeWhere(const std::function<bool(std::string_view route_key)>& pred) {
  if (!pred) return;
  std::vector<Entry> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      size_t bar = it->first.find('|');
      // pred runs with mu_ held, so it must not call back into the pool.
      if (bar != std::string::npos && pred(std::string_view(it->first).substr(0, bar))) {
        gone.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  CloseEntries(gone);
}

std::vector<std::string> RouteProbePool::Keys() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, e] : entries_) out.push_back(k);
  return out;
}

}  // namespace velkor::coordinator::observer
