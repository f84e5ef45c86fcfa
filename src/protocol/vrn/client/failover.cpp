// The failover form of a relay session (prevent-disconnect without
// multipath): one active leg on the home interface and one backup leg on
// another, probed every second; the promotion of a backup when the active
// leg fails, and the return home once the home leg has looked good for 10 s
// after a hold that grows when home fails again soon after a return.
//
// Locks: failover.mu (returns home), then the carrier's path lock, then the
// plan's mutex (the failover fields; a leaf). failover.failbackMu and the
// stamp lock are taken alone. Promotions run on whichever task saw the
// failure and rely on the path lock; nothing calls the coordinator under a
// lock.
#include <algorithm>
#include <shared_mutex>

#include "data/records.h"
#include "protocol/vrn/client/relay_session.h"
#include "runtime/task.h"
#include "transport/vrn/game.h"
#include "protocol/vrn/flow/flow.h"

namespace velkor::protocol::vrn::client {

using flow::FlowOf;

namespace {

// Missing metadata or profile gives 0, so every flag test fails and the session is treated as
// having no failover.
uint32_t profileFlags(const std::shared_ptr<InboundContext>& md) {
  return md && md->Profile ? md->Profile->flags() : 0;
}

bool failoverProfile(uint32_t flags) {
  return (flags & data::PROFILE_PREVENT_DISCONNECT) != 0 && (flags & data::PROFILE_MULTIPATH) == 0;
}

// The first route of the relay route entering at the leg's entry host.
plan::RouteRef routeEnteringAt(const InboundContext* md, const relayPath& leg) {
  if (md == nullptr || !md->RelayRoute) return nullptr;
  const std::string host = plan::entryHost(leg.entry);
  if (host.empty()) return nullptr;
  for (const auto& r : md->RelayRoute->routes()) {
    // The route is copied into its own shared object, so the result stays valid whatever happens
    // to the metadata's relay route.
    if (!r.hops().empty() && r.hops()[0].ip() == host) return std::make_shared<const data::NodeRoute>(r);
  }
  return nullptr;
}

// The first of the plan's bound interfaces other than iface, read under the
// plan's lock; empty when there is none.
std::string otherBound(relaySessionPlan* p, std::string_view iface) {
  for (const auto& n : plan::boundInterfacesOf(p))
    if (n != iface) return n;
  return {};
}

}  // namespace

// An unknown ping, 0 or less, never blocks a return. Otherwise home must be under the larger of
// best + 150 and twice best: with best 60, home 200 passes (under 210); with best 100, home 300
// fails both limits; with best 200, home 390 passes because it is under 400.
bool homePingQualifies(int32_t home, int32_t best) {
  return home <= 0 || best <= 0 || home < best + 150 || home < 2 * best;
}

// The time is kept as nanoseconds in an atomic so that any task can read it without a lock. The
// value 0 stands for "no failover yet".
std::optional<runtime::MonoTime> vrnRelayConn::lastFailover() const {
  const int64_t at = failover.lastFailoverAt.load();
  if (at == 0) return std::nullopt;
  return runtime::MonoTime(std::chrono::nanoseconds(at));
}

void vrnRelayConn::setLastFailover(runtime::MonoTime at) { failover.lastFailoverAt.store(nanosOf(at)); }

Error vrnRelayConn::writePathPacket(const Socksaddr& destination, const relayPath& path, const UUID& packet,
                                    std::span<const uint8_t> payload) {
  // The carrier leaves a TCP leg's hops out (they went with its opening
  // block) and stamps the send through its write hook.
  auto [taken, err] = carrier->writeOnePath(destination, true, path, packet, payload);
  (void)taken;
  return err;
}

// Asks for a refresh when the session lacks a suitable backup leg. It opens nothing itself, and
// the tests run from cheap list checks to the timers, so that the rearm time is stamped only when
// a refresh is really requested.
void vrnRelayConn::ensureFailoverBackup() {
  auto p = carrier->plan();
  if (!p || !p->failover) return;
  const plan::failoverView f = plan::failoverOf(p.get());
  bool onOther = false, onBackup = false;
  {
    std::shared_lock lock(carrier->pathMu());
    for (const auto& l : paths) {
      if (!l.backup) continue;
      onOther = onOther || f.active.empty() || l.iface != f.active;
      onBackup = onBackup || l.iface == f.backup;
    }
  }
  const bool separate = !f.backup.empty() && f.backup != f.active;
  // A backup off the active interface is enough unless the plan names a separate backup interface.
  // With wifi active and cell planned as backup, a backup leg on ethernet sets onOther but not
  // onBackup, and the method goes on to request one.
  if (onOther && (!separate || onBackup)) return;
  const std::string target = separate ? f.backup : otherBound(p.get(), f.active);
  if (!target.empty()) {
    std::shared_ptr<plan::relayPlanner> pl = planner ? planner : (multipath ? multipath->pipePlanner() : nullptr);
    // Returns before failoverRearmAt is stamped, so the first probe after the interface becomes
    // ready can ask at once.
    if (pl && !pl->interfaceReadyForBind(carrier->context(), target)) return;
  }
  const runtime::MonoTime now = clock().Now();
  // Right after a switch the legs are still settling, so no new backup is requested during the
  // quiet time.
  if (auto last = lastFailover(); last && now - *last < kFailoverQuiet) return;
  const runtime::MonoTime never{};
  if (failover.failoverRearmAt != never && now - failover.failoverRearmAt < kFailoverRearmEvery) return;
  failover.failoverRearmAt = now;
  scheduleRefresh();
}

// Runs one probe round: first makes sure a backup exists, then writes a small packet on each one,
// and last tries to move home, so that the decision to return follows the newest probes.
void vrnRelayConn::probeBackupPaths() {
  if (!carrier || !sess) return;
  ensureFailoverBackup();
  std::vector<relayPath> backups;
  {
    // The legs are copied and the lock released before any write, so a slow socket cannot hold up
    // tasks that change the path list.
    std::shared_lock lock(carrier->pathMu());
    for (const auto& l : paths)
      if (l.backup) backups.push_back(l);
  }
  const Socksaddr destination = wire::relayPacketDestination(FlowOf(*carrier->metadata()), nullptr);
  static const std::array<uint8_t, kBackupProbeBytes> probe{};
  for (const auto& l : backups) {
    UUID packet = common::uuid::NewV6(clock());
    // A zero id means none could be made; the leg is left out of this round without being treated
    // as failed.
    if (packet.IsZero()) continue;
    if (Error err = writePathPacket(destination, l, packet, probe)) {
      if (carrier->logger()) {
        carrier->logger()->WarnContext(carrier->context(), "relay backup probe failed entry=", l.entry.String(),
                                       " iface=", l.iface, " err=", err.Text());
      }
      // A backup that cannot even be written to must not go on looking live, or a promotion could
      // choose it.
      forgetPathLive(l.id);
      continue;
    }
    markSend(l.id);
  }
  (void)tryFailbackToPrimary();
}

// Returns the first live backup on the preferred interface, or else the first live backup anywhere
// that is allowed. A caller that insists on the preferred interface therefore has to check the
// result.
std::optional<relayPath> vrnRelayConn::pickHealthyBackup(uint64_t excludeID, std::string_view preferIface,
                                                         std::string_view avoidIface) {
  std::vector<relayPath> legs;
  {
    std::shared_lock lock(carrier->pathMu());
    legs = paths;
  }
  const runtime::MonoTime now = clock().Now();
  std::optional<relayPath> first;
  for (const auto& l : legs) {
    if (!l.backup || l.id == excludeID || (!avoidIface.empty() && l.iface == avoidIface)) continue;
    if (!pathIsLive(now, l)) continue;
    if (!preferIface.empty() && l.iface == preferIface) return l;
    if (!first) first = l;
  }
  return first;
}

std::optional<relayPath> vrnRelayConn::pickAnsweringBackup(uint64_t excludeID, std::string_view avoidIface,
                                                           runtime::MonoTime now) {
  std::vector<relayPath> legs;
  {
    std::shared_lock lock(carrier->pathMu());
    for (const auto& l : paths)
      if (l.backup && l.id != excludeID && l.iface != avoidIface) legs.push_back(l);
  }
  const std::vector<std::string> bound = plan::boundInterfacesOf(carrier->plan().get());
  // Larger than any real position in the bound list, so a leg on an unbound interface is chosen
  // only when no bound one answers.
  constexpr size_t kUnbound = size_t(1) << 30;
  std::optional<relayPath> best;
  size_t bestRank = 0;
  for (const auto& l : legs) {
    // Asked after the path lock is released, since the stamp lock is to be taken alone.
    if (nicInternetFault(l.iface) || !legAnswered(l.id, now)) continue;
    auto at = std::find(bound.begin(), bound.end(), l.iface);
    const size_t rank = at == bound.end() ? kUnbound : size_t(at - bound.begin());
    // Strictly smaller wins, so among equals the earlier leg stays. With bound interfaces wifi,
    // ethernet, cell, answering backups on cell (rank 2) and ethernet (rank 1) give ethernet.
    if (!best || rank < bestRank) {
      best = l;
      bestRank = rank;
    }
  }
  return best;
}

// Looks for a backup in three steps of falling confidence: one that answers, one that is live,
// then any at all on another interface. It returns the promoted leg's id, or nothing if the caller
// still has to deal with the failed leg itself.
std::optional<uint64_t> vrnRelayConn::tryPromoteBackup(const relayPath& failed) {
  if (failed.backup || !carrier) return std::nullopt;
  const uint32_t flags = profileFlags(carrier->metadata());
  if ((flags & data::PROFILE_PREVENT_DISCONNECT) == 0) return std::nullopt;
  if ((flags & data::PROFILE_MULTIPATH) != 0) return promoteSameInternetStandby(failed);
  const runtime::MonoTime now = clock().Now();
  std::optional<relayPath> chosen = pickAnsweringBackup(failed.id, failed.iface, now);
  if (!chosen) chosen = pickHealthyBackup(failed.id, "", failed.iface);
  if (!chosen) {
    // Last resort: the active leg has failed anyway, so even a silent backup on another interface
    // is worth trying.
    std::shared_lock lock(carrier->pathMu());
    for (const auto& l : paths) {
      if (!l.backup || l.id == failed.id || (!failed.iface.empty() && l.iface == failed.iface)) continue;
      chosen = l;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  auto p = carrier->plan();
  const InboundContext* md = carrier->metadata().get();
  relayPath promoted, gone;
  // The choice was made without the lock, so both legs are found again by id inside the edit.
  // Returning false leaves the list and the plan as they were.
  const bool did = carrier->editPaths([&](std::vector<relayPath>& list) {
    auto f = std::find_if(list.begin(), list.end(), [&](const relayPath& l) { return l.id == failed.id; });
    auto c = std::find_if(list.begin(), list.end(), [&](const relayPath& l) { return l.id == chosen->id; });
    // Another task promoted over this leg or dropped the backup meanwhile.
    if (f == list.end() || c == list.end() || f->backup || !c->backup) return false;
    gone = *f;
    c->backup = false;
    c->slot = gone.slot;
    // Copied before the erase, which shifts the later elements and makes the iterators into them
    // invalid.
    promoted = *c;
    list.erase(f);
    // The session's own list is updated inside the same edit, so readers under the path lock never
    // see it differ from the carrier's.
    paths = list;
    if (p && p->failover) {
      // The two interfaces trade places: wifi active with a backup on cell becomes cell active
      // with wifi as backup. If both legs share an interface, another bound one is named instead.
      std::string backup = gone.iface;
      if (backup == promoted.iface) backup = otherBound(p.get(), promoted.iface);
      plan::setFailoverIfaces(p.get(), promoted.iface, std::move(backup));
    }
    if (p) {
      // The slot is bound to a new route only if one enters at the promoted leg's host; otherwise
      // its binding is left alone.
      if (plan::RouteRef r = routeEnteringAt(md, promoted)) plan::bindSlot(p.get(), promoted.isTCP, promoted.iface, gone.slot, r);
    }
    return true;
  });
  if (!did) return std::nullopt;
  if (carrier->logger()) {
    carrier->logger()->InfoContext(carrier->context(), "relay failover promoted backup entry=",
                                   promoted.entry.String(), " iface=", promoted.iface);
  }
  noteLeftHome(gone.iface, now);
  if (p) plan::setStickyTransport(p.get(), promoted.isTCP);
  finishPromotion(promoted, gone, now, "relay-failover-close");
  return promoted.id;
}

// Follows every promotion. Both stamps are set so that the new leg is judged from now on and not
// by its time as a backup, and the failover time starts the quiet period and the hold before a
// return home.
void vrnRelayConn::finishPromotion(const relayPath& promoted, const relayPath& gone, runtime::MonoTime now,
                                   const char* close_task) {
  emitRelayPathEvent("failover-promote", promoted);
  markRecv(promoted.id);
  markSend(promoted.id);
  setLastFailover(now);
  forgetPathLive(gone.id);
  emitRelayPathEvent("failover-drop", gone);
  if (sess) transport::vrn::PrimePipeSession(sess.get());
  // The captured copy keeps the connection alive until the timer fires. The close runs on a task
  // of its own, so a slow close does not block the clock's callback.
  if (auto conn = gone.conn) {
    // Late: datagrams already on their way over the old leg still arrive.
    runtime::Clock& c = clock();
    (void)c.Schedule(now + kFailedLegCloseAfter, [conn, close_task] {
      (void)runtime::TryGo([conn] { (void)conn->Close(); },
                           {.name = close_task, .stack_size = runtime::kSmallStack});
    });
  }
}

runtime::Duration vrnRelayConn::failbackHold() {
  int strikes;
  {
    std::lock_guard lock(failover.failbackMu);
    strikes = failover.failbackStrikes;
  }
  runtime::Duration hold = kFailbackHoldBase;
  // Doubles the base once per strike: no strikes give the base, two give four times the base. The
  // loop stops at the maximum, so a long run of strikes cannot overflow, and the final min trims
  // the last doubling.
  for (int i = 0; i < strikes && hold < kFailbackHoldMax; i++) hold *= 2;
  return std::min(hold, kFailbackHoldMax);
}

void vrnRelayConn::resetHomeGood() {
  std::lock_guard lock(failover.failbackMu);
  failover.homeGoodSince = {};
}

// Keeps the strike count that lengthens the hold. Only leaving the first bound interface, which is
// home, matters here.
void vrnRelayConn::noteLeftHome(std::string_view iface, runtime::MonoTime now) {
  const std::vector<std::string> bound = plan::boundInterfacesOf(carrier->plan().get());
  if (bound.empty() || bound.front() != iface) return;
  runtime::Duration since;
  int strikes;
  {
    std::lock_guard lock(failover.failbackMu);
    // The return time is taken out as it is read, so one return home is judged once, and a later
    // departure without a new return adds no strike.
    const runtime::MonoTime back = std::exchange(failover.lastFailbackAt, runtime::MonoTime{});
    if (back == runtime::MonoTime{}) return;
    since = now - back;
    // A failure soon after the return adds a strike, a long good stay clears them all, and
    // anything between the two limits leaves the count as it is.
    if (since < kQuickReturnFail) {
      failover.failbackStrikes++;
    } else if (since >= kStrikesForgottenAfter) {
      failover.failbackStrikes = 0;
    }
    strikes = failover.failbackStrikes;
  }
  // Stays outside the locked block because failbackHold takes failbackMu itself.
  if (since >= kQuickReturnFail || !carrier->logger()) return;
  carrier->logger()->WarnContext(carrier->context(), "relay ", iface, " failed again ",
                                 durationText(std::chrono::duration_cast<std::chrono::seconds>(since)),
                                 " after moving back; next move back waits ", durationText(failbackHold()), " (",
                                 strikes, " failed in a row)");
}

// True once home has passed every check without a break for kHomeGoodFor. It has to be called
// repeatedly: the first good call only starts the count, and one bad call sets it back to nothing.
bool vrnRelayConn::homeReady(runtime::MonoTime now, const relayPath& leg) {
  bool ok = !nicInternetFault(leg.iface) && !ifaceHeld(leg.iface, now);
  if (ok) {
    std::lock_guard lock(liveness.mu);
    auto it = liveness.lastRecv.find(leg.id);
    // A seeded stamp is not accepted, since it would make home look as if it had answered when
    // nothing was received.
    ok = it != liveness.lastRecv.end() && !liveness.seeded.contains(leg.id) && now - it->second <= kHomeAnswered;
  }
  if (ok && link) {
    const auto stats = link->snapshot(now);
    int32_t home = 0, best = 0;
    if (auto it = stats.find(leg.id); it != stats.end()) home = it->second.PingMs;
    {
      std::shared_lock lock(carrier->pathMu());
      for (const auto& l : paths) {
        if (l.backup) continue;
        auto it = stats.find(l.id);
        if (it == stats.end() || it->second.PingMs <= 0) continue;
        // Keeps the lowest known ping among the active legs. If none is known, best stays 0 and
        // the ping test lets home pass.
        if (best <= 0 || it->second.PingMs < best) best = it->second.PingMs;
      }
    }
    ok = homePingQualifies(home, best);
  }
  std::lock_guard lock(failover.failbackMu);
  if (!ok) {
    failover.homeGoodSince = {};
    return false;
  }
  if (failover.homeGoodSince == runtime::MonoTime{}) failover.homeGoodSince = now;
  return now - failover.homeGoodSince >= kHomeGoodFor;
}

// Decides twice: once without failover.mu, which ends most rounds cheaply, and again under it,
// because another task may have switched or returned in between.
bool vrnRelayConn::tryFailbackToPrimary() {
  if (!carrier || !failoverProfile(profileFlags(carrier->metadata()))) return false;
  auto p = carrier->plan();
  if (!p || !p->failover) return false;
  const auto held = [&](runtime::MonoTime now) {
    auto last = lastFailover();
    // Any earlier switch starts the hold, a return home included, as both set the same time.
    return last && now - *last < failbackHold();
  };
  if (held(clock().Now())) return false;
  const std::vector<std::string> bound = plan::boundInterfacesOf(p.get());
  const std::string home = bound.empty() ? std::string() : bound.front();
  const std::string active = plan::failoverOf(p.get()).active;
  if (home.empty() || active.empty() || active == home) return false;
  auto candidate = pickHealthyBackup(0, home, active);
  // The picker falls back to other interfaces, so a leg that is not on home means home has no live
  // backup, and its good time starts over.
  if (!candidate || candidate->iface != home) {
    resetHomeGood();
    return false;
  }
  // Checked before failover.mu is taken; the list edit below uses the candidate picked afresh
  // under that lock.
  if (!homeReady(clock().Now(), *candidate)) return false;

  std::lock_guard failing(failover.mu);
  p = carrier->plan();
  if (!p || plan::failoverOf(p.get()).active == home) return false;
  const runtime::MonoTime now = clock().Now();
  if (held(now)) return false;
  candidate = pickHealthyBackup(0, home, plan::failoverOf(p.get()).active);
  if (!candidate || candidate->iface != home) return false;
  const InboundContext* md = carrier->metadata().get();
  relayPath back;
  const bool did = carrier->editPaths([&](std::vector<relayPath>& list) {
    auto c = std::find_if(list.begin(), list.end(), [&](const relayPath& l) { return l.id == candidate->id; });
    if (c == list.end() || !c->backup) return false;
    // The former active legs are not closed but become backups in the standby slot, so the session
    // keeps a leg to fall back on if home fails again.
    for (auto& l : list) {
      if (l.id == candidate->id) {
        l.backup = false;
        l.slot = 0;
        back = l;
      } else if (!l.backup) {
        l.backup = true;
        l.slot = plan::kStandbySlot;
      }
    }
    paths = list;
    const std::string was = plan::failoverOf(p.get()).active;
    std::string backup = was == home ? otherBound(p.get(), home) : was;
    plan::setFailoverIfaces(p.get(), home, std::move(backup));
    if (plan::RouteRef r = routeEnteringAt(md, back)) plan::bindSlot(p.get(), back.isTCP, back.iface, 0, r);
    return true;
  });
  if (!did) return false;
  if (carrier->logger()) {
    carrier->logger()->InfoContext(carrier->context(), "relay failover returned to primary entry=",
                                   back.entry.String(), " iface=", back.iface);
  }
  emitRelayPathEvent("failover-failback", back);
  markRecv(back.id);
  markSend(back.id);
  setLastFailover(now);
  {
    // The return time lets noteLeftHome measure how long home lasts, and clearing the good time
    // makes the next return earn its own.
    std::lock_guard lock(failover.failbackMu);
    failover.lastFailbackAt = now;
    failover.homeGoodSince = {};
  }
  if (sess) transport::vrn::PrimePipeSession(sess.get());
  return true;
}

}  // namespace velkor::protocol::vrn::client
