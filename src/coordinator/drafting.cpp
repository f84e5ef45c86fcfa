// The profile code (profiles::Profiles) on the coordinator's stores, rule
// engine, router, packet filter, trackers and traffic meter.
#include <algorithm>

#include "common/netipx/ipset.h"
#include "coordinator/coordinator.h"
#include "data/records.h"

namespace velkor::coordinator {

bool Coordinator::MatchesNodeGroup(const data::Node& node, std::string_view group_id) {
  if (group_id.empty()) return true;
  auto groups = catalog_->GetNodeGroups();
  auto it = groups.find(std::string(group_id));
  if (it == groups.end() || !it->second) return true;
  const auto& ids = it->second->node_ids();
  return ids.empty() || std::find(ids.begin(), ids.end(), node.id()) != ids.end();
}

std::vector<data::TitleCategory> Coordinator::GetTitleCategories() {
  return profiles_->TitleRoutes().GetTitleCategories();
}

void Coordinator::InitProfiles() {
  const ProfileSinks& s = options_.profile_sinks;
  profiles::Hooks h;
  h.clock = &clock_;
  h.ctx = ctx_;
  h.logger = options_.logger;
  h.profile = [this](std::string_view id) { return catalog_->GetProfile(id); };
  h.profiles = [this] { return catalog_->GetProfiles(); };
  h.title = [this](std::string_view id) { return catalog_->GetTitle(id); };
  h.titles = [this] { return catalog_->GetTitles(); };
  h.title_state = [this](std::string_view id) { return user_data->GetTitleState(id); };
  h.nodes = [this] { return catalog_->GetNodes(); };
  h.matches_node_group = [this](const data::Node& node, std::string_view group) {
    return MatchesNodeGroup(node, group);
  };
  h.store_own = [this](Ref<data::ProfileState> state) { user_data->StoreProfileOwn(std::move(state)); };
  h.own_states = [this] { return user_data->GetProfileStates(); };
  h.forget_own = [this](const std::string& id) { user_data->ForgetProfileOwn(id); };
  h.profile_state = [this](std::string_view id) { return rules_->GetProfileState(id); };
  h.store_effective = [this](Ref<data::ProfileState> state) { rules_->StoreProfileState(std::move(state)); };
  h.forget_effective = [this](const std::string& id) { rules_->ForgetProfileState(id); };
  h.apply_profile_state = [this](Ref<data::ProfileState> state) { return rules_->ApplyProfileState(std::move(state)); };
  h.save_profile_state = [this](const data::ProfileState& state) {
    return offline_queue->SendPersistable(data::SAVE_PROFILE_STATE, state);
  };
  h.emit = [this](std::string_view event, std::any value) { events_->Emit(event, std::move(value)); };
  h.notify_relay_profile_updated = [this](const std::string& id) { NotifyRelayProfileUpdated(id); };
  h.build_rule = s.build_rule;
  h.upsert_rule = s.upsert_rule;
  h.remove_rule = s.remove_rule;
  h.router_rules = s.router_rules;
  if (auto filter = s.packet_filter) {
    h.set_filter_rule = [filter](std::string_view tag, const profiles::CaptureFilter& f) {
      if (auto pf = filter()) {
        pf->SetProfileRule(std::string(tag), f.process_names, f.process_paths, f.path_patterns, f.ip_sets, false);
      }
    };
    h.remove_filter_rule = [filter](std::string_view tag) {
      if (auto pf = filter()) pf->RemoveProfileRule(tag);
    };
  }
  h.close_by_profile = [this](std::string_view id) { trackers_->CloseByProfile(id); };
  h.measure_relay = options_.measure_relay;
  if (!h.measure_relay) {
    h.measure_relay = [this](const std::string& node_id, runtime::Duration limit) {
      refreshWatchedRelayRoute(node_id, limit, false);
    };
  }
  if (app_traffic_->HasMeter()) {
    h.seen_programs = [this] { return app_traffic_->SeenPrograms(); };
    h.traffic_rows = [this] { return app_traffic_->AllTrafficRows(); };
  }
  wiring_.Note("profiles", h);
  profiles_ = profiles::Profiles::New(std::move(h));
}

}  // namespace velkor::coordinator
