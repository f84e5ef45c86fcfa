#include "runtime/task.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <vector>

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

std::atomic<bool> fault_set{false};
std::mutex fault_mu;
StartFault start_fault;

// The injected failure for this start, or 0.
int InjectedFault(const TaskOptions& options) {
  if (!fault_set.load(std::memory_order_acquire)) return 0;
  StartFault fault;
  {
    std::lock_guard lock(fault_mu);
    fault = start_fault;
  }
  return fault ? fault(options) : 0;
}

Error StartError(int rc) { return common::exceptions::Cause(common::exceptions::Errno(rc), "create task"); }

void SetName(const std::string& name) {
  if (name.empty()) return;
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

void RunTask(const std::function<void()>& fn, const std::string& name) {
  try {
    fn();
  } catch (const PanicException& e) {
    Crash(name, e.what());
  } catch (const std::exception& e) {
    Crash(name, e.what());
  } catch (...) {
    Crash(name, "unknown exception");
  }
}

struct Start {
  std::function<void()> fn;
  std::string name;
};

void* Entry(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  SetName(start->name);
  RunTask(start->fn, start->name);
  return nullptr;
}

std::atomic<size_t> max_stack{0};
std::atomic<int> max_threads{0};

// The process's threads now ("Threads:" of /proc/self/status).
int ProcessThreads() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  int n = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Threads:", 8) == 0) {
      n = std::atoi(line + 8);
      break;
    }
  }
  std::fclose(f);
  return n;
}

int CreateThread(void* (*entry)(void*), void* arg, size_t stack_size, pthread_t* thread) {
  if (int limit = max_threads.load(std::memory_order_relaxed); limit > 0 && ProcessThreads() >= limit) return EAGAIN;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (size_t cap = max_stack.load(std::memory_order_relaxed); cap > 0) {
    size_t own = stack_size;
    if (own == 0) pthread_attr_getstacksize(&attr, &own);
    stack_size = std::max<size_t>(std::min(own, cap), PTHREAD_STACK_MIN);
  }
  if (stack_size > 0) pthread_attr_setstacksize(&attr, stack_size);
  int rc = pthread_create(thread, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

// 0, or the error number of a thread that could not be created.
int TryStartThread(std::function<void()> fn, const TaskOptions& options, pthread_t* thread) {
  if (int rc = InjectedFault(options); rc != 0) return rc;
  auto* start = new Start{std::move(fn), options.name};
  int rc = CreateThread(Entry, start, options.stack_size, thread);
  if (rc != 0) delete start;
  return rc;
}

pthread_t StartThread(std::function<void()> fn, const TaskOptions& options) {
  pthread_t thread;
  int rc = TryStartThread(std::move(fn), options, &thread);
  if (rc != 0) Panic("create task: " + common::exceptions::Errno(rc).Text());
  return thread;
}

// Detached tasks run on parked threads when one with the same stack size is
// idle: a thread per short connection costs more than the connection itself.
// A thread parks after its task unless kMaxIdle already do, and ends after
// kIdleTimeout without work.
//
// A task must find its thread as a new thread would be: in the starter's
// network namespace, with the starter's signal mask and (unnamed) the
// starter's thread name, errno 0. So a thread only carries tasks started with
// the namespace and mask it was created with, and a thread whose task left
// it in another namespace, with another mask or with a signal pending ends
// instead of parking: the next task would inherit them.
constexpr size_t kMaxIdle = 64;
constexpr auto kIdleTimeout = std::chrono::seconds(10);

struct Worker {
  size_t stack_size = 0;
  uint64_t net_ns = 0;  // the namespace and mask the thread was created with
  sigset_t mask;
  std::function<void()> fn;
  std::string name;         // the task's, for crash reports
  std::string thread_name;  // the task's, else the starter's
  bool park = true;         // the task's: wait for another after it
  bool has_work = false;
  std::condition_variable cv;
};

struct Pool {
  std::mutex mu;
  std::vector<Worker*> idle;  // most recently parked last
};

// Never destroyed: parked threads may still wait on it while the process exits.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

// A new thread starts in its creator's network namespace, and tests and
// namespace helpers move threads between them: a parked thread only carries
// tasks started from its own namespace. 0 when it cannot be read.
uint64_t ThreadNetNamespace() {
  struct stat st {};
  if (stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

sigset_t ThreadMask() {
  sigset_t set;
  sigemptyset(&set);
  pthread_sigmask(SIG_BLOCK, nullptr, &set);
  return set;
}

// Signal by signal: the bytes past the kernel's part of a set are not
// always written.
bool SameMask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; sig++) {
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  }
  return true;
}

// True while the thread is as its task found it.
bool Unchanged(const Worker& w) {
  if (ThreadNetNamespace() != w.net_ns) return false;
  if (!SameMask(ThreadMask(), w.mask)) return false;
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigisemptyset(&pending);
}

std::string ThreadName() {
  char n[16] = {};
  pthread_getname_np(pthread_self(), n, sizeof n);
  return n;
}

void* WorkerEntry(void* arg) {
  std::unique_ptr<Worker> worker(static_cast<Worker*>(arg));
  Pool& pool = ThePool();
  std::function<void()> fn = std::move(worker->fn);
  std::string name = std::move(worker->name);
  std::string thread_name = std::move(worker->thread_name);
  for (;;) {
    SetName(thread_name);
    errno = 0;
    RunTask(fn, name);
    // Whatever the task captured goes now, not when the next task comes.
    fn = nullptr;
    if (!worker->park || worker->net_ns == 0 || !Unchanged(*worker)) return nullptr;
    std::unique_lock lock(pool.mu);
    if (pool.idle.size() >= kMaxIdle) return nullptr;
    pool.idle.push_back(worker.get());
    if (!worker->cv.wait_for(lock, kIdleTimeout, [&] { return worker->has_work; })) {
      std::erase(pool.idle, worker.get());
      return nullptr;
    }
    worker->has_work = false;
    fn = std::move(worker->fn);
    name = std::move(worker->name);
    thread_name = std::move(worker->thread_name);
  }
}

// 0, or the error number of a thread that could not be created.
int TryStartPooled(std::function<void()>& fn, const TaskOptions& options) {
  if (int rc = InjectedFault(options); rc != 0) return rc;
  Pool& pool = ThePool();
  uint64_t ns = ThreadNetNamespace();
  sigset_t mask = ThreadMask();
  // A new thread would carry its creator's name.
  std::string thread_name = options.name.empty() ? ThreadName() : options.name;
  if (ns != 0) {
    std::lock_guard lock(pool.mu);
    for (auto it = pool.idle.rbegin(); it != pool.idle.rend(); ++it) {
      Worker* w = *it;
      if (w->stack_size != options.stack_size || w->net_ns != ns || !SameMask(w->mask, mask)) continue;
      pool.idle.erase(std::next(it).base());
      w->fn = std::move(fn);
      w->name = options.name;
      w->thread_name = std::move(thread_name);
      w->park = options.park;
      w->has_work = true;
      w->cv.notify_one();
      return 0;
    }
  }
  auto* worker = new Worker;
  worker->stack_size = options.stack_size;
  worker->net_ns = ns;
  worker->mask = mask;
  worker->fn = std::move(fn);
  worker->name = options.name;
  worker->thread_name = std::move(thread_name);
  worker->park = options.park;
  pthread_t thread;
  int rc = CreateThread(WorkerEntry, worker, options.stack_size, &thread);
  if (rc != 0) {
    fn = std::move(worker->fn);
    delete worker;
    return rc;
  }
  pthread_detach(thread);
  return 0;
}

}  // namespace

void SetTaskLimits(size_t stack, int threads) {
  max_stack.store(stack);
  max_threads.store(threads);
}

void SetCrashHandler(CrashHandler handler) {
  std::lock_guard lock(crash_mu);
  crash_handler = std::move(handler);
}

void SetStartFaultForTesting(StartFault fault) {
  std::lock_guard lock(fault_mu);
  start_fault = std::move(fault);
  fault_set.store(static_cast<bool>(start_fault), std::memory_order_release);
}

void Go(std::function<void()> fn, TaskOptions options) {
  int rc = TryStartPooled(fn, options);
  if (rc != 0) Panic("create task: " + common::exceptions::Errno(rc).Text());
}

Error TryGo(std::function<void()> fn, TaskOptions options) {
  int rc = TryStartPooled(fn, options);
  if (rc == 0) return Error();
  // What the task captured (a connection, say) is released here, not later.
  fn = nullptr;
  return StartError(rc);
}

struct Task::State {
  pthread_t thread;
};

Task Task::Spawn(std::function<void()> fn, TaskOptions options) {
  Task t;
  t.state_ = std::make_unique<State>(State{StartThread(std::move(fn), options)});
  return t;
}

Result<Task> Task::TrySpawn(std::function<void()> fn, TaskOptions options) {
  pthread_t thread;
  int rc = TryStartThread(std::move(fn), options, &thread);
  if (rc != 0) return StartError(rc);
  Task t;
  t.state_ = std::make_unique<State>(State{thread});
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
  std::function<void()> run = [shared = shared_, ctx = ctx_, cancel = cancel_, fn = std::move(fn)] {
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
  };
  int rc = TryStartPooled(run, options);
  if (rc == 0) return Error();
  // The group's work is incomplete: the failure is its error like a task's.
  run = nullptr;
  Error err = StartError(rc);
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

struct Workers::Shared {
  TaskOptions options;
  Duration linger;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;  // guarded by mu
  size_t running = 0;                      // guarded by mu
  size_t idle = 0;                         // guarded by mu: waiting for a job

  static void Work(const std::shared_ptr<Shared>& s) {
    std::unique_lock lock(s->mu);
    for (;;) {
      if (s->jobs.empty()) {
        s->idle++;
        const bool got = s->cv.wait_for(lock, s->linger, [&] { return !s->jobs.empty(); });
        s->idle--;
        if (!got) break;
      }
      std::function<void()> job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    s->running--;
  }
};

Workers::Workers(TaskOptions options, Duration linger) : shared_(std::make_shared<Shared>()) {
  options.park = false;
  shared_->options = std::move(options);
  shared_->linger = linger;
}

Workers::~Workers() = default;

Error Workers::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mu);
    // A worker that waits takes it; else one of its own.
    if (shared_->idle > shared_->jobs.size()) {
      shared_->jobs.push_back(std::move(job));
      shared_->cv.notify_one();
      return {};
    }
    shared_->running++;
  }
  Error err = TryGo(
      [s = shared_, job = std::move(job)]() mutable {
        job();
        job = nullptr;
        Shared::Work(s);
      },
      shared_->options);
  if (err) {
    std::lock_guard lock(shared_->mu);
    shared_->running--;
  }
  return err;
}

size_t Workers::Running() {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

}  // namespace velkor::runtime
