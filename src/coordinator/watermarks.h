// The catalogue's watermarks: per kind, the newest change time the client
// holds, sent with the kind's next update so the server answers only what
// changed since. Safe from any task.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "data/coordinator.h"  // UpdateType
#include "data/fwd.h"
#include "runtime/clock.h"

namespace velkor::coordinator {

class Watermarks {
 public:
  // The stored watermark of a kind, if any.
  std::optional<runtime::WallTime> Watermark(data::UpdateType kind) {
    std::lock_guard lock(mu_);
    auto it = marks_.find(kind);
    if (it == marks_.end()) return std::nullopt;
    return it->second;
  }
  // A zero time stores nothing.
  void StoreWatermark(data::UpdateType kind, runtime::WallTime at) {
    if (at == runtime::WallTime()) return;
    std::lock_guard lock(mu_);
    marks_[kind] = at;
  }
  // Drops a kind's watermark: its next sync asks for everything.
  void ForgetWatermark(data::UpdateType kind) {
    std::lock_guard lock(mu_);
    marks_.erase(kind);
  }
  // The request payload of a kind: the ids and, when one is stored, the
  // watermark (none asks for everything).
  std::unique_ptr<data::UpdatePayload> UpdatePayloadFor(data::UpdateType kind, std::vector<std::string> ids);

 private:
  std::mutex mu_;
  std::map<int, runtime::WallTime> marks_;
};

}  // namespace velkor::coordinator
