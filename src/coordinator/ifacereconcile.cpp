#include "coordinator/ifacereconcile.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "coordinator/interfacechoice.h"
#include "coordinator/profiles.h"
#include "coordinator/stores.h"
#include "data/records.h"

namespace velkor::coordinator {

bool ProfileInterfaceReconcile::Reconcile(bool network_lists) {
  {
    // With no verified interface at all (an adapter reconnecting) the
    // profiles' choices would all be erased: they wait for the next probe.
    auto lists = interfaces_.Lists();
    if (lists.ipv4.empty() && lists.ipv6.empty()) return false;
  }
  std::string preferred = interfaces_.PreferredInterfaceName();
  bool changed = false;
  for (const auto& [id, state] : rules_.GetProfileStates()) {
    if (!state) continue;
    auto profile = catalog_.GetProfile(state->profileid());
    if (profile && (profile->flags() & data::PROFILE_PREVENT_DISCONNECT)) continue;
    // Relay sessions read the stored states: the change is a copy swapped in.
    std::shared_ptr<data::ProfileState> copy;
    if (!network_lists) {
      if (!state->has_default_interface() || state->default_interface().empty()) continue;
      if (interfaces_.IsVerifiedInterface(state->default_interface())) continue;
      copy = std::make_shared<data::ProfileState>(*state);
      copy->set_default_interface(preferred);
    } else {
      if (state->network_interfaces().empty()) continue;
      std::vector<std::string> kept;
      for (const auto& e : state->network_interfaces()) {
        if (e == "*" || e == "-" || (!e.empty() && interfaces_.IsVerifiedInterface(e))) kept.push_back(e);
      }
      if (kept.empty() && !preferred.empty()) kept.push_back(preferred);
      if (std::equal(kept.begin(), kept.end(), state->network_interfaces().begin(),
                     state->network_interfaces().end())) {
        continue;
      }
      copy = std::make_shared<data::ProfileState>(*state);
      copy->clear_network_interfaces();
      for (auto& e : kept) copy->add_network_interfaces(std::move(e));
    }
    // A state replaced meanwhile (the user's change) wins over this one.
    if (rules_.ReplaceProfileState(state, std::move(copy))) changed = true;
  }
  return changed;
}

}  // namespace velkor::coordinator
