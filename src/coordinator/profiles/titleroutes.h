// How a title's route settings reach the profile states of its profiles,
// and the title categories. It follows the stores' own atomicity: no lock
// spans the steps of SetProfileOwn or FollowTitleChanges (the later store
// wins).
#pragma once

#include <string>
#include <vector>

#include "coordinator/profiles/profiles.h"

namespace velkor::coordinator::profiles {

class TitleRouteSettings {
 public:
  explicit TitleRouteSettings(Hooks hooks) : hooks_(std::move(hooks)) {}

  // The state with its profile's title when it names another.
  Ref<data::ProfileState> WithProfileTitle(Ref<data::ProfileState> state);
  Ref<data::ProfileState> SetProfileOwn(Ref<data::ProfileState> state);
  void RefreshTitleProfiles(const std::string& title_id);
  void FollowTitleChanges(const Ref<data::TitleState>& previous, const Ref<data::TitleState>& next);
  void ForgetProfileState(const std::string& profile_id);
  std::vector<data::TitleCategory> GetTitleCategories();

 private:
  Hooks hooks_;
};

}  // namespace velkor::coordinator::profiles
