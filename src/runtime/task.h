// Tasks are OS threads. Per-connection tasks use a small stack. A panic that
// escapes a task becomes a crash record (through the installed handler) and
// ends the process with exit code 2.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/exceptions/error.h"
#include "runtime/context.h"

namespace velkor::runtime {

inline constexpr size_t kSmallStack = 256 * 1024;

struct TaskOptions {
  std::string name;        // thread name (at most 15 characters are kept)
  size_t stack_size = 0;   // 0: the system default
  // Detached tasks: false ends the thread after the task instead of parking
  // it for the next one, so a burst of rare tasks (a session's start) leaves
  // no idle threads behind.
  bool park = true;
};

// Starts fn on a new detached task.
void Go(std::function<void()> fn, TaskOptions options = {});

// As Go, but a task that cannot be started (no thread can be created: a pids
// limit, memory) is reported as "create task: ..." instead of ending the
// process. fn has not run then, and is destroyed before TryGo returns.
Error TryGo(std::function<void()> fn, TaskOptions options = {});

// A task that can be joined.
class Task {
 public:
  Task();
  static Task Spawn(std::function<void()> fn, TaskOptions options = {});
  // As Spawn, but a failed start is the result's error, as with TryGo.
  static Result<Task> TrySpawn(std::function<void()> fn, TaskOptions options = {});
  Task(Task&&) noexcept;
  Task& operator=(Task&&) noexcept;
  ~Task();  // joins
  void Join();
  bool Joinable() const { return state_ != nullptr; }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The limits the engine's debug options set: the largest stack of one task
// in bytes (0: each task's own size) and the most threads the process may
// have (0: as many as the system gives). A new thread past the latter fails
// to start as one the system refused: TryGo reports it, Go panics.
void SetTaskLimits(size_t max_stack, int max_threads);

// Test hook: while set, every task start (Go, TryGo, Spawn, TrySpawn,
// TaskGroup::Go) first asks it; a non-zero errno fails that start as if the
// thread could not be created. An empty function clears it.
using StartFault = std::function<int(const TaskOptions&)>;
void SetStartFaultForTesting(StartFault fault);

// Receives the text of a panic that escaped a task, before the process ends.
using CrashHandler = std::function<void(const std::string& task, const std::string& text)>;
void SetCrashHandler(CrashHandler handler);

// Work that may block now and then (a dial), queued to as few threads as
// keep up: a job waits only while a worker is free to take it, else a new
// worker starts, so one stalled job holds up no other; a worker idle for
// `linger` ends. A burst of jobs leaves no thread behind for long.
class Workers {
 public:
  explicit Workers(TaskOptions options, Duration linger = std::chrono::seconds(1));
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Lives as long as its workers: made once, never destroyed while in use.
  ~Workers();
  // "create task: ..." when no worker was free and none could start; job
  // has not run then.
  Error Submit(std::function<void()> job);
  size_t Running();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Runs tasks under one context; the first error cancels the rest, and Wait
// returns that first error once every task has returned. A task whose thread
// cannot be created is not counted: Go returns the failure, and it is the
// group's error as if the task had returned it.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Background());
  ~TaskGroup();  // waits
  const Context& Ctx() const { return ctx_; }
  Error Go(std::function<Error(const Context&)> fn, TaskOptions options = {});
  Error Wait();

 private:
  struct Shared;
  Context ctx_;
  CancelCauseFunc cancel_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velkor::runtime
