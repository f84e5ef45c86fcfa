/*
 * Checks the byte count texts at the points where their form changes: the first scaled unit, ten
 * units and the end of the unit list.
 */
#include "humanize/humanize.h"

#include <gtest/gtest.h>

namespace velkor::humanize {
namespace {

TEST(HumanateBytes, BinaryUnits) {
  const std::vector<std::string_view> units = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // 10188 / 1024 is 9.949, which rounds to 9.9; one byte more gives 9.9502, which rounds to 10 and
  // loses its decimal.
  for (const Case& c : std::vector<Case>{{0, "0 B"},
                                         {9, "9 B"},
                                         {10, "10 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 kB"},
                                         {1536, "1.5 kB"},
                                         {10 * 1024 - 52, "9.9 kB"},
                                         {10 * 1024 - 51, "10 kB"},
                                         {10240, "10 kB"},
                                         {20971520, "20 MB"},
                                         {uint64_t(1) << 62, "4.0 EB"}}) {
    EXPECT_EQ(HumanateBytes(c.bytes, 1024, units), c.text) << c.bytes;
  }
}

TEST(HumanateBytes, BeyondTheLastUnitStaysInIt) {
  EXPECT_EQ(HumanateBytes(5000, 1000, {"B", "kB"}), "5.0 kB");
  // The logarithm gives power 2, but index 1 is the last unit, so 5,000,000 is divided by 1000
  // only once.
  EXPECT_EQ(HumanateBytes(5'000'000, 1000, {"B", "kB"}), "5000 kB");
}

}  // namespace
}  // namespace velkor::humanize
