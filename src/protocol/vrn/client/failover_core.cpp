// Promotions, the return home and the upkeep of backups and standbys, as
// decisions over the repair view.
//
// The failover form (prevent-disconnect without multipath) keeps one active
// leg on the home interface and one backup on another, probed every second;
// a failing active leg hands its slot to a backup at once, and the session
// returns home once the home leg has looked good for 10 s after a hold that
// grows when home fails again soon after a return. With multipath as well,
// each interface keeps a standby through another entry that takes a dying
// leg's place on the same internet.
#include <algorithm>

#include "data/records.h"
#include "protocol/vrn/client/failover_core.h"

namespace velkor::protocol::vrn::client {

namespace {

bool preventsDisconnect(uint32_t flags) { return (flags & data::PROFILE_PREVENT_DISCONNECT) != 0; }
bool multipathFlag(uint32_t flags) { return (flags & data::PROFILE_MULTIPATH) != 0; }

// The first bound interface other than iface; empty when there is none.
std::string otherBoundIface(const planFacts& p, std::string_view iface) {
  for (const auto& n : p.bound)
    if (n != iface) return n;
  return {};
}

}  // namespace

// Home is accepted if it is less than 150 above the best ping or less than twice as high, so short
// pings are not judged by ratio alone: 120 against 20 passes, while 400 against 150 fails both
// tests. Unknown values pass.
bool homePingQualifies(int32_t home, int32_t best) {
  return home <= 0 || best <= 0 || home < best + 150 || home < 2 * best;
}

// Works on the view's own legs and stamps and so takes no lock. Of the backups that answer on an
// interface without a fault, it picks the one whose interface stands earliest in the bound list;
// unbound interfaces rank last.
std::optional<relayPath> pickAnsweringBackup(const repairView& v, uint64_t excludeID, std::string_view avoidIface,
                                             MonoTime now) {
  constexpr size_t kUnbound = size_t(1) << 30;
  std::optional<relayPath> best;
  size_t bestRank = 0;
  for (const auto& l : v.legs) {
    if (!l.backup || l.id == excludeID || l.iface == avoidIface) continue;
    if (v.faultOn(l.iface) || !v.stamps.answered(l.id, now)) continue;
    auto at = std::find(v.plan.bound.begin(), v.plan.bound.end(), l.iface);
    const size_t rank = at == v.plan.bound.end() ? kUnbound : size_t(at - v.plan.bound.begin());
    if (!best || rank < bestRank) {
      best = l;
      bestRank = rank;
    }
  }
  return best;
}

std::optional<relayPath> pickHealthyBackup(const repairView& v, uint64_t excludeID, std::string_view preferIface,
                                           std::string_view avoidIface, MonoTime now) {
  std::optional<relayPath> first;
  for (const auto& l : v.legs) {
    if (!l.backup || l.id == excludeID || (!avoidIface.empty() && l.iface == avoidIface)) continue;
    if (!v.stamps.live(l, now)) continue;
    // A live leg on the preferred interface ends the search at once, while the first live leg
    // elsewhere is only remembered in case none turns up.
    if (!preferIface.empty() && l.iface == preferIface) return l;
    if (!first) first = l;
  }
  return first;
}

// Changes no leg directly: it hands a list of actions to the decision, and the order of the take,
// leg, event and op calls is the order in which they are handed over. An empty result means that
// nothing was promoted and the caller must handle the failed leg in another way.
std::optional<uint64_t> failoverCore::tryPromoteBackup(repairDecision& d, const relayPath& failed) {
  if (failed.backup || !preventsDisconnect(d.v.flags)) return std::nullopt;
  if (multipathFlag(d.v.flags)) return promoteSameInternetStandby(d, failed);
  std::optional<relayPath> chosen = pickAnsweringBackup(d.v, failed.id, failed.iface, d.now);
  if (!chosen) chosen = pickHealthyBackup(d.v, failed.id, "", failed.iface, d.now);
  if (!chosen) {
    // When no backup answers or is live, the first one on another interface is still tried, since
    // the active leg is lost already.
    for (const auto& l : d.v.legs) {
      if (!l.backup || l.id == failed.id || (!failed.iface.empty() && l.iface == failed.iface)) continue;
      chosen = l;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  // Another step promoted over this leg or dropped the backup meanwhile.
  const auto gone = d.v.leg(failed.id);
  if (!gone || gone->backup) return std::nullopt;
  relayPath promoted = *chosen;
  promoted.backup = false;
  // The slot comes from the leg as the view holds it now, not from the caller's copy, which may be
  // older.
  promoted.slot = gone->slot;
  repairAction a{.op = repairOp::kPromote, .leg = promoted, .other = *gone, .flag = d.v.plan.present};
  if (d.v.plan.failover) {
    std::string backup = gone->iface;
    if (backup == promoted.iface) backup = otherBoundIface(d.v.plan, promoted.iface);
    // Both names are filled in only for a failover plan: text is the new active interface and
    // text2 the new backup, normally the one just left. Otherwise they stay empty.
    a.text = promoted.iface;
    a.text2 = std::move(backup);
  }
  d.take(std::move(a));
  d.info("relay failover promoted backup entry=" + promoted.entry.String() + " iface=" + promoted.iface);
  noteLeftHome(d, gone->iface);
  finishPromotion(d, promoted, *gone, "relay-failover-close");
  return promoted.id;
}

std::optional<uint64_t> failoverCore::promoteSameInternetStandby(repairDecision& d, const relayPath& failed) {
  std::optional<relayPath> standby;
  for (const auto& l : d.v.legs) {
    if (!l.backup || l.iface != failed.iface || l.isTCP != failed.isTCP || l.entry == failed.entry) continue;
    standby = l;
    break;
  }
  // Only the first matching standby is considered, and it must have answered: swapping one silent
  // leg for another would gain nothing.
  if (!standby || !d.v.stamps.answered(standby->id, d.now)) return std::nullopt;
  const auto gone = d.v.leg(failed.id);
  if (!gone || gone->backup) return std::nullopt;
  relayPath promoted = *standby;
  promoted.backup = false;
  promoted.slot = gone->slot;
  // The standby slot's binding moves with it.
  d.take({.op = repairOp::kPromoteStandby, .leg = promoted, .other = *gone});
  d.info("relay standby on the same internet took over entry=" + promoted.entry.String() +
         " iface=" + promoted.iface + " was=" + gone->entry.String());
  finishPromotion(d, promoted, *gone, "relay-standby-close");
  return promoted.id;
}

// Shared by both kinds of promotion. The new leg is seeded and the old one's stamps are forgotten
// before priming, so later steps judge the new leg from this moment.
void failoverCore::finishPromotion(repairDecision& d, const relayPath& promoted, const relayPath& gone,
                                   const char* closeTask) {
  d.event("failover-promote", promoted);
  d.leg(repairOp::kSeed, promoted);
  d.leg(repairOp::kSend, promoted);
  lastFailoverAt_ = d.now;
  d.leg(repairOp::kForget, gone);
  d.event("failover-drop", gone);
  d.op(repairOp::kPrime);
  // Late: datagrams already on their way over the old leg still arrive.
  d.take({.op = repairOp::kCloseLater, .leg = gone, .text = closeTask, .d = kFailedLegCloseAfter});
}

Duration failoverCore::failbackHold() const {
  Duration hold = kFailbackHoldBase;
  // Each strike doubles the hold, so three strikes mean eight times the base, until the maximum is
  // reached; the min then cuts off any overshoot.
  for (int i = 0; i < failbackStrikes_ && hold < kFailbackHoldMax; i++) hold *= 2;
  return std::min(hold, kFailbackHoldMax);
}

void failoverCore::noteLeftHome(repairDecision& d, std::string_view iface) {
  if (d.v.plan.bound.empty() || d.v.plan.bound.front() != iface) return;
  // Reading the return time also clears it, so a single return can add one strike at most.
  const MonoTime back = std::exchange(lastFailbackAt_, MonoTime{});
  if (back == MonoTime{}) return;
  const Duration since = d.now - back;
  // Between the two limits the count is kept: home lasted too long for a strike but not long
  // enough to be forgiven.
  if (since < kQuickReturnFail) {
    failbackStrikes_++;
  } else if (since >= kStrikesForgottenAfter) {
    failbackStrikes_ = 0;
  }
  if (since >= kQuickReturnFail) return;
  d.warn("relay " + std::string(iface) + " failed again " +
         durationText(std::chrono::duration_cast<std::chrono::seconds>(since)) +
         " after moving back; next move back waits " + durationText(failbackHold()) + " (" +
         std::to_string(failbackStrikes_) + " failed in a row)");
}

bool failoverCore::homeReady(repairDecision& d, ifaceHolds& holds, const relayPath& leg) {
  bool ok = !d.v.faultOn(leg.iface) && !holds.held(leg.iface, d.now);
  // Requires real data from home, not just a seeded stamp, and requires it to be recent.
  ok = ok && d.v.stamps.delivered(leg.id) && d.v.stamps.heardWithin(leg.id, d.now, kHomeAnswered);
  // Link statistics are optional; without them the ping comparison is left out and the other
  // checks decide.
  if (ok && d.v.linkStats) {
    const auto stats = d.v.linkStats();
    int32_t home = 0, best = 0;
    if (auto it = stats.find(leg.id); it != stats.end()) home = it->second.PingMs;
    for (const auto& l : d.v.legs) {
      if (l.backup) continue;
      auto it = stats.find(l.id);
      if (it == stats.end() || it->second.PingMs <= 0) continue;
      if (best <= 0 || it->second.PingMs < best) best = it->second.PingMs;
    }
    ok = homePingQualifies(home, best);
  }
  // One bad check discards all the good time gathered so far, so home must pass without a break. A
  // dip after 6 s means waiting the full time again.
  if (!ok) {
    homeGoodSince_ = {};
    return false;
  }
  if (homeGoodSince_ == MonoTime{}) homeGoodSince_ = d.now;
  return d.now - homeGoodSince_ >= kHomeGoodFor;
}

// Moves the session back to the first bound interface. The cheap refusals come first: wrong
// profile, no failover plan, hold still running, or already at home. Unlike a promotion, no leg is
// forgotten or closed here.
bool failoverCore::tryFailbackToPrimary(repairDecision& d, ifaceHolds& holds) {
  const uint32_t flags = d.v.flags;
  if (!preventsDisconnect(flags) || multipathFlag(flags)) return false;
  if (!d.v.plan.present || !d.v.plan.failover) return false;
  if (lastFailoverAt_ && d.now - *lastFailoverAt_ < failbackHold()) return false;
  const std::string home = d.v.plan.bound.empty() ? std::string() : d.v.plan.bound.front();
  const std::string active = d.v.plan.active;
  if (home.empty() || active.empty() || active == home) return false;
  auto candidate = pickHealthyBackup(d.v, 0, home, active, d.now);
  // Home has no live backup, so any good time counted earlier no longer holds.
  if (!candidate || candidate->iface != home) {
    homeGoodSince_ = {};
    return false;
  }
  if (!homeReady(d, holds, *candidate)) return false;
  relayPath back = *candidate;
  back.backup = false;
  back.slot = 0;
  d.take({.op = repairOp::kFailback,
          .leg = back,
          .text = home,
          .text2 = active == home ? otherBoundIface(d.v.plan, home) : active});
  d.info("relay failover returned to primary entry=" + back.entry.String() + " iface=" + back.iface);
  d.event("failover-failback", back);
  d.leg(repairOp::kSeed, back);
  d.leg(repairOp::kSend, back);
  // The return counts as a switch, so the hold begins again, and the same moment is kept as the
  // return time against which a quick failure is measured.
  lastFailoverAt_ = d.now;
  lastFailbackAt_ = d.now;
  homeGoodSince_ = {};
  d.op(repairOp::kPrime);
  return true;
}

// Requests a refresh if no backup leg stands off the active interface, or if the plan names a
// separate backup interface that has none.
void failoverCore::ensureFailoverBackup(repairDecision& d) {
  const planFacts& f = d.v.plan;
  if (!f.present || !f.failover) return;
  bool onOther = false, onBackup = false;
  for (const auto& l : d.v.legs) {
    if (!l.backup) continue;
    onOther = onOther || f.active.empty() || l.iface != f.active;
    onBackup = onBackup || l.iface == f.backup;
  }
  const bool separate = !f.backup.empty() && f.backup != f.active;
  if (onOther && (!separate || onBackup)) return;
  const std::string target = separate ? f.backup : otherBoundIface(f, f.active);
  // Checked ahead of the rearm stamp, so waiting for an interface does not use up the next
  // request.
  if (!target.empty() && d.v.ifaceReady && !d.v.ifaceReady(target)) return;
  if (quietAfterFailover(d.now)) return;
  if (failoverRearmAt_ != MonoTime{} && d.now - failoverRearmAt_ < kFailoverRearmEvery) return;
  failoverRearmAt_ = d.now;
  d.op(repairOp::kRefresh);
}

// With multipath, each interface that carries an active leg should also have a standby, and a
// refresh is requested when one is missing.
void failoverCore::ensureMultipathStandbys(repairDecision& d) {
  if (!multipathFlag(d.v.flags) || !preventsDisconnect(d.v.flags)) return;
  if (quietAfterFailover(d.now)) return;
  if (standbyRearmAt_ != MonoTime{} && d.now - standbyRearmAt_ < kStandbyRearmEvery) return;
  std::set<std::string> active, standby;
  for (const auto& l : d.v.legs) (l.backup ? standby : active).insert(l.iface);
  // std::includes needs sorted input, which std::set provides. Active legs on wifi and cell with a
  // standby on wifi alone fail the test and lead to a refresh; with no active legs the test passes
  // and nothing is asked.
  if (std::includes(standby.begin(), standby.end(), active.begin(), active.end())) return;
  standbyRearmAt_ = d.now;
  d.op(repairOp::kRefresh);
}

// A true answer uses up the turn: it stamps the time, so the next true comes kStandbyReviewEvery
// later at the earliest. The reviewed_ flag makes the very first call true whatever the clock
// reads.
bool failoverCore::reviewDue(MonoTime now) {
  if (reviewed_ && now - standbyReviewAt_ < kStandbyReviewEvery) return false;
  reviewed_ = true;
  standbyReviewAt_ = now;
  return true;
}

}  // namespace velkor::protocol::vrn::client
