// The statistics store: finished records and ratings until the server has
// acknowledged them, the one batch in flight, the rating-ask stamps, all
// kept across runs in "stats.json". Saves are serialised from encoding to
// rename.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"

namespace data {
class StatsReportPayload;
class StatsGameSession;
class StatsInterruption;
class StatsRouteQuality;
class StatsInternetQuality;
class StatsRating;
class StatsEdgeQuality;
class StatsConnectionTrace;
class StatsSessionInterval;
}  // namespace data

namespace velkor::coordinator::statistics {

using common::exceptions::Error;

// Most records kept and most taken per batch, per list of the report.
struct StatsListLimit {
  size_t kept, perBatch;
};
inline constexpr StatsListLimit kSessionsLimit{2000, 500}, kInterruptionsLimit{5000, 1000},
    kRoutesLimit{20000, 2000}, kInternetLimit{5000, 1000}, kRatingsLimit{500, 200}, kEdgesLimit{20000, 2000},
    kTracesLimit{600, 30}, kIntervalsLimit{5000, 500};

// The user's configuration folder + "velkor/stats.json"; empty without one.
std::string StatsStorePath();

// The file write itself: folder made (0755), path + ".tmp" written and
// flushed (0644), renamed over path, folder flushed.
Error WriteStatsFile(const std::string& path, const std::string& pending, const std::string& inflight,
                     int64_t rejects, const std::string& open, int64_t lastRatingAsk, int64_t lastLiveAsk,
                     const std::array<int64_t, 24>& hours);

class StatsStore {
 public:
  // Loads path; never fails (a bad file gives an empty store).
  static std::shared_ptr<StatsStore> Open(std::string path);
  ~StatsStore();

  // Runs change on the pending report, then trims and marks dirty.
  void Add(const std::function<void(::data::StatsReportPayload&)>& change);
  void AddSessions(const std::vector<::data::StatsGameSession>& v);
  void AddInterruptions(const std::vector<::data::StatsInterruption>& v);
  void AddRoutes(const std::vector<::data::StatsRouteQuality>& v);
  void AddInternet(const std::vector<::data::StatsInternetQuality>& v);
  void AddEdges(const std::vector<::data::StatsEdgeQuality>& v);
  void AddIntervals(const std::vector<::data::StatsSessionInterval>& v);
  void AddTraces(const std::vector<::data::StatsConnectionTrace>& v);
  void AddRatings(const std::vector<::data::StatsRating>& v);

  void SetOpen(const std::vector<::data::StatsGameSession>& sessions);
  bool TakeRatingAsk(int64_t nowMs, int64_t gapMs);
  // The same-hour slot is the local hour of the day of now.
  bool TakeLiveRatingAsk(int64_t nowMs, int64_t gapMs, int64_t sameHourGapMs);

  // A copy of the batch to send next, fill completing a new one, its sent_at
  // set when sentAtMs is not 0; null when none.
  std::shared_ptr<::data::StatsReportPayload> Batch(const std::function<void(::data::StatsReportPayload&)>& fill,
                                                    int64_t sentAtMs = 0);
  void Sent(const std::string& batchID, bool accepted);

  // Writes the file when anything changed.
  Error Save();
  // Forgets every record and removes the file; the rating-ask stamps stay
  // and come back with the next save.
  void Clear();

  // For tests and the fuzz target.
  const std::string& Path() const { return path_; }
  ::data::StatsReportPayload Pending() const;
  std::shared_ptr<::data::StatsReportPayload> Inflight() const;
  int Rejects() const;
  bool Dirty() const;
  int64_t LastRatingAsk() const;
  int64_t LastLiveAsk() const;
  std::array<int64_t, 24> LiveAskHours() const;
  size_t OpenCount() const;

 private:
  explicit StatsStore(std::string path);
  void TrimLocked();

  const std::string path_;
  // Held by a save from encoding to rename, and by Clear.
  std::mutex saveMu_;
  mutable std::mutex mu_;
  std::unique_ptr<::data::StatsReportPayload> pending_;
  std::shared_ptr<::data::StatsReportPayload> inflight_;
  int rejects_ = 0;
  std::vector<::data::StatsGameSession> open_;
  int64_t lastRatingAsk_ = 0;
  int64_t lastLiveAsk_ = 0;
  std::array<int64_t, 24> liveAskHours_{};
  bool dirty_ = false;
};

}  // namespace velkor::coordinator::statistics
