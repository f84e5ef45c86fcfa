/*
 * Chooses which path and transport pairs become a profile's legs, and how many it may have.
 * Measured candidates are normalised, reduced to the better one per key, sorted, and then picked
 * in passes that prefer different first hops before allowing shared ones. With no measurements,
 * legs come straight from path keys in their given order, under a fixed UDP and TCP split. The
 * functions keep no state between calls; within a call, sets of used paths and hops carry each
 * pass's picks into the next.
 */
#include "coordinator/legs/select.h"

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "coordinator/optimize/relaykeys.h"
#include "data/records.h"

namespace velkor::coordinator::legs {

namespace {

bool validNetwork(const std::string& n) { return n == "udp" || n == "tcp"; }

// The lowered network when it is a leg transport and the candidate carries
// some quality; none otherwise.
bool keep(transportCandidate& c) {
  // The lowered name is written back into the candidate, because the ordering later compares it
  // with "udp" exactly.
  c.network = lowerNetwork(c.network);
  return validNetwork(c.network) && (c.latency > 0 || c.score > 0);
}

}  // namespace

std::string lowerNetwork(std::string_view network) {
  std::string out(network);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// When just one side is estimated and both latencies are known, latency decides and scores are
// ignored; otherwise score comes first. Mixing the two rules can form a cycle: measured A (score
// 90, 50 ms) beats measured C (50, 20 ms), C beats estimated B (10, 30 ms), and B beats A.
bool betterTransportCandidate(const transportCandidate& a, const transportCandidate& b) {
  if (a.estimated != b.estimated && a.latency > 0 && b.latency > 0) {
    if (a.latency != b.latency) return a.latency < b.latency;
    return !a.estimated;
  }
  if (a.score != b.score) return a.score > b.score;
  if (a.latency == b.latency) {
    if (a.network == b.network) return a.pathKey < b.pathKey;
    return a.network == "udp";
  }
  // Testing a first makes two different unknown latencies, such as 0 and -1, answer false both
  // ways, which the sort treats as a tie.
  if (a.latency <= 0) return false;
  if (b.latency <= 0) return true;
  return a.latency < b.latency;
}

uint32_t clampLegs(uint32_t n) {
  if (n == 0) return 1;
  return n > kMaxLegs ? kMaxLegs : n;
}

std::pair<uint32_t, uint32_t> coldStartSplit(uint32_t n) {
  switch (clampLegs(n)) {
    case 1:
      return {1, 0};
    case 2:
      return {1, 1};
    case 3:
      return {2, 1};
    default:
      return {2, 2};
  }
}

// Interfaces play no part here: the same path on two interfaces is one entry, held by the better
// candidate. With A->R at 90, A->S->R at 85 and B->R at 70, two legs are A->R and B->R; a third
// leg adds A->S->R in the second pass.
Candidates SelectBestTransportLegs(uint32_t n, const Candidates& candidates) {
  n = clampLegs(n);
  Candidates best;
  std::unordered_map<std::string, size_t> at;
  for (transportCandidate c : candidates) {
    if (!keep(c)) continue;
    // The map holds an index into best, so a better transport replaces the earlier one in place
    // and the path stays unique.
    auto [it, fresh] = at.emplace(c.pathKey, best.size());
    if (fresh) {
      best.push_back(std::move(c));
    } else if (betterTransportCandidate(c, best[it->second])) {
      best[it->second] = std::move(c);
    }
  }
  if (best.empty()) return {};
  sortCandidates(best);
  Candidates out;
  std::unordered_set<std::string> paths, hops;
  for (const auto& c : best) {
    if (out.size() >= n) break;
    // An empty first hop is neither checked nor recorded, so such candidates do not block one
    // another.
    if (paths.count(c.pathKey) || (!c.firstHop.empty() && hops.count(c.firstHop))) continue;
    paths.insert(c.pathKey);
    if (!c.firstHop.empty()) hops.insert(c.firstHop);
    out.push_back(c);
  }
  for (const auto& c : best) {
    if (out.size() >= n) break;
    if (!paths.insert(c.pathKey).second) continue;
    out.push_back(c);
  }
  return out;
}

Candidates SelectBestLegsAcrossInterfaces(uint32_t n, const Candidates& candidates) {
  n = clampLegs(n);
  Candidates best;
  std::unordered_map<std::string, size_t> at;
  for (transportCandidate c : candidates) {
    if (!keep(c)) continue;
    auto [it, fresh] = at.emplace(c.iface + "|" + c.pathKey, best.size());
    if (fresh) {
      best.push_back(std::move(c));
    } else if (betterTransportCandidate(c, best[it->second])) {
      best[it->second] = std::move(c);
    }
  }
  if (best.empty()) return {};
  stableSort(best, [](const transportCandidate& a, const transportCandidate& b) {
    // Both directions are asked so that the interface name decides only when the ordering has no
    // preference.
    bool ab = betterTransportCandidate(a, b), ba = betterTransportCandidate(b, a);
    if (ab != ba) return ab;
    return a.iface < b.iface;
  });
  Candidates out;
  std::unordered_set<std::string> pairs, ifaceHops, hops;
  // Pass 0 wants a first hop unused on every interface, pass 1 one unused on this interface, and
  // pass 2 takes what is left. After A->R on eth0 and B->R on wlan0, pass 1 may still add A->R on
  // wlan0.
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& c : best) {
      if (out.size() >= n) break;
      std::string pair = c.iface + "|" + c.pathKey;
      if (pairs.count(pair)) continue;
      std::string ifaceHop = c.iface + "|" + c.firstHop;
      if (!c.firstHop.empty()) {
        if (pass == 0 && hops.count(c.firstHop)) continue;
        if (pass == 1 && ifaceHops.count(ifaceHop)) continue;
      }
      pairs.insert(pair);
      ifaceHops.insert(ifaceHop);
      hops.insert(c.firstHop);
      out.push_back(c);
    }
  }
  return out;
}

// These legs have zero score and latency, so the Select functions would discard them as
// unmeasured.
Candidates ColdStartTransportLegs(uint32_t n, const std::vector<std::string>& path_keys) {
  n = clampLegs(n);
  if (path_keys.empty()) return {};
  auto [udp, tcp] = coldStartSplit(n);
  Candidates out;
  std::unordered_set<std::string> paths, hops;
  // Both calls share the path and hop sets, so TCP cannot reuse a UDP path. For three legs over
  // A->k1, A->k2, B->k3, UDP takes k1 and k3 and TCP gets k2. A UDP shortfall is not made up with
  // TCP.
  auto fill = [&](const char* network, uint32_t want) {
    const size_t before = out.size();
    appendSpreadPaths(out, path_keys, network, paths, hops,
                      [&] { return out.size() - before < want && out.size() < n; });
  };
  fill("udp", udp);
  fill("tcp", tcp);
  return out;
}

void appendSpreadPaths(Candidates& out, const std::vector<std::string>& path_keys, const std::string& network,
                       std::unordered_set<std::string>& paths, std::unordered_set<std::string>& hops,
                       const std::function<bool()>& room) {
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& key : path_keys) {
      if (!room()) return;
      if (key.empty() || paths.count(key)) continue;
      std::string hop = firstHopFromPathKey(key);
      if (pass == 0 && hops.count(hop)) continue;
      paths.insert(key);
      hops.insert(hop);
      transportCandidate c;
      c.pathKey = key;
      c.network = network;
      c.firstHop = hop;
      out.push_back(std::move(c));
    }
  }
}

std::vector<adapter::RouteTransportLeg> emptyLegs(uint32_t cap) {
  auto [udp, tcp] = coldStartSplit(cap);
  std::vector<adapter::RouteTransportLeg> out;
  for (uint32_t i = 0; i < udp; ++i) out.push_back({"", "udp"});
  for (uint32_t i = 0; i < tcp; ++i) out.push_back({"", "tcp"});
  return out;
}

bool isMultipath(const data::Profile* profile) {
  return profile != nullptr && (profile->flags() & data::PROFILE_MULTIPATH) != 0;
}

bool isPreventDisconnect(const data::Profile* profile) {
  return profile != nullptr && (profile->flags() & data::PROFILE_PREVENT_DISCONNECT) != 0 && !isMultipath(profile);
}

uint32_t ProfileRouteCap(const data::ProfileState* state, const data::Profile* profile, uint32_t default_tcp,
                         uint32_t default_udp) {
  // This comes before the stored counts, so they cannot raise a prevent-disconnect profile above
  // one leg.
  if (isPreventDisconnect(profile)) return 1;
  if (state != nullptr && state->has_route_connections()) return clampLegs(state->route_connections());
  // Each missing count takes its own default: a state with only 3 TCP connections and a UDP
  // default of 1 gives 4.
  uint64_t tcp = state != nullptr && state->has_tcp_connections() ? state->tcp_connections() : default_tcp;
  uint64_t udp = state != nullptr && state->has_udp_connections() ? state->udp_connections() : default_udp;
  uint64_t sum = tcp + udp;
  if (sum == 0) return 1;
  // Two stored counts near the limit must not wrap to a small number.
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

}  // namespace velkor::coordinator::legs
