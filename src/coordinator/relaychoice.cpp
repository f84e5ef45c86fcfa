/*
 * Picks the relay a tunnelled connection rides and writes the result into its metadata. Free
 * functions judge nodes by flags, filters, profile selection and distance; the chooser combines
 * them with stored relay routes and optional hooks. FindBestNode turns name lookups over to the
 * DNS chooser, gathers candidates, ranks them near the destination or by latency, and complete
 * stores node, server version, route or issue. NextRelay excludes the relay that failed and runs
 * the same path again. The stored routes are the common state: measuring, filtering and the final
 * route all read them through the same key and policy steps.
 */
#include "coordinator/relaychoice.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "common/format/format.h"
#include "data/records.h"
#include "geoip/reader.h"
#include "json/unicode.h"

namespace velkor::coordinator {

using adapter::Ref;
using common::logger::Level;

namespace {

constexpr uint32_t kActive = data::NODE_FLAG_ACTIVE, kEnabled = data::NODE_FLAG_ENABLED,
                   kPublic = data::NODE_FLAG_PUBLIC, kFull = data::NODE_FLAG_FULL_CAPACITY,
                   kMaintenance = data::NODE_FLAG_MAINTENANCE, kRelay = data::NODE_FLAG_RELAY,
                   kContentDelivery = data::NODE_FLAG_CONTENT_DELIVERY, kGamePacket = data::NODE_FLAG_ROUTE_GAME_PACKET,
                   kProxy = data::NODE_FLAG_ROUTE_PROXY, kBypass = data::NODE_FLAG_ROUTE_BYPASS_SANCTIONS,
                   kHighTraffic = data::NODE_FLAG_ROUTE_HIGH_TRAFFIC;

uint32_t Flags(const data::Node& n) { return static_cast<uint32_t>(n.flags()); }
// True only when all bits of f are set, so a combined mask asks for every flag in it. A test for
// one flag out of several has to use Flags(n) & mask, as anyRelayPool does.
bool Has(const data::Node& n, uint32_t f) { return (Flags(n) & f) == f; }

// Bytes outside A to Z pass unchanged, so lowering a UTF-8 text byte by byte cannot damage its
// multi-byte characters.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// The connection's network for keys: lower case, "udp" when empty.

template <class List>
bool ListHitIn(const List& list, std::string_view value, bool fold) {
  // An empty value hits no list, not even one with an empty entry. A node without a region
  // therefore passes every region exclusion but fails a filled region inclusion.
  if (value.empty()) return false;
  for (const auto& e : list) {
    if (fold ? equalFold(e, value) : std::string_view(e) == value) return true;
  }
  return false;
}

// Go's %q of one text: printable characters as they are, the usual escapes,
// other bytes as \x.. .
void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = 0;
      char32_t r = json::DecodeRune(s.substr(i), &n);
      // An error rune at most one byte wide marks a byte that is not valid UTF-8, written as an
      // escape: 0xff becomes \xff. A real U+FFFD in the text takes three bytes and is copied like
      // other characters.
      if (r == json::kRuneError && n <= 1) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        i += 1;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (c == '"') {
      out += "\\\"";
    } else {
      common::format::AppendAsciiEscaped(out, c);
    }
    ++i;
  }
  out += '"';
}

void AppendQuotedList(std::string& out, const google::protobuf::RepeatedPtrField<std::string>& list) {
  out += '[';
  bool first = true;
  for (const auto& e : list) {
    if (!first) out += ' ';
    first = false;
    AppendQuoted(out, e);
  }
  out += ']';
}


// A node without a location is infinitely far away, which puts it behind every located node when
// sorting.
double DistanceTo(const data::Node& n, double lat, double lon) {
  if (!HasLocation(n)) return std::numeric_limits<double>::infinity();
  return haversineDistance(n.latitude(), n.longitude(), lat, lon);
}

// Folds a missing reader, an invalid address and a failed lookup into null, so callers have a
// single case to check.
std::shared_ptr<const geoip::Geo> Lookup(geoip::Reader* reader, const common::netip::Addr& a) {
  if (reader == nullptr || !a.IsValid()) return nullptr;
  auto geo = reader->Lookup(a);
  return geo.Ok() ? *geo : nullptr;
}

// Private, local and other addresses that mean the relay's own host there.
bool LocalDestination(const common::netip::Addr& addr) {
  auto a = addr.Unmap();
  return a.IsPrivate() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast() || a.IsUnspecified();
}

}  // namespace

std::string DNSNetwork(std::string_view network) { return network.empty() ? "udp" : Lower(network); }

// Latitude and longitude both zero stand for no location. One zero alone is a real place on the
// equator or the prime meridian.
bool HasLocation(const data::Node& n) { return !(n.latitude() == 0 && n.longitude() == 0); }

// Tells whether the user named particular relays. Node mode counts only with a node id, which
// agrees with nodeMatchesProfileSelection: without an id that mode lets every node through.
// FindBestNode retries with relaxed rules only when this is true.
bool inSelectionMode(const data::ProfileState* s) {
  if (s == nullptr) return false;
  switch (s->mode()) {
    case data::ROUTING_MODE_REGIONAL:
    case data::ROUTING_MODE_COUNTRY:
    case data::ROUTING_MODE_CITY:
      return true;
    case data::ROUTING_MODE_NODE:
      return s->has_node_id() && !s->node_id().empty();
    default:
      return false;
  }
}

// A destination that is not an IP address, such as a domain name, counts as IPv4 here and in
// familyWord; the two must agree.
std::string_view familyLetter(const Socksaddr& d) { return !d.IsIP() || d.IsIPv4() ? "4" : "6"; }
std::string_view familyWord(const Socksaddr& d) { return !d.IsIP() || d.IsIPv4() ? "ipv4" : "ipv6"; }

// A mode value unknown to the enum is shown as its number, so a newer saved mode still reads
// sensibly in the log.
std::string routingModeName(int mode) {
  if (data::RoutingMode_IsValid(mode)) return data::RoutingMode_Name(static_cast<data::RoutingMode>(mode));
  return std::to_string(mode);
}

// The text is also part of the keys given to warnLimited, so whatever is added here splits
// warnings that were limited together before.
std::string profileSelectionLog(const data::ProfileState* s) {
  if (s == nullptr) return "mode=nil";
  std::string out = "mode=" + std::to_string(static_cast<int>(s->mode())) + " countries=";
  AppendQuotedList(out, s->countries());
  out += " cities=";
  AppendQuotedList(out, s->cities());
  out += " regions=";
  AppendQuotedList(out, s->regions());
  out += " node_id=";
  AppendQuoted(out, s->node_id());
  return out;
}

// Joins the first filled list, in the order cities, countries, regions, without looking at the
// mode. Countries holding only US give "US", the detail shown with no_relay_available; a state
// with just a node id gives an empty label.
std::string profileSelectionLabel(const data::ProfileState* s) {
  if (s == nullptr) return {};
  for (const auto* list : {&s->cities(), &s->countries(), &s->regions()}) {
    if (list->empty()) continue;
    std::string out;
    for (const auto& e : *list) {
      if (!out.empty()) out += ", ";
      out += e;
    }
    return out;
  }
  return {};
}

std::string localizedProfileName(const data::Profile* p, std::string_view language) {
  return p == nullptr ? std::string() : data::LocalizedName(p->name(), language);
}

// Each text has its own index because two characters that fold together may take different numbers
// of bytes in UTF-8. Plain ASCII pairs skip the decoding.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (static_cast<unsigned char>(a[i]) < 0x80 && static_cast<unsigned char>(b[j]) < 0x80) {
      if (LowerASCII(a[i]) != LowerASCII(b[j])) return false;
      ++i, ++j;
      continue;
    }
    size_t n = 0, m = 0;
    char32_t ra = json::DecodeRune(a.substr(i), &n), rb = json::DecodeRune(b.substr(j), &m);
    if (ra != rb && json::FoldRune(ra) != json::FoldRune(rb)) return false;
    i += n, j += m;
  }
  // Both texts must be used up, otherwise "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

bool listHit(const std::vector<std::string>& list, std::string_view value, bool fold) {
  return ListHitIn(list, value, fold);
}
bool listHit(const google::protobuf::RepeatedPtrField<std::string>& list, std::string_view value, bool fold) {
  return ListHitIn(list, value, fold);
}

// A position of 0,0 is unknown and lies in no zone. Zones with a radius of zero or less are
// ignored, and a point exactly on the edge is inside.
bool geoHit(const google::protobuf::RepeatedPtrField<data::GeoZone>& zones, double lat, double lon) {
  if (zones.empty() || (lat == 0 && lon == 0)) return false;
  for (const auto& z : zones) {
    if (z.radius_km() > 0 && haversineDistance(lat, lon, z.lat(), z.lon()) <= z.radius_km()) return true;
  }
  return false;
}

// Strips exactly two trailing digits: fra01 and fra02 share the key fra, while ams1 stays ams1 and
// fra123 becomes fra1.
std::string_view nodeNameKey(std::string_view name) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t n = name.size();
  if (n >= 2 && digit(name[n - 1]) && digit(name[n - 2])) return name.substr(0, n - 2);
  return name;
}

// The cases are tried in order: no profile allows everything; a game-packet profile takes a node
// carrying both the game-packet and relay flags; a profile with no special flag takes any relay;
// otherwise one shared proxy, bypass or high-traffic flag is enough. A profile whose only special
// flag is game-packet thus refuses a plain relay.
bool profileFlagsAllowNode(const data::Node* node, const data::Profile* profile) {
  if (profile == nullptr) return true;
  const uint32_t pf = profile->flags();
  const bool relay = node != nullptr && Has(*node, kRelay);
  if ((pf & data::PROFILE_GAME_PACKET) && node != nullptr && Has(*node, kGamePacket | kRelay)) return true;
  const uint32_t special =
      data::PROFILE_GAME_PACKET | data::PROFILE_PROXY | data::PROFILE_BYPASS_SANCTIONS | data::PROFILE_HIGH_TRAFFIC;
  if ((pf & special) == 0) return relay;
  if (node == nullptr) return false;
  return ((pf & data::PROFILE_PROXY) && Has(*node, kProxy)) ||
         ((pf & data::PROFILE_BYPASS_SANCTIONS) && Has(*node, kBypass)) ||
         ((pf & data::PROFILE_HIGH_TRAFFIC) && Has(*node, kHighTraffic));
}

bool matchesProfileFlags(const data::Node* node, const data::Profile* profile) {
  if (node == nullptr) return false;
  // Maintenance overrides the other flags: a node that is active, enabled and public is still
  // refused while it is set.
  if (Has(*node, kMaintenance) || !Has(*node, kActive | kEnabled | kPublic)) return false;
  return profileFlagsAllowNode(node, profile);
}

bool matchesNodeFilter(const data::Node* node, const data::NodeFilter* f) {
  if (f == nullptr) return true;
  if (node == nullptr) return false;
  // Name lists are compared with the shortened key, so the entry fra covers fra01 and fra02,
  // whereas the entry fra01 does not hit node fra01.
  const std::string_view name = nodeNameKey(node->name());
  const std::string city = data::NodeCity(*node);
  const double lat = node->latitude(), lon = node->longitude();
  // Exclusions come first and win over any inclusion. Names and provider ids are compared exactly;
  // cities, countries and regions ignore case.
  if (listHit(f->exclude_names(), name, false) || listHit(f->exclude_cities(), city, true) ||
      listHit(f->exclude_countries(), node->country(), true) || listHit(f->exclude_regions(), node->region(), true) ||
      listHit(f->exclude_providers(), node->provider_id(), false) || geoHit(f->exclude_geo(), lat, lon)) {
    return false;
  }
  // Each filled inclusion list must be hit, while within a list one entry is enough. With country
  // DE and city Frankfurt included, a node in Cologne fails on the city. An empty list sets no
  // condition.
  if (!f->include_names().empty() && !listHit(f->include_names(), name, false)) return false;
  if (!f->include_cities().empty() && !listHit(f->include_cities(), city, true)) return false;
  if (!f->include_countries().empty() && !listHit(f->include_countries(), node->country(), true)) return false;
  if (!f->include_regions().empty() && !listHit(f->include_regions(), node->region(), true)) return false;
  if (!f->include_providers().empty() && !listHit(f->include_providers(), node->provider_id(), false)) return false;
  if (!f->include_geo().empty() && !geoHit(f->include_geo(), lat, lon)) return false;
  return true;
}

// An empty list or missing id accepts every node, so a half-made selection does not shut out all
// relays. Regions and countries are compared exactly here, case included, unlike in
// matchesNodeFilter. Direct mode matches nothing.
bool nodeMatchesProfileSelection(const data::Node* node, const data::ProfileState* s) {
  if (s == nullptr || node == nullptr) return true;
  auto contains = [](const auto& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  switch (s->mode()) {
    case data::ROUTING_MODE_REGIONAL:
      return s->regions().empty() || contains(s->regions(), node->region());
    case data::ROUTING_MODE_COUNTRY:
      return s->countries().empty() || contains(s->countries(), node->country());
    case data::ROUTING_MODE_CITY:
      if (s->cities().empty()) return true;
      for (const auto& c : s->cities())
        if (citySelectionMatchesNode(c, node)) return true;
      return false;
    case data::ROUTING_MODE_NODE:
      return !s->has_node_id() || s->node_id().empty() || s->node_id() == node->id() || s->node_id() == node->name();
    case data::ROUTING_MODE_DIRECT:
      return false;
    default:
      return true;
  }
}

// A node without a city is known by its own name, so a city selection can still reach it.
std::string nodeLocalizedCityKey(const data::Node* node) {
  if (node == nullptr) return {};
  std::string city = data::NodeCity(*node);
  return Lower(city.empty() ? node->name() : city);
}

// A selected entry may be a node's exact name or id as well as its city in any case: with node
// r-fra named fra01 in Frankfurt, "r-fra", "fra01" and "frankfurt" all match.
bool citySelectionMatchesNode(std::string_view selected, const data::Node* node) {
  if (node == nullptr || selected.empty()) return false;
  if (selected == node->name() || selected == node->id()) return true;
  return equalFold(selected, nodeLocalizedCityKey(node));
}

std::string relayRouteLatencyLabel(const data::RelayRoute* route) {
  auto best = bestPathOf(route);
  return best ? std::to_string(best->latency) + "ms" : "-";
}

std::string relayRoutePathLabel(const data::NodeRoute* path) {
  std::string out;
  if (path == nullptr) return out;
  for (const auto& h : path->hops()) {
    if (!out.empty()) out += "->";
    out += h.ip();
  }
  return out;
}

// Keeps the located nodes within a circle around the destination, in their given order. The result
// is empty when no node has a usable distance, and destinationRelayCluster then falls back to the
// whole country list.
NodeList filterNodesNearDestination(const NodeList& nodes, double lat, double lon) {
  std::vector<double> dist(nodes.size(), std::numeric_limits<double>::infinity());
  double nearest = std::numeric_limits<double>::infinity();
  bool any = false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i] || !HasLocation(*nodes[i])) continue;
    any = true;
    dist[i] = haversineDistance(nodes[i]->latitude(), nodes[i]->longitude(), lat, lon);
    nearest = std::min(nearest, dist[i]);
  }
  // A NaN distance never replaces nearest, since std::min keeps its first argument then. If every
  // distance is NaN, nearest stays infinite and is turned away here.
  if (!any || !(nearest <= DBL_MAX)) return {};
  // With the closest node inside kNearDestinationKm the circle has that radius; from there on the
  // radius is measured beyond the closest node, so the closest one always falls inside.
  const double reach = nearest < kNearDestinationKm ? kNearDestinationKm : nearest + kNearDestinationKm;
  NodeList out;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i] && HasLocation(*nodes[i]) && dist[i] <= reach) out.push_back(nodes[i]);
  return out;
}

NodeList relaysByDistance(const NodeList& nodes, double lat, double lon) {
  std::vector<std::pair<double, Ref<data::Node>>> keyed;
  keyed.reserve(nodes.size());
  for (const auto& n : nodes)
    if (n) keyed.emplace_back(DistanceTo(*n, lat, lon), n);
  // NaN distances sort as the farthest.
  auto key = [](double d) { return d != d ? std::numeric_limits<double>::infinity() : d; };
  // Comparing raw NaN values would break the strict ordering the sort requires. Being stable, the
  // sort leaves equally distant nodes in their incoming order.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) { return key(a.first) < key(b.first); });
  NodeList out;
  out.reserve(keyed.size());
  for (auto& [d, n] : keyed) out.push_back(std::move(n));
  return out;
}

// Falls back in four steps: best measured near relay, the same after a refresh, first measured
// relay of all, first relay of all. Both lists must come sorted nearest first, because the later
// steps rely on front() and on list order. An empty reason means the first step succeeded or there
// was no relay at all.
NearChoice chooseRelayNearDestination(const NodeList& near, const NodeList& all, const RelayMeasure& measure,
                                      const RelayRefresh& refresh) {
  auto scan = [&](const NodeList& list) -> Ref<data::Node> {
    int32_t latency = INT32_MAX, score = -1;
    Ref<data::Node> best;
    for (const auto& n : list) {
      if (!n) continue;
      auto m = measure ? measure(*n) : std::nullopt;
      if (!m) continue;
      // Lowest latency wins and the higher score settles a tie: of 40 ms with score 5 and 40 ms
      // with score 7 the second is taken. On a full tie the earlier, nearer node stays.
      if (m->latency < latency || (m->latency == latency && m->score > score)) {
        latency = m->latency;
        score = m->score;
        best = n;
      }
    }
    return best;
  };
  if (auto n = scan(near)) return {n, ""};
  if (!near.empty() && refresh && near.front()) {
    // Only the nearest relay is refreshed, but all near ones are scanned again. The scan sees just
    // what has been stored by the time refresh returns.
    refresh(*near.front());
    if (auto n = scan(near)) return {n, "measured near the server"};
  }
  // Takes the first relay with a measurement, not the fastest: distance decides once nothing near
  // the server is ready.
  for (const auto& n : all)
    if (n && measure && measure(*n)) return {n, "nothing near the server ready; nearest measured"};
  // This node has no measurement, so the caller may get a relay without a route and has to deal
  // with that, as complete does.
  if (!all.empty() && all.front()) return {all.front(), "nothing measured; nearest"};
  return {};
}

ClientGeo clientGeo(geoip::Reader* reader, const data::ClientInfo* info) {
  if (info == nullptr) return {};
  // Both coordinates must be nonzero to be used; otherwise the position comes from looking up the
  // client's IP address.
  if (info->latitude() != 0 && info->longitude() != 0) return {info->country(), true, info->latitude(), info->longitude()};
  if (reader != nullptr) {
    auto addr = common::netip::ParseAddr(info->ip());
    if (addr.Ok()) {
      if (auto geo = Lookup(reader, *addr)) return {geo->Country, true, geo->Latitude, geo->Longitude};
    }
  }
  return {};
}

// A record at 0,0 is reported as unknown, which makes pickBestRelayNearDestination choose by
// latency instead of measuring distances to a meaningless point.
AddrGeo addrGeo(geoip::Reader* reader, const common::netip::Addr& address) {
  auto geo = Lookup(reader, address);
  if (!geo || (geo->Latitude == 0 && geo->Longitude == 0)) return {};
  return {true, geo->Country, geo->Latitude, geo->Longitude};
}

// The chooser.

RelayChooser::RelayChooser(RelayChoiceSources sources, RelayChoiceHooks hooks)
    : sources_(std::move(sources)),
      hooks_(std::move(hooks)),
      clock_(sources_.clock ? *sources_.clock : runtime::SystemClock()),
      groups_(sources_.node_group, sources_.logger),
      dns_(*this, sources_, hooks_) {}

void RelayChooser::log(Level level, std::string text) {
  if (sources_.logger) sources_.logger->Log(level, std::move(text));
}

// The key names the kind of warning for the limiting hook. Without the hook every line is written.
void RelayChooser::warnLimited(const std::string& key, std::string line) {
  if (hooks_.warn_limited) {
    hooks_.warn_limited(key, std::move(line));
  } else {
    log(Level::kWarn, std::move(line));
  }
}

std::shared_ptr<geoip::Reader> RelayChooser::reader() {
  return sources_.country_reader ? sources_.country_reader() : nullptr;
}

// The key joins node id, address family and network, as in r-ams-ipv4-tcp. Null comes back when
// there is no store or no usable route under that key.
Ref<data::RelayRoute> RelayChooser::relayRouteOf(const data::Node& node, const Socksaddr& destination,
                                                  std::string_view network) {
  if (sources_.relay_routes == nullptr) return nullptr;
  const bool v6 = relayRouteKeyIsIPv6(*sources_.relay_routes, node.id(), &node, destination, network);
  RelayRouteKey key(node.id(), v6, network);
  return usableRelayRoute(sources_.relay_routes->Load(key.View()));
}

Ref<data::RelayRoute> RelayChooser::GetRelayRoute(std::string_view relay_id, const Socksaddr& destination,
                                                  std::string_view network) {
  if (sources_.relay_routes == nullptr) return nullptr;
  // The node may be unknown here; the lookup then goes on with the id alone.
  Ref<data::Node> node = sources_.node ? sources_.node(relay_id) : nullptr;
  const bool v6 = relayRouteKeyIsIPv6(*sources_.relay_routes, relay_id, node.get(), destination, network);
  RelayRouteKey key(relay_id, v6, network);
  return usableRelayRoute(sources_.relay_routes->Load(key.View()));
}

// Measuring, filtering and complete all fetch routes through here, so a relay is ranked by the
// same policy-adjusted route the connection later receives. The hook also runs when no route is
// stored.
Ref<data::RelayRoute> RelayChooser::policyRoute(const data::Node& node, const Socksaddr& destination,
                                                std::string_view network, const data::ProfileState* state) {
  auto route = relayRouteOf(node, destination, network);
  if (hooks_.domestic_route_policy) route = hooks_.domestic_route_policy(std::move(route), state, destination);
  return route;
}

std::optional<BestPath> RelayChooser::measure(const data::Node& node, const Socksaddr& destination,
                                              std::string_view network, const data::ProfileState* state) {
  auto route = policyRoute(node, destination, network, state);
  return bestPathOf(route.get());
}

void RelayChooser::refresh(const std::string& relay_id) {
  if (hooks_.refresh_relay_route) hooks_.refresh_relay_route(relay_id, kRelayRefreshLimit, false);
}

// Collects the nodes that pass the group rules and have a stored route able to carry the network.
// Relaxed loosens the group check and skips the unavailable check; selection additionally holds
// nodes to the user's choice. A node without stored paths is left out even when relaxed.
NodeList RelayChooser::filterNodesWith(const Socksaddr& destination, const std::string& network,
                                       const Ref<data::ProfileState>& state, const Ref<data::Profile>& profile,
                                       bool selection, bool relaxed) {
  NodeList out;
  out.reserve(kCandidateRoom);
  if (!sources_.nodes) return out;
  // The profile's groups are worked out once, ahead of the loop, as they are the same for every
  // node.
  const auto groups = groups_.groupsOf(profile.get());
  const bool v6_tag = familyWord(destination) == "ipv6";
  for (const auto& node : sources_.nodes()) {
    if (!node || !groups_.rejection(node.get(), profile.get(), groups, relaxed).empty()) continue;
    auto route = policyRoute(*node, destination, network, state.get());
    if (!route || route->routes().empty()) continue;
    if (!relaxed && hooks_.relay_route_unavailable) {
      RelayRouteKey tag(node->id(), v6_tag, network);
      if (hooks_.relay_route_unavailable(tag.View())) continue;
    }
    if (!relayRouteCarries(route.get(), network)) continue;
    if (!state || !selection || nodeMatchesProfileSelection(node.get(), state.get())) out.push_back(node);
  }
  return out;
}

NodeList RelayChooser::FilterNodes(const Socksaddr& destination, const std::string& network,
                                   const Ref<data::ProfileState>& state,
                                   const Ref<data::Profile>& profile) {
  return filterNodesWith(destination, network, state, profile, inSelectionMode(state.get()), false);
}

// Ranks like the scan in chooseRelayNearDestination but ignores distance, for destinations whose
// location is unknown. With Amsterdam at 10 ms, Tokyo at 35 and Frankfurt at 40, Amsterdam is
// picked. Null means no node could be measured.
Ref<data::Node> RelayChooser::pickBestLatencyRelayNode(const NodeList& nodes, const std::string& network,
                                                       const data::ProfileState* state, const Socksaddr& destination) {
  int32_t latency = INT32_MAX, score = -1;
  Ref<data::Node> best;
  for (const auto& n : nodes) {
    if (!n) continue;
    auto m = measure(*n, destination, network, state);
    if (!m) continue;
    if (m->latency < latency || (m->latency == latency && m->score > score)) {
      latency = m->latency;
      score = m->score;
      best = n;
    }
  }
  if (best) {
    log(Level::kDebug, "find-node: pick latency=" + std::to_string(latency) + "ms score=" + std::to_string(score) +
                           " relay=" + best->name() + " candidates=" + std::to_string(nodes.size()));
  }
  return best;
}

// Called when the relay has no paths for the connection's network. It borrows the route stored for
// the other transport so the connection can start, and asks for a refresh either way.
Ref<data::RelayRoute> RelayChooser::relayRouteToStartOn(const std::string& node_id,
                                                        const adapter::InboundContext& metadata,
                                                        const data::ProfileState* state) {
  // Anything but udp, an empty network included, borrows from udp.
  const std::string other = Lower(metadata.Network) == "udp" ? "tcp" : "udp";
  auto policy = [&](Ref<data::RelayRoute> r) {
    return hooks_.domestic_route_policy ? hooks_.domestic_route_policy(std::move(r), state, metadata.Destination) : r;
  };
  auto route = policy(GetRelayRoute(node_id, metadata.Destination, other));
  if (route && !route->routes().empty()) {
    // The stored route is shared with other readers, so the new tag goes on a copy; setting it in
    // place would relabel the other transport's route.
    auto copy = std::make_shared<data::RelayRoute>(*route);
    Ref<data::Node> node = sources_.node ? sources_.node(node_id) : nullptr;
    const bool v6 = sources_.relay_routes &&
                    relayRouteKeyIsIPv6(*sources_.relay_routes, node_id, node.get(), metadata.Destination,
                                        metadata.Network);
    copy->set_tag(std::string(RelayRouteKey(node_id, v6, metadata.Network).View()));
    refresh(node_id);
    return copy;
  }
  refresh(node_id);
  // With nothing to borrow, the connection's own key is read once more; this finds a route only if
  // one was stored in the meantime.
  return policy(GetRelayRoute(node_id, metadata.Destination, metadata.Network));
}

RelayChooser::Cluster RelayChooser::destinationRelayCluster(const NodeList& nodes, const Socksaddr& destination) {
  // Both lists start as all the nodes and are only narrowed when something is left, so neither is
  // empty unless the input was.
  Cluster c{nodes, nodes};
  if (sources_.has_router && !sources_.has_router()) return c;
  auto geo = destination.IsIP() ? Lookup(reader().get(), destination.Addr) : nullptr;
  if (!geo || (geo->Latitude == 0 && geo->Longitude == 0)) return c;
  if (!geo->Country.empty()) {
    NodeList country;
    // A server in Germany narrows the list to German relays. One in Russia with no Russian relay
    // on offer keeps the full list, and distance alone decides.
    for (const auto& n : nodes)
      if (n && equalFold(n->country(), geo->Country)) country.push_back(n);
    if (!country.empty()) c.country = std::move(country);
  }
  // Near is drawn from the country list, so a closer relay across the border is not in it while
  // the server's own country has relays.
  c.near = filterNodesNearDestination(c.country, geo->Latitude, geo->Longitude);
  if (c.near.empty()) c.near = c.country;
  return c;
}

Ref<data::Node> RelayChooser::pickBestRelayNearDestination(const NodeList& nodes, const std::string& network,
                                                           const data::ProfileState* state, const Socksaddr& destination) {
  if (nodes.empty()) return nullptr;
  AddrGeo at = destination.IsIP() ? addrGeo(reader().get(), destination.Addr) : AddrGeo{};
  if (!at.known) return pickBestLatencyRelayNode(nodes, network, state, destination);
  auto cluster = destinationRelayCluster(nodes, destination);
  NodeList near = relaysByDistance(cluster.near, at.latitude, at.longitude);
  // Sorted from all nodes rather than the country's, so the last fallbacks can leave the server's
  // country.
  NodeList all = relaysByDistance(nodes, at.latitude, at.longitude);
  RelayRefresh refresh_fn;
  if (sources_.has_router && sources_.has_router()) {
    refresh_fn = [this](const data::Node& n) { refresh(n.id()); };
  }
  auto choice = chooseRelayNearDestination(
      near, all, [&](const data::Node& n) { return measure(n, destination, network, state); }, refresh_fn);
  // An ordinary pick carries no reason and stays out of the log; only fallbacks are noted.
  if (!choice.reason.empty() && choice.node) {
    log(Level::kDebug,
        "find-node: " + choice.reason + " relay=" + choice.node->name() + " dest=" + destination.String());
  }
  return choice.node;
}

NodeList RelayChooser::withoutExcluded(NodeList nodes, const std::vector<std::string>& excluded) {
  if (excluded.empty()) return nodes;
  std::erase_if(nodes, [&](const Ref<data::Node>& n) {
    return n && std::find(excluded.begin(), excluded.end(), n->id()) != excluded.end();
  });
  return nodes;
}

void RelayChooser::FindBestNode(adapter::InboundContext& metadata) {
  const Socksaddr& d = metadata.Destination;
  // The returns up to the direct-mode check leave Node, RelayRoute and RelayIssue as they were,
  // which is why NextRelay clears them before calling.
  if (!d.IsValid() || (d.IsIP() && LocalDestination(d.Addr))) return;
  // Name lookups branch off before the title and profile checks, so they get a relay even when
  // neither is set.
  if (metadata.Protocol == "dns" || d.Port == 53) {
    FindBestNodeForDNS(metadata);
    return;
  }
  // Connections from the wireguard inbound skip the enabled and active checks, but still need a
  // title, a profile with the route action and both states.
  const bool wireguard = metadata.Inbound == "wireguard";
  if (!metadata.Title || (!wireguard && !metadata.Title->enabled())) return;
  if (!metadata.Profile || metadata.Profile->route_action() != "route") return;
  if (!metadata.TitleState || (!wireguard && !metadata.TitleState->active())) return;

  // The state attached by the rule may be older than the saved one. The saved one replaces it, so
  // a changed selection applies without waiting for the rules to be rebuilt.
  if (metadata.ProfileState && sources_.profile_state) {
    auto stored = sources_.profile_state(metadata.ProfileState->profileid());
    if (stored && stored != metadata.ProfileState) {
      // Modes and id are read before the assignment below, which may release the old state along
      // with the id string it holds.
      const int rule_mode = metadata.ProfileState->mode(), saved_mode = stored->mode();
      const std::string profile_id = metadata.ProfileState->profileid();
      metadata.ProfileState = stored;
      if (rule_mode != saved_mode) {
        std::string key = "stale-rule|" + profile_id + "|" + routingModeName(saved_mode);
        std::string line = "find-node: profile " + localizedProfileName(metadata.Profile.get(), "en") + " rule had mode=" +
                           routingModeName(rule_mode) + ", using the saved mode=" + routingModeName(saved_mode);
        if (hooks_.log_once_per_minute) {
          hooks_.log_once_per_minute(key, std::move(line));
        } else if (once_a_minute_.Allow(key, kStaleRuleWarnGap, clock_.Now()).write) {
          log(Level::kWarn, std::move(line));
        }
      }
    }
  }
  const Ref<data::ProfileState> state = metadata.ProfileState;
  if (!state || (!wireguard && !state->active())) return;
  // Direct mode is the user's wish, not a failure, so no issue is reported.
  if (state->mode() == data::ROUTING_MODE_DIRECT) return;

  metadata.RelayIssue = {};
  if (hooks_.hold_rejected && hooks_.hold_rejected(metadata)) {
    metadata.RelayIssue = {"no_relay_available", profileSelectionLabel(state.get())};
    return;
  }

  const bool selection = inSelectionMode(state.get());
  NodeList candidates =
      withoutExcluded(FilterNodes(d, metadata.Network, state, metadata.Profile), metadata.ExcludeRelays);
  if (selection && candidates.empty()) {
    // A user's explicit selection gets a second, relaxed attempt before it is given up; automatic
    // choices do not.
    NodeList recovered = hooks_.recover_selection_relays
                             ? hooks_.recover_selection_relays(d, metadata.Network, state, metadata.Profile)
                             : filterNodesWith(d, metadata.Network, state, metadata.Profile, true, true);
    // The exclusions are applied again, since the recovered list is built afresh and could bring
    // back a relay that has just failed.
    candidates = withoutExcluded(std::move(recovered), metadata.ExcludeRelays);
  }
  if (!selection && hooks_.keep_relays_on_the_way)
    candidates = hooks_.keep_relays_on_the_way(std::move(candidates), d, metadata.Network, state);
  if (hooks_.direct_relays_first)
    candidates = hooks_.direct_relays_first(std::move(candidates), metadata.Network, state, d);

  const std::string sel = profileSelectionLog(state.get());
  Ref<data::Node> chosen;
  if (candidates.empty()) {
    // The key holds the selection, network and address family but not the destination, so many
    // servers failing for the same cause share one limit.
    warnLimited("no-match|" + sel + "|" + metadata.Network + "|" + std::string(familyLetter(d)),
                "find-node: no relay matched " + sel + " dest=" + d.String());
  } else {
    log(Level::kDebug, "find-node: candidates=" + std::to_string(candidates.size()) + " " + sel);
    const std::string& profile_id = metadata.Profile->id();
    // Offers the pick to the hook, which may return a recently used relay in its place. A null
    // pick stays null.
    auto keep_recent = [&](Ref<data::Node> n) {
      if (!n || !hooks_.keep_recent_relay) return n;
      return hooks_.keep_recent_relay(profile_id, d, metadata.Network, candidates, std::move(n), state);
    };
    if (selection) {
      chosen = pickBestRelayNearDestination(candidates, metadata.Network, state.get(), d);
      // With a selection, some relay is used even if none could be measured; the order left by the
      // hooks above decides which.
      if (!chosen) chosen = candidates.front();
      chosen = keep_recent(std::move(chosen));
    } else if (candidates.size() == 1) {
      // A lone candidate is taken without being measured.
      chosen = candidates.front();
    } else {
      // May end up null when the server's location is unknown and nothing is measured; complete
      // then reports no_relay_available.
      chosen = keep_recent(pickBestRelayNearDestination(candidates, metadata.Network, state.get(), d));
    }
  }
  complete(metadata, chosen, candidates, selection);
}

void RelayChooser::complete(adapter::InboundContext& metadata, const Ref<data::Node>& node, const NodeList& candidates,
                            bool selection) {
  // The loaded reference keeps the state alive while the raw pointer is in use, even if the field
  // is replaced meanwhile.
  const auto stateRef = metadata.ProfileState.load();
  const auto* state = stateRef.get();
  if (!node) {
    metadata.RelayIssue = {"no_relay_available", profileSelectionLabel(state)};
    return;
  }
  // Set before the hooks below run, as they are handed the metadata.
  metadata.Node = node;
  if (!selection && hooks_.log_skipped_near_relays) hooks_.log_skipped_near_relays(metadata, candidates, node);
  if (hooks_.explain_relay_choice) hooks_.explain_relay_choice(metadata, candidates, node);
  metadata.ServerVersion = sources_.server_version ? sources_.server_version() : nullptr;
  Ref<data::RelayRoute> route;
  // Without a server version no route is looked up: the node stays chosen, with neither a route
  // nor an issue.
  if (metadata.ServerVersion) {
    route = policyRoute(*node, metadata.Destination, metadata.Network, state);
    if (!route || route->routes().empty()) route = relayRouteToStartOn(node->id(), metadata, state);
    metadata.RelayRoute = route;
    if (route && !route->routes().empty()) {
      if (hooks_.verify_relay_chain)
        hooks_.verify_relay_chain(node->id(), metadata.Destination, metadata.Network, route);
    } else {
      // Node stays set next to this issue, so callers must check the route as well, as NextRelay
      // does.
      metadata.RelayIssue = {"no_route", ""};
    }
  }
  const bool paths = route && !route->routes().empty();
  log(Level::kInfo, "find-node: relay=" + node->name() + " id=" + node->id() + " relay_ip=" +
                        (route ? route->addr() : std::string()) + " path=" +
                        (paths ? relayRoutePathLabel(&route->routes(0)) : std::string()) +
                        " dest=" + metadata.Destination.String() + " routes=" +
                        std::to_string(route ? route->routes_size() : 0) + " latency=" +
                        relayRouteLatencyLabel(route.get()));
}

// Replaces a relay that did not connect. True means a new relay with at least one path is in the
// metadata; after false, Node may still be set but without a route.
bool RelayChooser::NextRelay(adapter::InboundContext& metadata) {
  if (!metadata.Node) return false;
  const Ref<data::Node> old = metadata.Node;
  // The list grows with each call and is applied by FindBestNode, so successive calls work through
  // the remaining candidates.
  metadata.ExcludeRelays.push_back(old->id());
  // Cleared because FindBestNode can return early without touching these fields, and the failed
  // relay would then look like a new success.
  metadata.Node = nullptr;
  metadata.RelayRoute = nullptr;
  metadata.RelayIssue = {};
  FindBestNode(metadata);
  const std::string sel = profileSelectionLog(metadata.ProfileState.load().get());
  if (metadata.Node && metadata.RelayRoute && !metadata.RelayRoute->routes().empty()) {
    log(Level::kInfo,
        "find-node: relay " + old->name() + " did not connect; trying " + metadata.Node->name() + " in " + sel);
    return true;
  }
  warnLimited("no-next|" + sel + "|" + metadata.Network + "|" + std::string(familyLetter(metadata.Destination)),
              "find-node: relay " + old->name() + " did not connect and no other relay in " + sel +
                  " has a route (tried " + std::to_string(metadata.ExcludeRelays.size()) + ")");
  return false;
}

// Name lookups.

NodeList RelayChooser::anyRelayPool(const Socksaddr& destination, std::string_view network_in) {
  const std::string network = DNSNetwork(network_in);
  NodeList candidates;
  candidates.reserve(kCandidateRoom);
  if (sources_.nodes) {
    for (const auto& n : sources_.nodes()) {
      // All three flags must be set and neither maintenance nor full capacity may be.
      if (!n || !Has(*n, kActive | kEnabled | kPublic) || (Flags(*n) & (kMaintenance | kFull)) != 0) continue;
      // Either flag is enough, so content-delivery nodes serve name lookups too.
      if ((Flags(*n) & (kRelay | kContentDelivery)) == 0) continue;
      candidates.push_back(n);
    }
  }
  NodeList routed = filterNodesWithRelayRoute(candidates, network, destination);
  // Relays with a route that carries the network are preferred. If there are none, all usable ones
  // are returned, so a lookup still has a relay to try.
  if (!routed.empty()) return routed;
  if (candidates.empty()) log(Level::kDebug, "dns relay: no relay usable for " + destination.String());
  return candidates;
}

bool RelayChooser::hasRelayRoute(const data::Node* node, const Socksaddr& destination, std::string_view network_in) {
  if (node == nullptr) return false;
  const std::string network = Lower(network_in);
  // Asked before the store, so a route marked unavailable does not count even though it is still
  // stored.
  if (hooks_.relay_route_unavailable) {
    RelayRouteKey tag(node->id(), familyWord(destination) == "ipv6", network);
    if (hooks_.relay_route_unavailable(tag.View())) return false;
  }
  auto route = relayRouteOf(*node, destination, network);
  return relayRouteCarries(route.get(), network);
}

NodeList RelayChooser::filterNodesWithRelayRoute(const NodeList& nodes, std::string_view network,
                                                 const Socksaddr& destination) {
  NodeList out;
  for (const auto& n : nodes)
    if (hasRelayRoute(n.get(), destination, network)) out.push_back(n);
  return out;
}

// Keeps relays away from the user's country but never empties the list: a user in NL loses ams01
// when others exist, and gets every relay back if all are in NL. An unknown country leaves the
// list as it is.
NodeList RelayChooser::relaysOutsideUserCountry(const NodeList& nodes) {
  auto info = sources_.client_info ? sources_.client_info() : nullptr;
  auto r = reader();
  ClientGeo at = clientGeo(r.get(), info.get());
  // The located country comes first; the one in the client info is used only when that is empty.
  const std::string country = !at.country.empty() ? at.country : info ? info->country() : std::string();
  if (country.empty()) return nodes;
  NodeList kept;
  for (const auto& n : nodes)
    if (n && !equalFold(n->country(), country)) kept.push_back(n);
  return kept.empty() ? nodes : kept;
}

void RelayChooser::FindBestNodeForDNS(adapter::InboundContext& metadata) { dns_.FindBestNodeForDNS(metadata); }

}  // namespace velkor::coordinator
