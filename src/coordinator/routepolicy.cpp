/*
 * Decides which paths of a relay may be handed out. applyDomesticRoutePolicy handles a whole
 * route, DomesticRoutesOn and FilterDomesticRoutes a bare path list; each runs the domestic rule
 * before the direct-first trim. A path is domestic when the store's node at its first hop is in
 * the home country, which comes from the client information, a lookup of the client's IP or the
 * fallback. A route that needs no change is returned as the same record.
 */
#include "coordinator/routepolicy.h"

#include <algorithm>

#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/relaykeys.h"
#include "data/records.h"
#include "geoip/reader.h"

namespace velkor::coordinator {

using adapter::Ref;

namespace {

// Returns a view into the input without copying, so the string behind it must outlive the result.
std::string_view PolicyTrim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only A to Z, so "ir" equals "IR"; other bytes must match exactly.
bool PolicyEqualASCIIFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Order counts: the same paths in another order are not the same. The size test comes first
// because the loop uses the index on both sides.
bool PolicySameKeys(const RoutePolicy::Paths& a, const data::RelayRoute& route) {
  if (static_cast<int>(a.size()) != route.routes_size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (nodeRoutePathKey(a[i].get()) != nodeRoutePathKey(&route.routes(static_cast<int>(i)))) return false;
  return true;
}

// The '-' after the tag is required so that "n1" matches "n1-ipv4-udp" but not "n10-ipv4-udp". If
// the key does not match, the route's own tag decides. An empty tag is refused, as it would match
// every untagged route.
bool PolicyRouteOfRelay(std::string_view key, const data::RelayRoute* route, std::string_view tag) {
  if (tag.empty()) return false;
  if (key.size() > tag.size() && key.substr(0, tag.size()) == tag && key[tag.size()] == '-') return true;
  return route != nullptr && route->tag() == tag;
}

}  // namespace

RoutePolicy::Paths routePaths(const Ref<data::RelayRoute>& route) {
  RoutePolicy::Paths out;
  if (!route) return out;
  out.reserve(route->routes_size());
  // Each entry points into the route but shares its ownership, so holding one path keeps the whole
  // record alive.
  for (const auto& p : route->routes()) out.push_back(Ref<data::NodeRoute>(route, &p));
  return out;
}

// The paths are copied by value, so the source record stays untouched; null entries are left out.
Ref<data::RelayRoute> withPaths(const data::RelayRoute& route, const RoutePolicy::Paths& paths) {
  auto out = std::make_shared<data::RelayRoute>();
  out->set_tag(route.tag());
  out->set_addr(route.addr());
  for (const auto& p : paths)
    if (p) *out->add_routes() = *p;
  return out;
}

// The profile state's own setting wins over the client settings; with neither set, local routes
// are allowed.
bool RoutePolicy::AllowLocalRoutes(const State& state) {
  if (state && state->has_allow_local_routes()) return state->allow_local_routes();
  auto settings = src_.client_settings ? src_.client_settings() : nullptr;
  if (settings && settings->has_allow_local_routes()) return settings->allow_local_routes();
  return true;
}

// Looks the profile up by the state's id, then by the state record itself. Either flag is enough;
// with no profile found the answer is false and the direct-first trim applies.
bool RoutePolicy::profileAllowsMultihop(const State& state) {
  Ref<data::Profile> profile;
  if (state && !state->profileid().empty() && src_.profile) profile = src_.profile(state->profileid());
  if (!profile && src_.profile_for_state) profile = src_.profile_for_state(state);
  if (!profile) return false;
  return (profile->flags() & (data::PROFILE_MULTIPATH | data::PROFILE_PREVENT_DISCONNECT)) != 0;
}

// With paths of 1, 2 and 3 hops only the first is kept; if that one has 100 percent loss or is a
// dead pair, only the 2-hop path is. Longer paths are dropped in both cases, so the result can be
// empty.
RoutePolicy::Paths RoutePolicy::directFirstOn(std::string_view iface, const Paths& paths, const State& state) {
  if (paths.empty() || profileAllowsMultihop(state)) return paths;
  Paths direct, one_server;
  for (const auto& p : paths) {
    if (!p) continue;
    if (p->hops_size() == 1 && p->packet_loss() < 100) {
      const std::string pair = std::string(iface) + "|" + nodeRoutePathKey(p.get());
      if (!(src_.dead_pair && src_.dead_pair(pair))) direct.push_back(p);
    } else if (p->hops_size() == 2) {
      one_server.push_back(p);
    }
  }
  return direct.empty() ? one_server : direct;
}

RoutePolicy::Route RoutePolicy::plainRelayRoute(const Route& route, const State& state) {
  if (!route || route->routes().empty()) return route;
  Paths kept = directFirstOn("", routePaths(route), state);
  // directFirstOn only picks from the list and keeps its order, so an equal count means nothing
  // was dropped and the stored record can be returned.
  if (static_cast<int>(kept.size()) == route->routes_size()) return route;
  return withPaths(*route, kept);
}

// Keeps the relays that have at least one usable one-hop path. If none has, the full list is
// returned, so this step never leaves the caller without a relay.
std::vector<Ref<data::Node>> RoutePolicy::directRelaysFirst(std::vector<Ref<data::Node>> relays,
                                                            std::string_view network, const State& state,
                                                            const Socksaddr& destination) {
  if (relays.size() < 2 || profileAllowsMultihop(state) || !src_.relay_route) return relays;
  std::vector<Ref<data::Node>> kept;
  for (const auto& n : relays) {
    if (!n) continue;
    auto route = src_.relay_route(n->id(), destination, network);
    if (!route) continue;
    for (const auto& p : route->routes()) {
      if (p.hops_size() == 1 && usablePath(&p)) {
        kept.push_back(n);
        break;
      }
    }
  }
  return kept.empty() ? relays : kept;
}

// Empty on any failure: no reader, an invalid address, a failed lookup or no record. Callers treat
// that as country unknown.
std::string RoutePolicy::countryOf(const common::netip::Addr& addr) {
  auto reader = src_.country_reader ? src_.country_reader() : nullptr;
  if (!reader || !addr.IsValid()) return {};
  auto geo = reader->Lookup(addr);
  if (!geo.Ok() || !*geo) return {};
  return std::string(PolicyTrim((*geo)->Country));
}

std::string RoutePolicy::clientCountryCode() {
  auto info = src_.client_info ? src_.client_info() : nullptr;
  if (!info) return {};
  std::string_view country = PolicyTrim(info->country());
  if (!country.empty()) return std::string(country);
  auto addr = common::netip::ParseAddr(PolicyTrim(info->ip()));
  return addr.Ok() ? countryOf(*addr) : std::string();
}

// The fallback country counts only if the store has a node there; otherwise the home is unknown
// and the domestic rule leaves paths alone.
std::pair<std::string, bool> RoutePolicy::clientDomesticGeo() {
  std::string code = clientCountryCode();
  if (!code.empty()) return {code, true};
  if (hasNodesInCountry(kFallbackHomeCountry)) return {std::string(kFallbackHomeCountry), true};
  return {"", false};
}

// The country seen through the interface comes first, as it may differ from the client-wide one
// used when it is empty.
std::string RoutePolicy::domesticCountryOn(std::string_view iface) {
  if (!iface.empty() && src_.interface_country) {
    std::string c(PolicyTrim(src_.interface_country(std::string(iface))));
    if (!c.empty()) return c;
  }
  return clientDomesticGeo().first;
}

bool RoutePolicy::hasNodesInCountry(std::string_view code) {
  if (code.empty() || !src_.nodes) return false;
  for (const auto& n : src_.nodes())
    if (nodeCountryMatches(n.get(), code)) return true;
  return false;
}

// Compares text, not parsed addresses, so the address must be spelled as in the node record. The
// first match in the store's order wins.
Ref<data::Node> RoutePolicy::findNodeByIP(std::string_view address) {
  address = PolicyTrim(address);
  if (address.empty() || !src_.nodes) return nullptr;
  for (const auto& n : src_.nodes()) {
    if (!n) continue;
    if (n->ipv4() == address || (n->has_ipv6() && n->ipv6() == address)) return n;
    for (const auto& a : n->additional_ips())
      if (a == address) return n;
  }
  return nullptr;
}

// On a one-hop path the first hop is the relay itself, so a direct path to a relay at home is
// domestic too.
bool RoutePolicy::firstEdgeIsDomestic(const data::NodeRoute* path, std::string_view code) {
  if (code.empty() || path == nullptr || path->hops_size() == 0) return false;
  auto node = findNodeByIP(path->hops(0).ip());
  return nodeCountryMatches(node.get(), code);
}

// A domain name or an address of unknown country gives false, so the domestic rule still applies
// to it.
bool RoutePolicy::destinationSameCountryAsClient(const Socksaddr& destination, std::string_view code) {
  if (code.empty() || !destination.IsIP()) return false;
  std::string country = countryOf(destination.Addr);
  return !country.empty() && PolicyEqualASCIIFold(country, code);
}

PathRef RoutePolicy::bestDomesticRoute(const Paths& paths, std::string_view code) {
  PathList domestic;
  for (const auto& p : paths)
    if (p && firstEdgeIsDomestic(p.get(), code)) domestic.push_back(p);
  if (domestic.empty()) return nullptr;
  // Sorts the local list, leaving the caller's order as it was.
  sortRoutesByScore(domestic);
  return domestic.front();
}

// Searches all stored routes of the relay, whatever their IP version or network, for a domestic
// path that the route at hand lacks.
PathRef RoutePolicy::findDomesticRouteForRelay(std::string_view relay_tag, std::string_view code) {
  if (relay_tag.empty() || code.empty() || !src_.relay_routes) return nullptr;
  Paths found;
  for (const auto& [key, route] : src_.relay_routes()) {
    if (!route || !PolicyRouteOfRelay(key, route.get(), relay_tag)) continue;
    for (const auto& p : routePaths(route))
      if (firstEdgeIsDomestic(p.get(), code)) found.push_back(p);
  }
  return bestDomesticRoute(found, code);
}

// Sorts and cuts the list, but keeps the best domestic path in it. With limit 2 and sorted paths
// A, B, C, where only C is domestic, the cut leaves A, B and C then takes the last place: A, C.
RoutePolicy::Paths RoutePolicy::pinDomesticRoute(const Paths& paths, int limit) {
  if (paths.empty()) return paths;
  auto [home, known] = clientDomesticGeo();
  if (!known) return paths;
  PathRef best = bestDomesticRoute(paths, home);
  if (!best) return paths;
  PathList sorted(paths.begin(), paths.end());
  sortRoutesByScore(sorted);
  if (limit > 0 && limit < static_cast<int>(sorted.size())) sorted.resize(limit);
  const std::string key = nodeRoutePathKey(best.get());
  for (const auto& p : sorted)
    if (p && nodeRoutePathKey(p.get()) == key) return sorted;
  if (limit > 0 && static_cast<int>(sorted.size()) >= limit) {
    sorted.back() = best;
  } else {
    sorted.push_back(best);
  }
  return sorted;
}

// Leaves one domestic path, placed first: D1, D2, F with D2 the better becomes D2, F. With no
// domestic path in the route, one is borrowed from the relay's other stored routes; if there is
// none either, the route stays as it is.
RoutePolicy::Route RoutePolicy::ensureSingleDomesticRoute(const Route& route, const Socksaddr& destination) {
  if (!route || route->routes().empty()) return route;
  auto [home, known] = clientDomesticGeo();
  if (!known || destinationSameCountryAsClient(destination, home)) return route;
  Paths domestic, foreign;
  for (const auto& p : routePaths(route)) (firstEdgeIsDomestic(p.get(), home) ? domestic : foreign).push_back(p);
  PathRef pinned;
  if (domestic.size() == 1) {
    pinned = domestic.front();
  } else if (!domestic.empty()) {
    pinned = bestDomesticRoute(domestic, home);
  } else {
    pinned = findDomesticRouteForRelay(route->tag(), home);
  }
  if (!pinned) return route;
  const std::string key = nodeRoutePathKey(pinned.get());
  Paths next{pinned};
  for (const auto& p : foreign)
    if (nodeRoutePathKey(p.get()) != key) next.push_back(p);
  // The record is reused only if its single domestic path already stood first; F, D has the same
  // paths but still needs a new record for D, F.
  if (domestic.size() == 1 && PolicySameKeys(next, *route)) return route;
  return withPaths(*route, next);
}

RoutePolicy::Route RoutePolicy::domesticRoutePolicy(const Route& route, const State& state,
                                                    const Socksaddr& destination) {
  if (!route) return nullptr;
  if (AllowLocalRoutes(state)) return ensureSingleDomesticRoute(route, destination);
  auto [home, known] = clientDomesticGeo();
  if (!known || destinationSameCountryAsClient(destination, home)) return route;
  Paths kept;
  for (const auto& p : routePaths(route))
    if (!firstEdgeIsDomestic(p.get(), home)) kept.push_back(p);
  // Null means every path entered at home, so the relay has nothing to offer; plainRelayRoute
  // passes the null on.
  if (kept.empty()) return nullptr;
  if (static_cast<int>(kept.size()) == route->routes_size()) return route;
  return withPaths(*route, kept);
}

RoutePolicy::Route RoutePolicy::applyDomesticRoutePolicy(const Route& route, const State& state,
                                                         const Socksaddr& destination) {
  // The order matters: with local routes off, a direct domestic path and a foreign one-server
  // path, the domestic rule leaves the foreign path. Trimming first would keep only the direct
  // path, which the domestic rule would then remove.
  return plainRelayRoute(domesticRoutePolicy(route, state, destination), state);
}

// Unlike the whole-route version it does not pin a single domestic path when local routes are
// allowed, and it returns an empty list, not null, when nothing is left.
RoutePolicy::Paths RoutePolicy::domesticRoutesOn(std::string_view iface, const Paths& paths, const State& state,
                                                 const Socksaddr& destination) {
  if (paths.empty() || AllowLocalRoutes(state)) return paths;
  std::string home = domesticCountryOn(iface);
  if (home.empty() || destinationSameCountryAsClient(destination, home)) return paths;
  Paths kept;
  for (const auto& p : paths)
    if (p && !firstEdgeIsDomestic(p.get(), home)) kept.push_back(p);
  return kept;
}

RoutePolicy::Paths RoutePolicy::DomesticRoutesOn(std::string_view iface, const Paths& paths, const State& state,
                                                 const Socksaddr& destination) {
  return directFirstOn(iface, domesticRoutesOn(iface, paths, state, destination), state);
}

RoutePolicy::Paths RoutePolicy::FilterDomesticRoutes(const Paths& paths, const State& state,
                                                     const Socksaddr& destination) {
  // With no interface named, the home is the client-wide country.
  return directFirstOn("", domesticRoutesOn("", paths, state, destination), state);
}

}  // namespace velkor::coordinator
