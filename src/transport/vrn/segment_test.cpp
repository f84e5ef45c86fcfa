/*
 * Pins down the header's byte layout, with a round trip through Parse, and the order of 32-bit
 * numbers across their wrap.
 */
#include "transport/vrn/segment.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkor::transport::vrn {
namespace {

TEST(Segment, GoldenHeader) {
  // Byte values run from 1 to 22 through the multi-byte fields, lowest byte first, so a swapped or
  // misplaced field breaks the run; 81 and 2 at offsets 4 and 5 stand outside it.
  SegmentHeader h{0x04030201, kCmdPush, 2, 0x0605, 0x0A090807, 0x0E0D0C0B, 0x1211100F, 0x16151413};
  std::vector<uint8_t> out(24);
  h.Encode(out.data());
  const std::vector<uint8_t> want = {1, 2, 3, 4, 81, 2, 5, 6, 7, 8, 9, 10, 11, 12,
                                     13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  EXPECT_EQ(out, want);
  auto back = SegmentHeader::Parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->conv, h.conv);
  EXPECT_EQ(back->cmd, h.cmd);
  EXPECT_EQ(back->frg, h.frg);
  EXPECT_EQ(back->wnd, h.wnd);
  EXPECT_EQ(back->ts, h.ts);
  EXPECT_EQ(back->sn, h.sn);
  EXPECT_EQ(back->una, h.una);
  EXPECT_EQ(back->len, h.len);
  EXPECT_FALSE(SegmentHeader::Parse(std::span(out).first(23)));
}

TEST(Segment, SerialOrderAcrossTheWrap) {
  EXPECT_TRUE(Before(0xFFFFFFFF, 0));
  EXPECT_TRUE(Before(0xFFFFFFF0, 5));
  EXPECT_FALSE(Before(5, 0xFFFFFFF0));
  EXPECT_FALSE(Before(7, 7));
  // The subtraction wraps: two steps from 0xFFFFFFFE to 0, two more to 2.
  EXPECT_EQ(Diff(2, 0xFFFFFFFE), 4);
}

}  // namespace
}  // namespace velkor::transport::vrn
