/*
 * Checks the country reader on small tables built in memory and, in the last test, on the built-in
 * ones. The tables are gzipped and served by name through Resources, so LoadTables gets them by
 * way of Gunzip, and Answer turns a lookup into one string to compare. The override test is a
 * single sequence on one reader: its expectations depend on the sets, deletes and replacements
 * before them, so the steps cannot be reordered.
 */
#include "geoip/reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "vkgeo/testing.h"

namespace velkor::geoip {
namespace {

using common::netip::Addr;
using common::netip::ParseAddr;
using common::netip::ParsePrefix;

Addr A(const char* text) { return ParseAddr(text).Value(); }

std::vector<uint8_t> Gzip(const std::vector<uint8_t>& data) {
  z_stream z{};
  // Window bits 31 are 15 for the largest window plus 16 for a gzip wrapper instead of zlib's. The
  // buffer has deflateBound's size, so one deflate call with Z_FINISH completes the stream.
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Resources by name, read and decompressed as the built-in ones are.
auto Resources(std::map<std::string, std::vector<uint8_t>> files) {
  return [files = std::move(files)](std::string_view name) -> Result<std::vector<uint8_t>> {
    auto it = files.find(std::string(name));
    if (it == files.end()) return common::exceptions::Errno(ENOENT);
    return Gunzip(it->second);
  };
}

std::vector<uint8_t> V4Table() {
  return vkgeo::testing::Build({{"T4", 0, 0}}, {{0x0A000000, 1 << 24, 0}}, {});
}
// The mapped block ::ffff:0:0/96 has a country of its own, M6, which tells an answer from this
// table apart from an override's or the IPv4 table's.
std::vector<uint8_t> V6Table() {
  return vkgeo::testing::Build({{"M6", 0, 0}, {"T6", 0, 0}}, {},
                               {{A("::ffff:0:0").As16(), 96, 0}, {A("2001:db8::").As16(), 32, 1}});
}

std::string Answer(Reader& r, const Addr& a) {
  auto got = r.Lookup(a);
  if (!got.Ok()) return "error: " + got.Err().Text();
  return *got ? (*got)->Country : "";
}

Override O(const char* id, const char* prefix, const char* country) {
  return Override{id, ParsePrefix(prefix).Value(), country, 1.5f, 2.5f};
}

TEST(GeoIP, LoadErrors) {
  std::vector<uint8_t> garbage(64, 'x');
  struct Case {
    std::map<std::string, std::vector<uint8_t>> files;
    std::string want;
  } cases[] = {
      {{}, "no embedded geoip assets found"},
      {{{"assets/v4.vk.gz", {1, 2, 3}}, {"assets/v6.vk.gz", Gzip({})}}, "no embedded geoip assets found"},
      {{{"assets/v4.vk.gz", Gzip(garbage)}, {"assets/v6.vk.gz", Gzip(V6Table())}}, "invalid vkgeo file"},
      {{{"assets/v4.vk.gz", Gzip(V4Table())}, {"assets/v6.vk.gz", Gzip({'V', 'K'})}}, "unexpected EOF"},
      {{{"assets/v6.vk.gz", Gzip(V6Table())}}, ""},
  };
  for (const auto& c : cases) {
    // An unreadable or empty resource counts as absent, so the second case ends like the first; a
    // readable but damaged table fails the load even when the other table is good.
    auto r = LoadTables(Resources(c.files));
    EXPECT_EQ(r.Ok() ? "" : r.Err().Text(), c.want);
  }
  // Without an IPv4 table an IPv4 address is unknown, not an error.
  auto only6 = LoadTables(Resources({{"assets/v6.vk.gz", Gzip(V6Table())}})).Value();
  EXPECT_EQ(Answer(*only6, A("10.0.0.1")), "");
  // With only the IPv6 table the zero address is an error, while with only the IPv4 table it is
  // merely unknown: the error comes from the IPv6 table's lookup.
  EXPECT_EQ(Answer(*only6, Addr()), "error: invalid address");
  auto only4 = LoadTables(Resources({{"assets/v4.vk.gz", Gzip(V4Table())}})).Value();
  EXPECT_EQ(Answer(*only4, Addr()), "");
}

TEST(GeoIP, GunzipRefusesDamage) {
  auto gz = Gzip(V4Table());
  EXPECT_EQ(Gunzip(gz).Value(), V4Table());
  auto two = gz;
  two.insert(two.end(), gz.begin(), gz.end());
  EXPECT_EQ(Gunzip(two).Value().size(), 2 * V4Table().size());
  auto bad_sum = gz;
  // The trailer is four CRC bytes and then four length bytes, so size - 6 is the third CRC byte;
  // the compressed data itself stays intact.
  bad_sum[bad_sum.size() - 6] ^= 1;  // the CRC-32 of the trailer
  EXPECT_FALSE(Gunzip(bad_sum).Ok());
  auto cut = gz;
  cut.resize(cut.size() / 2);
  EXPECT_EQ(Gunzip(cut).Err().Text(), "unexpected EOF");
  EXPECT_FALSE(Gunzip(std::vector<uint8_t>{'x', 'y', 'z'}).Ok());
}

TEST(GeoIP, OverridesBeforeTables) {
  auto r = LoadTables(Resources({{"assets/v4.vk.gz", Gzip(V4Table())}, {"assets/v6.vk.gz", Gzip(V6Table())}}))
               .Value();
  r->SetOverride(O("a", "10.0.0.0/8", "O8"));
  r->SetOverride(O("b", "10.1.0.0/16", "O16"));
  r->SetOverride(O("c", "::ffff:11.0.0.0/104", "MAPPED"));
  r->SetOverride(O("d", "12.1.2.3/8", "a long name"));
  r->SetOverride(O("e", "2001:db8:5::/48", "O48"));
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "O16"},      {"10.2.0.1", "O8"},        {"::ffff:10.1.2.3", "O16"},
      {"11.0.0.1", ""},         {"::ffff:11.0.0.1", "M6"},  // a mapped prefix matches nothing
      {"::ffff:9.9.9.9", "M6"},  // unmatched mapped addresses go to the IPv6 table
      {"12.200.0.1", "a long name"}, {"2001:db8:5::1", "O48"}, {"2001:db8:6::1", "T6"},
      {"9.0.0.1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(*r, A(c.addr)), c.want) << c.addr;
  auto geo = r->Lookup(A("10.1.2.3")).Value();
  EXPECT_EQ(geo->Latitude, 1.5f);
  EXPECT_EQ(geo->Longitude, 2.5f);
  EXPECT_EQ(Answer(*r, Addr()), "error: invalid address");

  r->SetOverride(O("b", "10.1.0.0/16", "NEW"));  // same ID replaces
  EXPECT_EQ(Answer(*r, A("10.1.2.3")), "NEW");
  r->DeleteOverride("nope");
  r->DeleteOverride("b");
  EXPECT_EQ(Answer(*r, A("10.1.2.3")), "O8");

  r->ReplaceOverrides({O("x", "10.0.0.0/8", "first"), O("x", "10.0.0.0/8", "later")});
  EXPECT_EQ(Answer(*r, A("10.1.2.3")), "later");
  EXPECT_EQ(Answer(*r, A("12.200.0.1")), "");
  r->ReplaceOverrides({});
  EXPECT_EQ(Answer(*r, A("10.1.2.3")), "T4");
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(Answer(*r, A("10.1.2.3")), "T4");
}

TEST(GeoIP, ReaderWithoutStoreIgnoresOverrides) {
  Reader r;
  r.SetOverride(O("a", "10.0.0.0/8", "O8"));
  r.ReplaceOverrides({O("a", "10.0.0.0/8", "O8")});
  EXPECT_EQ(Answer(r, A("10.1.2.3")), "");
}

TEST(GeoIP, NewLoadsBuiltInTablesOnce) {
  std::shared_ptr<Reader> got[4];
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of got, and the joins come before the reads; racing first
  // calls must all end with one reader.
  for (auto& g : got) threads.emplace_back([&g] { g = New().Value(); });
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  auto r = got[0];
  EXPECT_EQ(Answer(*r, A("1.0.0.1")), "AU");
  EXPECT_EQ(Answer(*r, A("2001:2::1")), "JP");
  EXPECT_EQ(Answer(*r, A("::ffff:1.0.0.1")), "");  // the IPv6 table holds nothing mapped
}

}  // namespace
}  // namespace velkor::geoip
