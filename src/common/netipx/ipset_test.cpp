/*
 * Checks that a built set answers membership, range and prefix queries as its inputs demand. Fixed
 * cases cover merging, both ends of the address spaces and the error path. A random test then
 * compares the set with a linear scan over the same prefixes and rebuilds it from its own prefix
 * cover. The two literal helpers dereference the parse result without looking at it, so they take
 * only valid text.
 */
#include "common/netipx/ipset.h"

#include <gtest/gtest.h>

#include <random>

namespace velkor::common::netipx {
namespace {

Addr A(const char* s) { return *netip::ParseAddr(s); }
Prefix P(const char* s) { return *netip::ParsePrefix(s); }

TEST(IPSet, MergesAndFinds) {
  IPSetBuilder b;
  b.AddPrefix(P("10.1.2.3/8"));  // host bits ignored
  b.Add(A("192.168.1.1"));
  b.Add(A("192.168.1.2"));  // touches the previous one
  b.AddPrefix(P("2001:db8::/32"));
  b.AddRange({A("172.16.0.5"), A("172.16.0.9")});
  auto set = b.Build();
  ASSERT_TRUE(set.Ok()) << set.Err().String();
  struct Case {
    const char* ip;
    bool in;
  } cases[] = {
      {"10.0.0.0", true},    {"10.255.255.255", true}, {"11.0.0.0", false},   {"9.255.255.255", false},
      {"192.168.1.1", true}, {"192.168.1.2", true},    {"192.168.1.3", false}, {"172.16.0.4", false},
      {"172.16.0.9", true},  {"2001:db8::1", true},    {"2001:db9::", false},  {"::ffff:10.0.0.1", false},
      {"fe80::1%eth0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set->Contains(A(c.ip)), c.in) << c.ip;
  EXPECT_FALSE(set->Contains(Addr()));
  auto ranges = set->Ranges();
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[2].String(), "192.168.1.1-192.168.1.2");
  EXPECT_TRUE(set->ContainsPrefix(P("10.2.0.0/16")));
  EXPECT_FALSE(set->ContainsPrefix(P("10.0.0.0/7")));
}

TEST(IPSet, EdgesOfTheSpace) {
  IPSetBuilder b;
  // The range of a /0 ends at the highest address of its family, where end + 1 wraps to zero;
  // merging and splitting into prefixes must both cope with that.
  b.AddPrefix(P("0.0.0.0/0"));
  b.AddPrefix(P("::/0"));
  auto set = *b.Build();
  EXPECT_TRUE(set.Contains(A("255.255.255.255")));
  EXPECT_TRUE(set.Contains(A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  ASSERT_EQ(set.Prefixes().size(), 2u);
  EXPECT_EQ(set.Prefixes()[0].String(), "0.0.0.0/0");
  EXPECT_EQ(set.Prefixes()[1].String(), "::/0");
}

TEST(IPSet, InvalidInputIsTheError) {
  IPSetBuilder b;
  b.AddPrefix(Prefix());
  b.Add(Addr());
  auto set = b.Build();
  ASSERT_FALSE(set.Ok());
  EXPECT_EQ(set.Err().Text(), "invalid prefix invalid Prefix");
  IPSetBuilder r;
  r.AddRange({A("10.0.0.9"), A("10.0.0.1")});
  EXPECT_EQ(r.Build().Err().Text(), "invalid range 10.0.0.9-10.0.0.1");
}

// Seeded differential test against a plain list of prefixes.
TEST(IPSet, AgreesWithLinearReference) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; round++) {
    std::vector<Prefix> prefixes;
    IPSetBuilder b;
    int n = 1 + int(rng() % 40);
    for (int i = 0; i < n; i++) {
      bool v6 = rng() % 3 == 0;
      std::array<uint8_t, 16> bytes{};
      // Few distinct high bytes so that prefixes overlap and touch.
      for (auto& x : bytes) x = uint8_t(rng() % 4);
      Addr a = v6 ? Addr::From16(bytes) : Addr::V4(bytes[0], bytes[1], bytes[2], bytes[3]);
      int bits = int(rng() % (a.BitLen() + 1));
      // Maps the length into 20..32 for IPv4 and, on the next line, 100..128 for IPv6.
      if (!v6) bits = 20 + bits % 13;
      if (v6) bits = 100 + bits % 29;
      Prefix p(a, bits);
      // The reference keeps the masked prefix while the builder gets the one with host bits, so
      // masking is compared too.
      prefixes.push_back(p.Masked());
      b.AddPrefix(p);
    }
    auto set = *b.Build();
    for (int q = 0; q < 400; q++) {
      std::array<uint8_t, 16> bytes{};
      for (auto& x : bytes) x = uint8_t(rng() % 4);
      Addr a = q % 3 == 0 ? Addr::From16(bytes) : Addr::V4(bytes[0], bytes[1], bytes[2], bytes[3]);
      bool want = false;
      for (const auto& p : prefixes) want = want || p.Contains(a);
      ASSERT_EQ(set.Contains(a), want) << a.String();
    }
    // The prefix cover describes the same set.
    IPSetBuilder again;
    for (const auto& p : set.Prefixes()) again.AddPrefix(p);
    EXPECT_TRUE(*again.Build() == set);
  }
}

}  // namespace
}  // namespace velkor::common::netipx
