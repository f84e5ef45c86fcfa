// The relay refresh: re-plans and re-dials a live session's legs without
// interrupting the game. It keeps every leg it can, lets the reconciliation
// dial what is missing, and keeps legs it replaced until verifySwap has seen
// which side carries traffic. refreshMu serialises refreshes and verdicts;
// no path lock is held while dialing.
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

std::string transportKey(const relayPath& l) { return l.iface + "|" + (l.isTCP ? "tcp" : "udp"); }

}  // namespace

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

bool vrnRelayConn::answeredSince(const relayPath& leg, runtime::MonoTime since) {
  std::lock_guard lock(liveness.mu);
  auto it = liveness.lastRecv.find(leg.id);
  return it != liveness.lastRecv.end() && it->second > since && !liveness.seeded.contains(leg.id);
}

bool vrnRelayConn::anyAnsweredSince(const std::vector<relayPath>& legs, runtime::MonoTime since) {
  return std::any_of(legs.begin(), legs.end(), [&](const relayPath& l) { return answeredSince(l, since); });
}

std::vector<relayPath> vrnRelayConn::recoveredFromBlackout(const std::vector<relayPath>& legs,
                                                           runtime::MonoTime since) {
  std::vector<relayPath> out;
  for (const auto& l : legs) {
    bool marked;
    {
      std::lock_guard lock(liveness.mu);
      marked = liveness.blackout.contains(l.id);
    }
    if (marked && answeredSince(l, since)) out.push_back(l);
  }
  return out;
}

bool vrnRelayConn::anyBlackholed(const std::vector<relayPath>& legs) {
  std::lock_guard lock(liveness.mu);
  return std::any_of(legs.begin(), legs.end(), [&](const relayPath& l) { return liveness.blackholed.contains(l.id); });
}

void vrnRelayConn::rebuildPlanIfStale(plan::relayPlanner& pl, InboundContext& md, bool& settingsChanged) {
  auto old = carrier->plan();
  settingsChanged = old && pl.relayRouteSettingsSig(&md) != old->settingsSig;
  const bool fresh = freshPlan.exchange(false);
  const std::vector<std::string> replanned = pl.replannedIfaces(old.get(), &md);
  if (old && !settingsChanged && !fresh && replanned.empty() && !pl.sessionPlanIfacesOutOfDate(old.get(), &md)) return;
  const bool carry = !settingsChanged && !fresh;
  if (!replanned.empty() && carry && carrier->logger()) {
    carrier->logger()->InfoContext(carrier->context(), "relay re-planning legs on ", joined(replanned), " only");
  }
  auto next = pl.buildRelaySessionPlan(&md);
  if (!next) return;
  if (old && old->failover && next->failover) {
    // Promotions change the old plan's failover fields on other tasks.
    const plan::failoverView was = plan::failoverOf(old.get());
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
    plan::setWorkingNet(next.get(), workingLegTransports(clock().Now()));
  }
  carrier->setPlan(std::move(next));
}

bool vrnRelayConn::updateHopsOnly(plan::relayPlanner& pl, InboundContext& md,
                                  const std::map<uint64_t, std::vector<Socksaddr>>& hopsBefore) {
  const runtime::Context& ctx = carrier->context();
  auto p = carrier->plan();
  const bool hadPaths = !pathsCopy().empty();
  auto specs = pl.planRelayPathSpecsWithPlan(&md, p.get());
  if (hadPaths) {
    size_t moved = 0;
    (void)carrier->editPaths([&](std::vector<relayPath>& list) {
      moved = plan::applyRelayPathHopsSameEntryOnly(list, specs);
      paths = list;
      return true;
    });
    const int remainder = int(moved) - holdHopChanges(hopsBefore, clock().Now());
    if (remainder > 0) {
      ensureSessionMtu(ctx);
      multipath->logRelayHopsUpdated(ctx, &md, modeWord(), remainder);
    }
    return true;
  }
  bool fallback = pl.relayTransportFallbackEnabled(md) && !(p && p->failover && plan::failoverOf(p.get()).stickySet);
  if (carrier->onTCPOnly(pl, md)) {
    specs = plan::tcpOnlySpecs(specs);
    fallback = false;
  }
  const runtime::MonoTime now = clock().Now();
  bool matched = false, realigned = false;
  size_t moved = 0;
  std::vector<relayPath> closed;
  (void)carrier->editPaths([&](std::vector<relayPath>& list) {
    if (plan::relayPathSpecsMatchWithFallback(list, specs, fallback)) {
      matched = true;
      moved = plan::applyRelayPathHopsBySpec(list, specs);
      paths = list;
      return true;
    }
    plan::relayPathReject reject;
    if (p && p->failover) reject = [](const relayPath& l) { return l.backup; };
    auto [kept, ok] = plan::realignRelayPathsLeaving(list, specs, fallback, reject);
    if (!ok) return false;
    realigned = true;
    const std::set<uint64_t> keptIds = idsOf(kept);
    for (const auto& l : list) {
      if (keptIds.contains(l.id)) continue;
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
        for (const auto& sp : specs) {
          if (plan::relayEndpointKey(sp.entry, sp.isTCP, sp.iface) != key) continue;
          plan::bindSlot(p.get(), sp.isTCP, sp.iface, sp.slot, sp.route);
          break;
        }
      }
    }
    list = kept;
    paths = list;
    return true;
  });
  if (!matched && !realigned) return false;
  for (const auto& l : closed) {
    closeDroppedPath(l);
  }
  const int remainder = int(moved) - holdHopChanges(hopsBefore, now);
  const int count = int(closed.size()) + std::max(remainder, 0);
  if (count > 0) {
    ensureSessionMtu(ctx);
    multipath->logRelayHopsUpdated(ctx, &md, modeWord(), count);
  }
  return true;
}

std::string_view vrnRelayConn::modeWord() const {
  auto [tcp, udp] = legCounts();
  return relayModeWord(tcp, udp);
}

void vrnRelayConn::refreshRelay(Ref<data::RelayRoute> route) {
  std::lock_guard refreshing(refreshMu);
  if (!multipath || !carrier || !carrier->metadata() || done.Fired()) return;
  std::shared_ptr<plan::relayPlanner> pl = planner ? planner : multipath->pipePlanner();
  if (!pl) return;
  InboundContext& md = *carrier->metadata();
  const runtime::Context& ctx = carrier->context();

  // A slim session that still has a usable leg only records the route.
  if (slim.load() && hasUsableLeg()) {
    if (route) md.RelayRoute = route;
    return;
  }

  pl->ensureFreshProfileState(&md);
  bool settingsChanged = false;
  rebuildPlanIfStale(*pl, md, settingsChanged);

  std::map<uint64_t, std::vector<Socksaddr>> hopsBefore;
  {
    std::shared_lock lock(carrier->pathMu());
    for (const auto& l : paths) hopsBefore[l.id] = l.hops;
  }
  auto [dialCtx, cancel] = pl->relayDialContext(&ctx);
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

void vrnRelayConn::reconcileLegs(plan::relayPlanner& pl, InboundContext& md, const runtime::Context& dialCtx,
                                 const std::map<uint64_t, std::vector<Socksaddr>>& hopsBefore) {
  const runtime::Context& ctx = carrier->context();
  const std::vector<relayPath> before = pathsCopy();
  const std::set<uint64_t> oldIds = idsOf(before);
  std::vector<relayPath> offered, aside;
  if (auto bh = blackholedLegs()) {
    for (const auto& l : before) (bh->contains(l.id) ? aside : offered).push_back(l);
  } else {
    offered = before;
  }
  slim.store(false);
  auto p = carrier->plan();
  relayReconcile rec =
      reconcileRelayPaths(pl, dialCtx, md, offered, gameNetwork, p.get(), carrier.get(), clock().Now());
  if (carrier->legChangeWaits.exchange(false)) refreshes.refreshLater();
  const bool dialWaited = carrier->dialWaits.exchange(false);
  if (dialWaited) refreshes.redialLater();
  if (rec.legs.empty() && !dialWaited && carrier->cooldowns && carrier->cooldowns->retryEveryEntry()) {
    if (carrier->logger()) {
      carrier->logger()->WarnContext(ctx, "relay every path cooling down; redialing all from the first leg");
    }
    carrier->cooldowns->legsRunningOut("has every path cooling down");
    rec = reconcileRelayPaths(pl, dialCtx, md, offered, gameNetwork, p.get(), carrier.get(), clock().Now());
  }
  std::vector<relayPath> leftovers = std::move(rec.remove);
  leftovers.insert(leftovers.end(), aside.begin(), aside.end());

  if (rec.legs.empty()) {
    if (!before.empty()) {
      if (carrier->logger()) {
        carrier->logger()->WarnContext(ctx, "relay refresh dialed nothing; keeping ", before.size(),
                                       " existing paths");
      }
      if (carrier->cooldowns) carrier->cooldowns->legsRunningOut("could dial no new leg");
    } else {
      if (carrier->logger()) {
        carrier->logger()->WarnContext(ctx, "relay refresh dialed no paths; keeping session and retrying");
      }
      if (carrier->cooldowns) carrier->cooldowns->legsRunningOut("has no leg left");
    }
    return;
  }

  std::vector<relayPath> newLegs;
  for (const auto& l : rec.legs)
    if (!oldIds.contains(l.id)) newLegs.push_back(l);
  const runtime::MonoTime now = clock().Now();
  std::vector<relayPath> verify, keep, closing;
  for (const auto& l : leftovers) {
    if (!plan::bindsInterface(p.get(), l.iface) || l.backup || !pathIsLive(now, l)) {
      closing.push_back(l);
      continue;
    }
    const bool newOnSameIface =
        std::any_of(newLegs.begin(), newLegs.end(), [&](const relayPath& n) { return n.iface == l.iface; });
    if (newOnSameIface || (!newLegs.empty() && !legDelivering(l.id, now))) {
      verify.push_back(l);
    } else if (mayChangeLeg(now, l)) {
      closing.push_back(l);
    } else {
      keep.push_back(l);
    }
  }

  const std::set<uint64_t> newIds = idsOf(newLegs);
  // Legs readers or promotions removed meanwhile are not brought back. done
  // is tested under the path lock, as the close raises it before it reads
  // the legs it closes: legs dialled while the session closed are closed
  // here, or nothing would ever close them.
  const bool installed = carrier->editPaths([&](std::vector<relayPath>& list) {
    if (done.Fired()) return false;
    const std::set<uint64_t> present = idsOf(list);
    std::vector<relayPath> next;
    for (const auto& l : rec.legs)
      if (newIds.contains(l.id) || present.contains(l.id)) next.push_back(l);
    for (const auto* group : {&verify, &keep})
      for (const auto& l : *group)
        if (present.contains(l.id)) next.push_back(l);
    list = std::move(next);
    paths = list;
    return true;
  });
  if (!installed) {
    for (const auto& l : newLegs) closeDroppedPath(l);
    return;
  }
  for (const auto& l : closing) {
    closeDroppedPath(l);
  }
  const int remainder = rec.changes - holdHopChanges(hopsBefore, now);
  ensureSessionMtu(ctx);
  for (const auto& l : newLegs) {
    markSend(l.id);
    markRecv(l.id);
    startReader(l);
  }
  if (!newLegs.empty() && sess) transport::vrn::PrimePipeSession(sess.get());
  if (!verify.empty()) {
    auto self = shared_from_this();
    runtime::Go([self, newLegs, verify, now] { self->verifySwap(newLegs, verify, now); },
                {.name = "relay-swap-verify", .stack_size = runtime::kSmallStack});
  }
  if (remainder > 0 || !newLegs.empty()) {
    multipath->logRelayHopsUpdated(ctx, &md, modeWord(),
                                   int(newLegs.size()) + std::max(remainder, 0));
  }
}

void vrnRelayConn::verifySwap(std::vector<relayPath> newLegs, std::vector<relayPath> oldLegs,
                              runtime::MonoTime since) {
  runtime::Clock& c = clock();
  for (int wait = 1; wait <= 4; wait++) {
    if (waitUntil(c, done, c.Now() + swapVerifyTimeout)) return;
    if (wait < 4 && (anyAnsweredSince(newLegs, since) || anyAnsweredSince(oldLegs, since))) break;
  }
  std::lock_guard refreshing(refreshMu);
  if (done.Fired()) return;
  const bool newAnswered = anyAnsweredSince(newLegs, since);
  const bool rolledBack = !newAnswered && anyAnsweredSince(oldLegs, since);
  const runtime::Context& ctx = carrier->context();
  std::vector<relayPath> remove;
  if (rolledBack) {
    if (!newLegs.empty()) emitRelayPathEvent("swap-rolled-back", newLegs.front());
    clearBlackholed(oldLegs);
    if (carrier->cooldowns) {
      for (const auto& l : newLegs) {
        carrier->cooldowns->coolEntry(l.iface, l.entry, l.isTCP, kSwapRollbackCooldown);
        carrier->cooldowns->recheckEntry(l.entry);
      }
    }
    if (carrier->logger()) {
      carrier->logger()->WarnContext(ctx, "relay swap rolled back: new legs received nothing count=", newLegs.size());
    }
    remove = newLegs;
  } else {
    remove = oldLegs;
    auto returned = recoveredFromBlackout(oldLegs, since);
    if (!returned.empty()) {
      remove = replacementsOf(returned, newLegs, oldLegs);
      clearBlackholed(returned);
      if (carrier->logger()) {
        carrier->logger()->InfoContext(ctx, "relay legs answer again after the blackout; keeping ", returned.size(),
                                       " and closing ", remove.size(), " dialed to replace them");
      }
    }
  }
  const std::set<uint64_t> removeIds = idsOf(remove);
  std::vector<relayPath> removed;
  const bool installed = carrier->editPaths([&](std::vector<relayPath>& list) {
    std::vector<relayPath> rest, out;
    for (const auto& l : list) (removeIds.contains(l.id) ? out : rest).push_back(l);
    if (rest.empty()) return false;  // a verdict never leaves the session without legs
    removed = std::move(out);
    list = std::move(rest);
    paths = list;
    return true;
  });
  if (!installed) return;
  const bool swappedOffBlackhole = !rolledBack && !newLegs.empty() && anyBlackholed(oldLegs) && newAnswered;
  for (const auto& l : removed) {
    closeDroppedPath(l);
  }
  if (swappedOffBlackhole) emitRelayPathEvent("route-swapped", newLegs.front());
  reports.reportLegs();
}

}  // namespace velkor::protocol::vrn::client
