// Worker threads shared by every probe round of an observer. A round still
// runs at most its concurrency of probes at once (it hands the pool that
// many runners, each taking its targets in order); the pool only saves the
// thread start per runner and keeps the threads to what is in flight. Idle
// threads leave after a while, so a quiet observer holds none.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/clock.h"

namespace velkor::coordinator::observer {

// Threads one pool may hold; jobs past it wait for a free one.
inline constexpr size_t kMaxProbeWorkers = 256;
// An idle thread leaves after this (real time: it is housekeeping only).
inline constexpr runtime::Duration kWorkerIdle = std::chrono::seconds(10);

class ProbeWorkers {
 public:
  explicit ProbeWorkers(std::string name, size_t max_threads = kMaxProbeWorkers,
                        runtime::Duration idle = kWorkerIdle);
  // Queued jobs still run; idle threads leave at once.
  ~ProbeWorkers();
  ProbeWorkers(const ProbeWorkers&) = delete;
  ProbeWorkers& operator=(const ProbeWorkers&) = delete;

  // Runs job on a free thread, starting one while below the limit. Jobs
  // must not wait for later jobs of the same pool.
  void Submit(std::function<void()> job);

  size_t Threads() const;
  size_t Idle() const;
  // The most threads held at once.
  size_t Peak() const;

 private:
  struct State {
    std::string name;
    size_t max = 0;
    runtime::Duration idleFor{};
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    size_t threads = 0;
    size_t idle = 0;
    size_t peak = 0;
    bool stopping = false;
  };
  static void Run(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;
};

}  // namespace velkor::coordinator::observer
