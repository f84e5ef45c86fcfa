/*
 * Connects the front end's optimisation calls to the runner, the probers and the stores behind
 * them. Run and progress calls are mostly plain forwards, with null requests stopped here before
 * they are dereferenced. The two path ping calls do more: they gather nodes, routes and lookups
 * into a struct of data and callbacks and hand it to a free function that does the work. Both give
 * that function the same ping cache and the runner's node routes, so they share those between
 * them.
 */
#include "coordinator/roles/optimizing.h"

#include <utility>

#include "coordinator/datasync.h"
#include "coordinator/interfacechoice.h"
#include "coordinator/optimize/entryrtt.h"
#include "coordinator/optimize/pathpings.h"
#include "coordinator/optimize/pathprobe.h"
#include "coordinator/optimize/probepublish.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/progress.h"
#include "coordinator/optimize/run.h"
#include "coordinator/relays/serverroutes.h"
#include "coordinator/settings.h"
#include "coordinator/stores.h"
#include "data/records.h"

namespace velkor::coordinator::roles {

void Optimizing::StartOptimizing(bool refresh) { p_.runner.StartOptimizing(refresh); }

adapter::Ref<data::Optimize> Optimizing::GetOptimize() { return p_.progress.get(); }

adapter::Ref<data::Optimize> Optimizing::GetProgress() { return p_.progress.stored(); }

void Optimizing::SetOptimize(adapter::Ref<data::Optimize> state) { p_.progress.set(std::move(state)); }

adapter::RelayRouteMap Optimizing::Optimize(const runtime::Context& ctx, adapter::Ref<data::OptimizeRequest> request,
                                            adapter::OptimizeProgressFunc progress) {
  // The runner takes the request by reference, so a null one ends here with an empty map and no
  // run.
  if (!request) return {};
  return p_.runner.Optimize(ctx, *request, progress);
}

adapter::RelayRouteMap Optimizing::OptimizeBySelection(data::OptimizeSelection selection,
                                                       data::OptimizeProtocol protocol,
                                                       data::OptimizeIPVersion ip_version,
                                                       data::OptimizeAccuracy accuracy, std::vector<std::string> ids) {
  return p_.runner.OptimizeBySelection(selection, protocol, ip_version, accuracy, std::move(ids));
}

Result<adapter::RelayRouteMap> Optimizing::OptimizeSpecificNode(std::string_view node_id) {
  return p_.runner.OptimizeSpecificNode(std::string(node_id));
}

adapter::Ref<data::NodeRoute> Optimizing::OptimizeRoute(const runtime::Context& ctx,
                                                        adapter::Ref<data::OptimizeRequest> request,
                                                        adapter::Ref<data::Node> node) {
  // Both are dereferenced below; a null result is also what a caller gets when either is missing.
  if (!request || !node) return nullptr;
  return p_.prober.OptimizeRoute(ctx, *request, *node);
}

adapter::RefList<data::NodeRoute> Optimizing::ProbeNodeRoutes(adapter::RefList<data::NodeRoute> routes,
                                                              std::string_view iface) {
  return p_.publisher.ProbeNodeRoutes(routes, iface);
}

std::map<std::string, float> Optimizing::SnapshotIfaceEntryRTTs() { return p_.entry_rtt.Snapshot(); }

std::map<std::string, float> Optimizing::RelayProbePings() { return p_.runner.RelayProbePings(); }

// Builds the rows from what is stored, after trying to renew the routes if asked.
Result<std::vector<adapter::PathPingRow>> Optimizing::ListPathPings(bool refresh) {
  if (refresh) {
    // A failed refresh does not fail the listing: the error is logged at debug level if there is a
    // logger, and the rows are built from the table as it stands.
    if (Error err = p_.data_sync.UpdateRoutes(); err && p_.logger)
      p_.logger->Log(common::logger::Level::kDebug, "list path pings: refresh routes: " + err.Text());
  }
  PathPingSources src;
  src.table = p_.server_routes.serverRoutes();
  // Null entries are dropped, so the row builder receives node pointers it can follow.
  for (const auto& [id, n] : p_.catalog.GetNodes())
    if (n) src.nodes.emplace(id, n);
  src.iface_names = p_.interfaces.PathPingInterfaceNames();
  // These callbacks capture this and read the stores when they are called, not when they are set
  // up here.
  src.entry_route = [this](const std::string& id) { return p_.runner.NodeRoutes().Load(id); };
  src.entry_rtt = [this](std::string_view iface, std::string_view node, std::string_view version,
                         std::string_view transport) { return p_.entry_rtt.Lookup(iface, node, version, transport); };
  src.cache = &p_.path_pings;
  return listPathPingRows(src);
}

// Fills the hooks probePath works through, so that it can measure and look things up without
// knowing the parts themselves.
Result<adapter::PathPingRow> Optimizing::ProbePath(std::string_view kind, std::string_view from_id,
                                                   std::string_view to_id) {
  PathProbeHooks h;
  // The context stored at construction is used, as this call takes none from its caller.
  h.ctx = p_.ctx;
  h.clock = &p_.clock;
  for (const auto& [id, n] : p_.catalog.GetNodes())
    if (n) h.nodes.emplace(id, n);
  h.has_server_leg = [this](std::string_view from, std::string_view to) {
    return p_.server_routes.hasServerLeg(from, to);
  };
  // Built from the settings at the time of the call; if they yield no request, a
  // default-constructed one is used so the probe still has a value to work with.
  h.request = [this] {
    auto r = p_.settings.NewOptimizeRequest(data::OPTIMIZE_SELECTION_SPECIFIC, {});
    return r ? *r : data::OptimizeRequest();
  };
  h.optimize_route = [this](const runtime::Context& ctx, const data::OptimizeRequest& request,
                            const data::Node& node) { return p_.prober.OptimizeRoute(ctx, request, node); };
  // Differs from the hook above in naming the interface to measure on.
  h.optimize_route_on = [this](const runtime::Context& ctx, const data::OptimizeRequest& request,
                               const data::Node& node, std::string_view iface) {
    return p_.prober.optimizeRouteOnInterface(ctx, request, node, iface);
  };
  h.verify_chain = [this](const runtime::Context& ctx, const data::NodeRoute* chain, std::string_view transport,
                          int count, std::string_view iface) {
    return p_.prober.verifyRelayChainOnInterface(ctx, chain, transport, count, iface);
  };
  h.routes = &p_.runner.NodeRoutes();
  // The same cache ListPathPings reads its rows with, not a copy.
  h.cache = &p_.path_pings;
  return probePath(h, kind, from_id, to_id);
}

}  // namespace velkor::coordinator::roles
