/*
 * Matches live legs to planned paths and returns the resulting list, with what to close, what to
 * remove and the log lines. It first tries to realign the whole set. If that fails, it walks
 * through the planned paths in order, reuses a leg where one fits and tries a dial where none
 * does. Legs already used and endpoints already served are shared across that walk, so an earlier
 * planned path limits the choices of a later one. If the walk ends with no legs, the old ones on
 * planned interfaces stay.
 */
#include "protocol/vrn/client/plan/reconcile.h"

#include <algorithm>

namespace velkor::protocol::vrn::client::plan {

using common::logger::Level;

namespace {

std::string protoText(bool isTCP) { return isTCP ? "tcp" : "udp"; }

std::string legText(const relayPath& l) {
  return "proto=" + protoText(l.isTCP) + " entry=" + l.entry.String() + " iface=" + l.iface +
         " slot=" + std::to_string(l.slot) + " backup=" + (l.backup ? "true" : "false") + " id=" + std::to_string(l.id);
}

// The slot isn't part of the key: two planned paths to one entry over the same transport and
// interface share an endpoint, even as slots 0 and 1, and the second is dropped once the first is
// served.
std::string endpointOf(const relayPathSpec& s) { return relayEndpointKey(s.entry, s.isTCP, s.iface); }

void alignTo(relayPath& leg, const relayPathSpec& spec) {
  leg.slot = spec.slot;
  leg.backup = spec.backup;
  // A leg that stays on another entry keeps its own hops; the plan's hops lead to an entry it
  // isn't connected to.
  if (leg.entry == spec.entry) leg.hops = spec.hops;
}

// One reconciliation's working sets and its hooks' neutral answers.
class pass {
 public:
  pass(relaySessionPlan* p, reconcileInput& in, const reconcileHooks& h) : p_(p), in_(in), h_(h) {}

  bool working(const relayPath& l) const { return h_.legWorking && h_.legWorking(l, in_.now); }
  // Without a gate every change may happen.
  bool gatePermits(std::string_view iface) const { return !h_.takeLegChange || h_.takeLegChange(iface, in_.now); }
  void note(Level level, std::string text) { r_.notes.push_back({level, std::move(text)}); }
  // Updates the three together: used_ keeps a later planned path from taking the leg again,
  // served_ keeps the endpoint from getting a second leg. The caller chooses the endpoint, which
  // may differ from the leg's own.
  void place(const relayPath& leg, std::string endpoint) {
    used_.insert(leg.id);
    served_.insert(std::move(endpoint));
    r_.legs.push_back(leg);
  }

  reconcileResult run(bool fallback) {
    fallback_ = fallback;
    const relayPathReject demoted = [this](const relayPath& l) { return in_.demoted.count(l.id) > 0; };
    auto [aligned, ok] = realignRelayPathsLeaving(in_.live, in_.specs, fallback_, demoted);
    if (ok) return realigned(std::move(aligned));
    for (const auto& s : in_.specs) {
      if (auto leg = findRelayPathForSpec(in_.live, fallback_, s)) exact_.insert(leg->id);
    }
    for (const auto& s : in_.specs) serve(s, demoted);
    keepStandbys();
    if (!r_.legs.empty()) {
      for (const auto& l : in_.live) {
        if (used_.count(l.id) == 0) r_.remove.push_back(l);
      }
      // A replacement counts twice: one leg dialed and one dropped make 2.
      r_.changes += static_cast<int>(r_.remove.size());
      return std::move(r_);
    }
    return keepOld();
  }

 private:
  reconcileResult realigned(std::vector<relayPath> aligned) {
    if (p_ != nullptr) {
      // The planned routes are bound first; bindLegRoutes then gets the legs as they came out,
      // since a leg may still run through another entry than the planned one.
      for (const auto& s : in_.specs) bindSlot(p_, s.isTCP, s.iface, s.slot, s.route);
      if (h_.bindLegRoutes) h_.bindLegRoutes(aligned);
    }
    std::set<uint64_t> placed;
    for (const auto& l : aligned) placed.insert(l.id);
    r_.legs = std::move(aligned);
    for (const auto& l : in_.live) {
      if (placed.count(l.id) > 0) continue;
      // A standby, or a leg that doesn't work, is closed without asking the gate, because a yes
      // uses up the permission.
      const bool active = !l.backup && working(l);
      if (active && !gatePermits(l.iface)) {
        r_.legs.push_back(l);
        r_.legChangeWaits = true;
        continue;
      }
      // Sees the legs kept so far as well: of two unmatched working legs on an otherwise empty
      // interface, the first may be kept, and the second then finds it in the list and is closed.
      if (active && keepsLastLegOn(p_, l.iface, r_.legs)) {
        r_.legs.push_back(l);
        note(Level::kInfo, "relay keeping the last working leg on " + l.iface +
                               ": the plan has no other leg there entry=" + l.entry.String() +
                               " id=" + std::to_string(l.id));
        r_.runningOut.push_back("found no route on " + l.iface + " for its last leg there");
        continue;
      }
      r_.close.push_back(l);
      note(Level::kInfo, "relay path removed " + legText(l));
      r_.changes++;
    }
    return std::move(r_);
  }

  std::optional<relayPathSpec> alternate(const relayPathSpec& s, const std::set<std::string>& avoid,
                                         const std::set<std::string>* taken) const {
    if (!h_.alternate) return std::nullopt;
    return h_.alternate(s, &avoid, taken);
  }

  // Tries in order the leg that already matches, an active leg on the interface, another reusable
  // leg, and last a dial. A leg found in one of these searches is re-aimed and bound to the
  // planned slot before place() records it.
  void serve(const relayPathSpec& planned, const relayPathReject& demoted) {
    if (served_.count(endpointOf(planned)) > 0) return;
    // Taken before the search, so the move mark is used up even when no leg is found for this
    // standby.
    if (planned.backup) (void)takeStandbyMove(p_, planned.isTCP, planned.iface, planned.slot);
    if (auto leg = findRelayPathForSpec(in_.live, fallback_, planned); leg && used_.count(leg->id) == 0) {
      alignTo(*leg, planned);
      bindSlot(p_, planned.isTCP, planned.iface, planned.slot, planned.route);
      place(*leg, endpointOf(planned));
      return;
    }
    if (!planned.backup) {
      if (auto leg = findActiveRelayPathOnIface(in_.live, used_, in_.specs, fallback_, demoted, planned)) {
        alignTo(*leg, planned);
        leg->backup = false;
        bindSlot(p_, planned.isTCP, planned.iface, planned.slot, planned.route);
        if (h_.bindLegRoutes) h_.bindLegRoutes({*leg});
        place(*leg, endpointOf(planned));
        return;
      }
    }
    if (auto leg = findReusableRelayPath(in_.live, used_, fallback_, planned)) {
      alignTo(*leg, planned);
      bindSlot(p_, planned.isTCP, planned.iface, planned.slot, planned.route);
      place(*leg, endpointOf(planned));
      return;
    }
    if (!planned.backup && h_.legWorking) {
      // Looks for a working leg that a dial here would displace. The gate is asked only if there
      // is one, since a yes consumes its permission.
      auto it = std::find_if(in_.live.begin(), in_.live.end(), [&](const relayPath& l) {
        return used_.count(l.id) == 0 && exact_.count(l.id) == 0 && l.iface == planned.iface &&
               l.isTCP == planned.isTCP && !l.backup && working(l);
      });
      if (it != in_.live.end() && !gatePermits(planned.iface)) {
        r_.legChangeWaits = true;
        // Recorded under the leg's own endpoint, with slot and route left as they were: the
        // planned path isn't served yet and waits for a later refresh.
        place(*it, relayEndpointKey(it->entry, it->isTCP, it->iface));
        note(Level::kDebug, "relay leg change waits its turn; keeping working leg entry=" + it->entry.String() +
                                " iface=" + planned.iface + " for entry=" + planned.entry.String());
        return;
      }
    }
    dialFor(planned);
  }

  void dialFor(const relayPathSpec& planned) {
    auto [taken, ifaces] = sessionPathKeys(r_.legs, in_.live, exact_);
    // An interface without an active leg may double a path used elsewhere; one that has a leg may
    // not.
    const bool sole = !planned.backup && ifaces.count(planned.iface) == 0;
    const std::set<std::string> avoid = firstHopsOnIface(r_.legs, planned.iface);
    relayPathSpec spec = planned;
    if (h_.entryCooling && h_.entryCooling(spec)) {
      auto alt = alternate(spec, avoid, &taken);
      if (!alt && sole) alt = alternate(spec, avoid, nullptr);
      if (!alt) {
        note(Level::kInfo, "relay path dial skipped cooled entry=" + spec.entry.String() + " iface=" + spec.iface);
        return;
      }
      note(Level::kInfo, "relay path cooled, trying alternate entry=" + alt->entry.String() + " iface=" + alt->iface +
                             " was=" + spec.entry.String());
      spec = std::move(*alt);
      if (served_.count(endpointOf(spec)) > 0) return;
    }
    // A backup may share a path with an active leg. An active path asks for an alternate; without
    // one it is dialed as planned if sole and skipped otherwise.
    if (!spec.backup && taken.count(legPathKey(spec.entry, spec.hops, spec.isTCP)) > 0) {
      if (auto alt = alternate(spec, avoid, &taken)) {
        spec = std::move(*alt);
        if (served_.count(endpointOf(spec)) > 0) return;
      } else if (!sole) {
        note(Level::kDebug, "relay path dial skipped: another leg uses this path entry=" + spec.entry.String() +
                                " iface=" + spec.iface);
        return;
      }
    }
    if (!spec.iface.empty() && h_.ifaceReady && !h_.ifaceReady(spec.iface)) {
      note(Level::kWarn,
           "relay path dial skipped iface not ready iface=" + spec.iface + " entry=" + spec.entry.String());
      return;
    }
    if (h_.ifaceFlapping && h_.ifaceFlapping(spec.iface)) {
      note(Level::kInfo, "relay path dial skipped: internet cooling off after drops iface=" + spec.iface +
                             " entry=" + spec.entry.String());
      return;
    }
    // Asked after the other refusals, because the hook sets the redial-later flag itself: a dial
    // dropped for another reason doesn't set it.
    if (h_.dialsHeld && h_.dialsHeld()) {
      note(Level::kDebug, "relay path dial waits: legs keep ending right after they are dialed entry=" +
                              spec.entry.String() + " iface=" + spec.iface);
      return;
    }
    if (h_.dialed) h_.dialed();
    if (!h_.dial) return;
    reconcileDial req{spec, avoid, taken, sole, fallback_ && !otherTransportPlanned(in_.specs, spec)};
    relayDialResult res = h_.dial(req);
    if (!res.path) {
      note(Level::kWarn, "relay " + protoText(spec.isTCP) + " path dial failed entry=" + spec.entry.String() +
                             " iface=" + spec.iface + " err=" + (res.err ? res.err.Text() : std::string("no leg")));
      return;
    }
    // The dial may answer with another spec than the one asked for, so endpoint, slot and route
    // come from the answer, and the endpoint is checked against served_ once more.
    const relayPathSpec& got = res.spec;
    relayPath leg = *res.path;
    if (served_.count(endpointOf(got)) > 0) {
      r_.close.push_back(leg);
      return;
    }
    if (leg.isTCP && h_.openTCP) {
      if (Error err = h_.openTCP(leg)) {
        r_.close.push_back(leg);
        note(Level::kWarn, "relay tcp path auth failed entry=" + leg.entry.String() + " err=" + err.Text());
        return;
      }
    }
    bindSlot(p_, got.isTCP, got.iface, got.slot, got.route);
    place(leg, endpointOf(got));
    r_.added.push_back(leg);
    note(Level::kInfo, "relay path added " + legText(leg));
    r_.changes++;
  }

  // At most one working standby per interface whose standby could not be served.
  void keepStandbys() {
    if (!h_.legWorking) return;
    for (const auto& l : in_.live) {
      if (used_.count(l.id) > 0 || !l.backup || !working(l)) continue;
      bool wanted = std::any_of(in_.specs.begin(), in_.specs.end(),
                                [&](const relayPathSpec& s) { return s.backup && s.iface == l.iface; });
      // Looks at the list as it grows: with two working standbys on eth0 and none served, the
      // first is kept, and the second finds it there and ends up in remove.
      bool has = std::any_of(r_.legs.begin(), r_.legs.end(),
                             [&](const relayPath& k) { return k.backup && k.iface == l.iface; });
      if (!wanted || has) continue;
      used_.insert(l.id);
      r_.legs.push_back(l);
    }
  }

  // Nothing came out: rather the old legs on planned interfaces than none.
  reconcileResult keepOld() {
    std::set<std::string> planned;
    for (const auto& s : in_.specs) planned.insert(s.iface);
    for (const auto& l : in_.live) {
      // With no planned paths every leg stays. A leg without an interface name can't be compared
      // with the planned interfaces, so it stays as well.
      if (in_.specs.empty() || l.iface.empty() || planned.count(l.iface) > 0) {
        r_.legs.push_back(l);
      } else {
        r_.close.push_back(l);
        r_.changes++;
      }
    }
    if (!r_.legs.empty()) {
      note(Level::kWarn, "relay path reconcile kept existing paths count=" + std::to_string(r_.legs.size()));
    } else {
      note(Level::kWarn, "relay path reconcile produced no working paths");
    }
    return std::move(r_);
  }

  relaySessionPlan* p_;
  reconcileInput& in_;
  const reconcileHooks& h_;
  bool fallback_ = false;
  std::set<uint64_t> used_, exact_;
  std::set<std::string> served_;
  reconcileResult r_;
};

}  // namespace

bool keepsLastLegOn(relaySessionPlan* p, std::string_view iface, const std::vector<relayPath>& legs) {
  if (p == nullptr || p->failover) return false;
  if (!bindsInterface(p, iface)) return false;
  std::string name(iface);
  auto tcp = p->perIfaceTCP.find(name);
  auto udp = p->perIfaceUDP.find(name);
  // An interface counts as planned empty only if both counts are present and zero; with UDP at 0
  // and no TCP entry it still wants its leg.
  if (tcp != p->perIfaceTCP.end() && udp != p->perIfaceUDP.end() && tcp->second == 0 && udp->second == 0) return false;
  return std::none_of(legs.begin(), legs.end(), [&](const relayPath& l) { return !l.backup && l.iface == iface; });
}

void bindLiveStandbys(relaySessionPlan* p, const InboundContext* md, const RouteList& pool,
                      const std::vector<relayPath>& legs, const std::function<bool(const relayPath&)>& working) {
  if (p == nullptr || !working) return;
  for (const auto& l : legs) {
    if (!l.backup || !working(l) || standbyMoving(p, l.isTCP, l.iface, kStandbySlot)) continue;
    if (RouteRef route = routeOfLeg(pool, md, l)) bindSlot(p, l.isTCP, l.iface, kStandbySlot, route);
  }
}

reconcileResult reconcileRelayPaths(relaySessionPlan* p, reconcileInput in, const reconcileHooks& hooks) {
  bool fallback = in.fallback && !(p != nullptr && p->failover && failoverOf(p).stickySet);
  // Rewrites the planned paths before the matching, so that a live TCP leg can serve a path
  // planned as UDP. Fallback goes off with it, so a dial isn't allowed to switch transport.
  if (in.tcpOnly) {
    in.specs = tcpOnlySpecs(in.specs);
    fallback = false;
  }
  return pass(p, in, hooks).run(fallback);
}

}  // namespace velkor::protocol::vrn::client::plan
