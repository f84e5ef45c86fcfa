// The repair shell's events: each builds the view under the repair lock,
// asks the core and applies its actions (repair_apply.cpp).
#include "protocol/vrn/client/session_repair.h"

#include <shared_mutex>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "protocol/vrn/client/relay_session.h"
#include "protocol/vrn/flow/flow.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "transport/vrn/game.h"

namespace velkor::protocol::vrn::client {

using flow::FlowOf;

namespace ex = common::exceptions;

// Legs, stamps and flags go in as copies, while questions to the coordinator and the planner go in
// as callables, asked when called and not when the view is built. Without a plan, v.plan keeps its
// defaults.
repairView sessionRepair::view(MonoTime now) {
  repairView v;
  multipathCarrier& c = *s_.carrier;
  v.legs = c.pathsCopy();
  v.stamps = s_.stamps.copy();
  const auto& md = c.metadata();
  v.flags = md && md->Profile ? md->Profile->flags() : 0;
  if (auto p = c.plan()) {
    const plan::failoverView f = plan::failoverOf(p.get());
    v.plan = {.present = true,
              .failover = p->failover,
              .active = f.active,
              .backup = f.backup,
              .stickySet = f.stickySet,
              .bound = plan::boundInterfacesOf(p.get())};
  }
  v.openedAt = s_.openedAt;
  v.lastLegRead = s_.stamps.lastLegRead.load();
  v.lastDownlink = s_.stamps.lastDownlink.load();
  v.tcpSwitchedAt = c.tcpSwitchedAt.load();
  v.ended = s_.done.Fired();
  v.slim = s_.slim.load();
  v.tcpOnly = c.tcpOnly.load();
  v.refreshSet = s_.refreshSet();
  adapter::Coordinator* coordinator = c.coordinator();
  v.canFixProfile = coordinator != nullptr && md && md->Profile;
  v.canSwitchTCP = s_.multipath && s_.planner && md;
  if (coordinator != nullptr) {
    v.internetFault = [coordinator](std::string_view iface) { return coordinator->Planning().InterfaceInternetFault(iface); };
  }
  // The session's own planner comes first, then the pipe's. canSwitchTCP and transportFallback
  // above and below use s_.planner alone, so a session can have ifaceReady without them.
  std::shared_ptr<plan::relayPlanner> pl = s_.planner ? s_.planner : (s_.multipath ? s_.multipath->pipes().pipePlanner() : nullptr);
  if (pl) {
    // The callable holds its own reference to the planner and its own context, so it stays usable
    // even if the session lets go of the planner.
    v.ifaceReady = [pl, ctx = c.context()](std::string_view iface) { return pl->dialing().interfaceReadyForBind(ctx, iface); };
  }
  if (s_.planner && md) {
    v.transportFallback = [pl = s_.planner, md] { return pl->dialing().relayTransportFallbackEnabled(*md); };
  }
  if (auto link = s_.link) {
    v.linkStats = [link, now] { return link->snapshot(now); };
  }
  return v;
}

// Enters with mu_ held by the caller's lock and returns with it released. One now serves the view,
// the edits and the effects.
void sessionRepair::runLocked(std::unique_lock<std::mutex>& lock,
                              const std::function<std::vector<repairAction>(repairView)>& f, MonoTime now) {
  std::vector<repairAction> actions = f(view(now));
  // Cuts the list to the actions whose edits stood. If the third of five fails its list edit, two
  // remain and no effect of the last three runs.
  actions.resize(applyState(actions, now));
  // The effects must run unlocked: closing a leg can lead straight back into pathWriteFailed,
  // which takes mu_, and a std::mutex cannot be taken twice by one thread.
  lock.unlock();
  for (const auto& a : actions) applyEffect(a, now);
}

// Must not be called with mu_ held. A caller that already has the lock uses runLocked, as
// ensureActivePath does.
void sessionRepair::decide(const std::function<std::vector<repairAction>(repairView)>& f, MonoTime now) {
  std::unique_lock lock(mu_);
  runLocked(lock, f, now);
}

void sessionRepair::apply(std::vector<repairAction> actions, MonoTime now) {
  // The actions are already chosen, so the view is ignored. The list is moved out, which is sound
  // because runLocked calls f exactly once.
  decide([&](repairView) { return std::move(actions); }, now);
}

void sessionRepair::pathWriteFailed(uint64_t leg, const Error& err) {
  if (s_.done.Fired()) return;
  const MonoTime now = s_.clock().Now();
  decide([&](repairView v) { return core.writeFailed(std::move(v), leg, err, now); }, now);
}

// Picks the error to blame before the core is asked. With a reader's "i/o timeout" and a writer
// that holds "broken pipe", the core gets "broken pipe".
void sessionRepair::legReadEnded(const Error& err, const relayPath& leg) {
  // An ended session closes its legs itself.
  if (s_.done.Fired()) return;
  Error cause = err;
  if (leg.isTCP && leg.tcp) {
    // A failed write is what ended the leg; the writer's own close is not.
    Error written = leg.tcp->err();
    if (written && !ex::Is(written, wire::ErrTCPCarrierClosed())) cause = written;
  }
  const MonoTime now = s_.clock().Now();
  decide([&](repairView v) { return core.readEnded(std::move(v), leg, cause, now); }, now);
}

void sessionRepair::ensureActivePath() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // a decision is under way: next tick
  const MonoTime now = s_.clock().Now();
  runLocked(lock, [&](repairView v) { return core.ensureActivePath(std::move(v), now); }, now);
}

// Two decisions with the sends between them. The repair lock is free while the probes go out, so a
// slow send holds up no other repair.
void sessionRepair::probeBackupPaths() {
  if (!s_.sess) return;
  const MonoTime now = s_.clock().Now();
  decide([&](repairView v) { return core.ensureFailoverBackup(std::move(v), now); }, now);
  // Read after the first decision, so that changes it made to the legs are already in this list.
  std::vector<relayPath> backups;
  for (const auto& l : s_.pathsCopy())
    if (l.backup) backups.push_back(l);
  multipathCarrier& c = *s_.carrier;
  const Socksaddr destination = wire::relayPacketDestination(FlowOf(*c.metadata()), nullptr);
  static const std::array<uint8_t, kBackupProbeBytes> probe{};
  for (const auto& l : backups) {
    UUID packet = common::uuid::NewV6(s_.clock());
    // Without an id the leg gets neither a probe nor a send mark this time.
    if (packet.IsZero()) continue;
    // The carrier leaves a TCP leg's hops out (they went with its opening
    // block) and stamps the send through its write hook.
    if (Error err = c.sender().writeOnePath(destination, true, l, packet, probe).second) {
      if (c.logger()) {
        c.logger()->WarnContext(c.context(), "relay backup probe failed entry=", l.entry.String(), " iface=", l.iface,
                                " err=", err.Text());
      }
      // The failed leg loses its stamps but is not removed here, and the loop goes on with the
      // next backup.
      s_.stamps.forget(l.id);
      continue;
    }
    s_.markSend(l.id);
  }
  // The sends may have taken time, so the failback is judged on a fresh reading of the clock.
  const MonoTime later = s_.clock().Now();
  decide([&](repairView v) { return core.tryFailbackToPrimary(std::move(v), later); }, later);
}

void sessionRepair::ensureMultipathStandbys(MonoTime now) {
  decide([&](repairView v) { return core.ensureMultipathStandbys(std::move(v), now); }, now);
}

// Each step is a decision of its own, with a new view, so a leg that fails between two steps is
// seen by the next one. pass carries the state across the steps, and all of them share one now.
void sessionRepair::redialSilentPaths() {
  const MonoTime now = s_.clock().Now();
  silentPass pass;
  decide([&](repairView v) { return core.silentPassBegin(std::move(v), now, pass); }, now);
  for (const auto& l : pass.snapshot) {
    decide([&](repairView v) { return core.silentPassStep(std::move(v), now, pass, l.id); }, now);
  }
  apply(core.silentPassEnd(pass), now);
}

void sessionRepair::swapDeadLegs(MonoTime now) {
  decide([&](repairView v) { return core.swapDeadLegs(std::move(v), now); }, now);
}

void sessionRepair::noteIfacesDelivering(MonoTime now) {
  const auto legs = s_.pathsCopy();
  const legStamps st = s_.stamps.copy();
  for (const auto& l : legs) {
    // A seeded stamp was set without a packet from the leg, so it proves nothing about the
    // interface.
    if (st.seeded.contains(l.id) || !st.heardWithin(l.id, now, kIfaceDeliveredRecv)) continue;
    s_.carrier->flaps->noteIfaceDelivers(l.iface, now);
  }
}

bool sessionRepair::calmOtherIfaceCarries(const std::vector<relayPath>& legs, std::string_view iface, MonoTime now) {
  const legStamps st = s_.stamps.copy();
  int recent = 0;
  bool calmOther = false;
  for (const auto& l : legs) {
    if (!st.heardWithin(l.id, now, kOtherIfaceDelivers)) continue;
    recent++;
    if (l.iface != iface && !s_.carrier->flaps->ifaceCoolingOff(l.iface, now)) calmOther = true;
  }
  // The count takes in legs on iface itself. For wlan0, one fresh leg there and one on a calm eth0
  // give true; two fresh legs on wlan0 alone give false.
  return recent >= 2 && calmOther;
}

// Holds mu_ only for the two questions to the failover state; the route choice runs without it.
// Only the plan is edited here, and the refresh requested at the end does the dialing.
void sessionRepair::reviewStandbys(MonoTime now) {
  {
    std::lock_guard lock(mu_);
    if (!core.failover().reviewDue(now)) return;
  }
  const auto& md = s_.carrier->metadata();
  auto p = s_.carrier->plan();
  std::shared_ptr<plan::relayPlanner> pl = s_.planner ? s_.planner : (s_.multipath ? s_.multipath->pipes().pipePlanner() : nullptr);
  if (!md || !md->RelayRoute || !p || !pl) return;
  {
    std::lock_guard lock(mu_);
    if (core.failover().quietAfterFailover(now)) return;
  }
  const std::vector<relayPath> legs = s_.pathsCopy();
  // The entry hosts of the active legs by interface, so that the pick below can tell hosts in use
  // on the standby's own interface from those on the others.
  std::map<std::string, std::set<std::string>> entries;
  bool twoHop = false;
  for (const auto& l : legs) {
    if (l.backup) continue;
    if (std::string host = plan::entryHost(l.entry); !host.empty()) entries[l.iface].insert(std::move(host));
    auto [key, ok] = plan::slotPathKey(p.get(), l.isTCP, l.iface, l.slot);
    twoHop = twoHop || (ok && plan::pathKeyHops(key) > 2);
  }
  const bool multipathProfile = md->Profile && (md->Profile->flags() & data::PROFILE_MULTIPATH) != 0;
  const int hopLimit = twoHop && multipathProfile ? 2 : 0;
  const plan::RouteList pool = pl->expandRelayRoutePool(md.get());
  auto* scorer = adapter::OptionalOf(s_.carrier->coordinator()).path_scorer;
  const auto port = static_cast<uint16_t>(plan::serverPort(md.get()));
  const legStamps st = s_.stamps.copy();
  bool moved = false;
  for (const auto& sb : legs) {
    if (!sb.backup) continue;
    const std::string current = plan::slotPathKey(p.get(), sb.isTCP, sb.iface, plan::kStandbySlot).first;
    std::set<std::string> own, other;
    for (const auto& [iface, set] : entries) (iface == sb.iface ? own : other).insert(set.begin(), set.end());
    plan::RouteRef c =
        pl->specs().pickStandbyRoute(sb.iface, pl->routesOnIface(md.get(), sb.iface, pool), sb.isTCP, own, other, hopLimit, now);
    if (!c) continue;
    const std::string key = plan::nodeRoutePathKey(c);
    if (key == current) continue;
    // A standby that answers moves only for a clearly better route. One that does not answer moves
    // to whatever different route was picked.
    if (st.answered(sb.id, now) &&
        !plan::standbyClearlyBetter(scorer, sb.iface, current, key, sb.isTCP ? "tcp" : "udp")) {
      continue;
    }
    // The slot is bound to the new route before it is marked as moving, and both come before the
    // refresh request, so the refresh finds the plan complete.
    plan::bindSlot(p.get(), sb.isTCP, sb.iface, plan::kStandbySlot, c);
    plan::moveStandby(p.get(), sb.isTCP, sb.iface, plan::kStandbySlot);
    moved = true;
    if (const auto& log = s_.carrier->logger()) {
      // Built only for the log line, to show the new entry as an address.
      const auto spec = plan::relayPathSpecFromRoute(c, md.get(), port, sb.isTCP, sb.iface, plan::kStandbySlot, true);
      log->InfoContext(s_.carrier->context(), "relay standby moves to a better entry iface=", sb.iface,
                       " was=", sb.entry.String(), " now=", spec.entry.String());
    }
  }
  // One request covers the moves of all standbys in this review.
  if (moved) s_.refreshes.scheduleRefresh();
}

}  // namespace velkor::protocol::vrn::client
