/*
 * Checks the byte orders directly on a buffer, then the Write templates through an in-memory
 * writer that records what arrives.
 */
#include "common/binary/binary.h"

#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"

namespace velkor::common::binary {
namespace {

// Gathers written bytes and counts calls, which shows whether a value went out in one piece. With
// fail set it stores nothing and returns that error, though the call is still counted.
class Sink final : public io::Writer {
 public:
  io::IoResult Write(io::ConstBytes src) override {
    writes++;
    if (fail) return {0, fail};
    bytes.insert(bytes.end(), src.begin(), src.end());
    return {src.size(), {}};
  }
  std::vector<uint8_t> bytes;
  int writes = 0;
  Error fail;
};

TEST(Binary, ByteOrdersRoundTrip) {
  uint8_t b[8];
  BigEndian().PutUint32(b, 0x01020304);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(BigEndian().Uint32(b), 0x01020304u);
  LittleEndian().PutUint64(b, 0x0102030405060708);
  EXPECT_EQ(b[0], 8);
  EXPECT_EQ(LittleEndian().Uint64(b), 0x0102030405060708u);
  BigEndian().PutUint16(b, 0xABCD);
  EXPECT_EQ(BigEndian().Uint16(b), 0xABCD);
  // The buffer holds AB CD from the line before, so the other order reads the bytes swapped.
  EXPECT_EQ(LittleEndian().Uint16(b), 0xCDAB);
  EXPECT_EQ(BigEndian().String(), "BigEndian");
}

TEST(Binary, ValuesAndSequencesInOneWrite) {
  Sink s;
  EXPECT_FALSE(Write(s, BigEndian(), true));
  EXPECT_FALSE(Write(s, BigEndian(), int16_t(-2)));
  EXPECT_FALSE(Write(s, LittleEndian(), std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(Write(s, BigEndian(), 1.0f));
  EXPECT_EQ(s.writes, 4);
  // In order: true as 1, -2 as FF FE, two little-endian words, and 1.0f as its bit pattern 3F 80
  // 00 00.
  EXPECT_EQ(s.bytes, (std::vector<uint8_t>{1, 0xFF, 0xFE, 1, 0, 0, 0, 2, 0, 0, 0, 0x3F, 0x80, 0, 0}));
}

TEST(Binary, WriterErrorReturnedUnchanged) {
  Sink s;
  s.fail = exceptions::ErrShortWrite();
  EXPECT_TRUE(Write(s, BigEndian(), uint64_t(1)).SameAs(exceptions::ErrShortWrite()));
  // Byte sequences skip the temporary buffer, so this covers a separate path from the integer
  // above.
  EXPECT_TRUE(Write(s, BigEndian(), std::vector<uint8_t>{1}).SameAs(exceptions::ErrShortWrite()));
}

}  // namespace
}  // namespace velkor::common::binary
