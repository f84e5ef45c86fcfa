/*
 * Holds the shared groundwork for planning a session's relay legs: the locked state of a session
 * plan, the text keys that identify routes and legs, the conversion of node routes into dialable
 * specs, and the planner's choice of routes and leg counts. Routes are pooled, filtered per
 * interface and ranked, then turned into an entry address plus hops. The plan remembers which
 * route each slot uses by its path key, so the key formats have to agree wherever they are
 * compared. The slot and failover functions take the plan's mutex themselves and must not be
 * called with it held.
 */
#include "protocol/vrn/client/plan/plan.h"

#include <algorithm>

#include "data/records.h"

namespace velkor::protocol::vrn::client::plan {

using data::PROFILE_MULTIPATH;
using data::PROFILE_PREVENT_DISCONNECT;

// Multipath wins when both flags are set: such a profile uses its legs side by side and isn't
// treated as failover. Without a profile the answer is false.
bool isFailoverProfile(const InboundContext& md) {
  if (!md.Profile) return false;
  uint32_t f = md.Profile->flags();
  return (f & PROFILE_PREVENT_DISCONNECT) != 0 && (f & PROFILE_MULTIPATH) == 0;
}

// Slot operations.

void bindSlot(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot, const RouteRef& route) {
  // A null route or one without hops leaves the slot's earlier binding in place. Stored keys are
  // thus never empty, and slotPathKey can report an unbound slot through its flag.
  if (p == nullptr || !route) return;
  std::string key = nodeRoutePathKey(route);
  if (key.empty()) return;
  std::lock_guard lock(p->mu);
  p->slotRoutes[relaySlotKey{isTCP, std::string(iface), slot}] = std::move(key);
}

std::pair<std::string, bool> slotPathKey(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot) {
  if (p == nullptr) return {"", false};
  std::lock_guard lock(p->mu);
  auto it = p->slotRoutes.find(relaySlotKey{isTCP, std::string(iface), slot});
  if (it == p->slotRoutes.end()) return {"", false};
  return {it->second, true};
}

// Marks a standby slot as being moved. Marking twice has no further effect, standbyMoving looks at
// the mark without clearing it, and takeStandbyMove uses it up.
void moveStandby(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot) {
  if (p == nullptr) return;
  std::lock_guard lock(p->mu);
  p->standbyMoves.insert(relaySlotKey{isTCP, std::string(iface), slot});
}

bool standbyMoving(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot) {
  if (p == nullptr) return false;
  std::lock_guard lock(p->mu);
  return p->standbyMoves.count(relaySlotKey{isTCP, std::string(iface), slot}) > 0;
}

bool takeStandbyMove(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot) {
  if (p == nullptr) return false;
  std::lock_guard lock(p->mu);
  // Test and removal are one step under the lock, so if two callers ask about the same mark just
  // one of them gets true.
  return p->standbyMoves.erase(relaySlotKey{isTCP, std::string(iface), slot}) > 0;
}

bool bindsInterface(const relaySessionPlan* p, std::string_view iface) {
  return p != nullptr && std::find(p->bindInterfaces.begin(), p->bindInterfaces.end(), iface) != p->bindInterfaces.end();
}

// An empty result is ambiguous: it means that no other name is bound, or that the other name is ""
// itself. For {"", "wlan0"} and "" the answer is wlan0.
std::string firstOtherBoundInterface(const relaySessionPlan* p, std::string_view iface) {
  if (p == nullptr) return {};
  for (const auto& n : p->bindInterfaces)
    if (n != iface) return n;
  return {};
}

void setWorkingNet(relaySessionPlan* p, std::set<std::string> working) {
  if (p == nullptr) return;
  std::lock_guard lock(p->mu);
  p->workingNet = std::move(working);
}

// Overwrites whatever the target slot held. If the source slot is unbound nothing happens, and the
// target keeps its route.
void moveSlot(relaySessionPlan* p, const relaySlotKey& from, const relaySlotKey& to) {
  if (p == nullptr) return;
  std::lock_guard lock(p->mu);
  auto it = p->slotRoutes.find(from);
  if (it == p->slotRoutes.end()) return;
  std::string key = std::move(it->second);
  p->slotRoutes.erase(it);
  p->slotRoutes[to] = std::move(key);
}

failoverView failoverOf(relaySessionPlan* p) {
  if (p == nullptr) return {};
  std::lock_guard lock(p->mu);
  // The four values are copied under one lock, so the caller never sees a new active interface
  // beside an old backup.
  return {p->activeIface, p->backupIface, p->stickyIsTCP, p->stickyProtoSet};
}

void setFailoverIfaces(relaySessionPlan* p, std::string active, std::string backup) {
  if (p == nullptr) return;
  std::lock_guard lock(p->mu);
  p->activeIface = std::move(active);
  p->backupIface = std::move(backup);
}

void setStickyTransport(relaySessionPlan* p, bool isTCP) {
  if (p == nullptr) return;
  std::lock_guard lock(p->mu);
  p->stickyIsTCP = isTCP;
  // stickyIsTCP alone can't tell a choice of UDP from no choice yet, so this flag is set along
  // with it.
  p->stickyProtoSet = true;
}

std::vector<std::string> boundInterfacesOf(relaySessionPlan* p) {
  if (p == nullptr) return {};
  std::lock_guard lock(p->mu);
  return p->bindInterfaces;
}

bool oneTransport(relaySessionPlan* p) {
  if (p == nullptr) return false;
  std::lock_guard lock(p->mu);
  return p->tcpOnly;
}

// Key texts.

std::string nodeRoutePathKey(const data::NodeRoute* route) {
  if (route == nullptr || route->hops().empty()) return {};
  std::string key;
  bool first = true;
  for (const auto& hop : route->hops()) {
    if (!first) key += "->";
    key += hop.ip();
    first = false;
  }
  return key;
}

std::string pathKeyFirstHop(std::string_view key) {
  size_t at = key.find("->");
  return std::string(at == std::string_view::npos ? key : key.substr(0, at));
}

std::string transportPathKey(std::string_view iface, bool isTCP, std::string_view routeKey) {
  std::string k(iface);
  k += isTCP ? "|tcp|" : "|udp|";
  k += routeKey;
  return k;
}

namespace {
const char* boolText(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string relayPathKey(const Socksaddr& entry, bool isTCP, std::string_view iface, int slot, bool backup) {
  return entry.String() + "|" + boolText(isTCP) + "|" + std::string(iface) + "|" + std::to_string(slot) + "|" +
         boolText(backup);
}

std::string relayEndpointKey(const Socksaddr& entry, bool isTCP, std::string_view iface) {
  return entry.String() + "|" + boolText(isTCP) + "|" + std::string(iface);
}

std::string legPathKey(const Socksaddr& entry, const std::vector<Socksaddr>& hops, bool isTCP) {
  std::string k = entry.AddrString();
  for (const auto& h : hops) k += "->" + h.AddrString();
  k += isTCP ? "|tcp" : "|udp";
  return k;
}

std::string legRouteKey(const relayPath& leg) {
  std::string entry = leg.entry.AddrString();
  // A one-hop route becomes a leg whose hop repeats its entry. Shortening it back gives the same
  // text as nodeRoutePathKey, so a leg can be matched with its route.
  if (leg.hops.size() == 1 && leg.hops[0].AddrString() == entry) return entry;
  std::string k = entry;
  for (const auto& h : leg.hops) k += "->" + h.AddrString();
  return k;
}

std::string routeOwnerKey(std::string_view pathKey, bool isTCP) {
  return std::string(pathKey) + (isTCP ? "|tcp" : "|udp");
}

// Route functions.

int32_t serverPort(const InboundContext* md) {
  if (md == nullptr || !md->ServerVersion) return 0;
  return md->ServerVersion->port();
}

std::vector<Socksaddr> relayHops(const data::NodeRoute* route, const InboundContext* md) {
  std::vector<Socksaddr> out;
  if (route == nullptr || route->hops().empty()) return out;
  auto port = static_cast<uint16_t>(serverPort(md));
  const auto& hops = route->hops();
  // The first address of a longer route is the entry and is left out: A->B gives the hops {B}. A
  // one-hop route has no other address, so A gives {A}.
  for (int i = hops.size() == 1 ? 0 : 1; i < hops.size(); i++) {
    out.push_back(common::metadata::ParseSocksaddrHostPort(hops[i].ip(), port));
  }
  return out;
}

relayPathSpec relayPathSpecFromRoute(const RouteRef& route, const InboundContext* md, uint16_t port, bool isTCP,
                                     std::string_view iface, int slot, bool backup) {
  relayPathSpec s;
  s.route = route;
  // The entry takes the port passed in, while relayHops takes the hops' port from the metadata's
  // server version. Without that version the hops get port 0.
  if (route && !route->hops().empty()) s.entry = common::metadata::ParseSocksaddrHostPort(route->hops()[0].ip(), port);
  s.hops = relayHops(route.get(), md);
  s.isTCP = isTCP;
  s.iface = std::string(iface);
  s.slot = slot;
  s.backup = backup;
  return s;
}

std::pair<relayPathSpec, bool> relayPathSpecWithRoute(const RouteRef& route, const InboundContext* md,
                                                      const relayPathSpec& spec) {
  // A route without hops gives the old spec back with false. Otherwise route, entry and hops are
  // replaced, while interface, slot, transport and backup stay.
  if (!route || route->hops().empty()) return {spec, false};
  relayPathSpec s = spec;
  s.route = route;
  s.entry = common::metadata::ParseSocksaddrHostPort(route->hops()[0].ip(), static_cast<uint16_t>(serverPort(md)));
  s.hops = relayHops(route.get(), md);
  return {s, true};
}

RouteRef preferEdgeEntryRoute(const RouteList& routes, const RouteRef& route, bool isTCP, bool allowLocal,
                              const std::set<std::string>* avoid) {
  if (!route) return nullptr;
  if (!isTCP && !allowLocal) return route;  // UDP legs look for an edge only where local routes are allowed
  std::string own = nodeRoutePathKey(route);
  std::set<std::string> usedFirst;
  if (avoid != nullptr) {
    for (const auto& k : *avoid) {
      // The route's own key may be among those to avoid. Its first hop isn't counted as used, or
      // the leg would be steered away from its own entry.
      if (k != own) usedFirst.insert(pathKeyFirstHop(k));
    }
  }
  // The first pass also skips entries that other paths use; the second accepts them. With A->X to
  // avoid and the routes A->Y and B->Y, B->Y wins; with A->Y alone, the second pass returns that.
  // If nothing fits, the given route stays.
  for (int pass = 0; pass < 2; pass++) {
    for (const auto& r : routes) {
      if (!r || r->hops().size() < 2) continue;
      std::string key = nodeRoutePathKey(r);
      if (key == own) return r;
      if (avoid != nullptr && avoid->count(key) > 0) continue;
      if (pass == 0 && usedFirst.count(pathKeyFirstHop(key)) > 0) continue;
      return r;
    }
  }
  return route;
}

// Finds the route that begins at this entry. A match available over UDP wins even behind earlier
// matches; failing that, the first match is returned, or null if there is none.
RouteRef routeFromEntry(const RouteList& routes, const Socksaddr& entry) {
  RouteRef first;
  for (const auto& r : routes) {
    if (!r || r->hops().empty()) continue;
    Socksaddr hop = common::metadata::ParseSocksaddrHostPort(r->hops()[0].ip(), entry.Port);
    // Unmap makes an IPv4 address equal to its IPv4-mapped IPv6 form. The hop was parsed with the
    // entry's own port, so ports play no part.
    bool match = hop.IsIP() ? (entry.IsIP() && hop.Addr.Unmap() == entry.Addr.Unmap()) : hop.Fqdn == entry.Fqdn;
    if (!match) continue;
    if (r->udp_available()) return r;
    if (!first) first = r;
  }
  return first;
}

namespace {

RouteList routesOf(const std::shared_ptr<const data::RelayRoute>& rr) {
  RouteList out;
  if (!rr) return out;
  for (const auto& r : rr->routes()) out.push_back(RouteRef(rr, &r));  // shares the relay route's lifetime
  return out;
}

bool applyHops(relayPath& leg, const std::vector<Socksaddr>& hops) {
  if (leg.hops == hops) return false;
  if (leg.hops.size() >= 2 && hops.size() < 2) return false;  // a two-hop leg keeps its hops
  leg.hops = hops;
  return true;
}

}  // namespace

// The two lists run in parallel, the hops at index i belonging to the entry at index i, and any
// surplus in the longer one is ignored. An entry without a route keeps its hops. Returns how many
// lists changed.
size_t applyRelayHopRoutes(std::vector<std::vector<Socksaddr>>& hopLists, const std::vector<Socksaddr>& entries,
                           const InboundContext* md, const data::RelayRoute* relayRoute) {
  if (relayRoute == nullptr) return 0;
  RouteList routes;
  for (const auto& r : relayRoute->routes()) routes.push_back(RouteRef(RouteRef(), &r));  // borrowed for this call
  size_t changed = 0;
  for (size_t i = 0; i < hopLists.size() && i < entries.size(); i++) {
    RouteRef r = routeFromEntry(routes, entries[i]);
    if (!r) continue;
    auto hops = relayHops(r.get(), md);
    if (hops != hopLists[i]) {
      hopLists[i] = std::move(hops);
      changed++;
    }
  }
  return changed;
}

size_t applyRelayPathHopsBySpec(std::vector<relayPath>& legs, const std::vector<relayPathSpec>& specs) {
  size_t changed = 0;
  for (const auto& s : specs) {
    // Slot and backup are part of this key, so a spec updates at most the one leg it was made for.
    // applyRelayPathHopsSameEntryOnly goes leg by leg instead, and one spec may update several
    // legs there.
    std::string key = relayPathKey(s.entry, s.isTCP, s.iface, s.slot, s.backup);
    for (auto& leg : legs) {
      if (relayPathKey(leg.entry, leg.isTCP, leg.iface, leg.slot, leg.backup) != key) continue;
      if (applyHops(leg, s.hops)) changed++;
      break;
    }
  }
  return changed;
}

size_t applyRelayPathHopsSameEntryOnly(std::vector<relayPath>& legs, const std::vector<relayPathSpec>& specs) {
  size_t changed = 0;
  for (auto& leg : legs) {
    std::string key = relayEndpointKey(leg.entry, leg.isTCP, leg.iface);
    for (const auto& s : specs) {
      if (relayEndpointKey(s.entry, s.isTCP, s.iface) != key) continue;
      if (applyHops(leg, s.hops)) changed++;
      break;
    }
  }
  return changed;
}

// Finds the route a leg runs on by comparing its entry and its hops in order. Ports are left out,
// so a changed server port doesn't break the match.
RouteRef routeOfLeg(const RouteList& routes, const InboundContext* md, const relayPath& leg) {
  std::string host = leg.entry.AddrString();
  for (const auto& r : routes) {
    if (!r || r->hops().empty() || r->hops()[0].ip() != host) continue;
    auto hops = relayHops(r.get(), md);
    if (hops.size() != leg.hops.size()) continue;
    bool same = true;
    for (size_t i = 0; i < hops.size() && same; i++) same = hops[i].Addr == leg.hops[i].Addr && hops[i].Fqdn == leg.hops[i].Fqdn;
    if (same) return r;
  }
  return nullptr;
}

bool relayEntryIsPrimary(const InboundContext* md, const Socksaddr& entry) {
  // A domain entry is never primary, since just IP addresses are compared here.
  if (md == nullptr || !md->RelayRoute || !entry.IsIP()) return false;
  auto addr = common::metadata::ParseAddr(md->RelayRoute->addr());
  if (!addr.IsValid()) return false;
  return addr.Unmap() == entry.Addr.Unmap();
}

bool otherTransportPlanned(const std::vector<relayPathSpec>& specs, const relayPathSpec& spec) {
  std::string host = spec.entry.AddrString();
  return std::any_of(specs.begin(), specs.end(), [&](const relayPathSpec& s) {
    // Looks for an active leg on the same interface to the same host over the other transport.
    // Ports may differ, and backups don't count.
    return !s.backup && s.iface == spec.iface && s.isTCP != spec.isTCP && s.entry.AddrString() == host;
  });
}

std::pair<std::set<std::string>, std::set<std::string>> sessionPathKeys(const std::vector<relayPath>& legs,
                                                                       const std::vector<relayPath>& otherLegs,
                                                                       const std::set<uint64_t>& include) {
  std::set<std::string> keys, ifaces;
  auto add = [&](const relayPath& l) {
    keys.insert(legPathKey(l.entry, l.hops, l.isTCP));
    ifaces.insert(l.iface);
  };
  for (const auto& l : legs) {
    if (!l.backup) add(l);
  }
  for (const auto& l : otherLegs) {
    // Legs from the second list count just when their id is in the include set. Backups are left
    // out of both lists.
    if (!l.backup && include.count(l.id) > 0) add(l);
  }
  return {keys, ifaces};
}

// The planner.

relayPlanner::relayPlanner(Options o) : o_(std::move(o)) {
  // The clock is settled before the three helpers are made, since each of them is handed this
  // planner.
  clock_ = o_.clock != nullptr ? o_.clock : &runtime::SystemClock();
  dialing_ = std::make_unique<legDialer>(*this);
  specs_ = std::make_unique<specPlanner>(*this);
  opening_ = std::make_unique<legOpener>(*this);
}

relayPlanner::~relayPlanner() = default;

void relayPlanner::info(const runtime::Context& ctx, const std::string& line) const {
  if (o_.logger) o_.logger->InfoContext(ctx, line);
}

RouteList relayPlanner::expandRelayRoutePool(const InboundContext* md) const {
  if (md == nullptr || !md->RelayRoute) return {};
  RouteList pool = routesOf(md->RelayRoute);
  const std::string& tag = md->RelayRoute->tag();
  if (o_.coordinator && !tag.empty()) {
    std::string base = tag;
    // Strips the address family and transport from the tag, so relayA-ipv4-udp becomes relayA and
    // the routes stored for the other variants can join the pool.
    for (std::string_view suffix : {"-ipv4-udp", "-ipv4-tcp", "-ipv6-udp", "-ipv6-tcp"}) {
      if (base.size() >= suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
        base.resize(base.size() - suffix.size());
      }
    }
    for (const auto& [key, rr] : o_.coordinator->Optimization().GetRelayRoutes()) {
      if (!rr) continue;
      // The dash in the prefix test matters: relayA-ipv6-tcp joins the pool for relayA, but a key
      // beginning relayAB- does not.
      bool widen = key == tag || key == base || key.rfind(base + "-", 0) == 0 || rr->tag() == tag;
      if (!widen) continue;
      auto more = routesOf(rr);
      pool.insert(pool.end(), more.begin(), more.end());
    }
  }
  if (o_.coordinator) pool = o_.coordinator->Optimization().FilterDomesticRoutes(std::move(pool), md->ProfileState, md->Destination);
  RouteList out;
  std::set<std::string> seen;
  for (auto& r : pool) {
    std::string key = nodeRoutePathKey(r);
    // Of routes with the same path the first stays. The session's own routes were put in front, so
    // they win over stored copies. Null routes and those without hops have an empty key and drop
    // out here.
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

RouteList relayPlanner::routesOnIface(const InboundContext* md, std::string_view iface, RouteList routes) const {
  if (!o_.coordinator || md == nullptr) return routes;
  routes = o_.coordinator->Optimization().DomesticRoutesOn(iface, std::move(routes), md->ProfileState, md->Destination);
  if (auto* f = adapter::OptionalOf(o_.coordinator).dead_entry_filter; f != nullptr && md->RelayRoute) {
    routes = f->RoutesUsableOn(md->RelayRoute->tag(), iface, std::move(routes));
  }
  return routes;
}

bool relayPlanner::profileAllowsLocalRoutes(const InboundContext* md) const {
  auto state = md != nullptr ? md->ProfileState : nullptr;
  if (o_.coordinator) return o_.coordinator->Optimization().AllowLocalRoutes(state);
  // Without a coordinator, a missing state allows local routes, but a state that is present must
  // allow them explicitly.
  if (!state) return true;
  return state->has_allow_local_routes() && state->allow_local_routes();
}

std::string relayPlanner::preferredTransportNetwork(const std::shared_ptr<const data::ProfileState>& state) const {
  if (auto* p = adapter::OptionalOf(o_.coordinator).preferred_transport) {
    return p->PreferredTransportNetwork(state);
  }
  return {};
}

std::pair<int, int> relayPlanner::relayPathLimitsForInterface(const InboundContext* md, std::string_view iface) const {
  auto state = md != nullptr ? md->ProfileState : nullptr;
  auto effective = [&]() -> std::pair<int, int> {
    if (!o_.coordinator) return {0, 0};
    return {static_cast<int>(o_.coordinator->Planning().EffectiveTcpRoutesForInterface(state, iface)),
            static_cast<int>(o_.coordinator->Planning().EffectiveUdpRoutesForInterface(state, iface))};
  };
  if (md != nullptr && isFailoverProfile(*md)) {
    auto [t, u] = effective();
    // A failover profile runs one active leg per interface. A total of exactly one is kept as it
    // is; otherwise TCP is taken just when it has the larger number, so (2, 1) gives (1, 0) while
    // (2, 2) and (0, 0) give (0, 1).
    if (t + u == 1) return {t, u};
    return u < t ? std::pair{1, 0} : std::pair{0, 1};
  }
  std::pair<int, int> r{0, 0};
  if (o_.coordinator) {
    r = effective();
  } else if (state) {
    if (state->has_route_connections()) {
      int n = std::clamp(static_cast<int>(std::max<uint32_t>(state->route_connections(), 1)), 1, 4);
      // Indexed by the total minus one, and each pair adds up to that total: 3 gives one TCP and
      // two UDP legs. A count of 0 is raised to 1, and 7 is cut to 4.
      static constexpr std::pair<int, int> kByCount[] = {{0, 1}, {1, 1}, {1, 2}, {2, 2}};
      r = kByCount[n - 1];
    } else {
      r = {state->has_tcp_connections() ? static_cast<int>(state->tcp_connections()) : 0,
           state->has_udp_connections() ? static_cast<int>(state->udp_connections()) : 0};
    }
  }
  if (r.first == 0 && r.second == 0) r.second = 1;  // every interface gets a UDP leg at least
  return r;
}

RouteList relayPlanner::rankedFor(std::string_view iface, const RouteList& routes, bool isTCP) const {
  auto* scorer = adapter::OptionalOf(o_.coordinator).path_scorer;
  if (scorer == nullptr || iface.empty() || routes.size() < 2) return routes;
  struct scored {
    RouteRef route;
    bool measured;
    int32_t score;
    float ping;
  };
  std::vector<scored> all;
  bool any = false;
  for (const auto& r : routes) {
    auto s = scorer->PathScoreOn(iface, nodeRoutePathKey(r), isTCP ? "tcp" : "udp");
    // A score without a positive ping counts as not measured. If no route has a measurement, the
    // given order is returned untouched.
    bool measured = s.has_value() && s->Ping > 0;
    any = any || measured;
    all.push_back({r, measured, measured ? s->Score : 0, measured ? s->Ping : 0});
  }
  if (!any) return routes;
  std::stable_sort(all.begin(), all.end(), [](const scored& a, const scored& b) {
    // Measured routes come first, by higher score and then by lower ping. Unmeasured ones compare
    // as equal, so the stable sort keeps their order. With A unmeasured, B at score 70 and 30 ms,
    // and C at 70 and 20 ms, the result is C, B, A.
    if (a.measured != b.measured) return a.measured;
    if (!a.measured) return false;
    if (a.score != b.score) return a.score > b.score;
    return a.ping < b.ping;
  });
  RouteList out;
  for (auto& s : all) out.push_back(std::move(s.route));
  return out;
}

std::string relayPlanner::relayRouteKey(const InboundContext* md) const {
  if (md == nullptr || !md->Node) return {};
  std::string network = md->Network;
  if (o_.coordinator) return o_.coordinator->Optimization().RelayRouteStoreTag(md->Node->id(), md->Destination, network);
  // Without a coordinator the key is put together here, for example relayA-ipv4-tcp. A destination
  // that isn't IPv6, a domain name included, counts as ipv4.
  return md->Node->id() + "-" + (md->Destination.IsIPv6() ? "ipv6" : "ipv4") + "-" + network;
}

}  // namespace velkor::protocol::vrn::client::plan
