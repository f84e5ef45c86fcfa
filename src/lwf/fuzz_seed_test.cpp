#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::lwf {
namespace {

// Seeds: op (adapter, frame count, loopback, send, resources, read back,
// re-inject down), mode, shape, then each frame as a length byte and bytes.
TEST(LwfFuzzSeeds, Replay) {
  std::vector<std::vector<uint8_t>> seeds = {
      {},
      {0x02, 0x00, 0x00, 20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 9, 8, 0, 1, 2, 3, 4, 5, 6},
      {0x56, 0x03, 0x01, 30, 2, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 8, 0, 0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
       0, 0, 20, 1},
      {0xC6, 0x03, 0x13, 40, 1, 2, 3},
      {0x43, 0x02, 0x80, 230, 7},
      {0x0E, 0x72, 0x40, 30, 2, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 8, 0},
      {0x4B, 0x1A, 0x21, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
      {0x62, 0x08, 0x00, 60, 2},
  };
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
}

}  // namespace
}  // namespace velkor::lwf
