// Replays the fuzz seeds (every file in testdata/) through the fuzz entry point.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "sniff/quic_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::sniff {
namespace {

TEST(FuzzSeeds, Replay) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VELKOR_SNIFF_TESTDATA)) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::vector<uint8_t> data{std::istreambuf_iterator<char>(f), {}};
    LLVMFuzzerTestOneInput(data.data(), data.size());
    // Every prefix too: truncated records and datagrams are the common fault.
    for (size_t n = 0; n < data.size(); n += 7) LLVMFuzzerTestOneInput(data.data(), n);
    ++count;
  }
  EXPECT_GE(count, 6u);
}

}  // namespace
}  // namespace velkor::sniff
