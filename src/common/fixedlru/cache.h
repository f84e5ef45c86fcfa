// The contract of the fixed-capacity hashed LRU family (LRU, SyncedLRU,
// ShardedLRU): results, counters and callback types.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/exceptions/error.h"
#include "runtime/clock.h"

namespace velkor::common::fixedlru {

using runtime::Duration;
using runtime::WallTime;

template <class K>
using HashKeyCallback = std::function<uint32_t(const K&)>;
template <class K, class V>
using OnEvictCallback = std::function<void(const K&, const V&)>;
// True while the entry is still good.
template <class K, class V>
using HealthCheckCallback = std::function<bool(const K&, const V&)>;

// A non-owning reference to a callable; it never allocates. The callable
// must outlive the call it is passed to.
template <class Sig>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f)  // NOLINT: implicit like a function pointer
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* obj, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

struct Metrics {
  uint64_t Inserts = 0;
  uint64_t Collisions = 0;
  uint64_t Evictions = 0;
  uint64_t Removals = 0;
  uint64_t Hits = 0;
  uint64_t Misses = 0;

  bool operator==(const Metrics&) const = default;
  Metrics& operator+=(const Metrics& o) {
    Inserts += o.Inserts;
    Collisions += o.Collisions;
    Evictions += o.Evictions;
    Removals += o.Removals;
    Hits += o.Hits;
    Misses += o.Misses;
    return *this;
  }
};

template <class V>
struct Lookup {
  V value{};
  bool found = false;
};

// expiry: unset when absent; the Unix epoch for an entry without lifetime.
template <class V>
struct LookupWithLifetime {
  V value{};
  std::optional<WallTime> expiry;
  bool found = false;
};

template <class V>
struct RefreshOrAdd {
  V value{};
  bool existed = false;
  bool ok = false;
};

template <class K, class V>
struct Removed {
  K key{};
  V value{};
  bool removed = false;
};

template <class K, class V>
class Cache {
 public:
  // The constructor given to GetAndRefreshOrAdd: a value and whether to keep it.
  using Constructor = FunctionRef<std::pair<V, bool>()>;

  virtual ~Cache() = default;
  // True when an entry was evicted to make room.
  virtual bool Add(const K& key, const V& value) = 0;
  virtual bool AddWithLifetime(const K& key, const V& value, Duration lifetime) = 0;
  virtual bool Contains(const K& key) = 0;
  virtual Lookup<V> Get(const K& key) = 0;
  virtual Lookup<V> GetAndRefresh(const K& key) = 0;
  virtual RefreshOrAdd<V> GetAndRefreshOrAdd(const K& key, Constructor ctor) = 0;
  virtual LookupWithLifetime<V> GetWithLifetime(const K& key) = 0;
  virtual LookupWithLifetime<V> GetWithLifetimeNoExpire(const K& key) = 0;
  virtual std::vector<K> Keys() = 0;
  virtual int Len() = 0;
  virtual fixedlru::Metrics Metrics() = 0;
  virtual Lookup<V> Peek(const K& key) = 0;
  virtual LookupWithLifetime<V> PeekWithLifetime(const K& key) = 0;
  virtual void Purge() = 0;
  virtual void PurgeExpired() = 0;
  virtual bool Remove(const K& key) = 0;
  virtual Removed<K, V> RemoveOldest() = 0;
  virtual fixedlru::Metrics ResetMetrics() = 0;
  virtual void SetHealthCheck(HealthCheckCallback<K, V> fn) = 0;
  virtual void SetLifetime(Duration lifetime) = 0;
  virtual void SetOnEvict(OnEvictCallback<K, V> fn) = 0;
  virtual bool UpdateLifetime(const K& key, const V& value, Duration lifetime) = 0;
};

namespace detail {
// The statistics line of one cache, newline included.
std::string StatsLine(const Metrics& m);
void WriteStdout(const std::string& text);
// Constructor checks; empty when the arguments are good.
Error CheckSize(uint32_t capacity, uint32_t size, bool refuse_max);
Error ErrNoHash();
int64_t NowMillis(runtime::Clock& clock);
// Processors the process may run on.
uint32_t Processors();
}  // namespace detail

}  // namespace velkor::common::fixedlru
