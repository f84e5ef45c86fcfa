/*
 * Checks the packet parser and the in-place rewrites of addresses, ports, TCP MSS and ICMP errors
 * against frames built in memory. A test builds a frame, parses it into a Pkt, rewrites through
 * that Pkt and then examines the frame's own bytes, because the Pkt refers to the buffer it was
 * parsed from. Checksums are verified over the finished frame, so a mistake in an incremental
 * update shows up. The frame must outlive its Pkt and must not be resized in between.
 */
#include "appnat/packet.h"

#include <gtest/gtest.h>

#include "appnat/frame_testing.h"

namespace velkor::appnat {
namespace {

using testing::Addr;
using testing::Build;
using testing::Bytes;
using testing::ChecksumsVerify;
using testing::FrameSpec;


// Reads a big-endian 16-bit field, so 0x05 0xB4 gives 1460. There is no bounds check: i + 1 must
// lie inside the frame.
uint16_t At16(const Bytes& f, size_t i) { return uint16_t(f[i] << 8 | f[i + 1]); }

TEST(Parse, WhatIsUnderstood) {
  Pkt p;
  Bytes tcp = Build({});
  ASSERT_TRUE(Parse(tcp, p));
  // 14 bytes of Ethernet and 20 of IPv4 header put TCP at 34.
  EXPECT_EQ(p.l4, 34u);
  EXPECT_EQ(p.end, tcp.size());
  EXPECT_EQ(p.sport, 40000);
  EXPECT_EQ(p.dst, Addr("93.184.216.34"));
  EXPECT_EQ(p.tcpFlags, kTCPAck);  // the don't-fragment bit is fine

  struct Case {
    const char* name;
    Bytes frame;
  };
  // Takes the frame by value, so tcp and six stay valid for the cases that follow.
  auto edit = [](Bytes f, size_t at, uint8_t v) {
    f[at] = v;
    return f;
  };
  Bytes vlan = tcp;
  // The tag goes in after the two 6-byte MACs, which moves the real EtherType from offset 12 to
  // 16.
  vlan.insert(vlan.begin() + 12, {0x81, 0x00, 0x00, 0x05});
  FrameSpec v6;
  v6.v6 = true;
  v6.src = "2001:db8::10";
  v6.dst = "2606:4700::1";
  Bytes six = Build(v6);
  Bytes cut_tcp = Build({.proto = 6});
  // The frame is cut to match this length, so what fails is the TCP header lacking one of its 20
  // bytes, not the length check.
  cut_tcp[17] = 20 + 19;  // total length leaves 19 bytes of TCP
  cut_tcp.resize(14 + 39);
  // Offsets count from the Ethernet header. In IPv4, 14 holds version and header length (0x44 is 4
  // words, 16 bytes), 17 the low byte of the total length, 20 and 21 the fragment fields and 23
  // the protocol. In IPv6, 19 is the low byte of the payload length and 20 the next header. The
  // total length case stores the whole frame size, 14 more than the IP part has.
  Case cases[] = {
      {"short", Bytes(33, 0)},
      {"vlan tag", vlan},
      {"more fragments", edit(tcp, 20, 0x20)},
      {"first fragment with offset", edit(tcp, 21, 0x01)},
      {"header length 16", edit(tcp, 14, 0x44)},
      {"version 6 in an IPv4 frame", edit(tcp, 14, 0x65)},
      {"total length past the frame", edit(tcp, 17, uint8_t(tcp.size()))},
      {"truncated TCP", cut_tcp},
      {"GRE", edit(tcp, 23, 47)},
      {"IPv6 hop-by-hop", edit(six, 20, 0)},
      {"IPv6 payload past the frame", edit(six, 19, uint8_t(six[19] + 1))},
  };
  for (auto& c : cases) EXPECT_FALSE(Parse(c.frame, p)) << c.name;
  ASSERT_TRUE(Parse(six, p));
  EXPECT_TRUE(p.ipv6);
  EXPECT_EQ(p.l4, 54u);
}

TEST(Public, Ranges) {
  for (const char* a : {"93.184.216.34", "100.64.0.1", "172.32.0.1", "2606:4700::1", "0.1.2.3"}) {
    EXPECT_TRUE(Public(Addr(a))) << a;
  }
  for (const char* a : {"0.0.0.0", "127.0.0.1", "10.1.1.1", "172.16.0.1", "172.31.255.255", "192.168.0.1",
                        "169.254.1.1", "224.0.0.1", "255.255.255.255", "::", "::1", "fe80::1", "fc00::1",
                        "fd12::1", "ff02::1"}) {
    EXPECT_FALSE(Public(Addr(a))) << a;
  }
}

struct Flavor {
  bool v6;
  uint8_t proto;
};

class Rewrites : public ::testing::TestWithParam<Flavor> {
 protected:
  FrameSpec Spec() {
    FrameSpec s;
    s.v6 = GetParam().v6;
    s.proto = GetParam().proto;
    if (s.v6) {
      s.src = "2001:db8::10";
      s.dst = "2606:4700::1";
    }
    // An odd length makes the checksum handle a last byte without a partner.
    s.payload = {1, 2, 3, 4, 5, 6, 7};
    return s;
  }
  IP Other() { return GetParam().v6 ? Addr("2001:db8:ffff::99") : Addr("203.0.113.7"); }
};

TEST_P(Rewrites, SrcAndDstKeepEveryChecksum) {
  Bytes f = Build(Spec());
  Pkt p;
  ASSERT_TRUE(Parse(f, p));
  SetSrc(p, Other(), 50123);
  std::string why;
  EXPECT_TRUE(ChecksumsVerify(f, &why)) << why;
  EXPECT_EQ(p.src, Other());
  EXPECT_EQ(p.sport, 50123);
  // Parsing anew shows that the frame's bytes changed and not just the fields of p.
  Pkt again;
  ASSERT_TRUE(Parse(f, again));
  EXPECT_EQ(again.src, Other());
  EXPECT_EQ(again.sport, 50123);
  // Goes on with the same p, so SetSrc must have left it in step with the frame.
  SetDst(p, GetParam().v6 ? Addr("2001:db8::1") : Addr("198.51.100.1"), 1);
  EXPECT_TRUE(ChecksumsVerify(f, &why)) << why;
  EXPECT_EQ(p.dport, 1);
}

TEST_P(Rewrites, SameValuesLeaveTheFrameAlone) {
  Bytes f = Build(Spec());
  Bytes before = f;
  Pkt p;
  ASSERT_TRUE(Parse(f, p));
  // Equal old and new values must cancel out in the checksum update too.
  SetSrc(p, p.src, p.sport);
  SetDst(p, p.dst, p.dport);
  EXPECT_EQ(f, before);
}

INSTANTIATE_TEST_SUITE_P(All, Rewrites,
                         ::testing::Values(Flavor{false, kProtoTCP}, Flavor{false, kProtoUDP}, Flavor{true, kProtoTCP},
                                           Flavor{true, kProtoUDP}),
                         [](const auto& i) {
                           return std::string(i.param.v6 ? "IPv6" : "IPv4") + (i.param.proto == kProtoTCP ? "TCP" : "UDP");
                         });

// An incremental update can land on 0, which for UDP means "no checksum"
// over IPv4 and is invalid over IPv6: it must be stored as 0xFFFF.
TEST(Rewrite, UdpChecksumNeverBecomesZero) {
  for (bool v6 : {false, true}) {
    FrameSpec s{.v6 = v6, .proto = kProtoUDP, .payload = {1, 2, 3, 4, 5, 6, 7}};
    if (v6) {
      s.src = "2001:db8::10";
      s.dst = "2606:4700::1";
    }
    Bytes f = Build(s);
    Pkt p;
    ASSERT_TRUE(Parse(f, p));
    // The source port for which RFC 1624's update comes out as 0.
    uint32_t sum = uint16_t(~At16(f, p.l4 + 6)) + uint16_t(~p.sport);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // RFC 1624 gives new = ~(~old + ~m + m'), which is 0 when the inner sum is 0xFFFF, so the port
    // wanted is the complement of the folded ~old + ~m. With checksum 0x1234 and port 0x9C40:
    // 0xEDCB + 0x63BF = 0x1518A, folded 0x518B, port 0xAE74.
    auto port = uint16_t(~sum);
    ASSERT_NE(port, p.sport);
    SetPort(p, End::Src, port);
    EXPECT_EQ(At16(f, p.l4 + 6), 0xFFFF) << (v6 ? "IPv6" : "IPv4");
    std::string why;
    EXPECT_TRUE(ChecksumsVerify(f, &why)) << why;
  }
}

// A rewrite planned once per flow gives the frame the same bytes as the
// step-by-step one, for each end and whatever part changes.
TEST(Rewrite, PlannedMatchesStepwise) {
  struct Case {
    const char* name;
    bool v6;
    uint8_t proto;
    bool no_checksum;
    bool new_addr, new_port;
    bool lands_on_zero;  // the port for which the UDP update comes out as 0
  };
  const Case cases[] = {
      {"v4 tcp both", false, kProtoTCP, false, true, true, false},
      {"v4 udp both", false, kProtoUDP, false, true, true, false},
      {"v6 tcp both", true, kProtoTCP, false, true, true, false},
      {"v6 udp both", true, kProtoUDP, false, true, true, false},
      {"v4 tcp port only", false, kProtoTCP, false, false, true, false},
      {"v6 udp address only", true, kProtoUDP, false, true, false, false},
      {"v4 udp neither", false, kProtoUDP, false, false, false, false},
      {"v4 udp without checksum", false, kProtoUDP, true, true, true, false},
      {"v4 udp onto zero", false, kProtoUDP, false, false, true, true},
      {"v6 udp onto zero", true, kProtoUDP, false, false, true, true},
  };
  for (const Case& c : cases) {
    for (End which : {End::Src, End::Dst}) {
      FrameSpec s{.v6 = c.v6, .proto = c.proto, .payload = {1, 2, 3, 4, 5, 6, 7}, .udp_no_checksum = c.no_checksum};
      if (c.v6) {
        s.src = "2001:db8::10";
        s.dst = "2606:4700::1";
      }
      // Two copies of one frame, so neither method sees the other's writes.
      Bytes stepwise = Build(s), planned = stepwise;
      Pkt a, b;
      ASSERT_TRUE(Parse(stepwise, a));
      ASSERT_TRUE(Parse(planned, b));
      const bool src = which == End::Src;
      IP from = src ? a.src : a.dst;
      uint16_t from_port = src ? a.sport : a.dport;
      // An unchanged address or port is passed as its old value, which both methods must treat as
      // no change.
      IP to = c.new_addr ? (c.v6 ? Addr("2001:db8:ffff::99") : Addr("203.0.113.7")) : from;
      uint16_t to_port = c.new_port ? 50123 : from_port;
      // Replaces 50123 by the port that brings the UDP checksum to 0. These cases keep the
      // address, since a new one would add to the sum and the port would miss.
      if (c.lands_on_zero) {
        uint32_t sum = uint16_t(~At16(stepwise, a.l4 + 6)) + uint16_t(~from_port);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        to_port = uint16_t(~sum);
      }
      if (src) {
        SetSrc(a, to, to_port);
      } else {
        SetDst(a, to, to_port);
      }
      // The plan is made from the old and new values alone, without the frame, so it can serve
      // later frames of the flow.
      ApplyRewrite(b, which, PlanRewrite(from, from_port, to, to_port));
      std::string why;
      EXPECT_EQ(planned, stepwise) << c.name << (src ? " src" : " dst");
      EXPECT_TRUE(ChecksumsVerify(planned, &why)) << c.name << ": " << why;
      EXPECT_EQ(src ? b.src : b.dst, to) << c.name;
      EXPECT_EQ(src ? b.sport : b.dport, to_port) << c.name;
      if (c.lands_on_zero) EXPECT_EQ(At16(planned, b.l4 + 6), 0xFFFF) << c.name;
    }
  }
}

TEST(Rewrite, Ipv4UdpWithoutChecksumKeepsNone) {
  Bytes f = Build({.proto = kProtoUDP, .payload = {9, 9, 9}, .udp_no_checksum = true});
  Pkt p;
  ASSERT_TRUE(Parse(f, p));
  SetSrc(p, Addr("203.0.113.7"), 61000);
  // Here 0 means that no checksum was sent. Updating it would produce a wrong one, so it stays 0
  // while the IPv4 header's own checksum still follows the new address.
  EXPECT_EQ(At16(f, p.l4 + 6), 0);
  EXPECT_EQ(testing::FullSum(&f[14], 20), 0xFFFF);
}

TEST(Rewrite, PaddingIsNeitherSummedNorChanged) {
  FrameSpec s{.proto = kProtoUDP, .payload = {1, 2}, .padding = 12};
  Bytes f = Build(s);
  Pkt p;
  ASSERT_TRUE(Parse(f, p));
  // The end comes from the IP length, not from the frame size, so the 12 filler bytes stay
  // outside.
  EXPECT_EQ(p.end, f.size() - 12);
  SetSrc(p, Addr("203.0.113.7"), 61000);
  SetDst(p, Addr("198.51.100.1"), 53);
  EXPECT_EQ(Bytes(f.end() - 12, f.end()), Bytes(12, 0xA5));
  EXPECT_TRUE(ChecksumsVerify(f));
}

// Kind 2, length 4, then the value: 1460 becomes 2, 4, 0x05, 0xB4.
Bytes Mss(uint16_t v) { return {2, 4, uint8_t(v >> 8), uint8_t(v)}; }

TEST(ClampMSS, OnlyLowersAnMssOptionOfASyn) {
  // The unchanged cases include malformed option lists: kind 8 claims 10 bytes where 2 are left,
  // and a length of 1 does not even cover the kind and length bytes. An MSS option behind an
  // end-of-options byte does not count either.
  struct Case {
    const char* name;
    uint8_t flags;
    Bytes options;
    uint16_t clamp;
    uint16_t want;  // 0: frame unchanged
  } cases[] = {
      {"syn 1460 to 1400", kTCPSyn, Mss(1460), 1400, 1400},
      {"syn-ack after nops", kTCPSyn | kTCPAck, {1, 1, 2, 4, 0x05, 0xB4, 1, 1}, 1240, 1240},
      {"after window scale", kTCPSyn, {3, 3, 7, 1, 2, 4, 0x05, 0xB4}, 1240, 1240},
      {"clamp above", kTCPSyn, Mss(1460), 1500, 0},
      {"no clamp", kTCPSyn, Mss(1460), 0, 0},
      {"not a syn", kTCPAck, Mss(1460), 1400, 0},
      {"no mss option", kTCPSyn, {1, 1, 1, 1}, 1400, 0},
      {"end of options first", kTCPSyn, {0, 0, 0, 0, 2, 4, 0x05, 0xB4}, 1400, 0},
      {"option runs past the header", kTCPSyn, {1, 1, 8, 10}, 1400, 0},
      {"length below 2", kTCPSyn, {8, 1, 2, 4, 0x05, 0xB4, 0, 0}, 1400, 0},
  };
  for (const Case& c : cases) {
    Bytes f = Build({.flags = c.flags, .tcp_options = c.options});
    Bytes before = f;
    Pkt p;
    ASSERT_TRUE(Parse(f, p)) << c.name;
    ClampMSS(p, c.clamp);
    if (c.want == 0) {
      EXPECT_EQ(f, before) << c.name;
      continue;
    }
    bool found = false;
    // Scans byte by byte, as the cases put the option at different offsets; i + 3 keeps its value
    // inside the options.
    for (size_t i = p.l4 + 20; i + 3 < p.l4 + 20 + c.options.size(); i++) {
      if (f[i] == 2 && f[i + 1] == 4) found = At16(f, i + 2) == c.want;
    }
    EXPECT_TRUE(found) << c.name;
    EXPECT_TRUE(ChecksumsVerify(f)) << c.name;
  }
  // IPv4 takes 20 + 20 bytes of headers off the MTU and IPv6 40 + 20. An MTU of 0 or less gives 0,
  // which ClampMSS takes as no clamp.
  EXPECT_EQ(MssFor(1280, false), 1240);
  EXPECT_EQ(MssFor(1280, true), 1220);
  EXPECT_EQ(MssFor(0, false), 0);
  EXPECT_EQ(MssFor(-5, true), 0);
}

// An ICMP error from a router on the way to the peer, quoting the packet the
// table sent (source: B's address and port).
Bytes ErrorFrame(bool v6, uint8_t type, size_t quoted_len, size_t padding = 0) {
  FrameSpec quoted{.v6 = v6, .proto = kProtoUDP, .src = v6 ? "2001:db8:b::2" : "198.51.100.2",
                   .dst = v6 ? "2606:4700::1" : "93.184.216.34", .sport = 50001, .dport = 3478};
  quoted.payload.assign(40, 0x11);
  Bytes q = Build(quoted);
  // Keeps quoted_len bytes from the quoted IP header on, without the Ethernet header. The uncut
  // packet has 68 bytes for IPv4 and 88 for IPv6, which quoted_len must not exceed. The length
  // fields inside still give the full size.
  Bytes body(q.begin() + 14, q.begin() + 14 + quoted_len);
  FrameSpec outer{.v6 = v6, .proto = uint8_t(v6 ? kProtoICMPv6 : kProtoICMP),
                  .src = v6 ? "2001:db8:ffff::1" : "203.0.113.1", .dst = quoted.src, .payload = body,
                  .icmp_type = type, .padding = padding};
  return Build(outer);
}

TEST(ICMPErrors, QuotedFlowAndRewrite) {
  Pkt p;
  Quoted q;
  // 40 bytes of IPv6 header and 7 of UDP, one short of the 48 accepted below.
  Bytes short6 = ErrorFrame(true, 2, 47);
  ASSERT_TRUE(Parse(short6, p));
  EXPECT_FALSE(ICMPError(p, q));
  Bytes echo = ErrorFrame(true, 128, 48);
  ASSERT_TRUE(Parse(echo, p));
  EXPECT_FALSE(ICMPError(p, q));  // an echo request is no error

  // Type 2 is Packet Too Big. The 6 bytes of padding must come through unchanged.
  Bytes ptb = ErrorFrame(true, 2, 48, 6);
  ASSERT_TRUE(Parse(ptb, p));
  ASSERT_TRUE(ICMPError(p, q));
  EXPECT_EQ(q.proto, kProtoUDP);
  EXPECT_EQ(q.src, Addr("2001:db8:b::2"));
  EXPECT_EQ(q.sport, 50001);
  EXPECT_EQ(q.dport, 3478);
  IP a = Addr("2001:db8:a::5");
  // The outer destination and the quoted source change together, because the receiver finds its
  // socket by the quoted addresses and ports.
  RewriteICMPError(p, a, 40000, q);
  std::string why;
  EXPECT_TRUE(ChecksumsVerify(ptb, &why)) << why;
  Pkt after;
  ASSERT_TRUE(Parse(ptb, after));
  EXPECT_EQ(after.dst, a);
  Quoted q2;
  ASSERT_TRUE(ICMPError(after, q2));
  EXPECT_EQ(q2.src, a);
  EXPECT_EQ(q2.sport, 40000);
  EXPECT_EQ(Bytes(ptb.end() - 6, ptb.end()), Bytes(6, 0xA5));

  // Destination Unreachable and Time Exceeded, quoting 20 bytes of IPv4 header and 8 of UDP; one
  // byte less is refused below.
  for (uint8_t type : {3, 11}) {
    Bytes f = ErrorFrame(false, type, 28, 4);
    ASSERT_TRUE(Parse(f, p));
    ASSERT_TRUE(ICMPError(p, q)) << int(type);
    IP a4 = Addr("192.168.1.10");
    RewriteICMPError(p, a4, 40000, q);
    EXPECT_TRUE(ChecksumsVerify(f, &why)) << why;
    EXPECT_EQ(testing::FullSum(&f[q.ip], 20), 0xFFFF);  // the quoted header's own checksum
    ASSERT_TRUE(Parse(f, after));
    ASSERT_TRUE(ICMPError(after, q2));
    EXPECT_EQ(after.dst, a4);
    EXPECT_EQ(q2.src, a4);
    EXPECT_EQ(q2.sport, 40000);
  }
  Bytes short4 = ErrorFrame(false, 3, 27);  // a 20-byte header and 7 bytes of UDP
  ASSERT_TRUE(Parse(short4, p));
  EXPECT_FALSE(ICMPError(p, q));
}

}  // namespace
}  // namespace velkor::appnat
