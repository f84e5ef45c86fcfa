/*
 * Turns calls for a refresh into session refreshes, on one coalescer task or, for a session
 * without a path, on a short task of its own. The delayed requests only set a timer that ends in
 * scheduleRefresh, so they go through the same one-place queue and the same wait.
 * startRefreshCoalescer has to run first, as requests are dropped until then. Timers leave the
 * session free to end, while the coalescer holds it until done fires.
 */
#include "protocol/vrn/client/refresh_schedule.h"

#include <random>

#include "protocol/vrn/client/relay_session.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::protocol::vrn::client {

void refreshScheduler::startRefreshCoalescer() {
  std::call_once(once_, [this] {
    // Set before the task is spawned: a request arriving in between stays in the channel until the
    // coalescer reads it.
    coalescing_.store(true, std::memory_order_release);
    auto self = s_.shared_from_this();
    runtime::Go([self] { self->refreshes.coalesceRefreshes(); },
                {.name = "relay-refresh", .stack_size = runtime::kSmallStack});
  });
}

void refreshScheduler::scheduleRefresh() {
  if (s_.done.Fired()) return;
  refreshRequests.fetch_add(1);
  if (!coalescing_.load(std::memory_order_acquire)) return;  // no queue yet: the request is lost
  // When the channel is full the signal is dropped, which loses nothing: the one already queued
  // starts or restarts the wait just the same.
  int signal = 1;
  (void)ch_.TrySend(signal);
}

void refreshScheduler::coalesceRefreshes() {
  runtime::Clock& c = s_.clock();
  for (;;) {
    {
      std::optional<int> got;
      runtime::SignalCase ended(s_.done);
      runtime::RecvCase<int> signalled(ch_, got);
      if (runtime::Select({&ended, &signalled}) != 1 || s_.done.Fired()) return;
    }
    // Each signal restarts the wait.
    for (;;) {
      // Requests at 0, 300 and 600 ms give one refresh, at about 1100 ms.
      auto timer = runtime::Timer::New(c, kRefreshCoalesce);
      coalescerSignals.fetch_add(1);
      std::optional<int> got;
      std::optional<runtime::MonoTime> fired;
      runtime::SignalCase ended(s_.done);
      runtime::RecvCase<int> again(ch_, got);
      runtime::RecvCase<runtime::MonoTime> expired(timer->C(), fired);
      const int chosen = runtime::Select({&ended, &again, &expired});
      if (chosen != 2) (void)timer->Stop();
      if (chosen <= 0 || s_.done.Fired()) return;
      if (chosen == 2) break;
    }
    if (s_.refreshSet()) s_.refresh(nullptr);
    refreshesRun.fetch_add(1);
  }
}

void refreshScheduler::scheduleRefreshSpread() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The upper bound is inclusive, hence the minus one: delays run from 0 to 999,999,999 ns.
  std::uniform_int_distribution<int64_t> spread(0, std::chrono::nanoseconds(std::chrono::seconds(1)).count() - 1);
  runtime::Clock& c = s_.clock();
  std::weak_ptr<vrnRelayConn> weak = s_.weak_from_this();
  (void)c.Schedule(c.Now() + std::chrono::nanoseconds(spread(rng)), [weak] {
    if (auto s = weak.lock()) s->refreshes.scheduleRefresh();
  });
}

void refreshScheduler::refreshLater() {
  runtime::Clock& c = s_.clock();
  const runtime::MonoTime now = c.Now();
  int64_t at = refreshLaterAt_.load();
  if (nanosOf(now) < at) return;
  // Of several callers that pass the check at once, only the one whose exchange succeeds sets a
  // timer.
  if (!refreshLaterAt_.compare_exchange_strong(at, nanosOf(now + kRefreshLaterArm))) return;
  std::weak_ptr<vrnRelayConn> weak = s_.weak_from_this();
  (void)c.Schedule(now + kRefreshLaterDelay, [weak] {
    if (auto s = weak.lock()) s->refreshes.scheduleRefresh();
  });
}

void refreshScheduler::redialLater() {
  if (!redials.arm()) return;
  runtime::Clock& c = s_.clock();
  const runtime::MonoTime now = c.Now();
  const runtime::Duration d = redials.wait(now);
  std::weak_ptr<vrnRelayConn> weak = s_.weak_from_this();
  (void)c.Schedule(now + d + kRedialSlack, [weak] {
    auto s = weak.lock();
    if (!s) return;
    // Disarmed before the request, so that the refresh it leads to can arm the next redial.
    s->refreshes.redials.disarm();
    s->refreshes.scheduleRefresh();
  });
}

void refreshScheduler::redialNoPath() {
  if (!s_.refreshSet()) return;
  const int64_t now = nanosOf(s_.clock().Now());
  int64_t last = lastNoPathRedial.load();
  // Zero is tested apart, or a clock that starts near zero would hold back the first redial.
  if (last != 0 && now - last < std::chrono::nanoseconds(kNoPathRedialEvery).count()) return;
  if (!lastNoPathRedial.compare_exchange_strong(last, now)) return;
  // This refresh skips the coalescer's wait and can run beside a coalesced one.
  auto self = s_.shared_from_this();
  (void)runtime::TryGo(
      [self] {
        if (!self->done.Fired()) self->refresh(nullptr);
      },
      {.name = "relay-no-path", .stack_size = runtime::kSmallStack});
}

}  // namespace velkor::protocol::vrn::client
