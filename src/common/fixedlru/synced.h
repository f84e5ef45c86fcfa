// The hashed LRU shared between threads. Keys are hashed and the clock is
// read before any lock is taken.
//
// A hit changes no structure: it finds the entry, copies the value, sets the
// expiry in the entry's own link and notes the use (slot and a stamp from one
// atomic counter) in its stripe's log. So hits take one of kStripes locks,
// chosen by the key's hash, and run side by side, and none writes the
// recency ring, whose links and head every other core would then have to
// fetch back. Everything else (adds, removals, evictions, a stale entry met
// by a lookup, a full log, the settings) runs alone as the writer: it takes
// the writer lock, raises the writing flag, waits for the stripes held at
// that moment, and replays the logs into the ring in stamp order, so the
// ring ends up exactly as if each hit had moved its entry at once. A hit that
// sees the flag after taking its stripe lets go and takes the writer's path.
// The locks spin briefly before they sleep: the sections are short. The
// health check may run on several threads at once.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "common/fixedlru/lru.h"
#include "runtime/mutex.h"
#include "runtime/spin.h"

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
    All all(*this);
    return lru_.addWithLifetime(h, key, value, lru_.lifetime_);
  }
  bool AddWithLifetime(const K& key, const V& value, Duration lifetime) override {
    uint32_t h = lru_.hash_(key);
    All all(*this);
    return lru_.addWithLifetime(h, key, value, lifetime);
  }
  bool Contains(const K& key) override { return Peek(key).found; }

  Lookup<V> Get(const K& key) override {
    uint32_t h = lru_.hash_(key);
    int64_t t = lru_.now();
    if (auto r = Hit(h, key, true, t, [&](uint32_t p, Stripe& s) {
          Lookup<V> found{lru_.at(p).value, true};
          note(p, s);
          s.hits++;
          return found;
        }))
      return *r;
    All all(*this);
    return lru_.get(h, key);
  }
  Lookup<V> GetAndRefresh(const K& key) override {
    uint32_t h = lru_.hash_(key);
    int64_t t = lru_.now();
    if (auto r = Hit(h, key, false, t, [&](uint32_t p, Stripe& s) {
          Lookup<V> found{lru_.at(p).value, true};
          refresh(p, t, s);
          s.hits++;
          return found;
        }))
      return *r;
    All all(*this);
    return lru_.getAndRefresh(h, key);
  }
  RefreshOrAdd<V> GetAndRefreshOrAdd(const K& key, Constructor ctor) override {
    uint32_t h = lru_.hash_(key);
    int64_t t = lru_.now();
    if (auto r = Hit(h, key, false, t, [&](uint32_t p, Stripe& s) {
          // Copy first: copying a shared value is a locked instruction, which
          // would otherwise wait for the link's stores to reach the cache.
          RefreshOrAdd<V> found{lru_.at(p).value, true, true};
          refresh(p, t, s);
          s.hits++;
          return found;
        }, true))
      return *r;
    All all(*this);
    RefreshOrAdd<V> r = lru_.getAndRefreshOrAdd(h, key, ctor, t);
    if (!r.existed && r.ok) lru_.PurgeExpired();
    return r;
  }
  LookupWithLifetime<V> GetWithLifetime(const K& key) override { return WithLifetime(key, true); }
  LookupWithLifetime<V> GetWithLifetimeNoExpire(const K& key) override { return WithLifetime(key, false); }
  Lookup<V> Peek(const K& key) override {
    uint32_t h = lru_.hash_(key);
    int64_t t = lru_.now();
    if (auto r = Look(h, key, t, [&](uint32_t p) { return Lookup<V>{lru_.at(p).value, true}; })) return *r;
    All all(*this);
    return lru_.peek(h, key);
  }
  LookupWithLifetime<V> PeekWithLifetime(const K& key) override {
    uint32_t h = lru_.hash_(key);
    int64_t t = lru_.now();
    if (auto r = Look(h, key, t, [&](uint32_t p) {
          return LookupWithLifetime<V>{lru_.at(p).value, lru_.expiryTime(lru_.ln(p).expire), true};
        }))
      return *r;
    All all(*this);
    return lru_.peekWithLifetime(h, key);
  }
  bool Remove(const K& key) override {
    uint32_t h = lru_.hash_(key);
    All all(*this);
    return lru_.remove(h, key);
  }
  bool UpdateLifetime(const K& key, const V& value, Duration lifetime) override {
    uint32_t h = lru_.hash_(key);
    All all(*this);
    return lru_.updateLifetime(h, key, value, lifetime);
  }

  std::vector<K> Keys() override {
    All all(*this);
    return lru_.Keys();
  }
  int Len() override {
    All all(*this);
    return lru_.Len();
  }
  fixedlru::Metrics Metrics() override {
    All all(*this);
    return sum();
  }
  fixedlru::Metrics ResetMetrics() override {
    All all(*this);
    fixedlru::Metrics m = sum();
    lru_.metrics_ = {};
    zeroStripes();
    return m;
  }
  void Purge() override {
    All all(*this);
    lru_.Purge();
    zeroStripes();
  }
  void PurgeExpired() override {
    All all(*this);
    lru_.PurgeExpired();
  }
  Removed<K, V> RemoveOldest() override {
    All all(*this);
    return lru_.RemoveOldest();
  }
  void SetHealthCheck(HealthCheckCallback<K, V> fn) override {
    All all(*this);
    lru_.SetHealthCheck(std::move(fn));
  }
  void SetLifetime(Duration lifetime) override {
    All all(*this);
    lru_.SetLifetime(lifetime);
  }
  void SetOnEvict(OnEvictCallback<K, V> fn) override {
    All all(*this);
    lru_.SetOnEvict(std::move(fn));
  }
  void PrintStats() {
    std::string line;
    {
      All all(*this);
      line = detail::StatsLine(sum());
    }
    detail::WriteStdout(line);
  }

 private:
  static constexpr uint32_t kStripes = 16;
  static constexpr uint32_t kLog = 128;
  static constexpr int kWaitSpins = 256;

  struct Use {
    uint64_t stamp;
    uint32_t slot;
  };
  // A lock, what was counted under it and its log of uses; the lock's line
  // apart from the log's.
  struct alignas(64) Stripe {
    runtime::SpinMutex mu;
    uint32_t logged = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    alignas(64) std::array<Use, kLog> log;
  };
  using Stripes = std::array<Stripe, kStripes>;
  struct Shared {
    Stripes stripes;
    // Written by writers only; every hit reads the flag.
    alignas(64) runtime::SpinMutex writer;
    std::atomic<bool> writing{false};
    alignas(64) std::atomic<uint64_t> tick{0};
    // The writer's: the first stamp not replayed, and room to order a replay.
    alignas(64) uint64_t replayed = 0;
    uint32_t epoch = 0;
    std::array<uint32_t, kStripes * kLog> order;
    std::unique_ptr<uint32_t[]> seen;  // per slot, the last replay that moved it
  };

  // The cache to oneself, with the logs replayed.
  class All {
   public:
    explicit All(SyncedLRU& c) : sh_(*c.shared_) {
      sh_.writer.lock();
      sh_.writing.store(true, std::memory_order_seq_cst);
      // A hit that takes its stripe after this sees the flag and touches
      // nothing; one that took it before is waited for.
      for (Stripe& s : sh_.stripes) {
        if (!s.mu.Held()) continue;
        s.mu.lock();
        s.mu.unlock();
      }
      c.replay();
    }
    ~All() {
      sh_.writing.store(false, std::memory_order_release);
      sh_.writer.unlock();
    }
    All(const All&) = delete;
    All& operator=(const All&) = delete;

   private:
    Shared& sh_;
  };

  explicit SyncedLRU(LRU<K, V> lru) : shared_(std::make_unique<Shared>()), lru_(std::move(lru)) {
    shared_->seen = std::make_unique<uint32_t[]>(lru_.size_);
  }

  Stripe& stripeOf(uint32_t h) { return shared_->stripes[h >> 28]; }

  // Runs step under the key's stripe while no writer is at work; a hit that
  // meets one waits for it and tries once more. Unset: the caller's path
  // as the writer.
  template <class Step>
  auto UnderStripe(uint32_t h, Step&& step) -> decltype(step(std::declval<Stripe&>())) {
    Stripe& s = stripeOf(h);
    for (int attempt = 0; attempt < 2; attempt++) {
      {
        std::lock_guard lock(s.mu);
        if (!shared_->writing.load(std::memory_order_seq_cst)) return step(s);
      }
      for (int i = 0; i < kWaitSpins && shared_->writing.load(std::memory_order_acquire); i++) runtime::CpuRelax();
      if (shared_->writing.load(std::memory_order_acquire)) {
        shared_->writer.lock();
        shared_->writer.unlock();
      }
    }
    return std::nullopt;
  }

  // The hit path: found(slot, stripe) when the entry is there and good. An
  // absent key is a miss answered here unless the caller adds (add_absent);
  // a stale entry (which has to go) and a full log are the writer's.
  template <class F>
  auto Hit(uint32_t h, const K& key, bool expiry_test, int64_t t, F&& found, bool add_absent = false)
      -> std::optional<decltype(found(0u, std::declval<Stripe&>()))> {
    using R = decltype(found(0u, std::declval<Stripe&>()));
    return UnderStripe(h, [&](Stripe& s) -> std::optional<R> {
      uint32_t p = lru_.findLive(h, key, expiry_test, t);
      if (p == LRU<K, V>::kStale) return std::nullopt;
      if (p == LRU<K, V>::kEmpty) {
        if (add_absent) return std::nullopt;
        s.misses++;
        return R{};
      }
      if (s.logged == kLog) return std::nullopt;
      return found(p, s);
    });
  }

  // A look that changes nothing at all; an absent key is answered here too.
  template <class F>
  auto Look(uint32_t h, const K& key, int64_t t, F&& found) -> std::optional<decltype(found(0u))> {
    using R = decltype(found(0u));
    return UnderStripe(h, [&](Stripe&) -> std::optional<R> {
      uint32_t p = lru_.findLive(h, key, true, t);
      if (p == LRU<K, V>::kStale) return std::nullopt;
      if (p == LRU<K, V>::kEmpty) return R{};
      return found(p);
    });
  }

  LookupWithLifetime<V> WithLifetime(const K& key, bool expiry_test) {
    uint32_t h = lru_.hash_(key);
    int64_t t = lru_.now();
    if (auto r = Hit(h, key, expiry_test, t, [&](uint32_t p, Stripe& s) {
          LookupWithLifetime<V> found{lru_.at(p).value, lru_.expiryTime(lru_.ln(p).expire), true};
          note(p, s);
          s.hits++;
          return found;
        }))
      return *r;
    All all(*this);
    return lru_.lookupWithLifetime(h, key, expiry_test);
  }

  // A refreshing hit: a logged use and a new expiry from the instant t.
  void refresh(uint32_t p, int64_t t, Stripe& s) {
    note(p, s);
    // Unchanged within a millisecond: skip the store, others read this line.
    int64_t e = lru_.expiryAt(t, lru_.lifetime_);
    if (lru_.ln(p).expire != e) lru_.ln(p).expire = e;
  }

  // Logs a use of slot p; the caller holds s and checked the log has room.
  void note(uint32_t p, Stripe& s) {
    s.log[s.logged++] = Use{shared_->tick.fetch_add(1, std::memory_order_relaxed), p};
  }

  // Moves the logged entries to the ring's head in stamp order; the writer
  // holds the cache. Only a slot's last use moves it. Slots are still valid:
  // nothing moves entries while a log holds any. Every stamp since the last
  // replay is in some log (only note draws them), so each one's place in
  // the order is its distance from the first.
  void replay() {
    Shared& sh = *shared_;
    uint64_t base = sh.replayed;
    auto n = static_cast<uint32_t>(sh.tick.load(std::memory_order_relaxed) - base);
    if (n == 0) return;
    for (Stripe& st : sh.stripes) {
      for (uint32_t i = 0; i < st.logged; i++) sh.order[st.log[i].stamp - base] = st.log[i].slot;
      st.logged = 0;
    }
    sh.replayed = base + n;
    if (++sh.epoch == 0) {
      std::fill_n(sh.seen.get(), lru_.size_, 0u);
      sh.epoch = 1;
    }
    // Newest first, keeping each slot's last use, packed at the top.
    uint32_t w = n;
    for (uint32_t i = n; i-- > 0;) {
      uint32_t p = sh.order[i];
      if (sh.seen[p] == sh.epoch) continue;
      sh.seen[p] = sh.epoch;
      sh.order[--w] = p;
    }
    for (uint32_t i = w; i < n; i++) lru_.makeNewest(sh.order[i]);
  }

  fixedlru::Metrics sum() const {
    fixedlru::Metrics m = lru_.metrics_;
    for (const Stripe& s : shared_->stripes) {
      m.Hits += s.hits;
      m.Misses += s.misses;
    }
    return m;
  }
  void zeroStripes() {
    for (Stripe& s : shared_->stripes) s.hits = s.misses = 0;
  }

  std::unique_ptr<Shared> shared_;
  // Written only under every stripe; hits read it.
  alignas(64) LRU<K, V> lru_;
};

}  // namespace velkor::common::fixedlru
