// Path write failures and the guarantee of an active leg, with the per-leg
// state queries the repair code shares.
//
// Locks: failover.mu (failoverMu), then the carrier's path lock; the stamp
// lock is a leaf. ensureActivePath runs on the keepalive task and never
// waits for failoverMu; pathWriteFailed runs on whichever task wrote.
#include <shared_mutex>

#include "common/exceptions/exceptions.h"
#include "protocol/vrn/client/plan/leg_errors.h"
#include "protocol/vrn/client/relay_session.h"
#include "runtime/task.h"
#include "transport/vrn/game.h"

namespace velkor::protocol::vrn::client {

std::optional<relayPath> vrnRelayConn::currentPath(uint64_t id) const {
  auto set = carrier->pathsSnapshot();
  for (const auto& l : set->legs)
    if (l.id == id) return l;
  return std::nullopt;
}

bool vrnRelayConn::pathIsLive(runtime::MonoTime now, const relayPath& leg) {
  std::lock_guard lock(liveness.mu);
  const auto fresh = [&](const std::map<uint64_t, runtime::MonoTime>& stamps) {
    auto it = stamps.find(leg.id);
    return it != stamps.end() && now - it->second <= kPathLiveWindow;
  };
  const bool sendLive = fresh(liveness.lastSend);
  if (leg.backup) return sendLive;
  return sendLive || fresh(liveness.lastRecv);
}

void vrnRelayConn::forgetPathLive(uint64_t id) {
  std::lock_guard lock(liveness.mu);
  liveness.lastRecv.erase(id);
  liveness.seeded.erase(id);
  liveness.lastSend.erase(id);
  liveness.blackholed.erase(id);
  liveness.blackout.erase(id);
  liveness.legSince.erase(id);
}

bool vrnRelayConn::hasOtherActivePath(const relayPath& leg) const {
  auto set = carrier->pathsSnapshot();
  for (const auto& l : set->legs)
    if (!l.backup && l.id != leg.id) return true;
  return false;
}

void vrnRelayConn::retirePath(const relayPath& leg) {
  dropPath(leg);
  closeDroppedPath(leg);
}

void vrnRelayConn::closeDroppedPath(const relayPath& leg) {
  forgetPathLive(leg.id);
  if (leg.conn) (void)leg.conn->Close();
}

void vrnRelayConn::pathWriteFailed(uint64_t id, const Error& err) {
  // An ending session closes its legs itself: a send refused by a TCP leg's
  // half-close must not close the leg while it drains to the relay's end.
  if (!carrier || done.Fired()) return;
  std::lock_guard failing(failover.mu);
  auto found = currentPath(id);
  if (!found || plan::isLocalClosedRelayError(err)) return;
  const relayPath leg = *found;
  bool inBlackout;
  {
    std::lock_guard lock(liveness.mu);
    inBlackout = liveness.blackout.contains(id);
  }
  if (inBlackout && !leg.backup && !hasOtherActivePath(leg)) {
    // The last active leg of a blackhole episode stays for the refresh.
    refreshes.redialNoPath();
    return;
  }
  if (carrier->logger()) {
    carrier->logger()->WarnContext(carrier->context(), "relay ", leg.isTCP ? "tcp" : "udp",
                                   " path write failed entry=", leg.entry.String(), " iface=", leg.iface,
                                   " err=", err.Text());
  }
  const bool young = noteLegDeath(err, leg);
  forgetPathLive(id);
  const bool reset = plan::isRemoteResetRelayError(err);
  if (!young && reset && carrier->cooldowns) carrier->cooldowns->markEntryFailed(leg.iface, leg.entry, leg.isTCP);
  if (leg.backup) {
    retirePath(leg);
    return;
  }
  if (tryPromoteBackup(leg)) return;
  if (hasOtherActivePath(leg)) {
    retirePath(leg);
    return;
  }
  if (!leg.isTCP && !reset) {
    // The last active UDP leg stays, marked, until the refresh replaces it.
    std::lock_guard lock(liveness.mu);
    liveness.blackholed[id] = true;
    liveness.blackout[id] = true;
  } else {
    retirePath(leg);
  }
  if (auto p = carrier->plan()) {
    std::string next;
    for (const auto& n : plan::boundInterfacesOf(p.get())) {
      if (n == leg.iface) continue;
      next = n;
      break;
    }
    if (next.empty()) {
      plan::setFailoverIfaces(p.get(), "", plan::failoverOf(p.get()).backup);
    } else {
      plan::setFailoverIfaces(p.get(), std::move(next), leg.iface);
    }
  }
  if (refreshSet()) {
    refreshes.redialNoPath();
  } else {
    refreshes.scheduleRefresh();
  }
}

void vrnRelayConn::ensureActivePath() {
  if (!carrier) return;
  std::unique_lock failing(failover.mu, std::try_to_lock);
  if (!failing.owns_lock()) return;  // a failover is under way: next tick
  auto sessionPlan = carrier->plan();
  bool empty = false;
  relayPath promoted;
  const bool did = carrier->editPaths([&](std::vector<relayPath>& list) {
    for (const auto& l : list)
      if (!l.backup) return false;
    if (list.empty()) {
      empty = true;
      return false;
    }
    list[0].backup = false;
    list[0].slot = 0;
    promoted = list[0];
    paths = list;
    if (sessionPlan && sessionPlan->failover) {
      const auto was = plan::failoverOf(sessionPlan.get());
      if (was.active != promoted.iface) plan::setFailoverIfaces(sessionPlan.get(), promoted.iface, was.active);
    }
    return true;
  });
  if (empty) {
    refreshes.redialNoPath();
    return;
  }
  if (!did) return;
  if (carrier->logger()) {
    carrier->logger()->InfoContext(carrier->context(), "relay no active path, promoted standby entry=",
                                   promoted.entry.String(), " iface=", promoted.iface);
  }
  markRecv(promoted.id);
  markSend(promoted.id);
  if (sess) transport::vrn::PrimePipeSession(sess.get());
}

}  // namespace velkor::protocol::vrn::client
