// The profile desk over its parts.
#include "coordinator/profiles/desk.h"

namespace velkor::coordinator::profiles {

namespace {

// Fills in the system clock when the hooks bring none, then hands the same hooks to each part of
// the desk. The two queries here read the hooks directly and answer with an empty list when a hook
// they cannot do without is unset.
Hooks WithClock(Hooks hooks) {
  if (!hooks.clock) hooks.clock = &runtime::SystemClock();
  return hooks;
}

}  // namespace

std::shared_ptr<Profiles> Profiles::New(Hooks hooks) { return std::shared_ptr<Profiles>(new Profiles(std::move(hooks))); }

// hooks_ is declared first in the class, so it is set before the parts, and they get the hooks
// with the clock already filled in.
Profiles::Profiles(Hooks hooks)
    : hooks_(WithClock(std::move(hooks))),
      overrides_(hooks_),
      title_routes_(hooks_),
      captures_(DraftCaptures::New(hooks_)),
      preview_(hooks_) {}

std::vector<std::string> Profiles::RouterRules() {
  if (!hooks_.router_rules) return {};
  auto rules = hooks_.router_rules();
  if (!rules) return {};
  return RouterRuleLines(*rules);
}

std::vector<adapter::DetectedTitle> Profiles::DetectedTitles() {
  if (!hooks_.seen_programs || !hooks_.profiles) return {};
  auto programs = hooks_.seen_programs();
  if (programs.empty()) return {};
  // Without a titles hook only the profiles' process entries can match.
  return DetectTitles(programs, hooks_.titles ? hooks_.titles() : RefMap<data::Title>{}, hooks_.profiles());
}

}  // namespace velkor::coordinator::profiles
