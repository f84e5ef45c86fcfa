// The hashed LRU split over a power-of-two number of shards, each behind its
// own lock (exclusive: nearly every operation writes the shard's ring or
// counters). A key's 32-bit hash picks the shard with bits 16 and up and the
// bucket inside the shard with the low bits. All storage is
// allocated at construction; shards own consecutive windows of one bucket
// array, one element array and one link array. No operation holds two shard
// locks at once, so whole-cache results are no snapshot of one instant.
#pragma once

#include <bit>
#include <memory>
#include <mutex>

#include "common/fixedlru/lru.h"

namespace velkor::common::fixedlru {

template <class K, class V>
class ShardedLRU final : public Cache<K, V> {
 public:
  using typename Cache<K, V>::Constructor;

  // 16 shards per processor, 1.25 buckets per entry.
  static Result<ShardedLRU> NewSharded(uint32_t capacity, HashKeyCallback<K> hash,
                                       runtime::Clock& clock = runtime::SystemClock()) {
    uint64_t size = static_cast<uint64_t>(static_cast<double>(capacity) * 1.25);
    if (size > 0xFFFFFFFF) size = 0xFFFFFFFF;
    return NewShardedWithSize(16 * detail::Processors(), capacity, static_cast<uint32_t>(size), std::move(hash),
                              clock);
  }

  static Result<ShardedLRU> NewShardedWithSize(uint32_t shards, uint32_t capacity, uint32_t size,
                                               HashKeyCallback<K> hash,
                                               runtime::Clock& clock = runtime::SystemClock()) {
    if (Error err = detail::CheckSize(capacity, size, false)) return err;
    uint32_t table = size >= (1u << 31) ? (1u << 31) : std::bit_ceil(size);
    uint32_t count;
    if (shards == 0) {
      count = 1;
    } else if (std::has_single_bit(shards)) {
      count = shards;
    } else {
      count = shards > (1u << 31) ? 0 : std::bit_ceil(shards);
    }
    while (count > table / 16) count /= 16;
    if (count == 0) count = 1;
    uint32_t per_size = std::max<uint32_t>(table / count, 1);
    // In 64 bits, and never above the shard's slots, so huge capacities
    // cannot wrap or overrun a shard.
    uint64_t per_cap = (uint64_t{capacity} + count - 1) / count;
    per_cap = std::clamp<uint64_t>(per_cap, 1, per_size);

    ShardedLRU s;
    size_t total = size_t{count} * per_size;
    s.buckets_ = std::make_unique<uint32_t[]>(total);
    s.elements_ = std::make_unique<typename LRU<K, V>::Element[]>(total);
    s.links_ = std::make_unique<typename LRU<K, V>::Link[]>(total);
    s.shards_ = std::make_unique<Shard[]>(count);
    for (uint32_t i = 0; i < count; i++) {
      size_t off = size_t{i} * per_size;
      s.shards_[i].lru.Init(static_cast<uint32_t>(per_cap), per_size, hash, s.buckets_.get() + off,
                            s.elements_.get() + off, s.links_.get() + off, clock);
    }
    s.hash_ = std::move(hash);
    s.count_ = count;
    s.mask_ = count - 1;
    return s;
  }

  ShardedLRU(ShardedLRU&&) noexcept = default;
  ShardedLRU& operator=(ShardedLRU&&) noexcept = default;

  uint32_t ShardCount() const { return count_; }
  uint32_t ShardCapacity() const { return shards_[0].lru.cap_; }
  uint32_t ShardSize() const { return shards_[0].lru.size_; }

  bool Add(const K& key, const V& value) override {
    return WithShard(key, [&](LRU<K, V>& l, uint32_t h) { return l.addWithLifetime(h, key, value, l.lifetime_); });
  }
  bool AddWithLifetime(const K& key, const V& value, Duration lifetime) override {
    return WithShard(key, [&](LRU<K, V>& l, uint32_t h) { return l.addWithLifetime(h, key, value, lifetime); });
  }
  bool Contains(const K& key) override {
    return WithShard(key, [&](LRU<K, V>& l, uint32_t h) { return l.peek(h, key).found; });
  }
  Lookup<V> Get(const K& key) override {
    return WithShard(key, [&](LRU<K, V>& l, uint32_t h) { return l.get(h, key); });
  }
  Lookup<V> GetAndRefresh(const K& key) override {
    return WithShard(key, [&](LRU<K, V>& l, uint32_t h) { return l.getAndRefresh(h, key); });
  }
  RefreshOrAdd<V> GetAndRefreshOrAdd(const K& key, Constructor ctor) override {
    RefreshOrAdd<V> r =
        WithShard(key, [&](LRU<K, V>& l, uint32_t h) { return l.getAndRefreshOrAdd(h, key, ctor); });
    if (!r.existed && r.ok) PurgeExpired();  // after the shard lock is released
    return r;
  }
  LookupWithLifetime<V> GetWithLifetime(const K& key) override {
    return WithShard(key, [&](LRU<K, V>& l, uint32_t h) { return l.getWithLifetime(h, key); });
  }
  LookupWithLifetime<V> GetWithLifetimeNoExpire(const K& key) override {
    return WithShard(key, [&](LRU<K, V>& l, uint32_t h) { return l.getWithLifetimeNoExpire(h, key); });
  }
  Lookup<V> Peek(const K& key) override {
    return WithShard(key, [&](LRU<K, V>& l, uint32_t h) { return l.peek(h, key); });
  }
  LookupWithLifetime<V> PeekWithLifetime(const K& key) override {
    return WithShard(key, [&](LRU<K, V>& l, uint32_t h) { return l.peekWithLifetime(h, key); });
  }
  bool Remove(const K& key) override {
    return WithShard(key, [&](LRU<K, V>& l, uint32_t h) { return l.remove(h, key); });
  }
  bool UpdateLifetime(const K& key, const V& value, Duration lifetime) override {
    return WithShard(key, [&](LRU<K, V>& l, uint32_t h) { return l.updateLifetime(h, key, value, lifetime); });
  }

  // Starts at the shard of the empty key and goes on through the others, so
  // an entry anywhere is found.
  Removed<K, V> RemoveOldest() override {
    uint32_t start = ShardOf(hash_(K{}));
    for (uint32_t i = 0; i < count_; i++) {
      Shard& s = shards_[(start + i) & mask_];
      Lock lock(s.mu);
      if (s.lru.len_ > 0) return s.lru.RemoveOldest();
    }
    return {};
  }

  int Len() override {
    int n = 0;
    for (uint32_t i = 0; i < count_; i++) {
      Lock lock(shards_[i].mu);
      n += static_cast<int>(shards_[i].lru.len_);
    }
    return n;
  }
  std::vector<K> Keys() override {
    std::vector<K> keys;
    keys.reserve(size_t{count_} * ShardCapacity());
    ForEach([&](LRU<K, V>& l) { l.appendKeys(keys); });
    return keys;
  }
  fixedlru::Metrics Metrics() override {
    fixedlru::Metrics sum;
    ForEach([&](LRU<K, V>& l) { sum += l.metrics_; });
    return sum;
  }
  fixedlru::Metrics ResetMetrics() override {
    fixedlru::Metrics sum;
    ForEach([&](LRU<K, V>& l) { sum += l.ResetMetrics(); });
    return sum;
  }
  void Purge() override {
    ForEach([](LRU<K, V>& l) { l.Purge(); });
  }
  void PurgeExpired() override {
    ForEach([](LRU<K, V>& l) { l.PurgeExpired(); });
  }
  void SetHealthCheck(HealthCheckCallback<K, V> fn) override {
    ForEach([&](LRU<K, V>& l) { l.SetHealthCheck(fn); });
  }
  void SetLifetime(Duration lifetime) override {
    ForEach([&](LRU<K, V>& l) { l.SetLifetime(lifetime); });
  }
  void SetOnEvict(OnEvictCallback<K, V> fn) override {
    ForEach([&](LRU<K, V>& l) { l.SetOnEvict(fn); });
  }
  void PrintStats() {
    for (uint32_t i = 0; i < count_; i++) {
      std::string line;
      {
        Lock lock(shards_[i].mu);
        line = detail::StatsLine(shards_[i].lru.metrics_);
      }
      detail::WriteStdout("Shard " + std::to_string(i) + ":\n" + line + "\n");
    }
  }

 private:
  using Lock = std::unique_lock<std::mutex>;

  // Lock and shard side by side, each on its own cache lines.
  struct alignas(64) Shard {
    std::mutex mu;
    LRU<K, V> lru;
  };

  ShardedLRU() = default;

  uint32_t ShardOf(uint32_t h) const { return (h >> 16) & mask_; }

  template <class F>
  auto WithShard(const K& key, F&& f) {
    uint32_t h = hash_(key);
    Shard& s = shards_[ShardOf(h)];
    Lock lock(s.mu);
    return f(s.lru, h);
  }

  template <class F>
  void ForEach(F&& f) {
    for (uint32_t i = 0; i < count_; i++) {
      Lock lock(shards_[i].mu);
      f(shards_[i].lru);
    }
  }

  std::unique_ptr<Shard[]> shards_;
  std::unique_ptr<uint32_t[]> buckets_;
  std::unique_ptr<typename LRU<K, V>::Element[]> elements_;
  std::unique_ptr<typename LRU<K, V>::Link[]> links_;
  HashKeyCallback<K> hash_;
  uint32_t count_ = 0;
  uint32_t mask_ = 0;
};

}  // namespace velkor::common::fixedlru
