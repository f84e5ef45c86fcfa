/*
 * Exercises the header views against byte vectors, reading results both through the views and from
 * the raw bytes. The views share the vector's storage, so edits on either side show on the other,
 * and a vector has to reach its final size before a view is made on it. Checksum tests follow the
 * receiver's rule: summing data that holds a correct checksum gives 0xFFFF. Encoder tests for IPv4
 * and TCP start from filled buffers, so a field left unwritten would show.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tun/internal/gtcpip/checksum/checksum.h"
#include "tun/internal/gtcpip/header/checksums.h"
#include "tun/internal/gtcpip/header/ip.h"
#include "tun/internal/gtcpip/header/transport.h"

namespace velkor::tun::internal::gtcpip::header {
namespace {

using Bytes = std::vector<uint8_t>;

// A well-formed header with a correct checksum (0xb861).
Bytes SampleIPv4() {
  // The total length field says 0x73 = 115 but only the 20 header bytes are given, so the tests
  // resize the vector to match.
  return {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
          0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
}

TEST(Header, IPv4Fields) {
  Bytes b = SampleIPv4();
  b.resize(0x73);
  IPv4 h(b);
  // An empty buffer has no version byte and gives -1.
  EXPECT_EQ(IPVersion({}), -1);
  EXPECT_EQ(IPVersion(b), 4);
  EXPECT_EQ(h.HeaderLength(), 20);
  EXPECT_EQ(h.TotalLength(), 0x73);
  EXPECT_EQ(h.Protocol(), 17);
  EXPECT_EQ(h.Flags(), kIPv4FlagDontFragment);
  EXPECT_EQ(h.CalculateChecksum(), 0xFFFF);
  EXPECT_EQ(h.SourceAddress().String(), "192.168.0.1");
  EXPECT_EQ(h.Payload().size(), 0x73u - 20);

  // 0x2001 holds flags 1 in the top three bits and offset 1 in units of 8 bytes, hence 8.
  b[6] = 0x20;
  b[7] = 0x01;
  EXPECT_EQ(h.FragmentOffset(), 8);
  EXPECT_EQ(h.Flags(), 1);
  // 2 << 13 is 0x4000, which also clears the old offset.
  h.SetFlagsFragmentOffset(2, 0);
  EXPECT_EQ(b[6], 0x40);
  EXPECT_EQ(b[7], 0x00);

  // Clearing the byte shows that SetHeaderLength writes the version as well: 0x40 | 5.
  b[0] = 0x00;
  h.SetHeaderLength(20);
  EXPECT_EQ(b[0], 0x45);
  EXPECT_THROW(h.SetHeaderLength(64), PanicException);

  // Total length 20 with header length 24: payload length wraps, invalid.
  h.SetHeaderLength(24);
  h.SetTotalLength(20);
  EXPECT_EQ(h.PayloadLength(), 65532);
  EXPECT_FALSE(h.IsValid(b.size()));
}

TEST(Header, IPv4IsValid) {
  // Each case changes one thing in a sound 115-byte packet. First byte 0x44 means a header of 4 *
  // 4 = 16 bytes, below the minimum.
  struct Case {
    const char* name;
    void (*edit)(Bytes&);
    size_t size_delta;  // subtracted from the buffer size given as packet size
    bool want;
  } cases[] = {
      {"exact size", [](Bytes&) {}, 0, true},
      {"one byte short", [](Bytes&) {}, 1, false},
      {"version 6", [](Bytes& b) { b[0] = 0x65; }, 0, false},
      {"header below 20", [](Bytes& b) { b[0] = 0x44; }, 0, false},
  };
  for (const auto& c : cases) {
    Bytes b = SampleIPv4();
    b.resize(0x73);
    c.edit(b);
    EXPECT_EQ(IPv4(b).IsValid(b.size() - c.size_delta), c.want) << c.name;
  }
  // One byte under the minimum header, so the view's own size rejects it before a field is read.
  Bytes shorty(19, 0x45);
  EXPECT_FALSE(IPv4(shorty).IsValid(19));
}

TEST(Header, ViewsNeverReachOutside) {
  // Ten bytes end just before the checksum at 10 and well before the destination address at 16.
  Bytes b(10, 0x45);
  IPv4 h(b);
  EXPECT_THROW(h.DestinationAddress(), PanicException);
  EXPECT_THROW(h.SetChecksum(0), PanicException);
  EXPECT_THROW(IPv6(std::span<uint8_t>(b)).Payload(), PanicException);
  // Bytes 0 to 11 exist and the flags sit at 13.
  Bytes t(12);
  EXPECT_THROW(TCP(t).Flags(), PanicException);
  t[12 - 1] = 0;
  EXPECT_THROW(UDP(std::span<uint8_t>(t).first(4)).Length(), PanicException);
}

TEST(Header, IPv4Encode) {
  Bytes b(20, 0xAA);
  uint8_t s[4] = {10, 0, 0, 1}, d[4] = {10, 0, 0, 2};
  IPv4Fields f;
  f.TotalLength = 40;
  f.Protocol = 6;
  f.SrcAddr = AddrFromAddress(AddrFrom4(s));
  f.DstAddr = AddrFromAddress(AddrFrom4(d));
  IPv4 h(b);
  h.Encode(f);
  EXPECT_EQ(b[0], 0x45);
  // The fields left at their defaults must overwrite the 0xAA fill with zero.
  for (size_t i : {1, 4, 5, 6, 7, 8, 10, 11}) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(h.TotalLength(), 40);
  EXPECT_EQ(h.DestinationAddress(), AddrFrom4(d));
  // Encode stored checksum 0, so the complement of this sum is the final value.
  h.SetChecksum(static_cast<uint16_t>(~h.CalculateChecksum()));
  EXPECT_EQ(h.CalculateChecksum(), 0xFFFF);
  // An empty address leaves the field as it was.
  f.DstAddr = common::netip::Addr();
  b[16] = 7;
  h.Encode(f);
  EXPECT_EQ(b[16], 7);
}

TEST(Header, IPv6) {
  Bytes b(48, 0);
  IPv6 h(b);
  h.SetTOS(0, 0);
  EXPECT_EQ(b[0], 0x60);
  EXPECT_EQ(b[1] | b[2] | b[3], 0);
  h.SetPayloadLength(8);
  EXPECT_TRUE(h.IsValid(48));
  // 47 - 40 leaves 7 bytes for a payload length of 8.
  EXPECT_FALSE(h.IsValid(47));
  h.SetNextHeader(0);  // hop-by-hop: not walked
  EXPECT_EQ(h.NextHeader(), 0);
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  IPv6Fields f;
  f.PayloadLength = 8;
  f.TransportProtocol = 17;
  f.HopLimit = 64;
  f.SrcAddr = AddrFromAddress(AddrFrom16(mapped));
  f.DstAddr = AddrFromAddress(AddrFrom16(mapped));
  f.TrafficClass = 0xAB;
  f.FlowLabel = 0x12345;
  h.Encode(f);
  EXPECT_EQ(h.SourceAddress().Len(), 16);
  EXPECT_TRUE(h.SourceAddr().Is6());  // a mapped address stays IPv6
  EXPECT_FALSE(h.SourceAddr() == common::netip::Addr::V4(10, 0, 0, 1));
  h.SetDestinationAddr(common::netip::Addr::V4(1, 2, 3, 4));  // only the first 4 bytes
  EXPECT_EQ(b[24], 1);
  EXPECT_EQ(b[28], 0);
  // With no extension headers Encode names the transport protocol here, replacing the 0 set above.
  EXPECT_EQ(h.NextHeader(), 17);
  EXPECT_EQ(h.HopLimit(), 64);
  EXPECT_EQ(h.TrafficClass(), 0xAB);
  EXPECT_EQ(h.FlowLabel(), 0x12345u);
  EXPECT_EQ(h.Payload().size(), 8u);
}

TEST(Header, TransportChecksums) {
  // UDP over IPv4 from 10.0.0.1:1000 to 10.0.0.2:53 with payload "abc".
  Bytes b(20 + 8 + 3);
  uint8_t s[4] = {10, 0, 0, 1}, d[4] = {10, 0, 0, 2};
  IPv4 ip(b);
  IPv4Fields f;
  f.TotalLength = static_cast<uint16_t>(b.size());
  f.Protocol = 17;
  f.TTL = 64;
  f.SrcAddr = common::netip::Addr::V4(10, 0, 0, 1);
  f.DstAddr = common::netip::Addr::V4(10, 0, 0, 2);
  ip.Encode(f);
  EXPECT_EQ(ip.DestinationAddr(), common::netip::Addr::V4(10, 0, 0, 2));
  (void)s;
  (void)d;
  // Needs the encoded lengths: 31 - 20 leaves an 11-byte view for the UDP header and "abc".
  UDP u(ip.Payload());
  u.SetSourcePort(1000);
  u.SetDestinationPort(53);
  u.SetLength(11);
  std::memcpy(u.Payload().data(), "abc", 3);
  uint16_t sum = PseudoHeaderChecksum(17, ip.SourceAddressSlice(), ip.DestinationAddressSlice(),
                                      ip.PayloadLength());
  // The UDP checksum field is still zero from the vector's initialisation, so it adds nothing to
  // the sum.
  sum = u.CalculateChecksum(sum);
  sum = checksum::Checksum(u.Payload(), sum);
  u.SetChecksum(static_cast<uint16_t>(~sum));
  // A receiver's sum over pseudo-header and the whole datagram is 0xFFFF.
  uint16_t verify = PseudoHeaderChecksum(17, ip.SourceAddressSlice(),
                                         ip.DestinationAddressSlice(), 11);
  EXPECT_EQ(checksum::Checksum(u.Bytes(), verify), 0xFFFF);

  // ICMPv4: the checksum field's contents do not matter.
  Bytes m = {8, 0, 0x12, 0x34, 0, 1, 0, 2, 'x', 'y'};
  ICMPv4 ic(m);
  // The view is cut to the 8 header bytes because the payload's sum is passed separately.
  uint16_t want = ICMPv4Checksum(ICMPv4(std::span<uint8_t>(m).first(8)), checksum::Checksum(ic.Payload(), 0));
  m[2] = m[3] = 0xEE;
  EXPECT_EQ(ICMPv4Checksum(ICMPv4(std::span<uint8_t>(m).first(8)), checksum::Checksum(ic.Payload(), 0)), want);
  ic.SetChecksum(want);
  EXPECT_EQ(checksum::Checksum(m, 0), 0xFFFF);

  // ICMPv6 over the whole message.
  Bytes v6 = {128, 0, 0, 0, 0, 7, 0, 1, 'p', 'i', 'n', 'g'};
  uint8_t a[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t z[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  ICMPv6 i6(v6);
  // i6 spans all 12 bytes, so the payload is summed through the view and both payload parameters
  // are 0.
  i6.SetChecksum(ICMPv6Checksum({i6, AddrFrom16(a), AddrFrom16(z), 0, 0}));
  uint16_t v = PseudoHeaderChecksum(58, a, z, static_cast<uint16_t>(v6.size()));
  EXPECT_EQ(checksum::Checksum(v6, v), 0xFFFF);
  // 0xFFFF + 1 = 0x10000, and the carry folds back to give 1.
  EXPECT_EQ(checksum::Combine(0xFFFF, 1), 1);
  EXPECT_EQ(checksum::Combine(0, 0), 0);
}

TEST(Header, TCPEncode) {
  Bytes b(24, 0xFF);
  TCP t(b);
  TCPFields f;
  f.SrcPort = 1;
  f.DstPort = 2;
  f.SeqNum = 0x01020304;
  f.AckNum = 5;
  // The data offset is in bytes: 20 fixed and 4 of options, stored as 6 words in the top half of
  // byte 12.
  f.DataOffset = 24;
  f.Flags = kTCPFlagSyn | kTCPFlagAck;
  f.WindowSize = 65535;
  t.Encode(f);
  EXPECT_EQ(t.DataOffset(), 24);
  EXPECT_EQ(b[12], 0x60);
  EXPECT_EQ(t.SequenceNumber(), 0x01020304u);
  // SYN 0x02 and ACK 0x10 together.
  EXPECT_EQ(t.Flags(), 0x12);
  EXPECT_EQ(t.Payload().size(), 0u);
  EXPECT_EQ(t.Checksum(), 0);
}

}  // namespace
}  // namespace velkor::tun::internal::gtcpip::header
