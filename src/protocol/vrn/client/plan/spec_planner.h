// The planner's path part: the planned paths of a session, their spread
// over distinct routes, and the standby legs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/vrn/client/plan/plan.h"

namespace velkor::protocol::vrn::client::plan {

class specPlanner {
 public:
  explicit specPlanner(const relayPlanner& planner);

  // Planned paths (spec_plan.cpp).
  std::vector<relayPathSpec> planRelayPathSpecsWithPlan(InboundContext* md, relaySessionPlan* plan) const;
  std::vector<relayPathSpec> planPreventDisconnectSpecs(InboundContext* md, relaySessionPlan* plan) const;
  std::vector<relayPathSpec> legOnEveryIface(const InboundContext* md, relaySessionPlan* plan,
                                             std::vector<relayPathSpec> specs, const std::vector<std::string>& ifaces,
                                             const RouteList& pool, uint16_t port) const;
  std::string planLegsLabel(InboundContext* md, relaySessionPlan* plan, const std::vector<relayPathSpec>& specs) const;

  // Standby legs (standby.cpp). own: entries the standby must not share;
  // other: entries of the other interfaces' legs, shared only on a known
  // good path; hopLimit 0: none.
  bool standbyGoodOn(std::string_view iface, const RouteRef& route, bool isTCP) const;
  bool standbyAllowed(std::string_view iface, const RouteRef& route, bool isTCP, const std::set<std::string>& own,
                      const std::set<std::string>& other, int hopLimit, MonoTime now) const;
  RouteRef pickStandbyRoute(std::string_view iface, const RouteList& routes, bool isTCP,
                            const std::set<std::string>& own, const std::set<std::string>& other, int hopLimit,
                            MonoTime now) const;
  // The route bound to the slot while still allowed, else a new pick, bound.
  RouteRef keptStandbyRoute(relaySessionPlan* plan, bool isTCP, std::string_view iface, int slot,
                            const RouteList& routes, const std::set<std::string>& own,
                            const std::set<std::string>& other, int hopLimit, MonoTime now) const;
  // One standby per interface with active planned paths, for a profile with
  // both multipath and prevent-disconnect.
  std::vector<relayPathSpec> appendMultipathStandbys(const InboundContext* md, relaySessionPlan* plan,
                                                     std::vector<relayPathSpec> specs, const RouteList& pool,
                                                     const std::vector<std::string>& ifaces, uint16_t port) const;

  // Spreading over the session's paths (spread.cpp).
  pathRank specRank(const relayPathSpec& spec) const;
  int bestTwoHopSpec(const std::vector<relayPathSpec>& specs) const;
  std::vector<relayPathSpec> spreadPaths(const InboundContext* md, relaySessionPlan* plan,
                                         const std::vector<relayPathSpec>& specs,
                                         const std::vector<bool>& settled) const;

 private:
  std::map<int, RouteRef> movePaths(const InboundContext* md, const std::vector<relayPathSpec>& specs,
                                    const std::vector<int>& losers, const std::function<std::string(int, const RouteRef&)>& keyOf,
                                    std::set<std::string>& claimed, std::map<std::string, std::set<std::string>>& claimedOn,
                                    std::map<std::string, int>& kept) const;

 private:
  const relayPlanner& p_;
  const relayPlanner::Options& o_;
};

}  // namespace velkor::protocol::vrn::client::plan
