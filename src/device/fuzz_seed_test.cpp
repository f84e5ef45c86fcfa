// Replays the SMBIOS fuzz target's seeds.
#include <gtest/gtest.h>

#include "device/smbios_testing.h"

// Declared by hand, as libFuzzer's entry point has no header; its definition must be linked in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::device {
namespace {

TEST(SMBIOSFuzzSeeds, Replay) {
  using namespace testing;
  std::array<uint8_t, 16> uuid{1, 2, 3};
  auto table = Table({Type1("QEMU", "pc", uuid), Type2("S1"), Struct(127, {}, {})});
  auto cut = table;
  cut.resize(cut.size() / 2);
  // Includes a length of 3, below the header's 4, and one claiming 200 bytes where 5 exist.
  const std::vector<std::vector<uint8_t>> seeds = {
      {}, {1, 3, 0, 0}, {2, 200, 0, 0, 1}, table, cut, Dump(table, 3, 4), Dump(cut, 2, 8), Table({Type1("", "", uuid, 23)}),
  };
  for (const auto& s : seeds) EXPECT_EQ(LLVMFuzzerTestOneInput(s.data(), s.size()), 0);
}

}  // namespace
}  // namespace velkor::device
