// The coordinator's relay choice, relay route store, leg shortage reports
// and the operations it only hands on.
#include "coordinator/coordinator.h"
#include "data/records.h"
#include "geoip/reader.h"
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
  src.title_state = [this](std::string_view id) { return GetTitleState(id); };
  src.find_profile_by_rule_tag = [this](std::string_view tag) { return rules_->FindProfileByRuleTag(tag); };
  src.server_version = [this] { return server_version_.Get(); };
  src.client_info = [this] { return GetClientInfo(); };
  src.has_router = [this] { return service::FromContext<adapter::Router>(ctx_) != nullptr; };
  src.country_reader = [this]() -> std::shared_ptr<geoip::Reader> {
    auto router = service::FromContext<adapter::Router>(ctx_);
    return router ? router->GeoIPReader() : nullptr;
  };
  src.relay_routes = &relay_routes_;

  RelayChoiceHooks hooks = options_.relay_choice;
  if (!hooks.hold_rejected) {
    hooks.hold_rejected = [this](const adapter::InboundContext& md) { return rejections_->HoldRejected(md); };
  }
  if (!hooks.warn_limited) {
    hooks.warn_limited = [this](const std::string& key, std::string line) {
      (void)rejections_->WarnLimited(key, std::move(line));
    };
  }
  if (!hooks.refresh_relay_route && options_.refresh_relay_route) {
    hooks.refresh_relay_route = [this](const std::string& relay_id, runtime::Duration limit, bool force) {
      Spawn("coordinator-relay-refresh",
            [fn = options_.refresh_relay_route, relay_id, limit, force] { fn(relay_id, limit, force); });
    };
  }
  relay_chooser_ = std::make_unique<RelayChooser>(std::move(src), std::move(hooks));

  LegShortageHooks legs;
  legs.clock = &clock_;
  legs.logger = options_.logger;
  legs.optimize_running = options_.optimize_running;
  legs.refresh_relay_route = options_.refresh_relay_route;
  legs.go = [this](std::function<void()> fn) { Spawn("coordinator-quick-optimize", std::move(fn)); };
  leg_shortage_ = std::make_unique<LegShortage>(std::move(legs));
}

void Coordinator::ClearDNSCache() {
  if (auto dns = service::FromContext<adapter::DNSRouter>(ctx_)) dns->ClearCache();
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


bool Coordinator::HasProbedInternet() {
  std::lock_guard lock(mu_);
  return !available_v4_.empty() || !available_v6_.empty();
}

void Coordinator::NotifyMultipathRelayProfiles() {
  for (const auto& [id, state] : rules_->GetProfileStates()) {
    if (!state) continue;
    auto profile = catalog_->GetProfile(state->profileid());
    if (isMultipathProfile(profile.get())) NotifyRelayProfileUpdated(profile->id());
  }
}

}  // namespace velkor::coordinator
