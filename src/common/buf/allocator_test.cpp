#include "common/buf/allocator.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "common/buf/free_list.h"

namespace velkor::common::buf {
namespace {

TEST(Allocator, ClassBoundaries) {
  struct Case {
    size_t size;
    int index;
  };
  for (auto c : std::vector<Case>{{1, 0}, {64, 0}, {65, 1}, {128, 1}, {129, 2}, {1024, 4},
                                  {1025, 5}, {32768, 9}, {32769, 10}, {65535, 10}, {65536, 10}}) {
    EXPECT_EQ(ClassIndex(c.size), c.index) << c.size;
    EXPECT_GE(ClassSize(c.index), c.size);
    if (c.index > 0) {
      EXPECT_LT(ClassSize(c.index - 1), c.size);
    }
  }
}

TEST(Allocator, GetOutsideRangeIsEmpty) {
  EXPECT_TRUE(Get(0).empty());
  EXPECT_EQ(Get(0).data(), nullptr);
  EXPECT_TRUE(Get(65537).empty());
  auto v = Get(65536);
  EXPECT_EQ(v.size(), 65536u);
  EXPECT_FALSE(Put(std::span<uint8_t>(v.data(), 65536)));
}

TEST(Allocator, PutRefusesNonClassBlocks) {
  std::vector<uint8_t> storage(131072);
  for (size_t size : {size_t{63}, size_t{96}, size_t{131072}, size_t{32}}) {
    Error err = Put(std::span<uint8_t>(storage.data(), size));
    ASSERT_TRUE(err) << size;
    EXPECT_EQ(err.Text(), "allocator Put() incorrect buffer size");
  }
}

TEST(Allocator, RecyclesWithoutClearing) {
  auto a = Get(100);  // class 1
  a[0] = 0xAB;
  uint8_t* p = a.data();
  ASSERT_FALSE(Put({p, 128}));
  auto b = Get(120);
  EXPECT_EQ(b.data(), p);  // same thread: straight from its cache
  EXPECT_EQ(b[0], 0xAB);   // not cleared
  ASSERT_FALSE(Put({b.data(), 128}));
}

TEST(Allocator, NewArraysAreZeroFilled) {
  // Lists outlive the test: the thread cache keeps a pointer to them.
  static auto& list = *new detail::FreeList(13, 256);
  auto* p = static_cast<uint8_t*>(list.Take());
  for (int i = 0; i < 256; i++) ASSERT_EQ(p[i], 0);
  list.Give(p);
}

// Blocks cached by a thread go back to the shared list when the thread ends,
// and another thread then reuses them.
TEST(Allocator, ThreadCacheFlushesOnExit) {
  static auto& list = *new detail::FreeList(14, 512);
  std::vector<void*> taken;
  std::thread t([&] {
    for (int i = 0; i < 8; i++) taken.push_back(list.Take());
    for (void* p : taken) list.Give(p);
  });
  t.join();
  EXPECT_EQ(list.SharedIdle(), 8u);
  std::thread u([&] {
    void* p = list.Take();
    EXPECT_NE(std::find(taken.begin(), taken.end(), p), taken.end());
    list.Give(p);
  });
  u.join();
}

// Large blocks that a thread spills go to its CPU's stack, and another thread
// on that CPU takes them next: the block still in that core's cache.
TEST(Allocator, LargeBlocksReturnOnTheSameCpu) {
  static auto& list = *new detail::FreeList(15, 65536);
  ASSERT_EQ(list.LocalCap(), 2);
  auto on_cpu0 = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
  };
  std::vector<void*> given;
  std::thread t([&] {
    if (!on_cpu0()) return;
    for (int i = 0; i < 3; i++) given.push_back(list.Take());
    // Two stay in this thread's cache; the third give spills one.
    for (void* p : given) list.Give(p);
  });
  t.join();
  ASSERT_EQ(given.size(), 3u);
  // The thread's cache (two blocks) went to the shared list at its exit; the
  // spilled one waits on CPU 0.
  EXPECT_EQ(list.SharedIdle(), 2u);
  void* got = nullptr;
  std::thread u([&] {
    if (!on_cpu0()) return;
    got = list.Take();
    list.Give(got);
  });
  u.join();
  EXPECT_EQ(got, given[1]);
  EXPECT_EQ(list.SharedIdle(), 3u);  // nothing freed or lost on the way
}

TEST(Allocator, ConcurrentGetPut) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t] {
      std::vector<std::span<uint8_t>> held;
      for (int i = 0; i < 2000; i++) {
        size_t size = 1 + static_cast<size_t>((i * 7919 + t * 131) % 65536);
        auto v = Get(size);
        v[0] = static_cast<uint8_t>(t);
        held.push_back(v);
        if (held.size() > 16) {
          for (auto& h : held) {
            ASSERT_EQ(h[0], static_cast<uint8_t>(t));
            ASSERT_FALSE(Put({h.data(), ClassSize(ClassIndex(h.size()))}));
          }
          held.clear();
        }
      }
      for (auto& h : held) ASSERT_FALSE(Put({h.data(), ClassSize(ClassIndex(h.size()))}));
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace velkor::common::buf
