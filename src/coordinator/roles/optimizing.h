// The shell's side of the optimisation runs: the runner's full and scoped
// runs and its progress record, the entry prober's one-node measurement, the
// probe publisher's path probes, and the path pings over the server route
// table, the node store and the entry round trips.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator/optimize_runs.h"
#include "common/logger/logger.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {
class Catalog;
class DataSync;
class EntryProber;
class IfaceEntryRTT;
class InterfaceChoice;
class OptimizeProgress;
class OptimizeRunner;
class PathPingCache;
class ProbePublisher;
class ServerRoutes;
class Settings;

namespace roles {

class Optimizing : public adapter::OptimizeRuns {
 public:
  struct Parts {
    runtime::Context ctx;
    runtime::Clock& clock;
    std::shared_ptr<common::logger::Logger> logger;
    OptimizeRunner& runner;
    OptimizeProgress& progress;
    EntryProber& prober;
    ProbePublisher& publisher;
    IfaceEntryRTT& entry_rtt;
    PathPingCache& path_pings;
    DataSync& data_sync;
    ServerRoutes& server_routes;
    Catalog& catalog;
    InterfaceChoice& interfaces;
    Settings& settings;
  };
  explicit Optimizing(Parts parts) : p_(std::move(parts)) {}

  void StartOptimizing(bool refresh) override;
  // The progress the front end polls: a copy, the record itself, a replacement.
  adapter::Ref<data::Optimize> GetOptimize() override;
  adapter::Ref<data::Optimize> GetProgress() override;
  void SetOptimize(adapter::Ref<data::Optimize> state) override;
  adapter::RelayRouteMap Optimize(const runtime::Context& ctx, adapter::Ref<data::OptimizeRequest> request,
                                  adapter::OptimizeProgressFunc progress) override;
  adapter::RelayRouteMap OptimizeBySelection(data::OptimizeSelection selection, data::OptimizeProtocol protocol,
                                             data::OptimizeIPVersion ip_version, data::OptimizeAccuracy accuracy,
                                             std::vector<std::string> ids) override;
  Result<adapter::RelayRouteMap> OptimizeSpecificNode(std::string_view node_id) override;
  adapter::Ref<data::NodeRoute> OptimizeRoute(const runtime::Context& ctx, adapter::Ref<data::OptimizeRequest> request,
                                              adapter::Ref<data::Node> node) override;
  // Probes the paths end to end on the interface; answered ones go into the
  // stored relay routes.
  adapter::RefList<data::NodeRoute> ProbeNodeRoutes(adapter::RefList<data::NodeRoute> routes,
                                                    std::string_view iface) override;
  Result<adapter::PathPingRow> ProbePath(std::string_view kind, std::string_view from_id,
                                         std::string_view to_id) override;
  Result<std::vector<adapter::PathPingRow>> ListPathPings(bool refresh) override;
  std::map<std::string, float> SnapshotIfaceEntryRTTs() override;
  std::map<std::string, float> RelayProbePings() override;

 private:
  Parts p_;
};

}  // namespace roles
}  // namespace velkor::coordinator
