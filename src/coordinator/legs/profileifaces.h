// The interfaces of a profile as the leg planning reads them: the default
// interface (the state's, the settings', the system's, then the first one
// with internet), the interfaces of a multipath or prevent-disconnect
// profile, kept to the available ones. It reads the planner's hooks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "adapter/coordinator/refs.h"
#include "data/fwd.h"

namespace velkor::coordinator::legs {

struct LegHooks;

// The hooks' client settings, empty ones when there are none.
adapter::Ref<data::ClientSettings> ClientSettingsOf(const LegHooks& hooks);

class ProfileInterfaces {
 public:
  explicit ProfileInterfaces(const LegHooks& hooks) : hooks_(hooks) {}

  std::string EffectiveProfileDefaultInterface(const adapter::Ref<data::ProfileState>& state);
  std::vector<std::string> EffectiveProfileNetworkInterfaces(const adapter::Ref<data::Profile>& profile,
                                                             const adapter::Ref<data::ProfileState>& state);
  std::vector<std::string> profileNetworkInterfaces(const adapter::Ref<data::ProfileState>& state, bool multipath,
                                                    bool prevent);
  std::vector<std::string> effectivePreventDisconnectInterfaces(const adapter::Ref<data::ProfileState>& state);
  // The first available interface whose internet is not down, in adapter
  // order; empty when none.
  std::string firstInternetHealthyInterface();

 private:
  using NameLists = std::pair<std::vector<std::string>, std::vector<std::string>>;
  NameLists Lists();
  // Both lists' names, each once, IPv4 list first.
  std::vector<std::string> AvailableNames();
  static bool Available(const std::string& name, const NameLists& lists);
  bool Down(const std::string& name);
  std::vector<std::string> Ordered(std::vector<std::string> names);

  const LegHooks& hooks_;
};

}  // namespace velkor::coordinator::legs
