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

void Coordinator::StartOptimizing(bool refresh) { optimizer_->StartOptimizing(refresh); }

adapter::RelayRouteMap Coordinator::Optimize(const runtime::Context& ctx, Ref<data::OptimizeRequest> request,
                                             adapter::OptimizeProgressFunc progress) {
  if (!request) return {};
  return optimizer_->Optimize(ctx, *request, progress);
}

adapter::RelayRouteMap Coordinator::OptimizeBySelection(data::OptimizeSelection selection,
                                                        data::OptimizeProtocol protocol,
                                                        data::OptimizeIPVersion ip_version,
                                                        data::OptimizeAccuracy accuracy,
                                                        std::vector<std::string> ids) {
  return optimizer_->OptimizeBySelection(selection, protocol, ip_version, accuracy, std::move(ids));
}

Result<adapter::RelayRouteMap> Coordinator::OptimizeSpecificNode(std::string_view node_id) {
  return optimizer_->OptimizeSpecificNode(std::string(node_id));
}

Ref<data::NodeRoute> Coordinator::OptimizeRoute(const runtime::Context& ctx, Ref<data::OptimizeRequest> request,
                                                Ref<data::Node> node) {
  if (!request || !node) return nullptr;
  return entry_prober_->OptimizeRoute(ctx, *request, *node);
}

std::map<std::string, float> Coordinator::RelayProbePings() { return optimizer_->RelayProbePings(); }

Result<std::vector<adapter::PathPingRow>> Coordinator::ListPathPings(bool refresh) {
  if (refresh) {
    if (Error err = data_sync->UpdateRoutes())
      Log(common::logger::Level::kDebug, "list path pings: refresh routes: " + err.Text());
  }
  PathPingSources src;
  src.table = server_routes_->serverRoutes();
  for (const auto& [id, n] : catalog_->GetNodes())
    if (n) src.nodes.emplace(id, n);
  src.iface_names = interfaces->PathPingInterfaceNames();
  src.entry_route = [this](const std::string& id) { return optimizer_->NodeRoutes().Load(id); };
  src.entry_rtt = [this](std::string_view iface, std::string_view node, std::string_view version,
                         std::string_view transport) { return entry_rtt_.Lookup(iface, node, version, transport); };
  src.cache = &path_pings_;
  return listPathPingRows(src);
}

Result<adapter::PathPingRow> Coordinator::ProbePath(std::string_view kind, std::string_view from_id,
                                                    std::string_view to_id) {
  PathProbeHooks h;
  h.ctx = ctx_;
  h.clock = &clock_;
  for (const auto& [id, n] : catalog_->GetNodes())
    if (n) h.nodes.emplace(id, n);
  h.has_server_leg = [this](std::string_view from, std::string_view to) {
    return server_routes_->hasServerLeg(from, to);
  };
  h.request = [this] {
    auto r = settings->NewOptimizeRequest(data::OPTIMIZE_SELECTION_SPECIFIC, {});
    return r ? *r : data::OptimizeRequest();
  };
  h.optimize_route = [this](const runtime::Context& ctx, const data::OptimizeRequest& request,
                            const data::Node& node) { return entry_prober_->OptimizeRoute(ctx, request, node); };
  h.optimize_route_on = [this](const runtime::Context& ctx, const data::OptimizeRequest& request,
                               const data::Node& node, std::string_view iface) {
    return entry_prober_->optimizeRouteOnInterface(ctx, request, node, iface);
  };
  h.verify_chain = [this](const runtime::Context& ctx, const data::NodeRoute* chain, std::string_view transport,
                          int count, std::string_view iface) {
    return entry_prober_->verifyRelayChainOnInterface(ctx, chain, transport, count, iface);
  };
  h.routes = &optimizer_->NodeRoutes();
  h.cache = &path_pings_;
  return probePath(h, kind, from_id, to_id);
}

}  // namespace velkor::coordinator
