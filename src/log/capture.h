// The per-connection capture store: the recent lines of each log id, bounded
// per id and in all, so a connection's lines can be shown on request. The
// bounds count what an entry really holds in memory, not only its text: a
// peer that makes many short-lived connections with a line each must not
// grow the store past them.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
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
  // What the entries hold, bookkeeping included.
  size_t TotalBytes();
  // The number of ids with lines.
  size_t IDs();

 private:
  struct Buffer {
    std::deque<CapturedLine> lines;
    size_t bytes = 0;  // what the lines hold
  };

 public:
  // The allocator's own header on each block.
  static constexpr size_t kAllocHeader = 16;
  // An id beside its lines: its map node and bucket, the line list's index
  // and first block (both allocated with the first line) and its place in
  // the creation order.
  static constexpr size_t kEntryCost = sizeof(std::pair<const uint32_t, Buffer>) + sizeof(void*) + kAllocHeader +
                                       sizeof(void*) + 8 * sizeof(void*) + kAllocHeader + 512 + kAllocHeader +
                                       sizeof(uint32_t);
  // A line: its slot in the list, and its text when that does not fit in
  // the string itself.
  static size_t LineCost(const std::string& text);

 private:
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
