// The optimisation runs as the shell starts and shows them: a full or scoped
// run and its progress record, one node's or one path's measurement, and the
// figures the runs leave (entry round trips, relay probe pings, path pings).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/charts.h"
#include "adapter/coordinator/optimizer.h"
#include "adapter/coordinator/refs.h"
#include "common/exceptions/error.h"
#include "runtime/context.h"

namespace velkor::adapter {

using OptimizeProgressFunc = std::function<void(Ref<data::Optimize> state, Ref<data::NodeRoute> measured)>;

class OptimizeRuns {
 public:
  virtual ~OptimizeRuns() = default;
  virtual void StartOptimizing(bool refresh) = 0;
  virtual Ref<data::Optimize> GetOptimize() = 0;
  virtual Ref<data::Optimize> GetProgress() = 0;
  virtual void SetOptimize(Ref<data::Optimize> state) = 0;
  virtual RelayRouteMap Optimize(const runtime::Context& ctx, Ref<data::OptimizeRequest> request,
                                 OptimizeProgressFunc progress) = 0;
  virtual RelayRouteMap OptimizeBySelection(data::OptimizeSelection selection, data::OptimizeProtocol protocol,
                                            data::OptimizeIPVersion ip_version, data::OptimizeAccuracy accuracy,
                                            std::vector<std::string> ids) = 0;
  virtual Result<RelayRouteMap> OptimizeSpecificNode(std::string_view node_id) = 0;
  virtual Ref<data::NodeRoute> OptimizeRoute(const runtime::Context& ctx, Ref<data::OptimizeRequest> request,
                                             Ref<data::Node> node) = 0;
  virtual RefList<data::NodeRoute> ProbeNodeRoutes(RefList<data::NodeRoute> routes, std::string_view iface) = 0;
  virtual Result<PathPingRow> ProbePath(std::string_view kind, std::string_view from_id, std::string_view to_id) = 0;
  virtual Result<std::vector<PathPingRow>> ListPathPings(bool refresh) = 0;
  virtual std::map<std::string, float> SnapshotIfaceEntryRTTs() = 0;
  virtual std::map<std::string, float> RelayProbePings() = 0;
};

}  // namespace velkor::adapter
