/*
 * Adapts the route observer's probe round and pools to the types the location monitors use. Both
 * factories hold a weak reference, so they do not themselves keep the observer alive, and targets
 * are copied field by field in each direction.
 */
#include "coordinator/views/observerprobe.h"

namespace velkor::coordinator::views {

namespace {

observer::RouteProbeTarget TargetOf(const ProbeTarget& t) {
  observer::RouteProbeTarget o;
  o.alt = t.alt;
  o.pathKey = t.pathKey;
  o.route = t.route;
  o.slot = t.slot;
  o.network = t.network;
  o.iface = t.iface;
  o.lane = t.lane;
  return o;
}

ProbeTarget ViewTargetOf(const observer::RouteProbeTarget& o) {
  ProbeTarget t;
  t.alt = o.alt;
  t.pathKey = o.pathKey;
  t.route = o.route;
  t.slot = o.slot;
  t.network = o.network;
  t.iface = o.iface;
  t.lane = o.lane;
  return t;
}

}  // namespace

ProbeRoundFunc ObserverProbeRounds(std::weak_ptr<observer::RouteObserver> weak) {
  return [weak](ProbePool* pool, const std::string& label, const std::vector<ProbeTarget>& targets,
                runtime::Duration deadline, int pings, int parallel, runtime::Duration soft_wait, LateHandler late) {
    ProbeRoundResult out;
    auto obs = weak.lock();
    // The cast gives null for a foreign pool type, and the pool inside can be null too; both end
    // the round before a probe is sent.
    auto* own = dynamic_cast<ObserverPool*>(pool);
    if (!obs || own == nullptr || !own->pool) return out;
    std::vector<observer::RouteProbeTarget> list;
    for (const auto& t : targets) list.push_back(TargetOf(t));
    observer::LateCallback cb;
    if (late) cb = [late = std::move(late)](std::vector<charts::ProbedRouteSlot> slots) { late(std::move(slots)); };
    auto res = obs->probeRound(own->pool, label, std::move(list), deadline, pings, parallel, soft_wait, std::move(cb));
    out.done = std::move(res.done);
    for (const auto& t : res.pending) out.late.push_back(ViewTargetOf(t));
    return out;
  };
}

std::function<std::unique_ptr<ProbePool>()> ObserverPools(std::weak_ptr<observer::RouteObserver> weak) {
  return [weak]() -> std::unique_ptr<ProbePool> {
    // The observer is looked up at each call, not when the function is made, so a null result
    // means it has gone.
    auto obs = weak.lock();
    if (!obs) return nullptr;
    auto p = std::make_unique<ObserverPool>();
    p->pool = obs->NewPool();
    return p;
  };
}

}  // namespace velkor::coordinator::views
