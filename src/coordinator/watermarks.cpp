/*
 * Builds a kind's update request, splitting the stored watermark into whole seconds and
 * nanoseconds.
 */
#include "coordinator/watermarks.h"

#include <cstdint>
#include <utility>

#include "data/records.h"

namespace velkor::coordinator {

std::unique_ptr<data::UpdatePayload> Watermarks::UpdatePayloadFor(data::UpdateType kind, std::vector<std::string> ids) {
  auto p = std::make_unique<data::UpdatePayload>();
  for (auto& id : ids) p->add_current_ids(std::move(id));
  if (auto at = Watermark(kind); at && *at != runtime::WallTime()) {
    auto ns = at->time_since_epoch().count();
    int64_t secs = ns / 1000000000;
    int64_t rem = ns % 1000000000;
    // Division truncates toward zero, so a time before 1970 leaves a negative rest: -1.5 s becomes
    // -2 s plus 500000000 ns.
    if (rem < 0) {
      rem += 1000000000;
      --secs;
    }
    p->mutable_last_update_at()->set_seconds(secs);
    p->mutable_last_update_at()->set_nanos(static_cast<int32_t>(rem));
  }
  return p;
}

}  // namespace velkor::coordinator
