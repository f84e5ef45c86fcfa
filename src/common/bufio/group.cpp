#include "common/bufio/group.h"

#include <memory>
#include <mutex>

#include "common/exceptions/exceptions.h"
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
    std::vector<Error> errors;  // in the order the tasks ended
    runtime::Signal cleaned;
  };
  auto shared = std::make_shared<Shared>();
  // The caller's context ending first cancels the tasks and runs the cleanup
  // at once, on a task of its own, while the tasks may still run.
  std::function<bool()> stop = runtime::AfterFunc(ctx, [shared, cancel = cancel, ctx, cleanup = cleanup_] {
    cancel(ctx.Err());
    if (cleanup) cleanup();
    shared->cleaned.Fire();
  });
  auto run = [&](const Item& item) {
    Error err = item.run(tasks_ctx);
    if (!err) return;
    std::lock_guard lock(shared->mu);
    shared->errors.push_back(item.name.empty() ? err : exceptions::Cause(err, item.name));
  };
  // The first task runs on the caller's thread: one thread fewer per group.
  std::vector<runtime::Task> running;
  running.reserve(tasks_.size() - 1);
  for (size_t i = 1; i < tasks_.size(); i++) {
    const Item& item = tasks_[i];
    running.push_back(runtime::Task::Spawn([&run, &item] { run(item); },
                                           runtime::TaskOptions{item.name.empty() ? "task" : item.name,
                                                                runtime::kSmallStack}));
  }
  run(tasks_[0]);
  for (auto& t : running) t.Join();
  if (!stop()) {
    shared->cleaned.Wait();
    return ctx.Err();
  }
  cancel(ErrTaskSucceed());
  if (cleanup_) cleanup_();
  std::lock_guard lock(shared->mu);
  return exceptions::Errors(shared->errors);
}

}  // namespace velkor::common::bufio
