// What the repair shell does for each action: under the repair lock the
// edits of the carrier's leg list (with the plan's failover interfaces and
// slot bindings that go with a promotion or a return home), the stamps and
// the TCP switch; after it the closes, logs, path events, the entries'
// cool-downs and memory, the refresh requests, the pipe's priming and the
// give-up. The coordinator is called only after the lock is let go.
#include <shared_mutex>

#include "data/records.h"
#include "protocol/vrn/client/relay_session.h"
#include "protocol/vrn/client/session_repair.h"
#include "runtime/task.h"
#include "transport/vrn/game.h"

namespace velkor::protocol::vrn::client {

namespace {

// The first route of the relay route entering at the leg's entry host.
plan::RouteRef routeEnteringAt(const InboundContext* md, const relayPath& leg) {
  if (md == nullptr || !md->RelayRoute) return nullptr;
  // Routes are matched by host only; an entry that yields no host can match nothing.
  const std::string host = plan::entryHost(leg.entry);
  if (host.empty()) return nullptr;
  for (const auto& r : md->RelayRoute->routes()) {
    // The route is copied into its own shared object, so the binding doesn't rely on the
    // metadata's route list staying around. The empty check guards the access to the first hop.
    if (!r.hops().empty() && r.hops()[0].ip() == host) return std::make_shared<const data::NodeRoute>(r);
  }
  return nullptr;
}

}  // namespace

// Returns how many leading actions got through. If the third of five is refused, the result is 2:
// the first two keep their edits, and the third and those after it are not applied. A result equal
// to the list's size means nothing was refused.
size_t sessionRepair::applyState(const std::vector<repairAction>& actions, MonoTime now) {
  for (size_t i = 0; i < actions.size(); i++) {
    const repairAction& a = actions[i];
    if (!editsState(a)) continue;
    // The leg edit goes before the stamps, so a refused action leaves its stamps alone. A refusal
    // means the live list has moved on since the decision's snapshot.
    if (!applyLegs(a)) return i;
    if (a.op == repairOp::kSwitchTCP) {
      // The time is stored before the flag, so a reader that sees tcpOnly set and then reads the
      // time doesn't get the value from before the switch.
      s_.carrier->tcpSwitchedAt.store(nanosOf(now));
      s_.carrier->tcpOnly.store(true);
    }
    s_.stamps.edit([&](legStamps& st) { applyToStamps(st, a, now); });
  }
  return actions.size();
}

// Returns false when the live list no longer allows the action. Ops that touch only stamps or the
// transport flags fall to the default and count as accepted, which lets applyState go on to their
// own edits.
bool sessionRepair::applyLegs(const repairAction& a) {
  multipathCarrier& c = *s_.carrier;
  auto p = c.plan();
  const InboundContext* md = c.metadata().get();
  switch (a.op) {
    case repairOp::kRetire:
      // Only the list is handled here; the connection itself is closed later by applyEffect for
      // the same action.
      s_.dropPath(a.leg);
      return true;
    case repairOp::kPromote:
      return c.editPaths([&](std::vector<relayPath>& list) {
        // The list edit decides first, so a refused promotion changes neither the failover
        // interfaces nor the slot binding nor the sticky transport.
        if (!applyToLegs(list, a)) return false;
        if (p && p->failover && !a.text.empty()) plan::setFailoverIfaces(p.get(), a.text, a.text2);
        if (p) {
          // The action carries the leg as promoted, so its slot is the one taken over, not the
          // standby slot. When no route enters at the leg's entry host, the existing binding
          // stays.
          if (plan::RouteRef r = routeEnteringAt(md, a.leg)) plan::bindSlot(p.get(), a.leg.isTCP, a.leg.iface, a.leg.slot, r);
          if (a.flag) plan::setStickyTransport(p.get(), a.leg.isTCP);
        }
        return true;
      });
    case repairOp::kPromoteStandby: {
      if (!c.editPaths([&](std::vector<relayPath>& list) { return applyToLegs(list, a); })) return false;
      const relayPath& gone = a.other;
      // The binding moves from the standby slot to the slot of the replaced leg, under that leg's
      // transport and interface. If the leg gone held slot 1 on wlan0 over UDP, the standby
      // binding for wlan0 over UDP moves to slot 1.
      plan::moveSlot(p.get(), {gone.isTCP, gone.iface, plan::kStandbySlot}, {gone.isTCP, gone.iface, gone.slot});
      return true;
    }
    case repairOp::kFailback:
      return c.editPaths([&](std::vector<relayPath>& list) {
        // The plan is tested before the list is touched, so without a plan the return home is
        // refused with the legs unchanged.
        if (!p || !applyToLegs(list, a)) return false;
        plan::setFailoverIfaces(p.get(), a.text, a.text2);
        // Slot 0 is written out because applyToLegs puts the home leg there, whatever slot the
        // action's copy holds.
        if (plan::RouteRef r = routeEnteringAt(md, a.leg)) plan::bindSlot(p.get(), a.leg.isTCP, a.leg.iface, 0, r);
        return true;
      });
    case repairOp::kActivate:
      return c.editPaths([&](std::vector<relayPath>& list) {
        if (!applyToLegs(list, a)) return false;
        // Activation needs no failover plan: the leg is activated either way, and the interfaces
        // change only when such a plan exists and the action names an active one.
        if (p && p->failover && !a.text.empty()) plan::setFailoverIfaces(p.get(), a.text, a.text2);
        return true;
      });
    case repairOp::kFailoverIfaces:
      if (p) plan::setFailoverIfaces(p.get(), a.text, a.text2);
      return true;
    default:
      return true;
  }
}

// Carries out what applyState leaves over. kRetire appears in both, with its list edit there and
// its close here. Ops without a case go on to applyEntry, where those that only edit state match
// nothing and have no further effect.
void sessionRepair::applyEffect(const repairAction& a, MonoTime now) {
  multipathCarrier& c = *s_.carrier;
  switch (a.op) {
    case repairOp::kRetire:
      if (a.leg.conn) (void)a.leg.conn->Close();
      break;
    case repairOp::kCloseLater:
      if (auto conn = a.leg.conn) {
        (void)s_.clock().Schedule(now + a.d, [conn, name = a.text] {
          (void)runtime::TryGo([conn] { (void)conn->Close(); },
                               {.name = name, .stack_size = runtime::kSmallStack});
        });
      }
      break;
    case repairOp::kRefresh:
      s_.refreshes.scheduleRefresh();
      break;
    case repairOp::kRefreshSpread:
      s_.refreshes.scheduleRefreshSpread();
      break;
    case repairOp::kRedialNoPath:
      s_.refreshes.redialNoPath();
      break;
    case repairOp::kPrime:
      if (s_.sess) transport::vrn::PrimePipeSession(s_.sess.get());
      break;
    case repairOp::kFreshPlan:
      // Only raises a flag for the refresher; no refresh is requested here, so a decision that
      // wants one at once takes a refresh action as well.
      s_.refresher.freshPlan.store(true);
      break;
    case repairOp::kGiveUp:
      s_.closePaths();
      break;
    case repairOp::kProfileFix: {
      const auto& md = c.metadata();
      if (c.coordinator() == nullptr || !md || !md->Profile) break;
      // The carrier keeps the coordinator alive for the call.
      (void)runtime::TryGo(
          [carrier = s_.carrier, id = md->Profile->id(), ifaces = a.list] {
            carrier->coordinator()->Optimization().AutoFixProfileLagOn(id, ifaces);
          },
          {.name = "relay-profile-fix", .stack_size = runtime::kSmallStack});
      break;
    }
    case repairOp::kEvent:
      emitRelayPathEvent(a.text, a.leg);
      break;
    case repairOp::kLog:
      if (c.logger()) c.logger()->LogContext(c.context(), a.level, a.text);
      break;
    default:
      applyEntry(a, now);
      break;
  }
}

// Cool-downs and the failure memory are separate and either may be absent; an op whose target is
// absent does nothing.
void sessionRepair::applyEntry(const repairAction& a, MonoTime now) {
  multipathCarrier& c = *s_.carrier;
  plan::entryCooldowns* cooldowns = c.cooldowns.get();
  const relayPath& l = a.leg;
  switch (a.op) {
    case repairOp::kYoungDeath:
      bookYoungDeath(a, now);
      break;
    case repairOp::kCoolEntry:
      // A zero duration asks the cool-downs for the entry's next failure length, while any other
      // value is used as given.
      if (cooldowns) {
        cooldowns->coolEntry(l.iface, l.entry, l.isTCP,
                             a.d == Duration::zero() ? cooldowns->nextFailCooldown(l.iface, l.entry, l.isTCP) : a.d);
      }
      break;
    case repairOp::kRecheckEntry:
      if (cooldowns) cooldowns->recheckEntry(l.entry);
      break;
    case repairOp::kEntrySilent:
      if (cooldowns) cooldowns->markEntrySilent(l.iface, l.entry, l.isTCP);
      break;
    case repairOp::kCoolEntryHere:
      if (cooldowns) cooldowns->coolEntryHere(l.iface, l.entry, l.isTCP);
      break;
    case repairOp::kEntryFailed:
      if (cooldowns) cooldowns->markEntryFailed(l.iface, l.entry, l.isTCP);
      break;
    case repairOp::kRemember:
      if (c.failed) (void)c.failed->failed(l.iface, l.entry, l.isTCP, now);
      break;
    case repairOp::kClearCooldowns:
      if (cooldowns) (void)cooldowns->clearEntryCooldowns();
      break;
    case repairOp::kShortage:
      if (cooldowns) cooldowns->legsRunningOut(a.text);
      break;
    default:
      break;
  }
}

// Books one early death in several places: the redial counter, this session's cool-downs, the
// shared silent mark and the failure memory. The session's part is skipped without cool-downs, but
// the others still take place.
void sessionRepair::bookYoungDeath(const repairAction& a, MonoTime now) {
  multipathCarrier& c = *s_.carrier;
  const relayPath& leg = a.leg;
  s_.refreshes.redials.diedYoung();
  // Without cool-downs this base value is only what the log line reports; no entry is cooled for
  // it.
  Duration cool = plan::kSessionCoolBase;
  plan::entryCooldowns* cooldowns = c.cooldowns.get();
  if (cooldowns != nullptr) {
    // Asked for once and kept, so the length applied and the length logged are the same.
    cool = cooldowns->nextFailCooldown(leg.iface, leg.entry, leg.isTCP);
    cooldowns->coolEntry(leg.iface, leg.entry, leg.isTCP, cool);
  }
  // The mark is given an end time, not a length, counted from the moment passed in by the caller.
  plan::shareEntrySilent(leg.iface, leg.entry, leg.isTCP, now + kSharedSilentAfterDeath);
  if (c.failed) (void)c.failed->failed(leg.iface, leg.entry, leg.isTCP, now);
  if (cooldowns != nullptr) {
    cooldowns->noteIfaceFailure(leg.iface, leg.entry, leg.isTCP);
    cooldowns->recheckEntry(leg.entry);
  }
  if (c.logger()) {
    c.logger()->WarnContext(c.context(), "relay ", transportOf(leg), " leg ended ",
                            durationText(std::chrono::duration_cast<std::chrono::milliseconds>(a.d)),
                            " after it was dialed (delivered=", a.flag ? "true" : "false",
                            "); leaving entry=", leg.entry.String(), " iface=", leg.iface, " alone for ",
                            durationText(cool), " err=", a.err.Text());
  }
}

// Does nothing without a coordinator. Kind, entry, interface, transport and time are set in any
// case; destination, connection, profile and route tag depend on what the metadata holds.
void sessionRepair::emitRelayPathEvent(std::string_view kind, const relayPath& leg) {
  multipathCarrier& c = *s_.carrier;
  adapter::Coordinator* coordinator = c.coordinator();
  if (coordinator == nullptr) return;
  adapter::RelayPathEvent e;
  e.Kind = std::string(kind);
  e.Entry = leg.entry.String();
  e.Iface = leg.iface;
  e.IsTCP = leg.isTCP;
  // Wall time is used here, unlike the monotonic times of the repair, which mean nothing as a
  // calendar date.
  e.Timestamp.time = s_.clock().Wall();
  if (const auto& md = c.metadata()) {
    e.Destination = md->Destination.String();
    if (!md->ConnectionID.IsZero()) e.ConnUUID = md->ConnectionID.String();
    if (md->Profile) e.ProfileID = md->Profile->id();
    // The tag is looked up by node id, destination and network, so it stays unset when the
    // metadata has no node.
    if (md->Node) e.RouteTag = coordinator->Optimization().RelayRouteStoreTag(md->Node->id(), md->Destination, md->Network);
  }
  coordinator->Selection().NotifyRelayPathEvent(std::move(e));
}

}  // namespace velkor::protocol::vrn::client
