#include "protocol/vrn/client/shared_routes.h"

#include <algorithm>
#include <shared_mutex>

#include "data/records.h"
#include "protocol/vrn/client/relay_session.h"

namespace velkor::protocol::vrn::client {

void runningSessions::publish(const void* session, sharedRoutes record) {
  std::lock_guard lock(mu_);
  m_[session] = std::move(record);
}

void runningSessions::remove(const void* session) {
  std::lock_guard lock(mu_);
  m_.erase(session);
}

bool runningSessions::has(const void* session) {
  std::lock_guard lock(mu_);
  return m_.contains(session);
}

sharedRouteMap runningSessions::oldest(runtime::MonoTime now, const sharedIdentity& id) {
  std::lock_guard lock(mu_);
  const sharedRoutes* best = nullptr;
  for (const auto& [s, r] : m_) {
    if (!(r.id == id) || now - r.at > kSharedRoutesFresh) continue;
    if (best == nullptr || r.since < best->since) best = &r;
  }
  return best == nullptr ? sharedRouteMap{} : best->routes;
}

std::optional<sharedIdentity> sharedRoutesOf(const InboundContext* md, plan::relaySessionPlan* p) {
  if (md == nullptr || !md->ProfileState || !md->RelayRoute || p == nullptr || p->failover) return std::nullopt;
  sharedIdentity id;
  id.profile = md->ProfileState->profileid();
  for (const auto& r : md->RelayRoute->routes()) {
    if (r.hops_size() == 0) continue;
    id.relay = r.hops()[r.hops_size() - 1].ip();
    break;
  }
  if (id.relay.empty() || id.profile.empty()) return std::nullopt;
  id.settings = p->settingsSig;
  for (size_t i = 0; i < p->bindInterfaces.size(); i++) id.ifaces += (i ? "|" : "") + p->bindInterfaces[i];
  return id;
}

runningSessions& Multipath::running() {
  std::lock_guard lock(dialMu_);
  if (!running_) running_ = std::make_shared<runningSessions>();
  return *running_;
}

void Multipath::followRunningSession(const InboundContext& md, plan::relaySessionPlan* p) {
  auto id = sharedRoutesOf(&md, p);
  if (!id) return;
  sharedRouteMap routes = running().oldest(clock_.Now(), *id);
  if (routes.empty()) return;
  std::vector<std::pair<plan::relaySlotKey, std::string>> keys(routes.begin(), routes.end());
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    if (a.first.iface != b.first.iface) return a.first.iface < b.first.iface;
    if (a.first.isTCP != b.first.isTCP) return !a.first.isTCP;
    return a.first.slot < b.first.slot;
  });
  auto planner = pipePlanner();
  const plan::RouteList pool = planner->expandRelayRoutePool(&md);
  int followed = 0;
  for (const auto& [k, key] : keys) {
    if (k.slot != plan::kStandbySlot) {
      const auto& counts = k.isTCP ? p->perIfaceTCP : p->perIfaceUDP;
      auto c = counts.find(k.iface);
      if (k.slot >= (c == counts.end() ? 0 : c->second)) continue;
    }
    plan::RouteList usable = planner->routesOnIface(&md, k.iface, pool);
    bool found = std::any_of(usable.begin(), usable.end(),
                             [&](const plan::RouteRef& r) { return plan::nodeRoutePathKey(r) == key; });
    if (!found) continue;
    plan::follow(p, k.isTCP, k.iface, k.slot, key);
    followed++;
  }
  if (followed > 0 && logger_) {
    logger_->DebugContext(ctx_, "relay new connection starts on a running one's routes legs=", followed);
  }
}

}  // namespace velkor::protocol::vrn::client
