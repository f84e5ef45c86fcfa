/*
 * Plans the legs of a profile, each a path key with "tcp" or "udp", for the network interface
 * asked about. Measured candidates come from probe slots and relay routes, estimates cover
 * requested paths without a measurement, and both feed the selection. UnifiedRouteLegsForInterface
 * asks the starter first, which follows the configured route counts, and turns to the smart
 * selection when the starter does not apply, for instance while a takeover mark on the profile id
 * is live. The takeover table and the relay path index are kept between calls, each under its own
 * mutex.
 */
#include "coordinator/legs/planner.h"

#include <algorithm>
#include <unordered_set>

#include "coordinator/optimize/entryrtt.h"
#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/relaykeys.h"
#include "data/records.h"

namespace velkor::coordinator::legs {

namespace {

// substr clamps the length, so a string shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test has to come first: for a shorter string the subtraction would wrap and substr
// would throw.
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The store entry belongs to the relay: its key starts with the id and "-",
// or its tag is the id.
bool entryOfRelay(const std::string& key, const data::RelayRoute* rr, const std::string& relay_id) {
  // The dash keeps id "r1" from matching the key "r10-udp". A null record can still match by its
  // key, so callers test rr themselves.
  return startsWith(key, relay_id + "-") || (rr != nullptr && rr->tag() == relay_id);
}

// "a->b->c" gives "c"; a key without an arrow is returned whole.
std::string lastAddress(const std::string& key) {
  size_t at = key.rfind("->");
  return at == std::string::npos ? key : key.substr(at + 2);
}

// The replacement rule of the gathered candidates.
bool replaces(const transportCandidate& c, const transportCandidate& held) {
  // Score decides first. On equal scores a lower positive latency wins, and a latency of zero or
  // less counts as unknown and loses to a known one. A full tie keeps the held candidate.
  if (c.score != held.score) return c.score > held.score;
  return c.latency > 0 && (held.latency <= 0 || held.latency > c.latency);
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// An empty key list means no filter. A list holding nothing but empty strings is still a filter,
// and it lets no candidate through.
Candidates onlyKeys(Candidates in, const std::vector<std::string>& keys) {
  if (keys.empty()) return in;
  std::unordered_set<std::string> want;
  for (const auto& k : keys) {
    if (!k.empty()) want.insert(k);
  }
  Candidates out;
  for (auto& c : in) {
    if (want.count(c.pathKey)) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Takeover table

void SmartTakeover::mark(const std::string& key, runtime::MonoTime now) {
  // Starts the lifetime, or restarts it for a key that is already present, whether or not it has
  // run out.
  std::lock_guard lock(mu_);
  seen_[key] = now;
}

// Extends a mark that is still live. A missing or expired one is left as it is, so a touch cannot
// start a takeover or revive an old one.
void SmartTakeover::touch(const std::string& key, runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(key);
  if (it == seen_.end() || now - it->second >= kTakeoverLifetime) return;
  it->second = now;
}

// Expired marks are erased here, when they are asked about. An age of exactly kTakeoverLifetime
// already counts as expired.
bool SmartTakeover::active(const std::string& key, runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(key);
  if (it == seen_.end()) return false;
  if (now - it->second >= kTakeoverLifetime) {
    seen_.erase(it);
    return false;
  }
  return true;
}

// A pair without an entry was not probed and is not dead; the same goes for every pair when there
// is no snapshot.
bool DeadPairs::dead(const std::string& pair) const {
  if (!snap) return false;
  auto it = snap->dead.find(pair);
  return it != snap->dead.end() && it->second;
}

// Live pairs are stored too, with the value false, so the size of the map does not answer the
// question.
bool DeadPairs::empty() const {
  if (!snap) return true;
  for (const auto& [k, d] : snap->dead) {
    if (d) return false;
  }
  return true;
}

// clock_ and interfaces_ are built from the member hooks_ because the parameter has been moved
// from by then. hooks_ therefore has to be declared before both in the class.
LegPlanner::LegPlanner(LegHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()), interfaces_(hooks_) {}

Ref<data::ClientSettings> LegPlanner::Settings() { return ClientSettingsOf(hooks_); }

int32_t LegPlanner::Penalty(std::string_view iface, std::string_view hop, std::string_view network) {
  return hooks_.penalty ? hooks_.penalty(iface, hop, network) : 0;
}

// Candidates

Candidates LegPlanner::collectUnifiedCandidates(const std::string& iface) {
  // Holds one candidate per transport, path and interface. When a second one arrives for the same
  // key, replaces() decides which stays.
  std::map<std::string, transportCandidate> held;
  auto add = [&](transportCandidate c) {
    std::string key = c.network + "|" + c.pathKey + "|" + c.iface;
    auto it = held.find(key);
    if (it == held.end()) {
      held.emplace(std::move(key), std::move(c));
    } else if (replaces(c, it->second)) {
      it->second = std::move(c);
    }
  };
  auto snap = hooks_.snapshot ? hooks_.snapshot() : nullptr;
  if (snap) {
    runtime::MonoTime now = clock_.Now();
    for (const auto& raw : snap->slots) {
      // An empty iface means no restriction, so slots of all interfaces pass.
      if (!iface.empty() && raw.Iface != iface) continue;
      // The filters below judge the slot as learnedSlot returns it, not the raw reading, so both
      // can differ in loss, latency and score.
      ProbedRouteSlot slot = learnedSlot(now, raw, hooks_.qualities).first;
      // Full loss rules a slot out, and so does having neither a positive latency nor a positive
      // score. One of the two is enough to stay.
      if (slot.PacketLoss >= 100 || (slot.Latency <= 0 && slot.Score <= 0)) continue;
      transportCandidate c;
      c.pathKey = slot.PathKey;
      c.network = lowerNetwork(slot.Network);
      c.latency = slot.Latency;
      c.firstHop = firstHopFromPathKey(slot.PathKey);
      c.iface = slot.Iface;
      // The penalty is taken off here, so later comparisons see the net score: 80 with a penalty
      // of 15 competes as 65.
      c.score = slot.Score - Penalty(c.iface, c.firstHop, c.network);
      if (c.pathKey.empty() || (c.network != "udp" && c.network != "tcp")) continue;
      if (!iface.empty() && c.iface != iface) continue;
      add(std::move(c));
    }
  }
  // Relay routes name no interface, so they join only an unrestricted query. Their candidates keep
  // an empty iface and their score carries no penalty.
  if (iface.empty() && hooks_.relay_routes) {
    for (const auto& [key, rr] : hooks_.relay_routes()) {
      if (!rr) continue;
      std::string network;
      // The transport is read from the suffix of the store key; entries with neither suffix are
      // passed over.
      if (endsWith(key, "-tcp")) {
        network = "tcp";
      } else if (endsWith(key, "-udp")) {
        network = "udp";
      } else {
        continue;
      }
      for (const auto& path : rr->routes()) {
        // Looser than the test for slots: a path with 100 loss and a score of 5 stays here, while
        // such a slot is dropped.
        if (path.packet_loss() >= 100 && path.score() <= 0) continue;
        transportCandidate c;
        c.pathKey = nodeRoutePathKey(&path);
        if (c.pathKey.empty()) continue;
        c.network = network;
        c.score = path.score();
        c.latency = path.avg_latency();
        c.firstHop = firstHopFromPathKey(c.pathKey);
        add(std::move(c));
      }
    }
  }
  Candidates out;
  out.reserve(held.size());
  // The map is walked in key order, so equal input gives the candidates in the same order on each
  // call.
  for (auto& [k, c] : held) out.push_back(std::move(c));
  return out;
}

// Builds candidates for requested paths that lack a measurement on a transport. Without path keys
// there is nothing to estimate, and without the node or relay route hook the result is empty.
Candidates LegPlanner::estimatedCandidates(const std::string& iface, const std::vector<std::string>& path_keys,
                                           const Candidates& held) {
  if (!hooks_.nodes || !hooks_.relay_routes) return {};
  NodeMap nodes = hooks_.nodes();
  DeadPairs dead = deadRoutePairs();
  std::set<std::pair<std::string, std::string>> have;
  // Pairs of transport and path that are already measured. A path measured on UDP alone still gets
  // a TCP estimate.
  for (const auto& c : held) have.emplace(c.network, c.pathKey);
  Candidates out;
  for (const auto& key : path_keys) {
    if (key.empty() || dead.dead(iface + "|" + key)) continue;
    // The last address of the key identifies the relay, whose stored routes are then searched for
    // the full path.
    std::string relay = nodeIDAndVersionForIP(lastAddress(key), nodes).first;
    auto route = nodeRouteByPathKey(relay, key);
    if (!route || route->hops_size() == 0 || route->hops(0).ip().empty()) continue;
    int32_t hop_sum = 0;
    // Hop 0 stays out of the sum and hops without a positive latency add nothing: latencies 12,
    // 30, 0 and 8 give 38.
    for (int i = 1; i < route->hops_size(); ++i) {
      if (route->hops(i).latency() > 0) hop_sum += route->hops(i).latency();
    }
    std::string hop = firstHopFromPathKey(key);
    for (const char* network : {"udp", "tcp"}) {
      if (have.count({network, key})) continue;
      int32_t lat = hooks_.entry_rtt_latency ? hooks_.entry_rtt_latency(iface, hop_sum, relay, network, *route) : 0;
      // Zero or less means no estimate, which is also the result when the hook is not set.
      if (lat <= 0) continue;
      transportCandidate c;
      c.pathKey = key;
      c.network = network;
      c.latency = static_cast<float>(lat);
      c.firstHop = hop;
      c.iface = iface;
      c.estimated = true;
      // The penalty comes off as it does for probe slots, so estimated and measured scores can be
      // compared.
      c.score = scoreFromMetrics(lat, lat, lat, 0, 0) - Penalty(iface, hop, network);
      out.push_back(std::move(c));
    }
  }
  return out;
}

DeadPairs LegPlanner::deadRoutePairs() {
  auto snap = hooks_.snapshot ? hooks_.snapshot() : nullptr;
  if (!snap) return {};
  // Concurrent callers share the one set built for the snapshot.
  std::call_once(snap->deadOnce, [&] {
    for (const auto& s : snap->slots) {
      std::string pair = s.Iface + "|" + s.PathKey;
      // One working slot makes the pair live whatever the order of the slots: assignment
      // overwrites an earlier true, while emplace leaves an earlier false alone. A pair with 100
      // loss on TCP and 20 ms on UDP is therefore not dead.
      if (s.PacketLoss < 100 && s.Latency > 0) {
        snap->dead[pair] = false;
      } else {
        snap->dead.emplace(pair, true);
      }
    }
  });
  return DeadPairs{snap};
}

// Caps and profiles

Ref<data::Profile> LegPlanner::profileForState(const Ref<data::ProfileState>& state) {
  // The state is found by pointer identity, so it has to be the very object the store holds. An
  // equal copy yields no profile.
  if (!state || !hooks_.profile_states) return nullptr;
  for (const auto& [key, held] : hooks_.profile_states()) {
    if (held.get() != state.get()) continue;
    return hooks_.profile ? hooks_.profile(key) : nullptr;
  }
  return nullptr;
}

// Disconnect prevention comes first and forces one leg, even over a count set on the state. The
// state's own count follows, clamped, and ProfileRouteCap settles the rest.
uint32_t LegPlanner::effectiveRouteCap(const Ref<data::ProfileState>& state, Ref<data::Profile> profile) {
  if (!profile) profile = profileForState(state);
  if (isPreventDisconnect(profile.get())) return 1;
  if (state && state->has_route_connections()) return clampLegs(state->route_connections());
  return ProfileRouteCap(state.get(), profile.get(), 0, 1);
}

// Read-outs

std::optional<adapter::PathScore> LegPlanner::PathScoreOn(const std::string& iface, std::string_view path_key,
                                                          std::string_view network) {
  std::string want = lowerNetwork(network);
  std::optional<transportCandidate> held;
  for (auto& c : collectUnifiedCandidates(iface)) {
    if (c.pathKey != path_key) continue;
    if (!held) {
      held = std::move(c);
      continue;
    }
    bool on = c.network == want, heldOn = held->network == want;
    // The wanted transport outranks the score, which decides only between candidates that are
    // equal in this respect. Asked for "udp", a UDP score of 40 is reported over a TCP score of
    // 90; the TCP one serves when UDP has none.
    if ((on && !heldOn) || (on == heldOn && c.score > held->score)) held = std::move(c);
  }
  if (!held) return std::nullopt;
  adapter::PathScore s;
  s.Score = held->score;
  s.Ping = held->latency;
  return s;
}

// Reorders the routes for one interface without dropping any. Scores come from that interface's
// probe slots, and dead pairs matter only for routes that have no score.
adapter::RefList<data::NodeRoute> LegPlanner::RankRoutesForInterface(const std::string& iface,
                                                                     adapter::RefList<data::NodeRoute> routes) {
  if (routes.size() < 2) return routes;
  struct pathRank {
    int32_t score = 0;
    float latency = 0;
    bool ok = false;
  };
  std::map<std::string, pathRank> ranks;
  for (const auto& c : collectUnifiedCandidates(iface)) {
    auto& r = ranks[c.pathKey];
    // A path may be measured on both transports; its better reading, by score and then by known
    // latency, stands for the route.
    if (!r.ok || c.score > r.score ||
        (c.score == r.score && (r.latency <= 0 || (c.latency > 0 && c.latency < r.latency)))) {
      r = {c.score, c.latency, true};
    }
  }
  DeadPairs dead = deadRoutePairs();
  // With no rank and no dead pair there is no ground for a new order, so the given one stands.
  if (ranks.empty() && dead.empty()) return routes;
  struct item {
    Ref<data::NodeRoute> route;
    std::string key;
    pathRank rank;
    bool dead = false;
  };
  std::vector<item> items;
  for (auto& r : routes) {
    item it;
    it.key = nodeRoutePathKey(r.get());
    auto f = ranks.find(it.key);
    if (f != ranks.end()) it.rank = f->second;
    it.dead = dead.dead(iface + "|" + it.key);
    // The route is moved last because the key above is read through r.
    it.route = std::move(r);
    items.push_back(std::move(it));
  }
  // Ranked routes come first, then unranked ones not known to be dead, then dead ones. The sort is
  // stable, so the given order survives among equals.
  stableSort(items, [](const item& i, const item& j) {
    if (i.rank.ok != j.rank.ok) return i.rank.ok;
    if (!i.rank.ok) return !i.dead && j.dead;
    if (i.rank.score != j.rank.score) return i.rank.score > j.rank.score;
    return i.rank.latency > 0 && j.rank.latency > 0 && i.rank.latency != j.rank.latency &&
           i.rank.latency < j.rank.latency;
  });
  adapter::RefList<data::NodeRoute> out;
  for (auto& it : items) out.push_back(std::move(it.route));
  return out;
}

// For each first hop, names the transport of the best candidate on any of the profile's
// interfaces. Hops without a usable candidate are missing from the result, and a state without a
// route count gives an empty map.
std::map<std::string, std::string> LegPlanner::EntryTransports(const Ref<data::ProfileState>& state,
                                                               const std::vector<std::string>& path_keys) {
  if (!state || !state->has_route_connections()) return {};
  std::map<std::string, transportCandidate> best;
  for (const auto& iface : EffectiveProfileNetworkInterfaces(profileForState(state), state)) {
    Candidates all = onlyKeys(collectUnifiedCandidates(iface), path_keys);
    Candidates est = estimatedCandidates(iface, path_keys, all);
    all.insert(all.end(), est.begin(), est.end());
    for (auto& c : all) {
      if (c.firstHop.empty() || (c.network != "tcp" && c.network != "udp")) continue;
      auto it = best.find(c.firstHop);
      if (it == best.end()) {
        best.emplace(c.firstHop, std::move(c));
      } else if (betterTransportCandidate(c, it->second)) {
        it->second = std::move(c);
      }
    }
  }
  std::map<std::string, std::string> out;
  for (const auto& [hop, c] : best) out[hop] = c.network;
  return out;
}

// The keys in first keep their order and lead the list; the relay's stored paths follow. The set
// drops repeats across both sources.
std::vector<std::string> LegPlanner::pathKeysForRelayNode(const std::string& relay_id,
                                                          const std::vector<std::string>& first) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& k : first) {
    if (!k.empty() && seen.insert(k).second) out.push_back(k);
  }
  if (!hooks_.relay_routes || relay_id.empty()) return out;
  for (const auto& [key, rr] : hooks_.relay_routes()) {
    if (!entryOfRelay(key, rr.get(), relay_id) || !rr) continue;
    for (const auto& path : rr->routes()) {
      std::string k = nodeRoutePathKey(&path);
      if (seen.insert(k).second) out.push_back(std::move(k));
    }
  }
  return out;
}

// Searches the records of the given relay alone. If several hold the path, the first one in store
// order answers.
Ref<data::NodeRoute> LegPlanner::nodeRouteByPathKey(const std::string& relay_id, const std::string& path_key) {
  if (!hooks_.relay_routes || relay_id.empty() || path_key.empty()) return nullptr;
  for (const auto& [key, rr] : hooks_.relay_routes()) {
    if (!rr || !entryOfRelay(key, rr.get(), relay_id)) continue;
    auto paths = relayPaths(key, rr);
    auto it = paths->find(path_key);
    if (it != paths->end()) return it->second;
  }
  return nullptr;
}

// Returns the paths of one relay record by key, built once and then reused. Callers get a shared
// pointer to a constant map, so they can go on reading after the lock is released and after the
// index is replaced.
std::shared_ptr<const std::map<std::string, Ref<data::NodeRoute>>> LegPlanner::relayPaths(
    const std::string& key, const Ref<data::RelayRoute>& rr) {
  int n = rr ? rr->routes_size() : 0;
  {
    std::lock_guard lock(idx_mu_);
    auto it = relayPathIdx_.find(key);
    // An index is valid while the record is the same object with the same number of routes. A
    // changed path shows up once the record is replaced or its route count changes.
    if (it != relayPathIdx_.end() && it->second.rr == rr && it->second.n == n) return it->second.byPath;
  }
  // Built outside the lock so that other lookups need not wait. Two callers may build the same
  // index at once; the later one is stored and both hold a complete map.
  auto byPath = std::make_shared<std::map<std::string, Ref<data::NodeRoute>>>();
  if (rr) {
    for (int i = 0; i < n; ++i) {
      std::string k = nodeRoutePathKey(&rr->routes(i));
      // When a path occurs twice in a record, the first route keeps the key.
      if (k.empty() || byPath->count(k)) continue;
      // Shares the route's lifetime: the path lives inside the record.
      byPath->emplace(std::move(k), Ref<data::NodeRoute>(rr, &rr->routes(i)));
    }
  }
  std::lock_guard lock(idx_mu_);
  relayPathIdx_[key] = relayPathIndex{rr, n, byPath};
  return byPath;
}

// The smart starter

bool LegPlanner::starterCountsSet() {
  auto s = Settings();
  for (const auto& e : s->interface_route_settings()) {
    if (e.has_tcp_routes() || e.has_udp_routes()) return true;
  }
  return (s->has_tcp_routes() && s->tcp_routes() != 1) || (s->has_udp_routes() && s->udp_routes() != 1);
}

// The flag tells whether the starter applies, apart from what it found: no legs with true is an
// answer, while false sends the caller to the smart selection.
std::pair<Legs, bool> LegPlanner::starterRouteLegs(const Ref<data::ProfileState>& state, const std::string& iface,
                                                   const std::vector<std::string>& path_keys,
                                                   runtime::MonoTime now) {
  if (!state || !state->has_route_connections()) return {{}, false};
  auto profile = profileForState(state);
  if (isPreventDisconnect(profile.get()) || !starterCountsSet()) return {{}, false};
  // A live takeover leaves the profile to the smart selection until the mark expires.
  if (!state->profileid().empty() && takeover_.active(state->profileid(), now)) return {{}, false};
  auto ifaces = EffectiveProfileNetworkInterfaces(profile, state);
  uint64_t total = 0;
  // The sum is widened to 64 bits because the counts come from settings and could overflow 32 bits
  // when added.
  for (const auto& i : ifaces) total += uint64_t(clientUdpRoutesForInterface(i)) + clientTcpRoutesForInterface(i);
  if (total == 0) return {{}, false};
  // The profile's interfaces are planned together even though one is asked for, because they share
  // the used hops. An interface outside the profile is planned alone.
  std::vector<std::string> run = contains(ifaces, iface) ? ifaces : std::vector<std::string>{iface};
  // Each run starts with an empty set of used hops. Interfaces are served in list order, so what
  // an earlier one takes affects the choice of the later ones.
  auto runOnce = [&](bool spread) {
    std::set<std::string> used;
    std::map<std::string, Legs> per;
    for (const auto& i : run) {
      if (per.count(i)) continue;
      per[i] = starterLegsOnInterface(i, path_keys, used, spread);
    }
    return per;
  };
  auto per = runOnce(false);
  size_t count = 0;
  std::set<std::string> hops;
  for (const auto& [i, legs] : per) {
    count += legs.size();
    for (const auto& l : legs) hops.insert(firstHopFromPathKey(l.PathKey));
  }
  std::set<std::string> keyHops;
  for (const auto& k : path_keys) {
    if (!k.empty()) keyHops.insert(firstHopFromPathKey(k));
  }
  // Runs again when two or more legs all share one first hop although the keys offer others. With
  // one UDP and one TCP leg and paths through hops A and B, the first run may put both on A, since
  // it tracks hops per transport. The spread run tracks them across transports, so TCP goes to B.
  if (count >= 2 && hops.size() == 1 && !hops.begin()->empty() && keyHops.size() >= 2) per = runOnce(true);
  return {per[iface], true};
}

// Lists the keys that can fill open places: the requested ones or, if none were given, those of
// the candidates without repeats.
std::vector<std::string> LegPlanner::fillKeys(const std::string& iface, const std::vector<std::string>& path_keys,
                                              const Candidates& candidates) {
  std::vector<std::string> keys;
  if (!path_keys.empty()) {
    keys = path_keys;
  } else {
    std::unordered_set<std::string> seen;
    for (const auto& c : candidates) {
      if (!c.pathKey.empty() && seen.insert(c.pathKey).second) keys.push_back(c.pathKey);
    }
  }
  DeadPairs dead = deadRoutePairs();
  // Dead keys move to the back instead of being dropped, so they remain a last resort. Both groups
  // keep their order.
  std::stable_partition(keys.begin(), keys.end(), [&](const std::string& k) { return !dead.dead(iface + "|" + k); });
  return keys;
}

// Measured candidates are gathered first because the estimates need them to see which pairs are
// already covered.
Candidates LegPlanner::gatherCandidates(const std::string& iface, const std::vector<std::string>& path_keys) {
  Candidates all = onlyKeys(collectUnifiedCandidates(iface), path_keys);
  Candidates est = estimatedCandidates(iface, path_keys, all);
  all.insert(all.end(), est.begin(), est.end());
  return all;
}

// Picks legs for one interface up to its configured UDP and TCP counts. The used hops belong to
// the caller and carry over to the next interface. Fewer legs come back when the distinct paths
// run out.
Legs LegPlanner::starterLegsOnInterface(const std::string& iface, const std::vector<std::string>& path_keys,
                                        std::set<std::string>& used, bool spread) {
  uint32_t want[2] = {clientUdpRoutesForInterface(iface), clientTcpRoutesForInterface(iface)};
  Candidates cands = gatherCandidates(iface, path_keys);
  std::vector<std::string> keys = fillKeys(iface, path_keys, cands);
  Legs out;
  if (keys.empty()) {
    // With no path known, the legs carry an empty path key. The counts come from settings, so a
    // fixed maximum bounds the list.
    for (uint32_t i = 0; i < std::min(want[0], kMaxEmptyStarterLegs); ++i) out.push_back({"", "udp"});
    for (uint32_t i = 0; i < std::min(want[1], kMaxEmptyStarterLegs); ++i) out.push_back({"", "tcp"});
    return out;
  }
  std::set<std::string> taken;
  const char* networks[2] = {"udp", "tcp"};
  for (int n = 0; n < 2; ++n) {
    std::string network = networks[n];
    uint32_t chosen = 0;
    // Pass 0 refuses a first hop that is already used; pass 1 allows it. A path is not taken twice
    // in either pass: per transport in the normal run, across both when spreading.
    auto tryKey = [&](const std::string& key, int pass) {
      std::string hop = firstHopFromPathKey(key);
      std::string tk = spread ? key : network + "|" + key;
      std::string uk = spread ? hop : network + "|" + hop;
      if (taken.count(tk) || (pass == 0 && used.count(uk))) return;
      taken.insert(tk);
      used.insert(uk);
      out.push_back({key, network});
      ++chosen;
    };
    Candidates list;
    for (const auto& c : cands) {
      // A candidate without an interface is not tied to one and may serve here.
      if (c.network == network && (c.iface.empty() || c.iface == iface)) list.push_back(c);
    }
    sortCandidates(list);
    // Both passes over the candidates finish before bare keys are tried, so a known path on a used
    // hop beats an unknown one on a new hop. With two legs wanted, candidates A1 and A2 on hop A
    // and a bare key B1, the legs are A1 and A2.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& c : list) {
        if (chosen >= want[n]) break;
        tryKey(c.pathKey, pass);
      }
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& k : keys) {
        if (chosen >= want[n]) break;
        if (!k.empty()) tryKey(k, pass);
      }
    }
  }
  return out;
}

// Interfaces of a profile

std::string LegPlanner::EffectiveProfileDefaultInterface(const Ref<data::ProfileState>& state) {
  return interfaces_.EffectiveProfileDefaultInterface(state);
}

std::vector<std::string> LegPlanner::EffectiveProfileNetworkInterfaces(const Ref<data::Profile>& profile,
                                                                       const Ref<data::ProfileState>& state) {
  return interfaces_.EffectiveProfileNetworkInterfaces(profile, state);
}

// Leg counts

uint32_t LegPlanner::defaultGlobalTcpRoutes() {
  auto s = Settings();
  return s->has_tcp_routes() ? s->tcp_routes() : 1;
}

uint32_t LegPlanner::defaultGlobalUdpRoutes() {
  auto s = Settings();
  return s->has_udp_routes() ? s->udp_routes() : 1;
}

// The first entry for the interface that sets a TCP count wins. Entries that leave it unset are
// passed over, and the global count is the fallback.
uint32_t LegPlanner::clientTcpRoutesForInterface(const std::string& iface) {
  auto s = Settings();
  for (const auto& e : s->interface_route_settings()) {
    if (e.interface() == iface && e.has_tcp_routes()) return e.tcp_routes();
  }
  return s->has_tcp_routes() ? s->tcp_routes() : 1;
}

uint32_t LegPlanner::clientUdpRoutesForInterface(const std::string& iface) {
  auto s = Settings();
  for (const auto& e : s->interface_route_settings()) {
    if (e.interface() == iface && e.has_udp_routes()) return e.udp_routes();
  }
  return s->has_udp_routes() ? s->udp_routes() : 1;
}

// Under disconnect prevention or a route count, the number is not a setting but a count of TCP
// legs in a fresh plan. That plan gets no path keys, so it rests on measured candidates without
// estimates. Otherwise the state's TCP count comes before the client's.
uint32_t LegPlanner::EffectiveTcpRoutesForInterface(const Ref<data::ProfileState>& state, const std::string& iface) {
  auto profile = profileForState(state);
  if (isPreventDisconnect(profile.get()) || (state && state->has_route_connections())) {
    uint32_t n = 0;
    for (const auto& l : UnifiedRouteLegsForInterface(state, iface, {})) n += l.Network == "tcp";
    return n;
  }
  if (state && state->has_tcp_connections()) return state->tcp_connections();
  return clientTcpRoutesForInterface(iface);
}

// Works like its TCP counterpart but plans anew, so measurements that change between the two calls
// can shift a leg from one count to the other.
uint32_t LegPlanner::EffectiveUdpRoutesForInterface(const Ref<data::ProfileState>& state, const std::string& iface) {
  auto profile = profileForState(state);
  if (isPreventDisconnect(profile.get()) || (state && state->has_route_connections())) {
    uint32_t n = 0;
    for (const auto& l : UnifiedRouteLegsForInterface(state, iface, {})) n += l.Network == "udp";
    return n;
  }
  if (state && state->has_udp_connections()) return state->udp_connections();
  return clientUdpRoutesForInterface(iface);
}

// Legs

Legs LegPlanner::UnifiedRouteLegsForInterface(const Ref<data::ProfileState>& state, const std::string& iface,
                                              const std::vector<std::string>& path_keys) {
  auto [legs, applies] = starterRouteLegs(state, iface, path_keys, clock_.Now());
  // An empty list is returned as it is when the starter applies; the smart selection does not fill
  // it.
  if (applies) return legs;
  return smartLegsForInterface(state, iface, path_keys);
}

Legs LegPlanner::smartLegsForInterface(const Ref<data::ProfileState>& state, const std::string& iface,
                                       const std::vector<std::string>& path_keys) {
  auto profile = profileForState(state);
  bool prevent = isPreventDisconnect(profile.get());
  if (!prevent && !(state && state->has_route_connections())) return {};
  uint32_t cap = effectiveRouteCap(state, profile);
  // Disconnect prevention means one leg, and this is the only branch that imposes the preferred
  // transport.
  if (prevent) return routeLegsOnInterface(cap, iface, path_keys, PreferredTransportNetwork(state));
  auto ifaces = EffectiveProfileNetworkInterfaces(profile, state);
  // The cap covers the interfaces together, so the whole plan is made and this interface's share
  // picked out. With a cap of 3 on two interfaces, one may get two legs and the other one, or one
  // may get none.
  if (ifaces.size() > 1 && contains(ifaces, iface)) {
    auto filed = smartRouteLegs(cap, ifaces, path_keys);
    auto it = filed.find(iface);
    return it == filed.end() ? Legs{} : it->second;
  }
  return routeLegsOnInterface(cap, iface, path_keys, "");
}

Legs LegPlanner::routeLegsOnInterface(uint32_t cap, const std::string& iface,
                                      const std::vector<std::string>& path_keys, const std::string& network) {
  Candidates cands = gatherCandidates(iface, path_keys);
  // Filtering comes before the selection, so places are not spent on candidates of the other
  // transport.
  if (!network.empty()) {
    Candidates on;
    for (auto& c : cands) {
      if (c.network == network) on.push_back(std::move(c));
    }
    cands = std::move(on);
  }
  uint32_t want = clampLegs(cap);
  Candidates selected = SelectBestTransportLegs(cap, cands);
  std::vector<std::string> fill = fillKeys(iface, path_keys, cands);
  if (!selected.empty()) {
    // Padding comes before the second transport is added. At a full cap the best path's twin then
    // has to displace a weaker leg instead of pushing the list over the cap.
    if (selected.size() < want && !fill.empty()) selected = padTransportLegsToCap(std::move(selected), cap, fill);
    selected = withBestOnBothTransports(cap, std::move(selected), cands);
  } else {
    selected = ColdStartTransportLegs(cap, fill);
  }
  Legs out;
  if (selected.empty()) {
    if (!network.empty()) {
      // The requested transport is kept even when no path is known, which emptyLegs could not do
      // as it is given only the cap.
      for (uint32_t i = 0; i < want; ++i) out.push_back({"", network});
      return out;
    }
    return emptyLegs(cap);
  }
  // The cold start is not told the requested transport, so that one is written over whatever its
  // legs carry.
  for (const auto& c : selected) out.push_back({c.pathKey, network.empty() ? c.network : network});
  return out;
}

Candidates LegPlanner::padTransportLegsToCap(Candidates selected, uint32_t cap,
                                             const std::vector<std::string>& path_keys) {
  cap = clampLegs(cap);
  if (selected.size() >= cap || path_keys.empty()) return selected;
  // Padding legs follow the transport of the first selected leg, or UDP when there is none.
  std::string network = selected.empty() || selected[0].network.empty() ? "udp" : selected[0].network;
  std::unordered_set<std::string> paths, hops;
  for (const auto& c : selected) {
    paths.insert(c.pathKey);
    if (!c.firstHop.empty()) hops.insert(c.firstHop);
  }
  // The stop test reads the size of the list while it grows, so selected has to be captured by
  // reference.
  appendSpreadPaths(selected, path_keys, network, paths, hops, [&] { return selected.size() < cap; });
  return selected;
}

// Tries to have the best path, taken to be selected[0], on both transports. The list comes back
// unchanged when the cap is 1, when the best is not truly measured or when the other transport has
// no measurement on the same interface and path.
Candidates LegPlanner::withBestOnBothTransports(uint32_t cap, Candidates selected, const Candidates& all) {
  cap = clampLegs(cap);
  if (cap == 1 || selected.empty()) return selected;
  const transportCandidate best = selected[0];
  if (best.pathKey.empty() || best.estimated || best.latency <= 0) return selected;
  std::string other = lowerNetwork(best.network) == "tcp" ? "udp" : "tcp";
  std::optional<transportCandidate> found;
  for (const auto& c : all) {
    if (c.iface != best.iface || c.pathKey != best.pathKey || lowerNetwork(c.network) != other || c.estimated ||
        c.latency <= 0) {
      continue;
    }
    if (!found || betterTransportCandidate(c, *found)) found = c;
  }
  if (!found) return selected;
  for (const auto& s : selected) {
    if (s.iface == found->iface && s.pathKey == found->pathKey && lowerNetwork(s.network) == other) return selected;
  }
  // The twin goes directly behind the best leg; the others follow in their old order.
  Candidates out{best, *found};
  if (selected.size() < cap) {
    out.insert(out.end(), selected.begin() + 1, selected.end());
    return out;
  }
  // The list is full, so one leg must go. These counts show which legs are the last of their
  // interface or the only one on another first hop.
  std::map<std::string, int> perIface;
  int otherHops = 0, otherAt = -1;
  for (size_t i = 0; i < selected.size(); ++i) {
    perIface[selected[i].iface]++;
    if (selected[i].firstHop != best.firstHop) {
      ++otherHops;
      otherAt = static_cast<int>(i);
    }
  }
  // Seeks the weakest leg that may go, leaving out index 0. The last leg of another interface
  // stays, as does the only leg on a different first hop. With A and C on hop h1 and B on h2, all
  // on one interface, B is protected and C is the victim.
  int victim = -1;
  for (int i = static_cast<int>(selected.size()) - 1; i >= 1; --i) {
    const auto& s = selected[i];
    if (s.iface != best.iface && perIface[s.iface] < 2) continue;
    if (otherHops == 1 && i == otherAt) continue;
    if (victim < 0 || betterTransportCandidate(selected[victim], s)) victim = i;
  }
  // The twin must also beat the victim; otherwise the existing selection stands.
  if (victim < 0 || !betterTransportCandidate(*found, selected[victim])) return selected;
  for (int i = 1; i < static_cast<int>(selected.size()); ++i) {
    if (i != victim) out.push_back(selected[i]);
  }
  return out;
}

// Shares one cap among several interfaces: selects from a common pool, tops up from the requested
// keys and then tries the best path on both transports. Interfaces that get no leg are missing
// from the map.
std::map<std::string, Legs> LegPlanner::smartRouteLegs(uint32_t cap, const std::vector<std::string>& ifaces,
                                                       const std::vector<std::string>& path_keys) {
  cap = clampLegs(cap);
  Candidates pool;
  std::map<std::string, transportCandidate> bestOf;
  for (const auto& iface : ifaces) {
    for (auto& c : gatherCandidates(iface, path_keys)) {
      c.iface = iface;
      auto it = bestOf.find(iface);
      if (it == bestOf.end()) {
        // Copied here because the same candidate is moved into the pool further down.
        bestOf.emplace(iface, c);
      } else if (betterTransportCandidate(c, it->second)) {
        it->second = c;
      }
      pool.push_back(std::move(c));
    }
  }
  Candidates selected = SelectBestLegsAcrossInterfaces(cap, pool);
  if (!path_keys.empty() && selected.size() < cap) {
    DeadPairs dead = deadRoutePairs();
    std::unordered_set<std::string> pairs, hops;
    for (const auto& c : selected) {
      pairs.insert(c.iface + "|" + c.pathKey);
      hops.insert(c.firstHop);
    }
    // The conditions loosen step by step: live path on a new hop, live path on any hop, dead path
    // on a new hop, then anything. A live path on a used hop thus comes before a dead one on a new
    // hop.
    const bool passes[4][2] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const auto& [skipDead, newHop] : passes) {
      // A sweep adds at most one leg per interface, so the legs are dealt out in turn. With a cap
      // of 4, nothing selected, interfaces w1 and w2 and live keys k1 to k3 on distinct hops, the
      // first pass gives w1/k1, w2/k2 and w1/k3; the second reuses a hop for w1/k2.
      for (size_t sweep = 0; sweep < path_keys.size() && selected.size() < cap; ++sweep) {
        bool added = false;
        for (const auto& iface : ifaces) {
          if (selected.size() >= cap) break;
          for (const auto& key : path_keys) {
            if (key.empty()) continue;
            std::string pair = iface + "|" + key;
            if (pairs.count(pair) || (skipDead && dead.dead(pair))) continue;
            std::string hop = firstHopFromPathKey(key);
            if (newHop && hops.count(hop)) continue;
            transportCandidate c;
            c.pathKey = key;
            auto b = bestOf.find(iface);
            // The path itself has no measurement to go by, so it takes the transport of the
            // interface's best candidate, or UDP if there is none.
            c.network = b == bestOf.end() || b->second.network.empty() ? "udp" : b->second.network;
            c.firstHop = hop;
            c.iface = iface;
            pairs.insert(pair);
            hops.insert(hop);
            selected.push_back(std::move(c));
            added = true;
            break;
          }
        }
        if (!added) break;
      }
    }
  }
  selected = withBestOnBothTransports(cap, std::move(selected), pool);
  std::map<std::string, Legs> out;
  for (const auto& c : selected) out[c.iface].push_back({c.pathKey, c.network});
  return out;
}

// Transport switches

std::string LegPlanner::PreferredTransportNetwork(const Ref<data::ProfileState>& state) {
  data::PreferredTransport p = data::PREFERRED_TRANSPORT_AUTO;
  auto s = Settings();
  // A value set on the state wins even when it is AUTO. The result is then empty, meaning no
  // preference, and the client setting is not consulted.
  if (state && state->has_preferred_transport()) {
    p = state->preferred_transport();
  } else if (s->has_preferred_transport()) {
    p = s->preferred_transport();
  }
  if (p == data::PREFERRED_TRANSPORT_TCP) return "tcp";
  if (p == data::PREFERRED_TRANSPORT_UDP) return "udp";
  return "";
}

bool LegPlanner::RelayTransportFallbackEnabled(const Ref<data::ProfileState>& state) {
  // An explicit false on the state overrides a true in the client settings. With neither set, the
  // fallback is off.
  if (state && state->has_relay_transport_fallback()) return state->relay_transport_fallback();
  auto s = Settings();
  return s->has_relay_transport_fallback() && s->relay_transport_fallback();
}

}  // namespace velkor::coordinator::legs
