// The route observer's echo probe clients: one client per route, transport,
// interface, entry address, path and probe lane, reused from round to round
// and closed when the route's targets, its connections or the monitoring
// go. Clients are made and closed outside the pool's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/control/interface.h"
#include "data/fwd.h"
#include "echo/probe/probe.h"
#include "runtime/clock.h"

namespace velkor::coordinator::observer {

using RoutePtr = std::shared_ptr<const data::NodeRoute>;
using PingerRef = std::shared_ptr<echo::probe::Pinger>;
using CloseFunc = std::function<void()>;

// One path to probe over one interface and transport.
struct RouteProbeTarget {
  bool alt = false;
  std::string pathKey;
  RoutePtr route;  // may be absent
  int64_t slot = 0;
  std::string network;  // "udp" or "tcp"
  std::string iface;    // empty: unbound
  int lane = 0;         // 0..7
};

// route|network|iface|addr|path, then "#lane" and the lane from lane 1 on.
std::string probePoolKey(std::string_view route_key, std::string_view network, std::string_view iface,
                         std::string_view addr, std::string_view path_key);

// A pinger and its close function for a target; replaces the real clients
// when set (tests, the benchmark).
using PingerHook = std::function<std::pair<PingerRef, CloseFunc>(const RouteProbeTarget& target)>;

struct PoolHooks {
  runtime::Clock* clock = nullptr;  // the system clock when null
  // The available interface of the family with this name; ok false when the
  // name is not among them. Empty hook: no interface is available.
  std::function<std::optional<common::control::Interface>(std::string_view name, bool ipv6)> find_interface;
  // A new client bound to the interface (unbound for none).
  std::function<std::pair<PingerRef, CloseFunc>(const common::control::Interface* iface,
                                                const RouteProbeTarget& target)>
      new_pinger;
};

class RouteProbePool {
 public:
  explicit RouteProbePool(PoolHooks hooks);
  ~RouteProbePool();
  RouteProbePool(const RouteProbePool&) = delete;
  RouteProbePool& operator=(const RouteProbePool&) = delete;

  // The client for the target, made on first use; none when its interface
  // is not available for the address family.
  PingerRef get(std::string_view route_key, std::string_view addr, bool ipv6, const RouteProbeTarget& target);
  // Drops the route's clients whose key (lane cut) is not kept.
  void prune(std::string_view route_key, const std::set<std::string, std::less<>>& keep);
  void closeRoute(std::string_view route_key);
  void closeAll();
  // Closes the clients whose route key (before the first "|") matches.
  void closeWhere(const std::function<bool(std::string_view route_key)>& pred);

  std::vector<std::string> Keys();

 private:
  struct Entry {
    PingerRef ping;
    CloseFunc close;
    runtime::MonoTime lastUsed{};
    int bindIndex = 0;
  };
  static void CloseEntries(std::vector<Entry>& entries);

  PoolHooks hooks_;
  runtime::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The hop addresses of a target's path as text: the entry first.
bool EntryAddress(const RoutePtr& route, std::string* addr, bool* ipv6);

}  // namespace velkor::coordinator::observer
