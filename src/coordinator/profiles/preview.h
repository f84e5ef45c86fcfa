// The draft rule preview over the live traffic, with the published rules
// compiled once per profile version. The compiled-rule cache has its own
// mutex, held only to read or swap an entry.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/profiles/profiles.h"

namespace velkor::coordinator::profiles {

class DraftPreviewer {
 public:
  explicit DraftPreviewer(Hooks hooks) : hooks_(std::move(hooks)) {}

  adapter::DraftPreview PreviewDraftRule(std::string_view rule);
  std::vector<PublishedRuleSet> PublishedRuleSets();
  // One profile's published rules, compiled once per version; none without
  // a rule or when it does not compile.
  std::optional<HeadlessRules> PublishedRules(const Ref<data::Profile>& profile);

 private:
  Hooks hooks_;
  struct Cached {
    std::string updated_at;
    std::optional<HeadlessRules> rules;  // none: compiling failed
  };
  std::mutex cache_mu_;
  std::map<std::string, Cached, std::less<>> draft_rules_;
};

}  // namespace velkor::coordinator::profiles
