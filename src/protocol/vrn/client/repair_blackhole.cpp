/*
 * Decides when a session's whole downlink has stopped and queues the recovery as actions in the
 * repairDecision. Three detectors (recoverBlackhole, fastBlackhole, neverAnswered) end in
 * moveOffBlackhole, which stamps blackholeAt_. That stamp then holds the detectors back and starts
 * the clock for startOverIfSilent. fastBlackhole reads the samples sampleFlow collects, so the
 * sample of a tick has to be taken first. giveUpIfDead works from the session's own times and
 * needs no episode.
 */
#include "protocol/vrn/client/repair_blackhole.h"

#include <algorithm>

#include "data/records.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/repair_core.h"

namespace velkor::protocol::vrn::client {

namespace {

std::vector<relayPath> activeLegsOf(const std::vector<relayPath>& legs) {
  std::vector<relayPath> out;
  for (const auto& l : legs)
    if (!l.backup) out.push_back(l);
  return out;
}

}  // namespace

bool blackholeRepair::recoverBlackhole(repairCore& core, repairDecision& d) {
  const auto active = activeLegsOf(d.v.legs);
  std::vector<uint64_t> ids;
  for (const auto& l : active) ids.push_back(l.id);
  // Silence counts from the later of the opening and the last move, so legs just replaced are not
  // judged by the time before that move.
  const MonoTime since = std::max(d.v.openedAt, blackholeAt_);
  if (!downlinkBlackholed(ids, d.v.stamps.lastSend, d.v.stamps.lastRecv, since, d.now)) return false;
  // Only this detector passes fix as true; the two quicker ones move off without asking for a
  // profile fix.
  moveOffBlackhole(core, d, active, kDownlinkSilence, true);
  return true;
}

void blackholeRepair::sampleFlow(const repairView& v, MonoTime now) {
  flow_.push_back({now, v.stamps.recvTotal});
  // The erase has to stay on the left of the ||: the flag is sticky, and once it is true a swapped
  // order would skip the erase and let flow_ grow.
  flowTrimmed_ =
      std::erase_if(flow_, [&](const relayFlowSample& s) { return now - s.at > kFlowWindow; }) > 0 || flowTrimmed_;
}

bool blackholeRepair::fastBlackhole(repairCore& core, repairDecision& d) {
  const auto active = activeLegsOf(d.v.legs);
  if (active.empty()) return false;
  // The newest receive and the newest send over all active legs: one leg still receiving is enough
  // to hold this check off.
  std::optional<MonoTime> lastIn, lastOut;
  for (const auto& l : active) {
    if (auto it = d.v.stamps.lastRecv.find(l.id); it != d.v.stamps.lastRecv.end() && (!lastIn || it->second > *lastIn))
      lastIn = it->second;
    if (auto it = d.v.stamps.lastSend.find(l.id); it != d.v.stamps.lastSend.end() && (!lastOut || it->second > *lastOut))
      lastOut = it->second;
  }
  // The last receive must be newer than the last move, so one stop gives one fast recovery. With a
  // move at 100 s and the last receive at 97 s this refuses; after a receive at 104 s it can pass
  // again from 107 s.
  if (!lastIn || (blackholeAt_ != MonoTime{} && !(blackholeAt_ < *lastIn)) || d.now - *lastIn < kFastSilence)
    return false;
  // Without a recent send the silence may just be an idle session.
  if (!lastOut || d.now - *lastOut > kFastSending) return false;
  if (recvBefore(flow_, *lastIn, kFastSilence, flowTrimmed_) < kFastBusy) return false;
  moveOffBlackhole(core, d, active, std::chrono::duration_cast<std::chrono::milliseconds>(d.now - *lastIn), false);
  return true;
}

bool blackholeRepair::neverAnswered(repairCore& core, repairDecision& d) {
  if (d.v.slim || d.v.lastLegRead != 0) return false;
  std::vector<relayPath> old;
  bool anyYoung = false, anySent = false;
  for (const auto& l : activeLegsOf(d.v.legs)) {
    auto since = d.v.stamps.legSince.find(l.id);
    const MonoTime start = since != d.v.stamps.legSince.end() ? since->second : d.v.openedAt;
    // One young leg holds back the verdict for the whole session, not just for itself: with legs 7
    // s and 2 s old nothing happens until the second reaches 6 s. A leg with no known start counts
    // as young.
    if (start == MonoTime{} || d.now - start < neverAnsweredWindow) {
      anyYoung = true;
      continue;
    }
    old.push_back(l);
    anySent = anySent || d.v.stamps.lastSend.contains(l.id);
  }
  if (blackholeAt_ != MonoTime{} || anyYoung || old.empty() || !anySent) return false;
  moveOffBlackhole(core, d, old, neverAnsweredWindow, false);
  coolNeverAnswered(d, old);
  return true;
}

void blackholeRepair::coolNeverAnswered(repairDecision& d, const std::vector<relayPath>& legs) {
  for (const auto& l : legs) {
    // An entry is not blamed when its interface is at fault or when the leg has delivered.
    if (l.backup || d.v.faultOn(l.iface) || d.v.stamps.delivered(l.id)) continue;
    d.leg(repairOp::kCoolEntry, l);  // its next failure cool-down
    auto since = d.v.stamps.legSince.find(l.id);
    // A start-over passes every leg, young ones too: those are cooled, but only a leg whose own
    // dial stamp fills the window is remembered.
    if (since != d.v.stamps.legSince.end() && d.now - since->second >= neverAnsweredWindow) {
      d.leg(repairOp::kRemember, l);
    }
  }
}

void blackholeRepair::moveOffBlackhole(repairCore& core, repairDecision& d, const std::vector<relayPath>& bad, Duration silentFor,
                                  bool fix) {
  if (bad.empty()) return;
  blackholeAt_ = d.now;
  startOvers_ = 0;
  // Old marks go first, so that only the legs of this blackhole end up marked.
  d.op(repairOp::kUnmarkAll);
  for (const auto& l : bad) d.mark(l, true);
  const auto all = d.v.legs;
  std::set<std::string> pairs;
  // The key leaves out the transport, so a UDP and a TCP leg to one entry on one interface are a
  // single pair and still go to blameEntry.
  for (const auto& l : bad) pairs.insert(l.iface + "/" + l.entry.String());
  std::vector<std::string> entries, fixIfaces;
  for (const auto& [iface, group] : groupBadLegs(bad, bad, {})) {
    const bool other = otherIfaceDelivers(d.v, all, iface, d.now);
    auto [fault, reason] = internetAtFault(d.v.faultOn(iface), group.whole, group.entries, other);
    if (fault) {
      core.holdIface(d, iface, reason);
    } else {
      fixIfaces.push_back(iface);
    }
    for (const auto& l : group.bad) {
      entries.push_back(l.iface + "/" + l.entry.String());
      if (!fault) {
        // One interface and entry: blameEntry tells the entry from the interface.
        if (pairs.size() < 2) {
          core.blameEntry(d, all, true, l);
        } else {
          d.leg(repairOp::kCoolEntry, l, kBackupSilentCool);
        }
      }
      d.event("blackhole-redial", l);
    }
  }
  std::sort(entries.begin(), entries.end());
  std::sort(fixIfaces.begin(), fixIfaces.end());
  std::string joined;
  for (size_t i = 0; i < entries.size(); i++) joined += (i ? "," : "") + entries[i];
  d.warn("relay sending but nothing received on any active path for " + durationText(silentFor) +
         "; moving off entries=" + joined);
  if (fix) requestProfileFixOn(d, fixIfaces);
  // A promoted backup ends the recovery here; the TCP switch, the fresh plan and the refresh are
  // for when none could take over.
  if (promoteForBlackhole(core, d, bad)) return;
  (void)switchToTCP(d, bad);
  d.op(repairOp::kFreshPlan);
  d.op(repairOp::kRefresh);
}

bool blackholeRepair::promoteForBlackhole(repairCore& core, repairDecision& d, const std::vector<relayPath>& bad) {
  if (bad.empty()) return false;
  // Without multipath one promotion replaces the only path, so just the first bad leg is tried and
  // all marks are lifted.
  if ((d.v.flags & data::PROFILE_MULTIPATH) == 0) {
    if (!core.tryPromoteBackup(d, bad.front())) return false;
    d.op(repairOp::kUnmarkAll);
    return true;
  }
  std::set<std::string> promoted;
  for (const auto& l : bad) {
    // One promotion per interface and transport. A failed try does not use up the key, so the next
    // bad leg with the same key still gets its turn.
    const std::string key = l.iface + "|" + transportOf(l);
    if (promoted.contains(key)) continue;
    if (!core.tryPromoteBackup(d, l)) continue;
    promoted.insert(key);
    d.take({.op = repairOp::kUnmark, .leg = l});
  }
  return !promoted.empty();
}

bool blackholeRepair::giveUpIfDead(repairDecision& d) {
  int64_t life = d.v.lastDownlink;
  if (life == 0 && d.v.openedAt != MonoTime{}) life = nanosOf(d.v.openedAt);
  // A switch to TCP counts as a sign of life, which gives the new legs the full wait: last
  // downlink at 100 s and a switch at 110 s mean giving up at 140 s, not 130 s.
  life = std::max({life, d.v.tcpSwitchedAt, d.v.lastLegRead});
  if (life == 0) return false;
  const Duration age = std::chrono::nanoseconds(nanosOf(d.now) - life);
  if (age < deadSessionGiveUp) return false;
  d.warn("relay received nothing for " + durationText(std::chrono::duration_cast<std::chrono::seconds>(age)) +
         " through every repair; closing so the game can reconnect");
  d.event("session-gave-up", d.v.legs.empty() ? relayPath{} : d.v.legs.front());
  d.op(repairOp::kGiveUp);
  return true;
}

bool blackholeRepair::startOverIfSilent(repairDecision& d) {
  if (blackholeAt_ == MonoTime{} || d.now - blackholeAt_ < startOverBaseDelay) return false;
  if (lastStartOver_ != MonoTime{} && d.now - lastStartOver_ < startOverBackOff(startOvers_)) return false;
  // A read newer than the move ends the back-off, so a later silence starts again from the
  // shortest delay.
  if (d.v.lastLegRead != 0 && d.v.lastLegRead > nanosOf(blackholeAt_)) {
    startOvers_ = 0;  // the downlink came back
    return false;
  }
  lastStartOver_ = d.now;
  startOvers_++;
  const auto legs = d.v.legs;
  for (const auto& l : legs)
    if (!l.backup) d.mark(l, true);
  if (d.v.lastLegRead != 0) {
    // The entries worked before: the replanning may use every one again.
    d.op(repairOp::kClearCooldowns);
    d.warn("relay no leg receives; redialing every path from the first leg");
  } else {
    coolNeverAnswered(d, legs);
    d.warn("relay no leg has received anything yet; trying other routes");
  }
  d.shortage("has no leg receiving");
  d.op(repairOp::kFreshPlan);
  d.op(repairOp::kRefresh);
  return true;
}

bool blackholeRepair::switchToTCP(repairDecision& d, const std::vector<relayPath>& bad) {
  // The callback is tested before it is called, and comes last so that it runs only when a switch
  // is otherwise possible.
  if (d.v.tcpOnly || !d.v.canSwitchTCP || !d.v.transportFallback || !d.v.transportFallback()) return false;
  if (std::any_of(bad.begin(), bad.end(), [](const relayPath& l) { return l.isTCP; })) return false;
  d.op(repairOp::kSwitchTCP);
  d.warn("relay UDP silent on every path; switching this session to TCP");
  return true;
}

void blackholeRepair::requestProfileFixOn(repairDecision& d, const std::vector<std::string>& ifaces) {
  if (ifaces.empty() || !d.v.canFixProfile) return;
  std::vector<std::string> kept;
  for (const auto& iface : ifaces) {
    auto it = autoFixAt_.find(iface);
    // The limit runs per interface from the request, whatever came of it. If one was asked for at
    // 0 s and two are passed at 20 s, only the other goes into the list.
    if (it != autoFixAt_.end() && d.now - it->second < kProfileFixEvery) continue;
    autoFixAt_[iface] = d.now;
    kept.push_back(iface);
  }
  if (kept.empty()) return;
  d.take({.op = repairOp::kProfileFix, .list = std::move(kept)});
}

}  // namespace velkor::protocol::vrn::client
