// The jump target fuzz target's seeds, replayed as an ordinary test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#define LLVMFuzzerTestOneInput TargetFuzz
#include "desktop/jumplist/target_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzSeeds, Target) {
  std::vector<std::string> seeds = {
      std::string("prog\0--jump=settings", 20),
      std::string("--jump=title:abc\0--jump=ping", 28),
      "--jump=title:" + std::string(65, 'x'),
      "--jump=",
      "",
  };
  for (const auto& s : seeds) TargetFuzz(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace
