#include "dns/blocking.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "common/exceptions/exceptions.h"
#include "runtime/task.h"

namespace velkor::dns {

namespace {

struct Pool {
  std::mutex mu;
  std::condition_variable work;
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  std::deque<Entry> queue;  // guarded by mu
  uint64_t next_id = 0;     // guarded by mu
  size_t tasks = 0;                         // guarded by mu
  size_t idle = 0;                          // guarded by mu

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      idle++;
      bool got = work.wait_for(lock, kBlockingIdle, [&] { return !queue.empty(); });
      idle--;
      if (!got) {
        tasks--;
        return;
      }
      auto fn = std::move(queue.front().fn);
      queue.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // what it holds goes before the next wait
      lock.lock();
    }
  }
};

// Never destroyed: its tasks may outlive everything else.
Pool& Shared() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

Error RunBlocking(std::function<void()> fn) {
  Pool& p = Shared();
  std::unique_lock lock(p.mu);
  const uint64_t id = p.next_id++;
  p.queue.push_back({id, std::move(fn)});
  if (p.idle >= p.queue.size()) {
    p.work.notify_one();
    return {};
  }
  if (p.tasks >= kBlockingTasks) return {};  // its turn comes
  p.tasks++;
  lock.unlock();
  Error err = runtime::TryGo([&p] { p.Run(); },
                             runtime::TaskOptions{.name = "dns-blocking", .stack_size = runtime::kSmallStack});
  if (!err) return {};
  lock.lock();
  p.tasks--;
  if (p.tasks > 0) return {};  // the others take it in their turn
  // No task would run it: it is the caller's to fail, unless one took it.
  for (auto it = p.queue.begin(); it != p.queue.end(); ++it) {
    if (it->id != id) continue;
    p.queue.erase(it);
    return err;
  }
  return {};
}

const Error& ErrNoExchangeTask() {
  static const Error err = common::exceptions::New("no task for the exchange");
  return err;
}

size_t BlockingTasks() {
  Pool& p = Shared();
  std::lock_guard lock(p.mu);
  return p.tasks;
}

}  // namespace velkor::dns
