/*
 * Stores session callbacks under a key and a session id, in one registry for route keys and one
 * for profile ids. Registering fills both when a profile id is given, so unregistering must pass
 * the same key and profile id or an entry stays behind. Notifications run on copies taken under
 * the registry's lock.
 */
#include "coordinator/relays/sessions.h"

#include "data/records.h"

namespace velkor::coordinator {

void RelaySessionRegistry::add(const std::string& key, const common::uuid::UUID& id,
                               adapter::RelayRouteCallback cb) {
  std::lock_guard lock(mu_);
  // Registering the same id under the same key again replaces its callback.
  sessions_[key][id] = std::move(cb);
}

void RelaySessionRegistry::remove(const std::string& key, const common::uuid::UUID& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  it->second.erase(id);
  // Without this, keys of ended sessions would pile up in the map.
  if (it->second.empty()) sessions_.erase(it);
}

std::vector<adapter::RelayRouteCallback> RelaySessionRegistry::callbacks(const std::string& key) {
  std::vector<adapter::RelayRouteCallback> out;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return out;
  out.reserve(it->second.size());
  // Copies let the caller run callbacks after the lock is gone, so a callback may itself register
  // or unregister. The price is that a session removed just after the copy can still be called
  // once.
  for (const auto& [id, cb] : it->second) out.push_back(cb);
  return out;
}

std::vector<std::string> RelaySessionRegistry::keys() {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [k, inner] : sessions_)
    if (!inner.empty()) out.push_back(k);
  return out;
}

bool RelaySessionRegistry::has(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  return it != sessions_.end() && !it->second.empty();
}

void RelaySessions::RegisterRelayRouteSession(const std::string& key, const std::string& profile_id,
                                              const common::uuid::UUID& id, adapter::RelayRouteCallback cb) {
  if (key.empty() || id.IsZero() || !cb) return;
  // Copied here because the next line moves cb away.
  route_sessions_.add(key, id, cb);
  if (!profile_id.empty()) profile_sessions_.add(profile_id, id, std::move(cb));
}

void RelaySessions::UnregisterRelayRouteSession(const std::string& key, const std::string& profile_id,
                                                const common::uuid::UUID& id) {
  if (key.empty() || id.IsZero()) return;
  route_sessions_.remove(key, id);
  if (!profile_id.empty()) profile_sessions_.remove(profile_id, id);
}

void RelaySessions::notifyRelayRouteUpdated(const std::string& key, RoutePtr route) {
  if (!route) return;
  if (update_route_) {
    update_route_(key, route);
    // A route tagged r under key r-ipv4-udp reaches the observer twice, once under each name, but
    // sessions only through the key.
    if (!route->tag().empty() && route->tag() != key) update_route_(route->tag(), route);
  }
  for (const auto& cb : route_sessions_.callbacks(key)) cb(route);
}

void RelaySessions::notifyRelayProfileUpdated(const std::string& profile_id) {
  if (profile_id.empty()) return;
  // The null route marks a profile change; notifyRelayRouteUpdated drops null routes, so callbacks
  // can tell the two apart.
  for (const auto& cb : profile_sessions_.callbacks(profile_id)) cb(nullptr);
}

}  // namespace velkor::coordinator
