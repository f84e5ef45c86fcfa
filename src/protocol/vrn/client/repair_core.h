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

#include "protocol/vrn/client/leg_health.h"
#include "protocol/vrn/client/leg_repair.h"
#include "protocol/vrn/client/repair_actions.h"

namespace velkor::protocol::vrn::client {

// The failover and failback timings.
inline constexpr Duration kFailedLegCloseAfter = std::chrono::milliseconds(200);
inline constexpr Duration kFailoverQuiet = std::chrono::seconds(15);
inline constexpr Duration kFailoverRearmEvery = std::chrono::seconds(5);
inline constexpr Duration kFailbackHoldBase = std::chrono::seconds(45);
inline constexpr Duration kFailbackHoldMax = std::chrono::seconds(600);
inline constexpr Duration kHomeGoodFor = std::chrono::seconds(10);
inline constexpr Duration kHomeAnswered = std::chrono::seconds(3);
inline constexpr Duration kQuickReturnFail = std::chrono::seconds(120);
inline constexpr Duration kStrikesForgottenAfter = std::chrono::seconds(300);
inline constexpr Duration kStandbyRearmEvery = std::chrono::seconds(30);
inline constexpr Duration kStandbyReviewEvery = std::chrono::seconds(120);

// Whether a home leg's ping allows the return home against the best ping of
// the active legs (either 0 or less: unknown, which allows it).
bool homePingQualifies(int32_t home, int32_t best);

// A backup that answered (a real receive within 3 s) on an interface not at
// fault, the first by the plan's bound order; interfaces no plan binds rank
// last.
std::optional<relayPath> pickAnsweringBackup(const repairView& v, uint64_t excludeID, std::string_view avoidIface,
                                             MonoTime now);
// A live backup, on preferIface when one is, else the first.
std::optional<relayPath> pickHealthyBackup(const repairView& v, uint64_t excludeID, std::string_view preferIface,
                                           std::string_view avoidIface, MonoTime now);

// A leg on another interface received, seeded or real, within the last 3 s.
bool otherIfaceDelivers(const repairView& v, const std::vector<relayPath>& legs, std::string_view iface,
                        MonoTime now);
// Another leg on the leg's interface, through another entry host, received
// within the last 3 s.
bool sameIfaceDelivers(const repairView& v, const std::vector<relayPath>& legs, const relayPath& leg, MonoTime now);

// Promotions, the return home and the upkeep of backups and standbys.
class failoverCore {
 public:
  // A backup in the failed active leg's place: for a prevent-disconnect
  // profile an answering, else a live, else any backup on another
  // interface; with multipath as well, an answering standby of the same
  // interface and transport through another entry. The promoted leg's id.
  std::optional<uint64_t> tryPromoteBackup(repairDecision& d, const relayPath& failed);
  // The failover form's return home after the hold and 10 s of a good home leg.
  bool tryFailbackToPrimary(repairDecision& d, ifaceHolds& holds);
  // A refresh for a failover plan's missing backup: every 5 s at most,
  // never within 15 s of a switch.
  void ensureFailoverBackup(repairDecision& d);
  // A refresh for missing standbys (multipath with prevent-disconnect):
  // every 30 s at most, never within 15 s of a switch.
  void ensureMultipathStandbys(repairDecision& d);
  // Whether the standby review is due (every 120 s, the first at once); a
  // due review is booked.
  bool reviewDue(MonoTime now);
  // The hold before a return home: 45 s, doubled per strike, at most 600 s.
  Duration failbackHold() const;
  // A departure from the home interface: a strike when within 120 s of a
  // return, the strikes wiped after 300 s or more.
  void noteLeftHome(repairDecision& d, std::string_view iface);
  // The last promotion or return home.
  std::optional<MonoTime> lastFailover() const { return lastFailoverAt_; }
  void setLastFailover(MonoTime at) { lastFailoverAt_ = at; }
  bool quietAfterFailover(MonoTime now) const { return lastFailoverAt_ && now - *lastFailoverAt_ < kFailoverQuiet; }
  // The last return home (tests set it).
  void setLastFailback(MonoTime at) { lastFailbackAt_ = at; }

 private:
  std::optional<uint64_t> promoteSameInternetStandby(repairDecision& d, const relayPath& failed);
  void finishPromotion(repairDecision& d, const relayPath& promoted, const relayPath& gone, const char* closeTask);
  bool homeReady(repairDecision& d, ifaceHolds& holds, const relayPath& leg);

  std::optional<MonoTime> lastFailoverAt_;
  int failbackStrikes_ = 0;
  MonoTime lastFailbackAt_{};
  MonoTime homeGoodSince_{};
  MonoTime failoverRearmAt_{};
  MonoTime standbyRearmAt_{};
  MonoTime standbyReviewAt_{};
  bool reviewed_ = false;  // a first review ran
};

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
  bool recoverBlackhole(repairDecision& d);
  void sampleFlow(const repairView& v, MonoTime now);
  bool fastBlackhole(repairDecision& d);
  bool neverAnswered(repairDecision& d);
  void coolNeverAnswered(repairDecision& d, const std::vector<relayPath>& legs);
  void moveOffBlackhole(repairDecision& d, const std::vector<relayPath>& bad, Duration silentFor, bool fix);
  bool promoteForBlackhole(repairDecision& d, const std::vector<relayPath>& bad);
  bool giveUpIfDead(repairDecision& d);
  bool startOverIfSilent(repairDecision& d);
  bool switchToTCP(repairDecision& d, const std::vector<relayPath>& bad);
  void requestProfileFixOn(repairDecision& d, const std::vector<std::string>& ifaces);

  failoverCore& failover() { return failover_; }
  std::map<uint64_t, int>& legStrikes() { return legStrikes_; }
  // The last move off a blackhole; never: none in this session.
  MonoTime blackholeAt() const { return blackholeAt_; }

 private:
  failoverCore failover_;
  ifaceHolds holds_;
  // The dead-leg pass.
  std::map<uint64_t, legGapState> legGaps_;
  std::map<uint64_t, int> legStrikes_;
  MonoTime lastLegSwap_{};
  std::map<std::string, MonoTime> degradedSwapAt_;
  // The blackhole episode: the last recovery, the start-overs since.
  MonoTime blackholeAt_{};
  MonoTime lastStartOver_{};
  int startOvers_ = 0;
  std::vector<relayFlowSample> flow_;
  bool flowTrimmed_ = false;  // flow_ has lost its oldest samples
  std::map<std::string, MonoTime> autoFixAt_;
};

}  // namespace velkor::protocol::vrn::client
