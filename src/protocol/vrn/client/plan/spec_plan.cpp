// Turning a session plan into the planned paths of its legs, interface by
// interface (sticky slots, the coordinator's unified legs, or the leg
// counts), binding every slot filled back into the plan; and the answers a
// session needs when it holds live legs and a new list of planned paths:
// whether they still match, and which live legs can serve which paths.
#include <algorithm>

#include "data/records.h"
#include "protocol/vrn/client/plan/plan.h"

namespace velkor::protocol::vrn::client::plan {

namespace {

// Returns the first match in list order, or null when no route has this key, so a caller can tell
// that a remembered route has left the pool.
RouteRef routeWithKey(const RouteList& routes, std::string_view key) {
  for (const auto& r : routes) {
    if (nodeRoutePathKey(r) == key) return r;
  }
  return nullptr;
}

bool hasHops(const RouteRef& r) { return r && !r->hops().empty(); }

}  // namespace

// The slot's binding goes first; when there is none, or its route has left the list, the route at
// index is used. With routes A, B, C and slot 0 bound to C, index 0 still gives C, while an
// unbound slot 1 at index 1 gives B. Past the end of the list the answer is null.
RouteRef routeForRelaySlot(const RouteList& routes, relaySessionPlan* p, bool isTCP, std::string_view iface, int slot,
                           size_t index) {
  auto [key, ok] = slotPathKey(p, isTCP, iface, slot);
  if (ok && !key.empty()) {
    if (RouteRef r = routeWithKey(routes, key)) return r;
  }
  if (index < routes.size()) return routes[index];
  return nullptr;
}

// All or nothing: one slot without a bound route that is still in the list gives an empty result,
// and planRelayPathSpecsWithPlan then falls back to the coordinator's legs or the counts.
std::vector<relayPathSpec> stickyUnifiedSpecsForIface(relaySessionPlan* p, std::string_view iface,
                                                      const RouteList& routes, const InboundContext* md,
                                                      uint16_t port) {
  if (p == nullptr || iface.empty() || routes.empty()) return {};
  std::string name(iface);
  auto tcpIt = p->perIfaceTCP.find(name);
  auto udpIt = p->perIfaceUDP.find(name);
  if (tcpIt == p->perIfaceTCP.end() && udpIt == p->perIfaceUDP.end()) return {};
  int tcp = tcpIt != p->perIfaceTCP.end() ? tcpIt->second : 0;
  int udp = udpIt != p->perIfaceUDP.end() ? udpIt->second : 0;
  if (tcp + udp <= 0) return {};
  // The keys of both transports are gathered before either pass, so the edge-entry choice for the
  // first slot already knows the routes bound to later ones. With 3 UDP slots and 1 TCP slot,
  // slots 0 to 2 are looked up for both.
  std::set<std::string> slotKeys;
  for (int slot = 0; slot < std::max(tcp, udp); slot++) {
    for (bool isTCP : {false, true}) {
      auto [key, ok] = slotPathKey(p, isTCP, iface, slot);
      if (ok && !key.empty()) slotKeys.insert(key);
    }
  }
  std::vector<relayPathSpec> out;
  auto pass = [&](bool isTCP, int count) {
    // Kept per transport, so UDP and TCP may each have a path over the same route.
    std::set<std::string> produced;
    int next = 0;
    for (int slot = 0; slot < count; slot++) {
      auto [key, ok] = slotPathKey(p, isTCP, iface, slot);
      if (!ok || key.empty()) return false;
      RouteRef route = routeWithKey(routes, key);
      if (!hasHops(route)) return false;
      // A one-hop route may be swapped for an edge-entry one while its slot is undecided. A
      // decided slot, or a route with more hops, stays as bound.
      if (route->hops().size() == 1 && !pathDecided(p, isTCP, iface, slot)) {
        RouteRef edge = preferEdgeEntryRoute(routes, route, isTCP, true, &slotKeys);
        if (hasHops(edge)) {
          route = edge;
          // Recorded at once, so that the next undecided slot sees this route among the keys in
          // use.
          slotKeys.insert(nodeRoutePathKey(edge));
        }
      }
      // A repeated route is dropped before next moves on, which keeps the numbering free of holes:
      // slots 0 and 1 on C and slot 2 on A come out as C in slot 0 and A in slot 1.
      if (!produced.insert(nodeRoutePathKey(route)).second) continue;
      out.push_back(relayPathSpecFromRoute(route, md, port, isTCP, iface, next++, false));
    }
    return true;
  };
  // UDP runs first, so its paths lead the list. If the TCP pass fails, the UDP paths already in
  // out are thrown away with it.
  if (!pass(false, udp) || !pass(true, tcp)) return {};
  return out;
}

// Both members are references, so the planner has to outlive this object.
specPlanner::specPlanner(const relayPlanner& planner) : p_(planner), o_(planner.options()) {}

// Plans at most two paths of one transport: the active one in slot 0 and a standby in kStandbySlot
// on a second interface. Interfaces, transport and routes already held by the plan are preferred,
// so planning again tends to give the same pair.
std::vector<relayPathSpec> specPlanner::planPreventDisconnectSpecs(InboundContext* md, relaySessionPlan* plan) const {
  if (md == nullptr || !md->RelayRoute || md->RelayRoute->routes().empty()) return {};
  std::vector<std::string> ifaces = p_.opening().relayBindInterfaces(md);
  // One unnamed interface stands in for an empty list, which keeps ifaces[0] below valid.
  if (ifaces.empty()) ifaces = {""};
  failoverView was = failoverOf(plan);
  if (plan != nullptr) {
    // A live plan: its readers on other tasks copy the list under the lock.
    std::lock_guard lock(plan->mu);
    if (plan->bindInterfaces != ifaces) plan->bindInterfaces = ifaces;
  }
  auto bound = [&](const std::string& n) { return std::find(ifaces.begin(), ifaces.end(), n) != ifaces.end(); };
  // The previous active interface stays active while it is still bound, even if it is not first.
  // With eth0 and wlan0 bound and wlan0 active before, wlan0 stays active and eth0 can become the
  // backup.
  const std::string active = plan != nullptr && !was.active.empty() && bound(was.active) ? was.active : ifaces[0];
  std::string backup;
  // The old backup is kept under the same condition, and must differ from the active interface.
  // Otherwise the first other interface is taken; with a single interface backup stays empty and
  // no standby is planned.
  if (plan != nullptr && !was.backup.empty() && was.backup != active && bound(was.backup)) {
    backup = was.backup;
  } else {
    for (const auto& n : ifaces) {
      if (n != active) {
        backup = n;
        break;
      }
    }
  }
  bool isTCP = was.stickyIsTCP;
  if (!was.stickySet) {
    auto [t, u] = p_.relayPathLimitsForInterface(md, active);
    // TCP is chosen when the limits allow it and leave no UDP path: 2 TCP and 0 UDP give TCP, 2
    // and 1 give UDP, and 0 and 0 also give UDP. The choice is stored, so a plan that has it set
    // skips this step.
    isTCP = u < 1 && t > 0;
    setStickyTransport(plan, isTCP);
  }
  if (plan != nullptr) {
    // Exactly one path of the chosen transport and none of the other, for the active interface and
    // the backup alike.
    plan->perIfaceTCP[active] = isTCP ? 1 : 0;
    plan->perIfaceUDP[active] = isTCP ? 0 : 1;
    if (!backup.empty()) {
      plan->perIfaceTCP[backup] = isTCP ? 1 : 0;
      plan->perIfaceUDP[backup] = isTCP ? 0 : 1;
    }
  }
  const RouteList pool = p_.expandRelayRoutePool(md);
  RouteList usable = p_.routesOnIface(md, active, pool);
  RouteRef route;
  // The route bound to slot 0 comes before any ranking, but is looked up among the routes usable
  // now, so a binding to a route that has gone falls through to the ranked list.
  if (auto [key, ok] = slotPathKey(plan, isTCP, active, 0); ok) route = routeWithKey(usable, key);
  if (!route) {
    // Without a coordinator the routes keep their own order and the first one is used.
    RouteList ranked = o_.coordinator ? o_.coordinator->Optimization().RankRoutesForInterface(active, usable) : usable;
    if (!ranked.empty()) route = ranked.front();
  }
  route = preferEdgeEntryRoute(usable, route, isTCP, p_.profileAllowsLocalRoutes(md), nullptr);
  if (!hasHops(route)) return {};
  const auto port = static_cast<uint16_t>(serverPort(md));
  std::vector<relayPathSpec> out{relayPathSpecFromRoute(route, md, port, isTCP, active, 0, false)};
  const bool separate = !backup.empty() && backup != active;
  RouteRef standby;
  if (separate) {
    // The standby is picked from the backup interface's own routes. The active route's entry is
    // passed as one used by another interface, which permits sharing it on a known good path; the
    // hop limit of 0 sets no limit.
    standby = keptStandbyRoute(plan, isTCP, backup, kStandbySlot, p_.routesOnIface(md, backup, pool), {},
                               {routeEntry(route)}, 0, p_.now());
    if (hasHops(standby)) out.push_back(relayPathSpecFromRoute(standby, md, port, isTCP, backup, kStandbySlot, true));
  }
  // Reached once an active route is found. The early return above leaves the slot bindings and the
  // failover interfaces untouched, although the transport and the counts are already written by
  // then.
  if (plan != nullptr) {
    setFailoverIfaces(plan, active, backup);
    if (!plan->failover) plan->failover = true;
    bindSlot(plan, isTCP, active, 0, route);
    if (separate && standby) bindSlot(plan, isTCP, backup, kStandbySlot, standby);
  }
  return out;
}

// For each interface the first source that yields paths wins: sticky slots, then the coordinator's
// legs, then the leg counts. The joined list then goes through the steps that work across
// interfaces, whose order matters. The plan is changed along the way, since slots are bound as
// paths are chosen.
std::vector<relayPathSpec> specPlanner::planRelayPathSpecsWithPlan(InboundContext* md, relaySessionPlan* plan) const {
  if (md == nullptr || !md->RelayRoute) return {};
  // Has to be read before any planning: the code below rebinds slots, and settledSpecs needs the
  // bindings as they were on entry.
  auto bound = boundSlots(plan);
  // A failover profile has its own planner and skips the steps that add a leg per interface and
  // multipath standbys.
  if (isFailoverProfile(*md)) {
    auto [specs, settled] = settledSpecs(plan, planPreventDisconnectSpecs(md, plan), bound);
    return spreadPaths(md, plan, specs, settled);
  }
  RouteList pool = p_.expandRelayRoutePool(md);
  std::vector<std::string> ifaces =
      plan != nullptr && !plan->bindInterfaces.empty() ? plan->bindInterfaces : p_.opening().relayBindInterfaces(md);
  auto port = static_cast<uint16_t>(serverPort(md));
  const bool allowLocal = p_.profileAllowsLocalRoutes(md);
  std::vector<relayPathSpec> specs;
  for (const auto& iface : ifaces) {
    RouteList routes = p_.routesOnIface(md, iface, pool);
    std::vector<std::string> keys;
    for (const auto& r : routes) {
      std::string k = nodeRoutePathKey(r);
      if (!k.empty()) keys.push_back(std::move(k));
    }
    // A sticky result ends the work for this interface, so the coordinator is not asked for legs.
    if (auto sticky = stickyUnifiedSpecsForIface(plan, iface, routes, md, port); !sticky.empty()) {
      specs.insert(specs.end(), sticky.begin(), sticky.end());
      continue;
    }
    std::vector<adapter::RouteTransportLeg> legs;
    if (o_.coordinator && md->ProfileState) legs = o_.coordinator->Planning().UnifiedRouteLegsForInterface(md->ProfileState, iface, keys);
    if (!legs.empty()) {
      // The three sets differ in scope: taken holds every key a leg names plus those chosen, used
      // holds the chosen keys of both transports, and seen holds chosen keys together with their
      // transport. Filling taken first lets the edge-entry choice for an early leg know what later
      // legs ask for.
      std::set<std::string> taken, used, seen;
      for (const auto& l : legs) {
        if (!l.PathKey.empty()) taken.insert(l.PathKey);
      }
      // Indexed by isTCP: 0 counts UDP paths and 1 counts TCP paths.
      int counters[2] = {0, 0};
      for (const auto& l : legs) {
        bool isTCP = l.Network == "tcp";
        RouteRef route;
        if (!l.PathKey.empty()) {
          if (seen.count(transportPathKey(iface, isTCP, l.PathKey)) > 0) continue;
          route = routeWithKey(routes, l.PathKey);
        }
        // A leg without a key, or with one not found on this interface, takes the first key that
        // neither transport has used. If all are used, route stays null and the leg is dropped.
        if (!route) {
          for (const auto& k : keys) {
            if (used.count(k) > 0) continue;
            if ((route = routeWithKey(routes, k))) break;
          }
        }
        if (!hasHops(route)) continue;
        RouteRef chosen = preferEdgeEntryRoute(routes, route, isTCP, allowLocal, &taken);
        if (!hasHops(chosen)) continue;
        std::string ck = nodeRoutePathKey(chosen);
        taken.insert(ck);
        if (!ck.empty()) {
          // The edge-entry choice can land on a route this transport already has. Leaving here,
          // before the counter moves, avoids a gap in the slot numbers.
          if (!seen.insert(transportPathKey(iface, isTCP, ck)).second) continue;
          used.insert(ck);
        }
        int& slot = counters[isTCP];
        specs.push_back(relayPathSpecFromRoute(chosen, md, port, isTCP, iface, slot, false));
        bindSlot(plan, isTCP, iface, slot, chosen);
        slot++;
      }
      if (plan != nullptr) {
        // The counts of paths really planned are stored, not the number of legs offered. Together
        // with the bindings for slots 0 to count - 1 they let the next call take the sticky way.
        plan->perIfaceTCP[iface] = counters[1];
        plan->perIfaceUDP[iface] = counters[0];
      }
      continue;
    }
    auto [tcp, udp] = p_.relayPathLimitsForInterface(md, iface);
    if (plan != nullptr) {
      // A count held by the plan replaces the limit for that transport alone, and a stored 0
      // counts as a value too.
      if (auto it = plan->perIfaceTCP.find(iface); it != plan->perIfaceTCP.end()) tcp = it->second;
      if (auto it = plan->perIfaceUDP.find(iface); it != plan->perIfaceUDP.end()) udp = it->second;
    }
    // Shared by both fills, while used starts empty for each, so a TCP path may repeat a route
    // that UDP has but its edge-entry choice is told about it.
    std::set<std::string> taken;
    auto fill = [&](bool isTCP, int count) {
      std::set<std::string> used;
      int slot = 0;
      // A slot bound to a route further down still moves the index on, so
      // the route it passed over would be left out; a second walk gives the
      // slots still empty the routes the first one skipped.
      for (int walk = 0; walk < 2 && slot < count; walk++) {
        for (size_t i = 0; i < routes.size() && slot < count; i++) {
          // Say the pool is R, E with slot 0 bound to E and slot 1 unbound. Index 0 gives E to
          // slot 0, index 1 offers E again and is skipped, and the second walk gives R to slot 1.
          RouteRef candidate = routeForRelaySlot(routes, plan, isTCP, iface, slot, i);
          if (!hasHops(candidate)) continue;
          RouteRef chosen = preferEdgeEntryRoute(routes, candidate, isTCP, allowLocal, &taken);
          if (!hasHops(chosen)) continue;
          std::string key = nodeRoutePathKey(chosen);
          // The slot does not move on here, so count is an upper bound: with slots 0 and 1 both
          // bound to A, each offer for slot 1 is A again and one path results.
          if (!key.empty() && used.count(key) > 0) continue;
          used.insert(key);
          taken.insert(key);
          specs.push_back(relayPathSpecFromRoute(chosen, md, port, isTCP, iface, slot, false));
          bindSlot(plan, isTCP, iface, slot, chosen);
          slot++;
        }
      }
    };
    fill(false, udp);
    fill(true, tcp);
  }
  // Added legs have to be in the list before settledSpecs and spreadPaths see it. Standbys are
  // appended last, so they take no part in the spreading.
  specs = legOnEveryIface(md, plan, std::move(specs), ifaces, pool, port);
  auto [kept, settled] = settledSpecs(plan, std::move(specs), bound);
  return appendMultipathStandbys(md, plan, keepWorkingTransports(plan, spreadPaths(md, plan, kept, settled)), pool,
                                 ifaces, port);
}

std::vector<relayPathSpec> specPlanner::legOnEveryIface(const InboundContext* md, relaySessionPlan* plan,
                                                        std::vector<relayPathSpec> specs,
                                                        const std::vector<std::string>& ifaces, const RouteList& pool,
                                                        uint16_t port) const {
  // When the profile state carries route connections, the list is returned as it came, even if an
  // interface has no leg.
  if (md != nullptr && md->ProfileState && md->ProfileState->has_route_connections()) return specs;
  const bool allowLocal = p_.profileAllowsLocalRoutes(md);
  for (const auto& iface : ifaces) {
    // A standby does not count, so an interface that has nothing else still gets an active leg.
    bool has = std::any_of(specs.begin(), specs.end(), [&](const relayPathSpec& s) { return !s.backup && s.iface == iface; });
    if (has) continue;
    RouteList routes = p_.routesOnIface(md, iface, pool);
    for (const auto& r : routes) {
      if (!hasHops(r)) continue;
      RouteRef chosen = preferEdgeEntryRoute(routes, r, false, allowLocal, nullptr);
      if (!hasHops(chosen)) continue;
      // UDP slot 0 is free for an active path, because the interface was just found to have none.
      // The first route that works out is enough; with no such route the interface stays without a
      // leg.
      specs.push_back(relayPathSpecFromRoute(chosen, md, port, false, iface, 0, false));
      bindSlot(plan, false, iface, 0, chosen);
      break;
    }
  }
  return specs;
}

// Gives active legs over usable routes for each interface, such as "eth0=2/5 wlan0=1/3". Standbys
// are left out of the first number.
std::string specPlanner::planLegsLabel(InboundContext* md, relaySessionPlan* plan,
                                       const std::vector<relayPathSpec>& specs) const {
  std::vector<std::string> ifaces =
      plan != nullptr && !plan->bindInterfaces.empty() ? plan->bindInterfaces : p_.opening().relayBindInterfaces(md);
  RouteList pool = p_.expandRelayRoutePool(md);
  std::string out;
  for (const auto& iface : ifaces) {
    auto legs = std::count_if(specs.begin(), specs.end(), [&](const relayPathSpec& s) { return !s.backup && s.iface == iface; });
    if (!out.empty()) out += " ";
    out += iface + "=" + std::to_string(legs) + "/" + std::to_string(p_.routesOnIface(md, iface, pool).size());
  }
  return out;
}

// A one-to-one match in any order: entry, interface, slot and standby flag must agree, and
// allowOther relaxes the transport alone. Two empty lists match.
bool relayPathSpecsMatchWithFallback(const std::vector<relayPath>& paths, const std::vector<relayPathSpec>& specs,
                                     bool allowOther) {
  if (paths.size() != specs.size()) return false;
  std::vector<bool> matched(paths.size(), false);
  for (const auto& s : specs) {
    bool found = false;
    for (size_t i = 0; i < paths.size() && !found; i++) {
      const relayPath& l = paths[i];
      // Marking legs as matched stops one leg from answering for two planned paths. Taking the
      // first fit is enough, since the legs that fit one planned path are interchangeable under
      // these tests.
      if (matched[i] || !(l.entry == s.entry) || l.iface != s.iface || l.slot != s.slot || l.backup != s.backup) continue;
      if (l.isTCP != s.isTCP && !allowOther) continue;
      matched[i] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

// Looks for the exact place, slot and standby flag included. All legs are tried with the planned
// transport before any with the other, and the result is a copy the caller may change.
std::optional<relayPath> findRelayPathForSpec(const std::vector<relayPath>& paths, bool allowOther,
                                              const relayPathSpec& spec) {
  auto find = [&](bool isTCP) -> std::optional<relayPath> {
    std::string key = relayPathKey(spec.entry, isTCP, spec.iface, spec.slot, spec.backup);
    for (const auto& l : paths) {
      if (relayPathKey(l.entry, l.isTCP, l.iface, l.slot, l.backup) == key) return l;
    }
    return std::nullopt;
  };
  auto leg = find(spec.isTCP);
  if (!leg && allowOther) leg = find(!spec.isTCP);
  return leg;
}

// Looser than findRelayPathForSpec: slot and standby flag are ignored, so a standby leg can serve
// an active path. With allowOther the first leg in list order wins, whatever its transport.
std::optional<relayPath> findReusableRelayPath(const std::vector<relayPath>& paths, const std::set<uint64_t>& taken,
                                               bool allowOther, const relayPathSpec& spec) {
  std::string entry = spec.entry.String();
  for (const auto& l : paths) {
    if (taken.count(l.id) > 0 || l.iface != spec.iface || l.entry.String() != entry) continue;
    if (l.isTCP == spec.isTCP || allowOther) return l;
  }
  return std::nullopt;
}

// The widest search: any active leg on the interface will do, whatever its entry, if it is not
// taken, rejected or wanted by another planned path. The planned transport is tried over the whole
// list first.
std::optional<relayPath> findActiveRelayPathOnIface(const std::vector<relayPath>& paths,
                                                    const std::set<uint64_t>& taken,
                                                    const std::vector<relayPathSpec>& specs, bool allowOther,
                                                    const relayPathReject& reject, const relayPathSpec& spec) {
  for (int pass = 0; pass < (allowOther ? 2 : 1); pass++) {
    bool isTCP = pass == 0 ? spec.isTCP : !spec.isTCP;
    for (const auto& l : paths) {
      if (l.isTCP != isTCP || l.backup || l.iface != spec.iface || taken.count(l.id) > 0) continue;
      std::string endpoint = relayEndpointKey(l.entry, l.isTCP, l.iface);
      // The planned path being served is left out of this test by its slot, interface, transport
      // and flag. A leg whose endpoint belongs to any other one is kept back for it.
      bool wanted = std::any_of(specs.begin(), specs.end(), [&](const relayPathSpec& s) {
        bool other = s.slot != spec.slot || s.iface != spec.iface || s.isTCP != spec.isTCP || s.backup != spec.backup;
        return other && relayEndpointKey(s.entry, s.isTCP, s.iface) == endpoint;
      });
      if (wanted || (reject && reject(l))) continue;
      return l;
    }
  }
  return std::nullopt;
}

// Gives each distinct planned endpoint a live leg of its own, or fails as a whole with an empty
// list. The result holds changed copies; paths itself is left alone.
std::pair<std::vector<relayPath>, bool> realignRelayPathsLeaving(const std::vector<relayPath>& paths,
                                                                 const std::vector<relayPathSpec>& specs,
                                                                 bool allowOther, const relayPathReject& reject) {
  if (specs.empty()) return {{}, false};
  std::vector<relayPath> out;
  std::set<uint64_t> taken;
  std::set<std::string> endpoints;
  for (const auto& s : specs) {
    // Planned paths that share an endpoint get one leg between them, for the first one, so the
    // result can be shorter than specs.
    if (!endpoints.insert(relayEndpointKey(s.entry, s.isTCP, s.iface)).second) continue;
    auto leg = findRelayPathForSpec(paths, allowOther, s);
    // The exact leg may already have gone to an earlier planned path, so being taken counts as not
    // found. The searches widen step by step, and a standby does not get the last one.
    if (!leg || taken.count(leg->id) > 0) leg = findReusableRelayPath(paths, taken, allowOther, s);
    if (!leg && !s.backup) leg = findActiveRelayPathOnIface(paths, taken, specs, allowOther, reject, s);
    if (!leg) return {{}, false};
    leg->slot = s.slot;
    leg->backup = s.backup;
    // Hops belong to the entry they were planned with. A leg borrowed from another entry takes the
    // new slot and flag but keeps its own hops.
    if (leg->entry == s.entry) leg->hops = s.hops;
    taken.insert(leg->id);
    out.push_back(std::move(*leg));
  }
  return {std::move(out), true};
}

// Standby legs count as well, and legs that share a host give one item.
std::set<std::string> firstHopsOnIface(const std::vector<relayPath>& paths, std::string_view iface) {
  std::set<std::string> out;
  for (const auto& l : paths) {
    if (l.iface != iface) continue;
    std::string host = entryHost(l.entry);
    if (!host.empty()) out.insert(std::move(host));
  }
  return out;
}

}  // namespace velkor::protocol::vrn::client::plan
