// The repair core's named events: a failed send, a reader's end, the active
// leg's guarantee, the maintenance tick's failover upkeep, and the two leg
// passes of the keepalive. The silent-path pass (every 4 s, after a
// session's first 30 s) retires or marks legs nothing moves on; the
// dead-leg pass (every 1 s) marks legs that receive nothing while others
// do, legs in a third silent spell and degraded legs, at most half the
// active legs per pass and one pass per 10 s. Marked legs wait for the
// refresh.
#include <algorithm>

#include "data/records.h"
#include "protocol/vrn/client/plan/leg_errors.h"
#include "protocol/vrn/client/repair_core.h"

namespace velkor::protocol::vrn::client {

// Tries the mildest replacement first: a standby, then the other active legs, and only for the
// last active leg a failover with a redial or refresh.
std::vector<repairAction> repairCore::writeFailed(repairView v, uint64_t id, const Error& err, MonoTime now) {
  // The view is moved into the decision, so v is spent from here on and the code reads d.v, as in
  // the other events.
  repairDecision d(std::move(v), now);
  // An ending session closes its legs itself: a send refused by a TCP leg's
  // half-close must not close the leg while it drains to the relay's end.
  if (d.v.ended) return {};
  const auto found = d.v.leg(id);
  if (!found || plan::isLocalClosedRelayError(err)) return {};
  const relayPath leg = *found;
  if (d.v.stamps.blackout.contains(id) && !leg.backup && !d.v.otherActive(leg)) {
    // The last active leg of a blackhole episode stays for the refresh.
    d.op(repairOp::kRedialNoPath);
    return std::move(d.actions);
  }
  d.warn("relay " + std::string(transportOf(leg)) + " path write failed entry=" + leg.entry.String() +
         " iface=" + leg.iface + " err=" + err.Text());
  const bool young = noteLegDeath(d, err, leg);
  d.leg(repairOp::kForget, leg);
  const bool reset = plan::isRemoteResetRelayError(err);
  // A young death has already booked its entry's cool-downs, so a reset is charged to the entry
  // only when the death was not young.
  if (!young && reset) d.leg(repairOp::kEntryFailed, leg);
  if (leg.backup) {
    d.leg(repairOp::kRetire, leg);
    return std::move(d.actions);
  }
  if (tryPromoteBackup(d, leg)) return std::move(d.actions);
  if (d.v.otherActive(leg)) {
    d.leg(repairOp::kRetire, leg);
    return std::move(d.actions);
  }
  // Only a UDP leg that was not reset can stay in place; a TCP leg or a reset one is retired even
  // when it is the last.
  if (!leg.isTCP && !reset) {
    // The last active UDP leg stays, marked, until the refresh replaces it.
    d.mark(leg, true);
  } else {
    d.leg(repairOp::kRetire, leg);
  }
  // Fails over to the first bound interface other than the leg's. With bound interfaces A and B
  // and a failure on A, text is B and text2 is A; with A alone, text is empty and text2 names the
  // plan's backup.
  if (d.v.plan.present) {
    std::string next;
    for (const auto& n : d.v.plan.bound) {
      if (n == leg.iface) continue;
      next = n;
      break;
    }
    if (next.empty()) {
      d.take({.op = repairOp::kFailoverIfaces, .text = "", .text2 = d.v.plan.backup});
    } else {
      d.take({.op = repairOp::kFailoverIfaces, .text = next, .text2 = leg.iface});
    }
  }
  d.op(d.v.refreshSet ? repairOp::kRedialNoPath : repairOp::kRefresh);
  return std::move(d.actions);
}

// The leg is passed whole, not as an id, because the session may have dropped it from its list
// before the reader ended.
std::vector<repairAction> repairCore::readEnded(repairView v, const relayPath& leg, const Error& cause,
                                                MonoTime now) {
  repairDecision d(std::move(v), now);
  // An ended session closes its legs itself.
  if (d.v.ended) return {};
  const bool localClose = cause && plan::isLocalClosedRelayError(cause);
  d.log(common::logger::Level::kDebug, "relay " + std::string(transportOf(leg)) + " path read ended entry=" +
                                           leg.entry.String() + " iface=" + leg.iface + " err=" + cause.Text());
  (void)noteLegDeath(d, cause, leg);
  if (!leg.backup && tryPromoteBackup(d, leg)) return std::move(d.actions);
  const bool listed = d.v.leg(leg.id).has_value();
  const bool others = d.v.otherActive(leg);
  // Retired whole: leg ids never come back, so stamps left behind would
  // only pile up.
  d.leg(repairOp::kRetire, leg);
  // A leg already off the list, or one closed from this side, needs its stamps cleared but no
  // replacement. An end without an error is not a local close and does lead to a refresh.
  if (!listed || localClose) return std::move(d.actions);
  d.op(others ? repairOp::kRefreshSpread : repairOp::kRefresh);
  return std::move(d.actions);
}

bool repairCore::noteLegDeath(repairDecision& d, const Error& err, const relayPath& leg) {
  if (err && (plan::isLocalClosedRelayError(err) || plan::isLocalIfaceDialError(err))) return false;
  auto since = d.v.stamps.legSince.find(leg.id);
  // The stamp is used up by the first report, so a failed send followed by the reader's end of the
  // same leg counts as one death.
  if (since == d.v.stamps.legSince.end()) return false;
  const Duration age = d.now - since->second;
  const bool delivered = d.v.stamps.delivered(leg.id);
  d.leg(repairOp::kDropSince, leg);
  // A leg that worked and then died is the repair's to judge.
  if (delivered && age >= kYoungLeg) return false;
  // With the interface at fault the death says nothing about the entry, so it is not booked.
  if (d.v.faultOn(leg.iface)) return false;
  d.take({.op = repairOp::kYoungDeath, .leg = leg, .d = age, .err = err, .flag = delivered});
  return true;
}

std::vector<repairAction> repairCore::ensureActivePath(repairView v, MonoTime now) {
  repairDecision d(std::move(v), now);
  for (const auto& l : d.v.legs)
    if (!l.backup) return {};
  if (d.v.legs.empty()) {
    d.op(repairOp::kRedialNoPath);
    return std::move(d.actions);
  }
  // The loop above returned on any active leg, so every leg here is a standby and the first one is
  // taken.
  relayPath promoted = d.v.legs.front();
  promoted.backup = false;
  promoted.slot = 0;
  repairAction a{.op = repairOp::kActivate, .leg = promoted};
  // The interface change is added only when a failover plan is running on another interface: text
  // is the new one, text2 the one left.
  if (d.v.plan.failover && d.v.plan.active != promoted.iface) {
    a.text = promoted.iface;
    a.text2 = d.v.plan.active;
  }
  d.take(std::move(a));
  d.info("relay no active path, promoted standby entry=" + promoted.entry.String() + " iface=" + promoted.iface);
  d.leg(repairOp::kSeed, promoted);
  d.leg(repairOp::kSend, promoted);
  d.op(repairOp::kPrime);
  return std::move(d.actions);
}

std::vector<repairAction> repairCore::ensureFailoverBackup(repairView v, MonoTime now) {
  repairDecision d(std::move(v), now);
  failover_.ensureFailoverBackup(d);
  return std::move(d.actions);
}

// The interface holds belong to this class, so they are lent to the failover core for the
// decision.
std::vector<repairAction> repairCore::tryFailbackToPrimary(repairView v, MonoTime now) {
  repairDecision d(std::move(v), now);
  (void)failover_.tryFailbackToPrimary(d, holds_);
  return std::move(d.actions);
}

std::vector<repairAction> repairCore::ensureMultipathStandbys(repairView v, MonoTime now) {
  repairDecision d(std::move(v), now);
  failover_.ensureMultipathStandbys(d);
  return std::move(d.actions);
}

std::vector<repairAction> repairCore::silentPassBegin(repairView v, MonoTime now, silentPass& pass) {
  repairDecision d(std::move(v), now);
  // The pass starts as over, so each early return below leaves silentPassStep with nothing to do;
  // only the end of this function opens it.
  pass = silentPass{.over = true};
  if (d.v.openedAt != MonoTime{} && now - d.v.openedAt < kSilentPassGrace) return {};
  if (blackhole_.recoverBlackhole(*this, d)) return std::move(d.actions);
  int active = 0, notLive = 0;
  for (const auto& l : d.v.legs) {
    if (l.backup) continue;
    active++;
    notLive += !d.v.stamps.live(l, now);
  }
  // With no active leg at all this does not apply: the walk goes on with remaining at 0 and can
  // still clear silent backups.
  if (active > 0 && notLive == active) {
    // Nothing to swap to: the whole-session repairs take over.
    d.warn("relay all active paths silent; keeping sockets and priming");
    d.shortage("has every leg silent");
    d.op(repairOp::kPrime);
    return std::move(d.actions);
  }
  pass.over = false;
  pass.snapshot = d.v.legs;
  pass.remaining = active;
  pass.multipath = (d.v.flags & data::PROFILE_MULTIPATH) != 0;
  return std::move(d.actions);
}

std::vector<repairAction> repairCore::silentPassStep(repairView v, MonoTime now, silentPass& pass, uint64_t id) {
  repairDecision d(std::move(v), now);
  if (pass.over || pass.handled.contains(id)) return {};
  const auto cur = d.v.leg(id);
  // The leg is looked up in the current view, so one that has gone or come back to life since the
  // snapshot is left alone.
  if (!cur || d.v.stamps.live(*cur, now)) return {};
  const relayPath leg = *cur;
  const std::string where = legWhere(leg);
  if (leg.backup) {
    pass.due = true;
    d.warn("relay backup silent, redialing " + where);
    d.event("backup-silent-redial", leg);
    d.leg(repairOp::kRetire, leg);
    d.leg(repairOp::kCoolEntry, leg, kBackupSilentCool);
    d.leg(repairOp::kRecheckEntry, leg);
    return std::move(d.actions);
  }
  if (tryPromoteBackup(d, leg)) {
    // The promoted standby fills the gap, so remaining stays as it was and no refresh is asked
    // for.
    pass.handled.insert(leg.id);
    return std::move(d.actions);
  }
  // Keeps at least one active leg: with three of them silent one after another, remaining goes
  // from 3 to 2 to 1 and the third is kept.
  if (pass.remaining > 1) {
    bool fresh = true;
    if (pass.multipath) {
      // In multipath a silent leg is marked and stays until the refresh, so later passes meet it
      // again; fresh keeps them from marking and reporting it twice.
      fresh = !d.v.stamps.blackholed.contains(leg.id);
      if (fresh) d.mark(leg, false);
    }
    if (fresh) {
      d.warn("relay path silent, redialing " + where);
      d.event("silent-redial", leg);
    }
    if (!pass.multipath) {
      d.leg(repairOp::kRetire, leg);
      // The blame is judged against the legs as they were when the pass began, not as earlier
      // steps left them.
      blameEntry(d, pass.snapshot, true, leg);
    }
    pass.remaining--;
    pass.due = true;
    return std::move(d.actions);
  }
  pass.due = true;
  d.warn("relay path silent, keeping last active until replacement ready " + where);
  d.event("silent-keep-last", leg);
  d.shortage("is down to its last leg");
  return std::move(d.actions);
}

// The steps only set due, so a pass asks for one refresh however many legs it found silent.
std::vector<repairAction> repairCore::silentPassEnd(const silentPass& pass) {
  if (!pass.due) return {};
  return {repairAction{.op = repairOp::kRefresh}};
}

std::vector<repairAction> repairCore::swapDeadLegs(repairView v, MonoTime now) {
  repairDecision d(std::move(v), now);
  // The whole-session checks come first, since replacing single legs is pointless once the session
  // is given up or every path is redialed.
  if (blackhole_.giveUpIfDead(d) || blackhole_.startOverIfSilent(d)) return std::move(d.actions);
  const std::vector<relayPath> legs = d.v.legs;
  blackhole_.sampleFlow(d.v, now);
  if (blackhole_.fastBlackhole(*this, d) || blackhole_.neverAnswered(*this, d)) return std::move(d.actions);
  const std::set<uint64_t> held = heldLegs(legs, now);
  const legStamps& st = d.v.stamps;
  // Legs already marked and legs held for an interface fault are being dealt with, so they must
  // not be found dead again.
  std::set<uint64_t> skip = st.blackholed;
  skip.insert(held.begin(), held.end());
  auto [dead, silent8] = deadBySilence(legs, st, skip, d.v.openedAt, now);
  std::set<uint64_t> bySilence;
  // Noted before the gap strikes and the degraded legs join dead, because only a leg found by
  // plain silence has blameEntry check the other legs on its interface.
  for (const auto& l : dead) bySilence.insert(l.id);
  addGapStrikes(legGaps_, dead, silent8, legs, now);
  // The swap limit comes after the gap strikes, so silent spells are still counted on the passes
  // where no swap is allowed.
  if (lastLegSwap_ != MonoTime{} && now - lastLegSwap_ < kLegSwapEvery) return std::move(d.actions);
  auto reasons = addDegradedLegs(d, dead, legs, held);
  if (dead.empty()) return std::move(d.actions);
  // Legs on an interface at fault are taken out here; if none remain, the actions queued for the
  // holds are still returned.
  auto back = splitByInternetFault(d, legs, dead, skip);
  if (back.empty()) return std::move(d.actions);
  const size_t active = size_t(std::count_if(legs.begin(), legs.end(), [](const relayPath& l) { return !l.backup; }));
  auto [shortage, keep] = swapCap(active, back.size());
  if (!shortage.empty()) d.shortage(shortage);
  // Legs over the cap are dropped unmarked, so a later pass can find them again. With 4 active
  // legs at most 2 are replaced at a time.
  if (back.size() > keep) back.resize(keep);
  // Stamped only when a swap goes ahead, so a pass that finds nothing does not use up the wait.
  lastLegSwap_ = now;
  bool due = false;
  for (const auto& leg : back) {
    const std::string where = legWhere(leg);
    auto reason = reasons.find(leg.id);
    if (reason != reasons.end()) {
      d.warn("relay leg degraded (" + reason->second + "); replacing " + where);
      d.event("degraded-leg-redial", leg);
    } else {
      d.warn("relay leg receives nothing while others do; replacing " + where);
      d.event("dead-leg-redial", leg);
    }
    // A leg whose place a standby took needs no mark, no blame and no refresh.
    if (tryPromoteBackup(d, leg)) continue;
    d.mark(leg, false);
    blameEntry(d, legs, bySilence.contains(leg.id) && reason == reasons.end(), leg);
    rememberIfNeverRead(d, leg);
    due = true;
  }
  if (due) d.op(repairOp::kRefreshSpread);
  return std::move(d.actions);
}

}  // namespace velkor::protocol::vrn::client
