// The profile code (profiles::Profiles) on the coordinator's stores, rule
// engine, router, packet filter, trackers and traffic meter.
#include <algorithm>

#include "common/netipx/ipset.h"
#include "coordinator/assembly.h"
#include "coordinator/coordinator.h"
#include "data/records.h"

namespace velkor::coordinator {

// Lets a node through unless the group is known and lists other nodes. An empty group id, an id
// the catalogue lacks, a null group record and a group without node ids put no limit on the node.
// With ids {a, b}, node a passes and node c does not.
bool MatchesNodeGroup(Services& svc, const data::Node& node, std::string_view group_id) {
  if (group_id.empty()) return true;
  auto groups = svc.catalog->GetNodeGroups();
  auto it = groups.find(std::string(group_id));
  if (it == groups.end() || !it->second) return true;
  const auto& ids = it->second->node_ids();
  return ids.empty() || std::find(ids.begin(), ids.end(), node.id()) != ids.end();
}

std::vector<data::TitleCategory> GetTitleCategories(Services& svc) {
  return svc.profiles->TitleRoutes().GetTitleCategories();
}

// Fills the hooks through which the profile code reaches the coordinator, then creates it as
// svc.profiles. The lambdas hold svc by reference and look its members up when called, so svc must
// outlive the profile code. Only app_traffic is used right here and must exist beforehand.
void AssembleProfiles(Services& svc) {
  const ProfileSinks& s = svc.options.profile_sinks;
  profiles::Hooks h;
  h.clock = &svc.clock;
  h.ctx = svc.ctx;
  h.logger = svc.options.logger;
  h.profile = [&svc](std::string_view id) { return svc.catalog->GetProfile(id); };
  h.profiles = [&svc] { return svc.catalog->GetProfiles(); };
  h.title = [&svc](std::string_view id) { return svc.catalog->GetTitle(id); };
  h.titles = [&svc] { return svc.catalog->GetTitles(); };
  h.title_state = [&svc](std::string_view id) { return svc.user_data->GetTitleState(id); };
  h.nodes = [&svc] { return svc.catalog->GetNodes(); };
  h.matches_node_group = [&svc](const data::Node& node, std::string_view group) {
    return MatchesNodeGroup(svc, node, group);
  };
  // A profile's own state and its effective state live apart: the first in user_data, the second
  // in the rule engine, each with its own store and forget hooks.
  h.store_own = [&svc](Ref<data::ProfileState> state) { svc.user_data->StoreProfileOwn(std::move(state)); };
  h.own_states = [&svc] { return svc.user_data->GetProfileStates(); };
  h.forget_own = [&svc](const std::string& id) { svc.user_data->ForgetProfileOwn(id); };
  h.profile_state = [&svc](std::string_view id) { return svc.rules->GetProfileState(id); };
  h.store_effective = [&svc](Ref<data::ProfileState> state) { svc.rules->StoreProfileState(std::move(state)); };
  h.forget_effective = [&svc](const std::string& id) { svc.rules->ForgetProfileState(id); };
  h.apply_profile_state = [&svc](Ref<data::ProfileState> state) {
    return svc.rules->ApplyProfileState(std::move(state));
  };
  h.save_profile_state = [&svc](const data::ProfileState& state) {
    return svc.offline_queue->SendPersistable(data::SAVE_PROFILE_STATE, state);
  };
  h.emit = [&svc](std::string_view event, std::any value) { svc.events->Emit(event, std::move(value)); };
  h.notify_relay_profile_updated = [&svc](const std::string& id) { NotifyRelayProfileUpdated(svc, id); };
  h.build_rule = s.build_rule;
  h.upsert_rule = s.upsert_rule;
  h.remove_rule = s.remove_rule;
  h.router_rules = s.router_rules;
  // The lambdas copy the source, not the filter, and ask it at each use, so a filter that comes or
  // goes later is followed. Without a source both hooks stay unset.
  if (auto filter = s.packet_filter) {
    h.set_filter_rule = [filter](std::string_view tag, const profiles::CaptureFilter& f) {
      if (auto pf = filter()) {
        // The last argument is the DNS hijack flag, the place that rule.hijack_dns takes in
        // engine.cpp; rules set from here leave it off.
        pf->SetProfileRule(std::string(tag), f.process_names, f.process_paths, f.path_patterns, f.ip_sets, false);
      }
    };
    h.remove_filter_rule = [filter](std::string_view tag) {
      if (auto pf = filter()) pf->RemoveProfileRule(tag);
    };
  }
  h.close_by_profile = [&svc](std::string_view id) { svc.trackers->CloseByProfile(id); };
  h.measure_relay = svc.options.measure_relay;
  if (!h.measure_relay) {
    h.measure_relay = [&svc](const std::string& node_id, runtime::Duration limit) {
      refreshWatchedRelayRoute(svc, node_id, limit, false);
    };
  }
  // Asked once: without a meter at this point both hooks stay empty for the life of the profile
  // code.
  if (svc.app_traffic->HasMeter()) {
    h.seen_programs = [&svc] { return svc.app_traffic->SeenPrograms(); };
    h.traffic_rows = [&svc] { return svc.app_traffic->AllTrafficRows(); };
  }
  // Must come before the next line, which moves the hooks away.
  svc.wiring.Note("profiles", h);
  svc.profiles = profiles::Profiles::New(std::move(h));
}

}  // namespace velkor::coordinator
