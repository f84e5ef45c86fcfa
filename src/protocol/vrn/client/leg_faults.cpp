// A relay session's side of leg health: internet fault holds and the
// interface delivery notes for the process-wide flap tracking, the leg
// change gate and hop holds, and the booking of a leg's death and of its
// first delivery.
//
// The carrier's leg list is copied first (its lock released) before the
// stamp lock is taken; the flap table's lock may be taken under the stamp
// lock.
#include <shared_mutex>

#include "common/exceptions/exceptions.h"
#include "json/badoption/duration.h"
#include "protocol/vrn/client/plan/leg_errors.h"
#include "protocol/vrn/client/relay_session.h"

namespace velkor::protocol::vrn::client {

// Internet faults.

bool vrnRelayConn::nicInternetFault(std::string_view iface) {
  // With no carrier, interface name or coordinator to ask, the answer is no fault, and the callers
  // go on with their other rules.
  if (!carrier || iface.empty()) return false;
  adapter::Coordinator* coordinator = carrier->coordinator();
  return coordinator != nullptr && coordinator->InterfaceInternetFault(iface);
}

// True if a leg on a different interface has a receive stamp no older than kOtherIfaceDelivers.
// Seeded stamps and backup legs count here too.
bool vrnRelayConn::otherIfaceDelivers(const std::vector<relayPath>& legs, std::string_view iface,
                                      runtime::MonoTime now) {
  std::lock_guard lock(liveness.mu);
  for (const auto& l : legs) {
    if (l.iface == iface) continue;
    auto it = liveness.lastRecv.find(l.id);
    if (it != liveness.lastRecv.end() && now - it->second <= kOtherIfaceDelivers) return true;
  }
  return false;
}

void vrnRelayConn::holdIface(std::string_view iface, std::string_view reason, runtime::MonoTime now) {
  // hold() comes first in the condition so that the hold is extended even when there is no logger.
  // It returns true only for a new or expired hold, so repeated calls during one fault log a
  // single warning.
  if (!ifaceHold.hold(iface, now) || !carrier->logger()) return;
  carrier->logger()->WarnContext(carrier->context(), "relay internet ", iface, " is at fault (", reason,
                                 "); keeping its legs and routes, other internets carry the game");
}

bool vrnRelayConn::ifaceHeld(std::string_view iface, runtime::MonoTime now) { return ifaceHold.held(iface, now); }

// Backups are left out: only active legs are reported as held.
std::set<uint64_t> vrnRelayConn::heldLegs(const std::vector<relayPath>& legs, runtime::MonoTime now) {
  std::set<uint64_t> held;
  for (const auto& l : legs)
    if (!l.backup && ifaceHeld(l.iface, now)) held.insert(l.id);
  return held;
}

// Returns the bad legs the caller should still treat as failed. Legs whose interface is at fault
// are held and left out of the result, so a local outage does not cost them their routes.
std::vector<relayPath> vrnRelayConn::splitByInternetFault(const std::vector<relayPath>& all,
                                                          const std::vector<relayPath>& bad,
                                                          const std::set<uint64_t>& exempt, runtime::MonoTime now) {
  std::vector<relayPath> left;
  // The map walks the interfaces in name order.
  for (const auto& [iface, group] : groupBadLegs(all, bad, exempt)) {
    // Looked up before the verdict because a whole interface failing proves little unless another
    // one still delivers at the same moment.
    const bool other = otherIfaceDelivers(all, iface, now);
    auto [fault, reason] = internetAtFault(nicInternetFault(iface), group.whole, group.entries, other);
    if (!fault) {
      left.insert(left.end(), group.bad.begin(), group.bad.end());
      continue;
    }
    holdIface(iface, reason, now);
    // The held legs stay in place, so a backup is tried for each one to carry traffic meanwhile;
    // the hold stands whether or not one is found.
    for (const auto& l : group.bad) {
      emitRelayPathEvent("internet-fault-hold", l);
      (void)tryPromoteBackup(l);
    }
  }
  return left;
}

// Collects the names under the stamp lock and passes them to the flap tracking after releasing it.
// An interface with several delivering legs is noted once for each.
void vrnRelayConn::noteIfacesDelivering(runtime::MonoTime now) {
  if (!carrier) return;
  auto legs = pathsCopy();
  std::vector<std::string> delivering;
  {
    std::lock_guard lock(liveness.mu);
    for (const auto& l : legs) {
      // A seeded stamp was set without a datagram, so it does not prove that the interface
      // delivers.
      if (liveness.seeded.contains(l.id)) continue;
      auto it = liveness.lastRecv.find(l.id);
      if (it != liveness.lastRecv.end() && now - it->second <= kIfaceDeliveredRecv) delivering.push_back(l.iface);
    }
  }
  for (const auto& iface : delivering) carrier->flaps->noteIfaceDelivers(iface, now);
}

// Needs two legs with recent receives, at least one of them on another interface that is not
// cooling off. Asked about eth0, recent legs on eth0 and a calm wlan0 give true, while a single
// recent leg on wlan0 gives false.
bool vrnRelayConn::calmOtherIfaceCarries(const std::vector<relayPath>& legs, std::string_view iface,
                                         runtime::MonoTime now) {
  std::lock_guard lock(liveness.mu);
  int recent = 0;
  bool calmOther = false;
  for (const auto& l : legs) {
    auto it = liveness.lastRecv.find(l.id);
    if (it == liveness.lastRecv.end() || now - it->second > kOtherIfaceDelivers) continue;
    recent++;
    if (l.iface != iface && !carrier->flaps->ifaceCoolingOff(l.iface, now)) calmOther = true;
  }
  return recent >= 2 && calmOther;
}

// Leg change pacing.

bool vrnRelayConn::legDelivering(uint64_t leg, runtime::MonoTime now) {
  std::lock_guard lock(liveness.mu);
  // A blackholed leg does not count as delivering, however fresh its stamp is. A seeded stamp does
  // count here.
  if (liveness.blackholed.contains(leg)) return false;
  auto it = liveness.lastRecv.find(leg);
  return it != liveness.lastRecv.end() && now - it->second <= kLegDeliveringWindow;
}

// Stricter than legDelivering: a seeded leg is refused, and a stamp exactly kLegDeliveringWindow
// old is already too old.
bool vrnRelayConn::legDeliveredRecently(uint64_t leg, runtime::MonoTime now) {
  std::lock_guard lock(liveness.mu);
  if (liveness.blackholed.contains(leg) || liveness.seeded.contains(leg)) return false;
  auto it = liveness.lastRecv.find(leg);
  return it != liveness.lastRecv.end() && now - it->second < kLegDeliveringWindow;
}

bool vrnRelayConn::mayChangeLeg(runtime::MonoTime now, const relayPath& leg) {
  // A leg that is not delivering may change at once and leaves the gate untouched. For a
  // delivering leg a true result uses up the gate's turn, so ask only when the change will follow.
  return !legDelivering(leg.id, now) || legGate.take(leg.iface, now);
}

// Puts the previous hops back on legs that are TCP or still delivering, and returns how many were
// restored. Other legs keep their new hops.
int vrnRelayConn::holdHopChanges(const std::map<uint64_t, std::vector<Socksaddr>>& previous, runtime::MonoTime now) {
  std::set<uint64_t> keep;
  for (const auto& l : pathsCopy()) {
    auto it = previous.find(l.id);
    // A leg missing from previous is new and has no earlier hops to return to.
    if (it == previous.end() || it->second == l.hops) continue;
    if (l.isTCP || legDelivering(l.id, now)) keep.insert(l.id);
  }
  if (keep.empty()) return 0;
  std::vector<relayPath> restored;
  (void)carrier->editPaths([&](std::vector<relayPath>& list) {
    for (auto& l : list) {
      if (!keep.contains(l.id)) continue;
      // at() finds its entry because keep only holds ids that were looked up in previous.
      l.hops = previous.at(l.id);
      restored.push_back(l);
    }
    // The legs may have left the list since the copy was taken; returning false then reports that
    // nothing was edited.
    if (restored.empty()) return false;
    paths = list;
    return true;
  });
  // The routes have to follow the restored hops, so those legs are bound again once the edit is
  // complete.
  if (!restored.empty() && multipath && planner) {
    planner->bindLegRoutes(carrier->metadata().get(), carrier->plan().get(), restored);
  }
  return int(restored.size());
}

// Books the death of a young leg against its entry and returns true only if it did so. Our own
// close and a local dial error say nothing about the entry and return before the dial stamp is
// touched.
bool vrnRelayConn::noteLegDeath(const Error& err, const relayPath& leg) {
  if (err && (plan::isLocalClosedRelayError(err) || plan::isLocalIfaceDialError(err))) return false;
  const runtime::MonoTime now = clock().Now();
  runtime::MonoTime since{};
  bool dialStamp = false, delivered = false;
  {
    std::lock_guard lock(liveness.mu);
    if (auto it = liveness.legSince.find(leg.id); it != liveness.legSince.end()) {
      dialStamp = true;
      since = it->second;
      // Removing the dial stamp makes the booking happen at most once: a second report of the same
      // death finds no stamp and returns false.
      liveness.legSince.erase(it);
    }
    delivered = liveness.lastRecv.contains(leg.id) && !liveness.seeded.contains(leg.id);
  }
  if (!dialStamp) return false;
  const runtime::Duration age = now - since;
  // A leg that worked and then died is the repair's to judge.
  if (delivered && age >= kYoungLeg) return false;
  // While the interface's own internet is at fault the entry is not blamed, and neither the redial
  // count nor the cooldown grows.
  if (nicInternetFault(leg.iface)) return false;
  refreshes.redials.diedYoung();
  // Without a cooldown table this base value only appears in the log line.
  runtime::Duration cool = plan::kSessionCoolBase;
  plan::entryCooldowns* cooldowns = carrier->cooldowns.get();
  if (cooldowns != nullptr) {
    cool = cooldowns->nextFailCooldown(leg.iface, leg.entry, leg.isTCP);
    cooldowns->coolEntry(leg.iface, leg.entry, leg.isTCP, cool);
  }
  plan::shareEntrySilent(leg.iface, leg.entry, leg.isTCP, now + kSharedSilentAfterDeath);
  if (carrier->failed) (void)carrier->failed->failed(leg.iface, leg.entry, leg.isTCP, now);
  if (cooldowns != nullptr) {
    cooldowns->noteIfaceFailure(leg.iface, leg.entry, leg.isTCP);
    cooldowns->recheckEntry(leg.entry);
  }
  if (carrier->logger()) {
    carrier->logger()->WarnContext(
        carrier->context(), "relay ", leg.isTCP ? "tcp" : "udp", " leg ended ",
        durationText(std::chrono::duration_cast<std::chrono::milliseconds>(age)),
        " after it was dialed (delivered=", delivered ? "true" : "false", "); leaving entry=", leg.entry.String(),
        " iface=", leg.iface, " alone for ", durationText(cool), " err=", err.Text());
  }
  return true;
}

void vrnRelayConn::legDelivered(uint64_t leg) {
  // Resets the count of young deaths before looking up the leg, so the reset holds even if the leg
  // has already left the list.
  refreshes.redials.worked();
  auto l = currentPath(leg);
  if (!l) return;
  if (carrier->cooldowns) carrier->cooldowns->entryWorked(l->iface, l->entry, l->isTCP);
  if (carrier->failed) carrier->failed->worked(l->iface, l->entry, l->isTCP);
}

}  // namespace velkor::protocol::vrn::client
