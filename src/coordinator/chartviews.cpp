// The profile charts, route diagram and location monitor over the
// coordinator's stores; the location probers probe through the route
// observer's rounds and pools.
#include <cmath>

#include "coordinator/assembly.h"
#include "coordinator/coordinator.h"
#include "coordinator/legs/select.h"
#include "coordinator/optimize/entryrtt.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/trackers/tracker.h"
#include "coordinator/views/diagram.h"
#include "coordinator/views/observerprobe.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace {

// Turns a tracker's metadata into the plain record the views work with. Usage and speed add both
// directions, and the network is normalized the same way as in the chart series, so the two can be
// compared.
views::ProfileConn ConnOf(const trackers::TrackerMetadata& m) {
  views::ProfileConn c;
  c.id = m.ID.String();
  c.connID = m.Metadata.ConnectionID;
  c.start = std::chrono::duration_cast<std::chrono::milliseconds>(m.CreatedAt.time_since_epoch()).count();
  c.usage = m.Upload() + m.Download();
  c.speed = m.UploadSpeed() + m.DownloadSpeed();
  // The lowest latency is preferred; zero or less means there is none yet, and the average stands
  // in.
  c.latency = m.MinLatency > 0 ? static_cast<float>(m.MinLatency) : m.AvgLatency;
  c.network = charts::NormalizeChartNetwork(m.Metadata.Network);
  const auto& dst = m.Metadata.Destination;
  if (dst.IsIP()) {
    c.ipVersion = dst.Addr.Is4() || dst.Addr.Is4In6() ? 4 : 6;
    c.server = dst.String();
  }
  c.relay = m.Metadata.RelayRoute.load();
  return c;
}

}  // namespace

// Builds one set of hooks and hands it to the profile charts and the location monitors. The
// services own these views, and the views hold the hooks, so a strong reference in a hook would be
// a cycle that is never freed. Hooks that need the services therefore lock a weak reference on
// each call and give an empty or neutral answer once it is gone. The clock is a bare pointer and
// has to outlive the views.
void AssembleChartViews(Services& svc) {
  std::weak_ptr<Services> weak = svc.weak;
  views::ViewHooks h;
  h.clock = &svc.clock;
  h.profile = [weak](std::string_view id) -> Ref<data::Profile> {
    auto self = weak.lock();
    return self ? self->catalog->GetProfile(id) : nullptr;
  };
  h.profile_state = [weak](std::string_view id) -> Ref<data::ProfileState> {
    auto self = weak.lock();
    return self ? self->rules->GetProfileState(id) : nullptr;
  };
  h.title = [weak](std::string_view id) -> Ref<data::Title> {
    auto self = weak.lock();
    return self ? self->catalog->GetTitle(id) : nullptr;
  };
  h.profile_connections = [weak](std::string_view id) {
    std::vector<views::ProfileConn> out;
    auto self = weak.lock();
    if (!self) return out;
    self->trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      trackers::TrackerMetadata m = t->Metadata();
      if (m.Metadata.Profile && m.Metadata.Profile->id() == id) out.push_back(ConnOf(m));
      return true;
    });
    return out;
  };
  h.each_tracked_route = [weak](const std::function<void(std::string_view, std::string_view)>& visit) {
    auto self = weak.lock();
    if (!self) return;
    self->trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      trackers::TrackerMetadata m = t->Metadata();
      // Loaded once into a local, so that the null test and the tag read see the same route even
      // if it is replaced meanwhile. The visitor gets views into objects held only for this round
      // and must copy what it keeps.
      auto relay = m.Metadata.RelayRoute.load();
      if (m.Metadata.Profile && relay) visit(m.Metadata.Profile->id(), relay->tag());
      return true;
    });
  };
  // Shared by the nodes and relay_catalog hooks, so both start from the same list; the relay
  // catalog then drops null entries and nodes without the relay flag.
  auto nodes = [weak] {
    std::vector<Ref<data::Node>> out;
    auto self = weak.lock();
    if (!self) return out;
    for (auto& [id, n] : self->catalog->GetNodes()) out.push_back(n);
    return out;
  };
  h.nodes = nodes;
  h.relay_catalog = [nodes] {
    std::vector<Ref<data::Node>> out;
    for (auto& n : nodes()) {
      if (n && (static_cast<uint32_t>(n->flags()) & data::NODE_FLAG_RELAY) != 0) out.push_back(n);
    }
    return out;
  };
  h.node = [weak](std::string_view id) -> Ref<data::Node> {
    auto self = weak.lock();
    return self ? self->catalog->GetNode(id) : nullptr;
  };
  h.node_for_ip = [weak](std::string_view ip) -> std::pair<std::string, std::string> {
    auto self = weak.lock();
    if (!self) return {};
    return nodeIDAndVersionForIP(ip, self->catalog->GetNodes());
  };
  h.relay_route = [weak](std::string_view key) -> Ref<data::RelayRoute> {
    auto self = weak.lock();
    return self ? self->relay_routes.Load(key) : nullptr;
  };
  // Searches a snapshot of the relay routes for the node route with this path key and returns the
  // first match. An empty relay id or path key finds nothing.
  h.node_route_by_path_key = [weak](std::string_view relay_id, std::string_view path_key) -> Ref<data::NodeRoute> {
    auto self = weak.lock();
    if (!self || relay_id.empty() || path_key.empty()) return nullptr;
    for (auto& [key, route] : self->relay_routes.Snapshot()) {
      // A route belongs to the relay if its key starts with the id and a dash, or if its tag
      // equals the id. The dash matters: for "r1" the key "r1-x" fits, while "r10-x" has a 0 in
      // that place and does not.
      bool of_relay = (key.size() > relay_id.size() && key.compare(0, relay_id.size(), relay_id) == 0 &&
                       key[relay_id.size()] == '-') ||
                      (route && route->tag() == relay_id);
      if (!of_relay || !route) continue;
      for (int i = 0; i < route->routes_size(); i++) {
        // The result points inside the relay route and shares its ownership, so it stays valid
        // after the snapshot is gone.
        if (views::NodeRoutePathKey(&route->routes(i)) == path_key) return Ref<data::NodeRoute>(route, &route->routes(i));
      }
    }
    return nullptr;
  };
  h.node_status = [weak](const data::Node& node) -> std::string {
    auto self = weak.lock();
    // Without a directory a node is reported as online.
    return self && self->directory ? self->directory->nodeStatus(node) : std::string("online");
  };
  // The same default the leg planning uses for a state without its own cap.
  h.default_route_cap = [](const data::ProfileState* state, const data::Profile* profile) {
    return legs::ProfileRouteCap(state, profile, 0, 1);
  };
  // The node has to fit the profile state's selection first. Without a profile that is enough;
  // with one, the chooser is asked with the profile's node groups, and an empty rejection text
  // means the node is accepted.
  h.relay_selection = [weak](const data::Node& node, const data::ProfileState* state, const data::Profile* profile) {
    auto self = weak.lock();
    if (!self || !self->relay_chooser || !nodeMatchesProfileSelection(&node, state)) return false;
    if (profile == nullptr) return true;
    std::vector<std::string> groups(profile->node_group_ids().begin(), profile->node_group_ids().end());
    return self->relay_chooser->Groups().relayNodeRejection(&node, profile, groups, false).empty();
  };
  // The rank is the index of the first selected city that matches. A node that matches none gets
  // the number of cities and so sorts last: with three cities, a match on the second gives 1 and
  // no match gives 3.
  h.preview_selection_rank = [](const data::Node& node, const data::ProfileState& state) {
    for (int i = 0; i < state.cities_size(); i++) {
      if (citySelectionMatchesNode(state.cities(i), &node)) return i;
    }
    return state.cities_size();
  };
  h.city_key = [](const data::Node& node) { return nodeLocalizedCityKey(&node); };
  h.home_country = [weak]() -> std::string {
    auto self = weak.lock();
    if (!self || !self->route_policy) return {};
    auto [code, known] = self->route_policy->clientDomesticGeo();
    // A country that is not known is passed on as an empty string, whatever code came with it.
    return known ? code : std::string();
  };
  h.allow_local_routes = [weak](const data::ProfileState* state) {
    auto self = weak.lock();
    // A view of the caller's record for the call only.
    Ref<data::ProfileState> view(Ref<data::ProfileState>(), state);
    // Without a route policy, local routes are allowed unless the state says otherwise: a null
    // state or an unset field gives true, and only a field set to false gives false.
    return self && self->route_policy ? self->route_policy->AllowLocalRoutes(view)
                                      : !(state && state->has_allow_local_routes()) || state->allow_local_routes();
  };
  h.city_details = [weak](std::string_view key, std::string_view lang) -> std::shared_ptr<adapter::ServerCityDetails> {
    auto self = weak.lock();
    if (!self) return nullptr;
    auto d = self->directory->GetServerCityDetails(key, lang);
    return d ? std::make_shared<adapter::ServerCityDetails>(std::move(*d)) : nullptr;
  };
  h.entry_rtt = [weak](std::string_view iface, std::string_view node, std::string_view version,
                       std::string_view transport) {
    auto self = weak.lock();
    return self ? self->entry_rtt.Lookup(iface, node, version, transport) : 0.f;
  };
  // Zero stands for no known ping: the services are gone, there are no server routes, or they
  // offer no ping lookup.
  h.server_leg_ping = [weak](std::string_view from, std::string_view to) -> int32_t {
    auto self = weak.lock();
    if (!self || !self->server_routes) return 0;
    auto pings = self->server_routes->serverLegPings();
    return pings ? pings(from, to) : 0;
  };
  h.score = [](int32_t avg, int32_t min, int32_t max, float jitter, float loss) {
    return scoreFromMetrics(avg, min, max, jitter, loss);
  };
  h.probe_node_routes = [weak](const std::vector<Ref<data::NodeRoute>>& routes, std::string_view iface) {
    auto self = weak.lock();
    return self ? self->probe_publisher->ProbeNodeRoutes(routes, iface) : std::vector<Ref<data::NodeRoute>>{};
  };
  h.force_probe_relay = [weak](std::string_view relay) {
    if (auto self = weak.lock()) self->probe_publisher->ForceProbeRelay(relay);
  };
  // Only the profile's id is used, and both records are read again from the stores. The state
  // argument merely decides whether a stored state takes part, so changes made to the passed
  // objects have no effect on the answer.
  h.effective_interfaces = [weak](const data::Profile* profile, const data::ProfileState* state) {
    auto self = weak.lock();
    if (!self || profile == nullptr) return std::vector<std::string>{};
    auto stored = state ? self->rules->GetProfileState(profile->id()) : nullptr;
    return self->leg_planner->EffectiveProfileNetworkInterfaces(self->catalog->GetProfile(profile->id()), stored);
  };
  h.default_interface = [weak] {
    auto self = weak.lock();
    auto d = self ? self->interfaces->DefaultInterface() : std::nullopt;
    return d ? d->Name : std::string();
  };
  // Once the services are gone the names come back unfiltered.
  h.present_interfaces = [weak](std::vector<std::string> names) {
    auto self = weak.lock();
    return self ? self->warmup->presentInterfaces(names) : names;
  };
  h.probed_interfaces = [weak] {
    std::vector<std::string> out;
    if (auto self = weak.lock()) {
      for (const auto& i : self->interfaces->ProbedInterfaces()) out.push_back(i.Name);
    }
    return out;
  };
  h.internet_down = [weak](std::string_view iface) {
    auto self = weak.lock();
    // An empty interface name is never reported as down.
    return self && !iface.empty() && self->interfaces->InterfaceInternetDown(std::string(iface));
  };
  h.observer_running = [weak] {
    auto self = weak.lock();
    return self && self->observer && self->observer->MonitoringActive();
  };
  h.new_probe_pool = views::ObserverPools(svc.observer);
  h.probe_round = views::ObserverProbeRounds(svc.observer);
  h.emit_due = [weak](std::string_view name) {
    auto self = weak.lock();
    return self && self->events->UIEmitDue(name, self->clock.Now());
  };
  h.emit = [weak](std::string_view name, std::any value) {
    if (auto self = weak.lock()) self->events->Emit(name, std::move(value));
  };
  h.sample_conn_traffic = [weak](int64_t now) {
    if (auto self = weak.lock()) self->conn_charts->SampleConnTraffic(now);
  };
  // Runs before the hooks are handed on, so that whatever it sets in them reaches both views.
  LagRepairViewHooks(svc, h);
  svc.profile_charts = std::make_shared<views::ProfileCharts>(h, svc.options.chart_store);
  svc.wiring.Note("views", h);
  // The last use of the hooks, so they can be moved. Both views get the same chart store and so
  // work on the same history.
  svc.location_monitors = std::make_shared<views::LocationMonitors>(std::move(h), svc.options.chart_store);
}

}  // namespace velkor::coordinator
