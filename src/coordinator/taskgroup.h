// The coordinator's tasks: each one counted while it runs and holding the
// coordinator's parts alive (through their owner) until it returns, so a
// close can wait for the count before what the tasks use is freed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/counted.h"

namespace velkor::coordinator {

class TaskGroup {
 public:
  // The owner every task keeps alive: the parts, once they are made.
  void Own(std::weak_ptr<const void> owner) {
    std::lock_guard lock(mu_);
    owner_ = std::move(owner);
  }

  // The owner, weakly: a hook kept by something that may outlive the parts
  // (the link's handlers, the trackers) locks it before it reaches them.
  std::weak_ptr<const void> Owner() {
    std::lock_guard lock(mu_);
    return owner_;
  }

  // fn on a task of its own; false (nothing done) when none can start or
  // the owner is already gone.
  bool Spawn(const char* name, std::function<void()> fn, size_t stack_size = runtime::kSmallStack) {
    std::shared_ptr<const void> owner;
    {
      std::lock_guard lock(mu_);
      owner = owner_.lock();
    }
    if (!owner) return false;
    return !runtime::SpawnCounted(running_, std::move(owner), name, std::move(fn), stack_size);
  }

  // Spawn, or fn here when no task can start: its waiters count its report.
  void SpawnOrRun(const char* name, std::function<void()> fn) {
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    if (!Spawn(name, [shared] { (*shared)(); })) (*shared)();
  }

  // The counter itself, for work on someone else's thread (CountedScope).
  std::atomic<int>& Counter() { return running_; }
  int Running() const { return running_.load(); }

 private:
  std::atomic<int> running_{0};
  std::mutex mu_;
  std::weak_ptr<const void> owner_;
};

}  // namespace velkor::coordinator
