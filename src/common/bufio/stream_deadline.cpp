/*
 * Ends a silent stream by comparing the time of the last activity with a limit when a timer falls
 * due. Touch stores that time without taking the lock or moving the timer, so Due may find newer
 * activity and arm itself again. Timer, ended count and stop flag change under mu_, and whichever
 * of Stop and Due comes first takes the callback out.
 */
#include "common/bufio/stream_deadline.h"

namespace velkor::common::bufio {

namespace {

int64_t Nanos(runtime::MonoTime t) { return t.time_since_epoch().count(); }

}  // namespace

StreamDeadline::StreamDeadline(runtime::Clock& clock, StreamTimeouts timeouts, std::function<void()> expire)
    : clock_(clock), timeouts_(timeouts), expire_(std::move(expire)), last_(Nanos(clock.Now())) {}

std::shared_ptr<StreamDeadline> StreamDeadline::Start(runtime::Clock& clock, StreamTimeouts timeouts,
                                                      std::function<void()> expire) {
  // Arming waits until a shared pointer owns the object, since weak_from_this yields nothing
  // inside the constructor.
  std::shared_ptr<StreamDeadline> d(new StreamDeadline(clock, timeouts, std::move(expire)));
  std::lock_guard lock(d->mu_);
  if (timeouts.idle > runtime::Duration::zero()) d->ArmLocked(clock.Now() + timeouts.idle);
  return d;
}

StreamDeadline::~StreamDeadline() {
  std::lock_guard lock(mu_);
  if (timer_ != 0) (void)clock_.Cancel(timer_);
}

void StreamDeadline::Touch() { last_.store(Nanos(clock_.Now()), std::memory_order_relaxed); }

network::CountFunc StreamDeadline::Counter() {
  return [self = shared_from_this()](int64_t) { self->Touch(); };
}

runtime::Duration StreamDeadline::LimitLocked() const {
  return timeouts_.After(ended_);
}

void StreamDeadline::ArmLocked(runtime::MonoTime at) {
  if (timer_ != 0) (void)clock_.Cancel(timer_);
  // The caller holds mu_, so a timer firing at once waits in Due until its id is stored. The weak
  // pointer keeps a pending timer from prolonging the object's life.
  timer_ = clock_.Schedule(at, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Due();
  });
}

void StreamDeadline::DirectionEnded() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (++ended_ < 2) {
      // The other direction's time counts from this end.
      Touch();
      runtime::Duration limit = LimitLocked();
      if (limit > runtime::Duration::zero()) ArmLocked(clock_.Now() + limit);
      return;
    }
  }
  // Reached with mu_ released, because Stop locks it again.
  Stop();
}

void StreamDeadline::Stop() {
  // Declared before the lock, so the callback's captures are destroyed after mu_ is released.
  std::function<void()> drop;
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (timer_ != 0) (void)clock_.Cancel(timer_);
  timer_ = 0;
  // What the call would close goes now, not with the last counter.
  drop.swap(expire_);
}

void StreamDeadline::Due() {
  std::function<void()> expire;
  {
    std::lock_guard lock(mu_);
    timer_ = 0;
    if (stopped_) return;
    runtime::Duration limit = LimitLocked();
    if (limit <= runtime::Duration::zero()) return;
    // With a 30 s limit and the last byte at 20 s, the timer set for 30 s finds 50 s due and arms
    // for that.
    runtime::MonoTime due = runtime::MonoTime(runtime::Duration(last_.load(std::memory_order_relaxed))) + limit;
    if (clock_.Now() < due) {
      ArmLocked(due);
      return;
    }
    stopped_ = true;
    expired_.store(true);
    expire.swap(expire_);
  }
  // Called outside mu_, so the callback may itself call Stop.
  if (expire) expire();
}

}  // namespace velkor::common::bufio
