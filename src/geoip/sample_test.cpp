// The built-in tables on a seeded sample of addresses: each answers as the
// source text, as the IPv6 pass in file order and as libmaxminddb on an MMDB
// file written from the same text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <maxminddb.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "geoip/reader.h"

namespace velkor::geoip {
namespace {

using common::netip::Addr;
using u128 = unsigned __int128;

// Both ends are inclusive, and an empty cc stands for no country.
struct TextRange {
  u128 lo, hi;
  std::string cc;
};

// Takes the first byte as the most significant, so numbers compare in address order and adding one
// gives the next address.
u128 V6Number(const std::array<uint8_t, 16>& b) {
  u128 v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}
std::array<uint8_t, 16> V6Bytes(u128 v) {
  std::array<uint8_t, 16> b;
  for (int i = 15; i >= 0; i--, v >>= 8) b[i] = uint8_t(v);
  return b;
}

std::vector<TextRange> ReadText(const char* path, bool v6) {
  std::ifstream in(path);
  std::vector<TextRange> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream s(line);
    std::string lo, hi, cc;
    std::getline(s, lo, ',');
    std::getline(s, hi, ',');
    std::getline(s, cc);
    TextRange r;
    r.cc = cc == "??" ? "" : cc;
    if (v6) {
      std::array<uint8_t, 16> a, b;
      inet_pton(AF_INET6, lo.c_str(), a.data());
      inet_pton(AF_INET6, hi.c_str(), b.data());
      r.lo = V6Number(a);
      r.hi = V6Number(b);
    } else {
      r.lo = std::stoull(lo);
      r.hi = std::stoull(hi);
    }
    out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const TextRange& a, const TextRange& b) { return a.lo < b.lo; });
  return out;
}

// Needs t sorted by lo and free of overlaps: upper_bound gives the first range that starts after
// x, so the one before it is the only candidate. With 10-19 and 30-39, x = 25 lands on the second,
// steps back to the first and fails 25 <= 19, so the answer is empty.
std::string TextAnswer(const std::vector<TextRange>& t, u128 x) {
  auto it = std::upper_bound(t.begin(), t.end(), x, [](u128 v, const TextRange& r) { return v < r.lo; });
  if (it == t.begin()) return "";
  --it;
  return x <= it->hi ? it->cc : "";
}

std::string Country(const Result<std::shared_ptr<const Geo>>& r) {
  if (!r.Ok()) return "error: " + r.Err().Text();
  return *r ? (*r)->Country : "";
}

class Mmdb {
 public:
  Mmdb() { ok_ = MMDB_open(VELKOR_GEOIP_MMDB, MMDB_MODE_MMAP, &db_) == MMDB_SUCCESS; }
  ~Mmdb() {
    if (ok_) MMDB_close(&db_);
  }
  bool Ok() const { return ok_; }
  std::string Lookup(const Addr& a) {
    sockaddr_storage ss{};
    if (a.Is4()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      auto b = a.As4();
      std::memcpy(&sin->sin_addr, b.data(), 4);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      auto b = a.As16();
      std::memcpy(&sin6->sin6_addr, b.data(), 16);
    }
    int err = 0;
    auto res = MMDB_lookup_sockaddr(&db_, reinterpret_cast<sockaddr*>(&ss), &err);
    // A failed lookup, an address without an entry and an entry without a country all give the
    // empty string, which is how TextAnswer says unknown.
    if (err != MMDB_SUCCESS || !res.found_entry) return "";
    MMDB_entry_data_s data;
    if (MMDB_get_value(&res.entry, &data, "country", nullptr) != MMDB_SUCCESS || !data.has_data) return "";
    // The string points into the database and has no terminating zero, so its length must come
    // from data_size.
    return std::string(data.utf8_string, data.data_size);
  }

 private:
  MMDB_s db_{};
  bool ok_ = false;
};

TEST(GeoIPSample, AnswersAsSourceTextLinearPassAndMmdb) {
  auto v4_bytes = ReadGz("assets/v4.vk.gz").Value();
  auto v6_bytes = ReadGz("assets/v6.vk.gz").Value();
  auto v4 = vkgeo::Reader::FromBytes(v4_bytes).Value();
  auto v6 = vkgeo::Reader::FromBytes(v6_bytes).Value();
  auto reader = New().Value();
  auto text4 = ReadText(VELKOR_GEOIP_V4_TEXT, false);
  auto text6 = ReadText(VELKOR_GEOIP_V6_TEXT, true);
  ASSERT_FALSE(text4.empty());
  ASSERT_FALSE(text6.empty());
  Mmdb mmdb;
  ASSERT_TRUE(mmdb.Ok());

  // The fixed seed makes each run draw the same points from the same tables.
  std::mt19937_64 rng(60);
  // Range edges, a step outside them and a point inside, then random ones.
  auto sample = [&](const std::vector<TextRange>& t, u128 top, int n) {
    std::vector<u128> out;
    for (int i = 0; i < n; i++) {
      const auto& r = t[rng() % t.size()];
      out.push_back(r.lo);
      out.push_back(r.hi);
      // The guards keep the step inside the address space: above the top IPv6 address the sum
      // would wrap to 0, and below 0 to the top.
      if (r.hi < top) out.push_back(r.hi + 1);
      if (r.lo > 0) out.push_back(r.lo - 1);
      out.push_back(r.lo + (u128(rng()) % (r.hi - r.lo + 1)));
      out.push_back(top == 0xFFFFFFFF ? u128(uint32_t(rng())) : (u128(rng()) << 64 | rng()));
    }
    return out;
  };
  int checked = 0;
  for (u128 x : sample(text4, 0xFFFFFFFF, 2000)) {
    Addr a = Addr::V4(uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x));
    std::string want = TextAnswer(text4, x);
    ASSERT_EQ(Country(v4.Lookup(a)), want) << a.String();
    ASSERT_EQ(Country(reader->Lookup(a)), want) << a.String();
    ASSERT_EQ(mmdb.Lookup(a), want) << a.String();
    checked++;
  }
  auto six = sample(text6, ~u128(0), 60);
  six.push_back(V6Number(Addr::V4(1, 0, 0, 1).As16()) | u128(0xFFFF) << 32);  // mapped: no country
  for (u128 x : six) {
    Addr a = Addr::From16(V6Bytes(x));
    std::string want = TextAnswer(text6, x);
    ASSERT_EQ(Country(v6.Lookup(a)), want) << a.String();
    ASSERT_EQ(Country(v6.LookupV6Linear(a.As16())), want) << a.String();
    ASSERT_EQ(Country(reader->Lookup(a)), want) << a.String();
    ASSERT_EQ(mmdb.Lookup(a), want) << a.String();
    checked++;
  }
  // The IPv4 rounds give at most 2000 * 6 = 12000 points and the IPv6 ones at most 60 * 6 + 1 =
  // 361, so the bound is passed only if both loops ran.
  EXPECT_GT(checked, 12000);
}

}  // namespace
}  // namespace velkor::geoip
