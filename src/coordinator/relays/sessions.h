// The registry of running relay sessions: each registers under its relay
// route key (and its profile), and republished routes and profile changes
// reach the sessions registered under them.
//
// Locks: each registry's lock is a leaf lock; no callback runs under it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator/relay_selector.h"
#include "common/uuid/uuid.h"
#include "data/fwd.h"

namespace velkor::coordinator {

// Callbacks by a key (relay route key or profile id) and session id. Lookup
// and insertion are one step under the lock, so a registration never lands
// in an inner map that an unregistration is removing.
class RelaySessionRegistry {
 public:
  void add(const std::string& key, const common::uuid::UUID& id, adapter::RelayRouteCallback cb);
  void remove(const std::string& key, const common::uuid::UUID& id);
  std::vector<adapter::RelayRouteCallback> callbacks(const std::string& key);
  // The keys with at least one callback.
  std::vector<std::string> keys();
  bool has(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::map<common::uuid::UUID, adapter::RelayRouteCallback>, std::less<>> sessions_;
};

// The sessions by relay route key and by profile.
class RelaySessions {
 public:
  using RoutePtr = std::shared_ptr<const data::RelayRoute>;
  // The route observer's copy of a route (may be empty).
  using UpdateRoute = std::function<void(std::string_view key, RoutePtr route)>;
  explicit RelaySessions(UpdateRoute update_route) : update_route_(std::move(update_route)) {}

  void RegisterRelayRouteSession(const std::string& key, const std::string& profile_id,
                                 const common::uuid::UUID& id, adapter::RelayRouteCallback cb);
  void UnregisterRelayRouteSession(const std::string& key, const std::string& profile_id,
                                   const common::uuid::UUID& id);
  // Hands the route to the route observer under the key (and its own tag),
  // then to the sessions of the key; a null route reaches no one.
  void notifyRelayRouteUpdated(const std::string& key, RoutePtr route);
  // Tells the profile's sessions their plan may have changed (no route).
  void notifyRelayProfileUpdated(const std::string& profile_id);
  RelaySessionRegistry& ProfileSessions() { return profile_sessions_; }
  RelaySessionRegistry& RouteSessions() { return route_sessions_; }

 private:
  const UpdateRoute update_route_;
  RelaySessionRegistry route_sessions_;
  RelaySessionRegistry profile_sessions_;
};

}  // namespace velkor::coordinator
