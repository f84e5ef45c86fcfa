// The keepalive's two leg passes: the silent-path pass (every 4 s, after a
// session's first 30 s) retires or marks legs nothing moves on, and the
// dead-leg pass (every 1 s) marks legs that receive nothing while others do,
// legs in a third silent spell and degraded legs, at most half the active
// legs per pass and one pass per 10 s. Both decide over a snapshot of the
// legs and a copy of their stamps; marked legs wait for the refresh.
//
// Only the keepalive task runs these, so legGaps, legStrikes, lastLegSwap
// and degradedSwapAt need no lock.
#include <algorithm>
#include <shared_mutex>

#include "data/records.h"
#include "protocol/vrn/client/relay_session.h"
#include "transport/vrn/game.h"

namespace velkor::protocol::vrn::client {

namespace {

const char* flagText(bool v) { return v ? "true" : "false"; }

}  // namespace

// Copies all the stamps under a single hold of the lock, so a pass decides from one consistent
// moment and needs no lock while it works. The seeded and blackholed maps shrink to sets of ids:
// being listed is what counts, and the mapped bool is ignored.
legStamps vrnRelayConn::stampsCopy() {
  legStamps st;
  std::lock_guard lock(liveness.mu);
  st.lastRecv = liveness.lastRecv;
  st.lastSend = liveness.lastSend;
  for (const auto& [id, on] : liveness.seeded) st.seeded.insert(id);
  for (const auto& [id, on] : liveness.blackholed) st.blackholed.insert(id);
  return st;
}

void vrnRelayConn::redialSilentPaths() {
  const runtime::MonoTime now = clock().Now();
  // A zero openedAt means no opening time is known, and then the grace period is skipped rather
  // than measured from zero.
  if (openedAt != runtime::MonoTime{} && now - openedAt < kSilentPassGrace) return;
  const auto legs = pathsCopy();
  // When recoverBlackhole returns true the pass ends here, so the steps below do not act on the
  // same legs as well.
  if (recoverBlackhole(legs, now)) return;
  int active = 0, notLive = 0;
  for (const auto& l : legs) {
    if (l.backup) continue;
    active++;
    // The bool adds 0 or 1, so notLive counts the active legs that fail the live check. Backups
    // are left out of both counts.
    notLive += !pathIsLive(now, l);
  }
  const auto& log = carrier->logger();
  const auto& ctx = carrier->context();
  plan::entryCooldowns* cooldowns = carrier->cooldowns.get();
  // The active > 0 test matters: with backups only, both counts are 0 and would otherwise match.
  // Returning here leaves every socket open, since retiring silent legs when no live one exists
  // would leave nothing to carry a recovery.
  if (active > 0 && notLive == active) {
    // Nothing to swap to: the whole-session repairs take over.
    if (log) log->WarnContext(ctx, "relay all active paths silent; keeping sockets and priming");
    if (cooldowns) cooldowns->legsRunningOut("has every leg silent");
    if (sess) transport::vrn::PrimePipeSession(sess.get());
    return;
  }
  const auto& md = carrier->metadata();
  const bool multipathProfile = md && md->Profile && (md->Profile->flags() & data::PROFILE_MULTIPATH) != 0;
  // Counts the active legs that would still stand if the pass stopped now. With three active legs
  // and two silent, it goes 3, 2, 1 and both silent ones are dealt with; had the third gone silent
  // meanwhile, it would meet remaining == 1 and be kept.
  int remaining = active;
  std::set<uint64_t> handled;
  bool due = false;
  for (const auto& snap : legs) {
    if (handled.contains(snap.id)) continue;
    // Looks the leg up again because the snapshot may be out of date: another task, or a promotion
    // earlier in this loop, can have removed it, turned it from backup to active, or stamped it
    // live.
    auto cur = currentPath(snap.id);
    if (!cur || pathIsLive(now, *cur)) continue;
    const relayPath leg = *cur;
    const std::string where = "entry=" + leg.entry.String() + " iface=" + leg.iface + " isTCP=" + flagText(leg.isTCP);
    if (leg.backup) {
      if (log) log->WarnContext(ctx, "relay backup silent, redialing ", where);
      emitRelayPathEvent("backup-silent-redial", leg);
      retirePath(leg);
      if (cooldowns) {
        cooldowns->coolEntry(leg.iface, leg.entry, leg.isTCP, kBackupSilentCool);
        cooldowns->recheckEntry(leg.entry);
      }
      due = true;
      continue;
    }
    // A promoted backup takes over the leg's slot, so the number of active legs stays the same:
    // remaining is not lowered and this branch asks for no refresh.
    if (tryPromoteBackup(leg)) {
      handled.insert(leg.id);
      continue;
    }
    if (remaining > 1) {
      bool fresh = true;
      if (multipathProfile) {
        std::lock_guard lock(liveness.mu);
        // emplace reports true only for a leg not yet marked. The log line and the event therefore
        // come once per leg, while a refresh is still requested on each pass that finds it silent.
        fresh = liveness.blackholed.emplace(leg.id, true).second;
      }
      if (fresh) {
        if (log) log->WarnContext(ctx, "relay path silent, redialing ", where);
        emitRelayPathEvent("silent-redial", leg);
      }
      // Without multipath the leg is dropped now and its entry blamed. With multipath it is only
      // marked and stays in the list until the refresh replaces it.
      if (!multipathProfile) {
        retirePath(leg);
        blameEntry(legs, true, now, leg);
      }
      remaining--;
      due = true;
      continue;
    }
    if (log) log->WarnContext(ctx, "relay path silent, keeping last active until replacement ready ", where);
    emitRelayPathEvent("silent-keep-last", leg);
    if (cooldowns) cooldowns->legsRunningOut("is down to its last leg");
    due = true;
  }
  // One request after the loop covers all the legs handled in this pass.
  if (due) refreshes.scheduleRefresh();
}

// The checks run from the widest remedy to the narrowest: giving up or starting over for the whole
// session first, then the fast checks, and only then single legs. Each early return leaves
// lastLegSwap untouched, so a pass that swaps nothing does not use up the 10 s allowance.
void vrnRelayConn::swapDeadLegs(runtime::MonoTime now) {
  if (giveUpIfDead(now) || startOverIfSilent(now)) return;
  const auto legs = pathsCopy();
  sampleFlow(now);
  if (fastBlackhole(legs, now) || neverAnswered(legs, now)) return;
  const std::set<uint64_t> held = heldLegs(legs, now);
  const legStamps st = stampsCopy();
  // Legs already marked and legs being held are both passed over, so a leg waiting for its
  // replacement is not picked a second time.
  std::set<uint64_t> skip = st.blackholed;
  skip.insert(held.begin(), held.end());
  auto [dead, silent8] = deadBySilence(legs, st, skip, openedAt, now);
  // Recorded before degraded legs are appended to dead, because the blame step below must tell a
  // leg that fell silent from one that merely performs badly.
  std::set<uint64_t> bySilence;
  for (const auto& l : dead) bySilence.insert(l.id);
  // Runs ahead of the swap limit on purpose: silent spells have to be counted in passes that are
  // not allowed to swap as well.
  addGapStrikes(legGaps, dead, silent8, legs, now);
  if (lastLegSwap != runtime::MonoTime{} && now - lastLegSwap < kLegSwapEvery) return;
  auto reasons = addDegradedLegs(dead, legs, held, now);
  if (dead.empty()) return;
  auto back = splitByInternetFault(legs, dead, skip, now);
  if (back.empty()) return;
  const size_t active = size_t(std::count_if(legs.begin(), legs.end(), [](const relayPath& l) { return !l.backup; }));
  auto [shortage, keep] = swapCap(active, back.size());
  plan::entryCooldowns* cooldowns = carrier->cooldowns.get();
  if (!shortage.empty() && cooldowns) cooldowns->legsRunningOut(shortage);
  // swapCap says how many may go at once; legs past that number are cut from the end of the list
  // and stay unmarked, so a later pass can pick them again.
  if (back.size() > keep) back.resize(keep);
  lastLegSwap = now;
  const auto& log = carrier->logger();
  bool due = false;
  for (const auto& leg : back) {
    const std::string where = "entry=" + leg.entry.String() + " iface=" + leg.iface + " isTCP=" + flagText(leg.isTCP);
    auto reason = reasons.find(leg.id);
    if (reason != reasons.end()) {
      if (log) log->WarnContext(carrier->context(), "relay leg degraded (", reason->second, "); replacing ", where);
      emitRelayPathEvent("degraded-leg-redial", leg);
    } else {
      if (log) log->WarnContext(carrier->context(), "relay leg receives nothing while others do; replacing ", where);
      emitRelayPathEvent("dead-leg-redial", leg);
    }
    // After a promotion the failed leg has already left the active set, so it needs no mark, no
    // blame and no refresh.
    if (tryPromoteBackup(leg)) continue;
    {
      std::lock_guard lock(liveness.mu);
      liveness.blackholed[leg.id] = true;
    }
    // The same-interface comparison is made only for legs chosen for silence. A degraded leg still
    // receives, so a neighbour that delivers proves nothing about its entry.
    blameEntry(legs, bySilence.contains(leg.id) && reason == reasons.end(), now, leg);
    rememberIfNeverRead(now, leg);
    due = true;
  }
  if (due) refreshes.scheduleRefreshSpread();
}

// Appends the degraded legs to dead and returns the reasons by leg id, which the caller uses to
// word its log and choose its event. Without a link there are no measurements, so nothing is
// added.
std::map<uint64_t, std::string> vrnRelayConn::addDegradedLegs(std::vector<relayPath>& dead,
                                                              const std::vector<relayPath>& all,
                                                              const std::set<uint64_t>& held, runtime::MonoTime now) {
  if (!link) return {};
  std::set<uint64_t> marked;
  {
    std::lock_guard lock(liveness.mu);
    for (const auto& [id, on] : liveness.blackholed) marked.insert(id);
  }
  // A marked leg is already on its way out, so its strike count is dropped instead of lingering in
  // the map.
  for (uint64_t id : marked) legStrikes.erase(id);
  std::set<uint64_t> deadIds;
  for (const auto& l : dead) deadIds.insert(l.id);
  std::vector<relayPath> candidates;
  for (const auto& l : all)
    if (!marked.contains(l.id) && !deadIds.contains(l.id) && !held.contains(l.id)) candidates.push_back(l);
  auto verdict = degradedLegs(candidates, link->snapshot(now), legStrikes);
  // When every candidate is bad, a swap has no better leg to lean on, so a profile fix is
  // requested, naming just the interfaces without an internet fault of their own.
  if (verdict.allBad) {
    std::vector<std::string> fix;
    for (const auto& iface : faultIfaces(candidates))
      if (!nicInternetFault(iface)) fix.push_back(iface);
    requestProfileFixOn(now, fix);
  }
  std::set<std::string> chosen;
  for (const auto& l : verdict.legs) {
    auto at = degradedSwapAt.find(l.iface);
    // The time limit is per interface. degradedSwapAt is written after the loop, so two degraded
    // legs on one interface can both go in the same pass, and the interface then rests for
    // kDegradedSwapEvery.
    if (at != degradedSwapAt.end() && now - at->second < kDegradedSwapEvery && !chosen.contains(l.iface)) continue;
    chosen.insert(l.iface);
    dead.push_back(l);
  }
  for (const auto& iface : chosen) degradedSwapAt[iface] = now;
  return verdict.reasons;
}

void vrnRelayConn::blameEntry(const std::vector<relayPath>& all, bool checkSame, runtime::MonoTime now,
                              const relayPath& leg) {
  plan::entryCooldowns* cooldowns = carrier->cooldowns.get();
  if (cooldowns == nullptr) return;
  // Another entry delivers on the same interface: this entry is at fault.
  if (checkSame && sameIfaceDelivers(all, now, leg)) {
    cooldowns->markEntrySilent(leg.iface, leg.entry, leg.isTCP);
  } else {
    // No other entry is known to deliver here, so the interface could be the cause just as well,
    // and the entry is not marked silent.
    cooldowns->coolEntryHere(leg.iface, leg.entry, leg.isTCP);
  }
}

// Entries are compared by host, so a leg to the same host on another port does not count as a
// different entry. A leg without a receive stamp is no evidence either.
bool vrnRelayConn::sameIfaceDelivers(const std::vector<relayPath>& all, runtime::MonoTime now, const relayPath& leg) {
  const std::string host = plan::entryHost(leg.entry);
  std::lock_guard lock(liveness.mu);
  for (const auto& l : all) {
    if (l.id == leg.id || l.iface != leg.iface || plan::entryHost(l.entry) == host) continue;
    auto it = liveness.lastRecv.find(l.id);
    if (it != liveness.lastRecv.end() && now - it->second <= kOtherIfaceDelivers) return true;
  }
  return false;
}

void vrnRelayConn::rememberIfNeverRead(runtime::MonoTime now, const relayPath& leg) {
  bool delivered;
  {
    std::lock_guard lock(liveness.mu);
    // A seeded stamp was set by the session and not by received data, so a leg that has only such
    // a stamp counts as never having delivered.
    delivered = liveness.lastRecv.contains(leg.id) && !liveness.seeded.contains(leg.id);
  }
  // Nothing is remembered against the entry if it did deliver once, or if the interface itself has
  // an internet fault that explains the silence.
  if (delivered || nicInternetFault(leg.iface) || !carrier->failed) return;
  (void)carrier->failed->failed(leg.iface, leg.entry, leg.isTCP, now);
}

// Usable means active and not marked. It says nothing about recent traffic, so a silent leg that
// no pass has marked yet still counts.
bool vrnRelayConn::hasUsableLeg() {
  const auto legs = pathsCopy();
  std::lock_guard lock(liveness.mu);
  for (const auto& l : legs)
    if (!l.backup && !liveness.blackholed.contains(l.id)) return true;
  return false;
}

std::set<std::string> vrnRelayConn::workingLegTransports(runtime::MonoTime now) {
  std::set<std::string> keys;
  for (const auto& l : pathsCopy()) {
    if (l.backup || !legDelivering(l.id, now)) continue;
    // Keys look like "wifi|udp|" followed by the route key. Legs that share interface, transport
    // and route collapse into one entry of the set.
    keys.insert(l.iface + "|" + (l.isTCP ? "tcp" : "udp") + "|" + plan::legRouteKey(l));
  }
  return keys;
}

}  // namespace velkor::protocol::vrn::client
