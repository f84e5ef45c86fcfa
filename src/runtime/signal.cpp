/*
 * A mutex orders firing against registration: whoever registers first is woken or called by Fire,
 * and whoever comes later finds the signal fired and proceeds at once.
 */
#include "runtime/signal.h"

namespace velkor::runtime {

bool Signal::Fire() {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (fired_.load(std::memory_order_relaxed)) return false;
    fired_.store(true, std::memory_order_release);
    waiters_.WakeAll();
    // From here RemoveCallback returns false, even for callbacks still to run.
    callbacks.swap(callbacks_);
  }
  for (auto& [id, fn] : callbacks) fn();
  return true;
}

void Signal::Wait() {
  Waiter w;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    waiters_.Add(&w);
  }
  w.Wait();
  // WakeAll runs under mu_, so taking it here keeps w alive until Fire is done with it.
  std::lock_guard lock(mu_);
  waiters_.Remove(&w);
}

Signal::CallbackId Signal::OnFire(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Signal::RemoveCallback(CallbackId id) {
  std::lock_guard lock(mu_);
  return callbacks_.erase(id) > 0;
}

void Signal::AddWaiter(Waiter* w) {
  std::lock_guard lock(mu_);
  if (fired_) {
    // Left unregistered; a later RemoveWaiter finds nothing and changes nothing.
    w->Wake();
    return;
  }
  waiters_.Add(w);
}

void Signal::RemoveWaiter(Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.Remove(w);
}

Signal& NeverSignal() {
  static auto* s = new Signal();
  return *s;
}

}  // namespace velkor::runtime
