// Title states, visits and the user data.
#include "coordinator/titles.h"

#include <google/protobuf/util/message_differencer.h>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "coordinator/profiles/profiles.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;

// A null own state gives null even when the title has settings, and a null title gives back own.
// Since an unchanged merge returns own itself, callers can tell by the pointer that nothing was
// taken over.
Ref<data::ProfileState> MergeTitleRouteSettings(const Ref<data::ProfileState>& own,
                                                const Ref<data::TitleState>& title) {
  if (!own || !title) return own;
  auto merged = profiles::MergeTitleRoute(own, title);
  // Nothing taken from the title: the stored state itself, not a copy.
  return google::protobuf::util::MessageDifferencer::Equals(*merged, *own) ? own : merged;
}

UserData::UserData(runtime::Clock& clock, Catalog& catalog, ProfileRules& rules, EventBus& events, Requests& requests,
                   OfflineQueue& offline, std::shared_ptr<common::logger::Logger> logger, Hooks hooks)
    : clock_(clock),
      catalog_(catalog),
      rules_(rules),
      events_(events),
      requests_(requests),
      offline_(offline),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)) {}

void UserData::Log(Level level, const std::string& text) {
  if (logger_) logger_->Log(level, text);
}

// Null when the title is not held. The map's std::less<> allows the lookup by string_view without
// building a string.
Ref<data::TitleState> UserData::GetTitleState(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = title_states_.find(id);
  return it == title_states_.end() ? nullptr : it->second;
}

// The map is copied under the lock but the records are shared, so a caller can walk the result
// while other threads replace entries.
RefMap<data::TitleState> UserData::GetTitleStates() {
  std::lock_guard lock(mu_);
  return RefMap<data::TitleState>(title_states_.begin(), title_states_.end());
}

RefMap<data::ProfileState> UserData::GetProfileStates() {
  std::lock_guard lock(mu_);
  return RefMap<data::ProfileState>(profile_own_.begin(), profile_own_.end());
}

Ref<data::ProfileState> UserData::GetProfileOwn(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = profile_own_.find(id);
  return it == profile_own_.end() ? nullptr : it->second;
}

Ref<data::ClientInfo> UserData::GetClientInfo() {
  std::lock_guard lock(mu_);
  return client_info_;
}

// Stores nothing itself: the hook does the storing and deriving, and its result, the effective
// state, is handed back. Call it without mu_ held, since the hook may come back through
// StoreProfileOwn, which takes that lock.
Ref<data::ProfileState> UserData::SetProfileOwn(Ref<data::ProfileState> state) {
  if (!state) return nullptr;
  return hooks_.profile_states.set_profile_own(std::move(state));
}

// The state must not be null; SetProfileOwn filters that out, this does not.
void UserData::StoreProfileOwn(Ref<data::ProfileState> state) {
  std::lock_guard lock(mu_);
  profile_own_[state->profileid()] = std::move(state);
}

void UserData::ForgetProfileOwn(const std::string& id) {
  std::lock_guard lock(mu_);
  profile_own_.erase(id);
}

// For one title, the calls false, false, true return true, false, true: the first has nothing to
// compare with and counts as a change. The flags are kept apart from title_states_ because visits
// and saves replace a stored state without applying it.
bool UserData::TitleActiveChanged(const std::string& title_id, bool active) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = title_active_applied_.try_emplace(title_id, active);
  if (fresh) return true;
  bool changed = it->second != active;
  it->second = active;
  return changed;
}

Error UserData::ApplyTitleState(Ref<data::TitleState> state) {
  if (!state) return {};
  // The id and flag are read first because the state is moved into the map below.
  std::string id = state->titleid();
  bool active = state->active();
  {
    std::lock_guard lock(mu_);
    title_states_[id] = std::move(state);
  }
  // Runs after the new state is in place, so profiles derived again can see it, and after mu_ is
  // released, so the hook may call the getters.
  hooks_.profile_states.refresh_title_profiles(id);
  // The second argument is the inverse of the flag: switching on passes false and closes direct
  // connections only, switching off passes true and closes all.
  if (TitleActiveChanged(id, active)) hooks_.close_title_connections(id, !active);
  rules_.UpdateProfilesForTitle(id, true);
  return {};
}

// Walks a copy, since ApplyTitleState takes mu_ and writes to the map being listed. Null entries
// are skipped there, and one title's result does not stop the rest.
Error UserData::ApplyAllTitleStates() {
  for (const auto& [key, state] : GetTitleStates()) (void)ApplyTitleState(state);
  return {};
}

// Records the time of a visit, making an inactive record for a title not held yet. Only a new
// record is announced as an event; a later visit changes the time without one. The active flag is
// not marked as applied here, so the first real application of the title still counts as a change.
void UserData::VisitTitle(std::string_view title_id) {
  std::string id(title_id);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Wall().time_since_epoch()).count();
  Ref<data::TitleState> visited;
  bool created = false;
  {
    std::lock_guard lock(mu_);
    auto it = title_states_.find(id);
    // A slot that exists but holds null is treated like a missing title, so the copy never
    // dereferences null.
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
  if (created) events_.Emit("title_states", RefList<data::TitleState>{visited});
  rules_.UpdateProfilesForTitle(id, false);
  // The visit is already stored, so a failed send is only logged and the new time stays.
  if (Error err = offline_.SendPersistable(data::VISIT_TITLE, *visited)) {
    Log(Level::kError, ex::Cause(err, "failed to send visit-title").Text());
  }
}

// Stores first and sends last: an error from the queue is returned, but the new state remains
// held. Unlike ApplyTitleState, this closes no connections and updates no rules.
Error UserData::SaveTitleState(Ref<data::TitleState> state) {
  if (!state) return ex::New("title state is nil");
  Ref<data::TitleState> previous;
  {
    std::lock_guard lock(mu_);
    auto& slot = title_states_[state->titleid()];
    // Null when the title was not held before, since operator[] has just made an empty slot. The
    // old state is needed by the hook to find which settings changed.
    previous = slot;
    slot = state;
  }
  hooks_.profile_states.follow_title_changes(previous, state);
  return offline_.SendPersistable(data::SAVE_TITLE_STATE, *state);
}

// Failures of the fetch, a null answer and a refusal all get the "update userdata" prefix; an
// error from HandleUserData comes back as it is.
Error UserData::UpdateUserData() {
  auto payload = catalog_.Marks().UpdatePayloadFor(data::UPDATE_TYPE_USER_DATA, {});
  auto r = requests_.Fetch(data::UPDATE_USER_DATA, payload.get());
  if (!r.Ok()) return ex::Cause(r.Err(), "update userdata");
  if (!*r) return ex::Cause(ex::New("no answer"), "update userdata");
  if (!(*r)->success()) return ex::Cause(HandleError(r->get()), "update userdata");
  return HandleUserData(**r);
}

// Parses and copies everything before taking the lock, so a bad message changes nothing. The order
// afterwards matters: titles are stored before the own profile states are set, because the
// effective profiles derive from them, and the titles are applied last, when both are in place.
Error UserData::HandleUserData(const data::SMCMessage& m) {
  data::UserData d;
  if (!d.ParseFromString(m.payload())) return ex::New("unmarshal user data");
  Ref<data::ClientInfo> info;
  if (d.has_client_info()) info = std::make_shared<data::ClientInfo>(d.client_info());
  RefMap<data::TitleState> titles;
  for (const auto& [key, state] : d.title_states()) titles[key] = std::make_shared<data::TitleState>(state);
  RefMap<data::ProfileState> profiles;
  for (const auto& [key, state] : d.profile_states()) profiles[key] = std::make_shared<data::ProfileState>(state);
  {
    std::lock_guard lock(mu_);
    // Replaced outright: a message without client facts leaves null here, and the event below
    // carries that null.
    client_info_ = info;
    // Held states the message does not name stay.
    for (const auto& [key, state] : titles) title_states_[key] = state;
  }
  events_.Emit("client_info", info);
  events_.Emit("title_states", titles);
  // The effective states returned are dropped here; the event that follows carries the user's own
  // states.
  for (const auto& [key, state] : profiles) (void)SetProfileOwn(state);
  events_.Emit("profile_states", profiles);
  if (d.has_update() && d.update().has_last_update_at()) {
    // A time the clock cannot hold leaves the watermark as it was.
    const auto& t = d.update().last_update_at();
    if (auto at = profiles::WallTimeAt(t.seconds(), t.nanos())) {
      catalog_.Marks().StoreWatermark(data::UPDATE_TYPE_USER_DATA, *at);
    }
  }
  // Applies all held titles, not just those in the message. A title whose active flag did not
  // change closes no connections.
  return ApplyAllTitleStates();
}

Error UserData::HandleUserTitleState(const data::SMCMessage& m) {
  auto state = std::make_shared<data::TitleState>();
  if (!state->ParseFromString(m.payload())) return ex::New("unmarshal title state");
  return ApplyTitleState(std::move(state));
}

// Listeners get the own state while the rules get the effective one. If applying the rules fails,
// the state is already stored and announced, so the error is logged and the message still counts
// as handled.
Error UserData::HandleUserProfileState(const data::SMCMessage& m) {
  auto state = std::make_shared<data::ProfileState>();
  if (!state->ParseFromString(m.payload())) return ex::New("unmarshal profile state");
  auto effective = SetProfileOwn(state);
  events_.Emit("profile_states", RefList<data::ProfileState>{state});
  if (Error err = rules_.ApplyProfileState(effective)) {
    Log(Level::kError, ex::Cause(err, "apply profile state").Text());
  }
  return {};
}

}  // namespace velkor::coordinator
