/*
 * Checks the packet builder and parser against each other and against bytes written out by hand.
 * The tests cover the header layout, the conversion of chain entries whose version and address
 * form differ, the two parse errors, and the fact that parsed addresses and data point into the
 * input. The offsets used follow from the 13-byte header and the sizes of the entries before them.
 */
#include "echo/vrn/packet.h"

#include <gtest/gtest.h>

namespace velkor::echo::vrn {
namespace {

// Takes ints so that characters and numbers can stand in one list; each is cut to its low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

TEST(Packet, HeaderLayout) {
  const uint8_t data[] = {'h', 'i'};
  // 16909060 is 0x01020304, so the id's bytes read 1, 2, 3, 4 and would show a wrong byte order.
  auto p = CreateVRNPacketWithIDs(kTypeProbe, 16909060, 7, {}, data);
  EXPECT_EQ(p, Bytes({'V', 'R', 'N', 1, 1, 2, 3, 4, 0, 0, 0, 7, 0, 'h', 'i'}));
  auto parsed = ParseVrnPacket(p);
  ASSERT_TRUE(parsed.Ok());
  EXPECT_EQ(parsed->Header.UniquePacketID, 16909060u);
  EXPECT_EQ(parsed->Header.SeqNumber, 7u);
  EXPECT_EQ(parsed->Data.size(), 2u);

  auto c = CreateVRNPacket(kTypeProbe, {}, {});
  EXPECT_EQ(c.seq, 0u);
  // The id is random, so it is compared with the one the packet carries.
  EXPECT_EQ(ParseVrnPacket(c.bytes)->Header.UniquePacketID, c.packet_id);
}

TEST(Packet, ChainEntriesBuildAndParse) {
  const uint8_t v4[] = {192, 0, 2, 1};
  auto mapped = netip::Addr::V4(192, 0, 2, 1).As16();
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<ChainInfo> chain = {
      {6, ConstBytes(v4, 4), 0},                 // 4 bytes under version 6: mapped
      {4, ConstBytes(mapped.data(), 16), 3},    // mapped under version 4: 4 bytes
      {5, {}, 9},                               // no address: 2 bytes
      {6, ConstBytes(v6, 16), 0},
  };
  auto p = CreateVRNPacketWithIDs(kTypeProbe, 1, 2, chain, {});
  ASSERT_EQ(p.size(), kHeaderSize + 18 + 6 + 2 + 18);
  EXPECT_EQ(p[12], 4);
  // The first entry starts at 13 with its version, so its address fills 14 to 29 and its status is
  // at 30. The second starts at 31, which puts its 4 address bytes at 32 to 35.
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 14, p.begin() + 30), std::vector<uint8_t>(mapped.begin(), mapped.end()));
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 32, p.begin() + 36), Bytes({192, 0, 2, 1}));
  auto parsed = ParseVrnPacket(p);
  ASSERT_TRUE(parsed.Ok());
  ASSERT_EQ(parsed->Chains.size(), 4u);
  // The 16-byte mapped address went out as 4 bytes, so it comes back as plain IPv4.
  EXPECT_EQ(parsed->Chains[1].Addr(), netip::Addr::V4(192, 0, 2, 1));
  EXPECT_EQ(parsed->Chains[1].Status, 3);
  EXPECT_TRUE(parsed->Chains[2].IP.empty());
  EXPECT_EQ(parsed->Chains[2].Status, 9);
  EXPECT_TRUE(parsed->Data.empty());

  // An entry without an address of its version takes 2 bytes; the room it
  // was sized for stays as zeros at the end.
  auto odd = CreateVRNPacketWithIDs(kTypeProbe, 1, 2, {{4, {}, 0}}, {});
  EXPECT_EQ(odd.size(), kHeaderSize + 6);
  // The version 4 is followed directly by the status 0; the other four zeros are the unused room
  // for the address.
  EXPECT_EQ(std::vector<uint8_t>(odd.begin() + 13, odd.end()), Bytes({4, 0, 0, 0, 0, 0}));
}

TEST(Packet, ParseErrors) {
  auto p = CreateVRNPacketWithIDs(kTypeAnswer, 1, 1, {}, {});
  EXPECT_TRUE(ParseVrnPacket(p).Ok());
  // 12 bytes are one short of the header.
  EXPECT_EQ(ParseVrnPacket(ConstBytes(p.data(), 12)).Err().Text(), "packet too short");
  auto bad = p;
  bad[0] = 'X';
  EXPECT_EQ(ParseVrnPacket(bad).Err().Text(), "invalid prefix");

  // Two entries whose second is cut anywhere.
  const uint8_t v4[] = {10, 0, 0, 1};
  auto two = CreateVRNPacketWithIDs(kTypeAnswer, 1, 1, {{4, ConstBytes(v4, 4), 0}, {4, ConstBytes(v4, 4), 0}}, {});
  // Starts at 19, right after the first entry, where the count still promises a second one, and
  // ends at 24, one byte short of the whole 25.
  for (size_t cut = kHeaderSize + 6; cut < two.size(); cut++) {
    EXPECT_EQ(ParseVrnPacket(ConstBytes(two.data(), cut)).Err().Text(), "packet too short") << cut;
  }
  // Here the first entry itself is cut after its version byte.
  EXPECT_EQ(ParseVrnPacket(ConstBytes(two.data(), kHeaderSize + 1)).Err().Text(), "packet too short");
}

TEST(Packet, ViewsAliasTheInput) {
  const uint8_t v4[] = {10, 0, 0, 1};
  const uint8_t data[] = {'a', 'b'};
  auto p = CreateVRNPacketWithIDs(kTypeAnswer, 1, 1, {{4, ConstBytes(v4, 4), 0}}, data);
  auto parsed = ParseVrnPacket(p);
  ASSERT_TRUE(parsed.Ok());
  // Offset 14 is the first address byte, after the 13-byte header and the version. Both writes
  // happen in place, so the views stay valid and must show the new values.
  p[14] = 99;
  p.back() = 'z';
  EXPECT_EQ(parsed->Chains[0].IP[0], 99);
  EXPECT_EQ(parsed->Data[1], 'z');
}

TEST(Packet, ChainEntryFor) {
  // One array per entry, as a second call on the same array would overwrite the address the first
  // entry views.
  std::array<uint8_t, 16> s1, s2;
  // An IPv4 address in its 16-byte mapped form must still give a version 4 entry with 4 bytes.
  auto a = ChainEntryFor(netip::Addr::From16(netip::Addr::V4(1, 2, 3, 4).As16()), s1);
  EXPECT_EQ(a.IPVersion, 4);
  EXPECT_EQ(a.IP.size(), 4u);
  auto b = ChainEntryFor(netip::Addr::IPv6Loopback(), s2);
  EXPECT_EQ(b.IPVersion, 6);
  EXPECT_EQ(b.IP.size(), 16u);
}

}  // namespace
}  // namespace velkor::echo::vrn
