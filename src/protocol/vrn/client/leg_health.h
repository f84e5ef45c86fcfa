// The brakes and judgements of a relay session's leg repair, as cores that
// take `now` and keep no clock: the leg change gate (a delivering leg changes
// at most once per 30 s in the session and once per 60 s per interface), the
// redial back-off after legs that died young (2 s doubling to 30 s), the
// internet fault holds of a session's interfaces (10 s), the grouping of bad
// legs by interface and the degraded-leg judgement.
//
// The gate and the redial record are read by the refresh's dials too: each
// has its own mutex, taken alone; nothing is called under it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/vrn/client/carrier.h"
#include "protocol/vrn/client/link_quality.h"

namespace velkor::protocol::vrn::client {

using runtime::Duration;
using runtime::MonoTime;

inline constexpr Duration kLegChangeEvery = std::chrono::seconds(30);
inline constexpr Duration kIfaceLegChangeEvery = std::chrono::seconds(60);
inline constexpr Duration kRefreshLaterArm = std::chrono::seconds(30);
inline constexpr Duration kRefreshLaterDelay = std::chrono::seconds(31);
inline constexpr Duration kRedialBase = std::chrono::seconds(2);
inline constexpr Duration kRedialMax = std::chrono::seconds(30);
inline constexpr Duration kRedialSlack = std::chrono::milliseconds(50);
inline constexpr Duration kYoungLeg = std::chrono::seconds(5);
inline constexpr Duration kSharedSilentAfterDeath = std::chrono::seconds(15);
inline constexpr Duration kIfaceHoldFor = std::chrono::seconds(10);
inline constexpr Duration kOtherIfaceDelivers = std::chrono::seconds(3);
inline constexpr int kDegradedStrikes = 30;
inline constexpr uint64_t kDegradedMinPackets = 50;

inline int64_t nanosOf(MonoTime t) { return t.time_since_epoch().count(); }
// A duration as log lines print it: "12s", "3.214s", "1m5s".
std::string durationText(Duration d);

class legChangeGate {
 public:
  // Whether a change on the interface may happen now; a granted change is booked.
  bool take(std::string_view iface, MonoTime now);

 private:
  std::mutex mu_;
  MonoTime last_{};                                   // guarded by mu_
  std::map<std::string, MonoTime, std::less<>> byIface_;  // guarded by mu_
};

class legRedials {
 public:
  // What is left of the back-off before the next redial; zero when none.
  Duration wait(MonoTime now);
  void dialed(MonoTime now);
  void diedYoung();
  void worked();
  // Marks a delayed redial armed; false when one already is.
  bool arm();
  void disarm();
  int young();

 private:
  std::mutex mu_;
  int young_ = 0;        // guarded by mu_
  MonoTime last_{};      // guarded by mu_
  bool pending_ = false;  // guarded by mu_
};

// A session's internet fault holds by interface: the repair core's own,
// without a lock of its own.
class ifaceHolds {
 public:
  // Holds the interface until now + 10 s; true when it was not on hold.
  bool hold(std::string_view iface, MonoTime now);
  // An expired hold is removed on the way.
  bool held(std::string_view iface, MonoTime now);

 private:
  std::map<std::string, MonoTime, std::less<>> until_;
};

// The bad legs of one interface.
struct ifaceGroup {
  std::vector<relayPath> bad;
  bool whole = true;  // every countable active leg on the interface is bad
  int entries = 0;    // distinct entry hosts among the bad legs
};
std::map<std::string, ifaceGroup> groupBadLegs(const std::vector<relayPath>& all, const std::vector<relayPath>& bad,
                                               const std::set<uint64_t>& exempt);
// At fault, and why: the own internet check, or every leg failed through two
// or more entries while another interface delivers.
std::pair<bool, std::string> internetAtFault(bool ownInternetFails, bool whole, int entries, bool otherDelivers);
// The distinct named interfaces of the legs, sorted.
std::vector<std::string> faultIfaces(const std::vector<relayPath>& legs);

struct degradedVerdict {
  std::vector<relayPath> legs;
  std::map<uint64_t, std::string> reasons;
  bool allBad = false;
};
// One judgement over the candidates' statistics; strikes carry from one
// judgement to the next.
degradedVerdict degradedLegs(const std::vector<relayPath>& candidates, const std::map<uint64_t, legLinkStats>& stats,
                             std::map<uint64_t, int>& strikes);

}  // namespace velkor::protocol::vrn::client
