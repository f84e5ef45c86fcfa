// The relay refresh of a live session: re-plans and re-dials its legs
// without interrupting the game. It keeps every leg it can, lets the
// reconciliation dial what is missing, and keeps legs it replaced until
// verifySwap has seen which side carries traffic. mu_ serialises refreshes
// and verdicts; no path lock is held while dialing, and the repair lock is
// not taken: the repair's promotions re-check the list they change.
//
// The verdict and the sorting of the legs a refresh leaves over are plain
// functions of the legs and their stamps (below).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator.h"
#include "data/fwd.h"
#include "protocol/vrn/client/leg_health.h"
#include "protocol/vrn/client/leg_stamps.h"
#include "protocol/vrn/client/repair_actions.h"

namespace velkor::protocol::vrn::client {

class vrnRelayConn;
using adapter::Ref;

inline constexpr Duration kSwapRollbackCooldown = std::chrono::seconds(8);

// The legs a verdict closes when blacked-out old legs came back: per interface
// and transport as many new legs as legs returned, in order, then every old
// leg that did not return.
std::vector<relayPath> replacementsOf(const std::vector<relayPath>& returned, const std::vector<relayPath>& newLegs,
                                      const std::vector<relayPath>& oldLegs);

// A swap's verdict once either side answered or the waits ran out: roll
// back when only the old legs answered, else close the old legs, or for
// blacked-out legs that came back as many new legs; the actions (events,
// marks, cool-downs, lines) go with it.
struct swapVerdict {
  bool rolledBack = false;
  std::vector<relayPath> remove;
  // "route-swapped" once the removal is done: new legs answered and the old
  // ones were blackholed.
  bool offBlackhole = false;
  std::vector<repairAction> actions;
};
swapVerdict judgeSwap(const std::vector<relayPath>& newLegs, const std::vector<relayPath>& oldLegs, legStamps st,
                      MonoTime since);

// The legs a refresh left over, sorted: closed (off the plan, backups, not
// live, or free to change), kept under verification (a new leg on their
// interface, or new legs while they do not deliver), or kept (the leg
// change gate refuses).
struct leftoverLegs {
  std::vector<relayPath> verify, keep, closing;
};
leftoverLegs sortLeftovers(const std::vector<relayPath>& leftovers, const std::vector<relayPath>& newLegs,
                           const legStamps& st, MonoTime now, const std::function<bool(std::string_view)>& planned,
                           const std::function<bool(const relayPath&)>& mayChange);

// An active leg that is not blackholed.
bool hasUsableLeg(const std::vector<relayPath>& legs, const legStamps& st);
// Interface, transport and route key of each active leg delivering now.
std::set<std::string> workingLegTransports(const std::vector<relayPath>& legs, const legStamps& st, MonoTime now);

class sessionRefresh {
 public:
  explicit sessionRefresh(vrnRelayConn& session) : s_(session) {}

  // Under mu_, without a path lock held while dialing. Legs it replaced stay
  // until verifySwap's verdict, 6, 12, 18 or 24 s after since.
  void refreshRelay(Ref<data::RelayRoute> route);
  void verifySwap(std::vector<relayPath> newLegs, std::vector<relayPath> oldLegs, MonoTime since);
  // Legs moved to other hops that are TCP or deliver keep their old hops;
  // how many were held.
  int holdHopChanges(const std::map<uint64_t, std::vector<Socksaddr>>& previous, MonoTime now);
  // A silent leg may always change; a delivering one when the gate allows.
  bool mayChangeLeg(MonoTime now, const relayPath& leg);

  // The next refresh rebuilds the plan (the repair's moves off a blackhole).
  std::atomic<bool> freshPlan{false};
  // At most one change of a delivering leg per 30 s, per interface per 60 s.
  legChangeGate legGate;

 private:
  void rebuildPlanIfStale(plan::relayPlanner& pl, InboundContext& md, bool& settingsChanged);
  // A route change that keeps the legs: hops re-pointed, nothing dialed.
  // False when the legs no longer match and the refresh must reconcile.
  bool updateHopsOnly(plan::relayPlanner& pl, InboundContext& md,
                      const std::map<uint64_t, std::vector<Socksaddr>>& hopsBefore);
  void reconcileLegs(plan::relayPlanner& pl, InboundContext& md, const runtime::Context& dialCtx,
                     const std::map<uint64_t, std::vector<Socksaddr>>& hopsBefore);
  // The mode word of the current paths.
  std::string_view modeWord() const;

  vrnRelayConn& s_;
  std::mutex mu_;  // refreshMu
};

}  // namespace velkor::protocol::vrn::client
