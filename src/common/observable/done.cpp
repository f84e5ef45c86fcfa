/*
 * Fires a shared one-shot state: an atomic exchange picks the single winner, which bumps the event
 * counter and then fires the signal.
 */
#include "common/observable/done.h"

namespace velkor::common::observable {

Done::Done() : state_(std::make_shared<State>()) {}

bool Done::Fire() const {
  if (state_->fired.exchange(true, std::memory_order_acq_rel)) return false;
  // The flag is already set here, so a consumer woken by the counter sees it and can finish.
  Notify();
  state_->signal.Fire();
  return true;
}

void Done::Wait() const { state_->signal.Wait(); }

void Done::Notify() const {
  state_->events.fetch_add(1, std::memory_order_release);
  state_->events.notify_all();
}

}  // namespace velkor::common::observable
