// The route observer inside the coordinator: its hooks into the stores, the
// trackers, the chart store, the leg planning and the interface lists, the
// probe clients it builds (or the probe pinger hook supplies), and the
// operations the coordinator forwards to it. Lag repair, leg switching and
// the transport learner come from lagrepairing.cpp, probe figures and
// candidate fetches from freshness.cpp, the internet ping series from the
// interface checks.
#include <set>

#include "common/format/format.h"
#include "coordinator/assembly.h"
#include "coordinator/coordinator.h"
#include "coordinator/legs/select.h"
#include "coordinator/optimize/entryrtt.h"
#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/relaykeys.h"
#include "data/records.h"

namespace velkor::coordinator {

// Builds the target planner first and the observer second, since the observer's hooks call the
// planner without a null check. Services owns both, so hooks that need it capture a weak pointer:
// a strong one would make a cycle and keep Services alive for good. Once Services is gone, those
// hooks return an empty or default value.
void AssembleRouteObserver(Services& svc) {
  std::weak_ptr<Services> weak = svc.weak;
  observer::TargetHooks th;
  // The chart store is locked through its own weak pointer, so the hook does not prolong its life;
  // after it is gone a key has no live legs.
  th.live_legs = [store = std::weak_ptr<charts::RouteChartStore>(svc.options.chart_store)](const std::string& key) {
    auto s = store.lock();
    return s ? s->LiveLegsForRelayTag(key) : std::vector<charts::RelayTagLeg>{};
  };
  th.now_ms = [&svc] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(svc.clock.Wall().time_since_epoch()).count();
  };
  th.node_route_by_path_key = [weak](std::string_view node_id, std::string_view path_key) -> observer::RoutePtr {
    auto self = weak.lock();
    if (!self || !self->leg_planner) return nullptr;
    return self->leg_planner->nodeRouteByPathKey(std::string(node_id), std::string(path_key));
  };
  th.route_connections = [weak](const std::string& key) {
    std::vector<observer::TargetConn> out;
    auto self = weak.lock();
    if (!self) return out;
    self->trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      trackers::TrackerMetadata m = t->Metadata();
      // Loaded once into a local, so the tag test, the emptiness test and the policy call below
      // all work on the same record even if the connection is given another route meanwhile.
      auto relay = m.Metadata.RelayRoute.load();
      if (!relay || relay->tag() != key || relay->routes_size() == 0) return true;
      observer::TargetConn c;
      c.profile = m.Metadata.Profile;
      c.state = m.Metadata.ProfileState.load();
      // The state held by the connection wins; the rules are asked by profile id only when it has
      // none.
      if (!c.state && c.profile) c.state = self->rules->GetProfileState(c.profile->id());
      // Probed as the relay choice would hand it out.
      c.route = self->route_policy
                    ? self->route_policy->applyDomesticRoutePolicy(relay, c.state, m.Metadata.Destination)
                    : relay;
      // Needed although the relay had paths above: the policy returns null when every path enters
      // at home and local routes are off, and a route with no paths when neither a direct nor a
      // one-server path is left.
      if (!c.route || c.route->routes_size() == 0) return true;
      out.push_back(std::move(c));
      return true;
    });
    return out;
  };
  th.path_keys_for_relay_node = [weak](std::string_view node_id) {
    auto self = weak.lock();
    return self && self->leg_planner ? self->leg_planner->pathKeysForRelayNode(std::string(node_id), {})
                                     : std::vector<std::string>{};
  };
  th.iface_warming = [weak](std::string_view iface) {
    auto self = weak.lock();
    return self && self->warmup && self->warmup->InterfaceRouteWarming(std::string(iface));
  };
  th.unified_legs = [weak](const observer::StatePtr& state, std::string_view iface,
                           const std::vector<std::string>& keys) {
    auto self = weak.lock();
    return self ? self->leg_planner->UnifiedRouteLegsForInterface(state, std::string(iface), keys)
                : std::vector<adapter::RouteTransportLeg>{};
  };
  // Needs no service: the legs follow from the count and the keys alone, and are only converted to
  // the adapter's type here.
  th.cold_start_legs = [](uint32_t n, const std::vector<std::string>& keys) {
    std::vector<adapter::RouteTransportLeg> out;
    for (const auto& c : legs::ColdStartTransportLegs(n, keys)) out.push_back({c.pathKey, c.network});
    return out;
  };
  // The two counts differ in their default: without Services this one gives 0 TCP routes, while
  // the UDP hook below gives 1.
  th.effective_tcp = [weak](const observer::StatePtr& state, std::string_view iface) -> uint32_t {
    auto self = weak.lock();
    return self ? self->leg_planner->EffectiveTcpRoutesForInterface(state, std::string(iface)) : 0;
  };
  th.effective_udp = [weak](const observer::StatePtr& state, std::string_view iface) -> uint32_t {
    auto self = weak.lock();
    return self ? self->leg_planner->EffectiveUdpRoutesForInterface(state, std::string(iface)) : 1;
  };
  th.effective_interfaces = [weak](const observer::ProfilePtr& profile, const observer::StatePtr& state) {
    auto self = weak.lock();
    return self ? self->leg_planner->EffectiveProfileNetworkInterfaces(profile, state) : std::vector<std::string>{};
  };
  // Without a warm-up the names come back unchanged, so the planner still has its ordinary
  // interfaces.
  th.merge_warming = [weak](std::vector<std::string> names) {
    auto self = weak.lock();
    return self && self->warmup ? self->warmup->MergeWarmingProbeInterfaces(names) : names;
  };
  // Must run before the move below: the planner takes th over, and a hook set afterwards would not
  // reach it.
  LagRepairTargetHooks(svc, th);
  svc.wiring.Note("probe_targets", th);
  svc.probe_targets = std::make_unique<observer::TargetPlanner>(std::move(th));

  observer::ObserverHooks h;
  h.clock = &svc.clock;
  h.logger = svc.options.logger;
  // Searches the verified interfaces of the asked IP family only, so a name verified for IPv4
  // alone gives nullopt when asked for IPv6. The result is a copy and outlives the list.
  h.pool.find_interface = [weak](std::string_view name, bool ipv6) -> std::optional<common::control::Interface> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    for (const auto& i : self->interfaces->Verified(ipv6)) {
      if (i.Name == name) return i;
    }
    return std::nullopt;
  };
  h.pool.new_pinger = [weak](const common::control::Interface* iface, const observer::RouteProbeTarget& target)
      -> std::pair<observer::PingerRef, observer::CloseFunc> {
    auto self = weak.lock();
    if (!self) return {};
    // A supplied pinger hook replaces the echo client entirely; it is given the target but not the
    // interface.
    if (self->probe_pinger_hook) return self->probe_pinger_hook(target);
    std::shared_ptr<common::control::InterfaceFinder> finder;
    if (auto n = Network(*self)) finder = n->InterfaceFinder();
    // Any network other than "tcp" is probed over UDP. The finder is passed only together with an
    // interface; an unbound client gets null for both.
    observer::PingerRef p = NewEchoClient(target.network == "tcp" ? "tcp" : "udp", observer::kProbeClientTimeout,
                                          iface, iface ? finder : nullptr);
    // The close function holds its own reference to the client, so the client still exists when it
    // is called; the result of Close is dropped.
    return {p, [p] { (void)p->Close(); }};
  };
  h.probe_targets = [weak](const std::string& key) {
    auto self = weak.lock();
    return self ? self->probe_targets->liveProbeTargetsForRelay(key) : std::vector<observer::RouteProbeTarget>{};
  };
  h.explore_targets = [weak](const std::string& key) {
    auto self = weak.lock();
    return self ? self->probe_targets->exploreTargets(key) : std::vector<observer::RouteProbeTarget>{};
  };
  h.node = [weak](std::string_view id) -> std::shared_ptr<const data::Node> {
    auto self = weak.lock();
    return self ? self->catalog->GetNode(id) : nullptr;
  };
  h.nodes = [weak] {
    std::vector<std::shared_ptr<const data::Node>> out;
    if (auto self = weak.lock()) {
      for (auto& [id, n] : self->catalog->GetNodes()) out.push_back(n);
    }
    return out;
  };
  // On by default: missing Services, missing settings and an unset field all give true, and only a
  // field explicitly set to false turns it off.
  h.realtime_optimization = [weak] {
    auto self = weak.lock();
    auto s = self ? self->settings->GetClientSettings() : nullptr;
    return !s || !s->has_realtime_optimization() || s->realtime_optimization();
  };
  h.emit = [weak](std::string_view name, std::any value) {
    if (auto self = weak.lock()) self->events->Emit(name, std::move(value));
  };
  h.ingest_chart_probes = [store = std::weak_ptr<charts::RouteChartStore>(svc.options.chart_store)](
                              const std::string& key, const std::vector<charts::ProbedRouteSlot>& slots, int64_t at) {
    if (auto s = store.lock()) s->IngestRouteChartProbes(key, slots, at);
  };
  h.ingest_entry_rtt = [weak](const std::string& key, const std::vector<charts::ProbedRouteSlot>& slots) {
    auto self = weak.lock();
    if (!self) return;
    // The hooks in ih capture self strongly, unlike those in h: ih is a local made for this one
    // call, while h is stored in the observer that Services owns. The strong pointer also keeps
    // the catalog, events and stats alive while the slots are worked through.
    IngestHooks ih;
    ih.nodes = [self] { return self->catalog->GetNodes(); };
    ih.emit = [self](std::string_view event, std::map<std::string, float> snap) {
      self->events->Emit(event, std::move(snap));
    };
    ih.edge_ping = [self](std::string_view iface, std::string_view node, std::string_view version,
                          std::string_view network, float ms, runtime::WallTime at) {
      self->stats->RecordStatsEdgePing(iface, node, version, network, ms, at);
    };
    ih.clock = &self->clock;
    ih.mark_node_measured = [self](std::string_view id, std::string_view version) {
      self->server_refresh->markNodeMeasured(std::string(id), version);
    };
    // The results go straight into the entry_rtt of Services; ih supplies the node list and clock
    // and carries the side effects, which are events, edge ping statistics and marking nodes as
    // measured.
    ingestProbeSlotsIntoIfaceEntryRTT(self->entry_rtt, key, slots, ih);
  };
  h.promote_warmed = [weak](const std::vector<charts::ProbedRouteSlot>& slots) {
    auto self = weak.lock();
    if (self && self->warmup) self->warmup->considerPromoteWarmedInterfaces(slots);
  };
  // Adds up the speed of every connection whose relay tag equals the key. Absolute values keep the
  // directions from cancelling out: 200 up and -500 down count as 700, not -300.
  h.route_speed = [weak](const std::string& key) {
    double sum = 0;
    auto self = weak.lock();
    if (!self) return sum;
    self->trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      trackers::TrackerMetadata m = t->Metadata();
      auto relay = m.Metadata.RelayRoute.load();
      if (relay && relay->tag() == key) {
        sum += std::abs(static_cast<double>(m.UploadSpeed())) + std::abs(static_cast<double>(m.DownloadSpeed()));
      }
      return true;
    });
    return sum;
  };
  // Probe figures into the relay routes, the live figures of the status and
  // the candidates of a scoped run (freshness.cpp).
  h.propagate_probe_metrics = [weak](const std::string& key, const std::vector<charts::ProbedRouteSlot>& slots) {
    if (auto self = weak.lock()) propagateProbeMetrics(*self, key, slots);
  };
  h.route_metrics = [weak](const std::string& key, const data::RelayRoute& route) {
    observer::RouteMetrics out;
    auto self = weak.lock();
    // The observer is tested as well because svc.observer is assigned only after its constructor
    // returns; a call made during construction would find it null.
    if (!self || !self->observer) return out;
    float last = 0;
    std::vector<charts::ProbedRouteSlot> slots;
    auto activity = self->observer->Routes().Activity(key);
    if (activity) {
      // The latency and slots are copied under the shared lock, so they belong together, and the
      // lock is released before the figures are computed from the copies.
      std::shared_lock lock(activity->Mutex);
      last = activity->LastLatency;
      slots = activity->ProbedSlots;
    }
    // The flag tells a route that has an activity record but no figures yet from one without a
    // record; both come here with latency 0 and no slots.
    auto m = freshness::liveRouteMetrics(&route, activity != nullptr, last, slots);
    out.avg = m.avg_latency;
    out.min = m.min_latency;
    out.max = m.max_latency;
    out.loss = m.packet_loss;
    out.jitter = m.jitter;
    out.score = m.score;
    return out;
  };
  // The refresh works by relay id, so the route key is reduced to one first. A refresh without a
  // result and one that found nothing both end as an empty map, which the observer cannot tell
  // apart.
  h.refresh_candidates = [weak](const std::string& key, runtime::Duration limit) {
    auto self = weak.lock();
    auto got =
        self ? self->relay_refresh->RefreshWatchedRelayRouteCandidates(relayIDOfRouteKey(key), limit) : std::nullopt;
    return got ? std::map<std::string, observer::RelayRoutePtr>(got->begin(), got->end())
               : std::map<std::string, observer::RelayRoutePtr>{};
  };
  // Both calls add to h and so must come before it is moved into the observer.
  LagRepairObserverHooks(svc, h);
  WireInternetIntoObserver(svc, h);
  // The lag fix is made after the observer: looked up at each call.
  h.auto_repair_relay = [weak](const std::string& key, const std::vector<std::string>& ifaces) {
    auto self = weak.lock();
    if (self && self->lag_fix) self->lag_fix->autoRepairRelay(key, ifaces);
  };
  // Gives false once Services is gone, so a late caller sees no run in progress.
  h.optimize_running = [weak] {
    auto self = weak.lock();
    return self && optimizeRunning(*self);
  };
  // Noted before the move, while h still holds its hooks.
  svc.wiring.Note("observer", h);
  svc.observer = std::make_shared<observer::RouteObserver>(std::move(h), svc.ctx);
}

// Does nothing without an observer or a route. Whether the connection carries game packets is
// worked out here from its id and handed over with the route.
void StartWatchingRoute(Services& svc, std::string_view route_tag, Ref<data::RelayRoute> route,
                        const common::uuid::UUID& connection_id) {
  if (!svc.observer || !route) return;
  svc.observer->StartWatching(route_tag, std::move(route), RouteCarriesGamePackets(svc, connection_id), connection_id);
}

// Builds the route keys in use for a node from the live connections: node "n1" with one IPv4 UDP
// connection gives "n1-ipv4-udp". The set folds connections that share a key into one entry and
// returns the keys sorted.
std::vector<std::string> activeRelayTagsForNode(Services& svc, std::string_view node_id) {
  std::set<std::string> keys;
  svc.trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
    trackers::TrackerMetadata m = t->Metadata();
    auto relay = m.Metadata.RelayRoute.load();
    if (!relay || relay->tag() != node_id) return true;
    const auto& dst = m.Metadata.Destination;
    // An IPv4 address mapped into IPv6 counts as IPv4, and so does a destination that is not an
    // IP, such as a domain name; only a real IPv6 address gives "-ipv6-".
    bool v6 = dst.IsIP() && !(dst.Addr.Is4() || dst.Addr.Is4In6());
    keys.insert(std::string(node_id) + (v6 ? "-ipv6-" : "-ipv4-") + m.Metadata.Network);
    return true;
  });
  return {keys.begin(), keys.end()};
}

}  // namespace velkor::coordinator
