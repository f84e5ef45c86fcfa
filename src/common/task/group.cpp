/*
 * Starts one runtime task per item, then holds the caller until the last task has finished. The
 * tasks share a counter and a combined error under one mutex; whichever brings the counter to zero
 * cancels the tasks' context with the success error and fires the finished signal.
 */
#include "common/task/group.h"

#include <mutex>

#include "common/exceptions/exceptions.h"
#include "runtime/chan.h"

namespace velkor::common::task {

const Error& ErrTaskSucceed() {
  static const Error e = exceptions::New("task succeed");
  return e;
}

void Group::Append(std::string name, Func run) { tasks_.push_back(Item{std::move(name), std::move(run)}); }

Error Group::Run(const runtime::Context& ctx) {
  if (tasks_.empty()) Panic("task group without tasks");
  struct Shared {
    std::mutex mu;
    int left = 0;
    Error combined;
    runtime::Signal finished;
  };
  // Each task closure holds its own reference, as the last one may still be inside Fire when Run
  // returns.
  auto shared = std::make_shared<Shared>();
  shared->left = static_cast<int>(tasks_.size());
  auto [tasks_ctx, cancel_tasks] = runtime::WithCancelCause(ctx);

  for (auto& item : tasks_) {
    runtime::Go(
        [shared, tasks_ctx = tasks_ctx, cancel = cancel_tasks, name = item.name, run = item.run] {
          Error err = run(tasks_ctx);
          if (err && !name.empty()) err = exceptions::Cause(err, name);
          bool last = false;
          {
            std::lock_guard lock(shared->mu);
            if (err) shared->combined = exceptions::Errors(shared->combined, err);
            last = --shared->left == 0;
          }
          if (last) {
            cancel(ErrTaskSucceed());
            shared->finished.Fire();
          }
        },
        runtime::TaskOptions{.name = item.name.empty() ? "task" : item.name, .stack_size = stack_size_});
  }

  runtime::SignalCase caller(ctx.Done()), own(tasks_ctx.Done());
  // The tasks' context is a child of the caller's, so both may be done; the
  // own case comes first when the tasks finished on their own.
  int chosen = runtime::Select({&own, &caller});
  // A cancelled caller also ends the tasks' context, so the own case can win with a foreign cause.
  bool by_caller = chosen == 1 || !runtime::Cause(tasks_ctx).SameAs(ErrTaskSucceed());
  if (by_caller) cancel_tasks(ctx.Err());
  if (cleanup_) cleanup_();
  // Must follow the cleanup: a task blocked on something only the cleanup closes would never count
  // down.
  shared->finished.Wait();
  if (by_caller && ctx.Err()) return ctx.Err();
  std::lock_guard lock(shared->mu);
  return shared->combined;
}

}  // namespace velkor::common::task
