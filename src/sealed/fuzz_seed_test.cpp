// Replays the Open fuzz target's seeds, real blobs among them.
#include <gtest/gtest.h>

#include "sealed/sealed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::sealed {
namespace {

TEST(SealedFuzzSeeds, Replay) {
  std::vector<uint8_t> text = {'h', 'i'};
  auto blob = Seal(text).Value();
  auto empty = Seal({}).Value();
  auto flipped = blob;
  flipped.back() ^= 1;
  const std::vector<std::vector<uint8_t>> seeds = {{}, {'V', 'K', 'S'}, {'V', 'K', 'S', '1'}, blob, empty, flipped};
  for (const auto& s : seeds) EXPECT_EQ(LLVMFuzzerTestOneInput(s.data(), s.size()), 0);
}

}  // namespace
}  // namespace velkor::sealed
