/*
 * Tests the concurrent map from three sides: single-threaded edge cases, memory release, and a
 * seeded multi-threaded run against a reference map. Replaced and removed nodes go to the
 * process-wide epoch reclamation, so the memory test settles that queue before it reads the
 * payload counter. In the threaded run, keys owned by one thread are compared exactly with the
 * reference, while keys all threads fight over are checked by balancing inserts against removals.
 * Worker threads only count mismatches; the assertions on them run after the join.
 */
#include "compatible/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "common/uuid/uuid.h"

namespace velkor::compatible {
namespace {

// Counts live values, so the tests see that replaced ones are freed.
struct Payload {
  static inline std::atomic<int> live{0};
  // Payloads are handled only through shared_ptr here; a copied Payload would run the destructor's
  // decrement without this increment.
  Payload(int k, int v) : key(k), version(v) { live++; }
  ~Payload() { live--; }
  int key, version;
};
using PayloadPtr = std::shared_ptr<const Payload>;

// Frees what readers no longer hold; no guard is held here.
void Settle() { EXPECT_EQ(epoch::Reclaim(), 0u); }

TEST(Map, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"absent keys read as zero and not found",
       [] {
         Map<std::string, std::shared_ptr<int>> m;
         EXPECT_EQ(m.Load("x"), std::make_pair(std::shared_ptr<int>(), false));
         EXPECT_EQ(m.LoadAndDelete("x"), std::make_pair(std::shared_ptr<int>(), false));
         Map<std::string, bool> flags;
         flags.Store("on", true);
         // The value equals a stored false, so only the second member says that the key is absent.
         EXPECT_EQ(flags.Load("off"), std::make_pair(false, false));
         EXPECT_EQ(flags.Load("on"), std::make_pair(true, true));
       }},
      {"a null value is found",
       [] {
         Map<std::string, std::shared_ptr<int>> m;
         m.Store("null", nullptr);
         EXPECT_EQ(m.Load("null"), std::make_pair(std::shared_ptr<int>(), true));
         EXPECT_EQ(m.Len(), 1);
       }},
      {"LoadOrStore keeps a present value",
       [] {
         Map<int, std::string> m;
         EXPECT_EQ(m.LoadOrStore(1, "a"), std::make_pair(std::string("a"), false));
         EXPECT_EQ(m.LoadOrStore(1, "b"), std::make_pair(std::string("a"), true));
         EXPECT_EQ(m.Load(1).first, "a");
       }},
      {"Delete of an absent key and Clear of an empty map do nothing",
       [] {
         Map<int, int> m;
         // No table exists yet, so LoadAndDelete returns before it looks at a bucket.
         m.Delete(5);
         m.Clear();
         m.Store(1, 1);
         // Now a table exists, and the search runs through a bucket without finding 5.
         m.Delete(5);
         EXPECT_EQ(m.Len(), 1);
         m.Clear();
         m.Clear();
         EXPECT_EQ(m.Len(), 0);
         // Clear left a null table pointer; this store has Put allocate a new table of 8 buckets.
         m.Store(2, 2);  // usable after Clear
         EXPECT_EQ(m.Load(2), std::make_pair(2, true));
       }},
      {"an empty map lists nothing",
       [] {
         Map<int, int> m;
         EXPECT_TRUE(m.Keys().empty());
         EXPECT_TRUE(m.Values().empty());
         EXPECT_EQ(m.Len(), 0);
       }},
      {"Range stops at the first false",
       [] {
         Map<int, int> m;
         for (int i = 0; i < 10; i++) m.Store(i, i);
         int calls = 0;
         // The first call raises calls to 1, and 1 < 1 is false, so the pass ends there.
         m.Range([&](int, int) { return ++calls < 1; });
         EXPECT_EQ(calls, 1);
       }},
      {"a callback deleting its entry lets the pass go on",
       [] {
         Map<int, int> m;
         for (int i = 0; i < 50; i++) m.Store(i, i);
         std::set<int> seen;
         m.Range([&](int k, int) {
           seen.insert(k);
           // Unlinks the node the pass stands on. Range's guard keeps it from being freed, and its
           // next pointer is left as it was, so the walk goes on from it.
           m.Delete(k);
           return true;
         });
         EXPECT_EQ(seen.size(), 50u);
         EXPECT_EQ(m.Len(), 0);
       }},
      {"Store of a present key replaces it and keeps the count",
       [] {
         Map<int, int> m;
         m.Store(1, 1);
         // Put swaps in a new node for the old one and leaves the table's count alone.
         m.Store(1, 2);
         EXPECT_EQ(m.Load(1), std::make_pair(2, true));
         EXPECT_EQ(m.Len(), 1);
         EXPECT_EQ(m.Keys(), std::vector<int>{1});
         EXPECT_EQ(m.Values(), std::vector<int>{2});
       }},
      {"UUID keys",
       [] {
         // Keys whose bytes member offers data() and size() take the HashBytes branch of Map::Hash
         // instead of the hasher's own. The two keys differ only in bytes 0 and 15, and only the
         // first is stored.
         Map<common::uuid::UUID, bool> m;
         common::uuid::UUID a, b;
         a.bytes[0] = 1;
         b.bytes[15] = 1;
         m.Store(a, true);
         EXPECT_EQ(m.Load(a), std::make_pair(true, true));
         EXPECT_EQ(m.Load(b), std::make_pair(false, false));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// A callback that stores and deletes entries of the map it walks: every
// entry there at the start is seen once, none twice, and nothing deadlocks
// (the stores grow the map several times during the pass).
TEST(Map, RangeCallbackChangesTheMap) {
  Map<int, int> m;
  // The table doubles when its count exceeds twice its buckets: the 17th store makes 16, the 33rd
  // 32 and the 65th 64.
  for (int i = 0; i < 100; i++) m.Store(i, i);
  std::multiset<int> seen;
  m.Range([&](int k, int) {
    seen.insert(k);
    // Without this return, a visit to key 1005 would delete it and store 2005 instead, and the
    // final check for 1005 would fail.
    if (k >= 1000) return true;  // stored by this pass, which may or may not see it
    m.Delete(k);
    m.Store(1000 + k, k);
    m.Store(2000 + k, k);
    m.Delete(2000 + k);
    return true;
  });
  for (int i = 0; i < 100; i++) EXPECT_EQ(seen.count(i), 1u) << i;
  for (int k : seen) EXPECT_EQ(seen.count(k), 1u) << k;
  // Each original key k is replaced by 1000 + k, while 2000 + k is stored and deleted again, so
  // the count ends where it began.
  EXPECT_EQ(m.Len(), 100);
  for (int i = 0; i < 100; i++) EXPECT_EQ(m.Load(1000 + i), std::make_pair(i, true));
}

TEST(Map, ReplacedValuesAreFreedOnceUnread) {
  // Earlier tests may have left retired payloads in the shared queue; freeing them after base was
  // read would make the differences too small.
  Settle();
  int base = Payload::live.load();
  {
    Map<int, PayloadPtr> m;
    // Each of the 20 keys is stored ten times, so 180 nodes are replaced and only versions 180 to
    // 199 remain in the map.
    for (int i = 0; i < 200; i++) m.Store(i % 20, std::make_shared<Payload>(i % 20, i));
    // Load copies the shared_ptr, so this payload outlives its node, which is deleted next.
    PayloadPtr held = m.Load(3).first;
    m.Delete(3);
    for (int i = 0; i < 5; i++) m.Delete(10 + i);
    Settle();
    // Six keys are gone, 3 and 10 to 14, which leaves 14 entries plus the held payload: 15.
    EXPECT_EQ(Payload::live.load() - base, 20 - 6 + 1);  // the map's entries and the one still held
    EXPECT_EQ(held->key, 3);
    m.Clear();
    Settle();
    EXPECT_EQ(Payload::live.load() - base, 1);
    // Leaves an entry for the map's destructor, which frees its table directly without retiring
    // it.
    m.Store(1, std::make_shared<Payload>(1, 1));
  }
  Settle();
  EXPECT_EQ(Payload::live.load(), base + 0);
}

// Many threads on one map, seeded. Each thread owns a slice of keys that
// only it writes and checks them exactly against a mutex-guarded reference
// map; all threads read every slice (a value is always its key's own) and
// fight over shared keys with LoadOrStore and LoadAndDelete, whose winners
// must balance.
TEST(Map, ConcurrentDifferential) {
  constexpr int kThreads = 8, kOwned = 64, kShared = 16, kOps = 4000;
  Map<int, PayloadPtr> m;
  std::mutex ref_mu;
  std::map<int, int> ref;  // key -> version, guarded by ref_mu
  std::atomic<int> stored_shared{0}, taken_shared{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(60 + t);
      auto fail = [&] { failures++; };
      for (int op = 0; op < kOps; op++) {
        // Thread t owns 64 consecutive keys, for example 128 to 191 for t = 2. All slices together
        // cover 0 to 511, far below the shared keys.
        int own = t * kOwned + int(rng() % kOwned);
        int shared = 100000 + int(rng() % kShared);
        switch (rng() % 9) {
          case 0:
          case 1: {
            // The operation number serves as the version, so a stale value of the same key can be
            // told from the latest.
            m.Store(own, std::make_shared<Payload>(own, op));
            // The map and the reference are updated in two separate steps. That is enough because
            // no other thread writes this key in either; the lock only protects the std::map's
            // structure.
            std::lock_guard lock(ref_mu);
            ref[own] = op;
            break;
          }
          case 2: {
            auto [v, found] = m.LoadAndDelete(own);
            std::lock_guard lock(ref_mu);
            auto it = ref.find(own);
            // Presence must agree first; the version is compared only when found, since v is null
            // otherwise and it may be the end iterator.
            if (found != (it != ref.end()) || (found && v->version != it->second)) fail();
            if (it != ref.end()) ref.erase(it);
            break;
          }
          case 3: {
            auto [v, loaded] = m.LoadOrStore(own, std::make_shared<Payload>(own, op));
            std::lock_guard lock(ref_mu);
            auto it = ref.find(own);
            if (loaded != (it != ref.end()) || (loaded && v->version != it->second)) fail();
            // Only a call that really inserted changes the reference; a loaded value leaves the
            // earlier version in place.
            if (!loaded) ref[own] = op;
            break;
          }
          case 4: {
            auto [v, found] = m.Load(own);
            std::lock_guard lock(ref_mu);
            auto it = ref.find(own);
            if (found != (it != ref.end()) || (found && v->version != it->second)) fail();
            break;
          }
          case 5: {  // another thread's slice: absent or that key's own value
            // The range spans all slices, so it sometimes hits the thread's own. The version can't
            // be predicted here, only the key inside the value.
            int other = int(rng() % (kThreads * kOwned));
            auto [v, found] = m.Load(other);
            if (found && v->key != other) fail();
            break;
          }
          case 6: {
            std::set<int> seen;
            m.Range([&](int k, const PayloadPtr& v) {
              if (!seen.insert(k).second || v->key != k) fail();
              // Stops at 200 distinct keys, which bounds the pass and also exercises an early stop
              // while others write.
              return seen.size() < 200;
            });
            break;
          }
          case 7: {
            auto [v, loaded] = m.LoadOrStore(shared, std::make_shared<Payload>(shared, op));
            // Counts inserts, not calls: for an absent key just one of the competing threads gets
            // false back.
            if (!loaded) stored_shared++;
            if (v->key != shared) fail();
            break;
          }
          case 8: {
            auto [v, found] = m.LoadAndDelete(shared);
            // One stored entry can be taken by one thread only, so each insert is matched by at
            // most one removal.
            if (found) taken_shared++;
            break;
          }
        }
      }
    });
  }
  // After the join nothing writes any more, so the map and ref can be compared without a lock.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  int left_shared = 0;
  std::map<int, int> left;
  m.Range([&](int k, const PayloadPtr& v) {
    if (k >= 100000) {
      left_shared++;
    } else {
      left[k] = v->version;
    }
    return true;
  });
  EXPECT_EQ(left, ref);
  // Each insert was either taken or is still there: with 500 stored and 490 taken, 10 must be
  // left.
  EXPECT_EQ(stored_shared.load(), taken_shared.load() + left_shared);
}

}  // namespace
}  // namespace velkor::compatible
