// The stack's one timer. Protocol cores (fragment reassembly, transport
// protocols) report deadlines through OnDeadlineChanged; when the earliest is
// due, RunTimers polls every core with the current time and re-arms at the
// earliest deadline they return. timer_mu_ guards the armed state; no core
// is polled under it. On the system clock the stack's timer task sleeps
// until the deadline itself and polls: the clock's thread does no protocol
// work, and re-arming costs no clock entry (no allocation per deadline).
#include <pthread.h>

#include <algorithm>

#include "tun/stack/network.h"
#include "tun/stack/stack.h"

namespace velkor::tun::stack {

void Stack::OnDeadlineChanged(runtime::MonoTime at) {
  std::lock_guard lock(timer_mu_);
  if (armed_at_ && *armed_at_ <= at) return;
  ArmAtLocked(at);
}

void Stack::ArmAtLocked(std::optional<runtime::MonoTime> at) {
  if (armed_at_ && timer_id_) clock_->Cancel(timer_id_);
  timer_id_ = 0;
  armed_at_.reset();
  if (Closed()) at.reset();
  std::weak_ptr<Stack> weak = weak_from_this();
  if (timer_task_wanted_) {
    std::lock_guard lock(task_->mu);
    if (at && !task_->thread.joinable() && !task_->stop) task_->thread = std::thread(TimerTask, weak, task_);
    task_->wake_at = at;
    task_->cv.notify_one();
    armed_at_ = at;
    return;
  }
  if (!at) return;
  armed_at_ = at;
  timer_id_ = clock_->Schedule(*at, [weak] {
    if (auto s = weak.lock()) s->TimerFired();
  });
}

void Stack::TimerFired() { RunTimers(); }

void Stack::TimerTask(std::weak_ptr<Stack> weak, std::shared_ptr<TimerTaskState> state) {
  pthread_setname_np(pthread_self(), "stack-timers");
  std::unique_lock lock(state->mu);
  for (;;) {
    if (state->stop) return;
    if (!state->wake_at) {
      state->cv.wait(lock);
      continue;
    }
    if (runtime::MonoTime(std::chrono::steady_clock::now()) < *state->wake_at) {
      state->cv.wait_until(lock, *state->wake_at);
      continue;  // a new deadline, a stop, or this one's time
    }
    state->wake_at.reset();
    lock.unlock();
    if (auto self = weak.lock()) self->RunTimers();  // the stack may end here, as the last holder lets go
    lock.lock();
  }
}

void Stack::StopTimerTask() {
  std::thread t;
  {
    std::lock_guard lock(task_->mu);
    task_->stop = true;
    task_->cv.notify_one();
    t = std::move(task_->thread);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // the stack ends on its own timer task, which then returns
  } else {
    t.join();
  }
}

void Stack::RunTimers() {
  {
    std::lock_guard lock(timer_mu_);
    armed_at_.reset();  // this firing used it up
  }
  if (Closed()) return;
  runtime::MonoTime now = clock_->Now();
  std::optional<runtime::MonoTime> next;
  auto earliest = [&](std::optional<runtime::MonoTime> d) {
    if (d && (!next || *d < *next)) next = d;
  };
  for (Network* layer : {ipv4_.get(), ipv6_.get()}) {
    std::lock_guard lock(layer->FragmentsMutex());
    earliest(layer->Fragments().Expire(now));
  }
  std::array<std::shared_ptr<TransportProtocol>, 256> protocols;
  {
    std::shared_lock lock(mu_);
    protocols = protocols_;
  }
  for (auto& p : protocols)
    if (p) earliest(p->Poll(now));
  std::lock_guard lock(timer_mu_);
  if (next && (!armed_at_ || *next < *armed_at_)) ArmAtLocked(next);
}

void Stack::CancelTimers() {
  std::lock_guard lock(timer_mu_);
  ArmAtLocked(std::nullopt);
}

}  // namespace velkor::tun::stack
