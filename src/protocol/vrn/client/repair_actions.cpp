/*
 * Turns repair actions into edits and trace text, and collects them for a decision. An action
 * passes through take, which runs applyToView on the decision's own view and then appends it to
 * the list, so list order is the order in which the view changed. applyToView combines
 * applyToLegs, applyToStamps and a few plan and session flags. editsState sorts out which actions
 * change shared state, and it has to stay in step with the two apply functions. The text helpers
 * only read their arguments.
 */
#include "protocol/vrn/client/repair_actions.h"

#include <algorithm>

#include "protocol/vrn/client/leg_health.h"

namespace velkor::protocol::vrn::client {

namespace {

// Any level besides the three named reads as "log". The results are string literals, so the
// pointer stays valid after the call.
const char* levelWord(common::logger::Level l) {
  switch (l) {
    case common::logger::Level::kDebug:
      return "debug";
    case common::logger::Level::kInfo:
      return "info";
    case common::logger::Level::kWarn:
      return "warn";
    default:
      return "log";
  }
}

std::string idText(const relayPath& l) { return std::to_string(l.id); }

// Gives legs.end() for an unknown id, so callers compare before dereferencing. The iterator is
// good only until the list is next changed.
std::vector<relayPath>::iterator findLeg(std::vector<relayPath>& legs, uint64_t id) {
  return std::find_if(legs.begin(), legs.end(), [&](const relayPath& l) { return l.id == id; });
}

}  // namespace

// Returns a copy, so a leg fetched before a later take keeps its old backup flag and slot.
std::optional<relayPath> repairView::leg(uint64_t id) const {
  for (const auto& l : legs)
    if (l.id == id) return l;
  return std::nullopt;
}

bool repairView::otherActive(const relayPath& leg) const {
  // Legs are compared by id alone, so a stale copy of the leg still excludes its own entry.
  return std::any_of(legs.begin(), legs.end(), [&](const relayPath& l) { return !l.backup && l.id != leg.id; });
}

const char* transportOf(const relayPath& leg) { return leg.isTCP ? "tcp" : "udp"; }

std::string legWhere(const relayPath& leg) {
  return "entry=" + leg.entry.String() + " iface=" + leg.iface + " isTCP=" + (leg.isTCP ? "true" : "false");
}

std::string actionText(const repairAction& a) {
  const std::string id = idText(a.leg);
  // The switch names each repairOp and has no default, so a compiler with switch warnings on can
  // point out a newly added op that has no text.
  switch (a.op) {
    case repairOp::kRetire:
      return "retire " + id;
    case repairOp::kPromote:
      return "promote " + id + " for " + idText(a.other);
    case repairOp::kPromoteStandby:
      return "standby " + id + " for " + idText(a.other);
    case repairOp::kFailback:
      return "failback " + id;
    case repairOp::kActivate:
      return "activate " + id;
    case repairOp::kCloseLater:
      return "close " + id + " later";
    case repairOp::kSeed:
      return "seed " + id;
    case repairOp::kSend:
      return "send " + id;
    case repairOp::kForget:
      return "forget " + id;
    case repairOp::kDropSince:
      return "booked " + id;
    case repairOp::kMark:
      return "mark " + id + (a.flag ? " blackout" : "");
    case repairOp::kUnmark:
      return "unmark " + id + (a.flag ? " blackout" : "");
    case repairOp::kUnmarkAll:
      return "unmark all";
    case repairOp::kFailoverIfaces:
      return "failover " + a.text + " " + a.text2;
    case repairOp::kRefresh:
      return "refresh";
    case repairOp::kRefreshSpread:
      return "refresh spread";
    case repairOp::kRedialNoPath:
      return "refresh no-path";
    case repairOp::kPrime:
      return "prime";
    case repairOp::kFreshPlan:
      return "fresh plan";
    case repairOp::kSwitchTCP:
      return "switch to tcp";
    case repairOp::kGiveUp:
      return "give up";
    case repairOp::kYoungDeath:
      return "died young " + id;
    case repairOp::kCoolEntry:
      // A zero duration means the length is worked out when the action is carried out, so the
      // trace says "next", as in "cool 3 next".
      return "cool " + id + " " + (a.d == Duration::zero() ? std::string("next") : durationText(a.d));
    case repairOp::kRecheckEntry:
      return "recheck " + id;
    case repairOp::kEntrySilent:
      return "entry silent " + id;
    case repairOp::kCoolEntryHere:
      return "cool here " + id;
    case repairOp::kEntryFailed:
      return "entry failed " + id;
    case repairOp::kRemember:
      return "remember " + id;
    case repairOp::kClearCooldowns:
      return "clear cool-downs";
    case repairOp::kShortage:
      return "shortage " + a.text;
    case repairOp::kProfileFix: {
      std::string out = "profile fix";
      // A space goes before the first interface and commas before the rest: wlan0 and eth0 give
      // "profile fix wlan0,eth0".
      for (size_t i = 0; i < a.list.size(); i++) out += (i ? "," : " ") + a.list[i];
      return out;
    }
    case repairOp::kEvent:
      return "event " + a.text + " " + a.leg.iface;
    case repairOp::kLog:
      return std::string(levelWord(a.level)) + " " + a.text;
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

std::vector<std::string> actionTexts(const std::vector<repairAction>& actions) {
  std::vector<std::string> out;
  out.reserve(actions.size());
  for (const auto& a : actions) out.push_back(actionText(a));
  return out;
}

// Checks come before the first write in each case, so a false result leaves the list untouched.
// Ops that don't concern the list return true, as does retiring an id that is no longer listed.
bool applyToLegs(std::vector<relayPath>& legs, const repairAction& a) {
  switch (a.op) {
    case repairOp::kRetire:
      std::erase_if(legs, [&](const relayPath& l) { return l.id == a.leg.id; });
      return true;
    case repairOp::kPromote:
    case repairOp::kPromoteStandby: {
      auto gone = findLeg(legs, a.other.id);
      auto chosen = findLeg(legs, a.leg.id);
      // Another task promoted over this leg or dropped the backup meanwhile.
      if (gone == legs.end() || chosen == legs.end() || gone->backup || !chosen->backup) return false;
      // The chosen leg takes over the slot of the one it replaces. With leg 1 active at slot 2 and
      // leg 5 a backup, "promote 5 for 1" leaves leg 5 active at slot 2 and leg 1 gone.
      chosen->backup = false;
      chosen->slot = gone->slot;
      // Erasing comes last because it can invalidate both iterators, and the slot above is read
      // through gone.
      legs.erase(gone);
      return true;
    }
    case repairOp::kFailback: {
      auto home = findLeg(legs, a.leg.id);
      if (home == legs.end() || !home->backup) return false;
      // Unlike a promotion, nothing is removed: the home leg becomes active at slot 0 and the
      // other active legs turn into standbys. Legs that were already backups keep their slots.
      for (auto& l : legs) {
        if (l.id == a.leg.id) {
          l.backup = false;
          l.slot = 0;
        } else if (!l.backup) {
          l.backup = true;
          l.slot = plan::kStandbySlot;
        }
      }
      return true;
    }
    case repairOp::kActivate:
      if (legs.empty() || legs[0].id != a.leg.id) return false;
      // One active leg anywhere in the list is enough to refuse, since activation is meant for a
      // list made up of standbys only.
      if (std::any_of(legs.begin(), legs.end(), [](const relayPath& l) { return !l.backup; })) return false;
      legs[0].backup = false;
      legs[0].slot = 0;
      return true;
    default:
      return true;
  }
}

// Takes no account of whether the leg edit succeeded; a caller that cares has to check applyToLegs
// first.
void applyToStamps(legStamps& st, const repairAction& a, MonoTime now) {
  const uint64_t id = a.leg.id;
  switch (a.op) {
    case repairOp::kRetire:
    case repairOp::kForget:
      st.forget(id);
      break;
    case repairOp::kSeed:
      st.seed(id, now);
      break;
    case repairOp::kSend:
      st.sent(id, now);
      break;
    case repairOp::kDropSince:
      st.legSince.erase(id);
      break;
    case repairOp::kMark:
      st.blackholed.insert(id);
      // A blackout mark is added on top of the blackholed one, never alone. A plain mark leaves an
      // existing blackout entry in place.
      if (a.flag) st.blackout.insert(id);
      break;
    case repairOp::kUnmark:
      st.blackholed.erase(id);
      if (a.flag) st.blackout.erase(id);
      break;
    case repairOp::kUnmarkAll:
      st.blackholed.clear();
      st.blackout.clear();
      break;
    default:
      break;
  }
}

// An op missing here is passed over when the shell applies state, so a new op that edits legs,
// stamps or plan must be added to this list too.
bool editsState(const repairAction& a) {
  switch (a.op) {
    case repairOp::kRetire:
    case repairOp::kPromote:
    case repairOp::kPromoteStandby:
    case repairOp::kFailback:
    case repairOp::kActivate:
    case repairOp::kSwitchTCP:
    case repairOp::kSeed:
    case repairOp::kSend:
    case repairOp::kForget:
    case repairOp::kDropSince:
    case repairOp::kMark:
    case repairOp::kUnmark:
    case repairOp::kUnmarkAll:
    case repairOp::kFailoverIfaces:
      return true;
    default:
      return false;
  }
}

void applyToView(repairView& v, const repairAction& a, MonoTime now) {
  (void)applyToLegs(v.legs, a);
  // The stamps are edited even when the leg edit above was refused, because its result is dropped
  // here.
  applyToStamps(v.stamps, a, now);
  switch (a.op) {
    case repairOp::kPromote:
    case repairOp::kFailback:
    case repairOp::kActivate:
    case repairOp::kFailoverIfaces:
      // A promotion, failback or activation with empty text leaves the view's interfaces as they
      // were, while kFailoverIfaces writes both names even if they are empty.
      if (a.op == repairOp::kFailoverIfaces || !a.text.empty()) {
        v.plan.active = a.text;
        v.plan.backup = a.text2;
      }
      if (a.op == repairOp::kPromote && a.flag) v.plan.stickySet = true;
      break;
    case repairOp::kSwitchTCP:
      v.tcpOnly = true;
      break;
    case repairOp::kGiveUp:
      v.ended = true;
      break;
    default:
      break;
  }
}

void repairDecision::take(repairAction a) {
  // The view is updated first because the move on the next step leaves the action's contents
  // unspecified.
  applyToView(v, a, now);
  actions.push_back(std::move(a));
}

void repairDecision::log(common::logger::Level level, std::string text) {
  // Goes through take like the other helpers, so a log line keeps its place among the actions
  // decided around it.
  take({.op = repairOp::kLog, .text = std::move(text), .level = level});
}

void repairDecision::event(std::string_view kind, const relayPath& leg) {
  take({.op = repairOp::kEvent, .leg = leg, .text = std::string(kind)});
}

void repairDecision::leg(repairOp op, const relayPath& leg, Duration d) { take({.op = op, .leg = leg, .d = d}); }

void repairDecision::mark(const relayPath& leg, bool blackout) {
  take({.op = repairOp::kMark, .leg = leg, .flag = blackout});
}

void repairDecision::shortage(std::string text) { take({.op = repairOp::kShortage, .text = std::move(text)}); }

}  // namespace velkor::protocol::vrn::client
