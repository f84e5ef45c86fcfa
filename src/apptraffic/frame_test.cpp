/*
 * Checks the frame parsers against hand-edited packets: which ones count, which are refused, and
 * whose port and address each direction reports. One table of cases is run twice, first as
 * Ethernet frames and then with the 14 link bytes cut off, so both entry points must agree. A
 * second test covers the address and port of the remote end, including a mapped IPv4 address.
 */
#include "apptraffic/frame.h"

#include <gtest/gtest.h>

#include "apptraffic/testing.h"

namespace velkor::apptraffic {
namespace {

using testing::Bytes;
using testing::Frame;
using testing::FrameSpec;

TEST(FrameParse, WhatCountsAndWhatIsIgnored) {
  Bytes arp = Frame({});
  // Just the type field changes to ARP; the IPv4 bytes behind it stay intact, so the refusal must
  // come from the type.
  arp[12] = 0x08;
  arp[13] = 0x06;
  Bytes later_fragment = Frame({});
  later_fragment[20] = 0x00;
  later_fragment[21] = 0xB9;  // offset 185 x 8
  Bytes first_fragment = Frame({});
  first_fragment[20] = 0x20;  // more fragments, offset 0
  Bytes with_options = Frame({.size = 80});
  with_options[14] = 0x46;  // IHL 6: ports start at 38
  with_options[38] = 0x12;
  with_options[39] = 0x34;
  with_options[40] = 0x56;
  with_options[41] = 0x78;
  Bytes short_v6 = Frame({.v6 = true, .proto = 17, .src = "2001:db8::1", .dst = "2001:db8::2"});
  // An IPv6 header needs 14 + 40 = 54 bytes, so 53 is one short.
  short_v6.resize(53);
  Bytes v6_hop_by_hop = Frame({.v6 = true, .proto = 0, .src = "2001:db8::1", .dst = "2001:db8::2"});
  Bytes short_frame = Frame({});
  short_frame.resize(33);
  Bytes no_ports = Frame({});
  // The IPv4 header ends at 34 and both ports need four bytes more, so 38 would be the shortest
  // length accepted here.
  no_ports.resize(37);  // 3 bytes of TCP

  struct Case {
    const char* name;
    Bytes frame;
    bool ok;
    uint8_t transport;
    uint16_t local, source;
  };
  std::vector<Case> cases = {
      {"tcp4", Frame({}), true, kTCP, 40000, 443},
      {"udp4", Frame({.proto = 17, .sport = 53, .dport = 5353}), true, kUDP, 5353, 53},
      {"udp6", Frame({.v6 = true, .proto = 17, .src = "2001:db8::1", .dst = "2001:db8::2", .sport = 1, .dport = 2}),
       true, kUDP, 2, 1},
      {"ihl options", with_options, true, kTCP, 0x5678, 0x1234},
      {"first fragment", first_fragment, true, kTCP, 40000, 443},
      {"33 bytes", short_frame, false, 0, 0, 0},
      {"arp", arp, false, 0, 0, 0},
      {"icmp", Frame({.proto = 1}), false, 0, 0, 0},
      {"icmpv6", Frame({.v6 = true, .proto = 58, .src = "2001:db8::1", .dst = "2001:db8::2"}), false, 0, 0, 0},
      {"later fragment", later_fragment, false, 0, 0, 0},
      {"ipv6 under 54 bytes", short_v6, false, 0, 0, 0},
      {"ipv6 extension header not walked", v6_hop_by_hop, false, 0, 0, 0},
      {"ports cut off", no_ports, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortOf local = LocalPort(c.frame), source = SourcePort(c.frame);
    EXPECT_EQ(local.ok, c.ok);
    EXPECT_EQ(source.ok, c.ok);
    EXPECT_EQ(PeerOf(c.frame, true).ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(local.transport, c.transport);
    EXPECT_EQ(local.port, c.local);
    EXPECT_EQ(source.port, c.source);
  }
  // The same packets without their link header (the TUN adapter's) read
  // alike; only the link type is not there to refuse.
  for (const auto& c : cases) {
    // With its type field gone this frame is an ordinary IPv4 TCP packet and would parse, so the
    // expected refusal no longer applies.
    if (std::string_view(c.name) == "arp") continue;
    SCOPED_TRACE(std::string(c.name) + " without link header");
    std::span<const uint8_t> packet = std::span<const uint8_t>(c.frame).subspan(14);
    PortOf local = LocalPortIP(packet), source = SourcePortIP(packet);
    EXPECT_EQ(local.ok, c.ok);
    EXPECT_EQ(source.ok, c.ok);
    // For refused packets both sides are the zero defaults, so these comparisons hold without a
    // check of ok.
    EXPECT_EQ(local.transport, LocalPort(c.frame).transport);
    EXPECT_EQ(local.port, LocalPort(c.frame).port);
    EXPECT_EQ(source.port, SourcePort(c.frame).port);
    EXPECT_EQ(PeerOfIP(packet, true).AddrPort(), PeerOf(c.frame, true).AddrPort());
    EXPECT_EQ(PeerOfIP(packet, false).AddrPort(), PeerOf(c.frame, false).AddrPort());
  }
  EXPECT_FALSE(LocalPortIP(Bytes{0x45}).ok);
  Bytes no_ihl = Frame({});
  // IHL 4 means 16 bytes, under the 20 that the parse of a bare packet requires.
  no_ihl[14] = 0x44;  // a header shorter than its fixed part
  EXPECT_FALSE(LocalPortIP(std::span<const uint8_t>(no_ihl).subspan(14)).ok);
}

TEST(FrameParse, PeerBySense) {
  Bytes v4 = Frame({.src = "203.0.113.7", .dst = "192.168.1.10", .sport = 27015, .dport = 50000});
  EXPECT_EQ(PeerOf(v4, true).AddrPort().String(), "203.0.113.7:27015");
  EXPECT_EQ(PeerOf(v4, false).AddrPort().String(), "192.168.1.10:50000");
  // One frame carries both forms, a real IPv6 source and a mapped IPv4 destination, so the
  // direction decides which family comes out.
  Bytes v6 = Frame({.v6 = true, .src = "2001:db8::7", .dst = "::ffff:198.51.100.9", .sport = 1, .dport = 2});
  EXPECT_EQ(PeerOf(v6, true).AddrPort().String(), "[2001:db8::7]:1");
  PeerAddr mapped = PeerOf(v6, false);
  EXPECT_FALSE(mapped.v6);
  EXPECT_EQ(mapped.AddrPort().String(), "198.51.100.9:2");
}

}  // namespace
}  // namespace velkor::apptraffic
