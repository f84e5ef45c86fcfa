// The coordinator's side of keeping measurements fresh: the relay route
// refresh and publication, the probe figures carried into the relay
// routes, and the background re-measurement of the servers, over the
// coordinator's stores, trackers, route observer and settings.
#include "coordinator/coordinator.h"
#include "coordinator/freshness/probemetrics.h"
#include "coordinator/freshness/relayrefresh.h"
#include "coordinator/freshness/serverrefresh.h"
#include "coordinator/optimize/probepublish.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/relaykeys.h"
#include "runtime/counted.h"
#include "coordinator/trackers/tracker.h"
#include "data/records.h"

namespace velkor::coordinator {

void Coordinator::EachRouteFlow(const std::function<void(const freshness::RouteFlow&)>& visit) {
  trackers_->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
    trackers::TrackerMetadata m = t->Metadata();
    freshness::RouteFlow f;
    f.route = m.Metadata.RelayRoute.load();
    f.network = m.Metadata.Network;
    const auto& d = m.Metadata.Destination;
    f.ipv6_destination = d.IsIP() && d.Addr.Unmap().Is6();
    if (auto state = m.Metadata.ProfileState.load(); state && state->has_default_interface())
      f.default_interface = state->default_interface();
    f.update_relay_route = [t](freshness::RelayRoutePtr r) { t->UpdateRelayRoute(std::move(r)); };
    f.apply_live_probe = [t](const charts::ProbedRouteSlot& s) {
      t->ApplyLiveProbeLatency(trackers::LiveProbe{s.Latency, s.PacketLoss, s.Jitter});
    };
    visit(f);
    return true;
  });
}

freshness::ProbeMetricSources Coordinator::ProbeMetricSourcesOf() {
  freshness::ProbeMetricSources s;
  s.store = [this] { return relay_routes_.Snapshot(); };
  s.watched_route = [this](std::string_view key) { return observer_ ? observer_->Routes().Route(key) : nullptr; };
  s.each_flow = [this](const std::function<void(const freshness::RouteFlow&)>& visit) { EachRouteFlow(visit); };
  s.default_iface = [this] {
    auto d = interfaces->DefaultInterface();
    return d ? d->Name : std::string();
  };
  s.preferred_iface = [this] { return interfaces->PreferredInterfaceName(); };
  s.publish_probe_patch = [this](const std::string& route_key, const freshness::RelayRoutePatch& changed) {
    probe_publisher_->publishProbePatch(route_key, changed);
  };
  s.handover = [this](const std::function<void()>& fn) {
    if (relay_refresh_) {
      relay_refresh_->WithHandover(fn);
    } else {
      fn();
    }
  };
  return s;
}

void Coordinator::InitFreshness() {
  wiring_.Note("probe_metrics", ProbeMetricSourcesOf());
  freshness::RefreshHooks rh;
  rh.ctx = ctx_;
  rh.clock = &clock_;
  rh.load = [this](std::string_view key) { return relay_routes_.Load(key); };
  rh.store = [this](const std::string& key, freshness::RelayRoutePtr r) { relay_routes_.Store(key, std::move(r)); };
  rh.allowed_relay_route = [this](std::string_view relay, freshness::RelayRoutePtr r) {
    return server_routes_->allowedRelayRoute(relay, std::move(r));
  };
  rh.notify_relay_route_updated = [this](const std::string& key, freshness::RelayRoutePtr r) {
    relay_health_->Sessions().notifyRelayRouteUpdated(key, std::move(r));
  };
  rh.update_watched_route = [this](const std::string& relay, freshness::RelayRoutePtr r) {
    if (observer_) observer_->UpdateRoute(relay, r);
  };
  rh.each_flow = [this](const std::function<void(const freshness::RouteFlow&)>& visit) { EachRouteFlow(visit); };
  // The patch is the front end's relay route map type.
  static_assert(std::is_same_v<freshness::RelayRoutePatch, adapter::RelayRouteMap>);
  rh.emit = [this](std::string_view name, std::any value) { events_->Emit(name, std::move(value)); };
  rh.optimize = [this](const runtime::Context& ctx, const std::vector<std::string>& items) {
    auto request = settings->NewOptimizeRequest(data::OPTIMIZE_SELECTION_SPECIFIC, items);
    if (options_.optimize_run) return options_.optimize_run(ctx, request);
    return request ? optimizer_->Optimize(ctx, *request, nullptr) : adapter::RelayRouteMap{};
  };
  rh.relay_optimize_items = [this](const std::string& relay, bool all) { return relayOptimizeItems(relay, all); };
  rh.desired_slots = [this](const std::string& relay) { return desiredRouteSlotsForNode(relay); };
  rh.optimize_running = [this] { return optimizeRunning(); };
  // A first path whose entry server was measured lately without an answer.
  rh.stable_entry_dead = [this](const data::NodeRoute& path) {
    if (path.hops_size() == 0) return false;
    auto [id, version] = nodeIDAndVersionForIP(path.hops(0).ip(), catalog_->GetNodes());
    if (id.empty() || !server_refresh_->nodeMeasurementFresh(id)) return false;
    return NodeRoutes().Load(id + "-" + version) == nullptr;
  };
  wiring_.Note("relay_refresh", rh);
  relay_refresh_ = std::make_unique<freshness::RelayRefresh>(std::move(rh));

  PublishHooks ph;
  ph.ctx = ctx_;
  ph.clock = &clock_;
  ph.store = [this](const std::string& key, RelayRoutePtr r) { relay_routes_.Store(key, std::move(r)); };
  ph.load = [this](std::string_view key) { return relay_routes_.Load(key); };
  ph.relay_routes = [this] { return relay_routes_.Snapshot(); };
  ph.allowed_relay_route = [this](std::string_view relay, RelayRoutePtr r) {
    return server_routes_->allowedRelayRoute(relayIDOfRouteKey(relay), std::move(r));
  };
  ph.publish_relay_route_patch = [this](const RelayRoutePatch& patch) {
    relay_refresh_->syncCommittedRelayRoutes(patch);
  };
  ph.apply_probe_slot = [](data::NodeRoute* path, const charts::ProbedRouteSlot& s) {
    freshness::applyProbeSlotToNodeRoute(path, s);
  };
  ph.active_relay_tags = [this](std::string_view relay) { return activeRelayTagsForNode(relay); };
  ph.force_probe_route = [this](std::string_view key) {
    if (observer_) observer_->forceProbeRoute(std::string(key));
  };
  ph.hold_owner = [weak = weak_from_this()]() -> std::shared_ptr<void> { return weak.lock(); };
  wiring_.Note("probe_publisher", ph);
  probe_publisher_ = std::make_shared<ProbePublisher>(std::move(ph), entry_prober_.get());

  freshness::ServerRefreshHooks sh;
  sh.ctx = ctx_;
  sh.clock = &clock_;
  sh.debug = [this](const std::string& line) {
    if (options_.logger) options_.logger->Debug(line);
  };
  sh.nodes = [this] {
    std::vector<freshness::NodePtr> out;
    for (auto& [id, n] : catalog_->GetNodes()) out.push_back(n);
    return out;
  };
  sh.route_ip = [this] { return static_cast<int>(settings->NewOptimizeRequest(data::OPTIMIZE_SELECTION_SPECIFIC, {})->ip()); };
  sh.paused = [this] {
    const bool first_done =
        options_.initial_optimize_done ? options_.initial_optimize_done() : initialOptimizeDone();
    const bool iface_runs = options_.iface_optimize_running && options_.iface_optimize_running();
    return !first_done || optimizeRunning() || iface_runs;
  };
  sh.measure = [this](const runtime::Context& ctx, const data::Node& node, int version) -> RoutePtr {
    auto request = settings->NewOptimizeRequest(data::OPTIMIZE_SELECTION_SPECIFIC, {node.id()});
    auto r = std::make_shared<data::OptimizeRequest>(*request);
    r->set_ip(version == 6 ? data::OPTIMIZE_PROTOCOL_IPV6 : data::OPTIMIZE_PROTOCOL_IPV4);
    return entry_prober_->OptimizeRoute(ctx, *r, node);
  };
  sh.node_route = [this](const std::string& key) { return NodeRoutes().Load(key); };
  sh.store_node_route = [this](const std::string& key, RoutePtr r) {
    if (r) NodeRoutes().Store(key, std::move(r));
    else NodeRoutes().Delete(key);
  };
  sh.relay_routes = [this] { return relay_routes_.Snapshot(); };
  sh.rebuild_relay = [this](const std::string& relay) {
    // Published like every other writer of the store, so the sessions and
    // the observer follow the rebuilt routes.
    (void)relay_refresh_->refreshWatchedRelayRoute(relay, freshness::kRefreshLimit, false);
  };
  sh.emit_entry_rtts = [this] {
    auto snap = entry_rtt_.Snapshot();
    if (!snap.empty()) events_->Emit("iface-entry-rtt", std::move(snap));
  };
  sh.realtime = [this] {
    auto s = settings->GetClientSettings();
    return !s || !s->has_realtime_optimization() || s->realtime_optimization();
  };
  sh.go = [this](std::function<void()> fn) {
    (void)runtime::SpawnCounted(*loops_, loops_, "coordinator-server-refresh", std::move(fn));
  };
  std::weak_ptr<Coordinator> weak = weak_from_this();
  sh.pin = [weak]() -> std::shared_ptr<const void> { return weak.lock(); };
  wiring_.Note("server_refresh", sh);
  server_refresh_ = std::make_unique<freshness::ServerRefresh>(std::move(sh));
}

void Coordinator::optimizeRelayFresh(const std::string& relay_id) {
  if (options_.optimize_relay_fresh) {
    options_.optimize_relay_fresh(relay_id);
    return;
  }
  relay_refresh_->optimizeRelayFresh(relay_id);
}

std::vector<std::string> Coordinator::relayOptimizeItems(const std::string& relay_id, bool all_entries) {
  NodeMap all = catalog_->GetNodes(), edges;
  for (const auto& [id, n] : all) {
    if (n && (n->flags() & data::NODE_FLAG_EDGE) != 0) edges[id] = n;
  }
  const NodeMap entries = routeEntryNodes(all, edges, server_routes_->serverRoutes());
  return freshness::relayOptimizeItems(relay_id, all, entries, all_entries,
                                       [this](const std::string& id) { return server_refresh_->nodeMeasurementFresh(id); });
}

int Coordinator::desiredRouteSlotsForNode(const std::string& relay_id) {
  std::vector<freshness::ConnectionSlots> conns;
  trackers_->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
    trackers::TrackerMetadata m = t->Metadata();
    auto route = m.Metadata.RelayRoute.load();
    if (!route || route->tag() != relay_id) return true;
    auto state = m.Metadata.ProfileState.load();
    if (!state && m.Metadata.Profile) state = rules_->GetProfileState(m.Metadata.Profile->id());
    freshness::ConnectionSlots c;
    if (state) {
      Ref<data::Profile> profile = m.Metadata.Profile ? m.Metadata.Profile : catalog_->GetProfile(state->profileid());
      const uint32_t flags = profile ? profile->flags() : 0;
      c.has_state = true;
      c.uses_route_cap = state->has_route_connections() ||
                         ((flags & data::PROFILE_PREVENT_DISCONNECT) != 0 && (flags & data::PROFILE_MULTIPATH) == 0);
      if (c.uses_route_cap) c.route_cap = leg_planner_->effectiveRouteCap(state, profile);
      if (state->has_tcp_connections()) c.tcp = state->tcp_connections();
      if (state->has_udp_connections()) c.udp = state->udp_connections();
      if (!c.uses_route_cap && !c.tcp && !c.udp) {
        for (const auto& iface : leg_planner_->EffectiveProfileNetworkInterfaces(profile, state))
          c.iface_routes.push_back(leg_planner_->clientTcpRoutesForInterface(iface) +
                                   leg_planner_->clientUdpRoutesForInterface(iface));
      }
    }
    conns.push_back(std::move(c));
    return true;
  });
  return freshness::desiredRouteSlots(conns);
}

void Coordinator::propagateProbeMetrics(const std::string& route_key,
                                        const std::vector<charts::ProbedRouteSlot>& slots) {
  if (slots.empty()) return;
  auto src = ProbeMetricSourcesOf();
  (void)freshness::propagateRouteProbeMetrics(src, route_key, slots);
  if (!observer_) return;
  if (auto copy = freshness::watchedRouteWithProbes(src, route_key, slots)) {
    observer_->UpdateRoute(route_key, std::move(copy));
  }
}

}  // namespace velkor::coordinator
