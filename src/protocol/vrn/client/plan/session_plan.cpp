// Building a relay session's plan: the failover plan (one leg on the active
// interface, all on one transport) and the multipath plan, whose slots come
// from the coordinator's unified legs or, for the other interfaces, from
// their leg limits and own route ranking. Also the settings signature by
// which a session notices its plan is out of date, and the two conversions of
// planned paths toward working transports and TCP only.
#include <algorithm>
#include <tuple>

#include "data/records.h"
#include "protocol/vrn/client/plan/plan.h"

namespace velkor::protocol::vrn::client::plan {

// Joins the settings that shape a plan into eight fields separated by "|", so comparing two
// strings shows a change. An unset count is written "-", which keeps it distinct from an explicit
// 0. With a route count of 2, no TCP or UDP count, no fallback, preferred network udp, local
// routes allowed, flags 64 and generation 3, the result is "2|-|-|false|udp|true|64|3". Without a
// context or a profile state it is empty.
std::string relayPlanner::relayRouteSettingsSig(const InboundContext* md) const {
  const auto state = md != nullptr ? md->ProfileState.load() : nullptr;
  if (!state) return {};
  const auto& st = *state;
  auto count = [](bool has, uint32_t v) { return has ? std::to_string(v) : std::string("-"); };
  bool fallback = st.has_relay_transport_fallback() && st.relay_transport_fallback();
  uint32_t flags = md->Profile ? md->Profile->flags() : 0;
  uint64_t gen = o_.coordinator && md->Profile ? o_.coordinator->Optimization().ProfileReplanGeneration(md->Profile->id()) : 0;
  return count(st.has_route_connections(), st.route_connections()) + "|" +
         count(st.has_tcp_connections(), st.tcp_connections()) + "|" +
         count(st.has_udp_connections(), st.udp_connections()) + "|" + (fallback ? "true" : "false") + "|" +
         preferredTransportNetwork(md->ProfileState) + "|" + (profileAllowsLocalRoutes(md) ? "true" : "false") + "|" +
         std::to_string(flags) + "|" + std::to_string(gen);
}

// Null is returned only for a missing context or relay route. A failover plan binds at most two
// slots, the active leg and the standby, and may bind none. Otherwise each interface is either
// filled here from unified legs or queued in `manual`; the queued ones are bound together at the
// end, because spreading over entries has to see them all at once.
std::shared_ptr<relaySessionPlan> relayPlanner::buildRelaySessionPlan(InboundContext* md) const {
  if (md == nullptr || !md->RelayRoute) return nullptr;
  auto plan = std::make_shared<relaySessionPlan>();
  std::vector<std::string> ifaces = opening().relayBindInterfaces(md);
  plan->bindInterfaces = ifaces;
  plan->settingsSig = relayRouteSettingsSig(md);
  plan->ifaceReplan = opening().ifaceReplanGenerations(md, ifaces);
  RouteList pool = expandRelayRoutePool(md);

  if (isFailoverProfile(*md)) {
    plan->failover = true;
    if (!ifaces.empty()) {
      // With a single interface the backup is the active one. Interfaces after the second get
      // counts below but no slot.
      plan->activeIface = plan->backupIface = ifaces[0];
      if (ifaces.size() >= 2) plan->backupIface = ifaces[1];
    }
    for (const auto& iface : ifaces) {
      auto [t, u] = relayPathLimitsForInterface(md, iface);
      // TCP is chosen only when the limits allow TCP and no UDP: 1/0 gives TCP, while 1/1 and 0/0
      // give UDP. One of the two counts is therefore 1 and the other 0.
      bool udp = u > 0 || t < 1;
      plan->perIfaceTCP[iface] = udp ? 0 : 1;
      plan->perIfaceUDP[iface] = udp ? 1 : 0;
    }
    if (!ifaces.empty()) {
      plan->stickyIsTCP = plan->perIfaceTCP[ifaces[0]] == 1;
      plan->stickyProtoSet = true;
    }
    const std::string& active = plan->activeIface;
    RouteList usable = routesOnIface(md, active, pool);
    // The plan still goes back with its interfaces, counts and signature, only without slots.
    if (usable.empty() || active.empty()) return plan;
    bool isTCP = plan->perIfaceTCP[active] == 1;
    RouteRef best = usable.front();
    if (o_.coordinator) {
      RouteList ranked = o_.coordinator->Optimization().RankRoutesForInterface(active, usable);
      if (!ranked.empty()) best = ranked.front();
    }
    RouteRef primary = preferEdgeEntryRoute(usable, best, isTCP, true, nullptr);
    bindSlot(plan.get(), isTCP, active, 0, primary);
    // The standby always runs the active leg's transport; on the active
    // interface itself it never shares the active leg's entry.
    const std::set<std::string> first{routeEntry(primary)};
    const std::set<std::string> none;
    const std::string& backup = plan->backupIface;
    const bool same = backup == active;
    RouteRef standby = specs().pickStandbyRoute(backup, routesOnIface(md, backup, pool), isTCP, same ? first : none,
                                        same ? none : first, 0, now());
    if (standby) bindSlot(plan.get(), isTCP, backup, kStandbySlot, standby);
    return plan;
  }

  std::vector<std::string> poolKeys;
  for (const auto& r : pool) {
    std::string k = nodeRoutePathKey(r);
    if (!k.empty()) poolKeys.push_back(std::move(k));
  }
  std::map<std::string, std::vector<adapter::RouteTransportLeg>> unified;
  size_t total = 0;
  if (o_.coordinator && md->ProfileState) {
    for (const auto& iface : ifaces) {
      auto legs = o_.coordinator->Planning().UnifiedRouteLegsForInterface(md->ProfileState, iface, poolKeys);
      total += legs.size();
      unified[iface] = std::move(legs);
    }
  }
  // Once the route count is set and some interface has unified legs, an interface without any gets
  // zero legs instead of falling back to its own limits. If eth0 has three legs and wlan0 none,
  // wlan0 ends at 0/0. A nonzero total also implies that the profile state was present above.
  const bool unifiedMode = total > 0 && md->ProfileState->has_route_connections();
  std::vector<manualIface> manual;
  for (const auto& iface : ifaces) {
    const auto& legs = unified[iface];
    if (!legs.empty() || unifiedMode) {
      // `seen` is keyed by transport and path, so a path may run once over UDP and once over TCP
      // on this interface. `used` ignores the transport and only steers legs without a key, which
      // take the first pool key not used so far. With pool A, B and legs udp B, udp B, tcp B, udp
      // without key, the second is dropped and the last becomes UDP slot 1 on A.
      std::set<std::string> used, seen;
      int tcpN = 0, udpN = 0;
      for (const auto& leg : legs) {
        bool isTCP = leg.Network == "tcp";
        std::string key = leg.PathKey;
        if (!key.empty()) {
          std::string tpk = transportPathKey(iface, isTCP, key);
          if (seen.count(tpk) > 0) continue;
          seen.insert(tpk);
          used.insert(key);
        } else {
          for (const auto& k : poolKeys) {
            if (used.count(k) > 0) continue;
            key = k;
            used.insert(k);
            break;
          }
        }
        // The pool has no unused key left for this leg. Dropping it before the counter moves keeps
        // slot numbers contiguous.
        if (key.empty()) continue;
        int& n = isTCP ? tcpN : udpN;
        // The coordinator's key is bound as it is, in the pool or not.
        std::lock_guard lock(plan->mu);
        plan->slotRoutes[relaySlotKey{isTCP, iface, n}] = key;
        n++;
      }
      // These count the legs bound, not the legs offered. The manual counts below are limits and
      // can exceed the routes found.
      plan->perIfaceTCP[iface] = tcpN;
      plan->perIfaceUDP[iface] = udpN;
      continue;
    }
    auto [t, u] = relayPathLimitsForInterface(md, iface);
    plan->perIfaceTCP[iface] = t;
    plan->perIfaceUDP[iface] = u;
    RouteList usable = routesOnIface(md, iface, pool);
    if (o_.coordinator && !iface.empty()) usable = o_.coordinator->Optimization().RankRoutesForInterface(iface, usable);
    manual.push_back(manualIface{iface, t, u, std::move(usable)});
  }
  bindManualSlots(plan.get(), manual);
  return plan;
}

// Binds in one or two rounds. The first spreads each transport over entries independently, so UDP
// and TCP may both pick the best entry. If all slots then share one entry and another exists, the
// bindings are dropped and the second round makes both transports draw from common sets. With one
// leg each and routes through A and B, round one gives A and A, round two UDP on A and TCP on B.
void relayPlanner::bindManualSlots(relaySessionPlan* plan, const std::vector<manualIface>& manual) const {
  if (plan == nullptr) return;
  auto assign = [&](bool shared) {
    std::set<std::string> chosen;
    std::set<std::string> entriesBy[2];
    std::map<std::string, std::set<std::string>> keysBy[2];
    int bound = 0;
    for (const auto& m : manual) {
      // UDP comes first, so in the shared round it gets the better entry and TCP the next one.
      for (bool isTCP : {false, true}) {
        int n = isTCP ? m.tcp : m.udp;
        RouteList candidates = rankedFor(m.name, m.ranked, isTCP);
        // Index 0 serves both transports in the shared round. Entries are tracked across all
        // interfaces, path keys per interface, so another interface may reuse the same route.
        auto& entries = entriesBy[shared ? 0 : isTCP];
        auto& keys = keysBy[shared ? 0 : isTCP][m.name];
        int slot = 0;
        // The first pass takes only routes through a new entry; the second fills the remaining
        // slots with repeated entries, but not with a repeated path. For three slots and routes
        // A1, A2, B the order is A1, B, A2.
        for (int pass = 0; pass < 2; pass++) {
          for (const auto& c : candidates) {
            if (slot >= n) break;
            std::string key = nodeRoutePathKey(c);
            if (key.empty() || keys.count(key) > 0) continue;
            std::string entry = c->hops()[0].ip();
            if (pass == 0 && !entry.empty() && entries.count(entry) > 0) continue;
            keys.insert(key);
            entries.insert(entry);
            chosen.insert(entry);
            bindSlot(plan, isTCP, m.name, slot++, c);
            bound++;
          }
        }
      }
    }
    return std::pair{bound, chosen};
  };
  auto [bound, chosen] = assign(false);
  // A single leg cannot be spread, and more than one chosen entry means the spread is already
  // there.
  if (bound < 2 || chosen.size() != 1) return;
  std::set<std::string> entries;
  for (const auto& m : manual) {
    for (const auto& r : m.ranked) {
      if (r && !r->hops().empty() && !r->hops()[0].ip().empty()) entries.insert(r->hops()[0].ip());
    }
  }
  if (entries.size() < 2) return;
  // Every leg went through one entry while another exists: spread TCP and
  // UDP over different entries.
  {
    std::lock_guard lock(plan->mu);
    for (const auto& m : manual) {
      // The larger limit covers both transports, as erasing an unbound slot does nothing.
      for (int slot = 0; slot < std::max(m.tcp, m.udp); slot++) {
        plan->slotRoutes.erase(relaySlotKey{true, m.name, slot});
        plan->slotRoutes.erase(relaySlotKey{false, m.name, slot});
      }
    }
  }
  assign(true);
}

// Flips a primary path to the other transport when its own is not known to work, the other is, and
// no primary is planned there yet. The order and number of specs stay the same, and standbys are
// left as they are.
std::vector<relayPathSpec> keepWorkingTransports(relaySessionPlan* p, std::vector<relayPathSpec> specs) {
  if (p == nullptr) return specs;
  std::set<std::string> working;
  {
    // Copied under the lock so that the loops below run without it.
    std::lock_guard lock(p->mu);
    working = p->workingNet;
  }
  if (working.empty()) return specs;
  std::set<std::tuple<bool, std::string, int>> taken;
  std::set<std::string> planned;
  for (const auto& s : specs) {
    // A standby reserves its slot number here but is left out of `planned`, so it does not stop a
    // primary from flipping onto its path.
    taken.insert({s.isTCP, s.iface, s.slot});
    if (!s.backup) planned.insert(transportPathKey(s.iface, s.isTCP, nodeRoutePathKey(s.route)));
  }
  for (auto& s : specs) {
    if (s.backup) continue;
    std::string key = nodeRoutePathKey(s.route);
    if (key.empty()) continue;
    std::string own = transportPathKey(s.iface, s.isTCP, key);
    std::string other = transportPathKey(s.iface, !s.isTCP, key);
    if (working.count(own) > 0 || working.count(other) == 0 || planned.count(other) > 0) continue;
    planned.erase(own);
    planned.insert(other);
    s.isTCP = !s.isTCP;
    // The flipped path takes the lowest free number: with TCP slot 0 taken, UDP slot 0 becomes TCP
    // slot 1.
    int slot = 0;
    while (taken.count({s.isTCP, s.iface, slot}) > 0) slot++;
    taken.insert({s.isTCP, s.iface, slot});
    s.slot = slot;
  }
  return specs;
}

// Reserves the slots of existing TCP paths first, so they keep their numbers even when they come
// later in the list. On one interface, TCP 0, UDP 0 and UDP 1 become TCP 0, 1 and 2: the first
// converted path takes 1, which pushes the next to 2.
std::vector<relayPathSpec> tcpOnlySpecs(const std::vector<relayPathSpec>& specs) {
  std::set<std::pair<std::string, int>> taken;
  for (const auto& s : specs) {
    if (s.isTCP) taken.insert({s.iface, s.slot});
  }
  std::vector<relayPathSpec> out = specs;
  for (auto& s : out) {
    if (s.isTCP) continue;
    s.isTCP = true;
    // The search starts at the path's own number, so a converted path never moves to a lower slot.
    int slot = s.slot;
    while (taken.count({s.iface, slot}) > 0) slot++;
    taken.insert({s.iface, slot});
    s.slot = slot;
  }
  return out;
}

}  // namespace velkor::protocol::vrn::client::plan
