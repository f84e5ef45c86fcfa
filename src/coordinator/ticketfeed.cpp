/*
 * Polls for ticket changes on one task and passes them on as events. Run sleeps for the time
 * NextWait derives from the view, the last activity and the failures in a row, then calls Poll,
 * which moves the cursor forward for the next request. SetView wakes the task so that a new view
 * takes effect at once. mu_ guards this small state and is not held during hooks, while poll_mu_
 * keeps whole polls apart.
 */
#include "coordinator/ticketfeed.h"

#include <algorithm>
#include <cctype>

#include "adapter/coordinator.h"
#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "runtime/timer.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using namespace std::chrono_literals;

TicketFeed::TicketFeed(runtime::Clock& clock, Hooks hooks) : clock_(clock), hooks_(std::move(hooks)) {}
TicketFeed::~TicketFeed() = default;

void TicketFeed::Start(const runtime::Context& ctx, const std::function<void(std::function<void()>)>& spawn) {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    // A view set before the start is kept.
    if (view_.empty()) view_ = "closed";
    active_at_ = clock_.Now();
  }
  // Spawned after mu_ is released, since Run takes it in NextWait. The task holds a bare this, so
  // the feed must outlive it.
  spawn([this, ctx] { Run(ctx); });
}

void TicketFeed::SetView(std::string_view view) {
  std::string v(view);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v != "chat" && v != "list") v = "closed";
  bool started;
  {
    std::lock_guard lock(mu_);
    view_ = v;
    // A view change counts as activity and brings back the shorter waits.
    active_at_ = clock_.Now();
    started = started_;
  }
  bool nudge = true;
  if (started) (void)wake_.TrySend(nudge);  // one waiting nudge is enough
}

std::string TicketFeed::View() {
  std::lock_guard lock(mu_);
  return view_.empty() ? "closed" : view_;
}

std::string TicketFeed::Cursor() {
  std::lock_guard lock(mu_);
  return cursor_;
}

int TicketFeed::Failures() {
  std::lock_guard lock(mu_);
  return failures_;
}

runtime::Duration TicketFeed::NextWait(runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  runtime::Duration idle = now - active_at_;
  // Failures override the view: 120s, 240s, then 300s from the third on.
  if (failures_ >= 1) return std::min<runtime::Duration>(120s * failures_, 300s);
  if (view_ == "chat") return idle < 120s ? 2s : 5s;
  if (view_ == "list") return idle < 120s ? 5s : 10s;
  return idle < 600s ? 45s : 120s;
}

Error TicketFeed::Poll() {
  // Held for the whole poll, so two callers cannot fetch from the same cursor. The emit hook must
  // not call Poll, as the mutex is not recursive.
  std::lock_guard poll(poll_mu_);
  // Being unable to poll is no failure: the count and cursor stay as they are.
  if (hooks_.can_poll && !hooks_.can_poll()) return {};
  std::string cursor = Cursor();
  Result<Answer> answer = hooks_.fetch(cursor);
  data::TicketChangesPayload changes;
  Error failure;
  if (!answer.Ok()) {
    failure = answer.Err();
  } else if (*answer == nullptr) {
    failure = ex::New("empty response");
  } else if (!(*answer)->success()) {
    failure = HandleError(answer->get());
  } else if (!data::DecodePayload(**answer, &changes)) {
    failure = ex::New("unmarshal ticket changes");
  }
  {
    std::lock_guard lock(mu_);
    if (failure) {
      // The cursor stays put on failure, so the next poll asks again from the same point.
      ++failures_;
      return failure;
    }
    failures_ = 0;
    // An empty cursor in the answer keeps the previous one.
    if (!changes.cursor().empty()) cursor_ = changes.cursor();
    if (changes.tickets_size() > 0 || changes.receipts_size() > 0) active_at_ = clock_.Now();
  }
  // Emitted after mu_ is released, so a hook may call SetView or Cursor. Each event gets its own
  // copy, as changes ends with this call.
  for (const auto& t : changes.tickets()) {
    if (!t.id().empty()) hooks_.emit("ticket-updated", adapter::Ref<data::Ticket>(std::make_shared<data::Ticket>(t)));
  }
  for (const auto& r : changes.receipts()) {
    if (!r.ticket_id().empty()) {
      hooks_.emit("ticket-receipts",
                  adapter::Ref<data::TicketReceiptsPayload>(std::make_shared<data::TicketReceiptsPayload>(r)));
    }
  }
  return {};
}

void TicketFeed::Run(runtime::Context ctx) {
  auto timer = runtime::Timer::New(clock_, NextWait(clock_.Now()));
  for (;;) {
    std::optional<runtime::MonoTime> fired;
    std::optional<bool> nudge;
    runtime::SignalCase done(ctx.Done());
    runtime::RecvCase expired(timer->C(), fired);
    runtime::RecvCase woke(wake_, nudge);
    int chosen = runtime::Select({&done, &expired, &woke});
    if (chosen == 0) break;
    // A nudge does not poll; it only leads to a new wait below. Without a wants_poll hook, each
    // expiry polls.
    if (chosen == 1 && (!hooks_.wants_poll || hooks_.wants_poll())) {
      if (Error err = Poll(); err && hooks_.log_debug) {
        hooks_.log_debug(ex::Cause(err, "ticket changes poll").Text());
      }
    }
    timer->Stop();
    // Computed after Poll, so the new failure count and activity already shape this wait.
    timer = runtime::Timer::New(clock_, NextWait(clock_.Now()));
  }
  timer->Stop();
}

}  // namespace velkor::coordinator
