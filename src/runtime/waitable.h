// The wake-up plumbing under Signal, Chan and Select: a blocked task parks on a
// Waiter, every waitable it waits on holds a pointer to that Waiter while the
// wait lasts, and any change of state wakes all parked waiters.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velkor::runtime {

class Waiter {
 public:
  // Called by a waitable under its own lock, while this waiter is registered
  // there, so the waiter cannot be gone yet.
  void Wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// A set of parked waiters; its owner guards it with the owner's own mutex.
class WaiterList {
 public:
  void Add(Waiter* w) { waiters_.push_back(w); }
  void Remove(Waiter* w) {
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
  }
  void WakeAll() {
    for (Waiter* w : waiters_) w->Wake();
  }
  bool Empty() const { return waiters_.empty(); }

 private:
  std::vector<Waiter*> waiters_;
};

// Something a Select can wait on.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual void AddWaiter(Waiter* w) = 0;
  virtual void RemoveWaiter(Waiter* w) = 0;
};

}  // namespace velkor::runtime
