// The coordinator's relay choice, relay route store, leg shortage reports
// and the relay selection role over them.
#include "coordinator/coordinator.h"

#include <algorithm>
#include <set>

#include "coordinator/optimize/entryrtt.h"
#include "coordinator/optimize/relaykeys.h"
#include "runtime/counted.h"
#include "coordinator/trackers/tracker.h"
#include "data/records.h"
#include "geoip/reader.h"
#include "runtime/chan.h"
#include "runtime/timer.h"
#include "service/registry.h"

namespace velkor::coordinator {

void Coordinator::InitRelayChoice() {
  // The chooser runs on connections' tasks that may outlive the coordinator
  // only inside its own calls; the hooks reach the coordinator's parts
  // through this, which owns the chooser.
  RelayChoiceSources src;
  src.clock = &clock_;
  src.logger = options_.logger;
  src.nodes = [this] { return catalog_->NodeList(); };
  src.node = [this](std::string_view id) { return catalog_->GetNode(id); };
  src.node_group = [this](std::string_view id) { return catalog_->GetNodeGroup(id); };
  src.profile_state = [this](std::string_view id) { return rules_->GetProfileState(id); };
  src.title_state = [this](std::string_view id) { return user_data->GetTitleState(id); };
  src.find_profile_by_rule_tag = [this](std::string_view tag) { return rules_->FindProfileByRuleTag(tag); };
  src.server_version = [this] { return versions->GetServerVersion(); };
  src.client_info = [this] { return user_data->GetClientInfo(); };
  src.has_router = [this] { return service::FromContext<adapter::Router>(ctx_) != nullptr; };
  src.country_reader = [this]() -> std::shared_ptr<geoip::Reader> {
    auto router = service::FromContext<adapter::Router>(ctx_);
    return router ? router->GeoIPReader() : nullptr;
  };
  src.relay_routes = &relay_routes_;

  RelayChoiceHooks hooks = options_.relay_choice;
  if (!hooks.verify_relay_chain) {
    hooks.verify_relay_chain = [this](const std::string& node_id, const adapter::Socksaddr& destination,
                                      const std::string& network, const adapter::Ref<data::RelayRoute>& route) {
      relay_health_->scheduleLiveRelayChainVerify(node_id, destination, network, route);
    };
  }
  if (!hooks.hold_rejected) {
    hooks.hold_rejected = [this](const adapter::InboundContext& md) { return rejections_->HoldRejected(md); };
  }
  if (!hooks.warn_limited) {
    hooks.warn_limited = [this](const std::string& key, std::string line) {
      (void)rejections_->WarnLimited(key, std::move(line));
    };
  }
  if (!hooks.refresh_relay_route) {
    hooks.refresh_relay_route = [this](const std::string& relay_id, runtime::Duration limit, bool force) {
      Spawn("coordinator-relay-refresh",
            [this, relay_id, limit, force] { refreshWatchedRelayRoute(relay_id, limit, force); });
    };
  }
  // The policy and geography hooks reach route_policy_ and relay_geo_,
  // made right after the chooser they read.
  if (!hooks.domestic_route_policy) {
    hooks.domestic_route_policy = [this](Ref<data::RelayRoute> route, const data::ProfileState* state,
                                         const adapter::Socksaddr& d) {
      // A non-owning handle: the state outlives the call, and its identity
      // is what finds its profile.
      return route_policy_->applyDomesticRoutePolicy(route, Ref<data::ProfileState>(Ref<data::ProfileState>(), state),
                                                     d);
    };
  }
  if (!hooks.relay_route_unavailable) {
    hooks.relay_route_unavailable = [this](std::string_view key) {
      return relay_health_ && relay_health_->Marks().isRelayRouteUnavailable(std::string(key));
    };
  }
  if (!hooks.keep_relays_on_the_way) {
    hooks.keep_relays_on_the_way = [this](NodeList candidates, const adapter::Socksaddr& d, const std::string&,
                                          const Ref<data::ProfileState>&) {
      return relay_geo_->keepRelaysOnTheWay(std::move(candidates), d);
    };
  }
  if (!hooks.recover_selection_relays) {
    hooks.recover_selection_relays = [this](const adapter::Socksaddr& d, const std::string& network,
                                            const Ref<data::ProfileState>& state, const Ref<data::Profile>& profile) {
      return relay_geo_->recoverSelectionRelays(d, network, state, profile);
    };
  }
  if (!hooks.direct_relays_first) {
    hooks.direct_relays_first = [this](NodeList candidates, const std::string& network,
                                       const Ref<data::ProfileState>& state, const adapter::Socksaddr& d) {
      return route_policy_->directRelaysFirst(std::move(candidates), network, state, d);
    };
  }
  if (!hooks.keep_recent_relay) {
    hooks.keep_recent_relay = [this](const std::string& profile_id, const adapter::Socksaddr& d,
                                     const std::string& network, const NodeList& candidates, Ref<data::Node> chosen,
                                     const Ref<data::ProfileState>& state) {
      return relay_geo_->keepRecentRelay(profile_id, d, network, candidates, std::move(chosen), state);
    };
  }
  if (!hooks.log_skipped_near_relays) {
    hooks.log_skipped_near_relays = [this](const adapter::InboundContext& md, const NodeList& candidates,
                                           const Ref<data::Node>& chosen) {
      relay_geo_->logSkippedNearRelays(candidates, chosen, md.Network, md.ProfileState.load(), md.Profile,
                                       md.Destination);
    };
  }
  if (!hooks.explain_relay_choice) {
    hooks.explain_relay_choice = [this](const adapter::InboundContext& md, const NodeList& candidates,
                                        const Ref<data::Node>& chosen) {
      auto state = md.ProfileState.load();
      relay_geo_->explainRelayChoice(chosen, candidates, md.Network, state, md.Profile, md.Destination,
                                     inSelectionMode(state.get()));
    };
  }
  wiring_.Note("relay_chooser", hooks);
  relay_chooser_ = std::make_unique<RelayChooser>(std::move(src), std::move(hooks));
  InitRelayGeo();

  LegShortageHooks legs;
  legs.clock = &clock_;
  legs.logger = options_.logger;
  legs.optimize_running = [this] { return optimizeRunning(); };
  legs.refresh_relay_route = [this](const std::string& relay_id, runtime::Duration limit, bool force) {
    refreshWatchedRelayRoute(relay_id, limit, force);
  };
  legs.go = [this](std::function<void()> fn) { Spawn("coordinator-quick-optimize", std::move(fn)); };
  wiring_.Note("leg_shortage", legs);
  leg_shortage_ = std::make_unique<LegShortage>(std::move(legs));
}

void Coordinator::InitRelaySelection() {
  RelaySelectionParts p;
  p.clock = &clock_;
  p.chooser = relay_chooser_.get();
  p.rejections = rejections_.get();
  p.dedicated = dedicated.get();
  p.settings = settings.get();
  p.health = relay_health_.get();
  p.dead_entries = dead_entries_.get();
  p.charts = options_.chart_store.get();
  p.stats = stats.get();
  p.events = events_.get();
  relay_selection_ = std::make_unique<RelaySelection>(p);
}

RelayRecoveryHook& relayRecoveryHook() {
  static RelayRecoveryHook hook = [](Coordinator* c, const std::string& relay_id, runtime::Duration limit) {
    if (c != nullptr) c->refreshWatchedRelayRoute(relay_id, limit, false);
  };
  return hook;
}

LostRouteRefreshHook& lostRouteRefreshHook() {
  static LostRouteRefreshHook hook = [](Coordinator* c, const std::string& relay_id) {
    if (c != nullptr) c->refreshWatchedRelayRoute(relay_id, freshness::kRefreshLimit, true);
  };
  return hook;
}

void Coordinator::refreshWatchedRelayRoute(const std::string& relay_id, runtime::Duration limit, bool force) {
  if (options_.refresh_relay_route) {
    options_.refresh_relay_route(relay_id, limit, force);
    return;
  }
  (void)relay_refresh_->refreshWatchedRelayRoute(relay_id, limit, force);
}

void Coordinator::InitRelayGeo() {
  RoutePolicySources ps;
  ps.nodes = [this] { return catalog_->NodeList(); };
  ps.client_info = [this] { return user_data->GetClientInfo(); };
  ps.country_reader = [this]() -> std::shared_ptr<geoip::Reader> {
    auto router = service::FromContext<adapter::Router>(ctx_);
    return router ? router->GeoIPReader() : nullptr;
  };
  ps.interface_country = [this](const std::string& iface) {
    return adapter_networks_ ? adapter_networks_->adapterCountry(iface) : std::string();
  };
  ps.profile = [this](std::string_view id) { return catalog_->GetProfile(id); };
  ps.profile_for_state = [this](const Ref<data::ProfileState>& state) -> Ref<data::Profile> {
    return leg_planner_ ? leg_planner_->profileForState(state) : nullptr;
  };
  ps.client_settings = [this] { return settings->GetClientSettings(); };
  ps.dead_pair = [this](const std::string& pair) { return leg_planner_ && leg_planner_->deadRoutePairs().dead(pair); };
  ps.relay_route = [this](std::string_view id, const adapter::Socksaddr& d, std::string_view network) {
    return relay_chooser_->GetRelayRoute(id, d, network);
  };
  ps.relay_routes = [this] { return relay_routes_.Snapshot(); };
  route_policy_ = std::make_unique<RoutePolicy>(std::move(ps));

  RelayGeoSources gs;
  gs.clock = &clock_;
  gs.logger = options_.logger;
  gs.chooser = relay_chooser_.get();
  gs.policy = route_policy_.get();
  gs.nodes = [this] { return catalog_->NodeList(); };
  gs.client_info = [this] { return user_data->GetClientInfo(); };
  gs.country_reader = [this]() -> std::shared_ptr<geoip::Reader> {
    auto router = service::FromContext<adapter::Router>(ctx_);
    return router ? router->GeoIPReader() : nullptr;
  };
  gs.has_router = [this] { return service::FromContext<adapter::Router>(ctx_) != nullptr; };
  gs.stored_route = [this](std::string_view key) { return relay_routes_.Load(key); };
  gs.store_key = [this](std::string_view id, const adapter::Socksaddr& d, std::string_view network) {
    return relay_route_plans_->RelayRouteStoreTag(id, d, network);
  };
  gs.relay_route_unavailable = [this](std::string_view key) {
    return relay_health_ && relay_health_->Marks().isRelayRouteUnavailable(std::string(key));
  };
  gs.recover_relay = [this](const std::string& relay_id, runtime::Duration limit) {
    if (auto& hook = relayRecoveryHook()) hook(this, relay_id, limit);
  };
  gs.spawn = [this](std::function<void()> fn) { Spawn("coordinator-relay-recovery", std::move(fn)); };
  gs.warn_limited = [this](const std::string& key, std::string line) {
    (void)rejections_->WarnLimited(key, std::move(line));
  };
  gs.preview_selection_rank = [](const data::Node& node, const data::ProfileState& state) {
    if (state.mode() != data::ROUTING_MODE_CITY) return 0;
    for (int i = 0; i < state.cities_size(); i++)
      if (citySelectionMatchesNode(state.cities(i), &node)) return i;
    return state.cities_size();
  };
  gs.each_flow = [this](const std::function<void(const TrackedFlow&)>& visit) {
    trackers_->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      trackers::TrackerMetadata m = t->Metadata();
      TrackedFlow f;
      f.network = m.Metadata.Network;
      f.node = m.Metadata.Node;
      f.destination = m.Metadata.Destination;
      f.inbound = m.Metadata.Inbound;
      f.inbound_type = m.Metadata.InboundType;
      f.outbound = m.Metadata.Outbound;
      f.state = m.Metadata.ProfileState.load();
      f.profile = m.Metadata.Profile;
      f.close = [t] { (void)t->Close(); };
      visit(f);
      return true;
    });
  };
  relay_geo_ = std::make_unique<RelayGeo>(std::move(gs));

  DirectorySources ds;
  ds.nodes = [this] { return catalog_->NodeList(); };
  ds.regions = [this] { return catalog_->GetRegions(); };
  ds.entry_rtts = [this] { return entry_rtt_.Snapshot(); };
  ds.relay_routes = [this] { return relay_routes_.Snapshot(); };
  ds.relay_route_unavailable = [this](const std::string& key) {
    return relay_health_ && relay_health_->Marks().isRelayRouteUnavailable(key);
  };
  ds.probed_interfaces = [this] {
    std::vector<std::string> out;
    for (const auto& i : interfaces->ProbedInterfaces()) {
      if (std::find(out.begin(), out.end(), i.Name) == out.end()) out.push_back(i.Name);
    }
    return out;
  };
  ds.internet_down = [this](const std::string& iface) { return interfaces->InterfaceInternetDown(iface); };
  ds.nodes_in_use = [this] {
    std::set<std::string> out;
    trackers_->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      auto m = t->Metadata();
      if (m.Metadata.Node) out.insert(m.Metadata.Node->id());
      return true;
    });
    return out;
  };
  ds.node_id_for_ip = [this](std::string_view ip) { return nodeIDAndVersionForIP(ip, catalog_->GetNodes()).first; };
  ds.live_path_keys = [this] {
    std::set<std::string> out;
    if (!options_.chart_store) return out;
    for (const auto& leg : options_.chart_store->AllLiveLegs(options_.chart_store->NowMs())) out.insert(leg.PathKey);
    return out;
  };
  directory_ = std::make_unique<ServerDirectoryView>(std::move(ds));
}

void Coordinator::startUDPRelayCorrection() {
  // A loop for the engine's context, counted with the chart loops; it
  // reaches the coordinator weakly so that it never keeps it alive.
  // The ticker starts here, so the first run is 10 s after the start.
  std::weak_ptr<Coordinator> weak = weak_from_this();
  auto ticker = runtime::Ticker::New(clock_, kUDPCorrectionEvery);
  (void)runtime::SpawnCounted(*loops_, loops_, "coordinator-udp-relay-correction", [weak, ctx = ctx_, ticker] {
    for (;;) {
      std::optional<runtime::MonoTime> tick;
      runtime::RecvCase ticked(ticker->C(), tick);
      runtime::SignalCase done(ctx.Done());
      if (runtime::Select({&done, &ticked}) == 0) break;
      auto self = weak.lock();
      if (!self) break;
      self->relay_geo_->correctUDPRelays();
    }
    ticker->Stop();
  });
}

std::optional<std::map<std::string, PathRef>> Coordinator::previousRoutes(std::string_view relay_route_key) {
  auto stored = relay_routes_.Load(relay_route_key);
  if (!stored) return std::nullopt;
  return usablePathsByKey(stored.get());
}

void Coordinator::clearRelayRouteTag(const std::string& key, const std::string& relay_id, const std::string& addr,
                                     int ip_version, const std::string& transport, const std::string& reason) {
  if (!relay_routes_.Delete(key)) return;
  if (options_.logger)
    options_.logger->Debug("relay ", addr, " ", ip_version == 6 ? "IPV6" : "IPV4", "-", transport, ": cleared routes (",
                           reason, ")");
  auto empty = std::make_shared<data::RelayRoute>();
  empty->set_tag(relay_id);
  empty->set_addr(addr);
  events_->Emit("relay-routes", adapter::RelayRouteMap{{key, empty}});
}

adapter::Ref<data::RelayRoute> Coordinator::storeAssembledRelayRoute(const std::string& key,
                                                                     adapter::Ref<data::RelayRoute> record,
                                                                     bool commit) {
  auto allowed = server_routes_->allowedRelayRoute(relayIDOfRouteKey(key), std::move(record));
  if (commit) {
    relay_routes_.Store(key, allowed);
    relay_health_->Sessions().notifyRelayRouteUpdated(key, allowed);
  }
  return allowed;
}

bool Coordinator::RouteCarriesGamePackets(const common::uuid::UUID& connection_id) {
  auto tracker = trackers_->Connection(connection_id);
  if (!tracker) return false;
  auto md = tracker->Metadata();
  if (!md.Metadata.Profile) return false;
  uint32_t flags = md.Metadata.Profile->flags();
  if (auto stored = catalog_->GetProfile(md.Metadata.Profile->id())) flags = stored->flags();
  return (flags & data::PROFILE_GAME_PACKET) != 0;
}


void Coordinator::NotifyMultipathRelayProfiles() {
  for (const auto& [id, state] : rules_->GetProfileStates()) {
    if (!state) continue;
    auto profile = catalog_->GetProfile(state->profileid());
    if (isMultipathProfile(profile.get())) NotifyRelayProfileUpdated(profile->id());
  }
}

}  // namespace velkor::coordinator
