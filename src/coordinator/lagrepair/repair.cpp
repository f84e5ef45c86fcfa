/*
 * Decides whether the confirmed lagging path of a route should be replaced and carries the
 * replacement out. shouldReplaceRoute stores the confirmed leg and reason in the route's activity
 * and tryReplaceSingleRoute reads them back, so the second call belongs after a true answer from
 * the first. A successful replacement demotes the old path at once and leaves the re-planning to a
 * timer. Activity fields are guarded by the activity's own Mutex, while the pending timers and the
 * closed flag sit in a shared state with its own lock, so that a late callback can find the repair
 * gone and stop.
 */
#include "coordinator/lagrepair/repair.h"

#include "coordinator/observer/round.h"
#include "coordinator/optimize/paths.h"
#include "data/records.h"

namespace velkor::coordinator::lagrepair {

namespace {

std::string HistoryKeyOf(const std::string& iface, const std::string& path_key) {
  return iface.empty() ? path_key : iface + "|" + path_key;
}

}  // namespace

std::string lagLegKey(const LagLeg& leg) { return observer::legKey(leg.iface, leg.network, leg.pathKey); }

// hooks_ is declared before clock_, so it is filled by the time clock_ reads it. Just a reference
// to the clock is kept, so an injected clock has to outlive the repair.
LagRepair::LagRepair(RepairHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

LagRepair::~LagRepair() { Close(); }

void LagRepair::Attach(std::weak_ptr<observer::RouteObserver> observer) { observer_ = std::move(observer); }

void LagRepair::Run(const char* name, std::function<void()> fn) {
  if (hooks_.spawn) {
    hooks_.spawn(name, std::move(fn));
  } else {
    fn();
  }
}

LagVerdict LagRepair::laggingLegOf(RouteActivity* a, MonoTime now) {
  auto o = observer_.lock();
  if (!o || !a) return {};
  return laggingLeg(a, now, hooks_.internet_allowance, &o->Quality());
}

// True when the lag is confirmed and the route is past its cooldown. lagConfirmedOn is told about
// lagging and healthy ticks alike, because the running confirmation is kept in the activity
// between ticks.
bool LagRepair::shouldReplaceRoute(const std::string& key, MonoTime now) {
  auto o = observer_.lock();
  if (!o) return false;
  auto a = o->Routes().Activity(key);
  if (!a) return false;
  if (!o->hasFlowingTraffic(key)) {
    // Without flowing traffic a not-lagging report is filed, so a confirmation that was under way
    // starts over.
    lagConfirmedOn(*a, "", false, "", now);
    return false;
  }
  MonoTime last;
  bool user_side;
  {
    std::shared_lock lock(a->Mutex);
    last = a->LastRouteSwapAt;
    user_side = a->UserSideLag;
  }
  LagVerdict v = laggingLegOf(a.get(), now);
  if (!lagConfirmedOn(*a, lagLegKey(v.leg), v.lagging, v.reason, now)) return false;
  // An empty time means no swap so far. The bound is inclusive: a swap at 100 s allows the next
  // one at 400 s.
  if (last == MonoTime{} || now - last >= kSwapCooldown) {
    std::unique_lock lock(a->Mutex);
    // Hands the leg and the reason to tryReplaceSingleRoute. During the cooldown the earlier
    // values stay in place.
    a->LastLagReason = v.reason;
    a->lagLeg = v.leg;
    return true;
  }
  logLagFixSkip(key, "", "", "cooldown", v.reason, user_side);
  return false;
}

// Pools the fetched candidates with the published route's own paths and lets provenReplacement
// choose by the observer's qualities. Null stands for a missing observer, an unwatched route and
// no qualifying path alike.
RoutePtr LagRepair::provenReplacementFor(const std::string& key, MonoTime now, const ReplacementAsk& ask) {
  auto o = observer_.lock();
  if (!o) return nullptr;
  auto a = o->Routes().Activity(key);
  auto route = o->Routes().Route(key);
  if (!a || !o->Routes().Watched(key)) return nullptr;
  std::vector<RoutePtr> candidates;
  {
    std::shared_lock lock(a->Mutex);
    candidates = a->CandidateRoutes;
  }
  if (route) {
    // Points at one path but shares ownership of the whole route, so the entry stays valid even if
    // another route is published meanwhile.
    for (int i = 0; i < route->routes_size(); i++) candidates.push_back(RoutePtr(route, &route->routes(i)));
  }
  std::set<std::string> in_use = hooks_.live_paths_in_use ? hooks_.live_paths_in_use(key) : std::set<std::string>{};
  return provenReplacement(candidates, in_use, o->Quality(), now, ask);
}

bool LagRepair::routeInTable(const std::string& key, const std::string& path_key) {
  auto o = observer_.lock();
  if (!o || !o->Routes().Watched(key)) return false;
  auto route = o->Routes().Route(key);
  if (!route) return false;
  for (const auto& p : route->routes()) {
    if (nodeRoutePathKey(&p) == path_key) return true;
  }
  return false;
}

// Copies what it needs out of the activity first, so that the hooks and the observer are called
// without its Mutex held.
void LagRepair::tryReplaceSingleRoute(const std::string& key) {
  auto o = observer_.lock();
  if (!o) return;
  auto a = o->Routes().Activity(key);
  if (!a) return;
  MonoTime now = clock_.Now();
  LagLeg leg;
  std::vector<observer::ProbeHistorySample> history;
  bool user_side;
  std::string reason;
  {
    std::shared_lock lock(a->Mutex);
    leg = a->lagLeg;
    if (auto it = a->PathProbeHistory.find(HistoryKeyOf(leg.iface, leg.pathKey)); it != a->PathProbeHistory.end()) {
      history.assign(it->second.begin(), it->second.end());
    }
    user_side = a->UserSideLag;
    reason = a->LastLagReason;
  }
  observer::GlobalLatencySnapshot before = observer::snapshotFromProbeHistory(history);
  if (leg.pathKey.empty()) return;
  RoutePtr next = provenReplacementFor(key, now, {leg.iface, leg.network, leg.pathKey, leg.recentMin, leg.severe});
  if (!next) {
    logLagFixSkip(key, leg.pathKey, "", "no_proven_candidate", reason, user_side);
    if (o->shouldFetchCandidates(key)) {
      // Held weakly, so a queued fetch does not keep the observer alive.
      std::weak_ptr<observer::RouteObserver> weak = o;
      Run("route-fetch", [weak, key] {
        if (auto self = weak.lock()) self->fetchRouteCandidates(key);
      });
    }
    return;
  }
  std::string next_key = nodeRoutePathKey(next.get());
  // A path that is already in the table needs no patch; moving the legs onto it is enough.
  if (!routeInTable(key, next_key)) {
    auto patched = hooks_.replace_route_path ? hooks_.replace_route_path(key, leg.pathKey, next)
                                             : std::map<std::string, observer::RelayRoutePtr>{};
    if (patched.empty()) {
      // An empty result means the table did not change. Returning here leaves the swap time and
      // the confirmation untouched, so the next tick can try again without a cooldown.
      logLagFixSkip(key, leg.pathKey, next_key, "apply_noop", reason, user_side);
      return;
    }
  }
  logLagFixSwap(key, 0, leg.pathKey, next_key, reason, before, user_side);
  if (hooks_.judge_lag_swap) hooks_.judge_lag_swap(key, next_key, before);
  moveLegsOff(key, next_key, now, leg);
  std::unique_lock lock(a->Mutex);
  // Starts the cooldown and makes any further lag earn a full confirmation again.
  a->LastRouteSwapAt = now;
  a->LagSince = {};
  a->LagKey.clear();
}

// The demotion is recorded before the timer is set, so it stands when the re-plans run. After
// Close it is still recorded; just the timer is refused.
void LagRepair::moveLegsOff(const std::string& key, const std::string& new_path_key, MonoTime now,
                            const LagLeg& leg) {
  demoted_.demote(leg.iface, leg.network, leg.pathKey, new_path_key, now);
  std::vector<std::string> profiles =
      hooks_.profile_ids_for_route_tag ? hooks_.profile_ids_for_route_tag(key) : std::vector<std::string>{};
  // Held until the insert below. A timer firing on another thread waits for this lock before it
  // reads *id, so it sees the assigned id and erases an entry that is already there. Close cannot
  // slip in between the closed check and the insert either.
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  // Shared because the callback needs its own id, which Schedule returns after the callback has
  // been built.
  auto id = std::make_shared<runtime::TimerId>(0);
  std::weak_ptr<State> weak_state = state_;
  std::weak_ptr<observer::RouteObserver> weak_observer = observer_;
  // The timer only hands the re-plans to a task; replan may take locks.
  auto fire = [weak_state, weak_observer, id, profiles, iface = leg.iface, replan = hooks_.replan_profile_on,
               spawn = hooks_.spawn] {
    auto st = weak_state.lock();
    if (!st) return;
    {
      std::lock_guard lock(st->mu);
      st->timers.erase(*id);
      if (st->closed) return;
    }
    if (!weak_observer.lock() || !replan) return;
    // Runs with the state lock released, one call per profile, limited to the lagging leg's
    // interface.
    auto run = [replan, profiles, iface] {
      for (const auto& p : profiles) replan(p, {iface});
    };
    if (spawn) {
      spawn("lag-move-legs", run);
    } else {
      run();
    }
  };
  *id = clock_.Schedule(clock_.Now() + kMoveDelay, std::move(fire));
  state_->timers.insert(*id);
}

void LagRepair::logLagFixSwap(const std::string& key, int slot, const std::string& from, const std::string& to,
                              const std::string& reason, const observer::GlobalLatencySnapshot& before,
                              bool user_side) {
  if (!hooks_.logger) return;
  hooks_.logger->Info(Printf("lag-fix swap route=%s slot=%d %s -> %s reason=%s before=%.0fms loss=%.1f%% score=%d "
                             "user-side=%s",
                             key.c_str(), slot, from.c_str(), to.c_str(), reason.c_str(),
                             static_cast<double>(before.AvgLatency), static_cast<double>(before.PacketLoss),
                             before.Score, user_side ? "true" : "false"));
}

// A route gets one line per 15 s whatever the code, so a cooldown skip can hide a different one
// that follows it. A dropped line does not move the time stamp. When the observer or the activity
// is gone, no limit applies.
void LagRepair::logLagFixSkip(const std::string& key, const std::string& from, const std::string& to,
                              const std::string& code, const std::string& detail, bool user_side) {
  auto o = observer_.lock();
  if (o) {
    if (auto a = o->Routes().Activity(key)) {
      MonoTime now = clock_.Now();
      std::unique_lock lock(a->Mutex);
      if (a->LastLagFixSkipAt != MonoTime{} && now - a->LastLagFixSkipAt < kSkipEvery) return;
      a->LastLagFixSkipAt = now;
    }
  }
  if (!hooks_.logger) return;
  std::string reason = detail.empty() ? code : code + ":" + detail;
  observer::GlobalLatencySnapshot net = o ? o->Lag().GlobalSnapshot() : observer::GlobalLatencySnapshot{};
  hooks_.logger->Debug(Printf("lag-fix skipped route=%s %s -> %s reason=%s user-side=%s internet=%.0fms loss=%.1f%%",
                              key.c_str(), from.c_str(), to.c_str(), reason.c_str(), user_side ? "true" : "false",
                              static_cast<double>(net.AvgLatency), static_cast<double>(net.PacketLoss)));
}

bool LagRepair::PathDemoted(std::string_view iface, std::string_view path_key, std::string_view network) {
  return demoted_.demoted(iface, network, path_key, clock_.Now()).second;
}

// Also empty when the path is demoted without a target, a case in which PathDemoted still answers
// true.
std::optional<std::string> LagRepair::PathMoveTarget(std::string_view iface, std::string_view path_key,
                                                     std::string_view network) {
  auto [target, on] = demoted_.demoted(iface, network, path_key, clock_.Now());
  if (!on || target.empty()) return std::nullopt;
  return target;
}

size_t LagRepair::PendingMoves() {
  std::lock_guard lock(state_->mu);
  return state_->timers.size();
}

// Cancels after releasing the lock, so a callback already waiting for it can go on, see closed and
// stop. A second call finds no timers left, which lets the destructor repeat it.
void LagRepair::Close() {
  std::set<runtime::TimerId> timers;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    timers.swap(state_->timers);
  }
  for (auto id : timers) clock_.Cancel(id);
}

}  // namespace velkor::coordinator::lagrepair
