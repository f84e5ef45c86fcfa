/*
 * Runs callbacks at monotonic deadlines, either in real time on one background thread or in
 * simulated time inside the caller of Advance. Both clocks pair a deadline-ordered multimap with a
 * map from timer id to callback and queue position; the two change together under one mutex. A due
 * timer leaves both before its callback runs, and the mutex is released for the call, so a
 * callback may itself schedule or cancel.
 */
#include "runtime/clock.h"

#include <pthread.h>

namespace velkor::runtime {

namespace {

// One thread serves every timer of the process: a time-ordered queue and a
// condition variable that the earliest deadline bounds.
class SystemClockImpl final : public Clock {
 public:
  SystemClockImpl() {
    thread_ = std::thread([this] { Loop(); });
  }
  ~SystemClockImpl() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  MonoTime Now() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
  WallTime Wall() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }

  TimerId Schedule(MonoTime at, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    TimerId id = next_id_++;
    auto it = queue_.emplace(at, id);
    timers_.emplace(id, Entry{it, std::move(fn)});
    // Only a new earliest deadline shortens the thread's wait; an equal one is inserted after its
    // peers and needs no wake-up.
    if (it == queue_.begin()) cv_.notify_one();
    return id;
  }

  // False also when the callback has already been taken to run; it may still be running then, as
  // this does not wait for it.
  bool Cancel(TimerId id) override {
    std::lock_guard lock(mu_);
    auto found = timers_.find(id);
    if (found == timers_.end()) return false;
    queue_.erase(found->second.pos);
    timers_.erase(found);
    return true;
  }

 private:
  struct Entry {
    std::multimap<MonoTime, TimerId>::iterator pos;
    std::function<void()> fn;
  };

  void Loop() {
    pthread_setname_np(pthread_self(), "timers");
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      MonoTime at = first->first;
      if (Now() < at) {
        // A wake-up here may mean an earlier timer, a stop or nothing, so the loop starts over and
        // picks the first entry afresh.
        cv_.wait_until(lock, std::chrono::steady_clock::time_point(at.time_since_epoch()));
        continue;
      }
      TimerId id = first->second;
      queue_.erase(first);
      auto found = timers_.find(id);
      std::function<void()> fn = std::move(found->second.fn);
      timers_.erase(found);
      lock.unlock();
      // Callbacks run one after another here, so a slow one delays every later timer.
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  TimerId next_id_ = 1;
  std::multimap<MonoTime, TimerId> queue_;
  std::unordered_map<TimerId, Entry> timers_;
  std::thread thread_;
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: detached tasks may still arm timers while the process exits.
  static auto* clock = new SystemClockImpl();
  return *clock;
}

FakeClock::FakeClock(MonoTime start, WallTime wall)
    : now_(start), wall_offset_(wall.time_since_epoch() - start.time_since_epoch()) {}

MonoTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime FakeClock::Wall() {
  std::lock_guard lock(mu_);
  return WallTime(now_.time_since_epoch() + wall_offset_);
}

TimerId FakeClock::Schedule(MonoTime at, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  TimerId id = next_id_++;
  auto it = queue_.emplace(at, id);
  timers_.emplace(id, std::make_pair(it, std::move(fn)));
  return id;
}

bool FakeClock::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  auto found = timers_.find(id);
  if (found == timers_.end()) return false;
  queue_.erase(found->second.first);
  timers_.erase(found);
  return true;
}

// Fires due timers in order, including those armed by callbacks: from 0, Advance(10) with a timer
// at 3 that arms one at 5 runs both, then ends at 10.
void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  MonoTime target = now_ + d;
  while (!queue_.empty() && queue_.begin()->first <= target) {
    auto first = queue_.begin();
    // An overdue timer fires without turning time back.
    if (first->first > now_) now_ = first->first;
    TimerId id = first->second;
    queue_.erase(first);
    auto found = timers_.find(id);
    std::function<void()> fn = std::move(found->second.second);
    timers_.erase(found);
    lock.unlock();
    fn();
    lock.lock();
  }
  if (target > now_) now_ = target;
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard lock(mu_);
  wall_offset_ += d;
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace velkor::runtime
