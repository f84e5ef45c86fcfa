// The lag repair of the route observer's ticks: should the lagging path be
// replaced (confirmed lag, 300 s between swaps), the replacement itself
// (patching the relay's path lists, demoting the lagging leg's path and
// re-planning its profiles on that interface 2 s later), the swap and skip
// log lines, and the tunnel's questions about demoted paths.
//
// The delayed re-plans run on timers of the injected clock; they hold the
// repair's state and the observer weakly and Close cancels them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapter/coordinator/optional.h"
#include "common/logger/logger.h"
#include "coordinator/lagrepair/lag.h"
#include "coordinator/observer/observer.h"
#include "runtime/clock.h"

namespace velkor::coordinator::lagrepair {

struct RepairHooks {
  runtime::Clock* clock = nullptr;  // the system clock when null
  std::shared_ptr<common::logger::Logger> logger;
  AllowanceFunc internet_allowance;
  // "network|path key" of the route's live non-backup legs.
  std::function<std::set<std::string>(const std::string& route_key)> live_paths_in_use;
  // The published relay routes by key; empty when nothing changed.
  std::function<std::map<std::string, observer::RelayRoutePtr>(const std::string& route_key,
                                                               const std::string& old_path_key,
                                                               const RoutePtr& new_path)>
      replace_route_path;
  std::function<std::vector<std::string>(const std::string& route_key)> profile_ids_for_route_tag;
  std::function<void(const std::string& profile_id, const std::vector<std::string>& interfaces)> replan_profile_on;
  // The statistics' judgement of a swap, with the lagging path's figures.
  std::function<void(const std::string& route_key, const std::string& new_path_key,
                     const observer::GlobalLatencySnapshot& before)>
      judge_lag_swap;
  // Runs fn on a task of its own (inline when empty).
  std::function<void(const char* name, std::function<void()> fn)> spawn;
};

class LagRepair : public adapter::PathDemoter, public adapter::PathMover {
 public:
  explicit LagRepair(RepairHooks hooks);
  ~LagRepair();
  void Attach(std::weak_ptr<observer::RouteObserver> observer);

  LagVerdict laggingLegOf(RouteActivity* a, MonoTime now);
  // at: the observer's tick, so that confirmations fall on the tick grid.
  bool shouldReplaceRoute(const std::string& route_key, MonoTime at);
  void tryReplaceSingleRoute(const std::string& route_key);
  RoutePtr provenReplacementFor(const std::string& route_key, MonoTime now, const ReplacementAsk& ask);
  bool routeInTable(const std::string& route_key, const std::string& path_key);
  void moveLegsOff(const std::string& route_key, const std::string& new_path_key, MonoTime now, const LagLeg& leg);
  void logLagFixSwap(const std::string& route_key, int slot, const std::string& from, const std::string& to,
                     const std::string& reason, const observer::GlobalLatencySnapshot& before, bool user_side);
  void logLagFixSkip(const std::string& route_key, const std::string& from, const std::string& to,
                     const std::string& code, const std::string& detail, bool user_side);

  PathDemotions& Demotions() { return demoted_; }
  // Whether the leg's path is demoted on the interface, and where it moves.
  bool PathDemoted(std::string_view iface, std::string_view path_key, std::string_view network) override;
  std::optional<std::string> PathMoveTarget(std::string_view iface, std::string_view path_key,
                                            std::string_view network) override;
  // Re-plans still waiting for their timer.
  size_t PendingMoves();
  void Close();

 private:
  struct State {
    std::mutex mu;
    bool closed = false;
    std::set<runtime::TimerId> timers;
  };
  void Run(const char* name, std::function<void()> fn);

  RepairHooks hooks_;
  runtime::Clock& clock_;
  std::weak_ptr<observer::RouteObserver> observer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  PathDemotions demoted_;
};

// Interface | network in lower case | path key.
std::string lagLegKey(const LagLeg& leg);

}  // namespace velkor::coordinator::lagrepair
