/*
 * Checks the driver records against bytes worked out by hand. The two layout tests fill a record
 * through its fields and setters, then compare its whole byte image, so a value at the wrong
 * offset and a stray write into an unused gap both fail. The expected offsets are written as plain
 * numbers, so a changed layout constant shows up here. The last test checks single bytes of an
 * encoded table and the packing of the fast I/O word.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filterapi/records.h"

namespace velkor::filterapi {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low bytes of v, lowest first: Put(want, 76, 0x0800, 2) stores 0x00 at 76 and 0x08 at
// 77. The index is not checked, so b must already be large enough.
void Put(Bytes& b, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; i++) b[off + i] = uint8_t(v >> (8 * i));
}

TEST(FilterRecords, PacketRecordLayout) {
  static_assert(sizeof(IntermediateBuffer[2]) == 2 * 9068);
  auto* r = new IntermediateBuffer{};
  r->SetAdapter(0x1122334455667788);
  r->SetDeviceFlags(2);
  r->SetLength(60);
  r->SetFlags(0x10);
  r->SetM8021q(0xA1B2C3D4);
  r->SetFilterID(3);
  r->Buffer()[0] = 0xEE;
  r->Buffer()[kMaxEtherFrame - 1] = 0xDD;
  // The two bytes of alignment padding behind the record are left out of the comparison.
  Bytes want(9066, 0);
  Put(want, 0, 0x1122334455667788, 8);
  Put(want, 16, 2, 4);
  Put(want, 20, 60, 4);
  Put(want, 24, 0x10, 4);
  Put(want, 28, 0xA1B2C3D4, 4);
  Put(want, 32, 3, 4);
  want[52] = 0xEE;
  // The frame starts at 52, so its last byte is 52 + 9014 - 1 = 9065, which is also the last byte
  // of the record.
  want[9065] = 0xDD;
  EXPECT_EQ(Bytes(r->bytes, r->bytes + 9066), want);
  std::array<uint8_t, 16> link;
  for (int i = 0; i < 16; i++) link[i] = uint8_t(i + 1);
  r->SetQLink(link);
  EXPECT_EQ(r->GetQLink(), link);
  // The link overlays the handle, so setting it replaced the adapter: bytes 1 to 8, read lowest
  // first, give this value.
  EXPECT_EQ(r->GetAdapter(), 0x0807060504030201u);
  delete r;
}

// Every field of the 184-byte filter record and of its unions at the offset
// the driver reads, built by hand.
TEST(FilterRecords, StaticFilterLayout) {
  StaticFilter f;
  f.Adapter = 0x0102030405060708;
  f.DirectionFlags = 3;
  f.FilterAction = 2;
  f.ValidFields = 7;
  f.LastReset = 0x55;
  f.PacketsIn = 1, f.BytesIn = 2, f.PacketsOut = 3, f.BytesOut = 0x0A0B0C0D0E0F1011;
  f.DataLinkFilter.Selector = 1;
  f.DataLinkFilter.Eth8023 = {7, {1, 2, 3, 4, 5, 6}, {9, 8, 7, 6, 5, 4}, 0x0800};
  IPv4Filter v4;
  v4.ValidFields = 7;
  v4.SourceAddress.SetSubnet({{10, 0, 0, 0}, {255, 0, 0, 0}});
  v4.DestinationAddress.SetRange({{192, 168, 1, 1}, {192, 168, 1, 9}});
  v4.Protocol = 6;
  f.NetworkFilter.SetIPv4(v4);
  TCPUDPFilter tu;
  tu.ValidFields = 3;
  tu.SourcePort = {1000, 2000};
  tu.DestinationPort = {53, 53};
  tu.TCPFlags = 0x12;
  f.TransportFilter.SetTCPUDP(tu);

  Bytes want(184, 0);
  Put(want, 0, 0x0102030405060708, 8);
  Put(want, 8, 3, 4);
  Put(want, 12, 2, 4);
  Put(want, 16, 7, 4);
  Put(want, 20, 0x55, 4);
  Put(want, 24, 1, 8);
  Put(want, 32, 2, 8);
  Put(want, 40, 3, 8);
  Put(want, 48, 0x0A0B0C0D0E0F1011, 8);
  Put(want, 56, 1, 4);  // data link selector
  Put(want, 60, 7, 4);
  for (int i = 0; i < 6; i++) want[64 + i] = uint8_t(i + 1), want[70 + i] = uint8_t(9 - i);
  Put(want, 76, 0x0800, 2);
  Put(want, 80, 1, 4);   // network selector
  Put(want, 84, 7, 4);   // IPv4 valid fields
  Put(want, 88, 1, 4);   // source: subnet
  // Behind the type at 88, the subnet address takes bytes 92 to 95 and its mask 96 to 99.
  want[92] = 10, want[96] = 255;
  Put(want, 100, 2, 4);  // destination: range
  want[104] = 192, want[105] = 168, want[106] = 1, want[107] = 1;
  want[108] = 192, want[109] = 168, want[110] = 1, want[111] = 9;
  // The destination takes 4 + 8 bytes from 100, which puts the protocol at 112. The rest of the
  // union, up to 163, has to stay zero.
  want[112] = 6;
  Put(want, 164, 1, 4);  // transport selector
  Put(want, 168, 3, 4);
  Put(want, 172, 1000, 2);
  Put(want, 174, 2000, 2);
  Put(want, 176, 53, 2);
  Put(want, 178, 53, 2);
  want[180] = 0x12;
  std::array<uint8_t, 184> got;
  Encode(f, got);
  EXPECT_EQ(Bytes(got.begin(), got.end()), want);

  StaticFilter back;
  ASSERT_TRUE(Decode(got, &back));
  ASSERT_TRUE(back.NetworkFilter.GetIPv4().has_value());
  EXPECT_FALSE(back.NetworkFilter.GetIPv6().has_value());
  auto r = back.NetworkFilter.GetIPv4()->DestinationAddress.GetRange();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->EndIP[3], 9);
  EXPECT_FALSE(back.NetworkFilter.GetIPv4()->DestinationAddress.GetSubnet().has_value());
  EXPECT_EQ(back.TransportFilter.GetTCPUDP()->SourcePort.EndRange, 2000);
  EXPECT_FALSE(back.TransportFilter.GetICMP().has_value());
  // A buffer one byte short of a record must be refused.
  EXPECT_FALSE(Decode(std::span<const uint8_t>(got.data(), 183), &back));

  // The IPv6 and ICMP members of the same unions.
  StaticFilter g;
  IPv6Filter v6;
  v6.ValidFields = 6;
  IPv6Subnet dst;
  dst.IP[0] = 0xfd, dst.IP[15] = 1, dst.IPMask[0] = 0xff;
  v6.DestinationAddress.SetSubnet(dst);
  v6.Protocol = 17;
  g.NetworkFilter.SetIPv6(v6);
  ICMPFilter ic{3, {8, 8}, {0, 255}};
  g.TransportFilter.SetICMP(ic);
  // The buffer still holds the first record, so this also proves that Encode overwrites stale
  // bytes: byte 56 was 1 and must now be 0.
  Encode(g, got);
  Bytes w6(184, 0);
  Put(w6, 80, 2, 4);
  Put(w6, 84, 6, 4);
  Put(w6, 124, 1, 4);  // destination type after the 36-byte source
  w6[128] = 0xfd, w6[143] = 1, w6[144] = 0xff;
  w6[160] = 17;
  Put(w6, 164, 2, 4);
  Put(w6, 168, 3, 4);
  w6[172] = 8, w6[173] = 8, w6[174] = 0, w6[175] = 255;
  EXPECT_EQ(Bytes(got.begin(), got.end()), w6);
  EXPECT_EQ(IPv6Subnet::GetType(), 1u);
  EXPECT_EQ(IPv6Range::GetType(), 2u);
}

TEST(FilterRecords, TableAndFastIoHeader) {
  StaticFilterTable t;
  t.TableSize = 2;
  t.StaticFilters.resize(2);
  t.StaticFilters[1].FilterAction = 9;
  Bytes b = Encode(t);
  ASSERT_EQ(b.size(), 8u + 2 * 184);
  EXPECT_EQ(b[0], 2);
  // The second record's action lies at 8 + 184 + 12 = 204.
  EXPECT_EQ(b[8 + 184 + 12], 9);

  FastIOWriteUnion u;
  u.SetNumberOfPackets(0x1234);
  u.SetWriteInProgressFlag(1);
  EXPECT_EQ(u.GetJoin(), 0x00011234u);
  u.SetJoin(0xABCD0007);
  EXPECT_EQ(u.GetNumberOfPackets(), 7);
  EXPECT_EQ(u.GetWriteInProgressFlag(), 0xABCD);
}

}  // namespace
}  // namespace velkor::filterapi
