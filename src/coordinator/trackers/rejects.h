// Rejected and blocked connections: the short holds that let the relay
// selection reject a connection of a kind that was just rejected, the
// per-profile UI notice, the warning limiter (shared with the relay
// selection's warnings), the rejection itself, and the 30 s list of tracked
// connections that ended with a relay issue. Each table has its own mutex,
// held only for its own step. Times are the clock's monotonic instants.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/inbound.h"
#include "common/logger/logger.h"
#include "runtime/clock.h"

namespace velkor::coordinator::trackers {

inline constexpr runtime::Duration kRejectHold = std::chrono::seconds(2);
inline constexpr runtime::Duration kRejectNoticeGap = std::chrono::seconds(30);
inline constexpr runtime::Duration kWarnWindow = std::chrono::seconds(10);
inline constexpr size_t kLogLimiterPrune = 512;
inline constexpr runtime::Duration kBlockedLife = std::chrono::seconds(30);

class RejectHolds {
 public:
  void Hold(const std::string& key, runtime::MonoTime now);
  bool Held(const std::string& key, runtime::MonoTime now);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, runtime::MonoTime> until_;
};

class RejectNotices {
 public:
  bool Due(const std::string& profile_id, runtime::MonoTime now);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, runtime::MonoTime> last_;
};

class LogLimiter {
 public:
  struct Verdict {
    bool write = false;
    int64_t skipped = 0;
  };
  Verdict Allow(const std::string& key, runtime::Duration window, runtime::MonoTime now);
  size_t Size();

 private:
  struct Line {
    runtime::MonoTime at;
    int64_t skipped = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Line> lines_;
};

class BlockedConnections {
 public:
  // end is now in Unix milliseconds; both speeds become 0.
  void Add(std::shared_ptr<data::ConnectionStats> stats, const adapter::RelayIssue& issue, runtime::MonoTime now,
           runtime::WallTime wall);
  struct Listed {
    adapter::RefList<data::ConnectionStats> stats;
    std::map<std::string, adapter::RelayIssue> issues;  // by message id
  };
  Listed List(runtime::MonoTime now);

 private:
  struct Entry {
    std::shared_ptr<const data::ConnectionStats> stats;
    adapter::RelayIssue issue;
    runtime::MonoTime until;
  };
  void DropLocked(runtime::MonoTime now);
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

struct RejectHooks {
  runtime::Clock* clock = nullptr;  // the system clock when null
  std::shared_ptr<common::logger::Logger> logger;
  // The profile state's selection text; equal for equal selections.
  std::function<std::string(const adapter::InboundContext&)> selection_text;
  // Asks for the profile's log to be reported (called on a task of its own).
  std::function<void(const std::string& profile_id, const std::string& trigger)> report_profile_log;
  std::function<void(std::string_view event, std::any value)> emit;
  // Starts a task; runs fn inline when empty.
  std::function<void(std::function<void()>)> go;
};

class Rejections {
 public:
  explicit Rejections(RejectHooks hooks);

  // Logs, holds, reports and notifies; the error is the outbound's for the
  // connection.
  Error RejectConnection(const adapter::InboundContext& metadata);
  bool HoldRejected(const adapter::InboundContext& metadata);
  std::string RejectHoldKey(const adapter::InboundContext& metadata);
  // One warning line per key per 10 s; the first after a quiet spell tells
  // how many were left out. True when the line was written.
  bool WarnLimited(const std::string& key, std::string line);

  RejectHolds& Holds() { return holds_; }
  RejectNotices& Notices() { return notices_; }
  LogLimiter& Limiter() { return limiter_; }

 private:
  RejectHooks hooks_;
  runtime::Clock* clock_;
  RejectHolds holds_;
  RejectNotices notices_;
  LogLimiter limiter_;
};

// The error text of a rejection.
std::string RejectionText(std::string_view detail);

}  // namespace velkor::coordinator::trackers
