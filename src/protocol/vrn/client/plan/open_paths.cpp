// Opening a relay session's first legs: plan, dial every planned path at
// once (or one by one for UDP games, known-bad entries last), collect what
// comes up within 150 ms of the first active leg and hand the rest to the
// session through a queue with one slot per planned path, so no dial ever
// waits to deliver. Also the interfaces a session binds to, the re-plan
// checks of its refresh, and the record of failed dials.
#include <algorithm>
#include <atomic>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "protocol/vrn/client/plan/leg_errors.h"
#include "protocol/vrn/client/plan/plan.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::protocol::vrn::client::plan {

namespace ex = common::exceptions;
using data::PROFILE_MULTIPATH;
using data::PROFILE_PREVENT_DISCONNECT;

// Turns a request's route into dialed legs. The plan is built from fresh profile state, then dial
// tasks share read-only specs and report into one bounded queue, which the calling thread drains
// until it closes or the collect window ends. Each collected leg is bound to its slot in the plan,
// and the queue goes on to the session for late arrivals. Closing the queue is what ends the wait
// when no active leg comes up, so every way of dialing must end in a Close.
inline constexpr Duration kOpenCollectWindow = std::chrono::milliseconds(150);
inline constexpr size_t kMaxBindInterfaces = 4;

// Both members are references into the planner, so an opener must not outlive it.
legOpener::legOpener(const relayPlanner& planner) : p_(planner), o_(planner.options()) {}

// When the coordinator has no state for the profile, the one md already carries stays in place.
void legOpener::ensureFreshProfileState(InboundContext* md) const {
  if (md == nullptr || !md->Profile || !o_.coordinator) return;
  if (auto state = o_.coordinator->Data().GetProfileState(md->Profile->id())) md->ProfileState = std::move(state);
}

// The result is never empty: a single empty name stands for no particular interface. The order
// counts, because sessionPlanIfacesOutOfDate compares whole lists. A profile with neither flag
// gets one interface, otherwise up to four.
std::vector<std::string> legOpener::relayBindInterfaces(InboundContext* md) const {
  ensureFreshProfileState(md);
  const auto state = md != nullptr ? md->ProfileState.load() : nullptr;
  if (md == nullptr || !md->Profile || !state) return {""};
  uint32_t flags = md->Profile->flags();
  const bool multi = (flags & PROFILE_MULTIPATH) != 0, prevent = (flags & PROFILE_PREVENT_DISCONNECT) != 0;
  const auto& st = *state;
  std::vector<std::string> out;
  if (o_.coordinator) {
    out = o_.coordinator->Planning().FilterRelayReadyInterfaces(
        o_.coordinator->Planning().EffectiveProfileNetworkInterfaces(md->Profile, md->ProfileState));
    // The min keeps resize from padding the list with empty names: 2 ready interfaces under a
    // limit of 4 stay 2.
    out.resize(std::min(out.size(), multi || prevent ? kMaxBindInterfaces : size_t{1}));
  } else {
    std::string def = st.has_default_interface() ? st.default_interface() : "";
    if (!multi && !prevent) {
      out = {def};
    } else if (multi) {
      // The first name decides: if it is missing or empty, the list is passed over for the default
      // interface.
      if (!st.network_interfaces().empty() && !st.network_interfaces()[0].empty()) {
        for (const auto& n : st.network_interfaces()) {
          if (out.size() == kMaxBindInterfaces) break;
          out.push_back(n);
        }
      } else if (!def.empty()) {
        out = {def};
      }
    } else {
      // The default leads, and empty or repeated names are dropped: default eth0 with the list
      // wlan0, eth0 gives eth0, wlan0.
      if (!def.empty()) out.push_back(def);
      for (const auto& n : st.network_interfaces()) {
        if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
      }
      out.resize(std::min(out.size(), kMaxBindInterfaces));
    }
  }
  if (out.empty()) out = {""};
  return out;
}

std::map<std::string, uint64_t> legOpener::ifaceReplanGenerations(const InboundContext* md,
                                                                  const std::vector<std::string>& names) const {
  std::map<std::string, uint64_t> out;
  if (!o_.coordinator || md == nullptr || !md->Profile) return out;
  for (const auto& n : names) out[n] = o_.coordinator->Optimization().ProfileReplanGenerationOn(md->Profile->id(), n);
  return out;
}

// A name missing on either side counts as generation 0. Any difference counts, not just a rise: 2
// in the plan and 3 now lists the interface, 3 and 3 does not.
std::vector<std::string> legOpener::replannedIfaces(relaySessionPlan* plan, const InboundContext* md) const {
  std::vector<std::string> out;
  if (plan == nullptr) return out;
  auto now = ifaceReplanGenerations(md, plan->bindInterfaces);
  for (const auto& n : plan->bindInterfaces) {
    auto cur = now.find(n);
    auto was = plan->ifaceReplan.find(n);
    uint64_t c = cur == now.end() ? 0 : cur->second, w = was == plan->ifaceReplan.end() ? 0 : was->second;
    if (c != w) out.push_back(n);
  }
  return out;
}

// Also refreshes md's profile state on the way. The same interfaces in another order count as out
// of date.
bool legOpener::sessionPlanIfacesOutOfDate(relaySessionPlan* plan, InboundContext* md) const {
  if (plan == nullptr) return true;
  return relayBindInterfaces(md) != plan->bindInterfaces;
}

void legOpener::logLegDialFailed(const runtime::Context& ctx, const Error& err, const relayPathSpec& spec) const {
  if (!o_.logger) return;
  o_.logger->WarnContext(ctx, "relay ", spec.isTCP ? "tcp" : "udp", " path dial failed entry=", spec.entry.String(),
                         " iface=", spec.iface, " err=", err.Text());
}

// A null carrier means no running session. Errors that are not hard leave no trace; hard ones are
// split by whether the local interface or the relay entry is to blame.
void legOpener::noteDialFailed(entryCooldowns* carrier, const Error& err, const relayPathSpec& spec) const {
  if (!isHardRelayDialError(err)) return;
  if (isLocalIfaceDialError(err)) {
    // The interface could not reach the network: only a running session
    // holds the entry back, briefly.
    if (carrier == nullptr) return;
    carrier->coolEntry(spec.iface, spec.entry, spec.isTCP, kSessionCoolBase);
    carrier->noteIfaceFailure(spec.iface, spec.entry, spec.isTCP);
    carrier->recheckEntry(spec.entry);
    return;
  }
  // Done before the fault check below, so a running session holds the entry back even when the
  // shared memory is not told.
  if (carrier != nullptr) carrier->markEntryFailed(spec.iface, spec.entry, spec.isTCP);
  // With the interface's internet at fault, the failure proves nothing about the entry, so it must
  // not count against it for other sessions.
  if (o_.coordinator && o_.coordinator->Planning().InterfaceInternetFault(spec.iface)) return;
  if (o_.failed) (void)o_.failed->failed(spec.iface, spec.entry, spec.isTCP, p_.now());
  if (carrier != nullptr) return;
  auto* rechecker = adapter::OptionalOf(o_.coordinator).entry_rechecker;
  // A host name has no address to recheck. Unmap turns an IPv4 address in its IPv6-mapped form
  // into plain IPv4.
  if (rechecker != nullptr && spec.entry.IsIP()) rechecker->RecheckEntry(spec.entry.Addr.Unmap());
}

relayOpenResult legOpener::openRelayPaths(const runtime::Context& ctx, InboundContext& md, bool sequential) const {
  if (!md.RelayRoute) return relayOpenResult{{}, nullptr, nullptr, ex::New("no relay route")};
  ensureFreshProfileState(&md);
  std::shared_ptr<relaySessionPlan> plan = p_.buildRelaySessionPlan(&md);
  // Runs between building the plan and drawing the specs, so whatever it changes in the plan still
  // shapes the dials.
  if (o_.followRunningSession) o_.followRunningSession(md, plan.get());
  // Used only in the log line, to show what was asked for beside what came up.
  auto requested = p_.relayPathLimitsForInterface(&md, "");
  auto specs = p_.specs().planRelayPathSpecsWithPlan(&md, plan.get());
  return openPlannedPaths(ctx, md, std::move(plan), std::move(specs), sequential, requested);
}

namespace {

// Keeps the plan's order within both groups: tcp A, udp B, backup udp C, udp D becomes B, D, A, C.
std::vector<relayPathSpec> udpFirst(const std::vector<relayPathSpec>& specs) {
  std::vector<relayPathSpec> out;
  for (const auto& s : specs) {
    if (!s.isTCP && !s.backup) out.push_back(s);
  }
  for (const auto& s : specs) {
    if (s.isTCP || s.backup) out.push_back(s);
  }
  return out;
}

std::string entryKind(const relayPath& leg) {
  if (leg.hops.empty()) return "direct";
  if (leg.hops.size() == 1 && leg.hops[0].AddrString() == leg.entry.AddrString()) return "self-edge";
  return "edge";
}

}  // namespace

relayOpenResult legOpener::openPlannedPaths(const runtime::Context& ctx, const InboundContext& md,
                                            std::shared_ptr<relaySessionPlan> plan,
                                            std::vector<relayPathSpec> planned, bool sequential,
                                            std::pair<int, int> requested) const {
  // Known-bad entries are moved after the UDP sorting, so a bad UDP entry comes behind a good TCP
  // one.
  if (sequential) planned = p_.dialing().knownBadLast(udpFirst(planned));
  // Shared and const, because dials may still read the specs after this call has returned.
  auto specs = std::make_shared<const std::vector<relayPathSpec>>(std::move(planned));
  std::map<std::string, std::set<std::string>> byIface;
  for (const auto& s : *specs) byIface[s.iface].insert(entryHost(s.entry));
  // Read only from here on, by every dialing task.
  auto entriesByIface = std::make_shared<const std::map<std::string, std::set<std::string>>>(std::move(byIface));

  auto queue = std::make_shared<relayLegQueue>(std::max<size_t>(specs->size(), 1));
  // Copies ctx and md, so a late dial does not depend on the caller's. It also captures this, so
  // the opener itself must outlive the dials.
  auto dial = [this, ctx, md, specs, entriesByIface](size_t i) {
    const relayPathSpec& spec = (*specs)[i];
    // The hosts planned on this interface except the leg's own: with A and B on eth0, the dial of
    // A avoids B.
    std::set<std::string> avoid = entriesByIface->at(spec.iface);
    avoid.erase(entryHost(spec.entry));
    std::set<std::string> taken;
    // True for an active leg with no other active leg on its interface. With udp and tcp on eth0
    // and udp on wlan0, only the wlan0 leg is sole. Backup legs neither claim a path nor end this.
    bool sole = !spec.backup;
    for (size_t j = 0; j < specs->size(); j++) {
      const relayPathSpec& o = (*specs)[j];
      if (j == i || o.backup) continue;
      bool other = o.iface != spec.iface || o.slot != spec.slot || o.isTCP != spec.isTCP;
      if (other) taken.insert(legPathKey(o.entry, o.hops, o.isTCP));
      if (o.iface == spec.iface && (o.slot != spec.slot || o.isTCP != spec.isTCP)) sole = false;
    }
    // Changing transport is allowed only if the plan does not already hold the other transport, or
    // two legs could end up alike.
    bool flip = !otherTransportPlanned(*specs, spec);
    return p_.dialing().dialRelayPathSpecAllowingAlternateOpt(ctx, md, nullptr, &avoid, &taken, sole, flip, spec);
  };
  if (sequential) {
    runtime::Go([dial, queue, n = specs->size()] {
      for (size_t i = 0; i < n; i++) {
        relayLegDial r = dial(i);
        bool active = r.path && !r.path->backup;
        (void)queue->TrySend(r);  // one slot per planned path: never full
        // The remaining specs are not dialed. A backup leg that comes up does not end the walk.
        if (active) break;
      }
      queue->Close();
    }, {.name = "vrn-open-seq"});
  } else if (specs->empty()) {
    queue->Close();
  } else {
    // fetch_sub returns the value before the subtraction, so of three tasks the one that sees 1 is
    // last. Each sends before it counts down, so the close cannot overtake a result.
    auto left = std::make_shared<std::atomic<size_t>>(specs->size());
    for (size_t i = 0; i < specs->size(); i++) {
      runtime::Go([dial, queue, left, i] {
        relayLegDial r = dial(i);
        (void)queue->TrySend(r);
        if (left->fetch_sub(1) == 1) queue->Close();  // the last dial to report
      }, {.name = "vrn-open-dial"});
    }
  }

  relayOpenResult res;
  res.plan = plan;
  std::shared_ptr<runtime::Timer> timer;
  int hardFailures = 0;
  Socksaddr hardEntry;
  Error hardErr;
  // Until an active leg arrives there is no timer, and the wait ends only with a result or the
  // close.
  for (;;) {
    std::optional<relayLegDial> r;
    bool closed = false;
    if (timer) {
      std::optional<runtime::MonoTime> fired;
      runtime::RecvCase<relayLegDial> got(*queue, r, &closed);
      runtime::RecvCase<runtime::MonoTime> window(timer->C(), fired);
      // 1 is the index of the window case: time is up, and dials still running deliver to the late
      // queue.
      if (runtime::Select({&got, &window}) == 1) break;
    } else {
      r = queue->Recv();
      closed = !r;
    }
    if (closed || !r) break;
    if (!r->path) {
      logLegDialFailed(ctx, r->err, r->spec);
      // Only hard failures of a primary entry speak against the relay; a local interface fault
      // does not. The last one is kept for the abandon call below.
      if (relayEntryIsPrimary(&md, r->spec.entry) && !isLocalIfaceDialError(r->err) && isHardRelayDialError(r->err)) {
        hardFailures++;
        hardEntry = r->spec.entry;
        hardErr = r->err;
      }
      continue;
    }
    // Uses the spec the dial returned, since a fallback may have changed its transport or entry
    // from the planned one.
    bindSlot(plan.get(), r->spec.isTCP, r->spec.iface, r->spec.slot, r->spec.route);
    res.legs.push_back(std::move(*r->path));
    // Backup legs do not open the window: a backup at 40 ms and an active leg at 200 ms end the
    // collecting at 350 ms. In sequential mode the window is zero, as no further leg is dialed
    // after an active one.
    if (!timer && !res.legs.back().backup) {
      timer = runtime::Timer::New(p_.clock(), sequential ? Duration::zero() : kOpenCollectWindow);
    }
  }
  if (timer) timer->Stop();

  if (res.legs.empty()) {
    if (hardFailures > 0) {
      p_.dialing().abandonPrimaryRelayOnHardDial(&md, hardEntry, hardErr);
      res.err = ex::New("relay data plane unreachable");
    } else {
      res.err = ex::New("no vrn relay paths");
    }
    return res;
  }
  // Only backups came up, so every dial has reported. The first takes over as the active leg in
  // slot 0, and the plan's interfaces follow it; backupIface stays as it was when no other
  // interface is bound.
  if (std::all_of(res.legs.begin(), res.legs.end(), [](const relayPath& l) { return l.backup; })) {
    relayPath& first = res.legs.front();
    first.backup = false;
    first.slot = 0;
    if (plan) {
      plan->activeIface = first.iface;
      if (auto other = firstOtherBoundInterface(plan.get(), first.iface); !other.empty()) plan->backupIface = other;
    }
  }
  if (o_.logger) {
    int tcp = 0, udp = 0;
    std::string entries;
    for (const auto& l : res.legs) {
      (l.isTCP ? tcp : udp)++;
      if (!entries.empty()) entries += ", ";
      entries += l.entry.String() + "/" + entryKind(l);
    }
    std::string label = o_.selectionLabel ? o_.selectionLabel(&md) : "relay=" + (md.Node ? md.Node->id() : "");
    // The label call takes a mutable context while md is const, so it gets a copy.
    InboundContext labelled = md;
    o_.logger->InfoContext(ctx, "relay paths opened ", label, " tcp=", tcp, " udp=", udp,
                           " requested_tcp=", requested.first, " requested_udp=", requested.second,
                           " routes=", md.RelayRoute ? md.RelayRoute->routes().size() : 0,
                           " planned(legs/routes)=[", p_.specs().planLegsLabel(&labelled, plan.get(), *specs), "] entries=[",
                           entries, "]");
  }
  // Without a timer the loop ended on a closed, drained queue, so there is nothing to hand over.
  if (timer) res.late = queue;
  return res;
}

}  // namespace velkor::protocol::vrn::client::plan
