// A thread-safe key-value cache with a recency order, per-entry lifetimes in
// whole wall-clock seconds and an optional entry limit. Expired and surplus
// entries are removed lazily, by the operations themselves; no timer runs.
//
// mu_ guards everything and is held for the whole of every operation; the
// eviction callback, the Range function and the LoadOrStore constructor run
// under it and must not call back into the cache. The list runs from the
// least recently stored or read entry (front) to the most recent (back).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/keyhash/keyhash.h"
#include "common/x/list/list.h"
#include "runtime/clock.h"

namespace velkor::common::cache {

using runtime::WallTime;

template <class K, class V>
using EvictCallback = std::function<void(const K&, const V&)>;

template <class K, class V>
struct LruSettings {
  int64_t max_age = 0;   // seconds; 0 or less: nothing expires
  int64_t max_size = 0;  // entries; 0 or less: no limit
  bool update_age_on_get = false;
  bool stale_return = false;  // no option sets it
  EvictCallback<K, V> on_evict;
  runtime::Clock* clock = &runtime::SystemClock();
};

// Options, applied in order at construction (a later one wins).
inline auto WithAge(int64_t seconds) {
  return [seconds](auto& s) { s.max_age = seconds; };
}
inline auto WithSize(int64_t entries) {
  return [entries](auto& s) { s.max_size = entries; };
}
inline auto WithUpdateAgeOnGet() {
  return [](auto& s) { s.update_age_on_get = true; };
}
template <class F>
auto WithEvict(F fn) {
  return [fn = std::move(fn)](auto& s) { s.on_evict = fn; };
}
inline auto WithClock(runtime::Clock& clock) {
  return [&clock](auto& s) { s.clock = &clock; };
}

template <class V>
struct Loaded {
  V value{};
  bool found = false;
};

// expires: unset when absent; the Unix epoch for an entry stored without age.
template <class V>
struct LoadedWithExpire {
  V value{};
  std::optional<WallTime> expires;
  bool found = false;
};

template <class V>
struct LoadedOrStored {
  V value{};
  bool loaded = false;
};

template <class K, class V>
class LruCache {
 public:
  template <class... Options>
  explicit LruCache(Options&&... options) {
    (options(settings_), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  Loaded<V> Load(const K& key) {
    std::lock_guard lock(mu_);
    Entry* e = get(key);
    if (e == nullptr) return {};
    return {e->value, true};
  }

  LoadedWithExpire<V> LoadWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    Entry* e = get(key);
    if (e == nullptr) return {};
    return {e->value, WallTime(std::chrono::seconds(e->expires)), true};
  }

  // Neither moves nor renews a live entry.
  Loaded<V> Peek(const K& key) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return {};
    Element* el = it->second;
    if (!settings_.stale_return && expired(*el->Value)) {
      deleteElement(el);
      maybeDeleteOldest();
      return {};
    }
    return {el->Value->value, true};
  }

  // Also true for an expired entry that is still held.
  bool Exist(const K& key) {
    std::lock_guard lock(mu_);
    return cache_.count(key) != 0;
  }

  void Store(const K& key, V value) {
    std::lock_guard lock(mu_);
    int64_t expires = settings_.max_age > 0 ? now() + settings_.max_age : 0;
    store(key, std::move(value), expires);
    maybeDeleteOldest();
  }

  // The instant is kept in whole seconds. In a cache with an age limit an
  // instant in the past makes the entry expired at once.
  void StoreWithExpire(const K& key, V value, WallTime expires) {
    std::lock_guard lock(mu_);
    store(key, std::move(value), std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count());
    maybeDeleteOldest();
  }

  template <class F>
  LoadedOrStored<V> LoadOrStore(const K& key, F&& constructor) {
    std::lock_guard lock(mu_);
    return loadOrStore(key, settings_.max_age, constructor);
  }

  // age in seconds; 0 means the cache's own.
  template <class F>
  LoadedOrStored<V> LoadOrStoreWithAge(const K& key, int64_t age, F&& constructor) {
    std::lock_guard lock(mu_);
    return loadOrStore(key, age == 0 ? settings_.max_age : age, constructor);
  }

  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) deleteElement(it->second);
  }

  // Removes the expired entries now, not when the cache is next stored to.
  void DeleteExpired() {
    std::lock_guard lock(mu_);
    maybeDeleteOldest();
  }

  // Removes every entry, oldest first, through the eviction callback.
  void Clear() {
    std::lock_guard lock(mu_);
    while (Element* front = lru_.Front()) deleteElement(front);
  }

  // Visits every held entry, expired ones included, oldest first.
  template <class F>
  void Range(F&& fn) {
    std::lock_guard lock(mu_);
    for (Element* e = lru_.Front(); e != nullptr; e = e->Next()) fn(e->Value->key, e->Value->value);
  }

  // Replaces the destination's entries with this cache's, sharing the entry
  // records: a later change through one cache shows in the other. The
  // destination's former entries go without callbacks; its settings stay.
  void CloneTo(LruCache& dst) {
    if (&dst == this) return;
    std::lock_guard src_lock(mu_);
    std::lock_guard dst_lock(dst.mu_);
    dst.lru_.Init();
    dst.cache_.clear();
    for (Element* e = lru_.Front(); e != nullptr; e = e->Next()) {
      auto el = dst.lru_.PushBack(e->Value);
      dst.cache_[e->Value->key] = el.get();
    }
  }

 private:
  struct Entry {
    K key;
    V value;
    int64_t expires;  // whole seconds since the Unix epoch
  };
  using Element = x::list::Element<std::shared_ptr<Entry>>;

  int64_t now() {
    return std::chrono::floor<std::chrono::seconds>(settings_.clock->Wall().time_since_epoch()).count();
  }
  bool expiredAt(const Entry& e, int64_t t) const { return settings_.max_age > 0 && t >= e.expires; }
  bool expired(const Entry& e) { return expiredAt(e, now()); }
  // The clock is read at most once per lookup (a hit's check and renewal
  // share it): caches on the datagram path are looked up for every datagram.
  int64_t lookupTime() {
    return settings_.max_age > 0 && (!settings_.stale_return || settings_.update_age_on_get) ? now() : 0;
  }

  Entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Element* el = it->second;
    Entry* e = el->Value.get();
    const int64_t t = lookupTime();
    if (!settings_.stale_return && expiredAt(*e, t)) {
      deleteElement(el);
      maybeDeleteOldest();
      return nullptr;
    }
    lru_.MoveToBack(el);
    if (settings_.max_age > 0 && settings_.update_age_on_get) e->expires = t + settings_.max_age;
    return e;
  }

  void store(const K& key, V value, int64_t expires) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      Element* el = it->second;
      lru_.MoveToBack(el);
      el->Value->value = std::move(value);
      el->Value->expires = expires;
      return;
    }
    auto el = lru_.PushBack(std::make_shared<Entry>(Entry{key, std::move(value), expires}));
    cache_.emplace(key, el.get());
  }

  template <class F>
  LoadedOrStored<V> loadOrStore(const K& key, int64_t age, F& constructor) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      Element* el = it->second;
      Entry* e = el->Value.get();
      const int64_t t = settings_.max_age > 0 ? now() : 0;  // one read for the check and the renewal
      if (!expiredAt(*e, t)) {
        lru_.MoveToBack(el);
        if (settings_.max_age > 0 && settings_.update_age_on_get) e->expires = t + age;
        return {e->value, true};
      }
      deleteElement(el);
    }
    V value = constructor();
    store(key, value, now() + age);
    maybeDeleteOldest();
    return {std::move(value), false};
  }

  void deleteElement(Element* el) {
    std::shared_ptr<Entry> e = el->Value;  // the element may go with the unlink
    if (el->GetList() == &lru_) lru_.Remove(el);
    cache_.erase(e->key);
    if (settings_.on_evict) settings_.on_evict(e->key, e->value);
  }

  void maybeDeleteOldest() {
    if (!settings_.stale_return && settings_.max_age > 0) {
      int64_t t = now();
      while (Element* front = lru_.Front()) {
        if (t < front->Value->expires) break;
        deleteElement(front);
      }
    }
    if (settings_.max_size > 0 && lru_.Len() > settings_.max_size) deleteElement(lru_.Front());
  }

  LruSettings<K, V> settings_;
  std::mutex mu_;
  std::unordered_map<K, Element*, keyhash::StdHash<K>> cache_;
  x::list::List<std::shared_ptr<Entry>> lru_;
};

}  // namespace velkor::common::cache
