// A one-shot signal: fired once, then stays fired. Context cancellation,
// deadlines and close notices are signals.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/waitable.h"

namespace velkor::runtime {

class Signal final : public Waitable {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal; true for the call that fired it. Callbacks run on the
  // firing thread, after the state changed and outside the lock.
  bool Fire();
  // One atomic load, no lock: cheap enough for checks under other locks.
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  void Wait();

  using CallbackId = uint64_t;
  // Runs fn when the signal fires (at once, on this thread, when it already
  // has) and returns 0 then; otherwise an id for RemoveCallback.
  CallbackId OnFire(std::function<void()> fn);
  // True when the callback was removed before it ran.
  bool RemoveCallback(CallbackId id);

  void AddWaiter(Waiter* w) override;
  void RemoveWaiter(Waiter* w) override;

 private:
  mutable std::mutex mu_;
  // Changed only under mu_.
  std::atomic<bool> fired_{false};
  WaiterList waiters_;
  CallbackId next_id_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
};

// A signal that never fires (the background context's Done).
Signal& NeverSignal();

}  // namespace velkor::runtime
