/*
 * Tests the ICMP message functions on byte vectors built in memory, and the client on live
 * sockets. The codec test sends messages from CreatePacket back through ParsePacket and checks one
 * checksum against a sum worked out by hand. The refusal test has a helper put together
 * destination-unreachable messages and asks RefusedEcho which errno, if any, each one means for a
 * fixed probe. The client tests ping loopback over real sockets, which needs root, and check the
 * error text when the interface binding cannot be met.
 */
#include "echo/icmp/client.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace velkor::echo::icmp {
namespace {

using namespace std::chrono_literals;

TEST(ICMPMessage, CodecAndChecksum) {
  const uint8_t odd[] = {0xAB};
  auto m = CreatePacket(8, 0x1234, 0x0001, odd);
  ASSERT_EQ(m.size(), 9u);
  // Words 0800 0000 1234 0001 and AB00: the odd byte is a high half.
  uint32_t sum = 0x0800 + 0x1234 + 0x0001 + 0xAB00;
  // The four words add up to 0xC535, which has no carry to fold back, so the plain complement
  // 0x3ACA is the expected checksum.
  EXPECT_EQ(m[2] << 8 | m[3], static_cast<uint16_t>(~sum));
  EXPECT_EQ(InternetChecksum(m), 0);  // a checked message sums to all ones

  auto p = ParsePacket(m);
  ASSERT_TRUE(p.Ok());
  EXPECT_EQ(p->header.Type, kEchoRequest);
  EXPECT_EQ(p->header.ID, 0x1234);
  EXPECT_EQ(p->Payload, std::vector<uint8_t>({0xAB}));
  for (uint8_t t : {0, 129}) EXPECT_EQ(ParsePacket(CreatePacket(t, 1, 1, {}))->header.Type, kEchoReply);
  EXPECT_EQ(ParsePacket(CreatePacket(128, 1, 1, {}))->header.Type, kEchoRequest);
  EXPECT_EQ(ParsePacket(CreatePacket(3, 1, 1, {}))->header.Type, 3);
  EXPECT_TRUE(ParsePacket(CreatePacket(0, 1, 1, {}))->Payload.empty());
  // Seven bytes is one short of the fixed header, the longest input that must still be rejected.
  EXPECT_EQ(ParsePacket(ConstBytes(m.data(), 7)).Err().Text(), "icmp packet too short");
}

// A destination-unreachable message quoting the echo request it is about:
// outer type and code, then the quoted IP header and echo header.
std::vector<uint8_t> Unreachable(bool v4, uint8_t code, const netip::Addr& dst, uint8_t echo_type, uint16_t id,
                                 uint16_t seq) {
  // The outer checksum stays zero because RefusedEcho does not look at it.
  std::vector<uint8_t> m = {static_cast<uint8_t>(v4 ? 3 : 1), code, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> ip(v4 ? 20 : 40, 0);
  if (v4) {
    // Version 4 and a header length of 5 words, so the echo header is expected 20 bytes into the
    // quote.
    ip[0] = 0x45;
    ip[9] = 1;
    auto d = dst.As4();
    std::copy(d.begin(), d.end(), ip.begin() + 16);
  } else {
    ip[0] = 0x60;
    // Next header 58 is ICMPv6, placed directly after the 40-byte IPv6 header.
    ip[6] = 58;
    auto d = dst.As16();
    std::copy(d.begin(), d.end(), ip.begin() + 24);
  }
  m.insert(m.end(), ip.begin(), ip.end());
  // With no payload the quoted echo is exactly 8 bytes, the least RefusedEcho accepts.
  auto echo = CreatePacket(echo_type, id, seq, {});
  m.insert(m.end(), echo.begin(), echo.end());
  return m;
}

TEST(ICMPMessage, RefusedEchoMatchesOnlyItsOwnProbe) {
  const auto a = netip::Addr::V4(10, 1, 2, 3), b = netip::Addr::V4(10, 1, 2, 4);
  const auto a6 = *netip::ParseAddr("2001:db8::3"), b6 = *netip::ParseAddr("2001:db8::4");
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    netip::Addr dest;
    int want;
  };
  // Each row is checked against a probe with identifier 7 and sequence 1. Most rows that want 0
  // change a single property of a matching message, so a dropped comparison shows up under the
  // row's name.
  const Case cases[] = {
      {"admin prohibited", Unreachable(true, 13, a, 8, 7, 1), a, EHOSTUNREACH},
      {"port unreachable", Unreachable(true, 3, a, 8, 7, 1), a, ECONNREFUSED},
      {"net unreachable", Unreachable(true, 0, a, 8, 7, 1), a, ENETUNREACH},
      {"mapped destination", Unreachable(true, 13, a, 8, 7, 1), *netip::ParseAddr("::ffff:10.1.2.3"), EHOSTUNREACH},
      {"other destination", Unreachable(true, 13, b, 8, 7, 1), a, 0},
      {"other identifier", Unreachable(true, 13, a, 8, 8, 1), a, 0},
      {"other sequence", Unreachable(true, 13, a, 8, 7, 2), a, 0},
      {"quotes no echo request", Unreachable(true, 13, a, 0, 7, 1), a, 0},
      {"echo reply", CreatePacket(0, 7, 1, {}), a, 0},
      {"v6 admin prohibited", Unreachable(false, 1, a6, 128, 7, 1), a6, EHOSTUNREACH},
      {"v6 port unreachable", Unreachable(false, 4, a6, 128, 7, 1), a6, ECONNREFUSED},
      {"v6 other destination", Unreachable(false, 1, b6, 128, 7, 1), a6, 0},
      {"v6 message for a v4 probe", Unreachable(false, 1, a6, 128, 7, 1), a, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusedEcho(c.msg, c.dest, 7, 1), c.want) << c.name;
  auto cut = Unreachable(true, 13, a, 8, 7, 1);
  // The whole message is 8 + 20 + 8 = 36 bytes. Without the last one the quote has 27 bytes where
  // 28 are needed, so it must be ignored rather than read past its end.
  cut.resize(cut.size() - 1);
  EXPECT_EQ(RefusedEcho(cut, a, 7, 1), 0);
}

// The kernel answers on loopback with the probe unchanged (packet type 1),
// which counts as an answer; its own echo request on the raw socket does not.
TEST(ICMPClient, LoopbackKernelEcho) {
  if (geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  Client c(1s);
  const std::string data = "VRN-INTERNET-PROBE";
  // One client serves both destinations, so its IPv4 and IPv6 sockets are open side by side.
  for (auto dest : {netip::Addr::V4(127, 0, 0, 1), netip::Addr::IPv6Loopback()}) {
    auto r = c.Ping(dest, {}, 0x01020304, 1, common::io::AsBytes(data), 0);
    ASSERT_TRUE(r.Ok()) << dest.String() << ": " << r.Err().Text();
    auto p = vrn::ParseVrnPacket(r->bytes);
    ASSERT_TRUE(p.Ok());
    EXPECT_EQ(p->Header.UniquePacketID, 0x01020304u);
    EXPECT_EQ(p->Header.PacketType, vrn::kTypeProbe);
  }
  // The destructor calls Close() once more when c goes out of scope, so a second close has to be
  // harmless.
  EXPECT_FALSE(c.Close());
}

TEST(ICMPClient, BindingToNoInterfaceIsPermissionDenied) {
  // The finder alone makes the binding count as bound, so the hook runs even though it has neither
  // a name nor an index to go by.
  auto c = NewClientWithInterface(100ms, common::control::NewDefaultInterfaceFinder(), "", -1);
  auto r = c->Ping(netip::Addr::V4(127, 0, 0, 1), {}, 1, 1, {}, 0);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "permission denied");
}

}  // namespace
}  // namespace velkor::echo::icmp
