// A refresh's reconciliation of a session's live legs, as the session will
// call it: plans the paths, binds working standbys, runs the planning core
// with the carrier's answers and the planner's dials, closes what the core
// closes and hands the carrier its flags and the coordinator its shortages.
// It takes no session lock; dials run one after another under dialCtx.
#pragma once

#include <string_view>
#include <vector>

#include "protocol/vrn/client/carrier.h"
#include "protocol/vrn/client/plan/reconcile.h"

namespace velkor::protocol::vrn::client {

struct relayReconcile {
  std::vector<relayPath> legs;
  int changes = 0;
  std::vector<relayPath> remove;  // the caller removes these (after checking the new legs)
  std::vector<relayPath> added;   // the caller starts their readers
};

// live: a copy of the session's legs without the blackholed ones; plan and
// carrier may be absent.
relayReconcile reconcileRelayPaths(const plan::relayPlanner& planner, const runtime::Context& dialCtx,
                                   InboundContext& md, std::vector<relayPath> live, std::string_view gameNetwork,
                                   relaySessionPlan* p, multipathCarrier* carrier, runtime::MonoTime now);

}  // namespace velkor::protocol::vrn::client
