// Path spreading over one session: owner keys keep the legs of a session on
// distinct paths where free paths allow, at most one leg runs a two-hop path
// (more only when earlier passes settled them), and every interface keeps a
// leg. The plan remembers what earlier passes settled, carried, left waiting
// and dropped, so consecutive passes stay stable.
#include <algorithm>

#include "data/records.h"
#include "protocol/vrn/client/plan/plan.h"

namespace velkor::protocol::vrn::client::plan {

namespace {

// A route counts as two-hop from three listed hops on, as in entry, middle, relay. One or two
// listed hops stay below the limit, and a null route is not two-hop.
bool twoHopRoute(const RouteRef& r) { return r && r->hops().size() > 2; }

// The route is left out of the key on purpose of lookup: a leg that moves to another path is still
// found under the same slot in later passes.
relaySlotKey slotOf(const relayPathSpec& s) { return relaySlotKey{s.isTCP, s.iface, s.slot}; }

bool hasIface(const std::vector<std::string>& ifaces, const std::string& name) {
  return std::find(ifaces.begin(), ifaces.end(), name) != ifaces.end();
}

}  // namespace

// An empty path key is returned as it is, without the transport added, so a caller can still tell
// a missing path with empty().
std::string pathOwnerKey(const RouteRef& route, bool isTCP) {
  std::string key = nodeRoutePathKey(route);
  if (key.empty()) return key;
  return routeOwnerKey(key, isTCP);
}

// With the flag set, spreadPaths leaves the transport out of its owner keys, so a TCP and a UDP
// leg on one path compete for it. It has to be set before the pass it should affect.
void setOneTransport(relaySessionPlan* p, bool value) {
  if (p == nullptr) return;
  std::lock_guard lock(p->mu);
  p->tcpOnly = value;
}

// Returns a copy made under the lock, so the caller can compare against the bindings of that
// moment while spreading rebinds slots in the plan.
std::map<relaySlotKey, std::string> boundSlots(relaySessionPlan* p) {
  if (p == nullptr) return {};
  std::lock_guard lock(p->mu);
  return p->slotRoutes;
}

// Prepares the input of spreadPaths: removes dropped slots and gives each remaining spec a settled
// flag at the same index. The tests run in order of strength: dropped, waiting, carried, then
// bound to the proposed path.
std::pair<std::vector<relayPathSpec>, std::vector<bool>> settledSpecs(relaySessionPlan* p,
                                                                      std::vector<relayPathSpec> specs,
                                                                      const std::map<relaySlotKey, std::string>& bound) {
  // The flag list stays empty here; spreadPaths reads a missing flag as not settled.
  if (p == nullptr) return {std::move(specs), {}};
  std::vector<relayPathSpec> out;
  std::vector<bool> flags;
  std::lock_guard lock(p->mu);
  for (auto& s : specs) {
    relaySlotKey key = slotOf(s);
    if (p->droppedSlots.count(key) > 0) continue;
    bool settled = false;
    // Waiting is tested before the other states because a slot bound in an earlier pass keeps its
    // old entry in slotRoutes when it later waits. Without this order that old path could make it
    // look settled.
    if (p->waitingSlots.count(key) > 0) {
      settled = false;
    } else if (p->carriedSlots.count(key) > 0) {
      // A carried slot is settled without comparing its path, since the plan has not necessarily
      // run a pass of its own yet.
      settled = true;
    } else if (p->spreadDone) {
      // After a pass, a slot is settled only if the proposal repeats its bound path. A slot bound
      // to A but now proposed on B competes again like a new leg.
      auto it = bound.find(key);
      settled = it != bound.end() && it->second == nodeRoutePathKey(s.route);
    }
    out.push_back(std::move(s));
    flags.push_back(settled);
  }
  return {std::move(out), std::move(flags)};
}

void noteSpread(relaySessionPlan* p, const std::vector<relaySlotKey>& dropped, const std::vector<relaySlotKey>& waiting) {
  if (p == nullptr) return;
  std::lock_guard lock(p->mu);
  // Set even when nothing waited or was dropped; from here on bound paths count as settled in
  // settledSpecs.
  p->spreadDone = true;
  // The waiting set is replaced while the dropped set grows. A waiting leg is thus judged anew in
  // each pass, but a dropped slot stays out for the life of the plan.
  p->waitingSlots = std::set<relaySlotKey>(waiting.begin(), waiting.end());
  p->droppedSlots.insert(dropped.begin(), dropped.end());
}

// One finished pass decides every slot of the plan, even one that is waiting or was not proposed.
// Before that, only slots carried from the old plan are decided.
bool pathDecided(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot) {
  if (p == nullptr) return false;
  std::lock_guard lock(p->mu);
  return p->spreadDone || p->carriedSlots.count(relaySlotKey{isTCP, std::string(iface), slot}) > 0;
}

bool wasWaiting(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot) {
  if (p == nullptr) return false;
  std::lock_guard lock(p->mu);
  return p->waitingSlots.count(relaySlotKey{isTCP, std::string(iface), slot}) > 0;
}

// Hands the memory of a replaced plan to its successor. spreadDone is not copied, so the new plan
// treats only the carried slots as settled until its own first pass ends.
void carrySlots(relaySessionPlan* p, relaySessionPlan* old, const std::vector<std::string>& replanned) {
  // Equal pointers end here, because the two locks below would otherwise take one mutex twice.
  if (p == nullptr || old == nullptr || p == old) return;
  // The plan being replaced is always locked first.
  std::lock_guard oldLock(old->mu);
  std::lock_guard newLock(p->mu);
  // A slot comes over if its interface is bound in the new plan and is not being planned again.
  // bindInterfaces of the new plan must therefore be filled before the call.
  auto carried = [&](const relaySlotKey& k) { return hasIface(p->bindInterfaces, k.iface) && !hasIface(replanned, k.iface); };
  for (const auto& [key, path] : old->slotRoutes) {
    if (!carried(key)) continue;
    p->slotRoutes[key] = path;
    // Only slots with a recorded path become carried; a slot that just waited comes over through
    // waitingSlots alone.
    p->carriedSlots.insert(key);
  }
  for (const auto& k : old->waitingSlots) {
    if (carried(k)) p->waitingSlots.insert(k);
  }
  for (const auto& k : old->droppedSlots) {
    if (carried(k)) p->droppedSlots.insert(k);
  }
}

// Compares by live, measured, score and then ping, each deciding only when the ones before are
// equal. Score 60 with ping 90 beats score 50 with ping 10. A tie is false both ways, which the
// sort in movePaths needs and which lets the earlier leg keep its path.
bool betterRank(const pathRank& a, const pathRank& b) {
  if (a.live != b.live) return a.live;
  if (a.measured != b.measured) return a.measured;
  if (a.score != b.score) return a.score > b.score;
  bool ap = a.ping > 0, bp = b.ping > 0;
  if (ap != bp) return ap;
  if (ap && bp) return a.ping < b.ping;
  return false;
}

// The score is looked up for this interface, path and transport together. Without a scorer or a
// score the leg stays unmeasured and is ranked by live alone.
pathRank specPlanner::specRank(const relayPathSpec& spec) const {
  pathRank r;
  r.live = !spec.backup;
  if (auto* scorer = adapter::OptionalOf(o_.coordinator).path_scorer) {
    auto s = scorer->PathScoreOn(spec.iface, nodeRoutePathKey(spec.route), spec.isTCP ? "tcp" : "udp");
    if (s.has_value()) {
      r.measured = true;
      r.score = s->Score;
      r.ping = s->Ping;
    }
  }
  return r;
}

// Returns the index of the best-ranked two-hop leg, or -1 if there is none. An equal rank does not
// replace the earlier one, so input order settles ties.
int specPlanner::bestTwoHopSpec(const std::vector<relayPathSpec>& specs) const {
  int best = -1;
  pathRank bestRank;
  for (size_t i = 0; i < specs.size(); i++) {
    if (!twoHopRoute(specs[i].route)) continue;
    pathRank r = specRank(specs[i]);
    if (best < 0 || betterRank(r, bestRank)) {
      best = static_cast<int>(i);
      bestRank = r;
    }
  }
  return best;
}

// Finds new routes for the losing legs in two rounds, first unclaimed paths, then shared ones. It
// returns the route by spec index and updates claimed, claimedOn and kept, which the caller goes
// on using.
std::map<int, RouteRef> specPlanner::movePaths(const InboundContext* md, const std::vector<relayPathSpec>& specs,
                                               const std::vector<int>& losers,
                                               const std::function<std::string(int, const RouteRef&)>& keyOf,
                                               std::set<std::string>& claimed,
                                               std::map<std::string, std::set<std::string>>& claimedOn,
                                               std::map<std::string, int>& kept) const {
  std::map<int, RouteRef> moves;
  if (losers.empty()) return moves;
  struct option {
    int mover;
    RouteRef route;
    pathRank rank;
  };
  std::vector<option> options;
  RouteList pool = p_.expandRelayRoutePool(md);
  for (int li : losers) {
    const relayPathSpec& spec = specs[li];
    for (const auto& r : p_.routesOnIface(md, spec.iface, pool)) {
      // Routes with more than two listed hops are left out, so a move cannot create another
      // two-hop leg.
      if (!r || r->hops().empty() || r->hops().size() > 2) continue;
      // The candidate is ranked on a copy of the losing spec, so interface, transport and backup
      // state are those the moved leg would have.
      relayPathSpec on = spec;
      on.route = r;
      options.push_back({li, r, specRank(on)});
    }
  }
  // Options of all losers are sorted together, so the best pairing picks first whichever leg it
  // belongs to. Equal ranks keep the order of losers and routes.
  std::stable_sort(options.begin(), options.end(),
                   [](const option& a, const option& b) { return betterRank(a.rank, b.rank); });
  auto take = [&](const option& o, bool global) {
    const relayPathSpec& spec = specs[o.mover];
    std::string key = keyOf(o.mover, o.route);
    moves[o.mover] = o.route;
    // A shared path is already claimed by another leg, so only the first round adds to the
    // session-wide set.
    if (global) claimed.insert(key);
    claimedOn[spec.iface].insert(key);
    // A backup does not count as a leg that keeps its interface alive.
    if (!spec.backup) kept[spec.iface]++;
  };
  for (const auto& o : options) {
    // The first round gives a leg at most one route and hands out no path that is already claimed.
    if (moves.count(o.mover) > 0 || claimed.count(keyOf(o.mover, o.route)) > 0) continue;
    take(o, true);
  }
  // Two-hop losers may share a shorter path used elsewhere when their own
  // interface would otherwise keep no leg.
  for (const auto& o : options) {
    const relayPathSpec& spec = specs[o.mover];
    if (moves.count(o.mover) > 0 || !twoHopRoute(spec.route)) continue;
    // Sharing is allowed across interfaces only; the same key twice on one interface would add no
    // second path.
    if (claimedOn[spec.iface].count(keyOf(o.mover, o.route)) > 0) continue;
    if (!spec.backup && kept[spec.iface] > 0) continue;
    take(o, false);
  }
  return moves;
}

namespace {

// Releases waiting planned paths so that every interface keeps a leg: a
// waiting one of the interface takes the path of an owner whose interface can
// spare one, else it shares the owner's path itself.
void keepLegPerInternet(const std::vector<relayPathSpec>& specs, const std::vector<std::string>& keys,
                        const std::map<std::string, int>& owner, std::vector<bool>& waiting,
                        const std::vector<bool>& settled, int t, std::map<std::string, int>& kept) {
  const int n = static_cast<int>(specs.size());
  for (int i = 0; i < n; i++) {
    const relayPathSpec& si = specs[i];
    // The first release raises kept to 1, so further waiting legs of the same interface are passed
    // over.
    if (!waiting[i] || si.backup || kept[si.iface] > 0) continue;
    int found = -1, foundOwner = -1;
    for (int j = 0; j < n && found < 0; j++) {
      const relayPathSpec& sj = specs[j];
      // The search looks at all waiting live legs of the interface, not just leg i, since another
      // one's path may have an owner that can step back.
      if (!waiting[j] || sj.backup || sj.iface != si.iface) continue;
      auto it = owner.find(keys[j]);
      if (it == owner.end()) continue;
      int o = it->second;
      const relayPathSpec& so = specs[o];
      // The owner map is not changed after a swap. The waiting test on the owner keeps the same
      // path from being handed over a second time.
      if (o == j || o == t || settled[o] || waiting[o] || so.backup) continue;
      // An owner whose interface has one live leg cannot give it up, or that interface would be
      // left with none.
      if (kept[so.iface] < 2) continue;
      bool another = false;
      for (int m = 0; m < n && !another; m++) {
        // The owner's interface must also keep another leg of the same transport. With one UDP and
        // one TCP leg there, kept is 2 but neither can be spared.
        another = m != o && specs[m].iface == so.iface && specs[m].isTCP == so.isTCP && !waiting[m] && !specs[m].backup;
      }
      if (!another) continue;
      found = j;
      foundOwner = o;
    }
    // The swap moves one leg between interfaces: with kept at 2 and 0, both end at 1, and the
    // former owner waits.
    if (found >= 0) {
      waiting[foundOwner] = true;
      kept[specs[foundOwner].iface]--;
      waiting[found] = false;
      kept[si.iface]++;
    } else {
      // No owner can be spared, so leg i is released on its proposed path and two legs use that
      // path.
      waiting[i] = false;
      kept[si.iface]++;
    }
  }
}

}  // namespace

// Works by index: choose the two-hop leg, give each path an owner, move the losers, decide who
// waits, then build the result. Legs come out in input order, and the plan is updated only at the
// end.
std::vector<relayPathSpec> specPlanner::spreadPaths(const InboundContext* md, relaySessionPlan* plan,
                                                    const std::vector<relayPathSpec>& specs,
                                                    const std::vector<bool>& settledIn) const {
  if (specs.empty()) return specs;
  const int n = static_cast<int>(specs.size());
  const bool single = oneTransport(plan);
  auto keyOf = [single, &specs](int i, const RouteRef& route) {
    std::string pk = nodeRoutePathKey(route);
    if (pk.empty() || single) return pk;
    return routeOwnerKey(pk, specs[i].isTCP);
  };
  std::vector<std::string> keys(n);
  std::vector<bool> settled(n, false), twoHop(n, false);
  for (int i = 0; i < n; i++) {
    keys[i] = keyOf(i, specs[i].route);
    // settledIn may be shorter than specs or empty; legs past its end count as not settled.
    settled[i] = i < static_cast<int>(settledIn.size()) && settledIn[i];
    twoHop[i] = twoHopRoute(specs[i].route);
  }

  int t = -1;
  // A settled two-hop leg wins before ranks are looked at, so a better-scored newcomer does not
  // displace it.
  for (int i = 0; i < n && t < 0; i++) {
    if (settled[i] && twoHop[i]) t = i;
  }
  if (t < 0) t = bestTwoHopSpec(specs);

  std::map<std::string, int> owner;
  for (int i = 0; i < n; i++) {
    if (settled[i]) owner[keys[i]] = i;
  }
  // The chosen two-hop leg is entered before the others compete, because the loop below skips
  // unsettled two-hop legs.
  if (t >= 0) owner[keys[t]] = t;
  std::vector<std::optional<pathRank>> ranks(n);
  auto rank = [&](int i) -> const pathRank& {
    // Ranks are fetched on first use, so legs without a rival need no score lookup here.
    if (!ranks[i]) ranks[i] = specRank(specs[i]);
    return *ranks[i];
  };
  for (int i = 0; i < n; i++) {
    if (settled[i] || keys[i].empty() || twoHop[i]) continue;
    auto it = owner.find(keys[i]);
    if (it == owner.end()) {
      owner[keys[i]] = i;
      continue;
    }
    int o = it->second;
    // A settled owner keeps its path whatever the rank of the rival.
    if (settled[o]) continue;
    if (betterRank(rank(i), rank(o))) it->second = i;
  }

  std::set<std::string> claimed;
  std::map<std::string, std::set<std::string>> claimedOn;
  std::vector<int> losers;
  std::vector<bool> loser(n, false);
  for (int i = 0; i < n; i++) {
    auto it = owner.find(keys[i]);
    // Settled legs that share a path all stay, though the owner map names just one of them. A leg
    // without a path key also passes, as there is nothing to compete for.
    if (settled[i] || keys[i].empty() || (it != owner.end() && it->second == i)) {
      claimed.insert(keys[i]);
      claimedOn[specs[i].iface].insert(keys[i]);
    } else {
      loser[i] = true;
      losers.push_back(i);
    }
  }
  std::map<std::string, int> kept;
  for (int i = 0; i < n; i++) {
    // Counts live legs that need no move; movePaths and keepLegPerInternet continue from these
    // numbers.
    if (!loser[i] && !specs[i].backup) kept[specs[i].iface]++;
  }

  auto moves = movePaths(md, specs, losers, keyOf, claimed, claimedOn, kept);

  std::vector<bool> waiting(n, false);
  for (int i : losers) {
    // A losing backup does not wait and goes out on its shared path. An unmoved two-hop loser is
    // not marked here, as it is dropped below.
    waiting[i] = moves.count(i) == 0 && !specs[i].backup && !twoHop[i];
  }
  keepLegPerInternet(specs, keys, owner, waiting, settled, t, kept);

  std::vector<relayPathSpec> out;
  std::vector<relaySlotKey> dropped, waitingKeys;
  for (int k = 0; k < n; k++) {
    relayPathSpec s = specs[k];
    s.noTwoHop = !(k == t || (settled[k] && twoHop[k]));
    if (auto mv = moves.find(k); mv != moves.end()) {
      auto [moved, ok] = relayPathSpecWithRoute(mv->second, md, s);
      if (ok) s = std::move(moved);
    } else if (waiting[k]) {
      // wasWaiting still answers from the previous pass, because noteSpread runs after this loop.
      // That limits the message to the pass in which the leg starts waiting.
      if (!wasWaiting(plan, s.isTCP, s.iface, s.slot) && o_.logger) {
        o_.logger->Debug("relay path on ", s.iface, " left out: its path is another leg's and no free one is left");
      }
      waitingKeys.push_back(slotOf(s));
      continue;
    } else if (twoHop[k] && !settled[k] && k != t) {
      if (o_.logger) {
        o_.logger->Debug("relay path on ", s.iface,
                         " dropped: no 2-hop path left for it and this internet has no shorter one");
      }
      dropped.push_back(slotOf(s));
      continue;
    }
    // Reached only by legs that go out; waiting and dropped ones leave the loop before they are
    // bound.
    bindSlot(plan, s.isTCP, s.iface, s.slot, s.route);
    out.push_back(std::move(s));
  }
  noteSpread(plan, dropped, waitingKeys);
  return out;
}

}  // namespace velkor::protocol::vrn::client::plan
