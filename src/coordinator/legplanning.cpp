// The coordinator's leg planning, load balance, adapter order and adapter
// networks (coordinator/legs) over the coordinator's settings, stores,
// interface lists and server link, and the interface roles over them.
#include <cmath>

#include "common/exceptions/exceptions.h"
#include "coordinator/assembly.h"
#include "coordinator/coordinator.h"
#include "coordinator/optimize/relaykeys.h"
#include "data/records.h"
#include "data/stats.h"
#include "data/stats.pb.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;

// One deadline for a whole client info lookup, shared by the hosts tried in turn: a slow first
// host leaves less time for the next ones.
inline constexpr runtime::Duration kClientInfoTimeout = std::chrono::seconds(60);

// Builds the leg planner, the load balance and the adapter networks from hooks that capture svc by
// reference, so svc must stay in place for as long as they are used. Most hooks look up their
// store when called and so see later changes; the clock, the qualities, the transport learner and
// the random source are taken here, once.
void AssembleLegs(Services& svc) {
  auto available = [&svc] {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    auto lists = svc.interfaces->Lists();
    for (const auto& i : lists.ipv4) out.first.push_back(i.Name);
    for (const auto& i : lists.ipv6) out.second.push_back(i.Name);
    return out;
  };
  auto probed = [&svc] {
    std::vector<std::string> names;
    for (const auto& i : svc.interfaces->ProbedInterfaces()) {
      if (!i.Name.empty()) names.push_back(i.Name);
    }
    return names;
  };
  auto ordered = [&svc](std::vector<std::string> names) { return svc.adapter_order.orderedInterfaces(names); };

  legs::LegHooks h;
  h.clock = &svc.clock;
  h.settings = [&svc] { return svc.settings->GetClientSettings(); };
  // Tested on each call, since there may be no observer yet; the planner then gets a null
  // snapshot.
  h.snapshot = [&svc] { return svc.observer ? svc.observer->Reports().ProbedSlotsSnapshot() : nullptr; };
  // Taken once, unlike the snapshot above: an observer set after this point does not reach this
  // hook.
  h.qualities = svc.observer ? &svc.observer->Quality() : nullptr;
  // The capture copies the learner pointer now, so svc.transports must already be set and a later
  // replacement is not seen.
  h.penalty = [learner = svc.transports](std::string_view iface, std::string_view hop, std::string_view network) {
    return learner->penalty(iface, hop, network);
  };
  h.relay_routes = [&svc] { return svc.relay_routes.Snapshot(); };
  h.nodes = [&svc] { return svc.catalog->GetNodes(); };
  h.profile_states = [&svc] { return svc.rules->GetProfileStates(); };
  h.profile = [&svc](std::string_view id) { return svc.catalog->GetProfile(id); };
  h.available = available;
  h.internet_down = [&svc](const std::string& name) { return svc.interfaces->InterfaceInternetDown(name); };
  // The system's own default name comes first, then the default interface of the interface lists;
  // an empty string means neither is known.
  h.system_default_interface = [&svc] {
    std::string name = svc.interfaces->SystemDefaultInterfaceName();
    if (!name.empty()) return name;
    auto i = svc.interfaces->DefaultInterface();
    return i ? i->Name : std::string();
  };
  h.ordered_interfaces = ordered;
  h.entry_rtt_latency = [&svc](std::string_view iface, int32_t hop_sum, std::string_view relay_id,
                               std::string_view network, const data::NodeRoute& path) {
    return entryRTTLatency(svc, iface, hop_sum, relay_id, network, path);
  };
  // Noted before the next line moves the hooks away; the other two hook sets keep the same order.
  svc.wiring.Note("leg_planner", h);
  svc.leg_planner = std::make_unique<legs::LegPlanner>(std::move(h));

  legs::LoadBalanceHooks lh;
  lh.clock = &svc.clock;
  lh.probed_interfaces = probed;
  lh.ordered_interfaces = ordered;
  lh.present_interfaces = [&svc](const std::vector<std::string>& names) {
    return svc.warmup->presentInterfaces(names);
  };
  lh.relay_ready = [&svc](const std::vector<std::string>& names) {
    return svc.warmup->FilterRelayReadyInterfaces(names);
  };
  // Goes through svc.leg_planner at call time, so the planner must exist before the load balance
  // first asks for a default interface.
  lh.default_interface = [&svc](Ref<data::ProfileState> state) {
    return svc.leg_planner->EffectiveProfileDefaultInterface(state);
  };
  lh.random53 = svc.options.load_balance_random;
  // 0 stands for an interface the finder does not know. A lookup given in the options replaces the
  // platform's own.
  lh.receive_link_speed = [&svc](const std::string& name) -> uint64_t {
    auto i = svc.interfaces->InterfaceFromFinder(name);
    if (!i) return 0;
    auto lookup = svc.options.adapter_info ? svc.options.adapter_info : internet::LookupAdapterInfo;
    return lookup(i->Index, name).speed;
  };
  // The dedicated-address tunnels are assembled after the legs.
  lh.selected_wireguard = [&svc](const std::string& profile_id) {
    if (!svc.dedicated) return false;
    auto wg = svc.dedicated->ProfileWireGuard(profile_id);
    if (!wg.Enabled || wg.Selected.empty()) return false;
    // The selected ID must still be among the configurations: with "b" selected and only "a" and
    // "c" present the answer is false.
    for (const auto& c : wg.Configs) {
      if (c.ID == wg.Selected) return true;
    }
    return false;
  };
  svc.wiring.Note("load_balance", lh);
  svc.load_balance = std::make_unique<legs::LoadBalancer>(std::move(lh));

  legs::AdapterNetworkHooks ah;
  ah.clock = &svc.clock;
  ah.can_sync = [&svc] { return svc.session->CanSyncWithServer(); };
  ah.probed_interfaces = probed;
  ah.fetch = [&svc](const std::string& iface) { return FetchClientInfoVia(svc, iface); };
  // A lookup can last up to kClientInfoTimeout, so it runs as a task of its own and does not hold
  // up the refresh that started it.
  ah.spawn = [&svc](std::function<void()> fn) { Spawn(svc, "coordinator-adapter-network", std::move(fn)); };
  ah.log_debug = [&svc](const std::string& s) { Log(svc, Level::kDebug, s); };
  ah.log_info = [&svc](const std::string& s) { Log(svc, Level::kInfo, s); };
  ah.reoptimize = [&svc](const std::string& iface) {
    return svc.options.iface_runs && svc.options.iface_runs->reoptimizeInterfaceForIPChange(iface);
  };
  svc.wiring.Note("adapter_networks", ah);
  // Must be held by a shared pointer: the refresh calls shared_from_this, which throws on an
  // object not owned by one.
  svc.adapter_networks = std::make_shared<legs::AdapterNetworks>(std::move(ah));
}

// Run this after AssembleLegs: the parts are passed as raw pointers read here, so a planner or
// load balance not yet built would be stored as null, and one replaced later would leave a
// dangling pointer.
void AssembleInterfacePlanning(Services& svc) {
  svc.interface_planning = std::make_unique<InterfacePlanning>(
      InterfacePlanningParts{svc.leg_planner.get(), svc.warmup.get(), svc.load_balance.get(), svc.interfaces.get(),
                             svc.internet.get(), svc.settings.get()});
  InterfaceListingParts listing{svc.interfaces.get(), svc.probe.get(), svc.internet.get(), &svc.adapter_order, {}};
  // The notices go out on a separate task, so the caller that changed the order does not wait for
  // the walk over the profiles.
  listing.replan_relay_profiles = [&svc] {
    Spawn(svc, "coordinator-adapter-order", [&svc] { NotifyAllRelayProfiles(svc); });
  };
  svc.interface_listing = std::make_unique<InterfaceListing>(std::move(listing));
  svc.gaming = std::make_unique<GamingSwitch>(*svc.settings, *svc.app_traffic);
}

void NotifyAllRelayProfiles(Services& svc) {
  // A callback in the options replaces the walk over the relay sessions entirely; the tests count
  // notices this way.
  if (svc.options.notify_all_relay_profiles) {
    svc.options.notify_all_relay_profiles();
    return;
  }
  for (const auto& id : svc.relay_health->Sessions().ProfileSessions().keys()) NotifyRelayProfileUpdated(svc, id);
}

// Encodes the request once and offers the same bytes to each host, so the timestamp and handle ID
// do not change between attempts. A null result without an error means that no host was tried.
Result<legs::ClientInfoPtr> FetchClientInfoVia(Services& svc, const std::string& iface) {
  data::ClientInfoRequest request;
  request.set_adapter_id(data::AdapterID(iface));
  request.set_network_kind(static_cast<data::StatsNetworkKind>(svc.stats->StatsNetworkKind(iface)));
  request.set_keep(svc.stats->StatisticsEnabled());
  data::CMSMessage message;
  message.set_type(data::GET_CLIENT_INFO);
  std::string payload;
  if (!request.SerializeToString(&payload)) return ex::Cause(ex::New("serialise failed"), "marshal client info");
  message.set_payload(std::move(payload));
  message.set_timestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(svc.clock.Wall().time_since_epoch()).count());
  message.set_handle_id(GenerateRequestID());
  std::string encoded;
  if (!message.SerializeToString(&encoded)) return ex::Cause(ex::New("serialise failed"), "marshal cms message");

  runtime::Context ctx;
  // ctx is passed by address and the deadline below is derived from it, so this call has to come
  // first.
  auto [hosts, next] = svc.session->HostRotation(&ctx);
  // Every connection leaves through this uplink, never through a proxy: the
  // answer is the uplink's own public address.
  LinkDialer dialer = svc.options.dialer;
  // dialer is a copy, so clearing the proxy here leaves the shared options as they were.
  dialer.proxy_env = nullptr;
  // A dial function from the options is used as it is; only the default one binds the connection
  // to iface.
  if (!dialer.dial) {
    dialer.dial = [&svc, iface](const runtime::Context& c, const std::string& address) {
      return DialVia(c, svc.options.server_dialing, iface, address);
    };
  }
  auto [fetch_ctx, cancel] = runtime::WithTimeout(ctx, kClientInfoTimeout, &svc.clock);
  Headers headers = svc.session->DeviceHTTPHeaders(std::nullopt);
  auto r = legs::fetchClientInfoFromHosts(
      hosts, next,
      [&](const std::string& host) { return HTTPSyncHost(fetch_ctx, dialer, host, encoded, headers); },
      [](const data::SMCMessage& answer) { return HandleError(&answer); });
  cancel();
  return r;
}

// Estimates a path's latency in whole milliseconds from measured entry round trips. The first
// hop's node is tried first: with a hop_sum of 10 and a round trip of 25 the result is 35. Failing
// that, the relay's own round trip is used without hop_sum.
int32_t entryRTTLatency(Services& svc, std::string_view iface, int32_t hop_sum, std::string_view relay_id,
                        std::string_view network, const data::NodeRoute& path) {
  // 20 counts and 500 does not; a value outside the range is treated like a missing measurement.
  auto usable = [](float ms) { return ms >= 20 && ms < 500; };
  if (path.hops_size() > 0) {
    auto [node, version] = nodeIDAndVersionForIP(path.hops(0).ip(), svc.catalog->GetNodes());
    if (!node.empty()) {
      float rtt = svc.entry_rtt.Lookup(iface, node, version, network);
      if (usable(rtt)) {
        // With a single hop the round trip already covers the whole path, so hop_sum is not added.
        if (path.hops_size() == 1) return static_cast<int32_t>(std::lround(rtt));
        // Without a positive hop_sum the rest of the path has no known length, and the relay
        // lookup below decides instead.
        if (hop_sum > 0) return hop_sum + static_cast<int32_t>(std::lround(rtt));
      }
    }
  }
  std::string relay = relayIDOfRouteKey(relay_id);
  // The first usable version wins, not the faster one: 90 over IPv4 and 30 over IPv6 give 90.
  for (const char* version : {"ipv4", "ipv6"}) {
    float rtt = svc.entry_rtt.Lookup(iface, relay, version, network);
    if (usable(rtt)) return static_cast<int32_t>(std::lround(rtt));
  }
  // 0 cannot be mistaken for a measurement, since usable values start at 20.
  return 0;
}

}  // namespace velkor::coordinator
