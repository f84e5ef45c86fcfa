// Standby legs: the choice of a standby's route on an interface, keeping the
// route a standby slot already holds, the standbys a multipath plan with
// prevent-disconnect adds, and the judgement that a candidate path is
// clearly better than a standby's current one.
#include <algorithm>

#include "data/records.h"
#include "protocol/vrn/client/plan/plan.h"

namespace velkor::protocol::vrn::client::plan {

namespace {

bool holds(const std::set<std::string>& set, const std::string& v) { return set.count(v) > 0; }

}  // namespace

// Gives the IP of the first hop without a port, or an empty string for a null route or one without
// hops.
std::string routeEntry(const RouteRef& route) {
  if (!route || route->hops().empty()) return {};
  return route->hops()[0].ip();
}

// The key covers interface, entry and transport, so silence on TCP does not rule the entry out for
// UDP. An empty key counts as not cooled.
bool entryCooledOn(std::string_view iface, std::string_view entry, bool isTCP, MonoTime now) {
  Socksaddr e = common::metadata::ParseSocksaddrHostPort(entry, 0);
  std::string key = relayEntryCoolKey(iface, e, isTCP);
  return !key.empty() && sharedEntrySilent(key, now);
}

// Counts the arrows in a path key and adds one, so "a->b->c" gives 3; an empty key gives 0 rather
// than 1.
int pathKeyHops(std::string_view key) {
  if (key.empty()) return 0;
  int hops = 1;
  for (size_t at = key.find("->"); at != std::string_view::npos; at = key.find("->", at + 2)) hops++;
  return hops;
}

// The candidate must be measured first, so it loses even when the current path has no ping either.
// Only then does an unmeasured current path lose.
bool standbyClearlyBetter(adapter::PathScorer* scorer, std::string_view iface, std::string_view current,
                          std::string_view candidate, std::string_view network) {
  if (scorer == nullptr) return false;
  auto c = scorer->PathScoreOn(iface, candidate, network);
  if (!c || c->Ping <= 0) return false;
  auto cur = scorer->PathScoreOn(iface, current, network);
  if (!cur || cur->Ping <= 0) return true;
  const float now = cur->Ping, next = c->Ping;
  // Both margins must hold, 10 ms and 15 percent. From 30 to 19 passes, as 11 ms are gained and
  // the limit is 25.5. From 200 to 175 fails despite 25 ms, as the limit is 170.
  return now - next >= 10.f && next <= 0.85f * now;
}

bool specPlanner::standbyGoodOn(std::string_view iface, const RouteRef& route, bool isTCP) const {
  auto* scorer = adapter::OptionalOf(o_.coordinator).path_scorer;
  if (scorer == nullptr) return false;
  auto s = scorer->PathScoreOn(iface, nodeRoutePathKey(route), isTCP ? "tcp" : "udp");
  return s && s->Ping > 0;
}

// An entry used by a live leg of the same interface is refused outright. One used on another
// interface needs a positive ping here, because a standby sharing it adds little otherwise.
bool specPlanner::standbyAllowed(std::string_view iface, const RouteRef& route, bool isTCP,
                                 const std::set<std::string>& own, const std::set<std::string>& other, int hopLimit,
                                 MonoTime now) const {
  const std::string e = routeEntry(route);
  if (e.empty() || holds(own, e) || entryCooledOn(iface, e, isTCP, now)) return false;
  if (p_.dialing().entryFailedOn(iface, e, isTCP, now)) return false;
  // The limit counts listed hops, so 2 refuses entry, middle, relay; 0 means no limit.
  if (hopLimit > 0 && static_cast<int>(route->hops().size()) > hopLimit) return false;
  if (holds(other, e)) return standbyGoodOn(iface, route, isTCP);
  return true;
}

// Returns the first allowed route whose entry no other interface uses. The first allowed shared
// one is remembered and returned only when the whole list has nothing better.
RouteRef specPlanner::pickStandbyRoute(std::string_view iface, const RouteList& routes, bool isTCP,
                                       const std::set<std::string>& own, const std::set<std::string>& other,
                                       int hopLimit, MonoTime now) const {
  RouteList ordered = routes;
  if (o_.coordinator && !iface.empty()) {
    RouteList ranked = o_.coordinator->Optimization().RankRoutesForInterface(iface, routes);
    // An empty ranking is ignored and the given order stays, so the choice does not fail for lack
    // of a ranking.
    if (!ranked.empty()) ordered = std::move(ranked);
  }
  RouteRef shared;
  for (const auto& r : ordered) {
    if (!r || !standbyAllowed(iface, r, isTCP, own, other, hopLimit, now)) continue;
    if (!holds(other, routeEntry(r))) return r;
    if (!shared) shared = r;
  }
  return shared;
}

// The held path is reused only while it is among the routes and still allowed. Otherwise a new one
// is picked and bound; if none is allowed, the result is null and the old binding is left as it
// was.
RouteRef specPlanner::keptStandbyRoute(relaySessionPlan* plan, bool isTCP, std::string_view iface, int slot,
                                       const RouteList& routes, const std::set<std::string>& own,
                                       const std::set<std::string>& other, int hopLimit, MonoTime now) const {
  if (auto [key, ok] = slotPathKey(plan, isTCP, iface, slot); ok && !key.empty()) {
    for (const auto& r : routes) {
      if (r && nodeRoutePathKey(r) == key && standbyAllowed(iface, r, isTCP, own, other, hopLimit, now)) return r;
    }
  }
  RouteRef picked = pickStandbyRoute(iface, routes, isTCP, own, other, hopLimit, now);
  if (picked) bindSlot(plan, isTCP, iface, slot, picked);
  return picked;
}

std::vector<relayPathSpec> specPlanner::appendMultipathStandbys(const InboundContext* md, relaySessionPlan* plan,
                                                                std::vector<relayPathSpec> specs,
                                                                const RouteList& pool,
                                                                const std::vector<std::string>& ifaces,
                                                                uint16_t port) const {
  if (md == nullptr || !md->Profile) return specs;
  const uint32_t flags = md->Profile->flags();
  // Both flags are needed; with either one missing the specs go back unchanged.
  if ((flags & data::PROFILE_MULTIPATH) == 0 || (flags & data::PROFILE_PREVENT_DISCONNECT) == 0) return specs;
  std::map<std::string, std::set<std::string>> entries;
  std::map<std::string, int> tcp, udp;
  bool twoHop = false;
  for (const auto& s : specs) {
    // Only live legs count for entries, transport and hop limit.
    if (s.backup) continue;
    std::string host = entryHost(s.entry);
    if (!host.empty()) entries[s.iface].insert(std::move(host));
    (s.isTCP ? tcp : udp)[s.iface]++;
    // One live two-hop leg on any interface limits the standbys of all interfaces to two listed
    // hops.
    twoHop = twoHop || (s.route && s.route->hops().size() > 2);
  }
  const MonoTime at = p_.now();
  std::vector<relayPathSpec> standbys;
  for (const auto& iface : ifaces) {
    auto own = entries.find(iface);
    // An interface without a known live entry gets no standby.
    if (own == entries.end() || own->second.empty()) continue;
    std::set<std::string> other;
    for (const auto& [name, set] : entries)
      if (name != iface) other.insert(set.begin(), set.end());
    // The standby takes the transport most live legs of the interface use; one TCP and one UDP leg
    // give UDP.
    const bool isTCP = udp[iface] < tcp[iface];
    RouteRef route = keptStandbyRoute(plan, isTCP, iface, kStandbySlot, p_.routesOnIface(md, iface, pool), own->second,
                                      other, twoHop ? 2 : 0, at);
    if (route) standbys.push_back(relayPathSpecFromRoute(route, md, port, isTCP, iface, kStandbySlot, true));
  }
  // Standbys go behind the live specs, whose positions stay the same.
  specs.insert(specs.end(), standbys.begin(), standbys.end());
  return specs;
}

}  // namespace velkor::protocol::vrn::client::plan
