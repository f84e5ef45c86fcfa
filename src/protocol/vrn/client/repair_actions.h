// What the repair core of a relay session decides on, and what it decides.
//
// repairView is one snapshot of the session: its legs in the carrier's
// order, their stamps, the profile's flags, the plan's failover facts and
// the session's few flags and times, with the queries a decision may make
// (all without side effects). repairAction is one thing the session must
// do: change its legs, stamps or plan, ask for a refresh, book an entry,
// report, log. A decision (repairDecision) works on its own copy of the
// view and applies each action it takes to that copy, so a later step of
// the same decision sees the legs and marks as the earlier steps left them;
// the session's shell applies the same edits to the live state
// (applyToLegs, applyToStamps) and does the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/logger.h"
#include "protocol/vrn/client/leg_stamps.h"
#include "protocol/vrn/client/link_quality.h"

namespace velkor::protocol::vrn::client {

// The session plan as the repair sees it.
struct planFacts {
  bool present = false;
  bool failover = false;            // one active leg and a backup on another interface
  std::string active, backup;       // the failover interfaces
  bool stickySet = false;           // the failover plan chose its transport
  std::vector<std::string> bound;   // the bound interfaces, home first
};

struct repairView {
  std::vector<relayPath> legs;  // the carrier's list, in order
  legStamps stamps;
  uint32_t flags = 0;  // the connection's profile flags
  planFacts plan;
  MonoTime openedAt{};
  // Clock nanoseconds; 0: never.
  int64_t lastLegRead = 0, lastDownlink = 0, tcpSwitchedAt = 0;
  bool ended = false;
  bool slim = false;
  bool tcpOnly = false;
  bool refreshSet = false;     // the session's refresh is in place
  bool canFixProfile = false;  // a coordinator and a profile to ask a fix for
  bool canSwitchTCP = false;   // a planner to switch the legs' transport
  // Queries; an absent one gives the neutral answer (no fault, ready, no
  // fallback, no link record).
  std::function<bool(std::string_view iface)> internetFault;
  std::function<bool(std::string_view iface)> ifaceReady;
  std::function<bool()> transportFallback;
  std::function<std::map<uint64_t, legLinkStats>()> linkStats;

  bool faultOn(std::string_view iface) const { return !iface.empty() && internetFault && internetFault(iface); }
  std::optional<relayPath> leg(uint64_t id) const;
  // Whether a non-backup leg other than leg is listed.
  bool otherActive(const relayPath& leg) const;
};

enum class repairOp : uint8_t {
  // The legs.
  kRetire,    // leg: out of the list, its stamps forgotten, its connection closed
  kPromote,   // leg: the backup as promoted; other: the leg whose place it takes
  kPromoteStandby,  // the same for a same-internet standby (its slot binding moves)
  kFailback,  // leg: the home leg, active at slot 0; the active legs stand by
  kActivate,  // leg: the first of a list of standbys, active at slot 0
  kCloseLater,  // leg: its connection closed 200 ms on (text: the task's name)
  // The stamps.
  kSeed, kSend, kForget,
  kDropSince,  // the dial stamp: the leg's death is booked
  kMark,       // blackholed; flag: blacked out too
  kUnmark,     // blackholed; flag: blackout too
  kUnmarkAll,
  // The plan (failover interfaces: text active, text2 backup).
  kFailoverIfaces,
  // The session.
  kRefresh, kRefreshSpread, kRedialNoPath, kPrime, kFreshPlan, kSwitchTCP, kGiveUp,
  // The entries (the session's cool-downs, the shared entry memory).
  kYoungDeath,    // d: the leg's age; flag: it delivered; err
  kCoolEntry,     // d; zero: its next failure cool-down
  kRecheckEntry, kEntrySilent, kCoolEntryHere,
  kEntryFailed,   // a reset: the entry's failure on this interface
  kRemember,      // the shared entry memory's failure record
  kClearCooldowns,
  // What is told.
  kShortage,    // text
  kProfileFix,  // list: interfaces
  kEvent,       // text: the path event's kind
  kLog,         // level, text
};

struct repairAction {
  repairOp op;
  // Each member has an initializer: designated initializers name a few.
  relayPath leg{};
  relayPath other{};
  std::string text{}, text2{};
  std::vector<std::string> list{};
  Duration d{};
  Error err{};
  bool flag = false;
  common::logger::Level level = common::logger::Level::kInfo;
};

// One line per action, for traces: "retire 3", "promote 5 for 1",
// "event dead-leg-redial wlan0", "warn relay ...".
std::string actionText(const repairAction& a);
std::vector<std::string> actionTexts(const std::vector<repairAction>& actions);

// The edits an action makes to a leg list: false when the list no longer
// allows it (the leg it promotes or replaces is gone or changed).
bool applyToLegs(std::vector<relayPath>& legs, const repairAction& a);
// The edits an action makes to the stamps (a retire forgets the leg).
void applyToStamps(legStamps& st, const repairAction& a, MonoTime now);
// Both, and the view's plan and flags: what the decision's own view (and a
// test's) takes from an action.
void applyToView(repairView& v, const repairAction& a, MonoTime now);
// Whether an action changes the legs, the stamps or the plan: the shell
// applies these under its repair lock, the rest after it.
bool editsState(const repairAction& a);

// A decision in progress.
class repairDecision {
 public:
  repairDecision(repairView view, MonoTime now) : v(std::move(view)), now(now) {}

  // Applies the action to the view and keeps it.
  void take(repairAction a);
  void log(common::logger::Level level, std::string text);
  void warn(std::string text) { log(common::logger::Level::kWarn, std::move(text)); }
  void info(std::string text) { log(common::logger::Level::kInfo, std::move(text)); }
  void event(std::string_view kind, const relayPath& leg);
  void leg(repairOp op, const relayPath& leg, Duration d = {});
  void op(repairOp op) { take({.op = op}); }
  void mark(const relayPath& leg, bool blackout);
  void shortage(std::string text);

  repairView v;
  const MonoTime now;
  std::vector<repairAction> actions;
};

// "entry=... iface=... isTCP=...", as the repair's lines name a leg.
std::string legWhere(const relayPath& leg);
const char* transportOf(const relayPath& leg);

}  // namespace velkor::protocol::vrn::client
