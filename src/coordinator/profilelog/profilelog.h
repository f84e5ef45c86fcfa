// Profile log reports: when a profile's traffic goes wrong (a rejected
// connection, a relay's service down or unreachable) or the server asks,
// the recent log lines of the profile's connections go to the server,
// masked (addresses and host names, except the service's own servers and
// the server link's hosts) and gzip-compressed. Reports are rate-limited
// per profile and trigger (15 minutes), queued (at most 10, for at most 30
// minutes) and sent one at a time while the link can sync; nothing happens
// while usage statistics are off.
//
// ProfileLogQueue's mutex guards its lists; the sender holds no lock while
// it waits for the server, and a compare-and-swap flag admits one sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "adapter/views.h"
#include "common/logger/logger.h"
#include "common/exceptions/error.h"
#include "data/fwd.h"
#include "runtime/clock.h"

namespace data {
class ProfileLogReport;
}

namespace velkor::coordinator::profilelog {

inline constexpr runtime::Duration kReportEvery = std::chrono::minutes(15);
inline constexpr runtime::Duration kReportAge = std::chrono::minutes(30);
inline constexpr size_t kMaxPending = 10;
inline constexpr size_t kMaxLogBytes = 1 << 20;

// The texts that stay unmasked, normalised: the node store's addresses and
// the server link's host names.
class LogMasker {
 public:
  explicit LogMasker(const std::vector<std::string>& keep);
  std::string mask(std::string_view line) const;
  // The same for many texts at once, in their order (one scan per pattern).
  std::vector<std::string> maskAll(const std::vector<std::string_view>& texts) const;
  // The same into one buffer, with a view of each text into it.
  void maskAll(const std::vector<std::string_view>& texts, std::string& buffer,
               std::vector<std::string_view>& views) const;
  bool keeps(std::string_view text) const { return keep_.count(text) > 0; }

 private:
  std::string maskJoined(std::string_view text) const;
  // Looked up once per address or name found: hashed, by views.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> keep_;
};

// Trimmed, lower-case, the host of a URL, without a port, an IP address in
// canonical form (IPv4-mapped as IPv4); empty when nothing is left.
std::string NormalizeKeep(std::string_view text);

struct PackedLog {
  std::string gzip;
  uint32_t lines = 0;
  bool truncated = false;
};
// The newest lines that fit in 1 MiB, oldest first, each as
// "2006-01-02T15:04:05.000Z LEVEL text\n" with the text masked and invalid
// UTF-8 as "?", compressed with gzip at level 9.
PackedLog PackProfileLog(const std::vector<adapter::ConnectionLogLine>& lines,
                         const std::function<std::string(std::string_view)>& mask);
PackedLog PackProfileLog(const std::vector<adapter::ConnectionLogLine>& lines, const LogMasker& masker);
// Invalid UTF-8 sequences replaced by "?".
std::string ValidUTF8(std::string_view text);

using ReportPtr = std::shared_ptr<data::ProfileLogReport>;

class ProfileLogQueue {
 public:
  bool due(const std::string& key, int64_t now_ms);
  void add(ReportPtr report);
  ReportPtr next(int64_t now_ms);
  void done(const ReportPtr& report);
  size_t size();
  std::atomic<bool> sending{false};

 private:
  std::mutex mu_;
  std::vector<ReportPtr> pending_;             // oldest first
  std::map<std::string, int64_t> sentAt_;      // report key -> Unix ms
};

// One exchange of the report with the server: a transport error, or the
// answer's success and error text (answered false: no answer came).
struct SendOutcome {
  std::string error;  // transport error or no answer; non-empty stops the sender
  bool success = false;
  std::string server_error;
};

struct ProfileLogHooks {
  runtime::Clock* clock = nullptr;
  std::shared_ptr<common::logger::Logger> logger;
  std::function<bool()> statistics_enabled;
  std::function<bool()> can_sync;
  std::function<std::vector<adapter::ConnectionLogLine>(const std::string& profile_id)> profile_log_lines;
  // The texts kept unmasked (the node store's addresses, the link's hosts).
  std::function<std::vector<std::string>()> keep_texts;
  // Visits the live tracked connections: profile id, node id, relay route tag.
  std::function<void(const std::function<void(std::string_view profile, std::string_view node,
                                               std::string_view relay_tag)>&)>
      each_connection;
  std::function<std::string()> device_hash;
  std::string app_version = "unknown";
  std::function<std::string()> client_version;
  std::function<SendOutcome(const data::ProfileLogReport& report)> send;
  // Runs fn on a new task (inline when empty).
  std::function<void(const char* name, std::function<void()> fn)> spawn;
};

class ProfileLogs {
 public:
  explicit ProfileLogs(ProfileLogHooks hooks);

  void reportProfileLog(const std::string& profile_id, const std::string& trigger, const std::string& request_id);
  void reportRelayProblem(std::string_view relay, std::string_view trigger);
  // The payload of a CMD_PROFILE_LOG_REQUEST; a decoding error is returned.
  Error handleProfileLogRequest(std::string_view payload);
  void sendProfileLogs();
  ProfileLogQueue& Queue() { return queue_; }

 private:
  int64_t NowMs();
  void Log(const std::string& text);
  void Spawn(const char* name, std::function<void()> fn);

  ProfileLogHooks hooks_;
  runtime::Clock& clock_;
  ProfileLogQueue queue_;
};

}  // namespace velkor::coordinator::profilelog
