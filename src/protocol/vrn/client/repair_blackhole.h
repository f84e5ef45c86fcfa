// The repair core's whole-session repairs: the three blackhole checks
// (nothing received on any active leg for 12 s while sending goes on; a
// busy downlink stopped for 3 s; no leg of a new session answered within
// 6 s), the recovery they share, the start-overs of a blackhole episode
// (2 s, then 4, 8, 16, 30 s), the switch to TCP legs, the give-up 30 s
// after the last sign of life and the profile fixes (once per 30 s per
// interface). It keeps the episode's state; the checks that hold an
// interface or promote a backup take the repair core that owns them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "protocol/vrn/client/leg_repair.h"
#include "protocol/vrn/client/repair_actions.h"

namespace velkor::protocol::vrn::client {

class repairCore;

class blackholeRepair {
 public:
  bool recoverBlackhole(repairCore& core, repairDecision& d);
  void sampleFlow(const repairView& v, MonoTime now);
  bool fastBlackhole(repairCore& core, repairDecision& d);
  bool neverAnswered(repairCore& core, repairDecision& d);
  void coolNeverAnswered(repairDecision& d, const std::vector<relayPath>& legs);
  void moveOffBlackhole(repairCore& core, repairDecision& d, const std::vector<relayPath>& bad, Duration silentFor,
                        bool fix);
  bool promoteForBlackhole(repairCore& core, repairDecision& d, const std::vector<relayPath>& bad);
  bool giveUpIfDead(repairDecision& d);
  bool startOverIfSilent(repairDecision& d);
  bool switchToTCP(repairDecision& d, const std::vector<relayPath>& bad);
  void requestProfileFixOn(repairDecision& d, const std::vector<std::string>& ifaces);

  // The last move off a blackhole; never: none in this session.
  MonoTime at() const { return blackholeAt_; }

 private:
  // The blackhole episode: the last recovery, the start-overs since.
  MonoTime blackholeAt_{};
  MonoTime lastStartOver_{};
  int startOvers_ = 0;
  std::vector<relayFlowSample> flow_;
  bool flowTrimmed_ = false;  // flow_ has lost its oldest samples
  std::map<std::string, MonoTime> autoFixAt_;
};

}  // namespace velkor::protocol::vrn::client
