// Local overrides of server profiles, the router rule list and the
// once-a-minute log gate.
#include <algorithm>

#include "common/exceptions/exceptions.h"
#include "coordinator/profiles/overrides.h"
#include "data/records.h"

namespace velkor::coordinator::profiles {

namespace ex = common::exceptions;
using common::logger::Level;

// Builds local replacements for server profiles and keeps them in a map by profile id, where a
// lookup finds them before the server's own. An edit is checked and copied first, stored under the
// mutex, and only then applied through the hooks, so a refused edit leaves the earlier entry as it
// was. An error from the applying step does not undo the edit: it tells why the stored edit
// carries no traffic yet. Removing an entry runs the same step. Listing the router's rules and
// limiting a log key to once a minute stand apart from that store.
Result<Ref<data::Profile>> OverriddenProfile(const Ref<data::Profile>& server, std::string_view id,
                                             const adapter::ProfileOverride& o) {
  if (!server) return ex::New("profile not found: ", id);
  option::PlainRuleSetCompat set;
  if (Error err = set.UnmarshalJSON(o.Rule)) return ex::Cause(err, "the rule is not valid");
  if (set.Options.Rules.empty()) return ex::New("the rule has no rules");
  if (o.RouteAction != "block" && o.RouteAction != "route" && o.RouteAction != "direct") {
    return ex::New("unknown route action: ", o.RouteAction);
  }
  // Fields not set below, such as the name, keep the server's values of this moment; a later
  // server update does not reach the copy.
  auto p = std::make_shared<data::Profile>(*server);
  p->set_rule(o.Rule);
  p->set_flags(o.Flags);
  p->set_route_action(o.RouteAction);
  // The copy brings the server's groups along; without clearing, the edit's groups would be added
  // to them.
  p->clear_node_group_ids();
  for (const auto& g : o.NodeGroupIDs) p->add_node_group_ids(g);
  p->set_order(o.Order);
  return Ref<data::Profile>(std::move(p));
}

std::vector<std::string> RouterRuleLines(const std::vector<std::shared_ptr<adapter::Rule>>& rules) {
  std::vector<std::string> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    if (r) out.push_back(std::to_string(r->Order()) + " " + r->Tag());
  }
  return out;
}

bool MinuteGate::Pass(std::string_view key) {
  auto now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = stamps_.find(key);
  // A key stamped at 0 s is refused at 59.9 s and passes at exactly 60 s. A refusal leaves the
  // stamp alone, so steady calls still get through once a minute.
  if (it != stamps_.end() && now - it->second < std::chrono::seconds(60)) return false;
  if (it == stamps_.end()) {
    stamps_.emplace(std::string(key), now);
  } else {
    it->second = now;
  }
  return true;
}

bool LogOncePerMinute(std::string_view key) {
  static MinuteGate* gate = new MinuteGate(runtime::SystemClock());  // process-wide, never destroyed
  return gate->Pass(key);
}

Error OverrideStore::SetProfileOverride(const adapter::ProfileOverride& o) {
  auto server = hooks_.profile ? hooks_.profile(o.ProfileID) : nullptr;
  auto built = OverriddenProfile(server, o.ProfileID, o);
  if (!built.Ok()) return built.Err();
  {
    std::lock_guard lock(overrides_mu_);
    overrides_[o.ProfileID] = *built;
  }
  // Runs after the lock is released: the mutex is not recursive, so a hook that asked for
  // EffectiveProfile under it would deadlock.
  return ReapplyOverriddenProfile(o.ProfileID);
}

// Applies the state first and only then looks for what keeps the profile off; the first obstacle
// found gives the text.
Error OverrideStore::ReapplyOverriddenProfile(const std::string& id) {
  auto state = hooks_.profile_state ? hooks_.profile_state(id) : nullptr;
  if (!state) return ex::New("the profile has no state yet: turn its title on to try the edit");
  if (hooks_.apply_profile_state) {
    if (Error err = hooks_.apply_profile_state(state)) return err;
  }
  auto title = hooks_.title ? hooks_.title(state->titleid()) : nullptr;
  if (!title || !title->enabled()) {
    return ex::New("the edit is on, but the profile's title is not enabled on the server");
  }
  auto title_state = hooks_.title_state ? hooks_.title_state(state->titleid()) : nullptr;
  if (!title_state || !title_state->active()) {
    return ex::New("the edit is on, but the profile is off: its title is off on this PC");
  }
  if (!state->active()) return ex::New("the edit is on, but the profile is off: turn it on to try it");
  return {};
}

void OverrideStore::ClearProfileOverride(std::string_view profile_id) {
  bool had;
  {
    std::lock_guard lock(overrides_mu_);
    auto it = overrides_.find(profile_id);
    had = it != overrides_.end();
    if (had) overrides_.erase(it);
  }
  if (had) (void)ReapplyOverriddenProfile(std::string(profile_id));
}

void OverrideStore::ClearProfileOverrides() {
  // The ids are copied out because ClearProfileOverride takes the same mutex and erases from the
  // map being walked.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(overrides_mu_);
    for (const auto& [id, p] : overrides_) ids.push_back(id);
  }
  for (const auto& id : ids) ClearProfileOverride(id);
}

Ref<data::Profile> OverrideStore::EffectiveProfile(std::string_view profile_id) {
  {
    std::lock_guard lock(overrides_mu_);
    if (auto it = overrides_.find(profile_id); it != overrides_.end()) return it->second;
  }
  return hooks_.profile ? hooks_.profile(profile_id) : nullptr;
}

}  // namespace velkor::coordinator::profiles
