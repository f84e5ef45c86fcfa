// The coordinator's leg planning, load balance, adapter order and adapter
// networks (coordinator/legs) over the coordinator's settings, stores,
// interface lists and server link, and the interface roles over them.
#include <cmath>

#include "common/exceptions/exceptions.h"
#include "coordinator/coordinator.h"
#include "coordinator/optimize/relaykeys.h"
#include "data/records.h"
#include "data/stats.h"
#include "data/stats.pb.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;

inline constexpr runtime::Duration kClientInfoTimeout = std::chrono::seconds(60);

void Coordinator::InitLegs() {
  auto available = [this] {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    auto lists = interfaces->Lists();
    for (const auto& i : lists.ipv4) out.first.push_back(i.Name);
    for (const auto& i : lists.ipv6) out.second.push_back(i.Name);
    return out;
  };
  auto probed = [this] {
    std::vector<std::string> names;
    for (const auto& i : interfaces->ProbedInterfaces()) {
      if (!i.Name.empty()) names.push_back(i.Name);
    }
    return names;
  };
  auto ordered = [this](std::vector<std::string> names) { return adapter_order_.orderedInterfaces(names); };

  legs::LegHooks h;
  h.clock = &clock_;
  h.settings = [this] { return settings->GetClientSettings(); };
  h.snapshot = [this] { return observer_ ? observer_->Reports().ProbedSlotsSnapshot() : nullptr; };
  h.qualities = observer_ ? &observer_->Quality() : nullptr;
  h.penalty = [learner = transports_](std::string_view iface, std::string_view hop, std::string_view network) {
    return learner->penalty(iface, hop, network);
  };
  h.relay_routes = [this] { return relay_routes_.Snapshot(); };
  h.nodes = [this] { return catalog_->GetNodes(); };
  h.profile_states = [this] { return rules_->GetProfileStates(); };
  h.profile = [this](std::string_view id) { return catalog_->GetProfile(id); };
  h.available = available;
  h.internet_down = [this](const std::string& name) { return interfaces->InterfaceInternetDown(name); };
  h.system_default_interface = [this] {
    std::string name = interfaces->SystemDefaultInterfaceName();
    if (!name.empty()) return name;
    auto i = interfaces->DefaultInterface();
    return i ? i->Name : std::string();
  };
  h.ordered_interfaces = ordered;
  h.entry_rtt_latency = [this](std::string_view iface, int32_t hop_sum, std::string_view relay_id,
                               std::string_view network, const data::NodeRoute& path) {
    return entryRTTLatency(iface, hop_sum, relay_id, network, path);
  };
  wiring_.Note("leg_planner", h);
  leg_planner_ = std::make_unique<legs::LegPlanner>(std::move(h));

  legs::LoadBalanceHooks lh;
  lh.clock = &clock_;
  lh.probed_interfaces = probed;
  lh.ordered_interfaces = ordered;
  lh.present_interfaces = [this](const std::vector<std::string>& names) { return warmup_->presentInterfaces(names); };
  lh.relay_ready = [this](const std::vector<std::string>& names) {
    return warmup_->FilterRelayReadyInterfaces(names);
  };
  lh.default_interface = [this](Ref<data::ProfileState> state) {
    return leg_planner_->EffectiveProfileDefaultInterface(state);
  };
  lh.random53 = options_.load_balance_random;
  lh.receive_link_speed = [this](const std::string& name) -> uint64_t {
    auto i = interfaces->InterfaceFromFinder(name);
    if (!i) return 0;
    auto lookup = options_.adapter_info ? options_.adapter_info : internet::LookupAdapterInfo;
    return lookup(i->Index, name).speed;
  };
  // The dedicated-address tunnels are assembled after the legs.
  lh.selected_wireguard = [this](const std::string& profile_id) {
    if (!dedicated) return false;
    auto wg = dedicated->ProfileWireGuard(profile_id);
    if (!wg.Enabled || wg.Selected.empty()) return false;
    for (const auto& c : wg.Configs) {
      if (c.ID == wg.Selected) return true;
    }
    return false;
  };
  wiring_.Note("load_balance", lh);
  load_balance_ = std::make_unique<legs::LoadBalancer>(std::move(lh));

  legs::AdapterNetworkHooks ah;
  ah.clock = &clock_;
  ah.can_sync = [this] { return session->CanSyncWithServer(); };
  ah.probed_interfaces = probed;
  ah.fetch = [this](const std::string& iface) { return FetchClientInfoVia(iface); };
  ah.spawn = [this](std::function<void()> fn) { Spawn("coordinator-adapter-network", std::move(fn)); };
  ah.log_debug = [this](const std::string& s) { Log(Level::kDebug, s); };
  ah.log_info = [this](const std::string& s) { Log(Level::kInfo, s); };
  ah.reoptimize = [this](const std::string& iface) {
    return options_.iface_runs && options_.iface_runs->reoptimizeInterfaceForIPChange(iface);
  };
  wiring_.Note("adapter_networks", ah);
  adapter_networks_ = std::make_shared<legs::AdapterNetworks>(std::move(ah));
}

void Coordinator::InitInterfacePlanning() {
  interface_planning_ = std::make_unique<InterfacePlanning>(InterfacePlanningParts{
      leg_planner_.get(), warmup_.get(), load_balance_.get(), interfaces.get(), internet.get(), settings.get()});
  InterfaceListingParts listing{interfaces.get(), probe.get(), internet.get(), &adapter_order_, {}};
  listing.replan_relay_profiles = [this] { Spawn("coordinator-adapter-order", [this] { NotifyAllRelayProfiles(); }); };
  interface_listing_ = std::make_unique<InterfaceListing>(std::move(listing));
  gaming_ = std::make_unique<GamingSwitch>(*settings, *app_traffic_);
}

void Coordinator::NotifyAllRelayProfiles() {
  if (options_.notify_all_relay_profiles) {
    options_.notify_all_relay_profiles();
    return;
  }
  for (const auto& id : relay_health_->Sessions().ProfileSessions().keys()) NotifyRelayProfileUpdated(id);
}

Result<legs::ClientInfoPtr> Coordinator::FetchClientInfoVia(const std::string& iface) {
  data::ClientInfoRequest request;
  request.set_adapter_id(data::AdapterID(iface));
  request.set_network_kind(static_cast<data::StatsNetworkKind>(stats->StatsNetworkKind(iface)));
  request.set_keep(stats->StatisticsEnabled());
  data::CMSMessage message;
  message.set_type(data::GET_CLIENT_INFO);
  std::string payload;
  if (!request.SerializeToString(&payload)) return ex::Cause(ex::New("serialise failed"), "marshal client info");
  message.set_payload(std::move(payload));
  message.set_timestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Wall().time_since_epoch()).count());
  message.set_handle_id(GenerateRequestID());
  std::string encoded;
  if (!message.SerializeToString(&encoded)) return ex::Cause(ex::New("serialise failed"), "marshal cms message");

  runtime::Context ctx;
  auto [hosts, next] = session->HostRotation(&ctx);
  // Every connection leaves through this uplink, never through a proxy: the
  // answer is the uplink's own public address.
  LinkDialer dialer = options_.dialer;
  dialer.proxy_env = nullptr;
  if (!dialer.dial) {
    dialer.dial = [this, iface](const runtime::Context& c, const std::string& address) {
      return DialVia(c, options_.server_dialing, iface, address);
    };
  }
  auto [fetch_ctx, cancel] = runtime::WithTimeout(ctx, kClientInfoTimeout, &clock_);
  Headers headers = session->DeviceHTTPHeaders(std::nullopt);
  auto r = legs::fetchClientInfoFromHosts(
      hosts, next,
      [&](const std::string& host) { return HTTPSyncHost(fetch_ctx, dialer, host, encoded, headers); },
      [](const data::SMCMessage& answer) { return HandleError(&answer); });
  cancel();
  return r;
}

int32_t Coordinator::entryRTTLatency(std::string_view iface, int32_t hop_sum, std::string_view relay_id,
                                     std::string_view network, const data::NodeRoute& path) {
  auto usable = [](float ms) { return ms >= 20 && ms < 500; };
  if (path.hops_size() > 0) {
    auto [node, version] = nodeIDAndVersionForIP(path.hops(0).ip(), catalog_->GetNodes());
    if (!node.empty()) {
      float rtt = entry_rtt_.Lookup(iface, node, version, network);
      if (usable(rtt)) {
        if (path.hops_size() == 1) return static_cast<int32_t>(std::lround(rtt));
        if (hop_sum > 0) return hop_sum + static_cast<int32_t>(std::lround(rtt));
      }
    }
  }
  std::string relay = relayIDOfRouteKey(relay_id);
  for (const char* version : {"ipv4", "ipv6"}) {
    float rtt = entry_rtt_.Lookup(iface, relay, version, network);
    if (usable(rtt)) return static_cast<int32_t>(std::lround(rtt));
  }
  return 0;
}

}  // namespace velkor::coordinator
