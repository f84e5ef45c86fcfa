/*
 * Tests the address values through their public functions, with IPv4 inputs made by V4 and IPv6
 * inputs by AddrFrom16. The subnet cases start at AddressWithPrefix::ToSubnet, while the error
 * cases call NewSubnet directly, since ToSubnet masks the address first and so would not show the
 * host-bit error. The rest covers prefix matching, length panics, clamped time and host
 * conversions.
 */
#include "tun/internal/gtcpip/address.h"

#include <gtest/gtest.h>

#include <limits>

namespace velkor::tun::internal::gtcpip {
namespace {

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t x[4] = {a, b, c, d};
  return AddrFrom4(x);
}

TEST(Address, SubnetOfPrefix) {
  // The prefixes cover a byte boundary, a split byte, zero and a value past 32 bits. With 12, the
  // second byte is 1 & 0xf0 = 0.
  struct Case {
    Address addr;
    int prefix;
    Address want_id;
    std::vector<uint8_t> want_mask;
  } cases[] = {
      {V4(192, 168, 1, 77), 24, V4(192, 168, 1, 0), {0xff, 0xff, 0xff, 0}},
      {V4(10, 1, 2, 3), 12, V4(10, 0, 0, 0), {0xff, 0xf0, 0, 0}},
      {V4(10, 1, 2, 3), 0, V4(0, 0, 0, 0), {0, 0, 0, 0}},
      {V4(10, 1, 2, 3), 40, V4(10, 1, 2, 3), {0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    Subnet s = AddressWithPrefix{c.addr, c.prefix}.ToSubnet();
    EXPECT_EQ(s.ID(), c.want_id) << c.prefix;
    EXPECT_EQ(s.Mask(), MaskFrom(c.want_mask)) << c.prefix;
  }
  Subnet s24 = AddressWithPrefix{V4(192, 168, 1, 77), 24}.ToSubnet();
  EXPECT_EQ(s24.Prefix(), 24);
  EXPECT_EQ(s24.Broadcast(), V4(192, 168, 1, 255));
  EXPECT_TRUE(s24.IsBroadcast(V4(192, 168, 1, 255)));
  EXPECT_EQ(s24.String(), "192.168.1.0/24");
  // Even the subnet's own Broadcast() result is refused once the prefix is above 30.
  for (int p : {31, 32}) {
    Subnet s = AddressWithPrefix{V4(192, 168, 1, 77), p}.ToSubnet();
    EXPECT_FALSE(s.IsBroadcast(s.Broadcast())) << p;
  }

  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  Subnet s96 = AddressWithPrefix{AddrFrom16(mapped), 96}.ToSubnet();
  EXPECT_EQ(s96.Prefix(), 96);
  EXPECT_EQ(s96.Mask().String(), "ffffffffffffffffffffffff00000000");
  // Prefix 0 clears the bytes but keeps the length at 16, so the ID differs from the empty
  // address.
  Subnet s0 = AddressWithPrefix{AddrFrom16(mapped), 0}.ToSubnet();
  EXPECT_TRUE(s0.ID().Unspecified());
  EXPECT_EQ(s0.ID().Len(), 16);
  EXPECT_EQ(s0.Mask().Len(), 16);
  // An IPv6 address is never inside an IPv4 subnet, whatever its bytes.
  Subnet any4 = AddressWithPrefix{V4(0, 0, 0, 0), 0}.ToSubnet();
  EXPECT_FALSE(any4.Contains(AddrFrom16(mapped)));
}

TEST(Address, NewSubnetErrors) {
  uint8_t m24[] = {0xff, 0xff, 0xff, 0};
  EXPECT_EQ(NewSubnet(V4(10, 0, 0, 1), MaskFrom(m24)).Err().Text(),
            "subnet address has bits set outside the mask");
  // Three mask bytes against a 4-byte address fail the length test, which runs before the bits are
  // compared.
  EXPECT_EQ(NewSubnet(V4(10, 0, 0, 0), MaskFrom(std::span<const uint8_t>(m24, 3))).Err().Text(),
            "subnet length of address and mask differ");
  EXPECT_TRUE(NewSubnet(V4(10, 0, 0, 0), MaskFrom(m24)).Ok());
}

TEST(Address, ValueOperations) {
  EXPECT_EQ(V4(10, 0, 0, 1).MatchingPrefix(V4(10, 0, 0, 3)), 30);
  EXPECT_EQ(V4(10, 0, 0, 1).MatchingPrefix(V4(10, 0, 0, 1)), 32);
  uint8_t six[16] = {};
  EXPECT_THROW(V4(10, 0, 0, 1).MatchingPrefix(AddrFrom16(six)), PanicException);
  EXPECT_THROW(V4(10, 0, 0, 1).As16(), PanicException);
  EXPECT_THROW(Address().As4(), PanicException);

  uint8_t m[] = {0xff, 0, 0xff, 0};
  // Leading ones are summed per byte: 8 + 0 + 8 + 0.
  EXPECT_EQ(MaskFrom(m).Prefix(), 16);
  uint8_t m24[] = {0xff, 0xff, 0xff, 0};
  EXPECT_EQ(MaskFrom(m24).String(), "ffffff00000000000000000000000000");

  EXPECT_TRUE(Address().Unspecified());
  // Both hold zero bytes, and only the lengths 0 and 4 tell them apart.
  EXPECT_FALSE(Address().Equal(V4(0, 0, 0, 0)));
  Address a = V4(1, 2, 3, 4);
  a.AsSlice()[0] = 9;  // shares the storage
  EXPECT_EQ(a, V4(9, 2, 3, 4));
  EXPECT_EQ(a.WithPrefix().PrefixLen, 32);

  auto max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(MonotonicTime(max).Add(1).Nanoseconds(), max);
  // The minimum minus 1 overflows downwards and stays at the minimum.
  EXPECT_EQ(MonotonicTime(std::numeric_limits<int64_t>::min()).Sub(MonotonicTime(1)),
            std::numeric_limits<int64_t>::min());
  // Integer division truncates towards zero, so -2.5 ms reads as -2 and not -3.
  EXPECT_EQ(MonotonicTime(-2500000).Milliseconds(), -2);
}

TEST(Address, HostValueConversions) {
  using common::netip::Addr;
  Addr mapped = *common::netip::ParseAddr("::ffff:10.0.0.1");
  Address m = AddressFromAddr(mapped);
  EXPECT_EQ(m.Len(), 16);
  Addr back = AddrFromAddress(m);
  EXPECT_TRUE(back.Is6());
  EXPECT_FALSE(back == Addr::V4(10, 0, 0, 1));  // not unwrapped
  EXPECT_EQ(AddressFromAddr(Addr::V4(10, 0, 0, 1)), V4(10, 0, 0, 1));
  EXPECT_EQ(AddrFromAddress(V4(10, 0, 0, 1)), Addr::V4(10, 0, 0, 1));
  EXPECT_THROW(AddressFromAddr(Addr()), PanicException);
  // An empty address has length 0, which neither conversion branch takes.
  EXPECT_THROW(AddrFromAddress(Address()), PanicException);
}

}  // namespace
}  // namespace velkor::tun::internal::gtcpip
