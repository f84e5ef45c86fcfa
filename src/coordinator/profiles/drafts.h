// The draft capture: a draft rule switched on for real as the temporary
// profile "draft-capture", with a few relays measured in the background.
// draft_mu_ is held across one start or stop (their router, filter and
// tracker hooks run under it, so a failed start can put the filter back as
// it was); no other hook is called under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "coordinator/profiles/profiles.h"

namespace velkor::coordinator::profiles {

class DraftCaptures : public std::enable_shared_from_this<DraftCaptures> {
 public:
  static std::shared_ptr<DraftCaptures> New(Hooks hooks);

  Error StartDraftCapture(const adapter::DraftCapture& capture);
  void StopDraftCapture();
  std::optional<adapter::DraftCapture> RunningDraftCapture();
  // The nodes a capture of that carry could use (group: the store's order).
  RefList<data::Node> DraftCaptureRelays(std::string_view carry, std::string_view node_group_id,
                                         std::string_view node_id);
  int64_t NodeGroupNodeCount(std::string_view node_group_id);
  // Measurement tasks still running (tests wait for them).
  int Pending() const { return pending_.load(); }

 private:
  explicit DraftCaptures(Hooks hooks) : hooks_(std::move(hooks)) {}
  void MeasureDraftRelays(const adapter::DraftCapture& capture);

  Hooks hooks_;
  std::atomic<int> pending_{0};
  struct Running {
    adapter::DraftCapture capture;
    CaptureFilter filter;
  };
  std::mutex draft_mu_;  // one start or stop at a time; guards draft_
  std::shared_ptr<const Running> draft_;
};

}  // namespace velkor::coordinator::profiles
