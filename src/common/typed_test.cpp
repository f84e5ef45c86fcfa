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
  EXPECT_FALSE(t.CompareAndSwap(a + std::chrono::nanoseconds(1), a));
}

TEST(TypedValue, ReaderKeepsLoadedList) {
  TypedValue<std::vector<int>> v;
  v.Store({1, 2, 3});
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
        if (v.CompareAndSwap(0, i + 1)) winners++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners, 1);
  }
}

}  // namespace
}  // namespace velkor::common
