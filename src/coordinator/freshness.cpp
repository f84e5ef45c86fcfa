// The coordinator's side of keeping measurements fresh: the relay route
// refresh and publication, the probe figures carried into the relay
// routes, and the background re-measurement of the servers, over the
// coordinator's stores, trackers, route observer and settings.
#include "coordinator/assembly.h"
#include "coordinator/coordinator.h"
#include "coordinator/freshness/probemetrics.h"
#include "coordinator/freshness/relayrefresh.h"
#include "coordinator/freshness/serverrefresh.h"
#include "coordinator/optimize/probepublish.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/relaykeys.h"
#include "coordinator/trackers/tracker.h"
#include "data/records.h"
#include "runtime/counted.h"

namespace velkor::coordinator {

// Shows visit each tracked connection as a RouteFlow: its route, network and interface as they are
// at this moment, and two functions that write back to the tracker. Those hold the tracker by
// shared pointer and so work even when the flow is kept after the visit, while the copied values
// may be out of date by then.
void EachRouteFlow(Services& svc, const std::function<void(const freshness::RouteFlow&)>& visit) {
  svc.trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
    trackers::TrackerMetadata m = t->Metadata();
    freshness::RouteFlow f;
    f.route = m.Metadata.RelayRoute.load();
    f.network = m.Metadata.Network;
    const auto& d = m.Metadata.Destination;
    // Unmap first, so an IPv4 address written in mapped IPv6 form counts as IPv4. A destination
    // given by name is not counted as IPv6.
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

// Cheap to build anew for each use: the lambdas hold only svc and read the stores when called. The
// result must not outlive svc.
freshness::ProbeMetricSources ProbeMetricSourcesOf(Services& svc) {
  freshness::ProbeMetricSources s;
  s.store = [&svc] { return svc.relay_routes.Snapshot(); };
  // Without an observer the answer is null, so callers need no test of their own.
  s.watched_route = [&svc](std::string_view key) { return svc.observer ? svc.observer->Routes().Route(key) : nullptr; };
  s.each_flow = [&svc](const std::function<void(const freshness::RouteFlow&)>& visit) { EachRouteFlow(svc, visit); };
  s.default_iface = [&svc] {
    auto d = svc.interfaces->DefaultInterface();
    return d ? d->Name : std::string();
  };
  s.preferred_iface = [&svc] { return svc.interfaces->PreferredInterfaceName(); };
  s.publish_probe_patch = [&svc](const std::string& route_key, const freshness::RelayRoutePatch& changed) {
    svc.probe_publisher->publishProbePatch(route_key, changed);
  };
  // These sources can be in use before relay_refresh has been created; fn then runs directly, so
  // its work is not lost.
  s.handover = [&svc](const std::function<void()>& fn) {
    if (svc.relay_refresh) {
      svc.relay_refresh->WithHandover(fn);
    } else {
      fn();
    }
  };
  return s;
}

// Creates the relay refresh, the probe publisher and the server refresh, in that order. Their
// hooks refer to one another, and stable_entry_dead even to the server refresh that is made last.
// This works because a hook looks the member up only when called, so no hook that needs a later
// part may run before this function has created it.
void AssembleFreshness(Services& svc) {
  svc.wiring.Note("probe_metrics", ProbeMetricSourcesOf(svc));
  freshness::RefreshHooks rh;
  rh.ctx = svc.ctx;
  rh.clock = &svc.clock;
  rh.load = [&svc](std::string_view key) { return svc.relay_routes.Load(key); };
  rh.store = [&svc](const std::string& key, freshness::RelayRoutePtr r) { svc.relay_routes.Store(key, std::move(r)); };
  rh.allowed_relay_route = [&svc](std::string_view relay, freshness::RelayRoutePtr r) {
    return svc.server_routes->allowedRelayRoute(relay, std::move(r));
  };
  rh.notify_relay_route_updated = [&svc](const std::string& key, freshness::RelayRoutePtr r) {
    svc.relay_health->Sessions().notifyRelayRouteUpdated(key, std::move(r));
  };
  rh.update_watched_route = [&svc](const std::string& relay, freshness::RelayRoutePtr r) {
    if (svc.observer) svc.observer->UpdateRoute(relay, r);
  };
  rh.each_flow = [&svc](const std::function<void(const freshness::RouteFlow&)>& visit) { EachRouteFlow(svc, visit); };
  // The patch is the front end's relay route map type.
  static_assert(std::is_same_v<freshness::RelayRoutePatch, adapter::RelayRouteMap>);
  rh.emit = [&svc](std::string_view name, std::any value) { svc.events->Emit(name, std::move(value)); };
  // A run function from the options replaces the optimizer and gets the request as it is, null
  // included. Otherwise a null request measures nothing and gives an empty map.
  rh.optimize = [&svc](const runtime::Context& ctx, const std::vector<std::string>& items) {
    auto request = svc.settings->NewOptimizeRequest(data::OPTIMIZE_SELECTION_SPECIFIC, items);
    if (svc.options.optimize_run) return svc.options.optimize_run(ctx, request);
    return request ? svc.optimizer->Optimize(ctx, *request, nullptr) : adapter::RelayRouteMap{};
  };
  rh.relay_optimize_items = [&svc](const std::string& relay, bool all) { return relayOptimizeItems(svc, relay, all); };
  rh.desired_slots = [&svc](const std::string& relay) { return desiredRouteSlotsForNode(svc, relay); };
  rh.optimize_running = [&svc] { return optimizeRunning(svc); };
  // A first path whose entry server was measured lately without an answer.
  rh.stable_entry_dead = [&svc](const data::NodeRoute& path) {
    // Without a hop there is no entry server to judge, so the path is not called dead.
    if (path.hops_size() == 0) return false;
    // Maps the address of the first hop back to a node and its IP version; an address that belongs
    // to no catalogue node ends in "not dead".
    auto [id, version] = nodeIDAndVersionForIP(path.hops(0).ip(), svc.catalog->GetNodes());
    // A missing route proves something only after a recent measurement; without one the server may
    // simply not have been measured yet.
    if (id.empty() || !svc.server_refresh->nodeMeasurementFresh(id)) return false;
    // The key is the node id, a dash and the IP version. Measured lately and yet without a stored
    // route means no answer, because store_node_route below deletes the entry when it is given a
    // null route.
    return svc.optimizer->NodeRoutes().Load(id + "-" + version) == nullptr;
  };
  svc.wiring.Note("relay_refresh", rh);
  svc.relay_refresh = std::make_unique<freshness::RelayRefresh>(std::move(rh));

  PublishHooks ph;
  ph.ctx = svc.ctx;
  ph.clock = &svc.clock;
  ph.store = [&svc](const std::string& key, RelayRoutePtr r) { svc.relay_routes.Store(key, std::move(r)); };
  ph.load = [&svc](std::string_view key) { return svc.relay_routes.Load(key); };
  ph.relay_routes = [&svc] { return svc.relay_routes.Snapshot(); };
  // The publisher passes route keys, so the relay id is taken out of the key first; the relay
  // refresh's hook of the same name passes its argument on unchanged.
  ph.allowed_relay_route = [&svc](std::string_view relay, RelayRoutePtr r) {
    return svc.server_routes->allowedRelayRoute(relayIDOfRouteKey(relay), std::move(r));
  };
  ph.publish_relay_route_patch = [&svc](const RelayRoutePatch& patch) {
    svc.relay_refresh->syncCommittedRelayRoutes(patch);
  };
  ph.apply_probe_slot = [](data::NodeRoute* path, const charts::ProbedRouteSlot& s) {
    freshness::applyProbeSlotToNodeRoute(path, s);
  };
  ph.active_relay_tags = [&svc](std::string_view relay) { return activeRelayTagsForNode(svc, relay); };
  ph.force_probe_route = [&svc](std::string_view key) {
    if (svc.observer) svc.observer->forceProbeRoute(std::string(key));
  };
  // svc owns the publisher, so a strong pointer here would form a cycle that never frees either.
  // The caller holds the returned pointer while it works; null means the services are gone.
  ph.hold_owner = [weak = svc.weak]() -> std::shared_ptr<void> { return weak.lock(); };
  svc.wiring.Note("probe_publisher", ph);
  // The entry prober is passed as a bare pointer read at this moment, so it has to be in place
  // before this line and stay alive while the publisher uses it.
  svc.probe_publisher = std::make_shared<ProbePublisher>(std::move(ph), svc.entry_prober.get());

  freshness::ServerRefreshHooks sh;
  sh.ctx = svc.ctx;
  sh.clock = &svc.clock;
  sh.debug = [&svc](const std::string& line) {
    if (svc.options.logger) svc.options.logger->Debug(line);
  };
  sh.nodes = [&svc] {
    std::vector<freshness::NodePtr> out;
    for (auto& [id, n] : svc.catalog->GetNodes()) out.push_back(n);
    return out;
  };
  sh.route_ip = [&svc] {
    return static_cast<int>(svc.settings->NewOptimizeRequest(data::OPTIMIZE_SELECTION_SPECIFIC, {})->ip());
  };
  // Background measuring waits for the first optimization to be done and gives way to a running
  // one, be it a general or an interface run. Without the option for interface runs, none is taken
  // to be running.
  sh.paused = [&svc] {
    const bool first_done =
        svc.options.initial_optimize_done ? svc.options.initial_optimize_done() : initialOptimizeDone(svc);
    const bool iface_runs = svc.options.iface_optimize_running && svc.options.iface_optimize_running();
    return !first_done || optimizeRunning(svc) || iface_runs;
  };
  sh.measure = [&svc](const runtime::Context& ctx, const data::Node& node, int version) -> RoutePtr {
    auto request = svc.settings->NewOptimizeRequest(data::OPTIMIZE_SELECTION_SPECIFIC, {node.id()});
    // A copy, so that the IP version can be set for this one measurement without changing the
    // request the settings returned. A version other than 6 is measured over IPv4.
    auto r = std::make_shared<data::OptimizeRequest>(*request);
    r->set_ip(version == 6 ? data::OPTIMIZE_PROTOCOL_IPV6 : data::OPTIMIZE_PROTOCOL_IPV4);
    return svc.entry_prober->OptimizeRoute(ctx, *r, node);
  };
  sh.node_route = [&svc](const std::string& key) { return svc.optimizer->NodeRoutes().Load(key); };
  // A null route removes the entry instead of storing null, so a server that no longer answers
  // does not keep its old route.
  sh.store_node_route = [&svc](const std::string& key, RoutePtr r) {
    if (r)
      svc.optimizer->NodeRoutes().Store(key, std::move(r));
    else
      svc.optimizer->NodeRoutes().Delete(key);
  };
  sh.relay_routes = [&svc] { return svc.relay_routes.Snapshot(); };
  sh.rebuild_relay = [&svc](const std::string& relay) {
    // Published like every other writer of the store, so the sessions and
    // the observer follow the rebuilt routes.
    (void)svc.relay_refresh->refreshWatchedRelayRoute(relay, freshness::kRefreshLimit, false);
  };
  // An empty snapshot sends no event, so the listeners keep what they were last told.
  sh.emit_entry_rtts = [&svc] {
    auto snap = svc.entry_rtt.Snapshot();
    if (!snap.empty()) svc.events->Emit("iface-entry-rtt", std::move(snap));
  };
  // On unless switched off: missing settings and an unset field both count as true, and only a
  // stored false turns it off.
  sh.realtime = [&svc] {
    auto s = svc.settings->GetClientSettings();
    return !s || !s->has_realtime_optimization() || s->realtime_optimization();
  };
  sh.go = [&svc](std::function<void()> fn) {
    (void)runtime::SpawnCounted(*svc.loops, svc.loops, "coordinator-server-refresh", std::move(fn));
  };
  std::weak_ptr<Services> weak = svc.weak;
  // A strong pointer would again tie svc to a part it owns, so the refresh takes one only for as
  // long as it needs it.
  sh.pin = [weak]() -> std::shared_ptr<const void> { return weak.lock(); };
  svc.wiring.Note("server_refresh", sh);
  svc.server_refresh = std::make_unique<freshness::ServerRefresh>(std::move(sh));
}

// The function from the options, when set, replaces the relay refresh entirely; both do not run.
void optimizeRelayFresh(Services& svc, const std::string& relay_id) {
  if (svc.options.optimize_relay_fresh) {
    svc.options.optimize_relay_fresh(relay_id);
    return;
  }
  svc.relay_refresh->optimizeRelayFresh(relay_id);
}

// Chooses the servers to measure for a relay. The edge nodes and the server routes yield the entry
// nodes, and the function of the same name in freshness makes the choice from these, asking back
// whether a node was measured lately.
std::vector<std::string> relayOptimizeItems(Services& svc, const std::string& relay_id, bool all_entries) {
  NodeMap all = svc.catalog->GetNodes(), edges;
  for (const auto& [id, n] : all) {
    // The edge mark is one bit among the flags, so it is tested with a mask; null records are left
    // out.
    if (n && (n->flags() & data::NODE_FLAG_EDGE) != 0) edges[id] = n;
  }
  const NodeMap entries = routeEntryNodes(all, edges, svc.server_routes->serverRoutes());
  return freshness::relayOptimizeItems(relay_id, all, entries, all_entries, [&svc](const std::string& id) {
    return svc.server_refresh->nodeMeasurementFresh(id);
  });
}

// Describes what each tracked connection on this relay asks for and leaves it to desiredRouteSlots
// to turn the descriptions into one number. Connections without a route or on another relay are
// skipped.
int desiredRouteSlotsForNode(Services& svc, const std::string& relay_id) {
  std::vector<freshness::ConnectionSlots> conns;
  svc.trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
    trackers::TrackerMetadata m = t->Metadata();
    auto route = m.Metadata.RelayRoute.load();
    if (!route || route->tag() != relay_id) return true;
    auto state = m.Metadata.ProfileState.load();
    // The state held by the connection goes first; the rule engine's state for its profile only
    // fills the gap. With neither, the connection is still added, but without any figures.
    if (!state && m.Metadata.Profile) state = svc.rules->GetProfileState(m.Metadata.Profile->id());
    freshness::ConnectionSlots c;
    if (state) {
      Ref<data::Profile> profile =
          m.Metadata.Profile ? m.Metadata.Profile : svc.catalog->GetProfile(state->profileid());
      const uint32_t flags = profile ? profile->flags() : 0;
      c.has_state = true;
      // The route cap applies when the state sets route connections, or when the profile prevents
      // disconnects and is not multipath. A profile with both flags and no such setting therefore
      // has no cap.
      c.uses_route_cap = state->has_route_connections() ||
                         ((flags & data::PROFILE_PREVENT_DISCONNECT) != 0 && (flags & data::PROFILE_MULTIPATH) == 0);
      if (c.uses_route_cap) c.route_cap = svc.leg_planner->effectiveRouteCap(state, profile);
      if (state->has_tcp_connections()) c.tcp = state->tcp_connections();
      if (state->has_udp_connections()) c.udp = state->udp_connections();
      // The client's figures per interface are the last resort, used only when neither a cap nor a
      // TCP or UDP figure was found. Each interface adds the sum of its two figures: 2 TCP and 1
      // UDP routes give an entry of 3.
      if (!c.uses_route_cap && !c.tcp && !c.udp) {
        for (const auto& iface : svc.leg_planner->EffectiveProfileNetworkInterfaces(profile, state))
          c.iface_routes.push_back(svc.leg_planner->clientTcpRoutesForInterface(iface) +
                                   svc.leg_planner->clientUdpRoutesForInterface(iface));
      }
    }
    conns.push_back(std::move(c));
    return true;
  });
  return freshness::desiredRouteSlots(conns);
}

// Carries probe results to the routes in two steps: first to those reached through the probe
// metric sources, then to the observer's watched route. The first step is done without an observer
// too.
void propagateProbeMetrics(Services& svc, const std::string& route_key,
                           const std::vector<charts::ProbedRouteSlot>& slots) {
  if (slots.empty()) return;
  auto src = ProbeMetricSourcesOf(svc);
  (void)freshness::propagateRouteProbeMetrics(src, route_key, slots);
  if (!svc.observer) return;
  // A null result means there is nothing to hand over, and the observer's route stays as it is.
  if (auto copy = freshness::watchedRouteWithProbes(src, route_key, slots)) {
    svc.observer->UpdateRoute(route_key, std::move(copy));
  }
}

}  // namespace velkor::coordinator
