#include "vkgeo/reader.h"

#include <gtest/gtest.h>

#include <random>

#include "vkgeo/testing.h"

namespace velkor::vkgeo {
namespace {

using common::netip::Addr;
using common::netip::ParseAddr;
using testing::Build;

Addr A(const char* text) { return ParseAddr(text).Value(); }
std::array<uint8_t, 16> B16(const char* text) { return A(text).As16(); }

// "" for none, "error: text" for a failure, else the country code.
std::string Answer(const Reader& r, const Addr& a) {
  auto got = r.Lookup(a);
  if (!got.Ok()) return "error: " + got.Err().Text();
  return *got ? (*got)->Country : "";
}

TEST(Vkgeo, OpenChecksHeaderInOrder) {
  auto header_only = [](uint16_t version, const char* magic, uint64_t off_v4, uint64_t off_v6) {
    auto b = Build({}, {}, {}, version);
    b.resize(64);
    std::memcpy(b.data(), magic, 4);
    for (int i = 0; i < 8; i++) b[24 + i] = uint8_t(off_v4 >> (8 * i)), b[32 + i] = uint8_t(off_v6 >> (8 * i));
    return b;
  };
  struct Case {
    std::vector<uint8_t> data;
    std::string want;  // empty: opens
  } cases[] = {
      {std::vector<uint8_t>(63, 0), "unexpected EOF"},
      {header_only(2, "VKGI", 64, 64), "unsupported vkgeo version"},
      {header_only(2, "VKGX", 64, 64), "invalid vkgeo file"},
      {header_only(1, "VKGI", 65, 64), "unexpected EOF"},
      {header_only(1, "VKGI", 64, ~uint64_t(0)), "unexpected EOF"},
      {header_only(1, "VKGI", 64, 64), ""},
  };
  for (const auto& c : cases) {
    auto r = Reader::FromBytes(c.data);
    EXPECT_EQ(r.Ok() ? "" : r.Err().Text(), c.want);
  }
  // A bare header opens, and every lookup then runs off the end.
  auto bare = header_only(1, "VKGI", 64, 64);
  auto r = Reader::FromBytes(bare).Value();
  EXPECT_EQ(r.Header().OffV4, 64u);
  EXPECT_EQ(Answer(r, A("1.2.3.4")), "error: unexpected EOF");
  EXPECT_EQ(Answer(r, A("2001:db8::1")), "error: unexpected EOF");
  EXPECT_EQ(Answer(r, Addr()), "error: invalid address");
}

TEST(Vkgeo, LookupAnswersTable) {
  auto data = Build({{"AA", 1.5f, -2.25f}, {"b ", 0, 0}, {"ZZ", 3, 4}, {"MP", 0, 0}},
                    {{0x0A000000, 256, 0}, {0x0A000200, 3, 1}, {0x0B000000, 1, 9}, {0xFFFFFF00, 256, 2}},
                    {{B16("::ffff:0:0"), 96, 3},
                     {B16("2001:db8::"), 32, 0},
                     {B16("2001:db8:1::"), 48, 1},
                     {B16("2001:db9::1"), 32, 2},  // host bits set: never matches
                     {B16("2400::"), 16, 7},
                     {B16("::"), 0, 2}});
  auto r = Reader::FromBytes(data).Value();
  struct Case {
    const char* addr;
    std::string want;
  } cases[] = {
      {"10.0.0.0", "AA"},         {"10.0.0.255", "AA"},     {"10.0.1.0", ""},  // first + size is out
      {"10.0.2.2", "b "},         {"10.0.2.3", ""},         {"9.255.255.255", ""},
      {"255.255.255.255", "ZZ"},  {"255.255.255.0", "ZZ"},  {"11.0.0.0", "error: record id out of range"},
      {"::ffff:10.0.0.1", "MP"},  // mapped: the IPv6 section answers
      {"2001:db8:1::1", "AA"},    // the earlier, shorter prefix wins
      {"2001:db9::1", "ZZ"},      // falls through to ::/0
      {"2400::1", "error: record id out of range"},
      {"fe80::1", "ZZ"},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(r, A(c.addr)), c.want) << c.addr;
  auto geo = r.Lookup(A("10.0.0.1")).Value();
  EXPECT_EQ(geo->Latitude, 1.5f);
  EXPECT_EQ(geo->Longitude, -2.25f);
}

TEST(Vkgeo, SectionRunningPastTheEnd) {
  auto data = Build({{"AA", 0, 0}}, {{0x0A000000, 256, 0}, {0x0B000000, 256, 0}},
                    {{B16("2001:db8::"), 32, 0}, {B16("2002::"), 16, 0}});
  data.resize(data.size() - 1);  // cuts the second IPv6 entry
  auto r = Reader::FromBytes(data).Value();
  EXPECT_EQ(Answer(r, A("2001:db8::5")), "AA");  // found before the cut
  EXPECT_EQ(Answer(r, A("2002::1")), "error: unexpected EOF");
  EXPECT_EQ(Answer(r, A("2001:db8::5")), "AA");  // a failed lookup changes nothing
}

// The search used by Lookup against the linear pass on random tables, sorted
// and disjoint (binary search) or shuffled and overlapping (the pass).
TEST(Vkgeo, IPv6SearchMatchesLinearPass) {
  std::mt19937_64 rng(60);
  for (int round = 0; round < 200; round++) {
    bool sorted = round % 2 == 0;
    std::vector<testing::Prefix> prefixes;
    std::array<uint8_t, 16> cur{};
    int n = 1 + rng() % 40;
    for (int i = 0; i < n; i++) {
      uint8_t bits = uint8_t(rng() % 130);
      std::array<uint8_t, 16> a{};
      if (sorted) {
        // Step past the previous entry by a random amount at a random byte.
        int at = rng() % 16;
        for (int j = at; j >= 0 && ++cur[j] == 0; j--) {
        }
        a = cur;
        bits = uint8_t(8 * (at + 1));
        for (int j = at + 1; j < 16; j++) a[j] = 0;
        cur = a;
        for (int j = at + 1; j < 16; j++) cur[j] = 0xFF;  // next entry starts past this one's end
      } else {
        for (auto& b : a) b = uint8_t(rng() % 4);
        for (int bit = bits; bit < 128; bit++) a[bit / 8] &= uint8_t(~(0x80 >> (bit % 8)));
      }
      prefixes.push_back({a, bits, uint32_t(rng() % 3)});
    }
    auto data = Build({{"AA", 0, 0}, {"BB", 0, 0}}, {}, prefixes);
    auto r = Reader::FromBytes(data).Value();
    for (int q = 0; q < 50; q++) {
      std::array<uint8_t, 16> a = prefixes[rng() % prefixes.size()].Address;
      if (q % 3 == 0) a[rng() % 16] ^= uint8_t(1 << (rng() % 8));
      if (q % 5 == 0) a[15] = uint8_t(rng());
      auto fast = r.Lookup(Addr::From16(a));
      auto slow = r.LookupV6Linear(a);
      ASSERT_EQ(fast.Ok(), slow.Ok());
      if (!fast.Ok()) {
        EXPECT_EQ(fast.Err().Text(), slow.Err().Text());
        continue;
      }
      ASSERT_EQ(bool(*fast), bool(*slow)) << "round " << round;
      if (*fast) {
        EXPECT_EQ((*fast)->Country, (*slow)->Country);
      }
    }
  }
}

}  // namespace
}  // namespace velkor::vkgeo
