// The admin tools' side of profiles: local overrides of server profiles,
// the router's rule list, the titles detected in the traffic, the draft
// capture and the preview of a draft rule against the live traffic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/views.h"
#include "common/exceptions/error.h"

namespace velkor::adapter {

class ProfileDrafts {
 public:
  virtual ~ProfileDrafts() = default;
  virtual std::vector<std::string> RouterRules() = 0;
  virtual Error SetProfileOverride(ProfileOverride override_record) = 0;
  virtual void ClearProfileOverride(std::string_view profile_id) = 0;
  virtual void ClearProfileOverrides() = 0;
  virtual std::vector<DetectedTitle> DetectedTitles() = 0;
  virtual Error StartDraftCapture(DraftCapture draft) = 0;
  virtual void StopDraftCapture() = 0;
  virtual DraftPreview PreviewDraftRule(std::string_view rule) = 0;
  virtual int64_t NodeGroupNodeCount(std::string_view node_group_id) = 0;
};

}  // namespace velkor::adapter
