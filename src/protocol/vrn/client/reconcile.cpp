/*
 * Runs one reconciliation pass over a session's legs by wiring the planning core to its
 * surroundings. The plan is prepared first (transport, live standbys, specs), then the carrier's
 * answers and the planner's dials are wrapped as hooks, and the core decides with them. Its result
 * is carried out here: notes are logged, dropped legs closed and flags raised, while legs to
 * remove or start reading go back to the caller. The plan is changed in place through p, so the
 * order of the preparing calls matters.
 */
#include "protocol/vrn/client/reconcile.h"
#include "protocol/vrn/flow/flow.h"

namespace velkor::protocol::vrn::client {

using flow::FlowOf;

namespace {

void logNote(multipathCarrier* carrier, const plan::reconcileNote& n) {
  if (carrier == nullptr || !carrier->logger()) return;
  carrier->logger()->LogContext(carrier->context(), n.level, n.text);
}

}  // namespace

relayReconcile reconcileRelayPaths(const plan::relayPlanner& planner, const runtime::Context& dialCtx,
                                   InboundContext& md, std::vector<relayPath> live, std::string_view gameNetwork,
                                   relaySessionPlan* p, multipathCarrier* carrier, runtime::MonoTime now) {
  // With no relay route there is nothing to plan against, so the legs go back untouched with zero
  // changes and none is closed.
  if (!md.RelayRoute) return {std::move(live), 0, {}, {}};
  const bool tcpOnly = carrier != nullptr && carrier->onTCPOnly(planner, md);
  // Settled on the plan before standbys are bound and specs planned, since both of those calls
  // read the same p.
  plan::setOneTransport(p, tcpOnly);
  // Stays empty without a carrier or its hook; the core's legWorking hook is then left unset too.
  std::function<bool(const relayPath&)> working;
  if (carrier != nullptr && carrier->hooks.legWorking) {
    working = [carrier](const relayPath& l) { return carrier->hooks.legWorking(l.id); };
  }
  plan::bindLiveStandbys(p, &md, planner.expandRelayRoutePool(&md), live, working);
  auto [specs, demoted] = planner.dialing().aimDemotedLegs(&md, p, live, planner.specs().planRelayPathSpecsWithPlan(&md, p));

  plan::entryCooldowns* cooldowns = carrier != nullptr ? carrier->cooldowns.get() : nullptr;
  plan::reconcileHooks h;
  if (working) h.legWorking = [working](const relayPath& l, runtime::MonoTime) { return working(l); };
  if (carrier != nullptr && carrier->hooks.takeLegChange) {
    h.takeLegChange = [carrier](std::string_view iface, runtime::MonoTime) {
      return carrier->hooks.takeLegChange(iface);
    };
  }
  if (cooldowns != nullptr) {
    h.entryCooling = [cooldowns](const plan::relayPathSpec& s) {
      return cooldowns->shouldSkipEntry(s.iface, s.entry, s.isTCP);
    };
  }
  // The hooks from here on capture locals and parameters by reference, so h must not outlive this
  // call.
  h.alternate = [&](const plan::relayPathSpec& s, const std::set<std::string>* entries,
                    const std::set<std::string>* paths) {
    return planner.dialing().alternateSpecAvoiding(&md, entries, paths, cooldowns, s);
  };
  h.ifaceReady = [&](std::string_view iface) { return planner.dialing().interfaceReadyForBind(dialCtx, iface); };
  if (carrier != nullptr) {
    h.ifaceFlapping = [carrier](std::string_view iface) { return carrier->skipFlappingIface(iface); };
    h.dialsHeld = [carrier] { return carrier->dialsHeld(); };
    if (carrier->hooks.dialed) h.dialed = carrier->hooks.dialed;
  }
  h.dial = [&](const plan::reconcileDial& d) {
    return planner.dialing().dialRelayPathSpecAllowingAlternateOpt(dialCtx, md, cooldowns, &d.avoidEntries, &d.takenPaths,
                                                        d.sole, d.flip, d.spec);
  };
  h.openTCP = [&](const relayPath& l) {
    return wire::writeTCPPathAuth(FlowOf(md), gameNetwork, wire::LegWriter{l.hops, l.tcp.get(), l.conn.get()});
  };
  h.bindLegRoutes = [&](const std::vector<relayPath>& legs) { planner.dialing().bindLegRoutes(&md, p, legs); };

  plan::reconcileInput in;
  in.live = std::move(live);
  in.specs = std::move(specs);
  in.demoted = std::move(demoted);
  in.fallback = planner.dialing().relayTransportFallbackEnabled(md);
  in.tcpOnly = tcpOnly;
  in.now = now;
  plan::reconcileResult r = plan::reconcileRelayPaths(p, std::move(in), h);

  for (const auto& n : r.notes) logNote(carrier, n);
  // The core only names the legs to drop; closing happens here, and a failing Close is ignored
  // because the leg is already out of the result.
  for (const auto& l : r.close) {
    if (l.conn) (void)l.conn->Close();
  }
  if (carrier != nullptr) {
    // Only ever raised here, never cleared: the caller resets the flag when it reads it, so an
    // earlier pending wait is not lost.
    if (r.legChangeWaits) carrier->legChangeWaits.store(true);
    if (cooldowns != nullptr) {
      for (const auto& reason : r.runningOut) cooldowns->legsRunningOut(reason);
    }
  }
  return {std::move(r.legs), r.changes, std::move(r.remove), std::move(r.added)};
}

}  // namespace velkor::protocol::vrn::client
