/*
 * Judges relay servers by address and keeps no state of its own: bans, revivals and last answers
 * all live behind the hooks, each of which may be unset and is then skipped. A ban is refused
 * while the server, under any address serverAddrs gives for it, answered within the alive window;
 * once placed, it republishes the relays whose paths pass through that address. A working path
 * takes the other way, reviving each of its hops and noting it alive.
 */
#include "coordinator/relays/servers.h"

#include <set>

#include "coordinator/relays/health.h"
#include "data/records.h"

namespace velkor::coordinator {

using common::logger::Level;

void DeadServers::banDeadServer(const std::string& addr) {
  if (addr.empty() || serverAlive(addr)) return;
  if (hooks_.ban_server) hooks_.ban_server(addr, kDeadServerBan);
  if (hooks_.logger) hooks_.logger->Log(Level::kInfo, "routes: server " + addr + " answers as no relay; paths through it as an edge are tried last for " +
                        compactDuration(kDeadServerBan));
  republishThroughServer(addr);
}

void DeadServers::reviveDeadServer(const std::string& addr) {
  // The log line depends on the hook's result, so noting a path alive again and again logs nothing
  // for hops the hook reports no lifted ban for.
  if (hooks_.unban_server && hooks_.unban_server(addr))
    if (hooks_.logger) hooks_.logger->Log(Level::kInfo, "routes: server " + addr + " works again; its paths may be used");
}

void DeadServers::noteRouteServersAlive(const data::NodeRoute* path) {
  if (!path) return;
  for (const auto& hop : path->hops()) {
    if (hop.ip().empty()) continue;
    reviveDeadServer(hop.ip());
    if (hooks_.note_alive) hooks_.note_alive(hop.ip());
  }
}

std::vector<std::string> DeadServers::serverAddrs(const std::string& addr) {
  std::vector<std::string> out{addr};
  if (!hooks_.nodes) return out;
  bool v4 = isIPv4Addr(addr);
  for (const auto& [id, node] : hooks_.nodes()) {
    if (!node || (node->ipv4() != addr && node->ipv6() != addr)) continue;
    for (const std::string& other : {node->ipv4(), node->ipv6()}) {
      if (!other.empty() && other != addr && isIPv4Addr(other) == v4) out.push_back(other);
    }
    break;
  }
  return out;
}

bool DeadServers::serverAlive(const std::string& addr) {
  return hooks_.alive_within && hooks_.alive_within(serverAddrs(addr), kServerAliveWindow);
}

void DeadServers::republishThroughServer(const std::string& addr) {
  if (!hooks_.relay_routes) return;
  // A set, because one relay can have several route keys and should be republished once.
  std::set<std::string> relays;
  for (const auto& [key, route] : hooks_.relay_routes()) {
    if (!route) continue;
    for (const auto& path : route->routes()) {
      bool through = false;
      // The last hop is left out, as the path ends there: in a, b, r only a and b count, and a
      // one-hop path passes through nothing.
      for (int h = 0; h + 1 < path.hops_size(); h++)
        if (path.hops(h).ip() == addr) through = true;
      if (path.hops_size() >= 2 && through) relays.insert(route->tag());
    }
  }
  for (const auto& r : relays)
    if (hooks_.republish_relay_routes) hooks_.republish_relay_routes(r);
}

}  // namespace velkor::coordinator
