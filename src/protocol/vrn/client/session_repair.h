// The shell around a relay session's repair core: the session's tasks say
// what happened (a send failed, a reader ended, a keepalive tick came), the
// shell takes a snapshot of the session (view), asks the core, and does
// what the actions say.
//
// Locks, in order: mu_ (the repair lock: one decision at a time, and the
// changes of the active leg it makes), the carrier's path lock, the plan's
// mutex, the stamp lock. Under mu_ the shell builds the view (its queries
// reach the coordinator's internet check and the planner's interface
// readiness, as the failover lock did) and applies the actions' edits of
// the legs, the stamps and the plan, so the next decision sees them; the
// rest (closes, logs, path events, the entries' cool-downs, refresh
// requests, the pipe's priming, the give-up) runs after mu_ is let go. An
// edit the list no longer allows (the refresh replaced the legs meanwhile)
// drops the rest of its decision: the next event decides again.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "protocol/vrn/client/repair_core.h"

namespace velkor::protocol::vrn::client {

class vrnRelayConn;

inline constexpr size_t kBackupProbeBytes = 24;
inline constexpr Duration kIfaceDeliveredRecv = std::chrono::seconds(2);

class sessionRepair {
 public:
  explicit sessionRepair(vrnRelayConn& session) : s_(session) {}

  // The carrier's hook, on whichever task wrote.
  void pathWriteFailed(uint64_t leg, const Error& err);
  // A leg reader's loop ended with err.
  void legReadEnded(const Error& err, const relayPath& leg);

  // The keepalive's ticks.
  // Maintenance: never waits for a decision under way (next tick).
  void ensureActivePath();
  // Maintenance: the failover plan's backup check, 24 zero bytes on every
  // backup (the relay echoes them on standby-only legs), the return home.
  void probeBackupPaths();
  void ensureMultipathStandbys(MonoTime now);
  // Every 120 s, not within 15 s of a switch: a standby moves to a clearly
  // better entry through a refresh (the route choice is the planner's).
  void reviewStandbys(MonoTime now);
  // Keep-warm: the silent-path pass, step by step.
  void redialSilentPaths();
  // Quality: the dead-leg pass with the whole-session repairs before it.
  void swapDeadLegs(MonoTime now);
  // Quality: the interfaces that delivered within 2 s, for the flap table.
  void noteIfacesDelivering(MonoTime now);

  // The carrier's hook for the refresh's dials: a calm other interface
  // carries (two legs received within 3 s, one of them on another
  // interface that is not cooling off).
  bool calmOtherIfaceCarries(const std::vector<relayPath>& legs, std::string_view iface, MonoTime now);
  void emitRelayPathEvent(std::string_view kind, const relayPath& leg);

  // The session as the core sees it now.
  repairView view(MonoTime now);
  // One decision: f under the repair lock, then its actions.
  void decide(const std::function<std::vector<repairAction>(repairView)>& f, MonoTime now);
  // Does what the actions say (the state edits under the repair lock).
  void apply(std::vector<repairAction> actions, MonoTime now);
  std::mutex& lockForTesting() { return mu_; }

  repairCore core;  // guarded by mu_

 private:
  // The edits of actions under mu_; how many actions stand (a failed list
  // edit drops it and the rest).
  size_t applyState(const std::vector<repairAction>& actions, MonoTime now);
  bool applyLegs(const repairAction& a);
  void applyEffect(const repairAction& a, MonoTime now);
  void applyEntry(const repairAction& a, MonoTime now);
  void bookYoungDeath(const repairAction& a, MonoTime now);
  void runLocked(std::unique_lock<std::mutex>& lock,
                 const std::function<std::vector<repairAction>(repairView)>& f, MonoTime now);

  vrnRelayConn& s_;
  std::mutex mu_;
};

}  // namespace velkor::protocol::vrn::client
