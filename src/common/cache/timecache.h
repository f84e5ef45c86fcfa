// A thread-safe map whose entries live for one fixed span of monotonic time
// from their last store. Lookups never remove anything; a sweep task removes
// expired entries every half lifetime and ends when the cache is closed or
// destroyed. mu_ guards entries_: Load shares it, everything else and each
// sweep pass hold it exclusively.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "common/exceptions/error.h"
#include "common/keyhash/keyhash.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::common::cache {

template <class V>
struct Alive {
  V value{};
  bool alive = false;
};

template <class K, class V>
class TimeCache {
 public:
  // lifetime: at least 2 ns, so that the sweep period is positive.
  explicit TimeCache(runtime::Duration lifetime, runtime::Clock& clock = runtime::SystemClock())
      : duration_(Checked(lifetime)),
        clock_(clock),
        ticker_(runtime::Ticker::New(clock_, duration_ / 2)),
        sweeper_(runtime::Task::Spawn([this] { cleanup(); }, {.name = "timecache-sweep"})) {}
  TimeCache(const TimeCache&) = delete;
  TimeCache& operator=(const TimeCache&) = delete;
  ~TimeCache() { Close(); }

  // Restarts the key's lifetime and replaces its value.
  void Store(const K& key, V value) {
    std::unique_lock lock(mu_);
    entries_.insert_or_assign(key, Entry{std::move(value), clock_.Now() + duration_});
  }

  // The stored value, and whether it is still alive (alive at exactly its
  // end). Absent: the empty value and false.
  Alive<V> Load(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    return {it->second.value, clock_.Now() <= it->second.expires_at};
  }

  void Delete(const K& key) {
    std::unique_lock lock(mu_);
    entries_.erase(key);
  }

  void Clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
  }

  // Stops the sweep task. The cache stays usable; nothing sweeps it any more.
  void Close() {
    if (closing_.exchange(true)) return;
    closed_.Fire();
    if (sweeper_.Joinable()) sweeper_.Join();
    ticker_->Stop();
  }

  // For tests: blocks until at least n sweeps have finished.
  void WaitSweeps(uint64_t n) {
    std::unique_lock lock(sweeps_mu_);
    sweeps_cv_.wait(lock, [&] { return sweeps_ >= n; });
  }

 private:
  struct Entry {
    V value;
    runtime::MonoTime expires_at;
  };

  static runtime::Duration Checked(runtime::Duration lifetime) {
    if (lifetime < runtime::Duration(2)) Panic("time cache lifetime must be at least 2ns");
    return lifetime;
  }

  void cleanup() {
    for (;;) {
      std::optional<runtime::MonoTime> tick;
      runtime::RecvCase<runtime::MonoTime> on_tick(ticker_->C(), tick);
      runtime::SignalCase on_close(closed_);
      if (runtime::Select({&on_tick, &on_close}) != 0) return;
      {
        std::unique_lock lock(mu_);
        runtime::MonoTime t = clock_.Now();
        std::erase_if(entries_, [t](const auto& kv) { return kv.second.expires_at < t; });
      }
      std::lock_guard lock(sweeps_mu_);
      sweeps_++;
      sweeps_cv_.notify_all();
    }
  }

  mutable std::shared_mutex mu_;
  std::unordered_map<K, Entry, keyhash::StdHash<K>> entries_;
  const runtime::Duration duration_;
  runtime::Clock& clock_;

  runtime::Signal closed_;
  std::atomic<bool> closing_{false};
  std::mutex sweeps_mu_;
  std::condition_variable sweeps_cv_;
  uint64_t sweeps_ = 0;

  std::shared_ptr<runtime::Ticker> ticker_;
  runtime::Task sweeper_;  // last: it starts once everything above exists
};

}  // namespace velkor::common::cache
