/*
 * Keeps one record of working routes per running session and hands a starting session those of the
 * earliest-opened session with an equal identity. sharedRoutesOf builds the identity that both
 * sides compare. All access to the map takes one mutex, and the lookup returns a copy, so a later
 * publish or remove cannot touch what a caller holds.
 */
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
    // The age limit is inclusive: a record exactly 3 s old still counts, one of 3.001 s does not.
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
    // The last hop of the first route that has hops; routes without hops are passed over.
    id.relay = r.hops()[r.hops_size() - 1].ip();
    break;
  }
  if (id.relay.empty() || id.profile.empty()) return std::nullopt;
  id.settings = p->settingsSig;
  // Order counts: eth0 then wlan0 gives "eth0|wlan0", which does not match "wlan0|eth0".
  for (size_t i = 0; i < p->bindInterfaces.size(); i++) id.ifaces += (i ? "|" : "") + p->bindInterfaces[i];
  return id;
}

}  // namespace velkor::protocol::vrn::client
