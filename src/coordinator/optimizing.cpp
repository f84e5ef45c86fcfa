// The coordinator's optimisation runs (coordinator/optimize): the node
// probes over its interfaces and entry time cache, the assembly over its
// stores, relay health and dead-entry memory, and the path pings view.
#include "coordinator/assembly.h"
#include "coordinator/coordinator.h"
#include "coordinator/optimize/pathprobe.h"
#include "coordinator/optimize/run.h"
#include "data/records.h"

namespace velkor::coordinator {

// Builds the entry prober, then the runner on top of it, then, if wanted, the interface runs that
// use both. Most hooks hold svc by reference and look up the service when called, so svc must
// outlive the runner, and a service used only inside a hook may be set after this function
// returns. The context, the logger and the prober are instead copied as they stand here.
void AssembleOptimizer(Services& svc) {
  ProbeHooks probe = InterfaceProbeHooks(svc);
  // Noted before the next line moves the hooks away; the same order is kept for the two later hook
  // sets.
  svc.wiring.Note("entry_prober", probe);
  svc.entry_prober = std::make_shared<EntryProber>(std::move(probe));

  RunHooks h;
  h.ctx = svc.ctx;
  // The clock, the progress and, further down, the chain fails are handed over as addresses inside
  // svc, so the runner works on the coordinator's own objects, not on copies.
  h.clock = &svc.clock;
  h.logger = svc.options.logger;
  h.progress = &svc.optimize_progress;
  h.interface_names = [&svc] { return svc.interfaces->OptimizeInterfaceNames(); };
  // Each call builds a new map that shares the node records, so a run can walk it while the
  // catalog moves on to other nodes.
  h.nodes = [&svc] {
    NodeMap out;
    for (const auto& [id, n] : svc.catalog->GetNodes()) out.emplace(id, n);
    return out;
  };
  // The capture takes its own share of the prober, so it must come after svc.entry_prober is set;
  // captured earlier it would hold a null pointer.
  h.optimize_route = [prober = svc.entry_prober](const runtime::Context& ctx, const data::OptimizeRequest& request,
                                                 const data::Node& node) {
    return prober->OptimizeRoute(ctx, request, node);
  };
  h.emit = [&svc](std::string_view event, std::any value) { svc.events->Emit(event, std::move(value)); };
  h.entry_rtt_snapshot = [&svc] { return svc.entry_rtt.Snapshot(); };
  h.clear_entry_rtts = [&svc] { svc.entry_rtt.Clear(); };
  h.update_nodes = [&svc] { return svc.catalog->UpdateNodes(); };
  h.update_routes = [&svc] { return svc.data_sync->UpdateRoutes(); };
  h.server_routes = [&svc] { return svc.server_routes->serverRoutes(); };
  h.new_request = [&svc](data::OptimizeSelection selection, std::vector<std::string> items) {
    auto r = svc.settings->NewOptimizeRequest(selection, std::move(items));
    // The run gets a separate, mutable copy of the request, so its changes stay out of the object
    // the settings returned.
    return std::make_shared<data::OptimizeRequest>(*r);
  };
  // A committing run has stored its routes; the watched routes, the
  // connections and the front end follow them here.
  h.sync_committed = [&svc](const adapter::RelayRouteMap& routes) {
    svc.relay_refresh->syncCommittedRelayRoutes(routes);
  };
  h.mark_node_measured = [&svc](const std::string& node_id, const std::string& version) {
    svc.server_refresh->markNodeMeasured(node_id, version);
  };
  h.heading = [&svc] { return svc.relay_geo->chainHeading(); };
  // The ban is judged against the clock at each call, so the answer for one address can change
  // during a run.
  h.banned = [&svc](std::string_view addr) { return svc.dead_entries->Record().serverBanned(addr, svc.clock.Now()); };
  h.verify_chain = [prober = svc.entry_prober](const runtime::Context& ctx, const data::NodeRoute* chain,
                                               std::string_view transport, int count, std::string_view iface) {
    return prober->verifyRelayChainOnInterface(ctx, chain, transport, count, iface);
  };
  // The estimate works on the entry times and nodes known at the moment of the call, not on those
  // from the start of the run.
  h.estimate_iface = [&svc](const data::NodeRoute* route, std::string_view transport) {
    NodeMap nodes;
    for (const auto& [id, n] : svc.catalog->GetNodes()) nodes.emplace(id, n);
    return estimateIface(svc.entry_rtt, route, transport, nodes);
  };
  h.previous = [&svc](const std::string& key) { return previousRoutes(svc, key); };
  h.fails = &svc.chain_fails;
  h.pin_domestic = [&svc](PathList paths) { return svc.route_policy->pinDomesticRoute(paths, 0); };
  h.store = [&svc](const std::string& key, RelayRoutePtr record, bool commit) {
    return storeAssembledRelayRoute(svc, key, std::move(record), commit);
  };
  h.clear = [&svc](const std::string& key, const std::string& relay, const std::string& addr, int version,
                   const std::string& transport, const std::string& reason) {
    clearRelayRouteTag(svc, key, relay, addr, version, transport, reason);
  };
  h.relay_service_silent = [&svc](const runtime::Context& ctx, const std::string& relay, const std::string& addr,
                                  int version, const std::string& transport, const PathList& paths) {
    // Only kSilent counts as silent; any other outcome of the check reads as false here.
    return svc.relay_health->relayServiceCheck(ctx, relay, addr, version, transport, paths) == ServiceCheck::kSilent;
  };
  h.confirm_silent = [&svc](const std::string& key, const std::string& addr, int version, const std::string& transport,
                            RelayRoutePtr record, RunHooks::DownFunc down) {
    svc.relay_health->confirmSilentRelay(key, addr, version, transport, std::move(record), down);
  };
  h.note_relay_dropped = [&svc](const std::string& key, const std::string& relay, const std::string& addr,
                                const std::string& transport, runtime::MonoTime at, int64_t paths) {
    // DroppedRelay is filled by position, so the order relay, addr, transport, time, path count
    // must match its fields.
    svc.dead_entries->Record().noteRelayDropped(key, deadentries::DroppedRelay{relay, addr, transport, at, paths});
  };
  h.ban_dead_server = [&svc](const std::string& addr) { svc.relay_health->Servers().banDeadServer(addr); };
  h.report_failed_relay = [&svc](adapter::FailedRelayReport report) { svc.relay_health->ReportFailedRelay(report); };
  svc.wiring.Note("optimizer", h);
  // From here on h is moved from; the interface runs below need their own hook set.
  svc.optimizer = std::make_shared<OptimizeRunner>(std::move(h));

  // The interface runs over the same prober, unless the options bring their own.
  if (!svc.options.iface_runs && svc.options.internet_checks) {
    // Reached only when the options bring no runs of their own and internet checks are on;
    // otherwise svc.options stays as it was given.
    IfaceRunHooks r;
    r.ctx = svc.ctx;
    r.clock = &svc.clock;
    r.logger = svc.options.logger;
    r.initial_optimize_done = [&svc] { return initialOptimizeDone(svc); };
    r.optimize_running = [&svc] { return optimizeRunning(svc); };
    r.nodes = [&svc] {
      std::vector<std::shared_ptr<const data::Node>> out;
      for (const auto& [id, n] : svc.catalog->GetNodes()) out.push_back(n);
      return out;
    };
    r.emit = [&svc](std::string_view event, std::any value) { svc.events->Emit(event, std::move(value)); };
    r.entry_rtt_snapshot = [&svc] { return svc.entry_rtt.Snapshot(); };
    // Follows the main runner's concurrency, read at each call; svc.optimizer is already set by
    // this point.
    r.optimize_concurrency = [&svc] { return svc.optimizer->Concurrency(); };
    svc.wiring.Note("iface_runs", r);
    auto runs = std::make_shared<IfaceOptimizer>(std::move(r));
    // Set on the finished object rather than through its hooks. Each probe asks the settings for a
    // new request with the specific selection and no items, so settings changed between two probes
    // reach the second one.
    runs->ifaceNodeProbe = [&svc, prober = svc.entry_prober](const runtime::Context& ctx, const data::Node& node,
                                                             std::string_view iface) {
      auto global = svc.settings->NewOptimizeRequest(data::OPTIMIZE_SELECTION_SPECIFIC, {});
      return probeNodeOnInterface(*prober, *global, ctx, node, iface);
    };
    // Stored in the options, the place where supplied runs would stand, so readers find either
    // kind there.
    svc.options.iface_runs = runs;
    if (!svc.options.iface_optimize_running) {
      // The weak pointer lets this callback sit in the options without keeping the runs alive;
      // once they are gone it answers false. A callback already supplied is kept.
      svc.options.iface_optimize_running = [weak = std::weak_ptr<IfaceOptimizer>(runs)] {
        auto r = weak.lock();
        return r && r->RunningTasks() > 0;
      };
    }
  }
}

// Call after AssembleOptimizer: the optimizer and the prober are dereferenced here, as are the
// other services passed with a star, so each of them must already exist.
void AssembleOptimizationRoles(Services& svc) {
  svc.relay_route_plans = std::make_unique<roles::RelayRoutePlans>(roles::RelayRoutePlans::Parts{
      svc.relay_routes, *svc.relay_chooser, *svc.catalog, *svc.route_policy, *svc.leg_planner, *svc.lag_fix});
  svc.optimizing = std::make_unique<roles::Optimizing>(
      roles::Optimizing::Parts{svc.ctx, svc.clock, svc.options.logger, *svc.optimizer, svc.optimize_progress,
                               *svc.entry_prober, *svc.probe_publisher, svc.entry_rtt, svc.path_pings, *svc.data_sync,
                               *svc.server_routes, *svc.catalog, *svc.interfaces, *svc.settings});
  // The observer goes in as a plain pointer, so svc keeps ownership and an unset observer arrives
  // as null instead of being dereferenced here.
  svc.route_monitoring = std::make_unique<roles::RouteMonitoring>(
      roles::RouteMonitoring::Parts{svc.clock, svc.observer.get(), *svc.probe_publisher, *svc.lag_fix});
  svc.chart_views = std::make_unique<roles::ChartViews>(roles::ChartViews::Parts{
      *svc.conn_charts, *svc.profile_charts, *svc.location_monitors, *svc.monitors, *svc.directory, *svc.events});
}

}  // namespace velkor::coordinator
