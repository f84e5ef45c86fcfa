/*
 * Brings a live session's relay legs in line with a new route or new settings while disturbing
 * working legs as little as it can. refreshRelay rebuilds a stale plan, tries to get by with
 * rewriting hops, and otherwise reconciles, which may dial. Legs left over from that are closed,
 * kept, or run beside the new ones until verifySwap picks a side by what was received. mu_ keeps
 * refreshes and verdicts apart, while the leg list itself is changed through the carrier's
 * editPaths, since other tasks change it too. The free functions at the top decide from the legs
 * and stamps they are handed.
 */
#include "protocol/vrn/client/refresh.h"

#include <algorithm>
#include <map>
#include <set>

#include "data/records.h"
#include "protocol/vrn/client/reconcile.h"
#include "protocol/vrn/client/relay_session.h"
#include "runtime/task.h"

namespace velkor::protocol::vrn::client {

namespace {

std::set<uint64_t> idsOf(const std::vector<relayPath>& legs) {
  std::set<uint64_t> out;
  for (const auto& l : legs) out.insert(l.id);
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Interface and transport without the entry, such as "eth0|udp", so legs to different entries can
// stand in for each other.
std::string transportKey(const relayPath& l) { return l.iface + "|" + (l.isTCP ? "tcp" : "udp"); }

}  // namespace

// Picks what to close once some old legs answer again: one new leg for each returned leg of the
// same interface and transport, plus every old leg that did not return. If one "eth0|udp" leg
// returned and the new legs 11 and 12 are both "eth0|udp", the count of 1 is used up by 11, so 11
// is closed and 12 stays.
std::vector<relayPath> replacementsOf(const std::vector<relayPath>& returned, const std::vector<relayPath>& newLegs,
                                      const std::vector<relayPath>& oldLegs) {
  std::map<std::string, int> back;
  for (const auto& l : returned) back[transportKey(l)]++;
  std::vector<relayPath> out;
  for (const auto& l : newLegs) {
    auto it = back.find(transportKey(l));
    if (it == back.end() || it->second <= 0) continue;
    it->second--;
    out.push_back(l);
  }
  const std::set<uint64_t> kept = idsOf(returned);
  for (const auto& l : oldLegs)
    if (!kept.contains(l.id)) out.push_back(l);
  return out;
}

// Decides which side of a swap to remove, counting only answers since the given time. The new legs
// go if they got nothing while an old one answered; otherwise the old legs go, except those that
// came back from a blackout. It changes no session state: st is a private copy, and the repair
// steps are returned as actions for the caller to apply.
swapVerdict judgeSwap(const std::vector<relayPath>& newLegs, const std::vector<relayPath>& oldLegs, legStamps st,
                      MonoTime since) {
  const auto answered = [&](const std::vector<relayPath>& legs) {
    return std::any_of(legs.begin(), legs.end(), [&](const relayPath& l) { return st.answeredSince(l.id, since); });
  };
  swapVerdict out;
  repairDecision d(repairView{}, since);
  const auto unmark = [&](const std::vector<relayPath>& legs) {
    for (const auto& l : legs) {
      d.take({.op = repairOp::kUnmark, .leg = l, .flag = true});
      // The action is also applied to the local copy, so the blackhole check further down sees the
      // stamps as they will be after the unmarking.
      applyToStamps(st, d.actions.back(), since);
    }
  };
  const bool newAnswered = answered(newLegs);
  // Silence on both sides is no rollback: the new legs then stay and the old ones are removed.
  out.rolledBack = !newAnswered && answered(oldLegs);
  if (out.rolledBack) {
    if (!newLegs.empty()) d.event("swap-rolled-back", newLegs.front());
    unmark(oldLegs);
    for (const auto& l : newLegs) {
      d.leg(repairOp::kCoolEntry, l, kSwapRollbackCooldown);
      d.leg(repairOp::kRecheckEntry, l);
    }
    d.warn("relay swap rolled back: new legs received nothing count=" + std::to_string(newLegs.size()));
    out.remove = newLegs;
  } else {
    out.remove = oldLegs;
    std::vector<relayPath> returned;
    for (const auto& l : oldLegs)
      if (st.blackout.contains(l.id) && st.answeredSince(l.id, since)) returned.push_back(l);
    if (!returned.empty()) {
      out.remove = replacementsOf(returned, newLegs, oldLegs);
      unmark(returned);
      d.info("relay legs answer again after the blackout; keeping " + std::to_string(returned.size()) +
             " and closing " + std::to_string(out.remove.size()) + " dialed to replace them");
    }
  }
  const bool oldBlackholed =
      std::any_of(oldLegs.begin(), oldLegs.end(), [&](const relayPath& l) { return st.blackholed.contains(l.id); });
  // Needs a real answer on a new leg, so a swap away from a blackholed leg into silence is not
  // reported as an escape.
  out.offBlackhole = !out.rolledBack && !newLegs.empty() && oldBlackholed && newAnswered;
  out.actions = std::move(d.actions);
  return out;
}

// Splits legs the reconciliation no longer wants into three groups. Legs that are backups, not
// live or on an unplanned interface close at once. A leg with a new one on its interface, or one
// not delivering while new legs exist, waits for the swap verdict. The rest close if mayChange
// allows it and are kept if not. For example, a delivering eth0 leg facing a single new wlan0 leg
// is left to mayChange.
leftoverLegs sortLeftovers(const std::vector<relayPath>& leftovers, const std::vector<relayPath>& newLegs,
                           const legStamps& st, MonoTime now, const std::function<bool(std::string_view)>& planned,
                           const std::function<bool(const relayPath&)>& mayChange) {
  leftoverLegs out;
  for (const auto& l : leftovers) {
    if (!planned(l.iface) || l.backup || !st.live(l, now)) {
      out.closing.push_back(l);
      continue;
    }
    const bool newOnSameIface =
        std::any_of(newLegs.begin(), newLegs.end(), [&](const relayPath& n) { return n.iface == l.iface; });
    if (newOnSameIface || (!newLegs.empty() && !st.delivering(l.id, now))) {
      // Decided before mayChange is asked, so legs bound for verification do not draw on the gate
      // behind it.
      out.verify.push_back(l);
    } else if (mayChange(l)) {
      out.closing.push_back(l);
    } else {
      out.keep.push_back(l);
    }
  }
  return out;
}

bool hasUsableLeg(const std::vector<relayPath>& legs, const legStamps& st) {
  return std::any_of(legs.begin(), legs.end(),
                     [&](const relayPath& l) { return !l.backup && !st.blackholed.contains(l.id); });
}

// Keys have three parts, interface, transport and route key, and so are finer than transportKey.
// Backups and legs not delivering now are left out.
std::set<std::string> workingLegTransports(const std::vector<relayPath>& legs, const legStamps& st, MonoTime now) {
  std::set<std::string> keys;
  for (const auto& l : legs) {
    if (l.backup || !st.delivering(l.id, now)) continue;
    keys.insert(l.iface + "|" + (l.isTCP ? "tcp" : "udp") + "|" + plan::legRouteKey(l));
  }
  return keys;
}

bool sessionRefresh::mayChangeLeg(MonoTime now, const relayPath& leg) {
  // The gate is asked only for a delivering leg; changing an idle one takes nothing from the
  // interface's allowance.
  return !s_.stamps.delivering(leg.id, now) || legGate.take(leg.iface, now);
}

// Puts the earlier hops back on legs that should not change route mid-flight: TCP legs, and any
// leg delivering now. Returns how many were restored, which callers subtract from their own count
// of changes: with 3 legs moved and 2 restored, 1 change remains.
int sessionRefresh::holdHopChanges(const std::map<uint64_t, std::vector<Socksaddr>>& previous, MonoTime now) {
  std::set<uint64_t> keep;
  const legStamps st = s_.stamps.copy();
  for (const auto& l : s_.pathsCopy()) {
    auto it = previous.find(l.id);
    // Legs absent from the earlier map were dialed since and have no old hops to return to.
    if (it == previous.end() || it->second == l.hops) continue;
    if (l.isTCP || st.delivering(l.id, now)) keep.insert(l.id);
  }
  if (keep.empty()) return 0;
  std::vector<relayPath> restored;
  (void)s_.carrier->editPaths([&](std::vector<relayPath>& list) {
    for (auto& l : list) {
      // The list may have changed since the copy above was taken, so only legs still present are
      // restored and counted.
      if (!keep.contains(l.id)) continue;
      l.hops = previous.at(l.id);
      restored.push_back(l);
    }
    return !restored.empty();
  });
  if (!restored.empty() && s_.multipath && s_.planner) {
    // The plan was bound to the new hops, so the restored legs' routes are bound again to keep
    // plan and legs in step.
    s_.planner->dialing().bindLegRoutes(s_.carrier->metadata().get(), s_.carrier->plan().get(), restored);
  }
  return int(restored.size());
}

// Replaces the plan when there is none, when the settings signature changed, when a fresh plan was
// asked for, or when interfaces need re-planning or are out of date. settingsChanged is set on
// every path, as the caller uses it to rule out a hops-only update. The new plan is filled in
// completely before setPlan publishes it.
void sessionRefresh::rebuildPlanIfStale(plan::relayPlanner& pl, InboundContext& md, bool& settingsChanged) {
  auto old = s_.carrier->plan();
  settingsChanged = old && pl.relayRouteSettingsSig(&md) != old->settingsSig;
  // Reads and clears the request in one step, so a request raised after this point is left for the
  // next refresh.
  const bool fresh = freshPlan.exchange(false);
  const std::vector<std::string> replanned = pl.opening().replannedIfaces(old.get(), &md);
  if (old && !settingsChanged && !fresh && replanned.empty() && !pl.opening().sessionPlanIfacesOutOfDate(old.get(), &md)) return;
  // Choices of the old plan are worth carrying over only if the settings still hold and nobody
  // asked for a fresh start.
  const bool carry = !settingsChanged && !fresh;
  if (!replanned.empty() && carry && s_.carrier->logger()) {
    s_.carrier->logger()->InfoContext(s_.carrier->context(), "relay re-planning legs on ", joined(replanned), " only");
  }
  auto next = pl.buildRelaySessionPlan(&md);
  if (!next) return;
  if (old && old->failover && next->failover) {
    // Promotions change the old plan's failover fields on other tasks.
    const plan::failoverView was = plan::failoverOf(old.get());
    // The active interface survives only if the new plan still binds it. With eth0 active and
    // wlan0 as backup, a new plan binding eth0 and wwan0 keeps eth0 and takes wwan0 as backup.
    if (plan::bindsInterface(next.get(), was.active)) {
      next->activeIface = was.active;
      next->backupIface = was.backup;
      if (!plan::bindsInterface(next.get(), next->backupIface) && next->bindInterfaces.size() >= 2) {
        next->backupIface = plan::firstOtherBoundInterface(next.get(), next->activeIface);
      }
    }
    if (was.stickySet) {
      next->stickyIsTCP = was.stickyIsTCP;
      next->stickyProtoSet = true;
    }
  }
  if (old && !next->failover && carry) {
    for (const auto& n : next->bindInterfaces) {
      if (auto it = old->perIfaceTCP.find(n); it != old->perIfaceTCP.end()) next->perIfaceTCP[n] = it->second;
      if (auto it = old->perIfaceUDP.find(n); it != old->perIfaceUDP.end()) next->perIfaceUDP[n] = it->second;
    }
    plan::carrySlots(next.get(), old.get(), replanned);
  } else if (old && next->failover && carry && !replanned.empty()) {
    plan::carrySlots(next.get(), old.get(), replanned);
  }
  if (auto state = md.ProfileState.load(); state && state->has_route_connections() && !settingsChanged) {
    plan::setWorkingNet(next.get(), workingLegTransports(s_.pathsCopy(), s_.stamps.copy(), s_.clock().Now()));
  }
  s_.carrier->setPlan(std::move(next));
}

// Tries to apply the route without dialing. True means the refresh is finished, false that the
// caller must go on to a full reconciliation.
bool sessionRefresh::updateHopsOnly(plan::relayPlanner& pl, InboundContext& md,
                                    const std::map<uint64_t, std::vector<Socksaddr>>& hopsBefore) {
  const runtime::Context& ctx = s_.carrier->context();
  auto p = s_.carrier->plan();
  const bool hadPaths = !s_.pathsCopy().empty();
  auto specs = pl.specs().planRelayPathSpecsWithPlan(&md, p.get());
  // A session with legs ends here whatever moved: only hops behind an unchanged entry are
  // rewritten, and the result is true even when the count is zero.
  if (hadPaths) {
    size_t moved = 0;
    (void)s_.carrier->editPaths([&](std::vector<relayPath>& list) {
      moved = plan::applyRelayPathHopsSameEntryOnly(list, specs);
      return true;
    });
    const int remainder = int(moved) - holdHopChanges(hopsBefore, s_.clock().Now());
    if (remainder > 0) {
      s_.ensureSessionMtu(ctx);
      s_.multipath->logRelayHopsUpdated(ctx, &md, modeWord(), remainder);
    }
    return true;
  }
  // A failover session with a sticky transport may not fall back to the other one, and neither may
  // a TCP-only carrier, below.
  bool fallback = pl.dialing().relayTransportFallbackEnabled(md) && !(p && p->failover && plan::failoverOf(p.get()).stickySet);
  if (s_.carrier->onTCPOnly(pl, md)) {
    specs = plan::tcpOnlySpecs(specs);
    fallback = false;
  }
  const runtime::MonoTime now = s_.clock().Now();
  bool matched = false, realigned = false;
  size_t moved = 0;
  std::vector<relayPath> closed;
  (void)s_.carrier->editPaths([&](std::vector<relayPath>& list) {
    if (plan::relayPathSpecsMatchWithFallback(list, specs, fallback)) {
      matched = true;
      moved = plan::applyRelayPathHopsBySpec(list, specs);
      return true;
    }
    plan::relayPathReject reject;
    // Under failover, backup legs are refused as matches for the planned specs.
    if (p && p->failover) reject = [](const relayPath& l) { return l.backup; };
    auto [kept, ok] = plan::realignRelayPathsLeaving(list, specs, fallback, reject);
    if (!ok) return false;
    realigned = true;
    const std::set<uint64_t> keptIds = idsOf(kept);
    for (const auto& l : list) {
      if (keptIds.contains(l.id)) continue;
      // A leg the realignment dropped still stays if it is delivering and the gate refuses the
      // change; backups close without asking.
      if (l.backup || mayChangeLeg(now, l)) {
        closed.push_back(l);
      } else {
        kept.push_back(l);
      }
    }
    moved = plan::applyRelayPathHopsSameEntryOnly(kept, specs);
    if (p) {
      for (const auto& l : kept) {
        const std::string key = plan::relayEndpointKey(l.entry, l.isTCP, l.iface);
        // Takes the first spec with the leg's entry, transport and interface, and ties that spec's
        // slot and route to the plan.
        for (const auto& sp : specs) {
          if (plan::relayEndpointKey(sp.entry, sp.isTCP, sp.iface) != key) continue;
          plan::bindSlot(p.get(), sp.isTCP, sp.iface, sp.slot, sp.route);
          break;
        }
      }
    }
    list = kept;
    return true;
  });
  if (!matched && !realigned) return false;
  // Legs are closed after the edit, outside the callback that works on the list.
  for (const auto& l : closed) {
    s_.closeDroppedPath(l);
  }
  const int remainder = int(moved) - holdHopChanges(hopsBefore, now);
  // The remainder can fall below zero, since legs whose hops changed elsewhere may be restored
  // too; clamping keeps it from cancelling closed legs. One closed, 1 moved and 2 restored gives
  // 1.
  const int count = int(closed.size()) + std::max(remainder, 0);
  if (count > 0) {
    s_.ensureSessionMtu(ctx);
    s_.multipath->logRelayHopsUpdated(ctx, &md, modeWord(), count);
  }
  return true;
}

std::string_view sessionRefresh::modeWord() const {
  auto [tcp, udp] = s_.legCounts();
  return relayModeWord(tcp, udp);
}

// Holds mu_ throughout, dialing included, so a second refresh or a swap verdict waits for this
// one. It does nothing once the session is done or while it lacks a carrier, metadata or planner.
void sessionRefresh::refreshRelay(Ref<data::RelayRoute> route) {
  std::lock_guard refreshing(mu_);
  if (!s_.multipath || !s_.carrier || !s_.carrier->metadata() || s_.done.Fired()) return;
  std::shared_ptr<plan::relayPlanner> pl = s_.planner ? s_.planner : s_.multipath->pipes().pipePlanner();
  if (!pl) return;
  InboundContext& md = *s_.carrier->metadata();
  const runtime::Context& ctx = s_.carrier->context();

  // A slim session that still has a usable leg only records the route.
  if (s_.slim.load() && hasUsableLeg(s_.pathsCopy(), s_.stamps.copy())) {
    if (route) md.RelayRoute = route;
    return;
  }

  // Runs ahead of the plan check, which reads the profile state from the same metadata.
  pl->opening().ensureFreshProfileState(&md);
  bool settingsChanged = false;
  rebuildPlanIfStale(*pl, md, settingsChanged);

  // Taken before any step that rewrites hops; holdHopChanges can restore only what is recorded
  // here.
  std::map<uint64_t, std::vector<Socksaddr>> hopsBefore;
  for (const auto& l : s_.pathsCopy()) hopsBefore[l.id] = l.hops;
  auto [dialCtx, cancel] = pl->dialing().relayDialContext(&ctx);
  // Cancels the dial context on every way out, the early return after a hops-only update included.
  struct releaser {
    runtime::CancelFunc& f;
    ~releaser() {
      if (f) f();
    }
  } release{cancel};

  if (route) md.RelayRoute = route;
  if (route && !settingsChanged && updateHopsOnly(*pl, md, hopsBefore)) return;

  reconcileLegs(*pl, md, dialCtx, hopsBefore);
}

// Runs the full reconciliation and installs its result. Blackholed legs are held back from the
// core and rejoin afterwards as leftovers. If no leg results, the list is left as it is and the
// shortage is reported; otherwise new legs are installed, and only then are old ones closed and
// readers started.
void sessionRefresh::reconcileLegs(plan::relayPlanner& pl, InboundContext& md, const runtime::Context& dialCtx,
                                   const std::map<uint64_t, std::vector<Socksaddr>>& hopsBefore) {
  const runtime::Context& ctx = s_.carrier->context();
  const std::vector<relayPath> before = s_.pathsCopy();
  const std::set<uint64_t> oldIds = idsOf(before);
  std::vector<relayPath> offered, aside;
  const std::set<uint64_t> blackholed = s_.stamps.copy().blackholed;
  for (const auto& l : before) (blackholed.contains(l.id) ? aside : offered).push_back(l);
  s_.slim.store(false);
  auto p = s_.carrier->plan();
  relayReconcile rec =
      reconcileRelayPaths(pl, dialCtx, md, offered, s_.gameNetwork, p.get(), s_.carrier.get(), s_.clock().Now());
  // Reading the flag also lowers it, so one raised wait leads to one later refresh.
  if (s_.carrier->legChangeWaits.exchange(false)) s_.refreshes.refreshLater();
  const bool dialWaited = s_.carrier->dialWaits.exchange(false);
  if (dialWaited) s_.refreshes.redialLater();
  // The second pass is for the case where cooldowns alone left nothing to dial. If a dial was
  // merely put off, redialLater already covers it.
  if (rec.legs.empty() && !dialWaited && s_.carrier->cooldowns && s_.carrier->cooldowns->retryEveryEntry()) {
    if (s_.carrier->logger()) {
      s_.carrier->logger()->WarnContext(ctx, "relay every path cooling down; redialing all from the first leg");
    }
    s_.carrier->cooldowns->legsRunningOut("has every path cooling down");
    rec = reconcileRelayPaths(pl, dialCtx, md, offered, s_.gameNetwork, p.get(), s_.carrier.get(), s_.clock().Now());
  }
  std::vector<relayPath> leftovers = std::move(rec.remove);
  leftovers.insert(leftovers.end(), aside.begin(), aside.end());

  if (rec.legs.empty()) {
    if (!before.empty()) {
      if (s_.carrier->logger()) {
        s_.carrier->logger()->WarnContext(ctx, "relay refresh dialed nothing; keeping ", before.size(),
                                       " existing paths");
      }
      if (s_.carrier->cooldowns) s_.carrier->cooldowns->legsRunningOut("could dial no new leg");
    } else {
      if (s_.carrier->logger()) {
        s_.carrier->logger()->WarnContext(ctx, "relay refresh dialed no paths; keeping session and retrying");
      }
      if (s_.carrier->cooldowns) s_.carrier->cooldowns->legsRunningOut("has no leg left");
    }
    return;
  }

  std::vector<relayPath> newLegs;
  // The core returns old and new legs together; an id not seen before the pass marks a leg dialed
  // by it.
  for (const auto& l : rec.legs)
    if (!oldIds.contains(l.id)) newLegs.push_back(l);
  const runtime::MonoTime now = s_.clock().Now();
  auto [verify, keep, closing] = sortLeftovers(
      leftovers, newLegs, s_.stamps.copy(), now,
      [&](std::string_view iface) { return plan::bindsInterface(p.get(), iface); },
      [&](const relayPath& l) { return mayChangeLeg(now, l); });

  const std::set<uint64_t> newIds = idsOf(newLegs);
  // Legs readers or promotions removed meanwhile are not brought back. done
  // is tested under the path lock, as the close raises it before it reads
  // the legs it closes: legs dialled while the session closed are closed
  // here, or nothing would ever close them.
  const bool installed = s_.carrier->editPaths([&](std::vector<relayPath>& list) {
    if (s_.done.Fired()) return false;
    const std::set<uint64_t> present = idsOf(list);
    std::vector<relayPath> next;
    for (const auto& l : rec.legs)
      if (newIds.contains(l.id) || present.contains(l.id)) next.push_back(l);
    for (const auto* group : {&verify, &keep})
      for (const auto& l : *group)
        if (present.contains(l.id)) next.push_back(l);
    list = std::move(next);
    return true;
  });
  if (!installed) {
    for (const auto& l : newLegs) s_.closeDroppedPath(l);
    return;
  }
  // Only after the new list is in place, so the session is not left without legs in between.
  for (const auto& l : closing) {
    s_.closeDroppedPath(l);
  }
  const int remainder = rec.changes - holdHopChanges(hopsBefore, now);
  s_.ensureSessionMtu(ctx);
  for (const auto& l : newLegs) {
    s_.markSend(l.id);
    s_.markRecv(l.id);
    s_.startReader(l);
  }
  if (!newLegs.empty() && s_.sess) transport::vrn::PrimePipeSession(s_.sess.get());
  if (!verify.empty()) {
    // The task holds a shared reference to the session, as it may wait longer than anything else
    // keeps the session alive.
    auto self = s_.shared_from_this();
    runtime::Go([self, newLegs, verify = verify, now] { self->refresher.verifySwap(newLegs, verify, now); },
                {.name = "relay-swap-verify", .stack_size = runtime::kSmallStack});
  }
  if (remainder > 0 || !newLegs.empty()) {
    s_.multipath->logRelayHopsUpdated(ctx, &md, modeWord(), int(newLegs.size()) + std::max(remainder, 0));
  }
}

// Waits for evidence, then carries out the verdict. Up to four waits of swapVerifyTimeout are
// made; after the first three, an answer on either side ends the waiting, and after the fourth the
// verdict falls regardless. mu_ is not held while waiting, so refreshes can run in the meantime.
void sessionRefresh::verifySwap(std::vector<relayPath> newLegs, std::vector<relayPath> oldLegs, MonoTime since) {
  runtime::Clock& c = s_.clock();
  const auto answered = [&](const std::vector<relayPath>& legs) {
    const legStamps st = s_.stamps.copy();
    return std::any_of(legs.begin(), legs.end(), [&](const relayPath& l) { return st.answeredSince(l.id, since); });
  };
  for (int wait = 1; wait <= 4; wait++) {
    if (waitUntil(c, s_.done, c.Now() + swapVerifyTimeout)) return;
    if (wait < 4 && (answered(newLegs) || answered(oldLegs))) break;
  }
  std::lock_guard refreshing(mu_);
  // Checked again because the session may have ended while this task waited for the lock.
  if (s_.done.Fired()) return;
  swapVerdict verdict = judgeSwap(newLegs, oldLegs, s_.stamps.copy(), since);
  s_.repair.apply(std::move(verdict.actions), c.Now());
  const std::set<uint64_t> removeIds = idsOf(verdict.remove);
  std::vector<relayPath> removed;
  const bool installed = s_.carrier->editPaths([&](std::vector<relayPath>& list) {
    std::vector<relayPath> rest, out;
    // Works on the list as it is now; legs that went away during the wait match nothing and are
    // not closed a second time.
    for (const auto& l : list) (removeIds.contains(l.id) ? out : rest).push_back(l);
    if (rest.empty()) return false;  // a verdict never leaves the session without legs
    removed = std::move(out);
    list = std::move(rest);
    return true;
  });
  if (!installed) return;
  for (const auto& l : removed) {
    s_.closeDroppedPath(l);
  }
  // offBlackhole is set only when there are new legs, so front() has an element to return.
  if (verdict.offBlackhole) s_.repair.emitRelayPathEvent("route-swapped", newLegs.front());
  s_.reports.reportLegs();
}

}  // namespace velkor::protocol::vrn::client
