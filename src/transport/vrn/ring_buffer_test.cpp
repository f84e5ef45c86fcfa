/*
 * Checks RingBuffer growth, wrapped storage, removal and both walks against values worked out by
 * hand, then against a std::deque under random operations. Each test builds its own rings, and
 * Items reads the content oldest first, so comparisons see order rather than slot positions. Head,
 * Tail and Cap are checked separately where the layout matters.
 */
#include "transport/vrn/ring_buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace velkor::transport::vrn {
namespace {

std::vector<int> Items(RingBuffer<int>& r) {
  std::vector<int> out;
  r.ForEach([&](int& v) {
    out.push_back(v);
    return true;
  });
  return out;
}

TEST(RingBuffer, GrowthSteps) {
  RingBuffer<int> r(64);
  // One slot stays free to tell full from empty, so 64 slots are full at 63 elements.
  for (int i = 0; i < 63; i++) r.Push(i);
  EXPECT_EQ(r.Cap(), 64u);
  EXPECT_TRUE(r.IsFull());
  r.Push(63);
  EXPECT_EQ(r.Cap(), 128u);
  std::vector<int> want(64);
  for (int i = 0; i < 64; i++) want[i] = i;
  EXPECT_EQ(Items(r), want);

  // Pushing as many elements as there are slots forces exactly one growth. Sizes below 8 go to 8,
  // those below 1024 double, and larger ones add (n + 9) / 10: 1024 gains 103 and 1127 gains 113.
  for (auto [from, to] : std::vector<std::pair<size_t, size_t>>{{4, 8}, {1024, 1127}, {1127, 1240}, {8, 16}}) {
    RingBuffer<int> g(from);
    for (size_t i = 0; i < from; i++) g.Push(int(i));
    EXPECT_EQ(g.Cap(), to) << from;
    EXPECT_EQ(g.Len(), from);
  }
}

TEST(RingBuffer, WrappedGrowKeepsOrder) {
  RingBuffer<int> r(8);
  for (int i = 0; i < 6; i++) r.Push(i);
  EXPECT_EQ(r.Discard(5), 5u);
  // The head is at 5 and the tail at 6; six pushes bring the tail to 12 % 8 = 4, just behind the
  // head.
  for (int i = 6; i < 12; i++) r.Push(i);  // wraps, then fills
  EXPECT_TRUE(r.IsFull());
  EXPECT_GT(r.Head(), r.Tail());
  r.Push(12);  // grows while wrapped
  EXPECT_EQ(r.Head(), 0u);
  EXPECT_EQ(Items(r), (std::vector<int>{5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(RingBuffer, DiscardPopAndWalks) {
  RingBuffer<int> r(8);
  EXPECT_EQ(r.Discard(0), 0u);
  auto [v, ok] = r.Pop();
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(r.IsEmpty());
  int calls = 0;
  r.ForEach([&](int&) { return ++calls > 0; });
  EXPECT_EQ(calls, 0);

  for (int i = 0; i < 6; i++) r.Push(i);
  r.Discard(5);
  for (int i = 6; i < 10; i++) r.Push(i);  // 5 | 6 7 wrap 8 9
  // A visitor that stops on the second element, across the wrap.
  std::vector<int> seen;
  r.ForEach([&](int& x) {
    seen.push_back(x);
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<int>{5, 6}));
  seen.clear();
  // 8 and 9 sit in slots 0 and 1, so this walk steps from slot 0 back to slot 7.
  r.ForEachReverse([&](int& x) {
    seen.push_back(x);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int>{9, 8, 7, 6, 5}));

  *r.Peek() = 50;
  r.ForEach([](int& x) {
    if (x == 7) x = 70;
    return true;
  });
  EXPECT_EQ(Items(r), (std::vector<int>{50, 6, 70, 8, 9}));

  // Asking for more than is held clears the ring and resets both indices, where a partial discard
  // only moves the head.
  EXPECT_EQ(r.Discard(100), 5u);
  EXPECT_EQ(r.Head(), 0u);
  EXPECT_EQ(r.Tail(), 0u);
}

// Seeded differential test against a deque.
TEST(RingBuffer, MatchesDeque) {
  std::mt19937 rng(7);
  RingBuffer<int> r(4);
  std::deque<int> ref;
  int next = 0;
  // Half the steps push one, a quarter pop one and a quarter discard up to four, so the queue
  // tends to shrink and keeps meeting the empty case.
  for (int step = 0; step < 20000; step++) {
    switch (rng() % 4) {
      case 0:
      case 1:
        r.Push(next);
        ref.push_back(next++);
        break;
      case 2: {
        auto [v, ok] = r.Pop();
        ASSERT_EQ(ok, !ref.empty());
        if (ok) {
          ASSERT_EQ(v, ref.front());
          ref.pop_front();
        }
        break;
      }
      default: {
        size_t n = rng() % 5;
        size_t want = std::min(n, ref.size());
        ASSERT_EQ(r.Discard(n), want);
        ref.erase(ref.begin(), ref.begin() + want);
      }
    }
    ASSERT_EQ(r.Len(), ref.size());
  }
  EXPECT_EQ(Items(r), std::vector<int>(ref.begin(), ref.end()));
}

}  // namespace
}  // namespace velkor::transport::vrn
