// A ProfileDrafts that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/drafts.h"

namespace velkor::adapter::testing {

class NoopProfileDrafts : public ProfileDrafts {
 public:
  std::vector<std::string> RouterRules() override { return {}; }
  Error SetProfileOverride(ProfileOverride) override { return {}; }
  void ClearProfileOverride(std::string_view) override {}
  void ClearProfileOverrides() override {}
  std::vector<DetectedTitle> DetectedTitles() override { return {}; }
  Error StartDraftCapture(DraftCapture) override { return {}; }
  void StopDraftCapture() override {}
  DraftPreview PreviewDraftRule(std::string_view) override { return {}; }
  int64_t NodeGroupNodeCount(std::string_view) override { return {}; }
};

}  // namespace velkor::adapter::testing
