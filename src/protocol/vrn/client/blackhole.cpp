// Whole-session repairs: the three blackhole checks (nothing received on any
// active leg for 12 s while sending goes on; a busy downlink stopped for 3 s;
// no leg of a new session answered within 6 s), the recovery they share, the
// start-overs of a blackhole episode (2 s, then 4, 8, 16, 30 s), the switch
// to TCP legs and the give-up 30 s after the last sign of life.
//
// All of it runs on the keepalive task; the episode fields and the stamps
// sit under the stamp lock, released before the carrier's path lock is
// taken. The profile fix reaches the coordinator on a task of its own.
#include <algorithm>
#include <shared_mutex>

#include "data/records.h"
#include "json/badoption/duration.h"
#include "protocol/vrn/client/relay_session.h"
#include "runtime/task.h"

namespace velkor::protocol::vrn::client {

namespace {

// Returns copies, so callers can work on the legs after the path list has changed.
std::vector<relayPath> activeOf(const std::vector<relayPath>& legs) {
  std::vector<relayPath> out;
  for (const auto& l : legs)
    if (!l.backup) out.push_back(l);
  return out;
}

}  // namespace

// Uses the stamps of active legs alone; backups neither raise nor prevent this alarm.
bool vrnRelayConn::recoverBlackhole(const std::vector<relayPath>& legs, runtime::MonoTime now) {
  const auto active = activeOf(legs);
  std::vector<uint64_t> ids;
  for (const auto& l : active) ids.push_back(l.id);
  bool blackholed;
  {
    std::lock_guard lock(liveness.mu);
    // Silence counts from the later of the session's opening and the last episode. With an opening
    // at 0 s and an episode at 20 s, it is measured from 20 s, so a repair gets a full window
    // before the next alarm.
    const runtime::MonoTime since = std::max(openedAt, liveness.blackholeAt);
    blackholed = downlinkBlackholed(ids, liveness.lastSend, liveness.lastRecv, since, now);
  }
  if (!blackholed) return false;
  // Called after the stamp lock is released, because moveOffBlackhole takes that lock itself. The
  // final true makes this the one check that also asks for a profile fix.
  moveOffBlackhole(active, now, kDownlinkSilence, true);
  return true;
}

// Collects the samples that fastBlackhole later reads to judge how busy the downlink was. The
// stamp lock covers just the copy of the total; flow itself stays on the keepalive task.
void vrnRelayConn::sampleFlow(runtime::MonoTime now) {
  uint64_t total;
  {
    std::lock_guard lock(liveness.mu);
    total = liveness.recvTotal;
  }
  flow.push_back({now, total});
  // The erase stands left of the || so that it runs every time. Once a sample has been dropped
  // flowTrimmed stays true, telling recvBefore that the history no longer reaches back to the
  // start.
  flowTrimmed = std::erase_if(flow, [&](const relayFlowSample& s) { return now - s.at > kFlowWindow; }) > 0 ||
                flowTrimmed;
}

bool vrnRelayConn::fastBlackhole(const std::vector<relayPath>& legs, runtime::MonoTime now) {
  const auto active = activeOf(legs);
  if (active.empty()) return false;
  // The newest stamps over all active legs count, so one leg that still receives is enough to hold
  // off the alarm.
  std::optional<runtime::MonoTime> lastIn, lastOut;
  runtime::MonoTime episode;
  {
    std::lock_guard lock(liveness.mu);
    episode = liveness.blackholeAt;
    for (const auto& l : active) {
      if (auto it = liveness.lastRecv.find(l.id); it != liveness.lastRecv.end() && (!lastIn || it->second > *lastIn))
        lastIn = it->second;
      if (auto it = liveness.lastSend.find(l.id); it != liveness.lastSend.end() && (!lastOut || it->second > *lastOut))
        lastOut = it->second;
    }
  }
  // A session that never received is left to neverAnswered. A last receipt no newer than the
  // current episode is ignored too: with an episode at 50 s and the last receipt at 48 s, the same
  // silence would otherwise be handled twice.
  if (!lastIn || (episode != runtime::MonoTime{} && !(episode < *lastIn)) || now - *lastIn < kFastSilence) return false;
  // Without a recent send the session may just be idle, and silence then proves nothing.
  if (!lastOut || now - *lastOut > kFastSending) return false;
  // The short silence limit is fair only for a downlink that was busy just before it stopped; a
  // quiet one is left to the slower check.
  if (recvBefore(flow, *lastIn, kFastSilence, flowTrimmed) < kFastBusy) return false;
  moveOffBlackhole(active, now, std::chrono::duration_cast<std::chrono::milliseconds>(now - *lastIn), false);
  return true;
}

bool vrnRelayConn::neverAnswered(const std::vector<relayPath>& legs, runtime::MonoTime now) {
  // Any leg read in the session's life, even an old one, rules this check out.
  if (slim.load() || lastLegRead.load() != 0) return false;
  const auto active = activeOf(legs);
  std::vector<relayPath> old;
  bool anyYoung = false, anySent = false, episode;
  {
    std::lock_guard lock(liveness.mu);
    episode = liveness.blackholeAt != runtime::MonoTime{};
    for (const auto& l : active) {
      auto since = liveness.legSince.find(l.id);
      // A leg without its own start stamp counts from the session's opening.
      const runtime::MonoTime start = since != liveness.legSince.end() ? since->second : openedAt;
      if (start == runtime::MonoTime{} || now - start < neverAnsweredWindow) {
        anyYoung = true;
        continue;
      }
      old.push_back(l);
      anySent = anySent || liveness.lastSend.contains(l.id);
    }
  }
  // One leg still inside its window postpones the verdict for all, since it may yet answer.
  // Something must also have been sent, or there was nothing to answer.
  if (episode || anyYoung || old.empty() || !anySent) return false;
  moveOffBlackhole(old, now, neverAnsweredWindow, false);
  coolNeverAnswered(old, now);
  return true;
}

// Cools the routes of active legs that never delivered. Legs on an interface whose internet is
// already blamed are skipped, because the entry is not at fault there.
void vrnRelayConn::coolNeverAnswered(const std::vector<relayPath>& legs, runtime::MonoTime now) {
  plan::entryCooldowns* cooldowns = carrier->cooldowns.get();
  for (const auto& l : legs) {
    if (l.backup || nicInternetFault(l.iface)) continue;
    bool delivered;
    std::optional<runtime::MonoTime> since;
    {
      std::lock_guard lock(liveness.mu);
      // A seeded receive stamp does not count as delivery, as it was not set by received data.
      delivered = liveness.lastRecv.contains(l.id) && !liveness.seeded.contains(l.id);
      if (auto it = liveness.legSince.find(l.id); it != liveness.legSince.end()) since = it->second;
    }
    if (delivered) continue;
    if (cooldowns) cooldowns->coolEntry(l.iface, l.entry, l.isTCP, cooldowns->nextFailCooldown(l.iface, l.entry, l.isTCP));
    // startOverIfSilent passes young legs as well, so the age is checked again before a route is
    // recorded as failed. A leg without a start stamp is cooled but not recorded.
    if (since && now - *since >= neverAnsweredWindow && carrier->failed)
      (void)carrier->failed->failed(l.iface, l.entry, l.isTCP, now);
  }
}

// The shared recovery: opens a new episode, decides for each interface whether it or its entries
// are to blame, then promotes a backup or, failing that, plans the paths afresh. An empty list
// changes nothing.
void vrnRelayConn::moveOffBlackhole(const std::vector<relayPath>& bad, runtime::MonoTime now,
                                    runtime::Duration silentFor, bool fix) {
  if (bad.empty()) return;
  {
    std::lock_guard lock(liveness.mu);
    liveness.blackholeAt = now;
    liveness.startOvers = 0;
    // Marks from an earlier episode are dropped, so just the legs in bad stay marked.
    liveness.blackholed.clear();
    liveness.blackout.clear();
    for (const auto& l : bad) {
      liveness.blackholed[l.id] = true;
      liveness.blackout[l.id] = true;
    }
  }
  const auto all = pathsCopy();
  std::set<std::string> pairs;
  // Counts distinct interface and entry pairs, not legs: two legs on the same interface to the
  // same entry make one pair.
  for (const auto& l : bad) pairs.insert(l.iface + "/" + l.entry.String());
  std::vector<std::string> entries, fixIfaces;
  plan::entryCooldowns* cooldowns = carrier->cooldowns.get();
  for (const auto& [iface, group] : groupBadLegs(bad, bad, {})) {
    const bool other = otherIfaceDelivers(all, iface, now);
    auto [fault, reason] = internetAtFault(nicInternetFault(iface), group.whole, group.entries, other);
    if (fault) {
      // A held interface stays out of fixIfaces, and its entries are not cooled for a fault that
      // is not theirs.
      holdIface(iface, reason, now);
    } else {
      fixIfaces.push_back(iface);
    }
    for (const auto& l : group.bad) {
      entries.push_back(l.iface + "/" + l.entry.String());
      if (!fault) {
        // One interface and entry: blameEntry tells the entry from the interface.
        if (pairs.size() < 2) {
          blameEntry(all, true, now, l);
        } else if (cooldowns) {
          cooldowns->coolEntry(l.iface, l.entry, l.isTCP, kBackupSilentCool);
        }
      }
      emitRelayPathEvent("blackhole-redial", l);
    }
  }
  // Sorting gives the log line and the fix request an order that does not depend on the grouping.
  std::sort(entries.begin(), entries.end());
  std::sort(fixIfaces.begin(), fixIfaces.end());
  if (const auto& log = carrier->logger()) {
    std::string joined;
    for (size_t i = 0; i < entries.size(); i++) joined += (i ? "," : "") + entries[i];
    log->WarnContext(carrier->context(), "relay sending but nothing received on any active path for ",
                     durationText(silentFor), "; moving off entries=", joined);
  }
  if (fix) requestProfileFixOn(now, fixIfaces);
  // A successful promotion ends the repair here, with neither a TCP switch nor a new plan.
  if (promoteForBlackhole(bad)) return;
  (void)switchToTCP(bad, now);
  // Set before the refresh is scheduled, so that the refresh finds it. It follows whether or not
  // the switch to TCP took place.
  freshPlan.store(true);
  refreshes.scheduleRefresh();
}

// Returns nullopt instead of an empty set when nothing is marked. Presence in the map is what
// counts; the stored flag is not read.
std::optional<std::set<uint64_t>> vrnRelayConn::blackholedLegs() {
  std::lock_guard lock(liveness.mu);
  if (liveness.blackholed.empty()) return std::nullopt;
  std::set<uint64_t> out;
  for (const auto& [id, on] : liveness.blackholed) out.insert(id);
  return out;
}

// Lifts the marks of the given legs but leaves blackholeAt alone, so the episode itself goes on.
void vrnRelayConn::clearBlackholed(const std::vector<relayPath>& legs) {
  std::lock_guard lock(liveness.mu);
  for (const auto& l : legs) {
    liveness.blackholed.erase(l.id);
    liveness.blackout.erase(l.id);
  }
}

bool vrnRelayConn::giveUpIfDead(runtime::MonoTime now) {
  int64_t life = lastDownlink.load();
  if (life == 0 && openedAt != runtime::MonoTime{}) life = nanosOf(openedAt);
  // The switch to TCP counts as a sign of life and buys the new legs a full window. With the last
  // data at 100 s and the switch at 112 s, the session is given up at 142 s, not at 130 s.
  life = std::max({life, carrier->tcpSwitchedAt.load(), lastLegRead.load()});
  // With no stamp at all there is nothing to measure from, so the session is kept.
  if (life == 0) return false;
  const runtime::Duration age = std::chrono::nanoseconds(nanosOf(now) - life);
  if (age < deadSessionGiveUp) return false;
  if (const auto& log = carrier->logger()) {
    log->WarnContext(carrier->context(), "relay received nothing for ",
                     durationText(std::chrono::duration_cast<std::chrono::seconds>(age)),
                     " through every repair; closing so the game can reconnect");
  }
  auto legs = pathsCopy();
  // The event is sent before the paths close and names the first leg, or an empty one if none is
  // left.
  emitRelayPathEvent("session-gave-up", legs.empty() ? relayPath{} : legs.front());
  closePaths();
  return true;
}

bool vrnRelayConn::startOverIfSilent(runtime::MonoTime now) {
  {
    std::lock_guard lock(liveness.mu);
    auto& v = liveness;
    if (v.blackholeAt == runtime::MonoTime{} || now - v.blackholeAt < startOverBaseDelay) return false;
    // The wait grows with the count of start-overs so far, so a dead network is not redialed at a
    // constant pace.
    if (v.lastStartOver != runtime::MonoTime{} && now - v.lastStartOver < startOverBackOff(v.startOvers)) return false;
    const int64_t read = lastLegRead.load();
    // A read later than the start of the episode shows that the repair worked. The count goes back
    // to zero, so later trouble starts again with the shortest wait.
    if (read != 0 && read > nanosOf(v.blackholeAt)) {
      v.startOvers = 0;  // the downlink came back
      return false;
    }
    v.lastStartOver = now;
    v.startOvers++;
  }
  const auto legs = pathsCopy();
  {
    std::lock_guard lock(liveness.mu);
    // The active legs may have been replaced since the episode began, so the current ones are
    // marked as well.
    for (const auto& l : legs) {
      if (l.backup) continue;
      liveness.blackholed[l.id] = true;
      liveness.blackout[l.id] = true;
    }
  }
  plan::entryCooldowns* cooldowns = carrier->cooldowns.get();
  const auto& log = carrier->logger();
  // Whether anything was ever read decides the approach: entries that once worked are all made
  // available again, while those that never answered are cooled so that the new plan looks
  // elsewhere.
  if (lastLegRead.load() != 0) {
    // The entries worked before: the replanning may use every one again.
    if (cooldowns) (void)cooldowns->clearEntryCooldowns();
    if (log) log->WarnContext(carrier->context(), "relay no leg receives; redialing every path from the first leg");
  } else {
    coolNeverAnswered(legs, now);
    if (log) log->WarnContext(carrier->context(), "relay no leg has received anything yet; trying other routes");
  }
  if (cooldowns) cooldowns->legsRunningOut("has no leg receiving");
  freshPlan.store(true);
  refreshes.scheduleRefresh();
  return true;
}

bool vrnRelayConn::switchToTCP(const std::vector<relayPath>& bad, runtime::MonoTime now) {
  if (carrier->tcpOnly.load()) return false;
  const auto& md = carrier->metadata();
  if (!multipath || !planner || !md || !planner->relayTransportFallbackEnabled(*md)) return false;
  // A silent TCP leg shows that the trouble is not confined to UDP, so switching would not help.
  if (std::any_of(bad.begin(), bad.end(), [](const relayPath& l) { return l.isTCP; })) return false;
  // The time is stored before the flag, so code that sees tcpOnly set also finds when it happened.
  carrier->tcpSwitchedAt.store(nanosOf(now));
  carrier->tcpOnly.store(true);
  if (const auto& log = carrier->logger())
    log->WarnContext(carrier->context(), "relay UDP silent on every path; switching this session to TCP");
  return true;
}

void vrnRelayConn::requestProfileFixOn(runtime::MonoTime now, const std::vector<std::string>& ifaces) {
  const auto& md = carrier->metadata();
  if (ifaces.empty() || carrier->coordinator() == nullptr || !md || !md->Profile) return;
  std::vector<std::string> kept;
  for (const auto& iface : ifaces) {
    auto it = autoFixAt.find(iface);
    // Each interface has its own waiting time, so one that was fixed recently does not hold back
    // another.
    if (it != autoFixAt.end() && now - it->second < kProfileFixEvery) continue;
    // Stamped before the task is started, so a start that fails also uses up this interface's
    // turn.
    autoFixAt[iface] = now;
    kept.push_back(iface);
  }
  if (kept.empty()) return;
  // The carrier keeps the coordinator alive for the call.
  (void)runtime::TryGo(
      [c = carrier, id = md->Profile->id(), kept] { c->coordinator()->AutoFixProfileLagOn(id, kept); },
      {.name = "relay-profile-fix", .stack_size = runtime::kSmallStack});
}

}  // namespace velkor::protocol::vrn::client
