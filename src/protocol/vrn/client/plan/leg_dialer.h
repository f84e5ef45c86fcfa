// The planner's dialing part: one leg's dial on its interface, the
// alternates, the transport fallback, demoted legs and the entry memory as
// dials read it.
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

// A const view on the planner: the methods change no member here, but they do act on what they are
// handed or reach through the options, such as the plan, the cooldowns and the coordinator.
class legDialer {
 public:
  // Keeps references, so the planner must outlive this object.
  explicit legDialer(const relayPlanner& planner);

  // Dialing (leg_dial.cpp).
  Result<relayPath> dialRelayPathSpec(const runtime::Context& ctx, const InboundContext& md,
                                      const relayPathSpec& spec) const;
  // An empty name yields 0, meaning no binding; an interface that is missing or not running is an
  // error.
  Result<int> resolveBindInterfaceIndex(const runtime::Context& ctx, std::string_view iface) const;
  bool interfaceReadyForBind(const runtime::Context& ctx, std::string_view iface) const;
  // Call the returned function when the dials are done. The context outlives the caller's
  // cancellation but has its own time limit.
  std::pair<runtime::Context, runtime::CancelFunc> relayDialContext(const runtime::Context* ctx) const;

  // Alternates, fallback and demoted legs (leg_dial_alternates.cpp).
  bool relayTransportFallbackEnabled(const InboundContext& md) const;
  // A null carrier is allowed; it is passed on to the failure hook.
  Result<relayPath> dialNoting(const runtime::Context& ctx, const InboundContext& md, entryCooldowns* carrier,
                               bool allowFallback, const relayPathSpec& spec) const;
  // Without a path the result holds the error and the spec chosen first, or the original one if
  // nothing was dialed.
  relayDialResult dialRelayPathSpecAllowingAlternateOpt(const runtime::Context& ctx, const InboundContext& md,
                                                        entryCooldowns* carrier,
                                                        const std::set<std::string>* avoidEntries,
                                                        const std::set<std::string>* avoidKeys, bool retryWithoutKeys,
                                                        bool allowFallback, const relayPathSpec& spec) const;
  // Empty when the context has no relay route or no candidate passes.
  std::optional<relayPathSpec> alternateSpecAvoiding(const InboundContext* md, const std::set<std::string>* avoidEntries,
                                                     const std::set<std::string>* avoidKeys, entryCooldowns* carrier,
                                                     const relayPathSpec& spec) const;
  RouteRef pickAlternateRelayRouteForIface(std::string_view iface, const RouteList& routes, std::string_view current,
                                           const std::set<std::string>& avoided) const;
  bool legDemoted(const relayPath& leg) const;
  // Takes the specs by value and returns the changed copy; the plan's slot bindings are changed in
  // place.
  std::pair<std::vector<relayPathSpec>, std::set<uint64_t>> aimDemotedLegs(const InboundContext* md,
                                                                           relaySessionPlan* plan,
                                                                           const std::vector<relayPath>& legs,
                                                                           std::vector<relayPathSpec> specs) const;
  // A null plan is ignored.
  void bindLegRoutes(const InboundContext* md, relaySessionPlan* plan, const std::vector<relayPath>& legs) const;
  // True means the relay was reported to the coordinator, not merely that the error was hard.
  bool abandonPrimaryRelayOnHardDial(const InboundContext* md, const Socksaddr& entry, const Error& err) const;

  // Entry memory as the planner reads it (entry_memory.cpp has the records).
  bool entrySkipped(entryCooldowns* carrier, std::string_view iface, bool isTCP, const Socksaddr& entry) const;
  // The entry is given as text, with port 0 assumed if it names none.
  bool entryFailedOn(std::string_view iface, std::string_view entry, bool isTCP, MonoTime now) const;
  std::vector<relayPathSpec> knownBadLast(const std::vector<relayPathSpec>& specs) const;

 private:
  // Used for the pool, the clock and logging.
  const relayPlanner& p_;
  const relayPlanner::Options& o_;
};

}  // namespace velkor::protocol::vrn::client::plan
