// The coordinator's relay choice, relay route store, leg shortage reports
// and the relay selection role over them.
#include <algorithm>
#include <set>

#include "coordinator/assembly.h"
#include "coordinator/coordinator.h"
#include "coordinator/optimize/entryrtt.h"
#include "coordinator/optimize/relaykeys.h"
#include "coordinator/trackers/tracker.h"
#include "data/records.h"
#include "geoip/reader.h"
#include "runtime/chan.h"
#include "runtime/counted.h"
#include "runtime/timer.h"
#include "service/registry.h"

namespace velkor::coordinator {

// Connects the relay parts of one Services to each other, mostly through lambdas that look up
// their target when called, so parts made later can still be reached. AssembleRelayChoice makes
// the chooser first and then calls AssembleRelayGeo, whose policy, geography and directory parts
// build on it. AssembleRelaySelection copies plain pointers instead, so it has to run after the
// parts it names exist. The remaining functions refresh, read, clear and store records in the
// shared relay_routes store, run the periodic UDP correction, and answer or notify by profile
// flags.
void AssembleRelayChoice(Services& svc) {
  // The chooser runs on connections' tasks that may outlive the coordinator
  // only inside its own calls; the hooks reach the coordinator's parts
  // through this, which owns the chooser.
  RelayChoiceSources src;
  src.clock = &svc.clock;
  src.logger = svc.options.logger;
  src.nodes = [&svc] { return svc.catalog->NodeList(); };
  src.node = [&svc](std::string_view id) { return svc.catalog->GetNode(id); };
  src.node_group = [&svc](std::string_view id) { return svc.catalog->GetNodeGroup(id); };
  src.profile_state = [&svc](std::string_view id) { return svc.rules->GetProfileState(id); };
  src.title_state = [&svc](std::string_view id) { return svc.user_data->GetTitleState(id); };
  src.find_profile_by_rule_tag = [&svc](std::string_view tag) { return svc.rules->FindProfileByRuleTag(tag); };
  src.server_version = [&svc] { return svc.versions->GetServerVersion(); };
  src.client_info = [&svc] { return svc.user_data->GetClientInfo(); };
  src.has_router = [&svc] { return service::FromContext<adapter::Router>(svc.ctx) != nullptr; };
  // Looks the router up in the context on each call and keeps no reference to it. Without a router
  // the reader is null, so callers must be ready for that.
  src.country_reader = [&svc]() -> std::shared_ptr<geoip::Reader> {
    auto router = service::FromContext<adapter::Router>(svc.ctx);
    return router ? router->GeoIPReader() : nullptr;
  };
  // A pointer to the shared store, not a copy: the chooser sees what storeAssembledRelayRoute
  // stores and clearRelayRouteTag deletes without being told.
  src.relay_routes = &svc.relay_routes;

  // Starts from a copy of the hooks in the options; each block below fills a hook only if it is
  // empty, so a preset one always wins.
  RelayChoiceHooks hooks = svc.options.relay_choice;
  if (!hooks.verify_relay_chain) {
    hooks.verify_relay_chain = [&svc](const std::string& node_id, const adapter::Socksaddr& destination,
                                      const std::string& network, const adapter::Ref<data::RelayRoute>& route) {
      svc.relay_health->scheduleLiveRelayChainVerify(node_id, destination, network, route);
    };
  }
  if (!hooks.hold_rejected) {
    hooks.hold_rejected = [&svc](const adapter::InboundContext& md) { return svc.rejections->HoldRejected(md); };
  }
  if (!hooks.warn_limited) {
    hooks.warn_limited = [&svc](const std::string& key, std::string line) {
      (void)svc.rejections->WarnLimited(key, std::move(line));
    };
  }
  if (!hooks.refresh_relay_route) {
    // Runs the refresh on a task, so the connection that is choosing a relay does not wait for it.
    // The id is captured by value because the reference ends with this call, before the task may
    // have run.
    hooks.refresh_relay_route = [&svc](const std::string& relay_id, runtime::Duration limit, bool force) {
      Spawn(svc, "coordinator-relay-refresh",
            [&svc, relay_id, limit, force] { refreshWatchedRelayRoute(svc, relay_id, limit, force); });
    };
  }
  // The policy and geography hooks reach route_policy_ and relay_geo_,
  // made right after the chooser they read.
  if (!hooks.domestic_route_policy) {
    hooks.domestic_route_policy = [&svc](Ref<data::RelayRoute> route, const data::ProfileState* state,
                                         const adapter::Socksaddr& d) {
      // A non-owning handle: the state outlives the call, and its identity
      // is what finds its profile.
      return svc.route_policy->applyDomesticRoutePolicy(route,
                                                        Ref<data::ProfileState>(Ref<data::ProfileState>(), state), d);
    };
  }
  if (!hooks.relay_route_unavailable) {
    // Without relay_health no route counts as unavailable, so the chooser then drops none on this
    // ground.
    hooks.relay_route_unavailable = [&svc](std::string_view key) {
      return svc.relay_health && svc.relay_health->Marks().isRelayRouteUnavailable(std::string(key));
    };
  }
  if (!hooks.keep_relays_on_the_way) {
    // Only the destination and the candidates decide here; the string and the profile state that
    // the hook receives are ignored.
    hooks.keep_relays_on_the_way = [&svc](NodeList candidates, const adapter::Socksaddr& d, const std::string&,
                                          const Ref<data::ProfileState>&) {
      return svc.relay_geo->keepRelaysOnTheWay(std::move(candidates), d);
    };
  }
  if (!hooks.recover_selection_relays) {
    hooks.recover_selection_relays = [&svc](const adapter::Socksaddr& d, const std::string& network,
                                            const Ref<data::ProfileState>& state, const Ref<data::Profile>& profile) {
      return svc.relay_geo->recoverSelectionRelays(d, network, state, profile);
    };
  }
  if (!hooks.direct_relays_first) {
    hooks.direct_relays_first = [&svc](NodeList candidates, const std::string& network,
                                       const Ref<data::ProfileState>& state, const adapter::Socksaddr& d) {
      return svc.route_policy->directRelaysFirst(std::move(candidates), network, state, d);
    };
  }
  if (!hooks.keep_recent_relay) {
    hooks.keep_recent_relay = [&svc](const std::string& profile_id, const adapter::Socksaddr& d,
                                     const std::string& network, const NodeList& candidates, Ref<data::Node> chosen,
                                     const Ref<data::ProfileState>& state) {
      return svc.relay_geo->keepRecentRelay(profile_id, d, network, candidates, std::move(chosen), state);
    };
  }
  if (!hooks.log_skipped_near_relays) {
    // Unpacks the connection's metadata for relay_geo, which takes single values in a different
    // order from the hook. The profile state is loaded atomically, since it can be replaced while
    // the connection lives.
    hooks.log_skipped_near_relays = [&svc](const adapter::InboundContext& md, const NodeList& candidates,
                                           const Ref<data::Node>& chosen) {
      svc.relay_geo->logSkippedNearRelays(candidates, chosen, md.Network, md.ProfileState.load(), md.Profile,
                                          md.Destination);
    };
  }
  if (!hooks.explain_relay_choice) {
    hooks.explain_relay_choice = [&svc](const adapter::InboundContext& md, const NodeList& candidates,
                                        const Ref<data::Node>& chosen) {
      // Loaded once and used twice, so the explanation and the selection mode flag describe the
      // same record even if the state is replaced in between.
      auto state = md.ProfileState.load();
      svc.relay_geo->explainRelayChoice(chosen, candidates, md.Network, state, md.Profile, md.Destination,
                                        inSelectionMode(state.get()));
    };
  }
  // Must come before the next line, which moves the hooks away and leaves nothing meaningful to
  // note. The same order holds for the leg shortage hooks below.
  svc.wiring.Note("relay_chooser", hooks);
  svc.relay_chooser = std::make_unique<RelayChooser>(std::move(src), std::move(hooks));
  // Has to follow the chooser: it copies svc.relay_chooser.get() into the geography's sources, and
  // that pointer would still be null earlier.
  AssembleRelayGeo(svc);

  LegShortageHooks legs;
  legs.clock = &svc.clock;
  legs.logger = svc.options.logger;
  legs.optimize_running = [&svc] { return optimizeRunning(svc); };
  // Unlike the chooser's hook of the same name, this one refreshes on the calling task and returns
  // when that call is done; work meant for the background goes through legs.go.
  legs.refresh_relay_route = [&svc](const std::string& relay_id, runtime::Duration limit, bool force) {
    refreshWatchedRelayRoute(svc, relay_id, limit, force);
  };
  legs.go = [&svc](std::function<void()> fn) { Spawn(svc, "coordinator-quick-optimize", std::move(fn)); };
  svc.wiring.Note("leg_shortage", legs);
  svc.leg_shortage = std::make_unique<LegShortage>(std::move(legs));
}

// Hands over plain, non-owning pointers taken at this moment. A part created or replaced
// afterwards is not picked up, and the parts must outlive the selection role.
void AssembleRelaySelection(Services& svc) {
  RelaySelectionParts p;
  p.clock = &svc.clock;
  p.chooser = svc.relay_chooser.get();
  p.rejections = svc.rejections.get();
  p.dedicated = svc.dedicated.get();
  p.settings = svc.settings.get();
  p.health = svc.relay_health.get();
  p.dead_entries = svc.dead_entries.get();
  // Null when the options carry no chart store; the live path lookup in AssembleRelayGeo allows
  // for the same case.
  p.charts = svc.options.chart_store.get();
  p.stats = svc.stats.get();
  p.events = svc.events.get();
  svc.relay_selection = std::make_unique<RelaySelection>(p);
}

// Returns a reference to one function-local static, so assigning to it changes the recovery for
// all Services in the process. The default passes force as false and ignores a null Services.
RelayRecoveryHook& relayRecoveryHook() {
  static RelayRecoveryHook hook = [](Services* c, const std::string& relay_id, runtime::Duration limit) {
    if (c != nullptr) refreshWatchedRelayRoute(*c, relay_id, limit, false);
  };
  return hook;
}

// Built like the recovery hook, but the refresh is forced and its limit is fixed at
// freshness::kRefreshLimit instead of coming from the caller.
LostRouteRefreshHook& lostRouteRefreshHook() {
  static LostRouteRefreshHook hook = [](Services* c, const std::string& relay_id) {
    if (c != nullptr) refreshWatchedRelayRoute(*c, relay_id, freshness::kRefreshLimit, true);
  };
  return hook;
}

// The common entry for refreshes from this file. A function set in the options replaces the real
// refresh completely; otherwise relay_refresh must already exist when this is called. Its result
// is dropped, so callers learn the outcome only from the store.
void refreshWatchedRelayRoute(Services& svc, const std::string& relay_id, runtime::Duration limit, bool force) {
  if (svc.options.refresh_relay_route) {
    svc.options.refresh_relay_route(relay_id, limit, force);
    return;
  }
  (void)svc.relay_refresh->refreshWatchedRelayRoute(relay_id, limit, force);
}

// The order inside matters: the geography takes the policy as a plain pointer, so the policy is
// made first. Parts reached through lambdas may still be absent at this point, which is why some
// of them are tested for null on each call.
void AssembleRelayGeo(Services& svc) {
  RoutePolicySources ps;
  ps.nodes = [&svc] { return svc.catalog->NodeList(); };
  ps.client_info = [&svc] { return svc.user_data->GetClientInfo(); };
  ps.country_reader = [&svc]() -> std::shared_ptr<geoip::Reader> {
    auto router = service::FromContext<adapter::Router>(svc.ctx);
    return router ? router->GeoIPReader() : nullptr;
  };
  // An empty string stands for an unknown country, and is also the answer while there is no
  // adapter_networks.
  ps.interface_country = [&svc](const std::string& iface) {
    return svc.adapter_networks ? svc.adapter_networks->adapterCountry(iface) : std::string();
  };
  ps.profile = [&svc](std::string_view id) { return svc.catalog->GetProfile(id); };
  ps.profile_for_state = [&svc](const Ref<data::ProfileState>& state) -> Ref<data::Profile> {
    return svc.leg_planner ? svc.leg_planner->profileForState(state) : nullptr;
  };
  ps.client_settings = [&svc] { return svc.settings->GetClientSettings(); };
  // Without a leg planner no pair is reported as dead, so the policy rules nothing out on that
  // ground.
  ps.dead_pair = [&svc](const std::string& pair) {
    return svc.leg_planner && svc.leg_planner->deadRoutePairs().dead(pair);
  };
  // Asks the chooser by relay, destination and network. The geography's stored_route below instead
  // reads the store directly and needs the exact key, which store_key builds.
  ps.relay_route = [&svc](std::string_view id, const adapter::Socksaddr& d, std::string_view network) {
    return svc.relay_chooser->GetRelayRoute(id, d, network);
  };
  ps.relay_routes = [&svc] { return svc.relay_routes.Snapshot(); };
  svc.route_policy = std::make_unique<RoutePolicy>(std::move(ps));

  RelayGeoSources gs;
  gs.clock = &svc.clock;
  gs.logger = svc.options.logger;
  gs.chooser = svc.relay_chooser.get();
  gs.policy = svc.route_policy.get();
  gs.nodes = [&svc] { return svc.catalog->NodeList(); };
  gs.client_info = [&svc] { return svc.user_data->GetClientInfo(); };
  gs.country_reader = [&svc]() -> std::shared_ptr<geoip::Reader> {
    auto router = service::FromContext<adapter::Router>(svc.ctx);
    return router ? router->GeoIPReader() : nullptr;
  };
  gs.has_router = [&svc] { return service::FromContext<adapter::Router>(svc.ctx) != nullptr; };
  gs.stored_route = [&svc](std::string_view key) { return svc.relay_routes.Load(key); };
  gs.store_key = [&svc](std::string_view id, const adapter::Socksaddr& d, std::string_view network) {
    return svc.relay_route_plans->RelayRouteStoreTag(id, d, network);
  };
  gs.relay_route_unavailable = [&svc](std::string_view key) {
    return svc.relay_health && svc.relay_health->Marks().isRelayRouteUnavailable(std::string(key));
  };
  // Fetches the process-wide hook on each call, so a replacement made after assembly takes effect.
  // An emptied hook turns recovery off instead of throwing on the call.
  gs.recover_relay = [&svc](const std::string& relay_id, runtime::Duration limit) {
    if (auto& hook = relayRecoveryHook()) hook(&svc, relay_id, limit);
  };
  gs.spawn = [&svc](std::function<void()> fn) { Spawn(svc, "coordinator-relay-recovery", std::move(fn)); };
  gs.warn_limited = [&svc](const std::string& key, std::string line) {
    (void)svc.rejections->WarnLimited(key, std::move(line));
  };
  // Gives the position of the first selected city that matches the node, so lower is better. With
  // two cities, a node in the second ranks 1 and a node in neither ranks 2, behind all matches.
  // Outside city mode all nodes rank 0.
  gs.preview_selection_rank = [](const data::Node& node, const data::ProfileState& state) {
    if (state.mode() != data::ROUTING_MODE_CITY) return 0;
    for (int i = 0; i < state.cities_size(); i++)
      if (citySelectionMatchesNode(state.cities(i), &node)) return i;
    return state.cities_size();
  };
  // Builds a separate TrackedFlow for each tracker from its metadata, so the geography can judge
  // flows without knowing the tracker type.
  gs.each_flow = [&svc](const std::function<void(const TrackedFlow&)>& visit) {
    svc.trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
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
      // Holds the tracker by shared pointer, so a flow that the visitor keeps can still be closed
      // after the walk has moved on.
      f.close = [t] { (void)t->Close(); };
      visit(f);
      return true;
    });
  };
  svc.relay_geo = std::make_unique<RelayGeo>(std::move(gs));

  DirectorySources ds;
  ds.nodes = [&svc] { return svc.catalog->NodeList(); };
  ds.regions = [&svc] { return svc.catalog->GetRegions(); };
  ds.entry_rtts = [&svc] { return svc.entry_rtt.Snapshot(); };
  ds.relay_routes = [&svc] { return svc.relay_routes.Snapshot(); };
  ds.relay_route_unavailable = [&svc](const std::string& key) {
    return svc.relay_health && svc.relay_health->Marks().isRelayRouteUnavailable(key);
  };
  // Lists each interface name once, in the order first seen: eth0, wlan0, eth0 gives eth0, wlan0.
  // The linear search keeps that order, which a set would lose.
  ds.probed_interfaces = [&svc] {
    std::vector<std::string> out;
    for (const auto& i : svc.interfaces->ProbedInterfaces()) {
      if (std::find(out.begin(), out.end(), i.Name) == out.end()) out.push_back(i.Name);
    }
    return out;
  };
  ds.internet_down = [&svc](const std::string& iface) { return svc.interfaces->InterfaceInternetDown(iface); };
  // Collects node ids into a set, so several flows over one node count once. Flows without a node
  // are skipped.
  ds.nodes_in_use = [&svc] {
    std::set<std::string> out;
    svc.trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      auto m = t->Metadata();
      if (m.Metadata.Node) out.insert(m.Metadata.Node->id());
      return true;
    });
    return out;
  };
  ds.node_id_for_ip = [&svc](std::string_view ip) { return nodeIDAndVersionForIP(ip, svc.catalog->GetNodes()).first; };
  // Takes the current time from the same store that holds the legs, so both use one time base.
  // Without a chart store the set is empty and no path counts as live.
  ds.live_path_keys = [&svc] {
    std::set<std::string> out;
    if (!svc.options.chart_store) return out;
    for (const auto& leg : svc.options.chart_store->AllLiveLegs(svc.options.chart_store->NowMs()))
      out.insert(leg.PathKey);
    return out;
  };
  svc.directory = std::make_unique<ServerDirectoryView>(std::move(ds));
}

void startUDPRelayCorrection(Services& svc) {
  // A loop for the engine's context, counted with the chart loops; it
  // reaches the coordinator weakly so that it never keeps it alive.
  // The ticker starts here, so the first run is 10 s after the start.
  std::weak_ptr<Services> weak = svc.weak;
  auto ticker = runtime::Ticker::New(svc.clock, kUDPCorrectionEvery);
  (void)runtime::SpawnCounted(*svc.loops, svc.loops, "coordinator-udp-relay-correction", [weak, ctx = svc.ctx, ticker] {
    for (;;) {
      std::optional<runtime::MonoTime> tick;
      runtime::RecvCase ticked(ticker->C(), tick);
      // Waits on the task's own copy of the context, so the loop can end without touching
      // Services, which may be gone by then.
      runtime::SignalCase done(ctx.Done());
      // The result is the position in the list: 0 is the context's end, so the loop stops there,
      // and a tick goes on to the correction.
      if (runtime::Select({&done, &ticked}) == 0) break;
      // The strong reference lasts for one correction only and is dropped at the end of the pass,
      // so the wait for the next tick does not keep Services alive. If Services is already gone,
      // the loop ends at this tick.
      auto self = weak.lock();
      if (!self) break;
      self->relay_geo->correctUDPRelays();
    }
    // Both ways out of the loop lead here, so the ticker is stopped whether the context ended or
    // Services went away.
    ticker->Stop();
  });
}

// No value means that nothing is stored under the key. A stored record without usable paths is a
// different answer: a map that is present but empty.
std::optional<std::map<std::string, PathRef>> previousRoutes(Services& svc, std::string_view relay_route_key) {
  auto stored = svc.relay_routes.Load(relay_route_key);
  if (!stored) return std::nullopt;
  return usablePathsByKey(stored.get());
}

void clearRelayRouteTag(Services& svc, const std::string& key, const std::string& relay_id, const std::string& addr,
                        int ip_version, const std::string& transport, const std::string& reason) {
  // Delete tells whether there was something to remove. If not, the function ends without a log
  // line or event, so clearing the same key twice announces it once.
  if (!svc.relay_routes.Delete(key)) return;
  if (svc.options.logger)
    svc.options.logger->Debug("relay ", addr, " ", ip_version == 6 ? "IPV6" : "IPV4", "-", transport,
                              ": cleared routes (", reason, ")");
  auto empty = std::make_shared<data::RelayRoute>();
  empty->set_tag(relay_id);
  empty->set_addr(addr);
  // Sent after the deletion, so a listener that looks in the store finds the route gone. The
  // record has no paths but carries the relay id and address, which lets the listener tell whose
  // routes were cleared.
  svc.events->Emit("relay-routes", adapter::RelayRouteMap{{key, empty}});
}

// The record is first passed through allowedRelayRoute for the relay named in the key, and that
// result is what gets stored and returned. With commit false the caller gets the same filtered
// record, but the store and the sessions stay as they were.
adapter::Ref<data::RelayRoute> storeAssembledRelayRoute(Services& svc, const std::string& key,
                                                        adapter::Ref<data::RelayRoute> record, bool commit) {
  auto allowed = svc.server_routes->allowedRelayRoute(relayIDOfRouteKey(key), std::move(record));
  if (commit) {
    // Stored before the sessions are notified, so a session that reacts by reading the store finds
    // the new record and not the previous one.
    svc.relay_routes.Store(key, allowed);
    svc.relay_health->Sessions().notifyRelayRouteUpdated(key, allowed);
  }
  return allowed;
}

// False for an unknown connection and for one without a profile.
bool RouteCarriesGamePackets(Services& svc, const common::uuid::UUID& connection_id) {
  auto tracker = svc.trackers->Connection(connection_id);
  if (!tracker) return false;
  auto md = tracker->Metadata();
  if (!md.Metadata.Profile) return false;
  uint32_t flags = md.Metadata.Profile->flags();
  // The catalog's flags take precedence over those in the connection's metadata, so a flag changed
  // while the connection is open counts at once. If the catalog no longer has the profile, the
  // connection's own copy decides.
  if (auto stored = svc.catalog->GetProfile(md.Metadata.Profile->id())) flags = stored->flags();
  return (flags & data::PROFILE_GAME_PACKET) != 0;
}

// Walks all profile states and does not check for live sessions, so a multipath profile is
// notified whether or not it has one. The warm-up's promotion asks for a re-plan through a hook of
// the same purpose.
void NotifyMultipathRelayProfiles(Services& svc) {
  for (const auto& [id, state] : svc.rules->GetProfileStates()) {
    if (!state) continue;
    // The profile is looked up afresh for each state, so the multipath test uses its current
    // flags.
    auto profile = svc.catalog->GetProfile(state->profileid());
    if (isMultipathProfile(profile.get())) NotifyRelayProfileUpdated(svc, profile->id());
  }
}

}  // namespace velkor::coordinator
