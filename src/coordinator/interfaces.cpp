// The assembly of the interface probe, the internet ping and the network
// monitors, and what follows a change of the verified interfaces.
#include "common/exceptions/exceptions.h"
#include "coordinator/coordinator.h"
#include "data/records.h"

namespace velkor::coordinator {

using common::logger::Level;

void Coordinator::InitInternet() {
  InternetPingOptions o;
  o.logger = options_.logger;
  o.presets = options_.ping_target_presets;
  o.ping_dns_target = options_.ping_dns_target;
  o.health_ping = options_.internet_health_ping;
  o.report_ping_metrics = options_.report_ping_metrics;
  o.takeover_hooks = options_.takeover_hooks;
  o.adapter_info = options_.adapter_info;
  o.iface_runs = options_.iface_runs;
  InternetPingHooks h;
  h.loop_started = [this] { location_monitors_->HandOverBeat(); };
  h.pinged = [this] { monitors->PingGateways(); };
  h.tick = [this] {
    monitors->EmitOverview();
    monitors->EmitNetworkMonitor();
    location_monitors_->EmitLocationMonitors();
  };
  h.sampled = [this](const std::string& iface, int64_t at, float ms) {
    stats->Collector()->InternetPing(iface, at, ms);
  };
  h.internet_state_changed = [this] { stats->RecordStatsInternetState(); };
  h.replan_relay_profiles = [this] { NotifyAllRelayProfiles(); };
  h.routes_look_again = [this] {
    if (!observer_) return;
    for (const auto& key : observer_->Routes().WatchedKeys()) {
      auto a = observer_->Routes().Activity(key);
      if (!a) continue;
      std::unique_lock lock(a->Mutex);
      if (a->ExploreBusy) continue;
      a->ExploreStartedAt = {};
      a->LastSwitchCheckAt = {};
    }
  };
  wiring_.Note("internet_ping", h);
  internet = std::make_unique<InternetPing>(ctx_, clock_, *interfaces, *settings, *events_, overview, tasks_, wiring_,
                                            std::move(o), std::move(h));
  probe = std::make_unique<InterfaceProbe>(
      ctx_, clock_, *interfaces, *internet, tasks_,
      InterfaceProbeOptions{options_.logger, options_.startup_out, options_.adapter_info, options_.iface_runs},
      [this](const std::vector<std::string>& added, bool changed) { AfterInterfaceAvailabilityChanged(added, changed); });
  monitors = std::make_unique<NetworkMonitors>(
      clock_, *events_, tasks_, wiring_,
      MonitorSources{*catalog_, *interfaces, overview, entry_rtt_, relay_routes_, *warmup_, *adapter_networks_,
                     *directory_, options_.chart_store},
      options_.adapter_info);
}

void Coordinator::AfterInterfaceAvailabilityChanged(const std::vector<std::string>& added, bool changed) {
  internet->PruneUnavailablePingHistories();
  std::map<std::string, bool> present;
  for (const auto& i : interfaces->ProbedInterfaces()) present[i.Name] = true;
  warmup_->clearIfaceRouteWarmingMissing(present);
  // The adapters changed: their network kinds are asked again.
  stats->Collector()->ForgetKinds();
  if (adapter_networks_) {
    adapter_networks_->forgetAdapterNetworks(added);
    Spawn("coordinator-adapter-networks", [this] { adapter_networks_->refreshAdapterNetworks(); });
  }
  stats->RecordStatsInternetState();
  if (Network()) interfaces->RefreshDefaultInterface();
  bool live = warmup_->hasLiveMultipathRelaySession();
  for (const auto& name : added) {
    if (live) {
      warmup_->markIfaceRouteWarming(name);
      warmup_->ensureWarmingIfaceOnLiveProfiles(name);
    } else {
      warmup_->clearIfaceRouteWarming(name);
    }
    if (options_.iface_runs) options_.iface_runs->maybeStartInterfaceOptimize(name);
  }
  // Both run: a state may name a lost interface in either place.
  bool reconciled = interfaces->Reconciling().ReconcileProfileDefaultInterfaces();
  reconciled = interfaces->Reconciling().ReconcileProfileNetworkInterfaces() || reconciled;
  if (reconciled) Spawn("coordinator-apply-profile-states", [this] { (void)rules_->ApplyAllProfileStates(); });
  if (changed || !added.empty()) NotifyAllRelayProfiles();
  if (!warmup_->warmingInterfaceNames().empty()) {
    Spawn("coordinator-warmup-probe", [this] { warmup_->forceProbeAllWatchedRoutes(); });
  }
  internet->ResolveBestInternetPingTargetIfNeeded();
  internet->PokeInternetPingObserver();
  events_->Emit("interfaces-updated", true);
}

void Coordinator::WireInternetIntoObserver(observer::ObserverHooks& h) {
  std::weak_ptr<Coordinator> weak = weak_from_this();
  h.iface_pings = [weak](std::string_view iface) {
    auto self = weak.lock();
    return self ? self->internet->InterfacePingWindow(std::string(iface)) : std::vector<float>{};
  };
  h.all_pings = [weak] {
    auto self = weak.lock();
    return self ? self->internet->AllPingWindows() : std::vector<std::vector<float>>{};
  };
  if (!h.route_fault_ifaces) {
    h.route_fault_ifaces = [weak](const std::vector<std::string>& ifaces,
                                  const std::vector<charts::ProbedRouteSlot>& slots) {
      auto self = weak.lock();
      if (!self) return std::pair<std::vector<std::string>, std::vector<std::string>>{ifaces, {}};
      return internet::RouteFaultIfaces(ifaces, slots,
                                        [self](const std::string& n) { return self->internet->InterfaceInternetFault(n); });
    };
  }
}

}  // namespace velkor::coordinator
