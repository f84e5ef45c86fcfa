// The planner's opening part: a session's legs dialed, collected and
// reported, and the interface facts the replanning reads.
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

class legOpener {
 public:
  explicit legOpener(const relayPlanner& planner);

  // Opening a session's legs (open_paths.cpp). The planner must outlive the
  // dials an open leaves in flight (they deliver through the late queue).
  relayOpenResult openRelayPaths(const runtime::Context& ctx, InboundContext& md, bool sequential) const;
  // Steps after planning: order, dial, collect, report.
  relayOpenResult openPlannedPaths(const runtime::Context& ctx, const InboundContext& md,
                                   std::shared_ptr<relaySessionPlan> plan, std::vector<relayPathSpec> specs,
                                   bool sequential, std::pair<int, int> requested) const;
  std::vector<std::string> relayBindInterfaces(InboundContext* md) const;
  void ensureFreshProfileState(InboundContext* md) const;
  std::map<std::string, uint64_t> ifaceReplanGenerations(const InboundContext* md,
                                                         const std::vector<std::string>& names) const;
  std::vector<std::string> replannedIfaces(relaySessionPlan* plan, const InboundContext* md) const;
  bool sessionPlanIfacesOutOfDate(relaySessionPlan* plan, InboundContext* md) const;
  void logLegDialFailed(const runtime::Context& ctx, const Error& err, const relayPathSpec& spec) const;
  void noteDialFailed(entryCooldowns* carrier, const Error& err, const relayPathSpec& spec) const;

 private:
  const relayPlanner& p_;
  const relayPlanner::Options& o_;
};

}  // namespace velkor::protocol::vrn::client::plan
