/*
 * Replays fixed inputs through the fuzz entry as an ordinary test. There are no expectations in
 * it: the entry aborts the process when a decoded record does not survive the round trip, and
 * input that fails to decode simply returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Seeds for the fuzz entry; they also run here so CI covers them.
TEST(FakeIPFuzz, Seeds) {
  // The lengths are spelled out because the seeds hold zero bytes; without its 10 the first would
  // end at its leading zero and be empty.
  const std::vector<std::string> seeds = {
      std::string("\x00\x01\xff\x00\x01\xff\x00\x00\x00\x00", 10),
      std::string("\x00\x05\xc6\x12\x00\x00\x18\x00\x11\xfc\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                  "\x00\x00\x40\x00\x04\xc6\x12\x00\x09\x00\x10\xfc\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                  "\x00\x00\x09",
                  50),
      std::string("\x00\x01\xff\x00\x01\xff\x00\x00\x00\x14\xfe\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                  "\x00\x00\x01eth0",
                  30),
      std::string("\x00\x05\x0a\x00\x00\x00\x28", 7), std::string("\x00", 1), "",
  };
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace
