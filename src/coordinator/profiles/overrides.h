// Local overrides of server profiles: the admin tools' edits, kept in
// memory only. The override map has its own mutex, held only to read or
// swap an entry; no hook runs under it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "coordinator/profiles/profiles.h"

namespace velkor::coordinator::profiles {

class OverrideStore {
 public:
  explicit OverrideStore(Hooks hooks) : hooks_(std::move(hooks)) {}

  Error SetProfileOverride(const adapter::ProfileOverride& o);
  void ClearProfileOverride(std::string_view profile_id);
  void ClearProfileOverrides();
  // The one profile routing reads: the override, else the server's.
  Ref<data::Profile> EffectiveProfile(std::string_view profile_id);

 private:
  Error ReapplyOverriddenProfile(const std::string& id);

  Hooks hooks_;
  std::mutex overrides_mu_;
  std::map<std::string, Ref<data::Profile>, std::less<>> overrides_;
};

}  // namespace velkor::coordinator::profiles
