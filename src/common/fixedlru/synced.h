// The hashed LRU behind one lock. Keys are hashed before the lock is taken.
// Nearly every operation changes the recency ring or a counter, so the lock
// is exclusive: a reader/writer lock only adds cost when every caller writes.
#pragma once

#include <memory>
#include <mutex>

#include "common/fixedlru/lru.h"

namespace velkor::common::fixedlru {

template <class K, class V>
class SyncedLRU final : public Cache<K, V> {
 public:
  using typename Cache<K, V>::Constructor;

  static Result<SyncedLRU> NewSyncedWithSize(uint32_t capacity, uint32_t size, HashKeyCallback<K> hash,
                                             runtime::Clock& clock = runtime::SystemClock()) {
    auto lru = LRU<K, V>::NewWithSize(capacity, size, std::move(hash), clock);
    if (!lru.Ok()) return lru.Err();
    return SyncedLRU(std::move(lru).Value());
  }

  SyncedLRU(SyncedLRU&&) noexcept = default;
  SyncedLRU& operator=(SyncedLRU&&) noexcept = default;

  bool Add(const K& key, const V& value) override {
    uint32_t h = lru_.hash_(key);
    Lock lock(*mu_);
    return lru_.addWithLifetime(h, key, value, lru_.lifetime_);
  }
  bool AddWithLifetime(const K& key, const V& value, Duration lifetime) override {
    uint32_t h = lru_.hash_(key);
    Lock lock(*mu_);
    return lru_.addWithLifetime(h, key, value, lifetime);
  }
  bool Contains(const K& key) override {
    uint32_t h = lru_.hash_(key);
    Lock lock(*mu_);
    return lru_.peek(h, key).found;
  }
  Lookup<V> Get(const K& key) override {
    uint32_t h = lru_.hash_(key);
    Lock lock(*mu_);
    return lru_.get(h, key);
  }
  Lookup<V> GetAndRefresh(const K& key) override {
    uint32_t h = lru_.hash_(key);
    Lock lock(*mu_);
    return lru_.getAndRefresh(h, key);
  }
  RefreshOrAdd<V> GetAndRefreshOrAdd(const K& key, Constructor ctor) override {
    uint32_t h = lru_.hash_(key);
    int64_t t = lru_.now();  // the clock read stays out of the lock
    Lock lock(*mu_);
    RefreshOrAdd<V> r = lru_.getAndRefreshOrAdd(h, key, ctor, t);
    if (!r.existed && r.ok) lru_.PurgeExpired();
    return r;
  }
  LookupWithLifetime<V> GetWithLifetime(const K& key) override {
    uint32_t h = lru_.hash_(key);
    Lock lock(*mu_);
    return lru_.getWithLifetime(h, key);
  }
  LookupWithLifetime<V> GetWithLifetimeNoExpire(const K& key) override {
    uint32_t h = lru_.hash_(key);
    Lock lock(*mu_);
    return lru_.getWithLifetimeNoExpire(h, key);
  }
  Lookup<V> Peek(const K& key) override {
    uint32_t h = lru_.hash_(key);
    Lock lock(*mu_);
    return lru_.peek(h, key);
  }
  LookupWithLifetime<V> PeekWithLifetime(const K& key) override {
    uint32_t h = lru_.hash_(key);
    Lock lock(*mu_);
    return lru_.peekWithLifetime(h, key);
  }
  bool Remove(const K& key) override {
    uint32_t h = lru_.hash_(key);
    Lock lock(*mu_);
    return lru_.remove(h, key);
  }
  bool UpdateLifetime(const K& key, const V& value, Duration lifetime) override {
    uint32_t h = lru_.hash_(key);
    Lock lock(*mu_);
    return lru_.updateLifetime(h, key, value, lifetime);
  }

  std::vector<K> Keys() override {
    Lock lock(*mu_);
    return lru_.Keys();
  }
  int Len() override {
    Lock lock(*mu_);
    return lru_.Len();
  }
  fixedlru::Metrics Metrics() override {
    Lock lock(*mu_);
    return lru_.Metrics();
  }
  fixedlru::Metrics ResetMetrics() override {
    Lock lock(*mu_);
    return lru_.ResetMetrics();
  }
  void Purge() override {
    Lock lock(*mu_);
    lru_.Purge();
  }
  void PurgeExpired() override {
    Lock lock(*mu_);
    lru_.PurgeExpired();
  }
  Removed<K, V> RemoveOldest() override {
    Lock lock(*mu_);
    return lru_.RemoveOldest();
  }
  void SetHealthCheck(HealthCheckCallback<K, V> fn) override {
    Lock lock(*mu_);
    lru_.SetHealthCheck(std::move(fn));
  }
  void SetLifetime(Duration lifetime) override {
    Lock lock(*mu_);
    lru_.SetLifetime(lifetime);
  }
  void SetOnEvict(OnEvictCallback<K, V> fn) override {
    Lock lock(*mu_);
    lru_.SetOnEvict(std::move(fn));
  }
  void PrintStats() {
    std::string line;
    {
      Lock lock(*mu_);
      line = detail::StatsLine(lru_.metrics_);
    }
    detail::WriteStdout(line);
  }

 private:
  // The lock on a cache line of its own: every caller writes it.
  struct alignas(64) LockLine {
    std::mutex mu;
    void lock() { mu.lock(); }
    void unlock() { mu.unlock(); }
  };
  using Lock = std::lock_guard<LockLine>;
  explicit SyncedLRU(LRU<K, V> lru) : mu_(std::make_unique<LockLine>()), lru_(std::move(lru)) {}

  std::unique_ptr<LockLine> mu_;
  // The cache's first line takes a write on every hit (counters, ring head):
  // it shares no line with what callers read before they lock.
  alignas(64) LRU<K, V> lru_;
};

}  // namespace velkor::common::fixedlru
