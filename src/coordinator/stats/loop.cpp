/*
 * Drives the usage statistics from one background task: it ticks the collector, saves the store,
 * uploads batches and decides when to prompt for a rating. Start launches Run, which waits on stop
 * signals, upload asks, a delay timer and a ticker. Other threads reach the task through
 * UploadNow's channel, and mu_ guards the start and close state. Close ends the task first and
 * then does the last flush and save itself.
 */
#include "coordinator/stats/loop.h"

#include <google/protobuf/util/json_util.h>

#include "data/stats.h"
#include "data/stats.pb.h"
#include "runtime/timer.h"

namespace velkor::coordinator::statistics {

namespace ex = common::exceptions;

namespace {

// A session must last 20 minutes for a prompt after its end, and 10 minutes for one while it runs.
// The gaps between prompts are 7 days and 4 hours.
constexpr int64_t kRatingMinMs = 1200000;
constexpr int64_t kRatingGapMs = 7 * 86400000LL;
constexpr int64_t kLiveMinAgeMs = 600000;
constexpr int64_t kLiveGapMs = 4 * 3600000LL;
constexpr double kRatingChance = 0.25;
constexpr double kLiveChance = 0.1;

std::string ToJSON(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  o.always_print_enums_as_ints = true;
  std::string out;
  // A failed conversion still yields a valid, empty JSON object.
  if (!google::protobuf::util::MessageToJsonString(m, &out, o).ok()) return "{}";
  return out;
}

}  // namespace

std::string StatsRecordJSON(const ::data::StatsGameSession& session) { return ToJSON(session); }
std::string StatsRecordJSON(const ::data::StatsSessionInterval& interval) { return ToJSON(interval); }

// The clock is taken from the hooks_ member, as the parameter is already moved from; hooks_ must
// therefore stay declared before clock_.
StatsLoop::StatsLoop(std::shared_ptr<StatsCollector> collector, StatsLoopHooks hooks)
    : collector_(std::move(collector)),
      hooks_(std::move(hooks)),
      clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

StatsLoop::~StatsLoop() {
  // A task started through the spawn hook holds the loop's owner, so it has
  // ended by now; a task of the loop's own is joined.
  stop_.Fire();
  std::optional<runtime::Task> task;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined outside it: the task itself locks mu_ in Run and
    // UploadNow, so a join under the lock could deadlock.
    task.swap(task_);
  }
  if (task) task->Join();
}

int64_t StatsLoop::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Wall().time_since_epoch()).count();
}

void StatsLoop::Log(bool error, const std::string& text) {
  if (hooks_.log) hooks_.log(error, text);
}

void StatsLoop::Start(const runtime::Context& ctx, runtime::Duration period) {
  std::lock_guard lock(mu_);
  if (started_ || closed_) return;
  uploadNow_ = std::make_shared<runtime::Chan<bool>>(1);
  auto fn = [this, ctx, period] {
    Run(ctx, period);
    finished_.Fire();
  };
  // The hook is called with mu_ held and must run fn on another task, since Run begins by taking
  // mu_.
  if (hooks_.spawn) {
    started_ = hooks_.spawn(std::move(fn));
  } else {
    task_ = runtime::Task::Spawn(std::move(fn), {"coordinator-stats", runtime::kSmallStack});
    started_ = true;
  }
  // A refused spawn leaves the loop unstarted, so UploadNow does nothing and Start may be tried
  // again.
  if (!started_) uploadNow_.reset();
}

void StatsLoop::UploadNow() {
  std::shared_ptr<runtime::Chan<bool>> ch;
  {
    std::lock_guard lock(mu_);
    ch = uploadNow_;
  }
  bool v = true;
  // Tick calls this from the loop's own task, so it must not wait for room in a channel that the
  // same task drains.
  if (ch) ch->TrySend(v);
}

void StatsLoop::Run(const runtime::Context& ctx, runtime::Duration period) {
  std::shared_ptr<runtime::Chan<bool>> asks;
  {
    std::lock_guard lock(mu_);
    asks = uploadNow_;
  }
  auto ticker = runtime::Ticker::New(clock_, period);
  std::shared_ptr<runtime::Timer> upload;
  runtime::Chan<runtime::MonoTime> idle(1);  // stands for the timer while none runs
  for (;;) {
    std::optional<runtime::MonoTime> ticked, fired;
    std::optional<bool> asked;
    runtime::SignalCase done(ctx.Done());
    runtime::SignalCase stopped(stop_);
    runtime::RecvCase askCase(*asks, asked);
    runtime::RecvCase fireCase(upload ? upload->C() : idle, fired);
    runtime::RecvCase tickCase(ticker->C(), ticked);
    // The result is the position in this list: 0 and 1 end the loop, 2 is an ask, 3 the delay
    // timer, 4 the tick.
    int which = runtime::Select({&done, &stopped, &askCase, &fireCase, &tickCase});
    if (which <= 1) break;
    if (which == 2) {
      // Only the first ask starts the timer and later ones don't extend it, so a burst ends in one
      // upload, kUploadDelay after its first ask.
      if (!upload) upload = runtime::Timer::New(clock_, kUploadDelay);
    } else if (which == 3) {
      upload.reset();
      UploadStats();
      lastUpload_ = NowMs();
    } else {
      Tick(NowMs());
    }
  }
  ticker->Stop();
  if (upload) upload->Stop();
}

void StatsLoop::Tick(int64_t now) {
  if (hooks_.refresh_adapters) hooks_.refresh_adapters();
  if (hooks_.flush_traces) hooks_.flush_traces(now, false);
  if (hooks_.send_reports) hooks_.send_reports();
  for (const auto& s : collector_->Tick(now)) {
    MaybeAskRating(s);
    UploadNow();
  }
  MaybeAskLiveRating(now);
  // Zero means not done yet, so the first tick saves, and likewise uploads below, without waiting
  // out the interval.
  if (lastSave_ == 0 || now - lastSave_ >= kSaveEveryMs) {
    (void)SaveStats(now);  // logged
    lastSave_ = now;
  }
  if (lastUpload_ == 0 || now - lastUpload_ >= kUploadEveryMs) {
    UploadStats();
    // Set even if the upload was skipped or failed; the next try then waits for the interval or
    // for an ask.
    lastUpload_ = now;
  }
}

Error StatsLoop::SaveStats(int64_t now) {
  // Also while usage data is off: the rating-ask stamps must outlive a
  // restart, and a cleared store holds nothing else.
  auto& store = collector_->Store();
  // The running sessions go into the store before each save, so the saved state includes them as
  // of now.
  store->SetOpen(collector_->OpenSessions(now));
  Error err = store->Save();
  if (err) Log(false, "stats: save: " + err.Text());
  return err;
}

void StatsLoop::UploadStats() {
  if (!collector_->IsEnabled() || !hooks_.can_sync || !hooks_.can_sync()) return;
  int64_t began = NowMs();
  auto& store = collector_->Store();
  // Caps the work of one run; what is left waits for the next upload.
  for (int i = 0; i < kBatchesPerRun; ++i) {
    auto batch = store->Batch(hooks_.fill, NowMs());
    if (!batch) break;
    // Without a send hook a ready-made error reply takes the same path as a failed send.
    StatsReply reply = hooks_.send_batch ? hooks_.send_batch(*batch) : StatsReply{ex::New("no server link"), false, false, ""};
    if (reply.err || !reply.answered) {
      Log(false, "stats: upload: " + (reply.err ? reply.err.Text() : std::string("no answer")));
      break;
    }
    // Reached only with an answer, and told of a rejection too. After a failed send the batch is
    // not reported to the store at all.
    store->Sent(batch->batch_id(), reply.success);
    if (!reply.success) {
      Log(true, "stats: server rejected batch " + batch->batch_id() + ": " + reply.error);
      break;
    }
  }
  (void)SaveStats(began);  // logged
}

void StatsLoop::MaybeAskRating(const ::data::StatsGameSession& s) {
  if (collector_->TakeLiveAsked(s.id())) return;
  if (s.end() != ::data::STATS_SESSION_END_IDLE && s.end() != ::data::STATS_SESSION_END_USER_STOPPED) return;
  int64_t duration = s.ended_at() - s.started_at();
  if (duration < kRatingMinMs) return;
  // The draw comes before the store is asked, so a lost draw does not use up the ask. A draw of
  // 0.24 passes, 0.25 does not.
  if (!hooks_.draw || hooks_.draw() >= kRatingChance) return;
  if (!collector_->Store()->TakeRatingAsk(NowMs(), kRatingGapMs)) return;
  if (hooks_.emit) {
    hooks_.emit("stats-rate-session", adapter::StatsRatingRequest{s.id(), s.title_id(), s.profile_id(), duration});
  }
}

void StatsLoop::MaybeAskLiveRating(int64_t now) {
  if (!collector_->IsEnabled()) return;
  LiveRatable r = collector_->LiveRatableSession(now, kLiveMinAgeMs);
  if (!r.found) return;
  if (!hooks_.draw || hooks_.draw() >= kLiveChance) return;
  if (!collector_->Store()->TakeLiveRatingAsk(now, kLiveGapMs, kRatingGapMs)) return;
  // Marked so that MaybeAskRating passes over this session once it ends.
  collector_->MarkLiveAsked(r.sessionID);
  if (hooks_.emit) {
    hooks_.emit("stats-rate-live", adapter::StatsRatingRequest{r.sessionID, r.titleID, r.profileID, now - r.startedAt});
  }
}

Error StatsLoop::RateSession(std::string_view sessionID, int64_t stars, std::vector<std::string> reasons,
                             std::string_view comment) {
  // With usage data off the rating is not kept; the prompt that asked for
  // it is not told otherwise.
  if (!collector_->IsEnabled()) return {};
  return AddRating(sessionID, stars, std::move(reasons), comment, false);
}

Error StatsLoop::RateProfileSession(std::string_view profileID, int64_t stars, std::vector<std::string> reasons,
                                    std::string_view comment) {
  // Unlike RateSession this reports the refusal, as here no prompt came first.
  if (!collector_->IsEnabled()) return ex::New("usage data is off");
  int64_t now = NowMs();
  std::string id = collector_->RateableSession(profileID, now);
  if (id.empty()) return ex::New("no session to rate yet");
  // The gap of 0 asks for no wait and the result is ignored; the call is made for its stamp, from
  // which later prompts measure their gap.
  collector_->Store()->TakeRatingAsk(now, 0);
  return AddRating(id, stars, std::move(reasons), comment, true);
}

// Only a hint for the moment: RateProfileSession looks the session up again and can still find
// none.
bool StatsLoop::HasRateableSession(std::string_view profileID) {
  return collector_->IsEnabled() && !collector_->RateableSession(profileID, NowMs()).empty();
}

Error StatsLoop::AddRating(std::string_view sessionID, int64_t stars, std::vector<std::string> reasons,
                           std::string_view comment, bool manual) {
  // Checked while stars is still signed and 64 bits wide, so the cast below cannot wrap a bad
  // value into the range.
  if (sessionID.empty() || stars < 1 || stars > 5) return ex::New("rating needs a session and 1-5 stars");
  ::data::StatsRating r;
  r.set_session_id(::data::ValidUTF8(sessionID));
  r.set_stars(static_cast<uint32_t>(stars));
  for (auto& reason : reasons) r.add_reasons(::data::ValidUTF8(reason));
  r.set_comment(::data::RatingComment(comment));
  r.set_at(NowMs());
  r.set_manual(manual);
  collector_->Store()->AddRatings({r});
  // Asked for after the rating is stored, so that the delayed upload finds it. Success here means
  // stored, not sent.
  UploadNow();
  return {};
}

// Must not run on the loop's own task, because it waits for that task to end. A second call
// returns at once, even if the first is still at work.
void StatsLoop::Close() {
  std::optional<runtime::Task> task;
  bool started;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    started = started_;
    task.swap(task_);
  }
  // The loop's last save must not land after the final one.
  stop_.Fire();
  // A loop started through the spawn hook leaves no task to join, so this signal is the only sign
  // that it has ended.
  if (started) finished_.Wait();
  if (task) task->Join();
  int64_t now = NowMs();
  if (hooks_.flush_traces) hooks_.flush_traces(now, true);
  // The loop has ended by now, so no Tick can run alongside the shutdown or after it.
  collector_->Shutdown(now);
  auto& store = collector_->Store();
  // Saves with an empty list of open sessions, where SaveStats would ask the collector for them.
  store->SetOpen({});
  if (Error err = store->Save()) Log(false, "stats: save: " + err.Text());
}

}  // namespace velkor::coordinator::statistics
