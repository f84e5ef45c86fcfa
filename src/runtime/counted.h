// Work on tasks of their own, counted while they run so that an owner can
// tell when everything it began has finished (the coordinator's parts wait
// for their count before what the tasks use is freed).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "runtime/context.h"
#include "runtime/task.h"

namespace velkor::runtime {

// Runs fn on a task named `name`, counted in `running` until it returns;
// `owner` stays alive as long. A task that cannot start is counted out
// again and its error returned: work not done, never a stopped process.
// stack_size 0 is the system default.
inline Error SpawnCounted(std::atomic<int>& running, std::shared_ptr<const void> owner, const char* name,
                          std::function<void()> fn, size_t stack_size = kSmallStack) {
  running.fetch_add(1);
  Error err = TryGo(
      [&running, owner = std::move(owner), fn = std::move(fn)] {
        fn();
        running.fetch_sub(1);
      },
      {name, stack_size});
  if (err) running.fetch_sub(1);
  return err;
}

// Counts the work of its scope in `running`: work on a thread of someone
// else's (a callback, a loop begun elsewhere) that a close must wait for.
class CountedScope {
 public:
  explicit CountedScope(std::atomic<int>& running) : running_(running) { running_.fetch_add(1); }
  ~CountedScope() { running_.fetch_sub(1); }
  CountedScope(const CountedScope&) = delete;
  CountedScope& operator=(const CountedScope&) = delete;

 private:
  std::atomic<int>& running_;
};

// SpawnCounted for work whose hooks reach into the owner of ctx, which may
// be gone once ctx has ended: nothing starts then,
// and false is returned with *err empty. Counted before the look, so one who
// ends ctx and then waits for the count sees every task that got past it.
inline bool SpawnCountedUnlessEnded(const Context& ctx, std::atomic<int>& running,
                                    std::shared_ptr<const void> owner, const char* name, std::function<void()> fn,
                                    Error* err, size_t stack_size = kSmallStack) {
  CountedScope looking(running);
  const bool ended = static_cast<bool>(ctx.Err());
  Error spawned;
  if (!ended) spawned = SpawnCounted(running, std::move(owner), name, std::move(fn), stack_size);
  if (err != nullptr) *err = spawned;
  return !ended && !spawned;
}

}  // namespace velkor::runtime
