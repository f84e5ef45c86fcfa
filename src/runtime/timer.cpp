/*
 * Schedules one-shot and repeating callbacks on a Clock and builds blocking sleeps from them. A
 * scheduled callback holds only a weak pointer and the generation it was armed with, so one that
 * arrives after its object is gone, stopped or re-armed does nothing. A ticker arms its next tick
 * from within the current one.
 */
#include "runtime/timer.h"

#include "common/exceptions/error.h"
#include "runtime/context.h"

namespace velkor::runtime {

Timer::Timer(Clock& clock, std::function<void()> fn, std::shared_ptr<Chan<MonoTime>> ch)
    : clock_(clock), fn_(std::move(fn)), ch_(std::move(ch)) {}

Timer::~Timer() {
  std::lock_guard lock(mu_);
  if (pending_) clock_.Cancel(id_);
}

std::shared_ptr<Timer> Timer::AfterFunc(Clock& clock, Duration d, std::function<void()> fn) {
  std::shared_ptr<Timer> t(new Timer(clock, std::move(fn), nullptr));
  // Held while arming, so a callback that comes at once waits in Fire until id_ is stored.
  std::lock_guard lock(t->mu_);
  t->ArmLocked(d);
  return t;
}

std::shared_ptr<Timer> Timer::New(Clock& clock, Duration d) {
  auto ch = std::make_shared<Chan<MonoTime>>(1);
  std::weak_ptr<Chan<MonoTime>> weak = ch;
  Clock* c = &clock;
  std::shared_ptr<Timer> t(new Timer(
      clock,
      [weak, c] {
        if (auto ch = weak.lock()) {
          MonoTime now = c->Now();
          ch->TrySend(now);
        }
      },
      ch));
  std::lock_guard lock(t->mu_);
  t->ArmLocked(d);
  return t;
}

void Timer::ArmLocked(Duration d) {
  uint64_t gen = ++generation_;
  pending_ = true;
  std::weak_ptr<Timer> weak = weak_from_this();
  id_ = clock_.Schedule(clock_.Now() + d, [weak, gen] {
    if (auto self = weak.lock()) self->Fire(gen);
  });
}

void Timer::Fire(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    // After a Reset pending_ is true again, so only the generation tells a late callback of the
    // old arming from the new one.
    if (!pending_ || generation != generation_) return;
    pending_ = false;
  }
  // Called without mu_, so fn_ may itself call Stop or Reset on this timer.
  fn_();
}

bool Timer::Stop() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  generation_++;
  if (was) clock_.Cancel(id_);
  return was;
}

bool Timer::Reset(Duration d) {
  std::lock_guard lock(mu_);
  bool was = pending_;
  if (was) clock_.Cancel(id_);
  ArmLocked(d);
  return was;
}

std::shared_ptr<Ticker> Ticker::New(Clock& clock, Duration period) {
  // Tick takes a remainder by the period, so zero cannot be let in.
  if (period <= Duration::zero()) Panic("non-positive interval for NewTicker");
  std::shared_ptr<Ticker> t(new Ticker(clock));
  std::lock_guard lock(t->mu_);
  t->period_ = period;
  t->running_ = true;
  t->ArmLocked(clock.Now() + period);
  return t;
}

Ticker::~Ticker() { Stop(); }

void Ticker::ArmLocked(MonoTime at) {
  uint64_t gen = generation_;
  std::weak_ptr<Ticker> weak = weak_from_this();
  id_ = clock_.Schedule(at, [weak, gen, at] {
    if (auto self = weak.lock()) self->Tick(gen, at);
  });
}

void Ticker::Tick(uint64_t generation, MonoTime at) {
  std::lock_guard lock(mu_);
  if (!running_ || generation != generation_) return;
  MonoTime now = at;
  ch_.TrySend(now);
  // Next tick on the period grid; ticks that fell behind are skipped.
  MonoTime next = at + period_;
  MonoTime current = clock_.Now();
  // With period 10, a tick due at 100 and handled at 137 is followed by one at 140: 137 + 10 - 7.
  if (next <= current) next = current + period_ - (current - at) % period_;
  ArmLocked(next);
}

void Ticker::Stop() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  running_ = false;
  generation_++;
  clock_.Cancel(id_);
}

void Ticker::Reset(Duration period) {
  if (period <= Duration::zero()) Panic("non-positive interval for Ticker.Reset");
  std::lock_guard lock(mu_);
  if (running_) clock_.Cancel(id_);
  generation_++;
  // A stopped ticker starts again too, on a new grid counted from now.
  running_ = true;
  period_ = period;
  ArmLocked(clock_.Now() + period);
}

void Sleep(Clock& clock, Duration d) {
  if (d <= Duration::zero()) return;
  Signal done;
  // t must stay in scope: its destructor cancels the callback, and Wait would then never return.
  auto t = Timer::AfterFunc(clock, d, [&done] { done.Fire(); });
  done.Wait();
}

bool SleepUnlessDone(Clock& clock, const Context& ctx, Duration d) {
  // Checked before d, so an ended context gives false even for a zero sleep.
  if (ctx.Done().Fired()) return false;
  if (d <= Duration::zero()) return true;
  auto timer = Timer::New(clock, d);
  std::optional<MonoTime> fired;
  RecvCase tick(timer->C(), fired);
  SignalCase done(ctx.Done());
  int which = Select({&done, &tick});
  timer->Stop();
  return which == 1;
}

}  // namespace velkor::runtime
