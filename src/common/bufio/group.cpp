/*
 * Runs the group's tasks side by side and reduces their outcomes to one Error. The tasks share a
 * mutex-guarded counter and error list, and the one that brings the counter to zero wakes Run. Run
 * waits for that or for the caller's context, then goes through cleanup and joins in either case.
 */
#include "common/bufio/group.h"

#include <memory>
#include <mutex>

#include "common/exceptions/exceptions.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace velkor::common::bufio {

namespace {
const Error& ErrTaskSucceed() {
  static const Error e = exceptions::New("task succeed");
  return e;
}
}  // namespace

void Group::Append(std::string name, TaskFunc run) { tasks_.push_back({std::move(name), std::move(run)}); }

Error Group::Run(const runtime::Context& ctx) {
  if (tasks_.empty()) Panic("task group without tasks");
  auto [tasks_ctx, cancel] = runtime::WithCancelCause(ctx);
  struct Shared {
    std::mutex mu;
    size_t left;
    std::vector<Error> errors;  // in the order the tasks ended
    runtime::Signal finished;
  };
  auto shared = std::make_shared<Shared>();
  shared->left = tasks_.size();
  std::vector<runtime::Task> running;
  running.reserve(tasks_.size());
  for (auto& item : tasks_) {
    running.push_back(runtime::Task::Spawn(
        [shared, item, tasks_ctx = tasks_ctx, cancel = cancel] {
          Error err = item.run(tasks_ctx);
          bool last;
          {
            std::lock_guard lock(shared->mu);
            if (err) shared->errors.push_back(item.name.empty() ? err : exceptions::Cause(err, item.name));
            // Decremented under the lock, so exactly one task sees zero: with three tasks the
            // values are 2, 1, 0, and the third ends the wait.
            last = --shared->left == 0;
          }
          if (last) {
            cancel(ErrTaskSucceed());
            shared->finished.Fire();
          }
        },
        runtime::TaskOptions{item.name.empty() ? "task" : item.name, runtime::kSmallStack}));
  }
  runtime::SignalCase caller(ctx.Done());
  runtime::SignalCase done(shared->finished);
  bool caller_ended = runtime::Select({&done, &caller}) == 1;
  if (caller_ended) cancel(ctx.Err());
  // Must come before the joins, since a task blocked on something only the cleanup releases would
  // keep Join waiting.
  if (cleanup_) cleanup_();
  for (auto& t : running) t.Join();
  if (caller_ended) return ctx.Err();
  std::lock_guard lock(shared->mu);
  return exceptions::Errors(shared->errors);
}

}  // namespace velkor::common::bufio
