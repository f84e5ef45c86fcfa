#include "runtime/task.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <exception>

#include "common/exceptions/exceptions.h"

namespace velkor::runtime {

namespace {

std::mutex crash_mu;
CrashHandler crash_handler;

[[noreturn]] void Crash(const std::string& task, const std::string& text) {
  CrashHandler handler;
  {
    std::lock_guard lock(crash_mu);
    handler = crash_handler;
  }
  if (handler) handler(task, text);
  std::fprintf(stderr, "panic: %s\n\ntask %s\n", text.c_str(), task.c_str());
  std::fflush(stderr);
  _exit(2);
}

struct Start {
  std::function<void()> fn;
  std::string name;
};

void* Entry(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    std::string n = start->name.substr(0, 15);
    pthread_setname_np(pthread_self(), n.c_str());
  }
  try {
    start->fn();
  } catch (const PanicException& e) {
    Crash(start->name, e.what());
  } catch (const std::exception& e) {
    Crash(start->name, e.what());
  } catch (...) {
    Crash(start->name, "unknown exception");
  }
  return nullptr;
}

// 0, or the error number of a thread that could not be created.
int TryStartThread(std::function<void()> fn, const TaskOptions& options, pthread_t* thread) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_size > 0) pthread_attr_setstacksize(&attr, options.stack_size);
  auto* start = new Start{std::move(fn), options.name};
  int rc = pthread_create(thread, &attr, Entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete start;
  return rc;
}

pthread_t StartThread(std::function<void()> fn, const TaskOptions& options) {
  pthread_t thread;
  int rc = TryStartThread(std::move(fn), options, &thread);
  if (rc != 0) Panic("create task: " + common::exceptions::Errno(rc).Text());
  return thread;
}

}  // namespace

void SetCrashHandler(CrashHandler handler) {
  std::lock_guard lock(crash_mu);
  crash_handler = std::move(handler);
}

void Go(std::function<void()> fn, TaskOptions options) {
  pthread_detach(StartThread(std::move(fn), options));
}

struct Task::State {
  pthread_t thread;
};

Task Task::Spawn(std::function<void()> fn, TaskOptions options) {
  Task t;
  t.state_ = std::make_unique<State>(State{StartThread(std::move(fn), options)});
  return t;
}

Task::Task() = default;
Task::Task(Task&&) noexcept = default;
Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Join();
    state_ = std::move(other.state_);
  }
  return *this;
}
Task::~Task() { Join(); }

void Task::Join() {
  if (!state_) return;
  pthread_join(state_->thread, nullptr);
  state_.reset();
}

struct TaskGroup::Shared {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  Error first;
};

TaskGroup::TaskGroup(const Context& parent) : shared_(std::make_shared<Shared>()) {
  auto [ctx, cancel] = WithCancelCause(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { (void)Wait(); }

Error TaskGroup::Go(std::function<Error(const Context&)> fn, TaskOptions options) {
  // Counted before the thread exists, so that a quick task cannot bring the
  // count to 0 first; taken back when the thread never comes.
  {
    std::lock_guard lock(shared_->mu);
    shared_->running++;
  }
  pthread_t thread;
  int rc = TryStartThread(
      [shared = shared_, ctx = ctx_, cancel = cancel_, fn = std::move(fn)] {
        Error err = fn(ctx);
        bool first = false;
        {
          std::lock_guard lock(shared->mu);
          if (err && !shared->first) {
            shared->first = err;
            first = true;
          }
        }
        if (first) cancel(err);
        std::lock_guard lock(shared->mu);
        if (--shared->running == 0) shared->cv.notify_all();
      },
      options, &thread);
  if (rc == 0) {
    pthread_detach(thread);
    return Error();
  }
  // The group's work is incomplete: the failure is its error like a task's.
  Error err = common::exceptions::Cause(common::exceptions::Errno(rc), "create task");
  bool first = false;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->first) {
      shared_->first = err;
      first = true;
    }
    if (--shared_->running == 0) shared_->cv.notify_all();
  }
  if (first) cancel_(err);
  return err;
}

Error TaskGroup::Wait() {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [this] { return shared_->running == 0; });
  Error first = shared_->first;
  lock.unlock();
  cancel_(Error());
  return first;
}

}  // namespace velkor::runtime
