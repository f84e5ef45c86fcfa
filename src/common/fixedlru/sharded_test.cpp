/*
 * Checks how the sharded LRU sizes its shards, evicts, scans across shards and behaves under
 * several threads. The single-threaded tests use a hash that exposes the shard number in the key,
 * so they can state exactly which entry leaves and in what order keys appear. Where entries must
 * expire, a fake clock is advanced by hand. The concurrent test instead uses a real hash and runs
 * the same mixed load on the sharded and the single-lock cache, checking totals only after the
 * threads have joined.
 */
#include "common/fixedlru/sharded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/fixedlru/synced.h"
#include "common/keyhash/keyhash.h"

namespace velkor::common::fixedlru {
namespace {

using runtime::FakeClock;
using std::chrono::milliseconds;

// Puts key k in shard k >> 8 and bucket k & 0xFF.
HashKeyCallback<int> ShardHash() {
  // ShardOf shifts the hash right by 16 and masks it, so the shard number has to start at bit 16.
  // Key 513 gives 0x20001: shard 2, low bits 1. The mask wraps, so with 4 shards key 1024 would
  // land in shard 0 again.
  return [](const int& k) { return (static_cast<uint32_t>(k >> 8) << 16) | (static_cast<uint32_t>(k) & 0xFF); };
}

ShardedLRU<int, int> Make(uint32_t shards, uint32_t cap, uint32_t size, runtime::Clock& clock,
                          HashKeyCallback<int> h = ShardHash()) {
  auto r = ShardedLRU<int, int>::NewShardedWithSize(shards, cap, size, std::move(h), clock);
  EXPECT_TRUE(r.Ok()) << r.Err().String();
  return std::move(r).Value();
}

TEST(ShardedLRU, Geometry) {
  struct Case {
    uint32_t shards, cap, size;
    uint32_t want_shards, want_size, want_cap;
  };
  // The table is the size rounded up to a power of two, and the shard count is divided by 16 until
  // each shard has at least 16 slots. For 192 shards and size 1280, the count rounds to 256 and
  // the table to 2048; 256 exceeds 2048 / 16 = 128, so it drops to 16 shards of 128 slots, each
  // with capacity 1024 / 16 = 64.
  const Case cases[] = {
      // capacity 1024 (size 1280) for 1, 2, 4, 8, 12 and 16 processors
      {16, 1024, 1280, 16, 128, 64},
      {32, 1024, 1280, 32, 64, 32},
      {64, 1024, 1280, 64, 32, 16},
      {128, 1024, 1280, 128, 16, 8},
      {192, 1024, 1280, 16, 128, 64},
      {256, 1024, 1280, 16, 128, 64},
      {80, 3, 3, 1, 4, 3},     // table 4: always one shard
      {128, 12, 15, 1, 16, 12},
      {128, 1, 1, 1, 1, 1},
      {0, 100, 200, 1, 256, 100},  // zero shards asked: one
      {128, 1000, 1250, 128, 16, 8},
  };
  FakeClock clock;
  for (const auto& tc : cases) {
    auto s = Make(tc.shards, tc.cap, tc.size, clock);
    EXPECT_EQ(s.ShardCount(), tc.want_shards) << tc.shards << "/" << tc.cap;
    EXPECT_EQ(s.ShardSize(), tc.want_size) << tc.shards << "/" << tc.cap;
    EXPECT_EQ(s.ShardCapacity(), tc.want_cap) << tc.shards << "/" << tc.cap;
  }

  // NewSharded derives its shard count from the processor count, but tables of 1 and 16 slots
  // reduce any such count to one shard, so these results hold on every machine.
  auto one = std::move(ShardedLRU<int, int>::NewSharded(1, ShardHash(), clock)).Value();
  EXPECT_EQ(one.ShardCount(), 1u);
  EXPECT_EQ(one.ShardSize(), 1u);
  EXPECT_EQ(one.ShardCapacity(), 1u);
  auto twelve = std::move(ShardedLRU<int, int>::NewSharded(12, ShardHash(), clock)).Value();
  EXPECT_EQ(twelve.ShardCount(), 1u);
  EXPECT_EQ(twelve.ShardSize(), 16u);
  EXPECT_EQ(twelve.ShardCapacity(), 12u);
}

TEST(ShardedLRU, ConstructorErrors) {
  auto zero = ShardedLRU<int, int>::NewSharded(0, ShardHash());
  ASSERT_FALSE(zero.Ok());
  EXPECT_EQ(zero.Err().Text(), "capacity must be positive");
  // The size check runs before any rounding, so 50 is rejected although the table would have
  // become 64.
  auto small = ShardedLRU<int, int>::NewShardedWithSize(16, 100, 50, ShardHash());
  ASSERT_FALSE(small.Ok());
  EXPECT_EQ(small.Err().Text(), "size (50) is smaller than capacity (100)");
}

TEST(ShardedLRU, EvictsWithinShard) {
  FakeClock clock;
  auto s = Make(4, 64, 64, clock);  // 4 shards of 16 buckets, capacity 16 each
  ASSERT_EQ(s.ShardCount(), 4u);
  std::vector<int> evicted;
  s.SetOnEvict([&](const int& k, const int&) { evicted.push_back(k); });
  for (int i = 0; i < 16; i++) EXPECT_FALSE(s.Add(256 + i, i));  // all in shard 1
  // Key 272 still maps to shard 1, which is full at 16, so its oldest key 256 goes even though the
  // other three shards are empty.
  EXPECT_TRUE(s.Add(256 + 16, 16));
  EXPECT_EQ(evicted, std::vector<int>{256});
  EXPECT_EQ(s.Len(), 16);
  EXPECT_FALSE(s.Add(0, 0));  // shard 0 still has room
}

TEST(ShardedLRU, RemoveOldestFindsEntriesInOtherShards) {
  FakeClock clock;
  auto s = Make(4, 64, 64, clock);
  // The empty key 0 lives in shard 0; the entries live in shards 2 and 3.
  s.Add(512, 1);
  s.Add(768, 2);
  s.Add(513, 3);
  auto r = s.RemoveOldest();
  ASSERT_TRUE(r.removed);
  EXPECT_EQ(r.key, 512);  // oldest of the first non-empty shard after shard 0
  EXPECT_EQ(s.Len(), 2);
  // The scan restarts at shard 0 on each call, so 513 leaves before 768 although it was added
  // later.
  EXPECT_TRUE(s.RemoveOldest().removed);
  EXPECT_TRUE(s.RemoveOldest().removed);
  EXPECT_FALSE(s.RemoveOldest().removed);
}

TEST(ShardedLRU, WholeCacheOperations) {
  FakeClock clock;
  auto s = Make(4, 64, 64, clock);
  std::vector<int> evicted;
  s.SetOnEvict([&](const int& k, const int&) { evicted.push_back(k); });
  s.Add(769, 0);
  s.Add(1, 0);
  s.Add(768, 0);
  s.Add(0, 0);
  s.AddWithLifetime(257, 0, milliseconds(5));
  EXPECT_EQ(s.Keys(), (std::vector<int>{1, 0, 257, 769, 768}));  // shard by shard, oldest first
  s.Get(1);
  s.Get(2);
  s.Get(768);
  Metrics m = s.Metrics();
  EXPECT_EQ(m.Inserts, 5u);
  EXPECT_EQ(m.Hits, 2u);
  EXPECT_EQ(m.Misses, 1u);
  EXPECT_EQ(s.ResetMetrics(), m);
  EXPECT_EQ(s.Metrics(), Metrics{});

  // Adding a new key through GetAndRefreshOrAdd purges every shard.
  clock.Advance(milliseconds(5));
  // Key 3 goes to shard 0 while the expired 257 sits in shard 1. The clock stands exactly at the
  // end of its 5 ms lifetime, which already counts as expired. Five entries plus one minus one
  // leaves five.
  auto r = s.GetAndRefreshOrAdd(3, [] { return std::pair{3, true}; });
  EXPECT_FALSE(r.existed);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(evicted, std::vector<int>{257});
  EXPECT_EQ(s.Len(), 5);

  s.Purge();
  EXPECT_EQ(s.Len(), 0);
  // No ResetMetrics has run since key 3 was added, so this expects Purge to clear the counters
  // too.
  EXPECT_EQ(s.Metrics(), Metrics{});

  testing::internal::CaptureStdout();
  s.PrintStats();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, 9), "Shard 0:\n");
  EXPECT_NE(out.find("\n\nShard 3:\nInserts: 0"), std::string::npos);
}

// Many tasks on one cache: the locks keep every shard consistent.
template <class C>
void Hammer(C& cache) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 5000; i++) {
        // With 500 keys against a capacity of 256, the load forces evictions. Within one thread
        // each value of i % 4 keeps to its own residue of k modulo 4; the t * 7 offset makes
        // threads overlap, as when thread 1 removes 348 at i = 11 while thread 0 adds multiples of
        // 4.
        int k = (i * 31 + t * 7) % 500;
        switch (i % 4) {
          case 0:
            cache.Add(k, i);
            break;
          case 1:
            cache.Get(k);
            break;
          case 2:
            cache.GetAndRefreshOrAdd(k, [i] { return std::pair{i, true}; });
            break;
          default:
            if (i % 64 == 3) {
              (void)cache.Keys();
            } else if (i % 8 == 7) {
              (void)cache.Peek(k);
              (void)cache.GetWithLifetime(k);
            } else {
              cache.Remove(k);
            }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(ShardedLRU, ConcurrentUse) {
  keyhash::Hasher<int> h;
  auto sharded = std::move(ShardedLRU<int, int>::NewShardedWithSize(16, 256, 512, h.Hash32Func())).Value();
  Hammer(sharded);
  // 16 shards of capacity 16 add up to exactly 256, so no rounding raises the bound.
  EXPECT_LE(sharded.Len(), 256);
  EXPECT_EQ(static_cast<int>(sharded.Keys().size()), sharded.Len());

  auto synced = std::move(SyncedLRU<int, int>::NewSyncedWithSize(256, 512, h.Hash32Func())).Value();
  Hammer(synced);
  EXPECT_LE(synced.Len(), 256);
  EXPECT_EQ(static_cast<int>(synced.Keys().size()), synced.Len());
}

}  // namespace
}  // namespace velkor::common::fixedlru
