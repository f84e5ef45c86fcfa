/*
 * Turns a settable time into a signal by keeping at most one armed timer and replacing the signal
 * only after it has fired.
 */
#include "common/pipe/deadline.h"

namespace velkor::common::pipe {

Deadline::Deadline(runtime::Clock& clock) : clock_(clock), cancel_(std::make_shared<runtime::Signal>()) {}

Deadline::~Deadline() {
  std::lock_guard lock(mu_);
  if (timer_) timer_->Stop();
}

void Deadline::Set(runtime::MonoTime t) {
  std::lock_guard lock(mu_);
  if (timer_ && !timer_->Stop()) {
    // The routine already runs (or ran); let it finish firing.
    cancel_->Wait();
  }
  timer_.reset();
  // Read after the old timer was stopped or its routine finished, so no timer can change the
  // answer any more.
  bool fired = cancel_->Fired();
  if (t != runtime::MonoTime{}) {
    runtime::Duration left = t - clock_.Now();
    if (left <= runtime::Duration::zero()) {
      if (!fired) cancel_->Fire();
      return;
    }
    if (fired) cancel_ = std::make_shared<runtime::Signal>();
    // The routine shares ownership of the signal and needs no lock; taking mu_ there would
    // deadlock with a Set waiting for it.
    auto sig = cancel_;
    timer_ = runtime::Timer::AfterFunc(clock_, left, [sig] { sig->Fire(); });
    return;
  }
  if (fired) cancel_ = std::make_shared<runtime::Signal>();
}

std::shared_ptr<runtime::Signal> Deadline::Wait() {
  std::lock_guard lock(mu_);
  return cancel_;
}

}  // namespace velkor::common::pipe
