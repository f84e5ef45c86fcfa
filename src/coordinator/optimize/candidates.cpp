/*
 * Finds chains of servers from the entry servers to a relay, turns them and the direct measurement
 * into route records, and ranks those records. Legs flow from the route index through
 * serverSuccessors into the depth-first search of enumerateRelayServerPaths, where ChainHeading
 * prunes each step; buildMultiHopRelayRoute then sums a found chain into one record. Unusable
 * input gives a null record, which the ordering functions accept. Sort before diversifying,
 * because diversifyRoutesByFirstHop takes the order it is given as the ranking. The only state
 * kept between calls is the count in chainFailures, guarded by its own mutex.
 */
#include "coordinator/optimize/candidates.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "coordinator/optimize/optimize.h"
#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/probed.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/relaykeys.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace {

constexpr uint32_t kRelayFlag = data::NODE_FLAG_RELAY;

// The result is a view into the caller's text and must not outlive it. The blanks are spelled out,
// so the locale has no influence.
std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Only A to Z are folded; all other bytes, such as those of UTF-8 letters, must be identical.
bool EqualASCIIFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Latitude and longitude both 0 stand for no position; a node with just one of them at 0 still has
// one.
bool HasPosition(const data::Node& n) { return !(n.latitude() == 0 && n.longitude() == 0); }

// Any version other than 6 gives the IPv4 address. The reference points into the node, so the node
// must stay alive while it is used.
const std::string& AddressOfVersion(const data::Node& n, int version) {
  return version == 6 ? n.ipv6() : n.ipv4();
}

// Half up, as the whole part of value + 0.5.
int32_t RoundHalfUp(double v) { return static_cast<int32_t>(v + 0.5); }

// Written as "greater than 0" so that a NaN average is refused as well.
bool UsableEntry(const data::NodeRoute& e) { return e.packet_received() >= 1 && e.packet_loss() < 100 && e.avg_latency() > 0; }

// NaN compares false with everything and would break the strict weak order that std::sort
// requires; as infinity it ranks last.
float RankKey(const data::NodeRoute* r) {
  float v = rankLatency(r);
  return std::isnan(v) ? std::numeric_limits<float>::infinity() : v;
}

}  // namespace

double haversineDistance(double lat1, double lon1, double lat2, double lon2) {
  const double k = M_PI / 180;
  const double p1 = lat1 * k, p2 = lat2 * k, l1 = lon1 * k, l2 = lon2 * k;
  const double a = std::sin((p2 - p1) / 2), b = std::sin((l2 - l1) / 2);
  // Rounding lifts h just above 1 for some antipodal pairs; 1 - h must not
  // go negative there.
  const double h = std::min(1.0, a * a + std::cos(p1) * std::cos(p2) * b * b);
  return 2 * std::atan2(std::sqrt(h), std::sqrt(1 - h)) * kEarthRadiusKm;
}

bool nodeCountryMatches(const data::Node* node, std::string_view code) {
  if (node == nullptr || code.empty()) return false;
  // Only the node's side is trimmed, so a code with blanks around it matches nothing.
  return EqualASCIIFold(Trim(node->country()), code);
}

bool ChainHeading::allows(const std::vector<const data::Node*>& chain, const data::Node* next) const {
  // A null next, a server absent from the node map, passes here. The path search relies on this to
  // reach a relay that is not in the map, and refuses other unknown servers itself.
  if (chain.empty() || next == nullptr) return true;
  // Only the last server of the chain is compared: home to home is allowed and home to abroad is
  // allowed, but abroad to home is refused.
  if (!home_country.empty() && chain.back() != nullptr && nodeCountryMatches(next, home_country) &&
      !nodeCountryMatches(chain.back(), home_country)) {
    return false;
  }
  if (!user_known || !HasPosition(*next)) return true;
  double reach = 0;
  // Takes the farthest server so far, not the last one, so several small steps back cannot add up
  // to a long way back.
  for (const auto* n : chain) {
    if (n == nullptr || !HasPosition(*n)) continue;
    reach = std::max(reach, haversineDistance(user_lat, user_lon, n->latitude(), n->longitude()));
  }
  // The slack is a quarter of the reach but at least 1000 km. A reach of 2000 lets the next server
  // be as near as 1000 km, a reach of 8000 as near as 6000; up to a reach of 1000 every position
  // passes.
  const double slack = std::max(0.25 * reach, 1000.0);
  return haversineDistance(user_lat, user_lon, next->latitude(), next->longitude()) >= reach - slack;
}

// Legs from A to X and from X to R give "A>X,X>R".
std::string pathLegKey(const std::vector<LegRef>& legs) {
  std::string out;
  for (const auto& g : legs) {
    if (!out.empty()) out += ',';
    if (g) out += g->edge_id() + ">" + g->node_id();
  }
  return out;
}

std::map<std::string, LegRef> serverSuccessors(const RouteIndex& index, std::string_view node_id,
                                               std::string_view /*transport*/) {
  std::map<std::string, LegRef> out;
  const std::string from(node_id);
  // The index runs version, destination, source, so every destination is searched for this source.
  // The legs are shared pointers and stay valid after the index is gone.
  for (const auto& [version, by_dest] : index) {
    for (const auto& [dest, by_src] : by_dest) {
      auto it = by_src.find(from);
      if (it == by_src.end() || !it->second) continue;
      const auto& leg = *it->second;
      if ((!leg.udp() && !leg.tcp()) || leg.packet_loss() >= 100) continue;
      // emplace leaves an existing slot untouched and returns it. A later version replaces the leg
      // only when strictly faster: 30 and then 25 keeps the 25, while an equal one changes
      // nothing.
      auto [slot, fresh] = out.emplace(dest, it->second);
      if (!fresh && legLatency(leg) < legLatency(*slot->second)) slot->second = it->second;
    }
  }
  return out;
}

std::vector<relayServerPath> enumerateRelayServerPaths(std::string_view relay_id, int max_legs,
                                                       std::string_view transport, const RouteIndex& index,
                                                       const NodeMap& entries, const NodeMap& edges,
                                                       const NodeMap& all, const ChainHeading& heading) {
  std::vector<relayServerPath> out;
  if (max_legs <= 0 || relay_id.empty()) return out;
  const std::string relay(relay_id);
  auto nodeOf = [&](const std::string& id) -> const data::Node* {
    auto it = all.find(id);
    return it == all.end() ? nullptr : it->second.get();
  };
  for (const auto& [entry_id, entry_node] : entries) {
    // The relay as its own entry would be a path without legs.
    if (entry_id == relay) continue;
    std::set<std::string> seen_keys, visited;
    std::vector<LegRef> legs;
    // The chain starts with the entry server, so the heading also judges the first leg against it.
    std::vector<const data::Node*> chain{entry_node.get()};
    // Depth is bounded by max_legs; each level walks one server's legs.
    auto walk = [&](auto&& self, const std::string& at) -> void {
      // This test has to come before the depth limit: with max_legs 2, a path of two legs arrives
      // here with legs already full and would otherwise be dropped.
      if (at == relay) {
        if (legs.empty()) return;
        if (seen_keys.insert(entry_id + "|" + pathLegKey(legs)).second) out.push_back({entry_id, legs});
        return;
      }
      if (static_cast<int>(legs.size()) >= max_legs || visited.count(at) > 0) return;
      // visited holds the servers on the current path, which prevents loops. It is undone on
      // leaving, so another branch may still pass through the same server.
      visited.insert(at);
      for (const auto& [next, leg] : serverSuccessors(index, at, transport)) {
        const data::Node* m = nodeOf(next);
        // The heading applies to the step onto the relay too, so a relay back in the home country
        // can be refused.
        if (!heading.allows(chain, m)) continue;
        if (next == relay) {
          legs.push_back(leg);
          self(self, next);
          legs.pop_back();
        } else if (m != nullptr && (edges.count(next) > 0 || (static_cast<uint32_t>(m->flags()) & kRelayFlag) != 0)) {
          // chain and legs grow and shrink together around the recursive call; a missing pop would
          // leak this server into the sibling branches.
          chain.push_back(m);
          legs.push_back(leg);
          self(self, next);
          legs.pop_back();
          chain.pop_back();
        }
      }
      visited.erase(at);
    };
    walk(walk, entry_id);
  }
  return out;
}

std::shared_ptr<data::NodeRoute> buildDirectRelayRoute(const data::Node* relay, std::string_view relay_addr,
                                                       const data::NodeRoute* entry, std::string_view transport) {
  if (relay == nullptr || entry == nullptr || !UsableEntry(*entry)) return nullptr;
  auto r = std::make_shared<data::NodeRoute>();
  auto* hop = r->add_hops();
  hop->set_ip(std::string(relay_addr));
  hop->set_status(data::HOP_STATUS_OK);
  // The fraction is dropped here, 30.7 giving 30, while avg_latency below keeps the measured
  // value.
  hop->set_latency(static_cast<int32_t>(entry->avg_latency()));
  hop->set_hop_index(0);
  r->set_packet_sent(entry->packet_sent());
  r->set_packet_received(entry->packet_received());
  r->set_packet_loss(entry->packet_loss());
  r->set_avg_latency(entry->avg_latency());
  r->set_min_latency(entry->min_latency());
  r->set_max_latency(entry->max_latency());
  r->set_jitter(entry->jitter());
  // The measurement covers the whole path, so its score is taken over rather than computed anew.
  r->set_score(entry->score());
  r->set_rank_latency(rankLatency(entry));
  // The flags come from the transport asked for, not from the entry, so the caller has to check
  // beforehand that the entry offers it.
  r->set_tcp_available(transport == "tcp");
  r->set_udp_available(transport == "udp");
  r->set_icmp_available(false);
  return r;
}

std::shared_ptr<data::NodeRoute> buildMultiHopRelayRoute(const NodeMap& all, const data::Node* entry_node,
                                                         const data::NodeRoute* entry, int ip_version,
                                                         const data::Node* relay, std::string_view relay_addr,
                                                         const std::vector<LegRef>& legs,
                                                         std::string_view transport) {
  if (entry_node == nullptr || entry == nullptr || relay == nullptr || legs.empty()) return nullptr;
  if (entry->packet_received() <= 0 || entry->packet_loss() >= 100 || !(entry->avg_latency() > 0)) return nullptr;
  // A leg with an average of 0 would add nothing to the sum and make the path look faster than it
  // is.
  for (const auto& g : legs)
    if (!g || g->packet_loss() >= 100 || g->avg_latency() == 0) return nullptr;
  const std::string& entry_addr = AddressOfVersion(*entry_node, ip_version);
  if (entry_addr.empty()) return nullptr;

  auto r = std::make_shared<data::NodeRoute>();
  auto* first = r->add_hops();
  first->set_ip(entry_addr);
  first->set_status(data::HOP_STATUS_OK);
  first->set_latency(RoundHalfUp(entry->avg_latency()));
  first->set_hop_index(0);

  double avg_sum = entry->avg_latency();
  // 64-bit sums cannot overflow while adding legs; they are capped to 32 bits before being stored.
  int64_t min_sum = entry->min_latency(), max_sum = entry->max_latency();
  double rank_sum = rankLatency(entry);
  std::vector<double> losses{entry->packet_loss()};
  // A leg may name its node by an alias; the map leads to the id under which the node is looked up
  // in all.
  const auto aliases = nodeAliasMap(&all);
  for (size_t j = 0; j < legs.size(); j++) {
    const auto& g = *legs[j];
    auto alias = aliases.find(g.node_id());
    const std::string& id = alias == aliases.end() ? g.node_id() : alias->second;
    // The relay takes the address passed in and need not be in all. A server in between takes the
    // address of its leg's IP version, which may differ from that of the entry.
    const bool is_relay = id == relay->id();
    auto found = all.find(id);
    const data::Node* node = found == all.end() ? nullptr : found->second.get();
    if (node == nullptr && !is_relay) return nullptr;
    std::string addr = is_relay ? std::string(relay_addr) : AddressOfVersion(*node, g.ip_version());
    if (addr.empty()) return nullptr;
    auto* hop = r->add_hops();
    hop->set_ip(std::move(addr));
    hop->set_status(data::HOP_STATUS_OK);
    hop->set_latency(std::max<int32_t>(1, RoundHalfUp(g.avg_latency())));
    hop->set_hop_index(static_cast<int32_t>(j + 1));
    const uint32_t leg_latency = legLatency(g);
    avg_sum += g.avg_latency();
    min_sum += leg_latency;
    // A maximum of 0 counts as not given, and the average stands in for it.
    max_sum += g.max_latency() != 0 ? g.max_latency() : g.avg_latency();
    rank_sum += leg_latency;
    losses.push_back(g.packet_loss());
  }
  if (min_sum <= 0 && avg_sum > 0) min_sum = RoundHalfUp(avg_sum);
  // Keeps the maximum from falling below the minimum when the entry or a leg reports inconsistent
  // figures.
  max_sum = std::max(max_sum, min_sum);

  double survival = 1;
  bool lost = false;
  for (double v : losses) {
    if (v <= 0) continue;
    if (v >= 100) {
      lost = true;
      break;
    }
    // Losses combine as shares that get through: 10% and 20% leave 0.9 x 0.8 = 0.72, a loss of 28%
    // rather than 30%.
    survival *= 1 - v / 100;
  }
  const double loss = lost ? 100 : std::clamp((1 - survival) * 100, 0.0, 100.0);
  if (loss >= 100) return nullptr;

  const auto min32 = static_cast<int32_t>(std::min<int64_t>(min_sum, INT32_MAX));
  const auto max32 = static_cast<int32_t>(std::min<int64_t>(max_sum, INT32_MAX));
  // Packet counts and jitter are those of the entry measurement alone; the legs contribute latency
  // and loss.
  r->set_packet_sent(entry->packet_sent());
  r->set_packet_received(entry->packet_received());
  r->set_packet_loss(static_cast<float>(loss));
  r->set_avg_latency(static_cast<float>(avg_sum));
  r->set_min_latency(min32);
  r->set_max_latency(max32);
  r->set_jitter(entry->jitter());
  // No measurement covers the whole chain, so the score is computed from the summed latencies and
  // the combined loss.
  r->set_score(scoreFromMetrics(RoundHalfUp(avg_sum), min32, max32, entry->jitter(), static_cast<float>(loss)));
  r->set_rank_latency(static_cast<float>(rank_sum));
  r->set_tcp_available(transport == "tcp");
  r->set_udp_available(transport == "udp");
  r->set_icmp_available(false);
  return r;
}

bool routeBeforeByScore(const data::NodeRoute* a, const data::NodeRoute* b) {
  const bool ua = usablePath(a), ub = usablePath(b);
  if (ua != ub) return ua;
  // One null sorts behind the other route; two nulls are equal, so the answer is false both ways,
  // as a strict order needs.
  if (a == nullptr || b == nullptr) return a != nullptr && b == nullptr;
  if (a->score() != b->score()) return a->score() > b->score();
  return RankKey(a) < RankKey(b);
}

void sortRoutesByScore(PathList& routes) {
  // std::sort is not stable: routes with equal score and rank latency may come out in any order.
  std::sort(routes.begin(), routes.end(),
            [](const PathRef& a, const PathRef& b) { return routeBeforeByScore(a.get(), b.get()); });
}

// Two passes over the ranked list. With first hops A, A, B, C and n = 3 the result is A, B, C;
// with n = 4 the second A follows at the end. An n below 1 returns the list as it is, nulls
// included.
PathList diversifyRoutesByFirstHop(const PathList& routes, int n) {
  if (n < 1 || routes.empty()) return routes;
  PathList out;
  std::set<std::string> keys, hops;
  std::vector<bool> taken(routes.size(), false);
  auto full = [&] { return static_cast<int>(out.size()) >= n; };
  for (size_t i = 0; i < routes.size() && !full(); i++) {
    const auto& r = routes[i];
    if (!r) continue;
    std::string key = nodeRoutePathKey(r.get());
    std::string hop = r->hops_size() > 0 ? r->hops(0).ip() : std::string();
    // An empty key or first hop is not treated as a duplicate, so such routes do not push each
    // other out.
    if ((!key.empty() && keys.count(key) > 0) || (!hop.empty() && hops.count(hop) > 0)) continue;
    keys.insert(key);
    hops.insert(hop);
    taken[i] = true;
    out.push_back(r);
  }
  // Fills the remaining places in the given order. keys still holds the paths of the first pass,
  // so a repeated path is not added again.
  for (size_t i = 0; i < routes.size() && !full(); i++) {
    const auto& r = routes[i];
    if (!r || taken[i]) continue;
    std::string key = nodeRoutePathKey(r.get());
    if (!key.empty() && !keys.insert(key).second) continue;
    out.push_back(r);
  }
  return out;
}

bool chainFailures::fail(const std::string& key) {
  std::lock_guard lock(mu_);
  // A new key starts at 0, so the calls count 1 and 2 (true) and then 3 (false); the next call
  // starts again at 1.
  int& n = count_[key];
  if (++n < 3) return true;
  // Erasing invalidates n, so it must not be read after this line.
  count_.erase(key);
  return false;
}

void chainFailures::pass(const std::string& key) {
  std::lock_guard lock(mu_);
  count_.erase(key);
}

std::map<std::string, float> relayProbePings(const std::map<std::string, PathRef>& node_routes,
                                             const std::function<std::shared_ptr<const data::Node>(std::string_view id)>& node) {
  std::map<std::string, float> out;
  if (!node) return out;
  for (const auto& [key, r] : node_routes) {
    if (!r || r->packet_received() <= 0 || r->packet_loss() >= 100 || !(r->avg_latency() > 0)) continue;
    // The IPv4 and IPv6 measurements of one relay fall under the same id here; averages of 40 and
    // 32 leave 32.
    const std::string id = stripNodeRouteVersionSuffix(key);
    auto n = node(id);
    if (!n || (static_cast<uint32_t>(n->flags()) & kRelayFlag) == 0) continue;
    auto [it, fresh] = out.emplace(id, r->avg_latency());
    if (!fresh) it->second = std::min(it->second, r->avg_latency());
  }
  return out;
}

std::map<std::string, PathRef> usablePathsByKey(const data::RelayRoute* route) {
  std::map<std::string, PathRef> out;
  if (route == nullptr) return out;
  for (const auto& p : route->routes()) {
    if (!usablePath(&p)) continue;
    // Stores a copy, so the result does not depend on the life of the record. When two usable
    // paths share a key, the later one replaces the earlier.
    out[nodeRoutePathKey(&p)] = std::make_shared<data::NodeRoute>(p);
  }
  return out;
}

}  // namespace velkor::coordinator
