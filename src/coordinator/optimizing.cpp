// The coordinator's optimisation runs (coordinator/optimize): the node
// probes over its interfaces and entry time cache, the assembly over its
// stores, relay health and dead-entry memory, and the path pings view.
#include "coordinator/coordinator.h"
#include "coordinator/optimize/pathprobe.h"
#include "coordinator/optimize/run.h"
#include "data/records.h"

namespace velkor::coordinator {


void Coordinator::InitOptimizer() {
  ProbeHooks probe = InterfaceProbeHooks();
  wiring_.Note("entry_prober", probe);
  entry_prober_ = std::make_shared<EntryProber>(std::move(probe));

  RunHooks h;
  h.ctx = ctx_;
  h.clock = &clock_;
  h.logger = options_.logger;
  h.progress = &optimize_progress_;
  h.interface_names = [this] { return interfaces->OptimizeInterfaceNames(); };
  h.nodes = [this] {
    NodeMap out;
    for (const auto& [id, n] : catalog_->GetNodes()) out.emplace(id, n);
    return out;
  };
  h.optimize_route = [prober = entry_prober_](const runtime::Context& ctx, const data::OptimizeRequest& request,
                                               const data::Node& node) {
    return prober->OptimizeRoute(ctx, request, node);
  };
  h.emit = [this](std::string_view event, std::any value) { events_->Emit(event, std::move(value)); };
  h.entry_rtt_snapshot = [this] { return entry_rtt_.Snapshot(); };
  h.clear_entry_rtts = [this] { entry_rtt_.Clear(); };
  h.update_nodes = [this] { return catalog_->UpdateNodes(); };
  h.update_routes = [this] { return data_sync->UpdateRoutes(); };
  h.server_routes = [this] { return server_routes_->serverRoutes(); };
  h.new_request = [this](data::OptimizeSelection selection, std::vector<std::string> items) {
    auto r = settings->NewOptimizeRequest(selection, std::move(items));
    return std::make_shared<data::OptimizeRequest>(*r);
  };
  // A committing run has stored its routes; the watched routes, the
  // connections and the front end follow them here.
  h.sync_committed = [this](const adapter::RelayRouteMap& routes) {
    relay_refresh_->syncCommittedRelayRoutes(routes);
  };
  h.mark_node_measured = [this](const std::string& node_id, const std::string& version) {
    server_refresh_->markNodeMeasured(node_id, version);
  };
  h.heading = [this] { return chainHeading(); };
  h.banned = [this](std::string_view addr) { return dead_entries_->Record().serverBanned(addr, clock_.Now()); };
  h.verify_chain = [prober = entry_prober_](const runtime::Context& ctx, const data::NodeRoute* chain,
                                            std::string_view transport, int count, std::string_view iface) {
    return prober->verifyRelayChainOnInterface(ctx, chain, transport, count, iface);
  };
  h.estimate_iface = [this](const data::NodeRoute* route, std::string_view transport) {
    NodeMap nodes;
    for (const auto& [id, n] : catalog_->GetNodes()) nodes.emplace(id, n);
    return estimateIface(entry_rtt_, route, transport, nodes);
  };
  h.previous = [this](const std::string& key) { return previousRoutes(key); };
  h.fails = &chain_fails_;
  h.pin_domestic = [this](PathList paths) { return pinDomesticRoute(paths, 0); };
  h.store = [this](const std::string& key, RelayRoutePtr record, bool commit) {
    return storeAssembledRelayRoute(key, std::move(record), commit);
  };
  h.clear = [this](const std::string& key, const std::string& relay, const std::string& addr, int version,
                   const std::string& transport, const std::string& reason) {
    clearRelayRouteTag(key, relay, addr, version, transport, reason);
  };
  h.relay_service_silent = [this](const runtime::Context& ctx, const std::string& relay, const std::string& addr,
                                  int version, const std::string& transport, const PathList& paths) {
    return relay_health_->relayServiceCheck(ctx, relay, addr, version, transport, paths) == ServiceCheck::kSilent;
  };
  h.confirm_silent = [this](const std::string& key, const std::string& addr, int version,
                            const std::string& transport, RelayRoutePtr record, RunHooks::DownFunc down) {
    relay_health_->confirmSilentRelay(key, addr, version, transport, std::move(record), down);
  };
  h.note_relay_dropped = [this](const std::string& key, const std::string& relay, const std::string& addr,
                                const std::string& transport, runtime::MonoTime at, int64_t paths) {
    dead_entries_->Record().noteRelayDropped(key, deadentries::DroppedRelay{relay, addr, transport, at, paths});
  };
  h.ban_dead_server = [this](const std::string& addr) { relay_health_->Servers().banDeadServer(addr); };
  h.report_failed_relay = [this](adapter::FailedRelayReport report) { relay_health_->ReportFailedRelay(report); };
  wiring_.Note("optimizer", h);
  optimizer_ = std::make_shared<OptimizeRunner>(std::move(h));

  // The interface runs over the same prober, unless the options bring their own.
  if (!options_.iface_runs && options_.internet_checks) {
    IfaceRunHooks r;
    r.ctx = ctx_;
    r.clock = &clock_;
    r.logger = options_.logger;
    r.initial_optimize_done = [this] { return initialOptimizeDone(); };
    r.optimize_running = [this] { return optimizeRunning(); };
    r.nodes = [this] {
      std::vector<std::shared_ptr<const data::Node>> out;
      for (const auto& [id, n] : catalog_->GetNodes()) out.push_back(n);
      return out;
    };
    r.emit = [this](std::string_view event, std::any value) { events_->Emit(event, std::move(value)); };
    r.entry_rtt_snapshot = [this] { return entry_rtt_.Snapshot(); };
    r.optimize_concurrency = [this] { return optimizer_->Concurrency(); };
    wiring_.Note("iface_runs", r);
    auto runs = std::make_shared<IfaceOptimizer>(std::move(r));
    runs->ifaceNodeProbe = [this, prober = entry_prober_](const runtime::Context& ctx, const data::Node& node,
                                                           std::string_view iface) {
      auto global = settings->NewOptimizeRequest(data::OPTIMIZE_SELECTION_SPECIFIC, {});
      return probeNodeOnInterface(*prober, *global, ctx, node, iface);
    };
    options_.iface_runs = runs;
    if (!options_.iface_optimize_running) {
      options_.iface_optimize_running = [weak = std::weak_ptr<IfaceOptimizer>(runs)] {
        auto r = weak.lock();
        return r && r->RunningTasks() > 0;
      };
    }
  }
}

void Coordinator::InitOptimizationRoles() {
  relay_route_plans_ = std::make_unique<roles::RelayRoutePlans>(roles::RelayRoutePlans::Parts{
      relay_routes_, *relay_chooser_, *catalog_, *route_policy_, *leg_planner_, *lag_fix_});
  optimizing_ = std::make_unique<roles::Optimizing>(roles::Optimizing::Parts{
      ctx_, clock_, options_.logger, *optimizer_, optimize_progress_, *entry_prober_, *probe_publisher_, entry_rtt_,
      path_pings_, *data_sync, *server_routes_, *catalog_, *interfaces, *settings});
  route_monitoring_ = std::make_unique<roles::RouteMonitoring>(
      roles::RouteMonitoring::Parts{clock_, observer_.get(), *probe_publisher_, *lag_fix_});
  chart_views_ = std::make_unique<roles::ChartViews>(roles::ChartViews::Parts{
      *conn_charts_, *profile_charts_, *location_monitors_, *monitors, *directory_, *events_});
}

}  // namespace velkor::coordinator
