// The user's own data: title states (switched on or off, last visit, route
// settings), the user's own profile states beside the effective ones, and
// the client's network facts. The operations are the coordinator's
// (titles.cpp); this header holds what they share with the profile code.
#pragma once

#include <functional>
#include <string>

#include "adapter/coordinator.h"
#include "data/coordinator.h"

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

}  // namespace velkor::coordinator
