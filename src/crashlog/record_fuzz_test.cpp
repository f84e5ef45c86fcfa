/*
 * Feeds hand-picked crash records to the fuzz entry within the ordinary test run. The test itself
 * asserts nothing: the entry aborts the process on a broken property, so reaching the end is the
 * pass.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Seeds for the fuzz entry; they also run here so CI covers them.
TEST(RecordFuzz, Seeds) {
  const std::vector<std::string> seeds = {
      "velkor-crash 1\nkind: panic\nversion: 1\nclient: 2\nstarted: 3\nerror: boom\n\nstack\n",
      "velkor-crash 1\nkind: fatal\n\n\n  \n fatal error: x\n",
      "velkor-crash 1\nstarted: -9223372036854775809\n\nbody",
      "velkor-crash 1\r\nkind: fatal\r\n\r\nbody\r\n",
      "velkor-crash 1\nkind: fatal",
      "velkor-crash 1\n",
      "velkor-crash 2\n\nbody\n",
      std::string("velkor-crash 1\n\n\0\0body", 21),
      "",
  };
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace
