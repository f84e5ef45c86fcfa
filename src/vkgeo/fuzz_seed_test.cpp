// Replays the table fuzz target's seeds so the unit tests cover them.
#include <gtest/gtest.h>

#include "vkgeo/testing.h"

// The test links the fuzz target's entry point, so it is declared here by hand.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::vkgeo {
namespace {

TEST(VkgeoFuzzSeeds, Replay) {
  using testing::Build;
  std::array<uint8_t, 16> doc{0x20, 0x01, 0x0d, 0xb8};
  auto full = Build({{"AA", 1, 2}}, {{0x0A000000, 256, 0}, {0xFFFFFF00, 256, 5}}, {{doc, 32, 0}, {{}, 0, 3}});
  auto cut = full;
  // Leaves 14 of the last entry's 21 bytes: the table still opens, but the IPv6 search falls back
  // to the linear pass.
  cut.resize(cut.size() - 7);
  auto header = Build({}, {}, {});
  // Drops the three section counts, so OffV4 (68) lies beyond the data and opening fails.
  header.resize(64);
  const std::vector<std::vector<uint8_t>> seeds = {{}, std::vector<uint8_t>(63, 0), header, full, cut,
                                                   Build({}, {}, {}, 2)};
  for (const auto& s : seeds) EXPECT_EQ(LLVMFuzzerTestOneInput(s.data(), s.size()), 0);
}

}  // namespace
}  // namespace velkor::vkgeo
