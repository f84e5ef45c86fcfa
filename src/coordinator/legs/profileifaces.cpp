/*
 * Resolves which network interfaces a profile's legs should use, asking the hooks again on each
 * call and caching nothing. Names fall back from the profile state to the client settings and then
 * to what the hooks report. The interface lists build on the single default: it leads the
 * prevent-disconnect list and replaces the multipath list when the state holds "-". An empty
 * string stands for no known interface, so callers must expect it in results. The hooks are held
 * by reference and must outlive the object.
 */
#include "coordinator/legs/profileifaces.h"

#include <algorithm>

#include "coordinator/legs/planner.h"
#include "coordinator/legs/select.h"
#include "data/records.h"

namespace velkor::coordinator::legs {

namespace {

bool listHas(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

Ref<data::ClientSettings> ClientSettingsOf(const LegHooks& hooks) {
  // An unset hook and a null answer both end in fresh empty settings, so callers can dereference
  // the result unchecked.
  Ref<data::ClientSettings> s = hooks.settings ? hooks.settings() : nullptr;
  if (!s) s = std::make_shared<data::ClientSettings>();
  return s;
}

ProfileInterfaces::NameLists ProfileInterfaces::Lists() { return hooks_.available ? hooks_.available() : NameLists{}; }

std::vector<std::string> ProfileInterfaces::AvailableNames() {
  auto lists = Lists();
  std::vector<std::string> names;
  for (const auto* l : {&lists.first, &lists.second}) {
    for (const auto& n : *l) {
      if (!n.empty() && !listHas(names, n)) names.push_back(n);
    }
  }
  return names;
}

bool ProfileInterfaces::Available(const std::string& name, const NameLists& lists) {
  // Two empty lists mean nothing is known about the interfaces, so any name passes; rejecting here
  // would rule out every candidate.
  if (lists.first.empty() && lists.second.empty()) return true;
  return listHas(lists.first, name) || listHas(lists.second, name);
}

bool ProfileInterfaces::Down(const std::string& name) {
  return !name.empty() && hooks_.internet_down && hooks_.internet_down(name);
}

std::vector<std::string> ProfileInterfaces::Ordered(std::vector<std::string> names) {
  return hooks_.ordered_interfaces ? hooks_.ordered_interfaces(std::move(names)) : names;
}

std::string ProfileInterfaces::firstInternetHealthyInterface() {
  for (const auto& n : Ordered(AvailableNames())) {
    if (!Down(n)) return n;
  }
  return {};
}

// Candidates are gathered in rank order: state, settings, system. The first one that is available
// and not down wins. Failing that, a healthy interface outside the candidates beats a candidate
// that is down: with eth0 configured but down and wlan0 up, the answer is wlan0. Only then is an
// available but down candidate taken, and last the top candidate even if it is not available.
std::string ProfileInterfaces::EffectiveProfileDefaultInterface(const Ref<data::ProfileState>& state) {
  std::vector<std::string> cands;
  if (state && state->has_default_interface() && !state->default_interface().empty()) {
    cands.push_back(state->default_interface());
  }
  auto s = ClientSettingsOf(hooks_);
  if (!s->default_interface().empty()) cands.push_back(s->default_interface());
  if (hooks_.system_default_interface) {
    std::string sys = hooks_.system_default_interface();
    if (!sys.empty()) cands.push_back(sys);
  }
  auto lists = Lists();
  for (const auto& c : cands) {
    if (Available(c, lists) && !Down(c)) return c;
  }
  std::string healthy = firstInternetHealthyInterface();
  if (!healthy.empty()) return healthy;
  for (const auto& c : cands) {
    if (Available(c, lists)) return c;
  }
  return cands.empty() ? std::string() : cands.front();
}

std::vector<std::string> ProfileInterfaces::EffectiveProfileNetworkInterfaces(const Ref<data::Profile>& profile,
                                                                       const Ref<data::ProfileState>& state) {
  bool multipath = isMultipath(profile.get());
  bool prevent = isPreventDisconnect(profile.get());
  if (!multipath && !prevent) return {EffectiveProfileDefaultInterface(state)};
  auto list = profileNetworkInterfaces(state, multipath, prevent);
  auto lists = Lists();
  if (lists.first.empty() && lists.second.empty()) return list;
  std::vector<std::string> kept;
  for (const auto& n : list) {
    if (n.empty() || Available(n, lists)) kept.push_back(n);
  }
  // A filter that removes everything is ignored. For {eth0, wlan0} with only wlan0 available the
  // result is {wlan0}; with neither available both names come back.
  return kept.empty() ? list : kept;
}

std::vector<std::string> ProfileInterfaces::profileNetworkInterfaces(const Ref<data::ProfileState>& state, bool multipath,
                                                              bool prevent) {
  if (prevent && !multipath) return effectivePreventDisconnectInterfaces(state);
  if (state) {
    const auto& ni = state->network_interfaces();
    // A "-" anywhere in the state's list overrides the other names and leaves just the default
    // interface.
    if (std::find(ni.begin(), ni.end(), "-") != ni.end()) return {EffectiveProfileDefaultInterface(state)};
    // Only the first name is tested: a list that starts with an empty name counts as unset and
    // falls through to the settings.
    if (!ni.empty() && !ni[0].empty()) return {ni.begin(), ni.end()};
  }
  auto s = ClientSettingsOf(hooks_);
  if (!s->multi_internet_interfaces().empty()) {
    return {s->multi_internet_interfaces().begin(), s->multi_internet_interfaces().end()};
  }
  std::vector<std::string> out = AvailableNames();
  if (out.empty()) out.push_back("");
  return out;
}

// The default goes first and addNew drops repeats, so default eth0 with state list {wlan0, eth0}
// gives {eth0, wlan0}. The state's names keep their stored order, while backups from the settings
// and available names pass through Ordered.
std::vector<std::string> ProfileInterfaces::effectivePreventDisconnectInterfaces(const Ref<data::ProfileState>& state) {
  std::vector<std::string> out;
  std::string def = EffectiveProfileDefaultInterface(state);
  if (!def.empty()) out.push_back(def);
  auto addNew = [&](const std::string& n) {
    if (!n.empty() && !listHas(out, n)) out.push_back(n);
  };
  if (state) {
    const auto& ni = state->network_interfaces();
    if (std::find(ni.begin(), ni.end(), "-") != ni.end()) {
      if (out.empty()) out.push_back("");
      return out;
    }
    if (!ni.empty() && !ni[0].empty()) {
      for (const auto& n : ni) addNew(n);
      return out;
    }
  }
  auto s = ClientSettingsOf(hooks_);
  if (!s->backup_interfaces().empty()) {
    for (const auto& n : Ordered({s->backup_interfaces().begin(), s->backup_interfaces().end()})) addNew(n);
    return out;
  }
  for (const auto& n : Ordered(AvailableNames())) addNew(n);
  if (out.empty()) out.push_back("");
  return out;
}

}  // namespace velkor::coordinator::legs
