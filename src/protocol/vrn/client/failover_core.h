// The failover side of the repair core: promotions of backups and standbys,
// the failover form's return home, and the upkeep of backups and standbys,
// as decisions over the repair view.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace velkor::protocol::vrn::client
