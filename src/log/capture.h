// The per-connection capture store: the recent lines of each log id, bounded
// per id and in all, so a connection's lines can be shown on request.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/level.h"
#include "runtime/clock.h"

namespace velkor::log {

struct CapturedLine {
  runtime::WallTime At;
  log::Level Level = log::Level::kTrace;
  std::string Text;
  bool operator==(const CapturedLine&) const = default;
};

class CaptureStore {
 public:
  static constexpr size_t kPerIDBytes = 64 * 1024;
  static constexpr size_t kTotalBytes = 16 * 1024 * 1024;

  explicit CaptureStore(size_t per_id = kPerIDBytes, size_t total = kTotalBytes) : per_id_(per_id), total_limit_(total) {}

  void Add(uint32_t id, runtime::WallTime at, log::Level level, std::string text);
  // Oldest first; empty for an unknown id.
  std::vector<CapturedLine> Lines(uint32_t id);
  size_t TotalBytes();

 private:
  struct Buffer {
    std::deque<CapturedLine> lines;
    size_t bytes = 0;
  };
  const size_t per_id_;
  const size_t total_limit_;
  std::mutex mu_;
  std::unordered_map<uint32_t, Buffer> buffers_;  // guarded by mu_
  std::deque<uint32_t> order_;                    // ids by buffer creation; guarded by mu_
  size_t total_ = 0;                              // guarded by mu_
};

// The process's store, fed by every default factory.
CaptureStore& Captures();
std::vector<CapturedLine> ConnectionLines(uint32_t id);

}  // namespace velkor::log
