// What a relay session tries when a leg dial meets a cooled entry or fails:
// the other transport in the same slot (when the fallback is allowed and the
// failure is not the interface's own), or the same slot through another
// entry of the route pool. At most two dials, each with its transport flip.
#include <algorithm>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "protocol/vrn/client/plan/leg_dial.h"
#include "protocol/vrn/client/plan/leg_errors.h"

namespace velkor::protocol::vrn::client::plan {

namespace ex = common::exceptions;

namespace {
// The spelling is shared: it appears in the fallback log line and is also the transport name
// passed to the coordinator's path demoter and mover.
const char* netName(bool isTCP) { return isTCP ? "tcp" : "udp"; }
}  // namespace

// The profile state decides when its field is set, an explicit false included. Otherwise the
// coordinator's planning answers, and with neither present the fallback is off.
bool legDialer::relayTransportFallbackEnabled(const InboundContext& md) const {
  if (md.ProfileState && md.ProfileState->has_relay_transport_fallback()) {
    return md.ProfileState->relay_transport_fallback();
  }
  if (o_.coordinator) return o_.coordinator->Planning().RelayTransportFallbackEnabled(md.ProfileState);
  return false;
}

// Dials the spec once and, if permitted, once more over the other transport. Each failed dial goes
// to the noteDialFailed hook with the spec it really used, so a refused TCP dial followed by a
// failed UDP one is noted twice, once per transport.
Result<relayPath> legDialer::dialNoting(const runtime::Context& ctx, const InboundContext& md,
                                        entryCooldowns* carrier, bool allowFallback,
                                        const relayPathSpec& spec) const {
  auto leg = dialRelayPathSpec(ctx, md, spec);
  if (leg.Ok()) return leg;
  Error first = leg.Err();
  if (o_.noteDialFailed) o_.noteDialFailed(carrier, first, spec);
  // Three things keep the first error: the caller forbids the fallback, the error belongs to the
  // interface, so the other transport would meet it too, or the settings say no.
  if (!allowFallback || isLocalIfaceDialError(first) || !relayTransportFallbackEnabled(md)) return first;
  relayPathSpec flipped = spec;
  flipped.isTCP = !spec.isTCP;
  auto again = dialRelayPathSpec(ctx, md, flipped);
  if (again.Ok()) {
    p_.info(ctx, std::string("relay path transport fallback ") + netName(spec.isTCP) + "->" + netName(flipped.isTCP) +
                  " entry=" + spec.entry.String() + " iface=" + spec.iface + " slot=" + std::to_string(spec.slot));
    return again;
  }
  if (o_.noteDialFailed) o_.noteDialFailed(carrier, again.Err(), flipped);
  // The caller sees the flipped dial's error here; the first one went to the hook alone.
  return again.Err();
}

// Returns the first route in rank order whose entry is neither the current one nor avoided, or
// null when none is left. Comparison is by the first hop's address text.
RouteRef legDialer::pickAlternateRelayRouteForIface(std::string_view iface, const RouteList& routes,
                                                    std::string_view current,
                                                    const std::set<std::string>& avoided) const {
  // Ranking needs both a coordinator and a named interface; otherwise the pool's own order stands.
  RouteList ranked = o_.coordinator && !iface.empty() ? o_.coordinator->Optimization().RankRoutesForInterface(iface, routes) : routes;
  for (const auto& r : ranked) {
    if (!r || r->hops().empty()) continue;
    const std::string& first = r->hops()[0].ip();
    if (first.empty() || first == current || avoided.count(first) > 0) continue;
    return r;
  }
  return nullptr;
}

// Finds a replacement for the spec on the same interface, with the slot and transport carried over
// from it. A candidate must not be avoided by entry, cooled for this transport, or already in use
// by path key. Null avoid sets mean no such limit.
std::optional<relayPathSpec> legDialer::alternateSpecAvoiding(const InboundContext* md,
                                                              const std::set<std::string>* avoidEntries,
                                                              const std::set<std::string>* avoidKeys,
                                                              entryCooldowns* carrier,
                                                              const relayPathSpec& spec) const {
  if (md == nullptr || !md->RelayRoute) return std::nullopt;
  RouteList candidates = p_.routesOnIface(md, spec.iface, p_.expandRelayRoutePool(md));
  // The first hop is the entry, so three hops mean two more behind it, which this spec rules out.
  // Null routes go as well.
  if (spec.noTwoHop) {
    std::erase_if(candidates, [](const RouteRef& r) { return !r || r->hops().size() >= 3; });
  }
  std::set<std::string> avoided;
  if (avoidEntries != nullptr) avoided = *avoidEntries;
  std::string current = entryHost(spec.entry);
  avoided.insert(current);
  // Each round avoids one more entry, so the loop ends within the pool's size.
  for (size_t round = 0; round <= candidates.size(); round++) {
    RouteRef r = pickAlternateRelayRouteForIface(spec.iface, candidates, current, avoided);
    if (!r) return std::nullopt;
    // Marked before the checks below, so a candidate they reject is not picked again in the next
    // round.
    avoided.insert(r->hops()[0].ip());
    auto [alt, ok] = relayPathSpecWithRoute(r, md, spec);
    if (!ok || entrySkipped(carrier, alt.iface, alt.isTCP, alt.entry)) continue;
    if (avoidKeys != nullptr && avoidKeys->count(legPathKey(alt.entry, alt.hops, alt.isTCP)) > 0) continue;
    return alt;
  }
  return std::nullopt;
}

// Picks what to dial, dials it, and on failure tries one alternate. The result's spec names the
// entry that was chosen; after a transport flip the transport really used is the one in the
// returned leg.
relayDialResult legDialer::dialRelayPathSpecAllowingAlternateOpt(
    const runtime::Context& ctx, const InboundContext& md, entryCooldowns* carrier,
    const std::set<std::string>* avoidEntries, const std::set<std::string>* avoidKeys, bool retryWithoutKeys,
    bool allowFallback, const relayPathSpec& spec) const {
  auto findAlternate = [&](const relayPathSpec& of) {
    auto alt = alternateSpecAvoiding(&md, avoidEntries, avoidKeys, carrier, of);
    // The second search drops just the path keys, so a path already in use may be doubled when
    // nothing else is found. Avoided and cooled entries stay excluded.
    if (!alt && retryWithoutKeys && avoidKeys != nullptr && !avoidKeys->empty()) {
      alt = alternateSpecAvoiding(&md, avoidEntries, nullptr, carrier, of);
    }
    return alt;
  };
  relayPathSpec chosen = spec;
  // The failure memory is asked to take the entry only if the cooldown check has not already
  // skipped it, because of the short circuit.
  bool cooled = entrySkipped(carrier, spec.iface, spec.isTCP, spec.entry) ||
                (o_.failed && !o_.failed->take(spec.iface, spec.entry, spec.isTCP, p_.now()));
  if (cooled) {
    if (auto alt = findAlternate(spec)) {
      p_.info(ctx, "relay path cooled, trying alternate entry=" + alt->entry.String() + " iface=" + alt->iface +
                    " was=" + spec.entry.String());
      chosen = *alt;
    } else if (carrier != nullptr) {
      // With a carrier a cooled entry without an alternate fails undialed. Without one the code
      // falls through and dials the cooled entry anyway.
      return {std::nullopt, spec, ex::New("relay entry cooled: ", entryHost(spec.entry))};
    }
  }
  auto leg = dialNoting(ctx, md, carrier, allowFallback, chosen);
  if (leg.Ok()) return {std::move(*leg), chosen, {}};
  Error err = leg.Err();
  if (auto alt = findAlternate(chosen)) {
    p_.info(ctx, "relay path dial failed, trying alternate entry=" + alt->entry.String() + " iface=" + alt->iface +
                  " was=" + chosen.entry.String() + " err=" + err.Text());
    auto second = dialNoting(ctx, md, carrier, allowFallback, *alt);
    if (second.Ok()) return {std::move(*second), *alt, {}};
  }
  // The error is that of the first choice, even when the alternate was dialed and failed too.
  return {std::nullopt, chosen, err};
}

bool legDialer::legDemoted(const relayPath& leg) const {
  auto* d = adapter::OptionalOf(o_.coordinator).path_demoter;
  return d != nullptr && d->PathDemoted(leg.iface, legRouteKey(leg), netName(leg.isTCP));
}

// Points the specs of demoted legs at the mover's target routes and returns the specs with the ids
// of the legs that may be replaced. A demoted leg whose target cannot be used keeps its spec and
// is left out of the ids. Standby legs are not considered.
std::pair<std::vector<relayPathSpec>, std::set<uint64_t>> legDialer::aimDemotedLegs(
    const InboundContext* md, relaySessionPlan* plan, const std::vector<relayPath>& legs,
    std::vector<relayPathSpec> specs) const {
  std::set<uint64_t> aimed;
  bool single = oneTransport(plan);
  // With a single transport a path is owned outright; otherwise the same path may be held once
  // over TCP and once over UDP.
  auto owner = [&](const std::string& pathKey, bool isTCP) { return single ? pathKey : routeOwnerKey(pathKey, isTCP); };
  auto* mover = adapter::OptionalOf(o_.coordinator).path_mover;
  std::optional<RouteList> pool;
  for (const auto& leg : legs) {
    if (leg.backup || !legDemoted(leg)) continue;
    std::optional<std::string> target;
    if (mover != nullptr) target = mover->PathMoveTarget(leg.iface, legRouteKey(leg), netName(leg.isTCP));
    if (!target || target->empty()) {
      aimed.insert(leg.id);  // replaced on the same planned path
      continue;
    }
    auto it = std::find_if(specs.begin(), specs.end(), [&](const relayPathSpec& s) {
      return !s.backup && s.iface == leg.iface && s.isTCP == leg.isTCP && s.slot == leg.slot;
    });
    if (it == specs.end()) continue;
    // The plan already has this slot on the target, so the leg can be replaced without changing
    // the spec.
    if (nodeRoutePathKey(it->route) == *target) {
      aimed.insert(leg.id);
      continue;
    }
    if (!pool) pool = p_.expandRelayRoutePool(md);
    RouteList usable = p_.routesOnIface(md, leg.iface, *pool);
    auto rt = std::find_if(usable.begin(), usable.end(), [&](const RouteRef& r) { return nodeRoutePathKey(r) == *target; });
    if (rt == usable.end()) continue;
    RouteRef route = *rt;
    // A move to three or more hops is accepted only if the slot's present route is that long too
    // and its spec permits it.
    if (route->hops().size() >= 3) {
      bool currentLong = it->route && it->route->hops().size() >= 3;
      if (it->noTwoHop || !currentLong) continue;
    }
    std::string wanted = owner(*target, leg.isTCP);
    // Reads the specs as changed so far. If legs 10 and 11 share a target, 10 takes it and 11 then
    // finds it owned and stays. The address comparison leaves out the slot being moved.
    bool owned = std::any_of(specs.begin(), specs.end(), [&](const relayPathSpec& s) {
      return &s != &*it && owner(nodeRoutePathKey(s.route), s.isTCP) == wanted;
    });
    if (owned) continue;
    auto [moved, ok] = relayPathSpecWithRoute(route, md, *it);
    if (!ok) continue;
    // Must come before the move below, which empties the interface name that is read here.
    bindSlot(plan, moved.isTCP, moved.iface, moved.slot, route);
    *it = std::move(moved);
    aimed.insert(leg.id);
  }
  return {std::move(specs), std::move(aimed)};
}

// Records in the plan which pool route each primary leg runs on. A leg whose route is not found in
// the pool leaves its slot untouched; the pool is expanded once, on the first primary leg.
void legDialer::bindLegRoutes(const InboundContext* md, relaySessionPlan* plan,
                              const std::vector<relayPath>& legs) const {
  if (plan == nullptr) return;
  std::optional<RouteList> pool;
  for (const auto& leg : legs) {
    if (leg.backup) continue;
    if (!pool) pool = p_.expandRelayRoutePool(md);
    if (RouteRef r = routeOfLeg(*pool, md, leg)) bindSlot(plan, leg.isTCP, leg.iface, leg.slot, r);
  }
}

// Reports the node's data plane as unreachable when its primary entry refuses or times out, and
// tells the caller whether it did.
bool legDialer::abandonPrimaryRelayOnHardDial(const InboundContext* md, const Socksaddr& entry,
                                              const Error& err) const {
  if (!o_.coordinator || md == nullptr || !md->Node) return false;
  // Hard errors include the interface's own, so those are ruled out first: a dead local link says
  // nothing about the relay.
  if (isLocalIfaceDialError(err) || !isHardRelayDialError(err) || !relayEntryIsPrimary(md, entry)) return false;
  std::string network = md->Network.empty() ? "tcp" : md->Network;
  o_.coordinator->Selection().MarkRelayDataPlaneUnreachable(md->Node->id(), md->Destination.String(), network,
                                                isRefusedRelayDialError(err) ? "dial-refused" : "dial-timeout");
  return true;
}

// A carrier's own answer is final. Without one, an entry is skipped if it is in the shared silent
// list or left out by the failure memory, both read at the same instant.
bool legDialer::entrySkipped(entryCooldowns* carrier, std::string_view iface, bool isTCP,
                             const Socksaddr& entry) const {
  if (carrier != nullptr) return carrier->shouldSkipEntry(iface, entry, isTCP);
  std::string key = relayEntryCoolKey(iface, entry, isTCP);
  if (key.empty()) return false;
  MonoTime t = p_.now();
  if (sharedEntrySilent(key, t)) return true;
  return o_.failed && o_.failed->leftOut(key, t);
}

// Asks the failure memory alone, at a time the caller gives; shared silence and carrier cooldowns
// do not count.
bool legDialer::entryFailedOn(std::string_view iface, std::string_view entry, bool isTCP, MonoTime at) const {
  if (!o_.failed) return false;
  Socksaddr e = common::metadata::ParseSocksaddrHostPort(entry, 0);
  return o_.failed->leftOut(relayEntryCoolKey(iface, e, isTCP), at);
}

// Moves skipped entries to the end of a copy without dropping them. The partition is stable, so
// the planned order holds within both groups: a, b, c with a skipped gives b, c, a.
std::vector<relayPathSpec> legDialer::knownBadLast(const std::vector<relayPathSpec>& specs) const {
  std::vector<relayPathSpec> out = specs;
  std::stable_partition(out.begin(), out.end(),
                        [&](const relayPathSpec& s) { return !entrySkipped(nullptr, s.iface, s.isTCP, s.entry); });
  return out;
}

}  // namespace velkor::protocol::vrn::client::plan
