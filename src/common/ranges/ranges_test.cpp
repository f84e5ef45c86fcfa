#include "common/ranges/ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>

namespace velkor::common::ranges {
namespace {

using R = Range<uint32_t>;
using L = std::vector<R>;
constexpr uint32_t kMax = UINT32_MAX;

TEST(Ranges, Merge) {
  EXPECT_EQ(Merge(L{{5, 9}, {1, 3}, {4, 4}}), (L{{1, 9}}));
  EXPECT_EQ(Merge(L{{1, 2}, {4, 5}}), (L{{1, 2}, {4, 5}}));
  EXPECT_EQ(Merge(L{}), L{});
  EXPECT_EQ(Merge(L{{1, 10}, {2, 3}}), (L{{1, 10}}));
  // A range ending at the maximum swallows whatever follows it.
  EXPECT_EQ(Merge(L{{0, kMax}, {5, 6}}), (L{{0, kMax}}));
  EXPECT_EQ(Merge(L{{10, kMax}, {kMax, kMax}, {20, 30}}), (L{{10, kMax}}));
}

TEST(Ranges, Revert) {
  EXPECT_EQ(Revert<uint32_t>(0, 100, L{{10, 20}, {30, 40}}), (L{{0, 9}, {21, 29}, {41, 100}}));
  EXPECT_EQ(Revert<uint32_t>(0, 100, L{{0, 100}}), L{});
  EXPECT_EQ(Revert<uint32_t>(0, 100, L{}), L{});
  EXPECT_EQ(Revert<uint32_t>(0, kMax, L{{0, 5}, {7, kMax}, {8, 9}}), (L{{6, 6}}));
}

TEST(Ranges, Exclude) {
  EXPECT_EQ(Exclude(L{{0, 100}}, L{{10, 20}, {50, 200}}), (L{{0, 9}, {21, 49}}));
  EXPECT_EQ(Exclude(L{{0, 10}, {20, 30}}, L{{5, 25}}), (L{{0, 4}, {26, 30}}));
  EXPECT_EQ(Exclude(L{}, L{{1, 2}}), L{});
  EXPECT_EQ(Exclude(L{{3, 4}, {1, 2}}, L{}), (L{{1, 4}}));
  EXPECT_EQ(Exclude(L{{0, kMax}}, L{{10, kMax}}), (L{{0, 9}}));
}

// Differential check against a plain set of values over a small universe.
TEST(Ranges, AgreesWithSetModel) {
  std::mt19937 rng(7);
  auto random_list = [&] {
    L l;
    int n = rng() % 5;
    for (int i = 0; i < n; i++) {
      uint32_t a = rng() % 64, b = rng() % 64;
      l.push_back({std::min(a, b), std::max(a, b)});
    }
    return l;
  };
  auto values = [](const L& l) {
    std::set<uint32_t> s;
    for (auto r : l)
      for (uint32_t v = r.Start; v <= r.End; v++) s.insert(v);
    return s;
  };
  for (int round = 0; round < 2000; round++) {
    L a = random_list(), b = random_list();
    std::set<uint32_t> want = values(a);
    for (uint32_t v : values(b)) want.erase(v);
    L got = Exclude(a, b);
    EXPECT_EQ(values(got), want);
    EXPECT_EQ(Merge(got), got) << "result is merged";
    L rev = Revert<uint32_t>(0, 63, a);
    if (!a.empty()) {
      std::set<uint32_t> comp;
      auto in = values(a);
      for (uint32_t v = 0; v < 64; v++)
        if (!in.count(v)) comp.insert(v);
      EXPECT_EQ(values(rev), comp);
    }
  }
}

}  // namespace
}  // namespace velkor::common::ranges
