// The coordinator's profile desk: the admin tools' side of profiles (the
// overrides, the router's rule list, the detected titles, the draft capture
// and preview) over the parts that hold them, and those parts for the
// coordinator's own use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator/drafts.h"
#include "coordinator/profiles/drafts.h"
#include "coordinator/profiles/overrides.h"
#include "coordinator/profiles/preview.h"
#include "coordinator/profiles/profiles.h"
#include "coordinator/profiles/titleroutes.h"

namespace velkor::coordinator::profiles {

class Profiles : public adapter::ProfileDrafts {
 public:
  static std::shared_ptr<Profiles> New(Hooks hooks);

  Error SetProfileOverride(adapter::ProfileOverride o) override { return overrides_.SetProfileOverride(o); }
  void ClearProfileOverride(std::string_view profile_id) override { overrides_.ClearProfileOverride(profile_id); }
  void ClearProfileOverrides() override { overrides_.ClearProfileOverrides(); }
  std::vector<std::string> RouterRules() override;
  std::vector<adapter::DetectedTitle> DetectedTitles() override;
  Error StartDraftCapture(adapter::DraftCapture capture) override { return captures_->StartDraftCapture(capture); }
  void StopDraftCapture() override { captures_->StopDraftCapture(); }
  adapter::DraftPreview PreviewDraftRule(std::string_view rule) override { return preview_.PreviewDraftRule(rule); }
  int64_t NodeGroupNodeCount(std::string_view node_group_id) override {
    return captures_->NodeGroupNodeCount(node_group_id);
  }

  OverrideStore& Overrides() { return overrides_; }
  TitleRouteSettings& TitleRoutes() { return title_routes_; }
  DraftCaptures& Captures() { return *captures_; }
  DraftPreviewer& Preview() { return preview_; }
  // Measurement tasks still running (tests wait for them).
  int Pending() const { return captures_->Pending(); }

 private:
  explicit Profiles(Hooks hooks);

  Hooks hooks_;
  OverrideStore overrides_;
  TitleRouteSettings title_routes_;
  std::shared_ptr<DraftCaptures> captures_;
  DraftPreviewer preview_;
};

}  // namespace velkor::coordinator::profiles
