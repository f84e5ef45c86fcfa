#include "coordinator/observer/workers.h"

#include <algorithm>
#include <utility>

#include "runtime/task.h"

namespace velkor::coordinator::observer {

ProbeWorkers::ProbeWorkers(std::string name, size_t max_threads, runtime::Duration idle)
    : s_(std::make_shared<State>()) {
  s_->name = std::move(name);
  s_->max = std::max<size_t>(max_threads, 1);
  s_->idleFor = idle;
}

ProbeWorkers::~ProbeWorkers() {
  std::lock_guard lock(s_->mu);
  s_->stopping = true;
  s_->cv.notify_all();
}

void ProbeWorkers::Submit(std::function<void()> job) {
  std::unique_lock lock(s_->mu);
  s_->jobs.push_back(std::move(job));
  // Every idle thread takes one job; start one for the rest while allowed.
  if (s_->jobs.size() > s_->idle && s_->threads < s_->max) {
    s_->threads++;
    s_->peak = std::max(s_->peak, s_->threads);
    lock.unlock();
    auto s = s_;
    Error err = runtime::TryGo([s] { Run(s); }, {s->name, runtime::kSmallStack});
    if (!err) return;
    lock.lock();
    s_->threads--;
    s_->cv.notify_one();
    // No thread at all to run it: the caller does, rather than lose it.
    if (s_->threads == 0 && !s_->jobs.empty()) {
      auto j = std::move(s_->jobs.back());
      s_->jobs.pop_back();
      lock.unlock();
      j();
    }
    return;
  }
  s_->cv.notify_one();
}

void ProbeWorkers::Run(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->jobs.empty()) {
      if (s->stopping) break;
      s->idle++;
      bool woke = s->cv.wait_for(lock, s->idleFor, [&] { return !s->jobs.empty() || s->stopping; });
      s->idle--;
      if (!woke) break;
      continue;
    }
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    job();
    // What the job captured goes now, not with the next one.
    job = nullptr;
    lock.lock();
  }
  s->threads--;
}

size_t ProbeWorkers::Threads() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

size_t ProbeWorkers::Idle() const {
  std::lock_guard lock(s_->mu);
  return s_->idle;
}

size_t ProbeWorkers::Peak() const {
  std::lock_guard lock(s_->mu);
  return s_->peak;
}

}  // namespace velkor::coordinator::observer
