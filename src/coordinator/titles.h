// The user's own data: title states (switched on or off, last visit, route
// settings), the user's own profile states beside the effective ones, and
// the client's network facts (UserData), and what they share with the
// profile code.
//
// Stored records are shared read-only: every change (a visit's time
// included) is a changed copy put in place of the old one, so readers and
// encoders of the old record never see it change. mu_ guards the title
// states, the applied active flags, the own profile states and the client
// facts; no event, send or profile application runs under it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "adapter/coordinator.h"
#include "common/logger/logger.h"
#include "coordinator/events.h"
#include "coordinator/offlinequeue.h"
#include "coordinator/profiles.h"
#include "coordinator/request.h"
#include "coordinator/stores.h"
#include "data/coordinator.h"
#include "runtime/clock.h"

namespace velkor::coordinator {

using adapter::Ref;

// The profile code's side of the user's own profile states. Each empty
// function takes the coordinator's own behaviour (profiles::Profiles):
// set_profile_own stores the own state and the effective one derived group
// by group from the title state; refresh_title_profiles derives the title's
// profiles again; follow_title_changes clears the changed groups from the
// title's profiles' own states and saves them.
struct ProfileStateHooks {
  std::function<Ref<data::ProfileState>(Ref<data::ProfileState> state)> set_profile_own;
  std::function<void(const std::string& title_id)> refresh_title_profiles;
  std::function<void(Ref<data::TitleState> previous, Ref<data::TitleState> next)> follow_title_changes;
};

// The effective routing of a profile state: the title state's values only
// where the profile state leaves a whole group unset (mode with its lists
// and node; default interface with the interface list; the three
// connection counts together; each of the other three options alone).
// Without a title state, the state itself.
Ref<data::ProfileState> MergeTitleRouteSettings(const Ref<data::ProfileState>& own,
                                                const Ref<data::TitleState>& title);

class UserData : public adapter::UserStates {
 public:
  struct Hooks {
    // The profile code's side of the own profile states (all required).
    ProfileStateHooks profile_states;
    // A title's active flag changed: its direct connections close when it
    // went on, all of them (all) when it went off.
    std::function<void(const std::string& title_id, bool all)> close_title_connections;
  };
  UserData(runtime::Clock& clock, Catalog& catalog, ProfileRules& rules, EventBus& events, Requests& requests,
           OfflineQueue& offline, std::shared_ptr<common::logger::Logger> logger, Hooks hooks);

  Ref<data::TitleState> GetTitleState(std::string_view id) override;
  RefMap<data::TitleState> GetTitleStates() override;
  // The user's own profile states (not the effective ones).
  RefMap<data::ProfileState> GetProfileStates() override;
  Ref<data::ProfileState> GetProfileOwn(std::string_view id);
  // Stores or forgets an own state as it is (the profile code's).
  void StoreProfileOwn(Ref<data::ProfileState> state);
  void ForgetProfileOwn(const std::string& id);
  Ref<data::ClientInfo> GetClientInfo();
  // The own state stored, the effective one derived and stored (given).
  Ref<data::ProfileState> SetProfileOwn(Ref<data::ProfileState> state);
  // Stores a title state and applies it: its profiles derived again, its
  // connections closed on an active-flag change, its profiles' rules.
  Error ApplyTitleState(Ref<data::TitleState> state) override;
  Error ApplyAllTitleStates() override;
  // Stores a title state and applies it (as ApplyTitleState).
  void SetTitleState(Ref<data::TitleState> state) { (void)ApplyTitleState(std::move(state)); }
  void VisitTitle(std::string_view title_id) override;
  Error SaveTitleState(Ref<data::TitleState> state) override;
  Error UpdateUserData() override;
  Error HandleUserData(const data::SMCMessage& m);
  Error HandleUserTitleState(const data::SMCMessage& m);
  Error HandleUserProfileState(const data::SMCMessage& m);

 private:
  // Records the title's active flag; true when it differs from the one
  // applied last, or none was.
  bool TitleActiveChanged(const std::string& title_id, bool active);
  void Log(common::logger::Level level, const std::string& text);

  runtime::Clock& clock_;
  Catalog& catalog_;
  ProfileRules& rules_;
  EventBus& events_;
  Requests& requests_;
  OfflineQueue& offline_;
  std::shared_ptr<common::logger::Logger> logger_;
  Hooks hooks_;
  std::mutex mu_;
  std::map<std::string, Ref<data::TitleState>, std::less<>> title_states_;        // under mu_
  std::map<std::string, bool, std::less<>> title_active_applied_;                // under mu_
  std::map<std::string, Ref<data::ProfileState>, std::less<>> profile_own_;      // under mu_
  Ref<data::ClientInfo> client_info_;                                            // under mu_
};

}  // namespace velkor::coordinator
