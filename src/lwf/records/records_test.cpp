/*
 * Checks the wire layout of the records from both directions. Values with distinctive fields are
 * encoded into a buffer, the bytes are read at literal offsets through the little-endian getters,
 * and Decode then has to restore fields of the original. Because the offsets are written as
 * numbers, a moved constant fails here even when Encode and Decode still agree with each other.
 * The second test feeds Decode inputs just below and at the accepted size, and counts just past
 * their limits.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lwf/records/le.h"
#include "lwf/records/records.h"

namespace velkor::lwf::records {
namespace {

// Each field lands at its offset, little-endian, and reads back.
TEST(Records, FieldsAtTheirOffsets) {
  IntermediateBuffer ib;
  ib.AdapterHandle = 0x1122334455667788;
  ib.DeviceFlags = 2;
  ib.Length = 3;
  ib.M8021q = 0xA1B2C3D4;
  ib.FilterID = 7;
  ib.Reserved = {3, 1, 0, 9};
  ib.Buffer[0] = 0xEE;
  ib.Buffer[2] = 0xDD;
  std::vector<uint8_t> b(kIntermediateBufferSize);
  Encode(ib, std::span<uint8_t, kIntermediateBufferSize>(b.data(), b.size()));
  struct Field {
    size_t off;
    uint64_t want;
    int width;
  } fields[] = {{0, 0x1122334455667788, 8}, {16, 2, 4}, {20, 3, 4}, {24, 0, 4}, {28, 0xA1B2C3D4, 4},
                {32, 7, 4},  {36, 3, 4},  {40, 1, 4},  {48, 9, 4}, {52, 0xEE, 1}, {54, 0xDD, 1}};
  for (const auto& f : fields) {
    uint64_t got = f.width == 8 ? Get64(&b[f.off]) : f.width == 4 ? Get32(&b[f.off]) : b[f.off];
    EXPECT_EQ(got, f.want) << "offset " << f.off;
  }
  EXPECT_EQ(b[0], 0x88);  // little-endian
  IntermediateBuffer back;
  // Length is 3, so 52 + 3 = 55 bytes are enough; Decode must not ask for the full 9066.
  ASSERT_TRUE(Decode(std::span<const uint8_t>(b.data(), kIbBuffer + 3), &back));
  EXPECT_EQ(back.AdapterHandle, ib.AdapterHandle);
  EXPECT_EQ(back.Reserved, ib.Reserved);
  EXPECT_EQ(back.Buffer[2], 0xDD);

  TcpAdapterList tal;
  // Slot 31 is the last of 32, so a wrong element size in an array moves the value furthest from
  // its expected place. The last address byte, for example, sits at 8580 + 31 * 6 + 5 = 8771,
  // right before the MTU array at 8772.
  tal.AdapterCount = 32;
  tal.AdapterNameList[31][0] = 'x';
  tal.AdapterHandle[31] = 0xABCD;
  tal.AdapterMediumList[31] = 19;
  tal.CurrentAddress[31] = {1, 2, 3, 4, 5, 6};
  tal.MTU[31] = 9000;
  std::vector<uint8_t> t(kTcpAdapterListSize);
  Encode(tal, std::span<uint8_t, kTcpAdapterListSize>(t.data(), t.size()));
  EXPECT_EQ(t[4 + 31 * 256], 'x');
  EXPECT_EQ(Get64(&t[8196 + 31 * 8]), 0xABCDu);
  EXPECT_EQ(Get32(&t[8452 + 31 * 4]), 19u);
  EXPECT_EQ(t[8580 + 31 * 6 + 5], 6);
  EXPECT_EQ(Get16(&t[8772 + 31 * 2]), 9000);

  StaticFilter sf;
  sf.Adapter = 5;
  sf.BytesOut = 0x0102030405060708;
  sf.EthSource = {9, 9, 9, 9, 9, 1};
  sf.EthDestination = {8, 8, 8, 8, 8, 2};
  sf.EthProtocol = 0x0800;
  sf.NetworkSelector = 1;
  sf.Network[0] = 0x33;
  sf.TransportSelector = 2;
  sf.Transport[15] = 0x44;
  std::vector<uint8_t> s(kStaticFilterSize);
  Encode(sf, std::span<uint8_t, kStaticFilterSize>(s.data(), s.size()));
  EXPECT_EQ(Get64(&s[48]), 0x0102030405060708u);
  EXPECT_EQ(s[69], 1);
  EXPECT_EQ(s[75], 2);
  EXPECT_EQ(Get16(&s[76]), 0x0800);
  EXPECT_EQ(Get32(&s[80]), 1u);
  EXPECT_EQ(s[84], 0x33);
  EXPECT_EQ(Get32(&s[164]), 2u);
  // The last transport byte is also the last of the record: 164 + 4 + 15 = 183.
  EXPECT_EQ(s[183], 0x44);
  StaticFilter sb;
  ASSERT_TRUE(Decode(s, &sb));
  EXPECT_EQ(sb.EthDestination, sf.EthDestination);
  EXPECT_EQ(sb.Transport, sf.Transport);

  FastIOSectionHeader h{5, 1, 2};
  uint8_t hb[8];
  Encode(h, std::span<uint8_t, 8>(hb, 8));
  // Written (5) fills the low half and WriteInProgress (1) the high half of one 32-bit word.
  EXPECT_EQ(Get32(hb), 0x00010005u);
  EXPECT_EQ(Get32(hb + 4), 2u);
}

TEST(Records, DecodeRefusesShortOrOutOfRangeInput) {
  std::vector<uint8_t> ib(kIntermediateBufferSize, 0);
  // One more than the largest frame, 9014; the buffer itself is full size, so Length alone causes
  // the refusal.
  Put32(&ib[kIbLength], 9015);
  IntermediateBuffer r;
  EXPECT_FALSE(Decode(ib, &r));
  Put32(&ib[kIbLength], 100);
  EXPECT_FALSE(Decode(std::span<const uint8_t>(ib.data(), kIbBuffer + 99), &r));
  EXPECT_TRUE(Decode(std::span<const uint8_t>(ib.data(), kIbBuffer + 100), &r));

  std::vector<uint8_t> tal(kTcpAdapterListSize, 0);
  Put32(tal.data(), 33);
  TcpAdapterList t;
  EXPECT_FALSE(Decode(tal, &t));

  // Multi requests need 16 + 8 n bytes and never fewer than 24.
  EXPECT_EQ(EtherMultiRequestSize(0), 24u);
  EXPECT_EQ(EtherMultiRequestSize(3), 40u);
  // Three addresses need 16 + 3 * 8 = 40 bytes, so 39 is one short although the header is
  // complete.
  std::vector<uint8_t> emr(39, 0);
  Put32(&emr[kEmrNumber], 3);
  EtherMultiRequestHeader e;
  EXPECT_FALSE(Decode(emr, &e));
  emr.push_back(0);
  EXPECT_TRUE(Decode(emr, &e));
  EXPECT_EQ(e.PacketsNumber, 3u);

  EtherRequest er;
  AdapterMode am;
  UnsortedRequest ur;
  AdapterEvent ae;
  StaticFilter sf;
  FastIORequest fr;
  // Inputs one byte below each record's minimum. The Decode calls run while the array is built, so
  // the temporary vectors need to live no longer than their call.
  struct Short {
    const char* name;
    bool ok;
  } cases[] = {
      {"ether request", Decode(std::vector<uint8_t>(15), &er)},
      {"adapter mode", Decode(std::vector<uint8_t>(11), &am)},
      {"unsorted", Decode(std::vector<uint8_t>(11), &ur)},
      {"adapter event", Decode(std::vector<uint8_t>(15), &ae)},
      {"static filter", Decode(std::vector<uint8_t>(183), &sf)},
      {"fast io", Decode(std::vector<uint8_t>(15), &fr)},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.ok) << c.name;
}

}  // namespace
}  // namespace velkor::lwf::records
