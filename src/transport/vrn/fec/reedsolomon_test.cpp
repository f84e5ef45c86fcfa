/*
 * Checks the field arithmetic, the row kernels and the erasure coder built on them. Vector kernels
 * are compared with the scalar one on seeded random bytes, and the coder is run through encode,
 * loss and rebuild for several group sizes. The generators have fixed seeds, so the same build
 * draws the same inputs on each run. An Error tests true when the call failed, so EXPECT_TRUE on
 * Encode or ReconstructData expects a refusal.
 */
#include "transport/vrn/fec/reedsolomon.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace velkor::transport::vrn::fec {
namespace {

using common::io::Bytes;

TEST(GF, FieldLaws) {
  for (int a = 1; a < 256; a++) {
    EXPECT_EQ(gf::Mul(static_cast<uint8_t>(a), gf::Inv(static_cast<uint8_t>(a))), 1) << a;
  }
  EXPECT_EQ(gf::Mul(2, 0x80), 0x1d);  // x * x^7 reduces by 0x11d
  EXPECT_EQ(gf::Exp(0, 0), 1);
  // The same value as the product above, reached through the log and exp tables instead of the
  // product table.
  EXPECT_EQ(gf::Exp(2, 8), 0x1d);
}

// Every kernel agrees with the table loop, at lengths around the vector widths.
TEST(GF, KernelsMatchScalar) {
  std::mt19937 rng(7);
  for (Kernel k : {Kernel::kSSSE3, Kernel::kAVX2}) {
    // Running a kernel the CPU lacks would stop the test with an illegal instruction.
    if (!Available(k)) continue;
    for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 1494, 5000}) {
      std::vector<uint8_t> src(n), a(n), b(n);
      for (auto& x : src) x = static_cast<uint8_t>(rng());
      // Both destinations start out equal and random because mul_add reads them; zeroed ones would
      // hide a kernel that ignored the old contents.
      for (size_t i = 0; i < n; i++) a[i] = b[i] = static_cast<uint8_t>(rng());
      // The low bit keeps c from being 0, which would make each product 0 and the comparison weak.
      const uint8_t c = static_cast<uint8_t>(rng() | 1);
      gf::KernelsFor(Kernel::kScalar).mul_add(a.data(), src.data(), c, n);
      gf::KernelsFor(k).mul_add(b.data(), src.data(), c, n);
      EXPECT_EQ(a, b) << KernelName(k) << " mul_add n=" << n;
      // The buffers still hold the mul_add results, so a mul that added instead of overwriting
      // would show up here.
      gf::KernelsFor(Kernel::kScalar).mul(a.data(), src.data(), c, n);
      gf::KernelsFor(k).mul(b.data(), src.data(), c, n);
      EXPECT_EQ(a, b) << KernelName(k) << " mul n=" << n;
    }
  }
}

TEST(ReedSolomon, Limits) {
  // 200 + 56 is exactly 256, the largest total allowed; one more parity shard must be refused.
  EXPECT_TRUE(ReedSolomon::New(200, 56).Ok());
  EXPECT_FALSE(ReedSolomon::New(200, 57).Ok());
  EXPECT_FALSE(ReedSolomon::New(0, 3).Ok());
  EXPECT_FALSE(ReedSolomon::New(3, 0).Ok());
  auto rs = ReedSolomon::New(4, 2);
  ASSERT_TRUE(rs.Ok());
  for (int r = 0; r < 4; r++) {
    for (int c = 0; c < 4; c++) EXPECT_EQ((*rs)->Row(r)[c], r == c ? 1 : 0);
  }
}

// The views point into store, so resizing or replacing a vector there calls for a new view. A
// copied Shards would still point at the original's bytes.
struct Shards {
  std::vector<std::vector<uint8_t>> store;
  std::vector<Bytes> views;
  Shards(int n, size_t len) : store(n, std::vector<uint8_t>(len)) {
    for (auto& s : store) views.emplace_back(s.data(), s.size());
  }
};

// Any P lost shards of a D+P group come back, for every kernel.
TEST(ReedSolomon, RecoversAnyParityCountOfLosses) {
  struct Case {
    int d, p;
  };
  const Case cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 1}, {10, 3}, {20, 10}, {17, 17}, {200, 56}};
  std::mt19937 rng(11);
  for (Kernel k : {Kernel::kScalar, Kernel::kSSSE3, Kernel::kAVX2}) {
    if (!Available(k)) continue;
    for (const Case& c : cases) {
      auto rs = ReedSolomon::New(c.d, c.p, k);
      ASSERT_TRUE(rs.Ok());
      const int total = c.d + c.p;
      const size_t len = 1 + rng() % 300;
      Shards sh(total, len);
      for (int i = 0; i < c.d; i++)
        for (auto& x : sh.store[i]) x = static_cast<uint8_t>(rng());
      ASSERT_FALSE((*rs)->Encode(sh.views));
      const auto want = sh.store;
      // Patterns: the first P shards, the last P data shards, and seeded ones.
      std::vector<std::vector<int>> patterns;
      std::vector<int> first, last;
      // For 17 + 17 this loses all the data shards, so they must come back from parity alone.
      for (int i = 0; i < c.p; i++) first.push_back(i % total);
      for (int i = 0; i < std::min(c.p, c.d); i++) last.push_back(c.d - 1 - i);
      patterns.push_back(first);
      patterns.push_back(last);
      for (int t = 0; t < 6; t++) {
        std::vector<int> all(total);
        for (int i = 0; i < total; i++) all[i] = i;
        std::shuffle(all.begin(), all.end(), rng);
        // The front of a shuffled list gives distinct indexes, so exactly P shards are lost, data
        // and parity mixed.
        all.resize(c.p);
        patterns.push_back(all);
      }
      for (const auto& lost : patterns) {
        std::vector<uint8_t> present(total, 1);
        for (int i : lost) {
          present[i] = 0;
          // Wipes the lost shards so that a rebuild which wrote nothing could not pass on the old
          // bytes.
          std::fill(sh.store[i].begin(), sh.store[i].end(), 0xEE);
        }
        ASSERT_FALSE((*rs)->ReconstructData(sh.views, present));
        // Lost parity shards keep their 0xEE filling, as only data is rebuilt, so the comparison
        // stops at c.d.
        for (int i = 0; i < c.d; i++) ASSERT_EQ(sh.store[i], want[i]) << c.d << "+" << c.p << " shard " << i;
        sh.store = want;
        // Assigning store may move its buffers, so the views are taken afresh before the next
        // pattern.
        for (int i = 0; i < total; i++) sh.views[i] = Bytes(sh.store[i].data(), len);
      }
    }
  }
}

TEST(ReedSolomon, RefusesTooFewOrUnequalShards) {
  auto rs = ReedSolomon::New(3, 2);
  ASSERT_TRUE(rs.Ok());
  Shards sh(5, 10);
  // Only two shards are present where three are needed.
  std::vector<uint8_t> present = {0, 0, 0, 1, 1};
  EXPECT_TRUE((*rs)->ReconstructData(sh.views, present));
  Shards odd(5, 10);
  odd.store[4].resize(9);
  odd.views[4] = Bytes(odd.store[4].data(), 9);
  EXPECT_TRUE((*rs)->Encode(odd.views));
  // Shards 1, 2 and 3 would be enough to rebuild shard 0, yet the call fails: the length check
  // covers each present shard, including the 9-byte one that would not be used.
  present = {0, 1, 1, 1, 1};
  EXPECT_TRUE((*rs)->ReconstructData(odd.views, present));
}

}  // namespace
}  // namespace velkor::transport::vrn::fec
