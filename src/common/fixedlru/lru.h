// A fixed-capacity hashed LRU that allocates nothing after construction.
//
// Storage: `size` bucket heads, `size` element slots and `size` links,
// allocated once (or lent by a sharded cache). Entries occupy slots 0..len-1
// without gaps; a removal moves the last entry into the hole. Each entry sits
// in one bucket ring (nextBucket/prevBucket, in the element) and in the
// recency ring (next/prev, 32-bit slot indices, in the slot's link): head is
// the newest entry and head.next the oldest. Every hit rewrites the recency
// ring and the expiry, so those live apart from the keys and values: the
// writes then dirty a few small links, not the entries the next lookups
// compare, which matters when threads take turns on a synced cache.
// Expiry instants are wall-clock Unix milliseconds, 0 meaning none; expiry is
// lazy. Not safe for concurrent use: SyncedLRU and ShardedLRU add the locks.
#pragma once

#include <memory>

#include "common/fixedlru/cache.h"

namespace velkor::common::fixedlru {

template <class K, class V>
class SyncedLRU;
template <class K, class V>
class ShardedLRU;

template <class K, class V>
class LRU final : public Cache<K, V> {
 public:
  using typename Cache<K, V>::Constructor;

  // capacity: most entries; size: buckets and slots, at least capacity.
  static Result<LRU> NewWithSize(uint32_t capacity, uint32_t size, HashKeyCallback<K> hash,
                                 runtime::Clock& clock = runtime::SystemClock()) {
    if (Error err = detail::CheckSize(capacity, size, true)) return err;
    if (!hash) return detail::ErrNoHash();
    LRU lru;
    lru.own_buckets_ = std::make_unique<uint32_t[]>(size);
    lru.own_elements_ = std::make_unique<Element[]>(size);
    lru.own_links_ = std::make_unique<Link[]>(size);
    lru.Init(capacity, size, std::move(hash), lru.own_buckets_.get(), lru.own_elements_.get(), lru.own_links_.get(),
             clock);
    return lru;
  }

  LRU(LRU&&) noexcept = default;
  LRU& operator=(LRU&&) noexcept = default;

  bool Add(const K& key, const V& value) override { return addWithLifetime(hash_(key), key, value, lifetime_); }
  bool AddWithLifetime(const K& key, const V& value, Duration lifetime) override {
    return addWithLifetime(hash_(key), key, value, lifetime);
  }
  bool Contains(const K& key) override { return peek(hash_(key), key).found; }
  Lookup<V> Get(const K& key) override { return get(hash_(key), key); }
  Lookup<V> GetAndRefresh(const K& key) override { return getAndRefresh(hash_(key), key); }
  RefreshOrAdd<V> GetAndRefreshOrAdd(const K& key, Constructor ctor) override {
    RefreshOrAdd<V> r = getAndRefreshOrAdd(hash_(key), key, ctor);
    if (!r.existed && r.ok) PurgeExpired();
    return r;
  }
  LookupWithLifetime<V> GetWithLifetime(const K& key) override { return getWithLifetime(hash_(key), key); }
  LookupWithLifetime<V> GetWithLifetimeNoExpire(const K& key) override {
    return getWithLifetimeNoExpire(hash_(key), key);
  }
  Lookup<V> Peek(const K& key) override { return peek(hash_(key), key); }
  LookupWithLifetime<V> PeekWithLifetime(const K& key) override { return peekWithLifetime(hash_(key), key); }
  bool Remove(const K& key) override { return remove(hash_(key), key); }
  bool UpdateLifetime(const K& key, const V& value, Duration lifetime) override {
    return updateLifetime(hash_(key), key, value, lifetime);
  }

  std::vector<K> Keys() override {
    std::vector<K> keys;
    keys.reserve(len_);
    appendKeys(keys);
    return keys;
  }
  int Len() override { return static_cast<int>(len_); }
  fixedlru::Metrics Metrics() override { return metrics_; }
  fixedlru::Metrics ResetMetrics() override {
    fixedlru::Metrics m = metrics_;
    metrics_ = {};
    return m;
  }

  // Removes every entry through RemoveOldest (the eviction callback hears of
  // each, oldest first), then zeroes the counters.
  void Purge() override {
    for (uint32_t n = len_; n > 0; n--) (void)RemoveOldest();
    metrics_ = {};
  }

  // Removes every expired entry, oldest first, in one pass along the ring.
  void PurgeExpired() override {
    if (len_ == 0) return;
    int64_t t = now();
    uint32_t p = ln(head_).next;
    for (uint32_t remaining = len_; remaining > 0 && len_ > 0; remaining--) {
      uint32_t next = ln(p).next;
      if (expired(p, t)) {
        uint32_t last = len_ - 1;  // this slot moves into p
        removeAt(p);
        if (next == last) next = p;
      }
      p = next;
    }
  }

  Removed<K, V> RemoveOldest() override {
    if (len_ == 0) return {empty_key_, empty_value_, false};
    uint32_t p = ln(head_).next;
    Removed<K, V> r{at(p).key, at(p).value, true};
    removeAt(p);
    return r;
  }

  void SetHealthCheck(HealthCheckCallback<K, V> fn) override { health_check_ = std::move(fn); }
  void SetLifetime(Duration lifetime) override { lifetime_ = lifetime; }
  void SetOnEvict(OnEvictCallback<K, V> fn) override { on_evict_ = std::move(fn); }

  void PrintStats() { detail::WriteStdout(detail::StatsLine(metrics_)); }

 private:
  friend class SyncedLRU<K, V>;
  friend class ShardedLRU<K, V>;

  static constexpr uint32_t kEmpty = 0xFFFFFFFF;

  struct Element {
    K key{};
    V value{};
    uint32_t nextBucket = 0;
    uint32_t prevBucket = 0;
    uint32_t bucketPos = 0;
  };
  struct Link {
    uint32_t next = 0;  // toward newer entries; the newest's next is the oldest
    uint32_t prev = 0;  // toward older entries
    int64_t expire = 0;
  };

  LRU() = default;

  void Init(uint32_t capacity, uint32_t size, HashKeyCallback<K> hash, uint32_t* buckets, Element* elements, Link* links,
            runtime::Clock& clock) {
    buckets_ = buckets;
    elements_ = elements;
    links_ = links;
    cap_ = capacity;
    size_ = size;
    hash_ = std::move(hash);
    clock_ = &clock;
    mask_ = (size & (size - 1)) == 0 ? size - 1 : 0;
    for (uint32_t i = 0; i < size; i++) buckets_[i] = kEmpty;
  }

  Element& at(uint32_t p) { return elements_[p]; }
  Link& ln(uint32_t p) { return links_[p]; }
  int64_t now() { return detail::NowMillis(*clock_); }
  int64_t expiryOf(Duration d) { return d.count() == 0 ? 0 : now() + d.count() / 1000000; }
  // The same from an instant read before the caller took its lock.
  static int64_t expiryAt(int64_t t, Duration d) { return d.count() == 0 ? 0 : t + d.count() / 1000000; }
  bool expired(uint32_t p, int64_t t) { return ln(p).expire != 0 && t >= ln(p).expire; }
  bool expired(uint32_t p) { return ln(p).expire != 0 && now() >= ln(p).expire; }
  static std::optional<WallTime> expiryTime(int64_t expire) {
    return WallTime(std::chrono::milliseconds(expire));
  }
  uint32_t bucketOf(uint32_t h) const {
    return mask_ != 0 ? (h & mask_) : static_cast<uint32_t>((uint64_t{h} * size_) >> 32);
  }

  // The slot holding key, or kEmpty.
  uint32_t chainFind(uint32_t h, const K& key) {
    uint32_t s = buckets_[bucketOf(h)];
    if (s == kEmpty) return kEmpty;
    uint32_t p = s;
    do {
      if (at(p).key == key) return p;
      p = at(p).nextBucket;
    } while (p != s);
    return kEmpty;
  }

  // The lookup of a hit that changes no structure: the slot, kEmpty when
  // absent, kStale when the entry is expired (when asked) or unhealthy and
  // has to go, which the caller leaves to findKey. t: now().
  static constexpr uint32_t kStale = 0xFFFFFFFE;
  uint32_t findLive(uint32_t h, const K& key, bool expiry_test, int64_t t) {
    uint32_t p = chainFind(h, key);
    if (p == kEmpty) return kEmpty;
    if ((expiry_test && expired(p, t)) || (health_check_ && !health_check_(at(p).key, at(p).value))) return kStale;
    return p;
  }

  // chainFind that drops an expired (when asked) or unhealthy entry it meets.
  uint32_t findKey(uint32_t h, const K& key, bool expiry_test = true) {
    uint32_t p = chainFind(h, key);
    if (p == kEmpty) return kEmpty;
    if ((expiry_test && expired(p)) || (health_check_ && !health_check_(at(p).key, at(p).value))) {
      removeAt(p);
      return kEmpty;
    }
    return p;
  }
  uint32_t findKeyNoExpire(uint32_t h, const K& key) { return findKey(h, key, false); }

  void makeNewest(uint32_t p) {
    if (p == head_) return;
    Link& e = ln(p);
    ln(e.prev).next = e.next;
    ln(e.next).prev = e.prev;
    linkAfterHead(p);
  }

  void linkAfterHead(uint32_t p) {
    Link& e = ln(p);
    e.prev = head_;
    e.next = ln(head_).next;
    ln(e.next).prev = p;
    ln(head_).next = p;
    head_ = p;
  }

  void insert(uint32_t p, const K& key, const V& value, Duration lifetime) {
    Element& e = at(p);
    e.key = key;
    e.value = value;
    Link& l = ln(p);
    l.expire = expiryOf(lifetime);
    if (len_ == 0) {
      l.next = l.prev = p;
      head_ = p;
    } else if (p != head_) {
      linkAfterHead(p);
    }
    len_++;
    metrics_.Inserts++;
  }

  // Detaches slot p from both rings without compacting the slots.
  void evict(uint32_t p) {
    Element& e = at(p);
    Link& l = ln(p);
    if (p == head_) head_ = l.prev;
    ln(l.prev).next = l.next;
    ln(l.next).prev = l.prev;
    if (e.nextBucket == p && e.prevBucket == p) {
      buckets_[e.bucketPos] = kEmpty;
    } else {
      at(e.prevBucket).nextBucket = e.nextBucket;
      at(e.nextBucket).prevBucket = e.prevBucket;
      buckets_[e.bucketPos] = e.nextBucket;
    }
    len_--;
    if (on_evict_) on_evict_(e.key, e.value);
  }

  void removeAt(uint32_t p) {
    evict(p);
    uint32_t last = len_;
    move(p, last);
    metrics_.Removals++;
    at(last).key = empty_key_;
    at(last).value = empty_value_;
  }

  // Moves the entry in slot from into the free slot to.
  void move(uint32_t to, uint32_t from) {
    if (to == from) return;
    if (head_ == from) head_ = to;
    Element& f = at(from);
    // Read all four neighbours before writing: a ring of one then links to itself.
    uint32_t prev = ln(from).prev, next = ln(from).next, prev_bucket = f.prevBucket, next_bucket = f.nextBucket;
    ln(prev).next = to;
    ln(next).prev = to;
    at(prev_bucket).nextBucket = to;
    at(next_bucket).prevBucket = to;
    at(to) = std::move(f);
    ln(to) = ln(from);
    if (buckets_[at(to).bucketPos] == from) buckets_[at(to).bucketPos] = to;
  }

  // Returns whether an entry was evicted to make room.
  bool addWithLifetime(uint32_t h, const K& key, const V& value, Duration lifetime) {
    uint32_t b = bucketOf(h);
    uint32_t s = buckets_[b];
    if (s == kEmpty) {
      bool evicted = len_ == cap_;
      uint32_t p = len_;
      if (evicted) {
        p = ln(head_).next;
        evict(p);
        metrics_.Evictions++;
      }
      buckets_[b] = p;
      at(p).bucketPos = b;
      at(p).nextBucket = at(p).prevBucket = p;
      insert(p, key, value, lifetime);
      return evicted;
    }
    uint32_t q = s;
    do {
      if (at(q).key == key) {
        at(q).value = value;
        ln(q).expire = expiryOf(lifetime);
        makeNewest(q);
        metrics_.Inserts++;
        return false;
      }
      q = at(q).nextBucket;
    } while (q != s);

    bool evicted = len_ == cap_;
    uint32_t p = len_;
    if (evicted) {
      p = ln(head_).next;
      evict(p);
      metrics_.Evictions++;
      s = buckets_[b];  // the eviction may have emptied or moved this bucket
      if (s == kEmpty) s = p;
    }
    Element& e = at(p);
    if (s == p) {
      e.nextBucket = e.prevBucket = p;
    } else {
      e.nextBucket = s;
      e.prevBucket = at(s).prevBucket;
      at(e.prevBucket).nextBucket = p;
      at(s).prevBucket = p;
    }
    buckets_[b] = p;
    e.bucketPos = b;
    insert(p, key, value, lifetime);
    if (e.prevBucket != p) metrics_.Collisions++;
    return evicted;
  }

  Lookup<V> get(uint32_t h, const K& key) {
    uint32_t p = findKey(h, key);
    if (p == kEmpty) {
      metrics_.Misses++;
      return {};
    }
    makeNewest(p);
    metrics_.Hits++;
    return {at(p).value, true};
  }

  Lookup<V> getAndRefresh(uint32_t h, const K& key) {
    uint32_t p = findKeyNoExpire(h, key);
    if (p == kEmpty) {
      metrics_.Misses++;
      return {};
    }
    makeNewest(p);
    metrics_.Hits++;
    ln(p).expire = expiryOf(lifetime_);
    return {at(p).value, true};
  }

  // t: now() read by the caller, so a locked caller reads the clock outside
  // its lock; unset reads it here.
  RefreshOrAdd<V> getAndRefreshOrAdd(uint32_t h, const K& key, Constructor ctor, std::optional<int64_t> t = {}) {
    uint32_t p = findKeyNoExpire(h, key);
    if (p != kEmpty) {
      // Copy first: copying a shared value is a locked instruction, which
      // would otherwise wait for the ring's stores below to reach the cache.
      RefreshOrAdd<V> r{at(p).value, true, true};
      makeNewest(p);
      metrics_.Hits++;
      ln(p).expire = t ? expiryAt(*t, lifetime_) : expiryOf(lifetime_);
      return r;
    }
    metrics_.Misses++;
    auto [value, keep] = ctor();
    if (!keep) return {std::move(value), false, false};
    addWithLifetime(h, key, value, lifetime_);
    return {std::move(value), false, true};
  }

  LookupWithLifetime<V> lookupWithLifetime(uint32_t h, const K& key, bool expiry_test) {
    uint32_t p = findKey(h, key, expiry_test);
    if (p == kEmpty) {
      metrics_.Misses++;
      return {};
    }
    makeNewest(p);
    metrics_.Hits++;
    return {at(p).value, expiryTime(ln(p).expire), true};
  }
  LookupWithLifetime<V> getWithLifetime(uint32_t h, const K& key) { return lookupWithLifetime(h, key, true); }
  LookupWithLifetime<V> getWithLifetimeNoExpire(uint32_t h, const K& key) {
    return lookupWithLifetime(h, key, false);
  }

  Lookup<V> peek(uint32_t h, const K& key) {
    uint32_t p = findKey(h, key);
    if (p == kEmpty) return {};
    return {at(p).value, true};
  }
  LookupWithLifetime<V> peekWithLifetime(uint32_t h, const K& key) {
    uint32_t p = findKey(h, key);
    if (p == kEmpty) return {};
    return {at(p).value, expiryTime(ln(p).expire), true};
  }

  // An expired entry is still removed (and reported); an unhealthy one is
  // dropped by the lookup and reported as absent.
  bool remove(uint32_t h, const K& key) {
    uint32_t p = findKeyNoExpire(h, key);
    if (p == kEmpty) return false;
    removeAt(p);
    return true;
  }

  bool updateLifetime(uint32_t h, const K& key, const V& value, Duration lifetime) {
    uint32_t p = chainFind(h, key);
    if (p == kEmpty) return false;
    if constexpr (std::equality_comparable<V>) {
      if (!(at(p).value == value)) return false;
    } else {
      Panic("UpdateLifetime needs a comparable value type");
    }
    ln(p).expire = expiryOf(lifetime);
    makeNewest(p);
    metrics_.Inserts++;
    return true;
  }

  void appendKeys(std::vector<K>& out) {
    PurgeExpired();
    if (len_ == 0) return;
    uint32_t oldest = ln(head_).next;
    uint32_t p = oldest;
    do {
      out.push_back(at(p).key);
      p = ln(p).next;
    } while (p != oldest);
  }

  // Written by every hit: kept together on the object's first cache line.
  fixedlru::Metrics metrics_;
  uint32_t head_ = 0;
  uint32_t len_ = 0;
  uint32_t cap_ = 0;
  uint32_t size_ = 0;
  // Read by every lookup, rarely written.
  uint32_t* buckets_ = nullptr;
  Element* elements_ = nullptr;
  Link* links_ = nullptr;
  uint32_t mask_ = 0;
  Duration lifetime_{0};
  runtime::Clock* clock_ = nullptr;
  HealthCheckCallback<K, V> health_check_;
  OnEvictCallback<K, V> on_evict_;
  HashKeyCallback<K> hash_;
  std::unique_ptr<uint32_t[]> own_buckets_;
  std::unique_ptr<Element[]> own_elements_;
  std::unique_ptr<Link[]> own_links_;
  K empty_key_{};
  V empty_value_{};
};

}  // namespace velkor::common::fixedlru
