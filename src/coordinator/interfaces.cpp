// The assembly of the interface probe, the internet ping and the network
// monitors, and what follows a change of the verified interfaces.
#include "common/exceptions/exceptions.h"
#include "coordinator/assembly.h"
#include "coordinator/coordinator.h"
#include "data/records.h"

namespace velkor::coordinator {

using common::logger::Level;

// The services dereferenced here must exist already, and the ping is built before the probe, which
// takes a reference to it. The hooks reach their services through svc only when called, so they
// can name the monitors built last, but none may fire before those are set.
void AssembleInternet(Services& svc) {
  InternetPingOptions o;
  o.logger = svc.options.logger;
  o.presets = svc.options.ping_target_presets;
  o.ping_dns_target = svc.options.ping_dns_target;
  o.health_ping = svc.options.internet_health_ping;
  o.report_ping_metrics = svc.options.report_ping_metrics;
  o.takeover_hooks = svc.options.takeover_hooks;
  o.adapter_info = svc.options.adapter_info;
  o.iface_runs = svc.options.iface_runs;
  InternetPingHooks h;
  h.loop_started = [&svc] { svc.location_monitors->HandOverBeat(); };
  h.pinged = [&svc] { svc.monitors->PingGateways(); };
  h.tick = [&svc] {
    svc.monitors->EmitOverview();
    svc.monitors->EmitNetworkMonitor();
    svc.location_monitors->EmitLocationMonitors();
  };
  h.sampled = [&svc](const std::string& iface, int64_t at, float ms) {
    svc.stats->Collector()->InternetPing(iface, at, ms);
  };
  h.internet_state_changed = [&svc] { svc.stats->RecordStatsInternetState(); };
  h.replan_relay_profiles = [&svc] { NotifyAllRelayProfiles(svc); };
  h.routes_look_again = [&svc] {
    if (!svc.observer) return;
    for (const auto& key : svc.observer->Routes().WatchedKeys()) {
      // A route may have gone since its key was listed.
      auto a = svc.observer->Routes().Activity(key);
      if (!a) continue;
      std::unique_lock lock(a->Mutex);
      // A route being explored keeps its times; for the others both are reset, so no earlier
      // exploration or switch check holds them back.
      if (a->ExploreBusy) continue;
      a->ExploreStartedAt = {};
      a->LastSwitchCheckAt = {};
    }
  };
  // Noted before the hooks are moved into the ping below.
  svc.wiring.Note("internet_ping", h);
  svc.internet = std::make_unique<InternetPing>(svc.ctx, svc.clock, *svc.interfaces, *svc.settings, *svc.events,
                                                svc.overview, svc.tasks, svc.wiring, std::move(o), std::move(h));
  svc.probe = std::make_unique<InterfaceProbe>(svc.ctx, svc.clock, *svc.interfaces, *svc.internet, svc.tasks,
                                               InterfaceProbeOptions{svc.options.logger, svc.options.startup_out,
                                                                     svc.options.adapter_info, svc.options.iface_runs},
                                               [&svc](const std::vector<std::string>& added, bool changed) {
                                                 AfterInterfaceAvailabilityChanged(svc, added, changed);
                                               });
  svc.monitors = std::make_unique<NetworkMonitors>(
      svc.clock, *svc.events, svc.tasks, svc.wiring,
      MonitorSources{*svc.catalog, *svc.interfaces, svc.overview, svc.entry_rtt, svc.relay_routes, *svc.warmup,
                     *svc.adapter_networks, *svc.directory, svc.options.chart_store},
      svc.options.adapter_info);
}

// Called at the end of a probe run, on that run's thread, so slow work is put on tasks. The order
// matters: histories and marks of lost interfaces go first, then the default is decided again,
// added interfaces warm up, and the profiles follow.
void AfterInterfaceAvailabilityChanged(Services& svc, const std::vector<std::string>& added, bool changed) {
  svc.internet->PruneUnavailablePingHistories();
  std::map<std::string, bool> present;
  for (const auto& i : svc.interfaces->ProbedInterfaces()) present[i.Name] = true;
  svc.warmup->clearIfaceRouteWarmingMissing(present);
  // The adapters changed: their network kinds are asked again.
  svc.stats->Collector()->ForgetKinds();
  if (svc.adapter_networks) {
    svc.adapter_networks->forgetAdapterNetworks(added);
    Spawn(svc, "coordinator-adapter-networks", [&svc] { svc.adapter_networks->refreshAdapterNetworks(); });
  }
  svc.stats->RecordStatsInternetState();
  if (Network(svc)) svc.interfaces->RefreshDefaultInterface();
  // Read once, so all added interfaces are treated alike. Only under a live multipath session do
  // they warm up; otherwise an old mark is cleared.
  bool live = svc.warmup->hasLiveMultipathRelaySession();
  for (const auto& name : added) {
    if (live) {
      svc.warmup->markIfaceRouteWarming(name);
      svc.warmup->ensureWarmingIfaceOnLiveProfiles(name);
    } else {
      svc.warmup->clearIfaceRouteWarming(name);
    }
    if (svc.options.iface_runs) svc.options.iface_runs->maybeStartInterfaceOptimize(name);
  }
  // Both run: a state may name a lost interface in either place.
  bool reconciled = svc.interfaces->Reconciling().ReconcileProfileDefaultInterfaces();
  // The call stands left of the || so that it is made even when the first one returned true. When
  // wlan0 is lost and eth0 stays, a profile with default wlan0 and the list wlan0, eth0 ends with
  // eth0 in both places.
  reconciled = svc.interfaces->Reconciling().ReconcileProfileNetworkInterfaces() || reconciled;
  if (reconciled) Spawn(svc, "coordinator-apply-profile-states", [&svc] { (void)svc.rules->ApplyAllProfileStates(); });
  if (changed || !added.empty()) NotifyAllRelayProfiles(svc);
  // Probes the watched routes at once instead of waiting for the next monitoring tick. Interfaces
  // still warming from an earlier change count as well.
  if (!svc.warmup->warmingInterfaceNames().empty()) {
    Spawn(svc, "coordinator-warmup-probe", [&svc] { svc.warmup->forceProbeAllWatchedRoutes(); });
  }
  svc.internet->ResolveBestInternetPingTargetIfNeeded();
  svc.internet->PokeInternetPingObserver();
  // Sent last, when the lists and the default are settled; the tasks spawned above may still be
  // running.
  svc.events->Emit("interfaces-updated", true);
}

void WireInternetIntoObserver(Services& svc, observer::ObserverHooks& h) {
  // The hooks hold the services weakly, so the observer does not keep them alive. Each call takes
  // a strong reference for its own duration and gives an empty answer when they are gone.
  std::weak_ptr<Services> weak = svc.weak;
  h.iface_pings = [weak](std::string_view iface) {
    auto self = weak.lock();
    return self ? self->internet->InterfacePingWindow(std::string(iface)) : std::vector<float>{};
  };
  h.all_pings = [weak] {
    auto self = weak.lock();
    return self ? self->internet->AllPingWindows() : std::vector<std::vector<float>>{};
  };
  // A hook that was set beforehand is kept.
  if (!h.route_fault_ifaces) {
    h.route_fault_ifaces = [weak](const std::vector<std::string>& ifaces,
                                  const std::vector<charts::ProbedRouteSlot>& slots) {
      auto self = weak.lock();
      // Without the services no fault can be judged, so the interfaces are returned as they came,
      // with an empty second list.
      if (!self) return std::pair<std::vector<std::string>, std::vector<std::string>>{ifaces, {}};
      return internet::RouteFaultIfaces(ifaces, slots,
                                        [self](const std::string& n) { return self->internet->InterfaceInternetFault(n); });
    };
  }
}

}  // namespace velkor::coordinator
