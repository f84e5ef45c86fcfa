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
  EXPECT_EQ(ParsePacket(ConstBytes(m.data(), 7)).Err().Text(), "icmp packet too short");
}

// The kernel answers on loopback with the probe unchanged (packet type 1),
// which counts as an answer; its own echo request on the raw socket does not.
TEST(ICMPClient, LoopbackKernelEcho) {
  if (geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  Client c(1s);
  const std::string data = "VRN-INTERNET-PROBE";
  for (auto dest : {netip::Addr::V4(127, 0, 0, 1), netip::Addr::IPv6Loopback()}) {
    auto r = c.Ping(dest, {}, 0x01020304, 1, common::io::AsBytes(data), 0);
    ASSERT_TRUE(r.Ok()) << dest.String() << ": " << r.Err().Text();
    auto p = vrn::ParseVrnPacket(r->bytes);
    ASSERT_TRUE(p.Ok());
    EXPECT_EQ(p->Header.UniquePacketID, 0x01020304u);
    EXPECT_EQ(p->Header.PacketType, vrn::kTypeProbe);
  }
  EXPECT_FALSE(c.Close());
}

TEST(ICMPClient, BindingToNoInterfaceIsPermissionDenied) {
  auto c = NewClientWithInterface(100ms, common::control::NewDefaultInterfaceFinder(), "", -1);
  auto r = c->Ping(netip::Addr::V4(127, 0, 0, 1), {}, 1, 1, {}, 0);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "permission denied");
}

}  // namespace
}  // namespace velkor::echo::icmp
