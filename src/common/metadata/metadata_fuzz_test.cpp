/*
 * Runs a fixed list of inputs through the fuzz entry as an ordinary test; a failed check there
 * aborts the process instead of failing an expectation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Seeds for the fuzz entry; they also run here so CI covers it.
TEST(MetadataFuzz, Seeds) {
  // Binary seeds pass an explicit length, since a string built from the bare literal would end at
  // its first zero byte.
  std::vector<std::string> seeds = {
      "1.2.3.4:80", "[fe80::1%eth0]:53", "example.com:443", "::ffff:1.2.3.4", "10.0.0.0/8",
      std::string("\x01\x0a\x00\x00\x01\x00\x35", 7), std::string("\x03\x03" "abc\x00\x50", 7),
      std::string("\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x01\x02\x03\x04\x00\x01", 19),
      std::string("\x02\x05[::1]\x00\x01", 9), std::string("\x03\x00", 2), "", "[", "]:", "%",
  };
  for (const auto& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
