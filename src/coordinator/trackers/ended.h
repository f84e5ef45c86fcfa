// Ended connections remembered for their logs, and the reading of captured
// log lines by log id for the connection, profile and title logs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapter/views.h"
#include "common/uuid/uuid.h"
#include "log/capture.h"

namespace velkor::coordinator::trackers {

inline constexpr size_t kEndedLogMemory = 4096;
inline constexpr size_t kGroupLogLines = 5000;

struct UUIDHash;

class EndedLogIDs {
 public:
  struct Logged {
    uint32_t log_id = 0;
    std::string profile;
    std::string title;
  };
  // Log id 0 is ignored; a known tracker keeps its place in the order.
  void Remember(const common::uuid::UUID& id, uint32_t log_id, std::string profile, std::string title);
  std::optional<Logged> Get(const common::uuid::UUID& id);
  std::vector<uint32_t> Matching(
      const std::function<bool(uint32_t log_id, std::string_view profile, std::string_view title)>& pred);
  size_t Size();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Logged> by_id_;  // keyed by the id's bytes
  std::deque<std::string> order_;
};

// The lines of the ids (0 and repeats skipped), oldest first; with a limit
// above 0 only the newest limit lines.
std::vector<adapter::ConnectionLogLine> LogLinesOf(const std::vector<uint32_t>& ids, size_t limit,
                                                  log::CaptureStore& store = log::Captures());
std::string LevelName(int level);

}  // namespace velkor::coordinator::trackers
