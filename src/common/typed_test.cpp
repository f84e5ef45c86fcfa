/*
 * Checks the atomic value holder and the locked pointer slot, first for empty, equal and replaced
 * values and then with several threads at once. The threaded tests join their threads before the
 * final checks, so the counters have settled by then.
 */
#include "common/typed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "runtime/clock.h"

namespace velkor::common {
namespace {

TEST(TypedValue, FreshCellReadsZero) {
  TypedValue<std::string> text;
  TypedValue<std::vector<int>> list;
  TypedValue<Error> err;
  EXPECT_EQ(text.Load(), "");
  EXPECT_TRUE(list.Load().empty());
  EXPECT_FALSE(err.Load());
  EXPECT_EQ(text.Swap("a"), "");
  EXPECT_EQ(text.Load(), "a");
}

TEST(TypedValue, CompareAndSwapByValue) {
  TypedValue<std::string> v;
  // A cell never stored compares as the empty string, which is not "x".
  EXPECT_FALSE(v.CompareAndSwap("x", "y"));
  EXPECT_EQ(v.Load(), "") << "a failed swap leaves the value empty";
  EXPECT_TRUE(v.CompareAndSwap("", "eth0")) << "the zero value matches a never-stored cell";
  EXPECT_FALSE(v.CompareAndSwap("wlan0", "x"));
  EXPECT_EQ(v.Load(), "eth0");
  v.Store(std::string("eth") + "0");  // another cell with an equal value
  EXPECT_TRUE(v.CompareAndSwap("eth0", "eth1"));
  EXPECT_EQ(v.Load(), "eth1");
}

TEST(TypedValue, PointInTimeComparesFullValue) {
  TypedValue<runtime::WallTime> t;
  runtime::WallTime a(std::chrono::seconds(5));
  EXPECT_TRUE(t.CompareAndSwap(runtime::WallTime{}, a));
  // The stored time is 5 s and the expected one 5 s and 1 ns, so nothing is swapped.
  EXPECT_FALSE(t.CompareAndSwap(a + std::chrono::nanoseconds(1), a));
}

TEST(TypedValue, ReaderKeepsLoadedList) {
  TypedValue<std::vector<int>> v;
  v.Store({1, 2, 3});
  // Load returns a copy of the list, which the next Store cannot reach.
  std::vector<int> seen = v.Load();
  v.Store({9});
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(v.Load(), std::vector<int>{9});
}

TEST(TypedValue, ConcurrentCompareAndSwapHasOneWinner) {
  for (int round = 0; round < 50; round++) {
    TypedValue<int> v;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&, i] {
        // Stores 1 to 4, never 0: a thread writing 0 back would let a second one win.
        if (v.CompareAndSwap(0, i + 1)) winners++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners, 1);
  }
}

// A reader's snapshot stays whole while another task replaces the slot; a
// copy of the slot is a new slot with the same value.
TEST(SharedSlot, ReadersKeepTheirSnapshotWhileAWriterReplacesIt) {
  struct Pair {
    int a, b;  // always equal in a published value
  };
  SharedSlot<const Pair> slot = std::make_shared<const Pair>(Pair{0, 0});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (slot->a < 0) torn++;  // through ->, a snapshot per expression
        auto snap = slot.load();
        // Both fields come from one snapshot; two separate uses of -> could fall on either side of
        // a store and differ without any tearing.
        if (snap->a != snap->b) torn++;
      }
    });
  }
  for (int i = 1; i <= 2000; i++) slot = std::make_shared<const Pair>(Pair{i, i});
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(slot->a, 2000);

  SharedSlot<const Pair> copy = slot;
  // Empties this slot only; the copy holds its own pointer and keeps the last pair alive.
  slot = nullptr;
  EXPECT_FALSE(slot);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->b, 2000);
  EXPECT_TRUE(slot == nullptr);
}

}  // namespace
}  // namespace velkor::common
