// The coordinator's lag fix: re-plans of a profile's relay legs through
// the replan generations of the route chart store, over the tracked
// connections and the relay sessions.
#include "coordinator/coordinator.h"
#include "data/records.h"

namespace velkor::coordinator {

void Coordinator::InitLagFix() {
  lagfix::LagFixHooks h;
  h.ctx = ctx_;
  h.clock = &clock_;
  h.logger = options_.logger;
  h.store = options_.chart_store.get();
  h.profile_relay_tags = [this](std::string_view profile_id) {
    std::vector<std::string> tags;
    trackers_->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      trackers::TrackerMetadata m = t->Metadata();
      if (m.ClosedAt != runtime::WallTime{} || !m.Metadata.Profile || m.Metadata.Profile->id() != profile_id)
        return true;
      if (auto relay = m.Metadata.RelayRoute.load(); relay && !relay->tag().empty()) tags.push_back(relay->tag());
      return true;
    });
    return tags;
  };
  h.profile_ids_for_route_tag = [this](std::string_view route_tag) { return profileIdsOnRoute(route_tag); };
  h.realtime_optimization = [this] { return settings->RealtimeOptimizationEnabled(); };
  h.optimize_relay_fresh = [this](const std::string& relay) { optimizeRelayFresh(relay); };
  h.active_relay_tags = [this](const std::string& relay) { return activeRelayTagsForNode(relay); };
  // The route observer is assembled before the lag fix.
  h.explore_relay = [this](const std::string& route_key) { observer_->exploreRelay(route_key); };
  h.force_probe_relay = [this](const std::string& relay) { probe_publisher_->ForceProbeRelay(relay); };
  h.notify_relay_profile_updated = [this](const std::string& profile) { NotifyRelayProfileUpdated(profile); };
  h.spawn = [this](const char* name, std::function<void()> fn) { Spawn(name, std::move(fn)); };
  wiring_.Note("lag_fix", h);
  lag_fix_ = std::make_unique<lagfix::LagFix>(std::move(h));
}

}  // namespace velkor::coordinator
