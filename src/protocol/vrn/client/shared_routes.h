// Shared routes between running sessions: every running session of a tunnel
// outbound publishes the routes of its working legs once a second; a new
// session with the same identity (profile, relay, plan settings, bound
// interfaces) adopts the oldest one's routes slot by slot.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/vrn/client/plan/plan.h"
#include "runtime/clock.h"

namespace velkor::protocol::vrn::client {

inline constexpr runtime::Duration kSharedRoutesFresh = std::chrono::seconds(3);

using sharedRouteMap = std::map<plan::relaySlotKey, std::string>;

struct sharedIdentity {
  std::string profile, relay, settings, ifaces;
  bool operator==(const sharedIdentity&) const = default;
};

struct sharedRoutes {
  sharedIdentity id;
  runtime::MonoTime since{};
  runtime::MonoTime at{};
  sharedRouteMap routes;
};

// Keyed by the session's address; records are replaced whole, never changed.
class runningSessions {
 public:
  void publish(const void* session, sharedRoutes record);
  void remove(const void* session);
  // The routes of the earliest-opened record with this identity published at
  // most 3 s before now; empty when none.
  sharedRouteMap oldest(runtime::MonoTime now, const sharedIdentity& id);
  bool has(const void* session);

 private:
  std::mutex mu_;
  std::map<const void*, sharedRoutes> m_;  // guarded by mu_
};

// A session's identity, or none: no profile state or relay route, no plan or
// a failover plan, no relay address, an empty profile id.
std::optional<sharedIdentity> sharedRoutesOf(const adapter::InboundContext* metadata, plan::relaySessionPlan* plan);

}  // namespace velkor::protocol::vrn::client
