/*
 * Checks the checksum variants against a plain word-by-word reference. Variants() pairs each
 * implementation with whether this processor can run it, and the tests skip those it cannot. Fixed
 * cases pin the folding rules, random and all-0xFF buffers cover lengths, alignments and carries,
 * and the last test checks that partial sums can be chained.
 */
#include "tun/internal/tschecksum/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tun/internal/tschecksum/variants.h"

namespace velkor::tun::internal::tschecksum {
namespace {

// The definition, word by word.
uint16_t Naive(const uint8_t* p, size_t n, uint16_t initial) {
  // 64 bits hold the sum of all inputs used here without overflow, so folding can wait until the
  // end.
  uint64_t s = initial;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  // An odd last byte counts as a high byte: 61 62 63 sums as 0x6162 + 0x6300 = 0xC462.
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

struct Variant {
  const char* name;
  ChecksumFunc fn;
  // Must be checked before fn is called, since running unsupported instructions would crash the
  // test.
  bool available;
};

std::vector<Variant> Variants() {
  return {{"amd64", ChecksumAMD64, true},
          {"sse2", ChecksumSSE2, HasSSE2()},
          {"avx2", ChecksumAVX2, HasAVX2()},
          {"selected", Selected(), true}};
}

TEST(Checksum, KnownValues) {
  struct Case {
    std::vector<uint8_t> data;
    uint16_t initial, want;
  } cases[] = {
      {{}, 0, 0},
      {{}, 0xFFFF, 0xFFFF},
      {{0x61, 0x62, 0x63}, 0, 0xC462},
      {{0xFF, 0xFF, 0x00, 0x01}, 0, 0x0001},
      {{0x01}, 0, 0x0100},
      {{0, 0, 0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Checksum(c.data, c.initial), c.want);
    for (const auto& v : Variants()) {
      // Checksum answers empty input itself by returning initial, so the variants are not called
      // with it.
      if (!v.available || c.data.empty()) continue;
      EXPECT_EQ(v.fn(c.data.data(), c.data.size(), c.initial), c.want) << v.name;
    }
  }
}

// Every variant against the definition, for lengths 0..600 at 32 starting
// alignments, over random bytes and over all-0xFF bytes (worst for carries).
TEST(Checksum, DifferentialAgainstDefinition) {
  std::mt19937 rng(1071);
  // The 64 spare bytes cover the furthest read, 31 + 600 = 631.
  std::vector<uint8_t> random(600 + 64), ones(600 + 64, 0xFF);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  for (const auto& v : Variants()) {
    if (!v.available) continue;
    for (const auto* buf : {&random, &ones}) {
      for (size_t align = 0; align < 32; align++) {
        for (size_t n = 1; n <= 600; n++) {
          const uint8_t* p = buf->data() + align;
          // Truncated to 16 bits so the seed varies with the length: n = 9 gives 71271 - 65536 =
          // 5735.
          uint16_t initial = static_cast<uint16_t>(n * 7919);
          ASSERT_EQ(v.fn(p, n, initial), Naive(p, n, initial))
              << v.name << " len " << n << " align " << align;
        }
      }
    }
  }
}

TEST(Checksum, LargeInputsExact) {
  std::mt19937 rng(8200);
  // 524287 is one byte below 512 KiB, the limit up to which the variants promise exact results.
  for (size_t n : {65535u, 65536u, 131071u, 524287u}) {
    std::vector<uint8_t> random(n), ones(n, 0xFF);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    for (const auto& v : Variants()) {
      if (!v.available) continue;
      EXPECT_EQ(v.fn(random.data(), n, 0x1234), Naive(random.data(), n, 0x1234)) << v.name << n;
      EXPECT_EQ(v.fn(ones.data(), n, 0xFFFF), Naive(ones.data(), n, 0xFFFF)) << v.name << n;
    }
  }
}

TEST(Checksum, ChainingAtEvenSplits) {
  std::mt19937 rng(793);
  std::vector<uint8_t> data(300);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::span<const uint8_t> all(data);
  uint16_t whole = Checksum(all, 0);
  // Only even cuts work, because an odd one would swap high and low bytes in the second part. Cuts
  // at 0 and 300 also pass an empty part through.
  for (size_t cut = 0; cut <= data.size(); cut += 2) {
    EXPECT_EQ(Checksum(all.subspan(cut), Checksum(all.first(cut), 0)), whole) << cut;
  }
}

}  // namespace
}  // namespace velkor::tun::internal::tschecksum
