// The repair core's judgement of interfaces and entries: internet fault
// holds (an interface at fault keeps its legs and routes while the others
// carry the game), the degraded-leg judgement over the link statistics,
// and the blame of an entry server or of the interface behind it.
#include <algorithm>

#include "protocol/vrn/client/plan/plan.h"
#include "protocol/vrn/client/repair_core.h"

namespace velkor::protocol::vrn::client {

// Each judgement here weighs a leg against its peers: a leg that heard the relay within
// kOtherIfaceDelivers is the evidence for blaming an interface or a single entry. Bad legs are
// grouped by interface; a group whose interface is at fault is held and tried for a backup, while
// the other groups go back to the caller. Outcomes are written into the repairDecision, but
// holds_, legStrikes_ and degradedSwapAt_ last between calls, so a result also depends on what
// earlier calls recorded.
bool otherIfaceDelivers(const repairView& v, const std::vector<relayPath>& legs, std::string_view iface,
                        MonoTime now) {
  return std::any_of(legs.begin(), legs.end(), [&](const relayPath& l) {
    return l.iface != iface && v.stamps.heardWithin(l.id, now, kOtherIfaceDelivers);
  });
}

// A second leg to the same entry host does not count, because its traffic cannot show that a
// different entry works.
bool sameIfaceDelivers(const repairView& v, const std::vector<relayPath>& legs, const relayPath& leg, MonoTime now) {
  const std::string host = plan::entryHost(leg.entry);
  return std::any_of(legs.begin(), legs.end(), [&](const relayPath& l) {
    return l.id != leg.id && l.iface == leg.iface && plan::entryHost(l.entry) != host &&
           v.stamps.heardWithin(l.id, now, kOtherIfaceDelivers);
  });
}

void repairCore::holdIface(repairDecision& d, std::string_view iface, std::string_view reason) {
  if (!holds_.hold(iface, d.now)) return;
  d.warn("relay internet " + std::string(iface) + " is at fault (" + std::string(reason) +
         "); keeping its legs and routes, other internets carry the game");
}

std::set<uint64_t> repairCore::heldLegs(const std::vector<relayPath>& legs, MonoTime now) {
  std::set<uint64_t> held;
  // Backup legs are left out even when their interface is held.
  for (const auto& l : legs)
    if (!l.backup && holds_.held(l.iface, now)) held.insert(l.id);
  return held;
}

std::vector<relayPath> repairCore::splitByInternetFault(repairDecision& d, const std::vector<relayPath>& all,
                                                        const std::vector<relayPath>& bad,
                                                        const std::set<uint64_t>& exempt) {
  std::vector<relayPath> left;
  // The map walks the interfaces in name order.
  for (const auto& [iface, group] : groupBadLegs(all, bad, exempt)) {
    const bool other = otherIfaceDelivers(d.v, all, iface, d.now);
    auto [fault, reason] = internetAtFault(d.v.faultOn(iface), group.whole, group.entries, other);
    if (!fault) {
      left.insert(left.end(), group.bad.begin(), group.bad.end());
      continue;
    }
    holdIface(d, iface, reason);
    // The promotion's result is ignored: these legs stay out of the returned list whether or not a
    // backup took over.
    for (const auto& l : group.bad) {
      d.event("internet-fault-hold", l);
      (void)tryPromoteBackup(d, l);
    }
  }
  return left;
}

std::map<uint64_t, std::string> repairCore::addDegradedLegs(repairDecision& d, std::vector<relayPath>& dead,
                                                            const std::vector<relayPath>& all,
                                                            const std::set<uint64_t>& held) {
  if (!d.v.linkStats) return {};
  const std::set<uint64_t> marked = d.v.stamps.blackholed;
  // A blackholed leg loses its strikes, so it starts from none if it becomes a candidate again.
  for (uint64_t id : marked) legStrikes_.erase(id);
  std::set<uint64_t> deadIds;
  for (const auto& l : dead) deadIds.insert(l.id);
  std::vector<relayPath> candidates;
  for (const auto& l : all)
    if (!marked.contains(l.id) && !deadIds.contains(l.id) && !held.contains(l.id)) candidates.push_back(l);
  auto verdict = degradedLegs(candidates, d.v.linkStats(), legStrikes_);
  if (verdict.allBad) {
    std::vector<std::string> fix;
    for (const auto& iface : faultIfaces(candidates))
      if (!d.v.faultOn(iface)) fix.push_back(iface);
    blackhole_.requestProfileFixOn(d, fix);
  }
  std::set<std::string> chosen;
  for (const auto& l : verdict.legs) {
    // The interval is kept per interface, not per leg, and a swap is allowed again once exactly
    // kDegradedSwapEvery has passed.
    auto at = degradedSwapAt_.find(l.iface);
    if (at != degradedSwapAt_.end() && d.now - at->second < kDegradedSwapEvery && !chosen.contains(l.iface)) continue;
    chosen.insert(l.iface);
    dead.push_back(l);
  }
  // Stamped after the loop, so two degraded legs on eth0 can pass in one call, while one found
  // there in a later call must wait out the interval.
  for (const auto& iface : chosen) degradedSwapAt_[iface] = d.now;
  // The reasons are not trimmed to the legs added to dead, so legs put off by the interval may
  // still appear.
  return verdict.reasons;
}

void repairCore::blameEntry(repairDecision& d, const std::vector<relayPath>& all, bool checkSame,
                            const relayPath& leg) {
  // Another entry delivers on the same interface: this entry is at fault.
  if (checkSame && sameIfaceDelivers(d.v, all, leg, d.now)) {
    d.leg(repairOp::kEntrySilent, leg);
  } else {
    // Also reached when checkSame is false, without looking for a delivering peer.
    d.leg(repairOp::kCoolEntryHere, leg);
  }
}

void repairCore::rememberIfNeverRead(repairDecision& d, const relayPath& leg) {
  // A leg that once delivered, or one on a faulty interface, is no evidence against its entry.
  if (d.v.stamps.delivered(leg.id) || d.v.faultOn(leg.iface)) return;
  d.leg(repairOp::kRemember, leg);
}

}  // namespace velkor::protocol::vrn::client
