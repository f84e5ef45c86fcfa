// Title states, visits and the user data. Stored records are shared
// read-only: every change (a visit's time included) is a changed copy put
// in place of the old one, so readers and encoders of the old record never
// see it change. title_states_mu_ guards the title states, the applied
// active flags, the own profile states and the client facts; no event,
// send or profile application runs under it.
#include "coordinator/titles.h"

#include <google/protobuf/util/message_differencer.h>

#include "common/exceptions/exceptions.h"
#include "coordinator/coordinator.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;

Ref<data::ProfileState> MergeTitleRouteSettings(const Ref<data::ProfileState>& own,
                                                const Ref<data::TitleState>& title) {
  if (!own || !title) return own;
  auto merged = profiles::MergeTitleRoute(own, title);
  // Nothing taken from the title: the stored state itself, not a copy.
  return google::protobuf::util::MessageDifferencer::Equals(*merged, *own) ? own : merged;
}

Ref<data::TitleState> Coordinator::GetTitleState(std::string_view id) {
  std::lock_guard lock(title_states_mu_);
  auto it = title_states_.find(id);
  return it == title_states_.end() ? nullptr : it->second;
}

RefMap<data::TitleState> Coordinator::GetTitleStates() {
  std::lock_guard lock(title_states_mu_);
  return RefMap<data::TitleState>(title_states_.begin(), title_states_.end());
}

RefMap<data::ProfileState> Coordinator::GetProfileStates() {
  std::lock_guard lock(title_states_mu_);
  return RefMap<data::ProfileState>(profile_own_.begin(), profile_own_.end());
}

Ref<data::ProfileState> Coordinator::GetProfileOwn(std::string_view id) {
  std::lock_guard lock(title_states_mu_);
  auto it = profile_own_.find(id);
  return it == profile_own_.end() ? nullptr : it->second;
}

Ref<data::ClientInfo> Coordinator::GetClientInfo() {
  std::lock_guard lock(title_states_mu_);
  return client_info_;
}

Ref<data::ProfileState> Coordinator::SetProfileOwn(Ref<data::ProfileState> state) {
  if (!state) return nullptr;
  if (options_.profile_state_hooks.set_profile_own) return options_.profile_state_hooks.set_profile_own(state);
  if (profiles_) return profiles_->SetProfileOwn(std::move(state));
  if (auto profile = catalog_->GetProfile(state->profileid());
      profile && !profile->title_id().empty() && profile->title_id() != state->titleid()) {
    if (!state->titleid().empty()) {
      Log(Level::kInfo, "profile " + state->profileid() + ": saved state names title " + state->titleid() +
                            ", the profile is in " + profile->title_id() + "; using the profile's");
    }
    auto moved = std::make_shared<data::ProfileState>(*state);
    moved->set_titleid(profile->title_id());
    state = std::move(moved);
  }
  {
    std::lock_guard lock(title_states_mu_);
    profile_own_[state->profileid()] = state;
  }
  auto effective = MergeTitleRouteSettings(state, GetTitleState(state->titleid()));
  rules_->StoreProfileState(effective);
  return effective;
}

void Coordinator::RefreshTitleProfiles(const std::string& title_id) {
  if (options_.profile_state_hooks.refresh_title_profiles) {
    options_.profile_state_hooks.refresh_title_profiles(title_id);
    return;
  }
  if (profiles_) {
    profiles_->RefreshTitleProfiles(title_id);
    return;
  }
  for (const auto& [id, own] : GetProfileStates()) {
    if (own && own->titleid() == title_id) (void)SetProfileOwn(own);
  }
}

void Coordinator::FollowTitleChanges(Ref<data::TitleState> previous, Ref<data::TitleState> next) {
  if (options_.profile_state_hooks.follow_title_changes) {
    options_.profile_state_hooks.follow_title_changes(std::move(previous), std::move(next));
  } else if (profiles_) {
    profiles_->FollowTitleChanges(previous, next);
  }
}

bool Coordinator::TitleActiveChanged(const std::string& title_id, bool active) {
  std::lock_guard lock(title_states_mu_);
  auto [it, fresh] = title_active_applied_.try_emplace(title_id, active);
  if (fresh) return true;
  bool changed = it->second != active;
  it->second = active;
  return changed;
}

Error Coordinator::ApplyTitleState(Ref<data::TitleState> state) {
  if (!state) return {};
  std::string id = state->titleid();
  bool active = state->active();
  {
    std::lock_guard lock(title_states_mu_);
    title_states_[id] = std::move(state);
  }
  RefreshTitleProfiles(id);
  if (TitleActiveChanged(id, active)) {
    if (options_.title_connections_closing) options_.title_connections_closing(id, !active);
    if (active) {
      trackers_->CloseDirectConnectionsByTitle(id);
    } else {
      trackers_->CloseByTitle(id);
    }
  }
  rules_->UpdateProfilesForTitle(id, true);
  return {};
}

Error Coordinator::ApplyAllTitleStates() {
  for (const auto& [key, state] : GetTitleStates()) (void)ApplyTitleState(state);
  return {};
}

void Coordinator::VisitTitle(std::string_view title_id) {
  std::string id(title_id);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Wall().time_since_epoch()).count();
  Ref<data::TitleState> visited;
  bool created = false;
  {
    std::lock_guard lock(title_states_mu_);
    auto it = title_states_.find(id);
    auto copy = it != title_states_.end() && it->second ? std::make_shared<data::TitleState>(*it->second)
                                                         : std::make_shared<data::TitleState>();
    created = it == title_states_.end() || !it->second;
    if (created) {
      copy->set_titleid(id);
      copy->set_active(false);
    }
    copy->set_visited_at(now);
    visited = copy;
    title_states_[id] = visited;
  }
  if (created) events_->Emit("title_states", RefList<data::TitleState>{visited});
  rules_->UpdateProfilesForTitle(id, false);
  if (Error err = offline_queue->SendPersistable(data::VISIT_TITLE, *visited)) {
    Log(Level::kError, ex::Cause(err, "failed to send visit-title").Text());
  }
}

Error Coordinator::SaveTitleState(Ref<data::TitleState> state) {
  if (!state) return ex::New("title state is nil");
  Ref<data::TitleState> previous;
  {
    std::lock_guard lock(title_states_mu_);
    auto& slot = title_states_[state->titleid()];
    previous = slot;
    slot = state;
  }
  FollowTitleChanges(previous, state);
  return offline_queue->SendPersistable(data::SAVE_TITLE_STATE, *state);
}

Error Coordinator::UpdateUserData() {
  auto payload = catalog_->UpdatePayloadFor(data::UPDATE_TYPE_USER_DATA, {});
  auto r = requests_->Fetch(data::UPDATE_USER_DATA, payload.get());
  if (!r.Ok()) return ex::Cause(r.Err(), "update userdata");
  if (!*r) return ex::Cause(ex::New("no answer"), "update userdata");
  if (!(*r)->success()) return ex::Cause(HandleError(r->get()), "update userdata");
  return HandleUserData(**r);
}

Error Coordinator::HandleUserData(const data::SMCMessage& m) {
  data::UserData d;
  if (!d.ParseFromString(m.payload())) return ex::New("unmarshal user data");
  Ref<data::ClientInfo> info;
  if (d.has_client_info()) info = std::make_shared<data::ClientInfo>(d.client_info());
  RefMap<data::TitleState> titles;
  for (const auto& [key, state] : d.title_states()) titles[key] = std::make_shared<data::TitleState>(state);
  RefMap<data::ProfileState> profiles;
  for (const auto& [key, state] : d.profile_states()) profiles[key] = std::make_shared<data::ProfileState>(state);
  {
    std::lock_guard lock(title_states_mu_);
    client_info_ = info;
    // Held states the message does not name stay.
    for (const auto& [key, state] : titles) title_states_[key] = state;
  }
  events_->Emit("client_info", info);
  events_->Emit("title_states", titles);
  for (const auto& [key, state] : profiles) (void)SetProfileOwn(state);
  events_->Emit("profile_states", profiles);
  if (d.has_update() && d.update().has_last_update_at()) {
    // A time the clock cannot hold leaves the watermark as it was.
    const auto& t = d.update().last_update_at();
    if (auto at = profiles::WallTimeAt(t.seconds(), t.nanos())) {
      catalog_->StoreWatermark(data::UPDATE_TYPE_USER_DATA, *at);
    }
  }
  return ApplyAllTitleStates();
}

Error Coordinator::HandleUserTitleState(const data::SMCMessage& m) {
  auto state = std::make_shared<data::TitleState>();
  if (!state->ParseFromString(m.payload())) return ex::New("unmarshal title state");
  return ApplyTitleState(std::move(state));
}

Error Coordinator::HandleUserProfileState(const data::SMCMessage& m) {
  auto state = std::make_shared<data::ProfileState>();
  if (!state->ParseFromString(m.payload())) return ex::New("unmarshal profile state");
  auto effective = SetProfileOwn(state);
  events_->Emit("profile_states", RefList<data::ProfileState>{state});
  if (Error err = rules_->ApplyProfileState(effective)) {
    Log(Level::kError, ex::Cause(err, "apply profile state").Text());
  }
  return {};
}

}  // namespace velkor::coordinator
