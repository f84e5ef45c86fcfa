// The statistics loop over a collector: every 15 s it drives the trace
// flush and the other report queues, ends idle sessions, asks for ratings,
// saves the store and uploads batches; the one-slot upload queue with its
// 30 s timer; the ratings of the front end; the close. The coordinator
// supplies what only it knows through StatsLoopHooks.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "coordinator/stats/collector.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace data {
class StatsReportPayload;
class StatsGameSession;
}  // namespace data

namespace velkor::coordinator::statistics {

inline constexpr runtime::Duration kStatsTick = std::chrono::seconds(15);
inline constexpr runtime::Duration kUploadDelay = std::chrono::seconds(30);
inline constexpr int64_t kSaveEveryMs = 60000;
inline constexpr int64_t kUploadEveryMs = 900000;
inline constexpr int kBatchesPerRun = 10;

// The server's answer to one batch.
struct StatsReply {
  Error err;              // the send failed or timed out
  bool answered = false;  // a reply envelope came
  bool success = false;
  std::string error;      // the reply's error text when refused
};

struct StatsLoopHooks {
  runtime::Clock* clock = nullptr;  // the system clock when null
  std::function<void()> refresh_adapters;
  std::function<void(int64_t nowMs, bool force)> flush_traces;
  // Relay failure reports, crash reports and profile logs.
  std::function<void()> send_reports;
  std::function<bool()> can_sync;
  std::function<StatsReply(const ::data::StatsReportPayload& batch)> send_batch;
  // Completes a new batch (device hash, versions, os, arch).
  std::function<void(::data::StatsReportPayload& batch)> fill;
  std::function<void(std::string_view event, std::any value)> emit;
  std::function<void(bool error, const std::string& text)> log;
  // Uniform in [0, 1): the two rating draws.
  std::function<double()> draw;
  // Starts the loop's task (true when it started); a joinable task of the
  // loop's own when empty.
  std::function<bool(std::function<void()> fn)> spawn;
};

// The JSON form of a statistics record for the front end: schema field
// names, zero fields left out, enumerations as numbers.
std::string StatsRecordJSON(const ::data::StatsGameSession& session);
std::string StatsRecordJSON(const ::data::StatsSessionInterval& interval);

class StatsLoop {
 public:
  StatsLoop(std::shared_ptr<StatsCollector> collector, StatsLoopHooks hooks);
  ~StatsLoop();
  StatsLoop(const StatsLoop&) = delete;
  StatsLoop& operator=(const StatsLoop&) = delete;

  // Starts the loop's task; it ends with ctx or Close. Once only.
  void Start(const runtime::Context& ctx, runtime::Duration period = kStatsTick);
  // Asks for an upload soon; dropped when one is already asked for or the
  // loop has not started.
  void UploadNow();

  // One tick of the loop at now (Unix ms).
  void Tick(int64_t nowMs);
  Error SaveStats(int64_t nowMs);
  void UploadStats();
  void MaybeAskRating(const ::data::StatsGameSession& session);
  void MaybeAskLiveRating(int64_t nowMs);

  Error RateSession(std::string_view sessionID, int64_t stars, std::vector<std::string> reasons,
                    std::string_view comment);
  Error RateProfileSession(std::string_view profileID, int64_t stars, std::vector<std::string> reasons,
                           std::string_view comment);
  bool HasRateableSession(std::string_view profileID);
  Error AddRating(std::string_view sessionID, int64_t stars, std::vector<std::string> reasons,
                  std::string_view comment, bool manual);

  // Stops and joins the loop, flushes the traces as final, ends every
  // session and saves. Nothing is uploaded.
  void Close();

  const std::shared_ptr<StatsCollector>& Collector() const { return collector_; }

 private:
  void Run(const runtime::Context& ctx, runtime::Duration period);
  int64_t NowMs();
  void Log(bool error, const std::string& text);

  std::shared_ptr<StatsCollector> collector_;
  StatsLoopHooks hooks_;
  runtime::Clock& clock_;
  std::mutex mu_;  // the task and the queue
  std::shared_ptr<runtime::Chan<bool>> uploadNow_;
  runtime::Signal stop_;
  runtime::Signal finished_;  // the loop's task has ended
  std::optional<runtime::Task> task_;
  bool started_ = false;
  bool closed_ = false;
  // The loop task's own.
  int64_t lastSave_ = 0;
  int64_t lastUpload_ = 0;
};

}  // namespace velkor::coordinator::statistics
