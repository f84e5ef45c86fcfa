// Replays seed inputs through the fuzz entry point so that CI covers it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transport/vrn/segment.h"

// The C linkage has to match the definition's, or the linker will not find the function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::transport::vrn {
namespace {

// Packs one fuzz input: the modes byte, then each datagram behind a 2-byte little-endian length. A
// 28-byte datagram is preceded by 1C 00, and lengths must fit in 16 bits.
std::vector<uint8_t> Framed(uint8_t modes, const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<uint8_t> out{modes};
  for (const auto& d : datagrams) {
    out.push_back(uint8_t(d.size()));
    out.push_back(uint8_t(d.size() >> 8));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

// len is what the header claims and payload is what really follows, so a seed can make them
// disagree, as the one claiming 0xFFFFFFFF with 2 bytes does.
std::vector<uint8_t> Seg(uint8_t cmd, uint8_t frg, uint32_t sn, uint32_t una, uint32_t len, size_t payload) {
  std::vector<uint8_t> d(24 + payload, 0x5A);
  SegmentHeader{0x01020304, cmd, frg, 32, 7, sn, una, len}.Encode(d.data());
  return d;
}

TEST(FuzzSeeds, Replay) {
  const std::vector<std::vector<uint8_t>> seeds = {
      {},
      {0x00},
      Framed(0x00, {Seg(kCmdPush, 0, 0, 0, 4, 4), Seg(kCmdAck, 0, 0, 1, 0, 0)}),
      Framed(0x02, {Seg(kCmdPush, 255, 1, 0, 3, 3), Seg(kCmdPush, 0, 0, 0, 3, 3)}),
      Framed(0x81, {Seg(kCmdPush, 0, 0xFFFFFFF0u, 0xFFFFFFF0u, 10, 10), Seg(kCmdWask, 0, 0, 0, 0, 0)}),
      Framed(0x49, {Seg(kCmdAck, 0, 5, 0, 0, 0), Seg(kCmdWins, 0, 0, 3, 0, 0), Seg(85, 0, 0, 0, 0, 0)}),
      Framed(0x1C, {Seg(kCmdPush, 1, 3, 0, 0xFFFFFFFFu, 2), std::vector<uint8_t>(23, 1)}),
      Framed(0x20, {Seg(kCmdPush, 0, 2, 0, 1, 1), Seg(kCmdPush, 0, 1, 0, 1, 1), Seg(kCmdPush, 0, 0, 0, 1, 1)}),
  };
  // Nothing is asserted about results; the test passes when each call returns without crashing.
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
}

}  // namespace
}  // namespace velkor::transport::vrn
