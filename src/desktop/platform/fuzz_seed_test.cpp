// The fuzz targets' seeds, replayed as ordinary tests (both targets are
// linked in under other names).
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Feeds fixed inputs through both fuzz entry points, so that a crash or abort in either shows up
// in an ordinary test run. Both targets define the same function name, so each is renamed while it
// is included.
#define LLVMFuzzerTestOneInput BridgeFuzz
#include "desktop/platform/bridge_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput ArgsFuzz
#include "desktop/platform/args_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

void Replay(int (*fn)(const uint8_t*, size_t), const std::vector<std::string>& seeds) {
  for (const auto& s : seeds) fn(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(FuzzSeeds, Bridge) {
  Replay(BridgeFuzz, {R"({"id":1330516717,"args":[],"seq":1})", R"({"ready":true})", R"({"id":7,"args":"x"})",
                   std::string("\x81\x85\x01\x02\x03\x04hello", 11), std::string("\x81\xfe\xff\xff", 4), "", "{"});
}

TEST(FuzzSeeds, Args) {
  // The explicit length 8 keeps the zero bytes, where a plain literal would end at the first.
  Replay(ArgsFuzz, {velkor::desktop::platform::EncodeArgs({"prog", "--jump=settings"}),
                 velkor::desktop::platform::EncodeArgs({}), std::string("\0\0\0\4\0\0\0\1", 8), "", "\xff"});
}

}  // namespace
