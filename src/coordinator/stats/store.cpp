/*
 * Keeps report records in memory until a batch of them is accepted, and mirrors that state to one
 * JSON file. Records enter through the Add methods into pending_, Batch moves the oldest of them
 * into inflight_, and Sent either drops that batch or keeps it for another try. Each change sets
 * dirty_, and Save writes only then, working from a snapshot so that the disk write does not hold
 * mu_. Where both locks are needed, saveMu_ is taken before mu_. Open reads the file back and
 * turns sessions left open by the last run into crash records.
 */
#include "coordinator/stats/store.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base64/base64.h"
#include "common/io/io.h"
#include "common/io/owner_only.h"
#include "common/uuid/uuid.h"
#include "data/stats.pb.h"
#include "json/decode.h"
#include "json/encode.h"
#include "service/filemanager/filemanager.h"

namespace velkor::coordinator::statistics {

namespace ex = common::exceptions;

namespace {

// The file's record; keys in this order.
struct StatsFile {
  // pending, inflight and open each hold a serialised StatsReportPayload as base64, since raw
  // protobuf bytes are not valid JSON text.
  std::string pending;
  std::string inflight;
  int64_t rejects = 0;
  std::string open;
  int64_t last_rating_ask = 0;
  int64_t last_live_ask = 0;
  // One Unix ms stamp per local hour of the day, the index being the hour.
  std::vector<int64_t> live_ask_hours;
};

// The key names tie this build to files already on disk: renaming one makes the old value read as
// absent, which leaves the member at its default.
void JSONDescribe(json::Record<StatsFile>& r) {
  r.Field("Pending", &StatsFile::pending, "pending,omitempty");
  r.Field("Inflight", &StatsFile::inflight, "inflight,omitempty");
  r.Field("Rejects", &StatsFile::rejects, "rejects,omitempty");
  r.Field("Open", &StatsFile::open, "open,omitempty");
  r.Field("LastRatingAsk", &StatsFile::last_rating_ask, "last_rating_ask,omitempty");
  r.Field("LastLiveAsk", &StatsFile::last_live_ask, "last_live_ask,omitempty");
  r.Field("LiveAskHours", &StatsFile::live_ask_hours, "live_ask_hours");
}

// Empty input stays empty, so omitempty leaves the key out.
std::string B64(const std::string& raw) {
  return raw.empty() ? std::string()
                     : common::base64::Encode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
}

// False for bad base64 as well as for bytes that do not parse. A failed parse can leave part of
// the data in out, so the caller has to clear or discard it.
bool Unb64(const std::string& text, ::data::StatsReportPayload* out) {
  auto raw = common::base64::Decode(text);
  if (!raw) return false;
  return out->ParseFromArray(raw->data(), static_cast<int>(raw->size()));
}

// Drops from the front, where the oldest records are, since new ones are added at the end. With
// 2300 sessions and a cap of 2000 the first 300 go.
template <class List>
void Trim(List* list, size_t cap) {
  if (static_cast<size_t>(list->size()) > cap) list->DeleteSubrange(0, static_cast<int>(list->size() - cap));
}

// Moves min(n, size) records from the front and then deletes their emptied places, so the rest
// keep their order. An empty list moves nothing.
template <class List>
void MoveOldest(List* from, List* to, size_t n) {
  int k = static_cast<int>(std::min<size_t>(n, from->size()));
  for (int i = 0; i < k; ++i) *to->Add() = std::move(*from->Mutable(i));
  from->DeleteSubrange(0, k);
}

template <class T, class List>
void Append(List* list, const std::vector<T>& v) {
  for (const T& r : v) *list->Add() = r;
}

// Looks at the eight lists alone: a batch id, os or send time does not make a report worth
// sending. A new list in the report has to be added here, in TrimLocked and in Batch.
bool AnyRecord(const ::data::StatsReportPayload& p) {
  return p.sessions_size() || p.interruptions_size() || p.routes_size() || p.internet_size() ||
         p.ratings_size() || p.edges_size() || p.traces_size() || p.intervals_size();
}

}  // namespace

// Without a configuration folder the path is empty, and a store opened on it works in memory and
// writes no file.
std::string StatsStorePath() {
  std::string dir = service::filemanager::UserConfigDir();
  if (dir.empty()) return {};
  return (std::filesystem::path(dir) / "velkor" / "stats.json").string();
}

// Takes the three reports as raw serialised bytes and encodes them itself. The first step to fail
// ends the write and its error is returned; an empty Error means the file is in place.
Error WriteStatsFile(const std::string& path, const std::string& pending, const std::string& inflight,
                     int64_t rejects, const std::string& open, int64_t lastRatingAsk, int64_t lastLiveAsk,
                     const std::array<int64_t, 24>& hours) {
  StatsFile f;
  f.pending = B64(pending);
  f.inflight = B64(inflight);
  f.rejects = rejects;
  f.open = B64(open);
  f.last_rating_ask = lastRatingAsk;
  f.last_live_ask = lastLiveAsk;
  f.live_ask_hours.assign(hours.begin(), hours.end());
  auto text = json::Marshal(f);
  if (!text.Ok()) return text.Err();
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare file name has no parent folder, so there is nothing to create.
  if (!dir.empty()) {
    if (Error err = common::io::MakeOwnerOnlyDir(dir.string())) return err;
  }
  return common::io::WriteFileDurably(path, common::io::AsBytes(*text), common::io::kOwnerOnlyFileMode);
}

StatsStore::StatsStore(std::string path)
    : path_(std::move(path)), pending_(std::make_unique<::data::StatsReportPayload>()) {}
StatsStore::~StatsStore() = default;

// Each part of the file is read on its own, so a damaged pending report does not cost the batch in
// flight or the stamps. A missing, empty or malformed file gives an empty store. No lock is
// needed, as nobody else has the pointer yet.
std::shared_ptr<StatsStore> StatsStore::Open(std::string path) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<StatsStore> s(new StatsStore(std::move(path)));
  if (s->path_.empty()) return s;
  std::ifstream in(s->path_, std::ios::binary);
  if (!in) return s;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  if (text.empty()) return s;
  StatsFile f;
  if (json::Unmarshal(text, &f)) return s;
  if (!f.pending.empty() && !Unb64(f.pending, s->pending_.get())) s->pending_->Clear();
  if (!f.inflight.empty()) {
    auto p = std::make_shared<::data::StatsReportPayload>();
    // Sent finds the batch by its id, so one without an id could not be cleared again and would
    // block those after it.
    if (Unb64(f.inflight, p.get()) && !p->batch_id().empty()) {
      s->inflight_ = std::move(p);
      // Only 1 and 2 can be on file; anything else is not a count of ours.
      s->rejects_ = f.rejects > 0 && f.rejects < 3 ? static_cast<int>(f.rejects) : 0;
    }
  }
  if (!f.open.empty()) {
    ::data::StatsReportPayload open;
    if (Unb64(f.open, &open) && open.sessions_size() > 0) {
      // Still open when the last run stopped without closing the statistics.
      for (auto& sess : *open.mutable_sessions()) {
        sess.set_end(::data::STATS_SESSION_END_APP_CRASH);
        *s->pending_->add_sessions() = std::move(sess);
      }
      // Memory now differs from the file. Otherwise Save could return early and leave these
      // sessions listed as open on disk.
      s->dirty_ = true;
    }
  }
  s->lastRatingAsk_ = f.last_rating_ask;
  s->lastLiveAsk_ = f.last_live_ask;
  // A shorter list leaves the remaining hours at 0, which means not asked; entries past 24 are
  // ignored.
  for (size_t i = 0; i < std::min<size_t>(24, f.live_ask_hours.size()); ++i) s->liveAskHours_[i] = f.live_ask_hours[i];
  // Runs after the crash records were added, as they can push the list over its cap: 2000 pending
  // and 3 open sessions lose the 3 oldest.
  s->TrimLocked();
  return s;
}

// The caller holds mu_, or is Open with a store not yet shared. The batch in flight is not trimmed
// and does not count towards the caps.
void StatsStore::TrimLocked() {
  auto& p = *pending_;
  Trim(p.mutable_sessions(), kSessionsLimit.kept);
  Trim(p.mutable_interruptions(), kInterruptionsLimit.kept);
  Trim(p.mutable_routes(), kRoutesLimit.kept);
  Trim(p.mutable_internet(), kInternetLimit.kept);
  Trim(p.mutable_ratings(), kRatingsLimit.kept);
  Trim(p.mutable_edges(), kEdgesLimit.kept);
  Trim(p.mutable_traces(), kTracesLimit.kept);
  Trim(p.mutable_intervals(), kIntervalsLimit.kept);
}

// change runs with mu_ held, so it must not call back into this store: the mutex is not recursive.
void StatsStore::Add(const std::function<void(::data::StatsReportPayload&)>& change) {
  std::lock_guard lock(mu_);
  change(*pending_);
  TrimLocked();
  dirty_ = true;
}

void StatsStore::AddSessions(const std::vector<::data::StatsGameSession>& v) {
  Add([&](auto& p) { Append(p.mutable_sessions(), v); });
}
void StatsStore::AddInterruptions(const std::vector<::data::StatsInterruption>& v) {
  Add([&](auto& p) { Append(p.mutable_interruptions(), v); });
}
void StatsStore::AddRoutes(const std::vector<::data::StatsRouteQuality>& v) {
  Add([&](auto& p) { Append(p.mutable_routes(), v); });
}
void StatsStore::AddInternet(const std::vector<::data::StatsInternetQuality>& v) {
  Add([&](auto& p) { Append(p.mutable_internet(), v); });
}
void StatsStore::AddEdges(const std::vector<::data::StatsEdgeQuality>& v) {
  Add([&](auto& p) { Append(p.mutable_edges(), v); });
}
void StatsStore::AddIntervals(const std::vector<::data::StatsSessionInterval>& v) {
  Add([&](auto& p) { Append(p.mutable_intervals(), v); });
}
void StatsStore::AddTraces(const std::vector<::data::StatsConnectionTrace>& v) {
  Add([&](auto& p) { Append(p.mutable_traces(), v); });
}
void StatsStore::AddRatings(const std::vector<::data::StatsRating>& v) {
  Add([&](auto& p) { Append(p.mutable_ratings(), v); });
}

// Replaces the whole list. These sessions are not sent from here; they are saved so that the next
// Open can report them as crashed. A clean shutdown therefore has to set an empty list before its
// last save.
void StatsStore::SetOpen(const std::vector<::data::StatsGameSession>& sessions) {
  std::lock_guard lock(mu_);
  open_ = sessions;
  dirty_ = true;
}

// Checks and stamps under one lock, so two callers cannot both get the ask. A stamp of 0 means
// none so far. With a gap of 604800000 ms (7 days) a call 604799999 ms after the last is refused,
// and one at exactly the gap passes. A refusal leaves the stamp alone.
bool StatsStore::TakeRatingAsk(int64_t nowMs, int64_t gapMs) {
  std::lock_guard lock(mu_);
  if (lastRatingAsk_ != 0 && nowMs - lastRatingAsk_ < gapMs) return false;
  lastRatingAsk_ = nowMs;
  dirty_ = true;
  return true;
}

// Two limits must both pass: the time since any live ask, and the time since one in the same local
// hour. Both are checked before either stamp is written, so a refusal changes nothing.
bool StatsStore::TakeLiveRatingAsk(int64_t nowMs, int64_t gapMs, int64_t sameHourGapMs) {
  std::lock_guard lock(mu_);
  if (lastLiveAsk_ != 0 && nowMs - lastLiveAsk_ < gapMs) return false;
  // Rounds down for times before 1970 too: -1 ms divides to 0, and the correction makes it second
  // -1.
  time_t secs = static_cast<time_t>(nowMs / 1000 - (nowMs % 1000 < 0 ? 1 : 0));
  struct tm local {};
  localtime_r(&secs, &local);
  int slot = std::clamp(local.tm_hour, 0, 23);
  if (liveAskHours_[slot] != 0 && nowMs - liveAskHours_[slot] < sameHourGapMs) return false;
  lastLiveAsk_ = nowMs;
  liveAskHours_[slot] = nowMs;
  dirty_ = true;
  return true;
}

// While a batch is in flight it is handed out again, with the same id and records and without a
// second fill, until Sent clears it. Callers get a copy, so they can send it without the lock.
std::shared_ptr<::data::StatsReportPayload> StatsStore::Batch(
    const std::function<void(::data::StatsReportPayload&)>& fill, int64_t sentAtMs) {
  std::lock_guard lock(mu_);
  if (inflight_) {
    if (sentAtMs) inflight_->set_sent_at(sentAtMs);
    return std::make_shared<::data::StatsReportPayload>(*inflight_);
  }
  auto& p = *pending_;
  if (!AnyRecord(p)) return nullptr;
  auto b = std::make_shared<::data::StatsReportPayload>();
  b->set_batch_id(common::uuid::NewV4().String());
  MoveOldest(p.mutable_sessions(), b->mutable_sessions(), kSessionsLimit.perBatch);
  MoveOldest(p.mutable_interruptions(), b->mutable_interruptions(), kInterruptionsLimit.perBatch);
  MoveOldest(p.mutable_routes(), b->mutable_routes(), kRoutesLimit.perBatch);
  MoveOldest(p.mutable_internet(), b->mutable_internet(), kInternetLimit.perBatch);
  MoveOldest(p.mutable_ratings(), b->mutable_ratings(), kRatingsLimit.perBatch);
  MoveOldest(p.mutable_edges(), b->mutable_edges(), kEdgesLimit.perBatch);
  MoveOldest(p.mutable_traces(), b->mutable_traces(), kTracesLimit.perBatch);
  ::data::StatsReportPayload moved;
  // Intervals go through a scratch report so that unusable ones can be left out. Those have
  // already left pending_ and are gone for good.
  MoveOldest(p.mutable_intervals(), moved.mutable_intervals(), kIntervalsLimit.perBatch);
  for (auto& iv : *moved.mutable_intervals()) {
    // Skips an interval without a session, without a start time, or one that does not end after it
    // starts.
    if (iv.session_id().empty() || iv.started_at() <= 0 || iv.ended_at() <= iv.started_at()) continue;
    // Keeps the total at no less than its parts: 3 that worked and 2 that failed with a total of 4
    // become 5.
    uint32_t sum = iv.lag_fixes_ok() + iv.lag_fixes_failed();
    if (iv.lag_fixes() < sum) iv.set_lag_fixes(sum);
    *b->add_intervals() = std::move(iv);
  }
  // Set before the early return below, because pending_ has shrunk even when every interval taken
  // was dropped.
  dirty_ = true;
  if (!AnyRecord(*b)) return nullptr;
  if (fill) fill(*b);
  if (sentAtMs) b->set_sent_at(sentAtMs);
  inflight_ = b;
  rejects_ = 0;
  return std::make_shared<::data::StatsReportPayload>(*b);
}

// An answer for any other batch is ignored, such as a late one that arrives after Clear. A refusal
// also marks the store dirty, because the count is saved and goes on in the next run.
void StatsStore::Sent(const std::string& batchID, bool accepted) {
  std::lock_guard lock(mu_);
  if (!inflight_ || inflight_->batch_id() != batchID) return;
  dirty_ = true;
  // The first two refusals return here and keep the batch. The third brings the count to 3 and
  // falls through, so the batch is dropped just like an accepted one.
  if (!accepted && ++rejects_ < 3) return;
  inflight_.reset();
  rejects_ = 0;
}

// saveMu_ is held throughout, so an older snapshot cannot overwrite a newer one. mu_ is held just
// for the snapshot, leaving other threads free to add records during the disk write.
Error StatsStore::Save() {
  if (path_.empty()) return {};
  std::lock_guard serial(saveMu_);
  std::string pending, inflight, open;
  std::array<int64_t, 24> hours;
  int64_t rejects, lastRating, lastLive;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return {};
    hours = liveAskHours_;
    rejects = rejects_;
    lastRating = lastRatingAsk_;
    lastLive = lastLiveAsk_;
    if (!pending_->SerializeToString(&pending)) return ex::New("stats: encode pending");
    if (inflight_ && !inflight_->SerializeToString(&inflight)) inflight.clear();
    if (!open_.empty()) {
      ::data::StatsReportPayload o;
      for (const auto& s : open_) *o.add_sessions() = s;
      if (!o.SerializeToString(&open)) open.clear();
    }
    // Cleared with the snapshot, not after the write: a record added meanwhile sets it again and
    // is picked up by the next save.
    dirty_ = false;
  }
  Error err = WriteStatsFile(path_, pending, inflight, rejects, open, lastRating, lastLive, hours);
  // The snapshot did not reach the disk, so the next Save has to try again.
  if (err) {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  return err;
}

// Taking saveMu_ first waits for a running save, which could otherwise put the file back after the
// unlink. With dirty_ false no file appears until something changes again.
void StatsStore::Clear() {
  std::lock_guard serial(saveMu_);
  {
    std::lock_guard lock(mu_);
    pending_->Clear();
    inflight_.reset();
    rejects_ = 0;
    open_.clear();
    dirty_ = false;
  }
  if (!path_.empty()) ::unlink(path_.c_str());
}

::data::StatsReportPayload StatsStore::Pending() const {
  std::lock_guard lock(mu_);
  return *pending_;
}
std::shared_ptr<::data::StatsReportPayload> StatsStore::Inflight() const {
  std::lock_guard lock(mu_);
  return inflight_;
}
int StatsStore::Rejects() const {
  std::lock_guard lock(mu_);
  return rejects_;
}
bool StatsStore::Dirty() const {
  std::lock_guard lock(mu_);
  return dirty_;
}
int64_t StatsStore::LastRatingAsk() const {
  std::lock_guard lock(mu_);
  return lastRatingAsk_;
}
int64_t StatsStore::LastLiveAsk() const {
  std::lock_guard lock(mu_);
  return lastLiveAsk_;
}
std::array<int64_t, 24> StatsStore::LiveAskHours() const {
  std::lock_guard lock(mu_);
  return liveAskHours_;
}
// Counts the sessions last given to SetOpen; they are not part of Pending.
size_t StatsStore::OpenCount() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

}  // namespace velkor::coordinator::statistics
