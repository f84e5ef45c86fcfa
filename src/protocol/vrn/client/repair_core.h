// The repair core of a relay session: the leg repair's decisions (leg
// liveness and deaths, failover and failback, standbys, the silent and dead
// leg passes, blackholes, start-overs and the give-up) as functions of a
// snapshot of the session (repairView) and the time, each giving the
// actions the session must take. It keeps the repair's own state: the
// failover times and strikes, the blackhole episode, the dead-leg pass's
// gaps, strikes and swap times, the interface fault holds, the flow
// samples and the profile fix times. No clock, no lock, no I/O: the
// session's shell (sessionRepair) makes one call at a time and does what
// the actions say.
//
// Named events: writeFailed (a send on a leg failed), readEnded (a leg's
// reader ended), and the keepalive's passes: ensureActivePath,
// ensureFailoverBackup, tryFailbackToPrimary and ensureMultipathStandbys on
// the maintenance tick, the silent-path pass (silentPassBegin, one
// silentPassStep per leg of its snapshot, silentPassEnd) on the keep-warm
// tick and swapDeadLegs on the quality tick. The step functions below them
// take a decision in progress; the tests drive both.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/vrn/client/failover_core.h"
#include "protocol/vrn/client/leg_health.h"
#include "protocol/vrn/client/leg_repair.h"
#include "protocol/vrn/client/repair_actions.h"
#include "protocol/vrn/client/repair_blackhole.h"

namespace velkor::protocol::vrn::client {

// A leg on another interface received, seeded or real, within the last 3 s.
bool otherIfaceDelivers(const repairView& v, const std::vector<relayPath>& legs, std::string_view iface,
                        MonoTime now);
// Another leg on the leg's interface, through another entry host, received
// within the last 3 s.
bool sameIfaceDelivers(const repairView& v, const std::vector<relayPath>& legs, const relayPath& leg, MonoTime now);

// The silent-path pass over one snapshot, step by step: each step sees the
// legs as they are then (another task may have changed them).
struct silentPass {
  bool over = false;  // begin found nothing to walk
  std::vector<relayPath> snapshot{};
  int remaining = 0;  // active legs left
  std::set<uint64_t> handled{};
  bool due = false;   // a refresh is due
  bool multipath = false;
};

class repairCore {
 public:
  // A send on the leg failed with err.
  std::vector<repairAction> writeFailed(repairView v, uint64_t leg, const Error& err, MonoTime now);
  // The leg's reader ended; cause is its error (a TCP leg's failed write
  // when there was one).
  std::vector<repairAction> readEnded(repairView v, const relayPath& leg, const Error& cause, MonoTime now);
  // No active leg: the first standby takes over; no leg at all: a redial.
  std::vector<repairAction> ensureActivePath(repairView v, MonoTime now);
  std::vector<repairAction> ensureFailoverBackup(repairView v, MonoTime now);
  std::vector<repairAction> tryFailbackToPrimary(repairView v, MonoTime now);
  std::vector<repairAction> ensureMultipathStandbys(repairView v, MonoTime now);
  // The silent-path pass (every 4 s, after a session's first 30 s).
  std::vector<repairAction> silentPassBegin(repairView v, MonoTime now, silentPass& pass);
  std::vector<repairAction> silentPassStep(repairView v, MonoTime now, silentPass& pass, uint64_t leg);
  std::vector<repairAction> silentPassEnd(const silentPass& pass);
  // The dead-leg pass (every 1 s), after the give-up, start-over, fast
  // blackhole and never-answered checks.
  std::vector<repairAction> swapDeadLegs(repairView v, MonoTime now);

  // Steps.
  // Whether the leg's end is a young death (booked: the redial back-off and
  // its entry's cool-downs); its dial stamp is used up either way.
  bool noteLegDeath(repairDecision& d, const Error& err, const relayPath& leg);
  std::optional<uint64_t> tryPromoteBackup(repairDecision& d, const relayPath& failed) {
    return failover_.tryPromoteBackup(d, failed);
  }
  // The bad legs left for repair once every interface at fault is held
  // (its legs' events emitted, backups promoted there).
  std::vector<relayPath> splitByInternetFault(repairDecision& d, const std::vector<relayPath>& all,
                                              const std::vector<relayPath>& bad, const std::set<uint64_t>& exempt);
  void holdIface(repairDecision& d, std::string_view iface, std::string_view reason);
  bool ifaceHeld(std::string_view iface, MonoTime now) { return holds_.held(iface, now); }
  std::set<uint64_t> heldLegs(const std::vector<relayPath>& legs, MonoTime now);
  std::map<uint64_t, std::string> addDegradedLegs(repairDecision& d, std::vector<relayPath>& dead,
                                                  const std::vector<relayPath>& all, const std::set<uint64_t>& held);
  void blameEntry(repairDecision& d, const std::vector<relayPath>& all, bool checkSame, const relayPath& leg);
  void rememberIfNeverRead(repairDecision& d, const relayPath& leg);

  failoverCore& failover() { return failover_; }
  std::map<uint64_t, int>& legStrikes() { return legStrikes_; }
  blackholeRepair& blackhole() { return blackhole_; }
  // The last move off a blackhole; never: none in this session.
  MonoTime blackholeAt() const { return blackhole_.at(); }

 private:
  failoverCore failover_;
  ifaceHolds holds_;
  // The dead-leg pass.
  std::map<uint64_t, legGapState> legGaps_;
  std::map<uint64_t, int> legStrikes_;
  MonoTime lastLegSwap_{};
  std::map<std::string, MonoTime> degradedSwapAt_;
  blackholeRepair blackhole_;
};

}  // namespace velkor::protocol::vrn::client
