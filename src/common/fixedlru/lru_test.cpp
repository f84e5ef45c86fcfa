/*
 * Tests the LRU in two ways: small cases with fixed expectations, and long random runs in which a
 * cache and a simple vector model receive the same operations and must agree after each step. The
 * random runs go through the Cache interface, so the plain, synced and one-shard forms share one
 * test body. A fake clock drives expiry, which makes lifetimes exact and needs no sleeping. The
 * last test checks that the synced form keeps the exact recency order over thousands of hits.
 */
#include "common/fixedlru/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "common/fixedlru/sharded.h"
#include "common/fixedlru/synced.h"
#include "common/keyhash/keyhash.h"

namespace velkor::common::fixedlru {
namespace {

using runtime::FakeClock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Makes buckets predictable: with 4 buckets, key 5 lands in bucket 5 & 3 = 1.
HashKeyCallback<int> Identity() {
  return [](const int& k) { return static_cast<uint32_t>(k); };
}

// Records evicted pairs in the order reported. The callback holds this, so the object must stay in
// place for as long as the cache may call it.
struct Evicted {
  std::vector<std::pair<int, int>> seen;
  OnEvictCallback<int, int> Callback() {
    return [this](const int& k, const int& v) { seen.emplace_back(k, v); };
  }
};

// EXPECT does not stop the helper, so bad arguments print the error and then panic in Value. The
// LRU keeps the clock's address, so the clock must outlive it.
LRU<int, int> MakeLRU(uint32_t cap, uint32_t size, runtime::Clock& clock, HashKeyCallback<int> h = Identity()) {
  auto r = LRU<int, int>::NewWithSize(cap, size, std::move(h), clock);
  EXPECT_TRUE(r.Ok()) << r.Err().String();
  return std::move(r).Value();
}

TEST(LRU, ConstructorErrors) {
  struct Case {
    uint32_t cap, size;
    bool with_hash;
    const char* want;
  };
  // The first row breaks all the rules at once (capacity 0, largest size, no hash) and so fixes
  // that capacity is tested first.
  const Case cases[] = {
      {0, 0xFFFFFFFF, false, "capacity must be positive"},
      {4, 0xFFFFFFFF, true, "size must not be 0XFFFFFFFF"},
      {8, 4, true, "size (4) is smaller than capacity (8)"},
      {4, 4, false, "hash function must be set"},
  };
  for (const auto& tc : cases) {
    auto r = LRU<int, int>::NewWithSize(tc.cap, tc.size, tc.with_hash ? Identity() : nullptr);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Text(), tc.want);
  }
  auto s = SyncedLRU<int, int>::NewSyncedWithSize(8, 4, Identity());
  ASSERT_FALSE(s.Ok());
  EXPECT_EQ(s.Err().Text(), "size (4) is smaller than capacity (8)");
}

// With size 1 the mask is 0, so the bucket comes from (h * 1) >> 32 = 0 for any hash. Key 2
// therefore meets key 1's bucket, which the eviction empties before slot 0 is reused.
TEST(LRU, CapacityOneAndSizeOne) {
  FakeClock clock;
  LRU<int, int> lru = MakeLRU(1, 1, clock);
  Evicted ev;
  lru.SetOnEvict(ev.Callback());
  EXPECT_FALSE(lru.Add(1, 10));
  EXPECT_FALSE(lru.Add(1, 11));  // same key: no eviction
  EXPECT_TRUE(lru.Add(2, 20));
  EXPECT_EQ(ev.seen, (std::vector<std::pair<int, int>>{{1, 11}}));
  EXPECT_EQ(lru.Len(), 1);
  EXPECT_EQ(lru.Metrics().Evictions, 1u);
  EXPECT_EQ(lru.Get(2).value, 20);
}

TEST(LRU, EvictsWhatRemoveOldestWouldReturn) {
  FakeClock clock;
  LRU<int, int> lru = MakeLRU(3, 4, clock);
  lru.Add(1, 1);
  lru.Add(2, 2);
  lru.Add(3, 3);
  EXPECT_TRUE(lru.Get(1).found);  // protects 1
  EXPECT_EQ(lru.Keys(), (std::vector<int>{2, 3, 1}));
  Evicted ev;
  lru.SetOnEvict(ev.Callback());
  EXPECT_TRUE(lru.Add(4, 4));
  EXPECT_EQ(ev.seen, (std::vector<std::pair<int, int>>{{2, 2}}));
  // After 2 is gone the order is 3, 1, 4. Had Peek moved 3 to the newest end, RemoveOldest would
  // return 1.
  EXPECT_TRUE(lru.Peek(3).found);  // Peek keeps the order
  auto oldest = lru.RemoveOldest();
  EXPECT_TRUE(oldest.removed);
  EXPECT_EQ(oldest.key, 3);

  // On an empty cache the result carries the default key and value, with removed false.
  LRU<int, int> empty = MakeLRU(2, 2, clock);
  auto none = empty.RemoveOldest();
  EXPECT_FALSE(none.removed);
  EXPECT_EQ(none.key, 0);
  EXPECT_EQ(none.value, 0);
}

TEST(LRU, Lifetimes) {
  FakeClock clock;
  LRU<int, int> lru = MakeLRU(4, 8, clock);
  Evicted ev;
  lru.SetOnEvict(ev.Callback());

  // Below one millisecond: expired at once for Get, revived by GetAndRefresh.
  lru.AddWithLifetime(1, 10, nanoseconds(500000));
  // 500000 ns / 1000000 truncates to 0 ms, so the expiry equals now and the test t >= expire
  // already holds. The lookup removes the entry, which calls the callback and counts a removal,
  // and Get then adds a miss.
  EXPECT_FALSE(lru.Get(1).found);
  EXPECT_EQ(ev.seen.size(), 1u);
  EXPECT_EQ(lru.Metrics().Removals, 1u);
  EXPECT_EQ(lru.Metrics().Misses, 1u);

  lru.AddWithLifetime(2, 20, nanoseconds(500000));
  // Entries already stored keep their expiry. The 5 s reach key 2 only because GetAndRefresh skips
  // the expiry test and stamps now + 5000 ms.
  lru.SetLifetime(seconds(5));
  auto r = lru.GetAndRefresh(2);
  EXPECT_TRUE(r.found);
  auto w = lru.PeekWithLifetime(2);
  int64_t now_ms = detail::NowMillis(clock);
  EXPECT_EQ(*w.expiry, runtime::WallTime(milliseconds(now_ms + 5000)));

  // No lifetime reports the epoch; an absent key reports no time.
  lru.AddWithLifetime(3, 30, nanoseconds(0));
  // The stored 0 turns into the epoch, while a missing key returns a default result whose expiry
  // is unset.
  EXPECT_EQ(*lru.GetWithLifetime(3).expiry, runtime::WallTime{});
  EXPECT_FALSE(lru.GetWithLifetime(99).expiry.has_value());

  // An expired entry is still returned by the no-expire read, as a hit.
  lru.AddWithLifetime(4, 40, milliseconds(10));
  clock.Advance(milliseconds(10));
  auto m0 = lru.Metrics();
  auto ne = lru.GetWithLifetimeNoExpire(4);
  EXPECT_TRUE(ne.found);
  // The read reports the old instant, which is exactly now after the 10 ms step: it neither
  // refreshes nor clears it.
  EXPECT_EQ(*ne.expiry, runtime::WallTime(milliseconds(detail::NowMillis(clock))));
  EXPECT_EQ(lru.Metrics().Hits, m0.Hits + 1);

  // Wall-clock steps move expiry decisions.
  lru.AddWithLifetime(5, 50, seconds(60));
  // Expiry is measured on the wall clock, so a step of 61 s passes the 60 s lifetime.
  clock.StepWall(seconds(61));
  EXPECT_FALSE(lru.Contains(5));
}

TEST(LRU, HealthCheckAndUpdateLifetime) {
  FakeClock clock;
  LRU<int, int> lru = MakeLRU(4, 4, clock);
  Evicted ev;
  lru.SetOnEvict(ev.Callback());
  lru.Add(1, 10);
  lru.Add(2, 20);
  // Installing the check scans nothing; the entry with value 10 stays until a lookup meets it.
  lru.SetHealthCheck([](const int&, const int& v) { return v != 10; });
  EXPECT_FALSE(lru.Remove(1));  // dropped by the lookup, reported absent
  EXPECT_EQ(ev.seen, (std::vector<std::pair<int, int>>{{1, 10}}));
  EXPECT_EQ(lru.Len(), 1);

  lru.Add(3, 30);
  // The value is compared before the expiry or the order is touched, so a mismatch leaves 2 the
  // oldest.
  EXPECT_FALSE(lru.UpdateLifetime(2, 99, seconds(1)));  // other value: nothing changes
  EXPECT_EQ(lru.Keys(), (std::vector<int>{2, 3}));
  EXPECT_TRUE(lru.UpdateLifetime(2, 20, seconds(1)));
  EXPECT_EQ(lru.Keys(), (std::vector<int>{3, 2}));
  clock.Advance(seconds(1));
  EXPECT_FALSE(lru.Peek(2).found);
}

TEST(LRU, PurgeExpiredMovesLastSlot) {
  FakeClock clock;
  LRU<int, int> lru = MakeLRU(4, 8, clock);
  lru.Add(1, 1);
  lru.AddWithLifetime(2, 2, milliseconds(5));
  lru.Add(3, 3);
  lru.Add(4, 4);
  clock.Advance(milliseconds(5));
  // Keys 1 to 4 sit in slots 0 to 3. Removing key 2 from slot 1 moves key 4 there from slot 3, and
  // the pass must then reach key 4 at its new slot. The Get calls below check that the buckets
  // followed the move too.
  lru.PurgeExpired();
  EXPECT_EQ(lru.Metrics().Removals, 1u);
  EXPECT_EQ(lru.Keys(), (std::vector<int>{1, 3, 4}));
  for (int k : {1, 3, 4}) EXPECT_EQ(lru.Get(k).value, k);

  // All expired: Keys is empty and the cache too.
  lru.SetLifetime(milliseconds(1));
  // SetLifetime changes no stored entry, so each one is added again to get the 1 ms. Now the slots
  // hold 1, 4, 3 while the recency order is 1, 3, 4: at each removal the next entry is in the last
  // slot and moves into the hole, the case in which PurgeExpired has to stay on the same slot.
  for (int k : {1, 3, 4}) lru.Add(k, k);
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(lru.Keys().empty());
  EXPECT_EQ(lru.Len(), 0);
}

TEST(LRU, PurgeAndStats) {
  FakeClock clock;
  LRU<int, int> lru = MakeLRU(4, 4, clock);
  testing::internal::CaptureStdout();
  lru.PrintStats();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Inserts: 0 Collisions: 0 (NaN%) Evictions: 0 Removals: 0 Hits: 0 (NaN%) Misses: 0\n");
  // The second line follows from these calls: 1 collision in 2 inserts is 50.00%, and 2 hits in 3
  // lookups are 66.67%.
  lru.Add(1, 1);
  lru.Add(5, 5);  // 5 & 3 == 1: same bucket
  lru.Get(1);
  lru.Get(2);
  lru.Get(5);
  testing::internal::CaptureStdout();
  lru.PrintStats();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Inserts: 2 Collisions: 1 (50.00%) Evictions: 0 Removals: 0 Hits: 2 (66.67%) Misses: 1\n");
  Evicted ev;
  lru.SetOnEvict(ev.Callback());
  lru.Purge();
  EXPECT_EQ(ev.seen, (std::vector<std::pair<int, int>>{{1, 1}, {5, 5}}));
  EXPECT_EQ(lru.Len(), 0);
  // The two removals do not show, because Purge zeroes the counters after it has emptied the
  // cache.
  EXPECT_EQ(lru.Metrics(), Metrics{});
}

// What each operation does to the counters.
TEST(LRU, CounterRules) {
  // The runs are captureless lambdas, so they convert to a plain function pointer. Counters a row
  // does not name are 0 in want, so each row also asserts that nothing else was counted.
  struct Case {
    const char* name;
    void (*run)(LRU<int, int>&, FakeClock&);
    Metrics want;
  };
  // Each case starts from entries 1 and 2 (no lifetime), counters reset.
  const Case cases[] = {
      {"new entry", [](auto& l, auto&) { l.Add(3, 3); }, {.Inserts = 1}},
      {"update through Add", [](auto& l, auto&) { l.Add(1, 9); }, {.Inserts = 1}},
      {"collision", [](auto& l, auto&) { l.Add(5, 5); }, {.Inserts = 1, .Collisions = 1}},
      {"eviction at capacity",
       [](auto& l, auto&) {
         // Key 3 fills the third place and key 4 evicts key 1. An eviction for room counts under
         // Evictions and not under Removals.
         l.Add(3, 3);
         l.Add(4, 4);
       },
       {.Inserts = 2, .Evictions = 1}},
      {"Get hit and miss",
       [](auto& l, auto&) {
         l.Get(1);
         l.Get(9);
       },
       {.Hits = 1, .Misses = 1}},
      {"GetAndRefresh", [](auto& l, auto&) { l.GetAndRefresh(2); }, {.Hits = 1}},
      {"lifetime reads",
       [](auto& l, auto&) {
         l.GetWithLifetime(1);
         l.GetWithLifetimeNoExpire(9);
       },
       {.Hits = 1, .Misses = 1}},
      {"peeks count nothing",
       [](auto& l, auto&) {
         l.Peek(1);
         l.PeekWithLifetime(9);
         l.Contains(2);
         (void)l.Keys();
         (void)l.Len();
       },
       {}},
      {"Remove and RemoveOldest",
       [](auto& l, auto&) {
         // Removing the absent key 9 counts neither a removal nor a miss, so the two removals are
         // keys 1 and 2.
         l.Remove(1);
         l.Remove(9);
         l.RemoveOldest();
       },
       {.Removals = 2}},
      {"UpdateLifetime",
       [](auto& l, auto&) {
         // A successful update counts as an insert; the second call brings another value than the
         // stored 2 and counts nothing.
         l.UpdateLifetime(1, 1, seconds(1));
         l.UpdateLifetime(2, 7, seconds(1));
       },
       {.Inserts = 1}},
      {"expired entry met by Get",
       [](auto& l, auto& c) {
         l.AddWithLifetime(3, 3, milliseconds(1));
         c.Advance(milliseconds(1));
         l.Get(3);
       },
       {.Inserts = 1, .Removals = 1, .Misses = 1}},
      {"GetAndRefreshOrAdd found, kept, refused",
       [](auto& l, auto&) {
         // Key 1 exists, so its constructor is not called. Keys 3 and 4 both count a miss, but the
         // refused 4 is not inserted and evicts nothing from the full cache.
         l.GetAndRefreshOrAdd(1, [] { return std::pair{0, true}; });
         l.GetAndRefreshOrAdd(3, [] { return std::pair{3, true}; });
         l.GetAndRefreshOrAdd(4, [] { return std::pair{4, false}; });
       },
       {.Inserts = 1, .Hits = 1, .Misses = 2}},
      {"GetAndRefreshOrAdd evicts and purges",
       [](auto& l, auto& c) {
         // Eviction goes by recency and does not look at expiry, so key 1 goes although key 3 has
         // already expired. The purge after the insert then takes 3.
         l.AddWithLifetime(3, 3, milliseconds(1));
         c.Advance(milliseconds(1));
         l.GetAndRefreshOrAdd(4, [] { return std::pair{4, true}; });  // evicts 1, then purges 3
       },
       {.Inserts = 2, .Evictions = 1, .Removals = 1, .Misses = 1}},
  };
  for (const auto& tc : cases) {
    FakeClock clock;
    // Capacity 3 leaves room for one entry beyond the two below, and with 4 buckets key 5 shares
    // bucket 1 with key 1.
    LRU<int, int> lru = MakeLRU(3, 4, clock);
    lru.Add(1, 1);
    lru.Add(2, 2);
    lru.ResetMetrics();
    tc.run(lru, clock);
    EXPECT_EQ(lru.Metrics(), tc.want) << tc.name;
  }
}

// A plain model of the cache: entries in a vector, oldest first.
class Model {
 public:
  // Size and hash serve only to predict Collisions. The model has no slots or rings, so a fault in
  // the cache's links cannot be repeated here.
  Model(uint32_t cap, uint32_t size, HashKeyCallback<int> hash, FakeClock& clock)
      : cap_(cap), size_(size), mask_((size & (size - 1)) == 0 ? size - 1 : 0), hash_(std::move(hash)),
        clock_(clock) {}

  std::vector<std::pair<int, int>> evicted;
  Metrics m;
  Duration lifetime{0};
  bool health_on = false;

  // The oldest entry is dropped before the collision test, as in the LRU: a key that shared its
  // bucket only with the evicted entry does not collide. With capacity 1 there is thus no
  // collision at all.
  bool Add(int k, int v, Duration d) {
    if (int i = Index(k); i >= 0) {
      e_[i].value = v;
      e_[i].expire = ExpiryOf(d);
      Newest(i);
      m.Inserts++;
      return false;
    }
    bool evict = e_.size() == cap_;
    if (evict) {
      Drop(0);
      m.Evictions++;
    }
    uint32_t b = Bucket(k);
    bool collide = std::any_of(e_.begin(), e_.end(), [&](const E& e) { return Bucket(e.key) == b; });
    e_.push_back({k, v, ExpiryOf(d)});
    m.Inserts++;
    if (collide) m.Collisions++;
    return evict;
  }
  // One function stands for the read methods of the cache. With expiry an expired entry is dropped
  // and reported missing; refresh stamps the default lifetime; hit_counts is off for peeks, and
  // move makes the entry the newest.
  Lookup<int> Get(int k, bool expiry, bool refresh, bool hit_counts, bool move) {
    int i = Find(k, expiry);
    if (i < 0) {
      if (hit_counts) m.Misses++;
      return {};
    }
    if (hit_counts) m.Hits++;
    if (refresh) e_[i].expire = ExpiryOf(lifetime);
    // Copied before Newest, which erases index i and appends the entry, so that i may then name
    // another one.
    int v = e_[i].value;
    if (move) Newest(i);
    return {v, true};
  }
  // The key must be present, since Index gives -1 for a missing one. The test asks only after a
  // found result.
  int64_t ExpireOf(int k) { return e_[Index(k)].expire; }
  int ValueOf(int k) {
    int i = Index(k);
    return i < 0 ? 0 : e_[i].value;
  }
  // An expired entry still counts as removed, but an unhealthy one is dropped inside Find and
  // reported absent.
  bool Remove(int k) {
    int i = Find(k, false);
    if (i < 0) return false;
    Drop(i);
    m.Removals++;
    return true;
  }
  Removed<int, int> RemoveOldest() {
    if (e_.empty()) return {};
    Removed<int, int> r{e_[0].key, e_[0].value, true};
    Drop(0);
    m.Removals++;
    return r;
  }
  // Uses Index and not Find, so an expired or unhealthy entry can still be updated, as in the LRU.
  bool Update(int k, int v, Duration d) {
    int i = Index(k);
    if (i < 0 || e_[i].value != v) return false;
    e_[i].expire = ExpiryOf(d);
    Newest(i);
    m.Inserts++;
    return true;
  }
  void PurgeExpired() {
    int64_t t = Now();
    // i does not advance after a drop, because the next entry slides into the same index.
    for (size_t i = 0; i < e_.size();) {
      if (e_[i].expire != 0 && t >= e_[i].expire) {
        Drop(i);
        m.Removals++;
      } else {
        i++;
      }
    }
  }
  std::vector<int> Keys() {
    PurgeExpired();
    std::vector<int> out;
    for (auto& e : e_) out.push_back(e.key);
    return out;
  }
  void Purge() {
    while (!e_.empty()) RemoveOldest();
    m = {};
  }
  int Len() const { return static_cast<int>(e_.size()); }
  // Must stay the same rule as the health check lambda in the random test. Value 0 is unhealthy as
  // well, since 0 % 7 is 0.
  bool Healthy(int v) const { return !health_on || v % 7 != 0; }

 private:
  struct E {
    int key, value;
    int64_t expire;
  };
  int64_t Now() { return detail::NowMillis(clock_); }
  int64_t ExpiryOf(Duration d) { return d.count() == 0 ? 0 : Now() + d.count() / 1000000; }
  // Repeats the LRU's choice: a mask for a power of two, otherwise the high half of the product.
  // Size 13 and hash 0x80000000 give bucket 6.
  uint32_t Bucket(int k) {
    uint32_t h = hash_(k);
    return mask_ != 0 ? (h & mask_) : static_cast<uint32_t>((uint64_t{h} * size_) >> 32);
  }
  int Index(int k) {
    for (size_t i = 0; i < e_.size(); i++)
      if (e_[i].key == k) return static_cast<int>(i);
    return -1;
  }
  // Like findKey, drops an expired (when asked) or unhealthy entry and counts the removal, so even
  // a peek can change Len and the evicted list.
  int Find(int k, bool expiry) {
    int i = Index(k);
    if (i < 0) return -1;
    const E& e = e_[i];
    if ((expiry && e.expire != 0 && Now() >= e.expire) || !Healthy(e.value)) {
      Drop(i);
      m.Removals++;
      return -1;
    }
    return i;
  }
  void Newest(int i) {
    E e = e_[i];
    e_.erase(e_.begin() + i);
    e_.push_back(e);
  }
  // Reports the entry but counts nothing: the caller knows whether this is an eviction or a
  // removal.
  void Drop(size_t i) {
    evicted.emplace_back(e_[i].key, e_[i].value);
    e_.erase(e_.begin() + static_cast<long>(i));
  }

  uint32_t cap_, size_, mask_;
  HashKeyCallback<int> hash_;
  FakeClock& clock_;
  std::vector<E> e_;
};

enum class Form { kPlain, kSynced, kSharded };

// The sharded form gets a single shard, because the model keeps one recency order for the whole
// cache.
std::unique_ptr<Cache<int, int>> MakeCache(Form form, uint32_t cap, uint32_t size, HashKeyCallback<int> h,
                                           FakeClock& clock) {
  switch (form) {
    case Form::kPlain:
      return std::make_unique<LRU<int, int>>(std::move(LRU<int, int>::NewWithSize(cap, size, h, clock)).Value());
    case Form::kSynced:
      return std::make_unique<SyncedLRU<int, int>>(
          std::move(SyncedLRU<int, int>::NewSyncedWithSize(cap, size, h, clock)).Value());
    case Form::kSharded:
      return std::make_unique<ShardedLRU<int, int>>(
          std::move(ShardedLRU<int, int>::NewShardedWithSize(1, cap, size, h, clock)).Value());
  }
  return nullptr;
}

struct DiffCase {
  const char* name;
  Form form;
  uint32_t cap, size;
  int hash_kind;  // 0 seeded hasher, 1 one bucket for all, 2 identity
};

// gtest finds this by argument-dependent lookup and prints the case name in place of the struct's
// raw bytes.
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class Differential : public testing::TestWithParam<DiffCase> {};

// Random operation sequences against the model, under a fake clock. Catches
// ring, bucket and slot-move faults that single cases miss.
TEST_P(Differential, MatchesModel) {
  const DiffCase& dc = GetParam();
  HashKeyCallback<int> hash;
  keyhash::Hasher<int> hasher(1234);
  switch (dc.hash_kind) {
    case 0:
      hash = hasher.Hash32Func();
      break;
    case 1:
      // One hash for all keys puts every entry in the same bucket ring, which works the ring's
      // insert and unlink steps hardest.
      hash = [](const int&) { return 7u; };
      break;
    default:
      hash = Identity();
  }
  for (uint32_t seed = 1; seed <= 20; seed++) {
    FakeClock clock;
    auto cache = MakeCache(dc.form, dc.cap, dc.size, hash, clock);
    Model model(dc.cap, dc.size, hash, clock);
    std::vector<std::pair<int, int>> evicted;
    cache->SetOnEvict([&](const int& k, const int& v) { evicted.emplace_back(k, v); });
    // mt19937 gives the same sequence for a seed on any platform, so the seed and step in the
    // trace are enough to find a failure again.
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    // A quarter of the draws mean no lifetime and a quarter lie below 2 ms in nanoseconds, to
    // reach the truncation to whole milliseconds. The rest are 1 to 50 ms, close to the clock
    // steps of up to 19 ms.
    auto lifetime = [&]() -> Duration {
      switch (pick(4)) {
        case 0:
          return Duration(0);
        case 1:
          return nanoseconds(pick(2000000));
        default:
          return milliseconds(1 + pick(50));
      }
    };
    for (int step = 0; step < 3000; step++) {
      SCOPED_TRACE(testing::Message() << dc.name << " seed " << seed << " step " << step);
      // Three times as many keys as places, so that hits, misses and evictions all stay frequent.
      int k = pick(static_cast<int>(dc.cap) * 3);
      int v = pick(100);
      switch (pick(17)) {
        case 0:
        case 1:
          ASSERT_EQ(cache->Add(k, v), model.Add(k, v, model.lifetime));
          break;
        case 2:
        case 3: {
          Duration d = lifetime();
          ASSERT_EQ(cache->AddWithLifetime(k, v, d), model.Add(k, v, d));
          break;
        }
        case 4: {
          auto got = cache->Get(k);
          auto want = model.Get(k, true, false, true, true);
          ASSERT_EQ(got.found, want.found);
          ASSERT_EQ(got.value, want.value);
          break;
        }
        case 5: {
          auto got = cache->GetAndRefresh(k);
          auto want = model.Get(k, false, true, true, true);
          ASSERT_EQ(got.found, want.found);
          ASSERT_EQ(got.value, want.value);
          break;
        }
        case 6: {
          bool no_expire = pick(2) == 0;
          auto got = no_expire ? cache->GetWithLifetimeNoExpire(k) : cache->GetWithLifetime(k);
          auto want = model.Get(k, !no_expire, false, true, true);
          ASSERT_EQ(got.found, want.found);
          ASSERT_EQ(got.value, want.value);
          if (want.found) {
            ASSERT_EQ(*got.expiry, runtime::WallTime(milliseconds(model.ExpireOf(k))));
          } else {
            ASSERT_FALSE(got.expiry.has_value());
          }
          break;
        }
        case 7: {
          // Contains yields no value, so the made-up result carries 0 and the value comparison
          // below is skipped for 0.
          auto got = pick(2) == 0 ? cache->Peek(k) : Lookup<int>{0, cache->Contains(k)};
          auto want = model.Get(k, true, false, false, false);
          ASSERT_EQ(got.found, want.found);
          if (got.value != 0) {
            ASSERT_EQ(got.value, want.value);
          }
          break;
        }
        case 8:
          ASSERT_EQ(cache->Remove(k), model.Remove(k));
          break;
        case 9: {
          auto got = cache->RemoveOldest();
          auto want = model.RemoveOldest();
          ASSERT_EQ(got.removed, want.removed);
          ASSERT_EQ(got.key, want.key);
          ASSERT_EQ(got.value, want.value);
          break;
        }
        case 10: {
          // A random value would seldom equal the stored one, so half the calls use the model's
          // value and reach the successful path.
          int uv = pick(2) == 0 ? v : model.ValueOf(k);
          Duration d = lifetime();
          ASSERT_EQ(cache->UpdateLifetime(k, uv, d), model.Update(k, uv, d));
          break;
        }
        case 11: {
          bool keep = pick(3) != 0;
          auto got = cache->GetAndRefreshOrAdd(k, [&] { return std::pair{v, keep}; });
          // The model's read already counts the hit or the miss. On a kept miss it then adds and
          // purges in the cache's order, since purging first could spare an entry from eviction.
          auto want = model.Get(k, false, true, true, true);
          if (want.found) {
            ASSERT_TRUE(got.existed);
            ASSERT_EQ(got.value, want.value);
          } else {
            ASSERT_FALSE(got.existed);
            ASSERT_EQ(got.ok, keep);
            if (keep) {
              model.Add(k, v, model.lifetime);
              model.PurgeExpired();
            }
          }
          break;
        }
        case 12:
          // Keys purges expired entries itself, so both branches purge on each side and differ
          // only in whether the order is compared.
          if (pick(4) == 0) {
            ASSERT_EQ(cache->Keys(), model.Keys());
          } else {
            cache->PurgeExpired();
            model.PurgeExpired();
          }
          break;
        case 13:
          clock.Advance(milliseconds(pick(20)));
          break;
        case 14:
          // The default lifetime changes in a third of these steps; the health check toggles in a
          // tenth of the others, on both sides together.
          if (pick(3) == 0) {
            Duration d = lifetime();
            cache->SetLifetime(d);
            model.lifetime = d;
          } else if (pick(10) == 0) {
            model.health_on = !model.health_on;
            if (model.health_on) {
              cache->SetHealthCheck([](const int&, const int& val) { return val % 7 != 0; });
            } else {
              cache->SetHealthCheck(nullptr);
            }
          }
          break;
        case 15:
          // Kept rare so that the caches have time to fill up between purges.
          if (pick(30) == 0) {
            cache->Purge();
            model.Purge();
          }
          break;
        case 16:
          ASSERT_EQ(cache->ResetMetrics(), model.m);
          model.m = {};
          break;
      }
      // Compared after each step, so a fault shows at the operation that caused it. The evicted
      // list holds expired, unhealthy and removed entries too, because the callback hears of them
      // all.
      ASSERT_EQ(cache->Len(), model.Len());
      ASSERT_EQ(cache->Metrics(), model.m);
      ASSERT_EQ(evicted, model.evicted);
    }
    ASSERT_EQ(cache->Keys(), model.Keys());
  }
}

// The sizes reach both ways to choose a bucket. In "full_size" and "two" the identity hash meets a
// size that is no power of two, so the small keys all fall into bucket 0: (29 * 10) >> 32 is 0.
INSTANTIATE_TEST_SUITE_P(
    Forms, Differential,
    testing::Values(DiffCase{"pow2", Form::kPlain, 16, 32, 0}, DiffCase{"odd_size", Form::kPlain, 12, 13, 0},
                    DiffCase{"full_size", Form::kPlain, 10, 10, 2}, DiffCase{"one_bucket", Form::kPlain, 8, 8, 1},
                    DiffCase{"tiny", Form::kPlain, 1, 1, 0}, DiffCase{"two", Form::kPlain, 2, 3, 2},
                    DiffCase{"synced", Form::kSynced, 16, 20, 0}, DiffCase{"sharded1", Form::kSharded, 16, 16, 0}),
    [](const testing::TestParamInfo<DiffCase>& info) { return std::string(info.param.name); });

// Capacity 2 makes "c" evict "a". Strings check that slots are copied and cleared properly for
// types that own memory.
TEST(LRU, StringKeysAndValues) {
  FakeClock clock;
  keyhash::Hasher<std::string> h;
  auto lru = std::move(LRU<std::string, std::string>::NewWithSize(2, 2, h.Hash32Func(), clock)).Value();
  lru.Add("a", std::string(100, 'x'));
  lru.Add("b", "2");
  lru.Add("c", "3");
  EXPECT_FALSE(lru.Contains("a"));
  EXPECT_TRUE(lru.Remove("b"));
  EXPECT_EQ(lru.Get("c").value, "3");
  EXPECT_EQ(lru.Keys(), std::vector<std::string>{"c"});
}

// The synced cache logs hits per lock stripe and replays them later: after
// enough hits to fill every stripe's log several times, the recency order
// and the eviction order are still those of each use at once.
TEST(SyncedLRU, HitsOnEveryStripeKeepTheExactOrder) {
  FakeClock clock;
  keyhash::Hasher<int> hasher(99);
  auto c = std::move(SyncedLRU<int, int>::NewSyncedWithSize(64, 80, hasher.Hash32Func(), clock)).Value();
  Evicted evicted;
  c.SetOnEvict(evicted.Callback());
  std::vector<int> order;  // oldest first
  // Keeps the expected order by hand: a used key leaves its place and goes to the end.
  auto use = [&](int k) {
    std::erase(order, k);
    order.push_back(k);
  };
  for (int k = 0; k < 64; k++) {
    c.Add(k, k);
    use(k);
  }
  for (int i = 0; i < 6000; i++) {
    // 37 is odd, so any block of 64 steps starting at a multiple of 64 visits each key once; i /
    // 64 shifts the sequence from block to block.
    int k = (i * 37 + i / 64) % 64;
    switch (i % 3) {
      case 0:
        ASSERT_TRUE(c.Get(k).found);
        break;
      case 1:
        // The key is present, so the constructor must not run; a -1 in the cache would show up in
        // the evicted pairs.
        ASSERT_TRUE(c.GetAndRefreshOrAdd(k, [] { return std::pair{-1, true}; }).existed);
        break;
      default:
        ASSERT_TRUE(c.GetWithLifetime(k).found);
        (void)c.Peek((k + 1) % 64);  // no use
    }
    use(k);
  }
  EXPECT_EQ(c.Keys(), order);
  // The cache is full with 64 entries, so 16 new keys push out exactly the 16 oldest, order[0] to
  // order[15].
  for (int k = 100; k < 116; k++) c.Add(k, k);
  std::vector<std::pair<int, int>> want;
  for (int i = 0; i < 16; i++) want.emplace_back(order[static_cast<size_t>(i)], order[static_cast<size_t>(i)]);
  EXPECT_EQ(evicted.seen, want);
  Metrics m = c.Metrics();
  // One counted hit in each of the 6000 rounds; the extra Peek calls add none.
  EXPECT_EQ(m.Hits, 6000u);
  EXPECT_EQ(m.Misses, 0u);
}

}  // namespace
}  // namespace velkor::common::fixedlru
