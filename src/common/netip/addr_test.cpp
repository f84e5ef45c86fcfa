/*
 * Checks parsing, printing, comparison and classification of addresses, along with prefixes and
 * address-port pairs, against literal expected results. Inputs are mostly written as text and
 * turned into values by P, so a parser failure shows up in the other tests too. The larger tests
 * loop over tables and attach the input text to each check, so that a failure names its row.
 */
#include "common/netip/addr.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

namespace velkor::common::netip {
namespace {

// Only for text that must parse: the value is taken without looking at Ok().
Addr P(std::string_view s) { return ParseAddr(s).Value(); }

TEST(Addr, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  std::vector<Case> cases = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"01.2.3.4", nullptr},
      {"1.2.3.04", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.256", nullptr},
      {"1..3.4", nullptr},
      {"1.2.3.4%eth0", nullptr},
      {"1.2.3.4 ", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longest run wins
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:102:304", "::ffff:1.2.3.4"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%", nullptr},
      {"fe80::1%0123456789abcdef", nullptr},  // zone longer than an interface name
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {"1::2::3", nullptr},
      {":1", nullptr},
      {"1:", nullptr},
      {"12345::", nullptr},
      {"::1.2.3.04", nullptr},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
      {"[::1]", nullptr},
  };
  for (const auto& c : cases) {
    Result<Addr> r = ParseAddr(c.in);
    if (c.out == nullptr) {
      // The value is printed only if there is one; a refused result has none.
      EXPECT_FALSE(r.Ok()) << c.in << " -> " << (r.Ok() ? r->String() : "");
      continue;
    }
    // ASSERT ends the test on failure, because the checks below read the value.
    ASSERT_TRUE(r.Ok()) << c.in << ": " << r.Err().Text();
    EXPECT_EQ(r->String(), c.out) << c.in;
    // Printing may change the spelling, as "2001:DB8::1" becomes "2001:db8::1", but parsing the
    // output must give the same value.
    EXPECT_EQ(ParseAddr(r->String()).Value(), *r) << c.in;  // round trip
  }
  EXPECT_EQ(Addr().String(), "invalid IP");
}

TEST(Addr, FamiliesAndMapping) {
  Addr v4 = P("10.0.0.1");
  Addr mapped = P("::ffff:10.0.0.1");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  // Both hold the same 16 bytes, as the As16 check below shows, and differ in kind alone.
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  // This address is not mapped, so Unmap returns it whole, zone included.
  EXPECT_EQ(P("fe80::1%eth0").Unmap(), P("fe80::1%eth0"));
  EXPECT_EQ(v4.As16(), mapped.As16());
  EXPECT_EQ(v4.AsSlice().size(), 4u);
  EXPECT_EQ(mapped.AsSlice().size(), 16u);
  // Sixteen bytes come back as IPv6 even when they hold a mapped address.
  EXPECT_EQ(Addr::FromSlice(mapped.AsSlice()), mapped);
  EXPECT_FALSE(Addr::FromSlice(std::vector<uint8_t>(5)).IsValid());
  EXPECT_EQ(v4.BitLen(), 32);
  EXPECT_EQ(mapped.BitLen(), 128);
  EXPECT_EQ(Addr().BitLen(), 0);
  Addr z = P("fe80::1%eth0");
  EXPECT_EQ(z.Zone(), "eth0");
  EXPECT_NE(z, z.WithZone(""));
  EXPECT_EQ(v4.WithZone("eth0"), v4);  // IPv4 takes no zone
  // Goes through the std::hash specialization and operator==. All four stay only if both kind and
  // zone count: v4 and mapped share their bytes, and z differs from its last neighbour by zone
  // alone.
  std::unordered_set<Addr> set = {v4, mapped, z, z.WithZone("")};
  EXPECT_EQ(set.size(), 4u);
  EXPECT_LT(Addr(), v4);
  // The bytes are equal, so the kind decides the order.
  EXPECT_LT(v4, mapped);
}

TEST(Addr, Classes) {
  struct Case {
    const char* ip;
    // The flags in each row follow this order. link_local is compared with IsLinkLocalUnicast, so
    // the link-local multicast address ff02::1 has false there.
    bool loopback, multicast, priv, link_local, iface_local, unspecified;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"224.0.0.1", false, true, false, false, false, false},
      {"ff02::1", false, true, false, false, false, false},
      {"ff01::1", false, true, false, false, true, false},
      {"ff11::1", false, true, false, false, true, false},  // flag bits set
      {"10.1.2.3", false, false, true, false, false, false},
      {"172.31.0.1", false, false, true, false, false, false},
      {"172.32.0.1", false, false, false, false, false, false},
      {"192.168.1.1", false, false, true, false, false, false},
      {"fd00::1", false, false, true, false, false, false},
      {"169.254.1.1", false, false, false, true, false, false},
      {"fe80::1", false, false, false, true, false, false},
      {"0.0.0.0", false, false, false, false, false, true},
      {"::", false, false, false, false, false, true},
      {"::ffff:127.0.0.1", true, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    Addr a = P(c.ip);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local) << c.ip;
    EXPECT_EQ(a.IsInterfaceLocalMulticast(), c.iface_local) << c.ip;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.ip;
  }
}

TEST(Prefix, MaskedContainsBits) {
  Prefix p(P("10.1.2.3"), 8);
  EXPECT_EQ(p.Bits(), 8);
  // The constructor keeps the host bits, and only Masked clears them.
  EXPECT_EQ(p.String(), "10.1.2.3/8");
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  // Contains masks both sides to 8 bits, so the 1.2.3 still held in p doesn't matter.
  EXPECT_TRUE(p.Contains(P("10.200.0.1")));
  EXPECT_FALSE(p.Contains(P("11.0.0.1")));
  EXPECT_FALSE(p.Contains(P("::ffff:10.0.0.1")));  // other family
  // One more than the 32 bits of IPv4.
  EXPECT_FALSE(Prefix(P("10.0.0.0"), 33).IsValid());
  EXPECT_FALSE(Prefix(P("10.0.0.0"), -1).IsValid());
  EXPECT_FALSE(Prefix().Masked().IsValid());
  Prefix v6 = ParsePrefix("fe80::/10").Value();
  // Ten bits fix 0xfe and the top two bits of the next byte, so the range runs from fe80 up to
  // febf.
  EXPECT_TRUE(v6.Contains(P("febf::1")));
  EXPECT_FALSE(v6.Contains(P("fe80::1%eth0")));  // zoned addresses never match
  EXPECT_EQ(Prefix(P("fe80::1%eth0"), 64).GetAddr().Zone(), "");
  EXPECT_EQ(ParsePrefix("2001:db8::1/33").Value().Masked().String(), "2001:db8::/33");
  EXPECT_EQ(ParsePrefix("1.2.3.4/0").Value().Masked().String(), "0.0.0.0/0");
  // Compared at the shorter length, 8, both become 10.0.0.0.
  EXPECT_TRUE(ParsePrefix("10.0.0.0/8").Value().Overlaps(ParsePrefix("10.1.0.0/16").Value()));
  // In order: no slash, too many bits, a leading zero, no bits at all, a zone, and an address that
  // doesn't parse.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/", "fe80::%eth0/64", "x/8"}) {
    EXPECT_FALSE(ParsePrefix(bad).Ok()) << bad;
  }
}

TEST(AddrPort, String) {
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((AddrPort{P("1.2.3.4"), 80}).String(), "1.2.3.4:80");
  EXPECT_EQ((AddrPort{P("fe80::1%eth0"), 80}).String(), "[fe80::1%eth0]:80");
  EXPECT_EQ(AddrPort{}.String(), "invalid AddrPort");
}

}  // namespace
}  // namespace velkor::common::netip
