// The coordinator's lag fix: re-plans of a profile's relay legs through
// the replan generations of the route chart store, over the tracked
// connections and the relay sessions.
#include "coordinator/assembly.h"
#include "coordinator/coordinator.h"
#include "data/records.h"

namespace velkor::coordinator {

void AssembleLagFix(Services& svc) {
  lagfix::LagFixHooks h;
  h.ctx = svc.ctx;
  h.clock = &svc.clock;
  h.logger = svc.options.logger;
  h.store = svc.options.chart_store.get();
  h.profile_relay_tags = [&svc](std::string_view profile_id) {
    std::vector<std::string> tags;
    svc.trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      trackers::TrackerMetadata m = t->Metadata();
      if (m.ClosedAt != runtime::WallTime{} || !m.Metadata.Profile || m.Metadata.Profile->id() != profile_id)
        return true;
      if (auto relay = m.Metadata.RelayRoute.load(); relay && !relay->tag().empty()) tags.push_back(relay->tag());
      return true;
    });
    return tags;
  };
  h.profile_ids_for_route_tag = [&svc](std::string_view route_tag) { return profileIdsOnRoute(svc, route_tag); };
  h.realtime_optimization = [&svc] { return svc.settings->RealtimeOptimizationEnabled(); };
  h.optimize_relay_fresh = [&svc](const std::string& relay) { optimizeRelayFresh(svc, relay); };
  h.active_relay_tags = [&svc](const std::string& relay) { return activeRelayTagsForNode(svc, relay); };
  // The route observer is assembled before the lag fix.
  h.explore_relay = [&svc](const std::string& route_key) { svc.observer->exploreRelay(route_key); };
  h.force_probe_relay = [&svc](const std::string& relay) { svc.probe_publisher->ForceProbeRelay(relay); };
  h.notify_relay_profile_updated = [&svc](const std::string& profile) { NotifyRelayProfileUpdated(svc, profile); };
  h.spawn = [&svc](const char* name, std::function<void()> fn) { Spawn(svc, name, std::move(fn)); };
  svc.wiring.Note("lag_fix", h);
  svc.lag_fix = std::make_unique<lagfix::LagFix>(std::move(h));
}

}  // namespace velkor::coordinator
