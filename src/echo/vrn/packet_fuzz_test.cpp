/*
 * Feeds fixed inputs to the packet fuzz entry, which aborts the process when a check fails, so the
 * test needs no expectations of its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Seeds for the fuzz entry; they also run here so CI covers it.
TEST(EchoPacketFuzz, Seeds) {
  // Lengths are given where a seed holds zero bytes, since a string built from a bare literal
  // would stop at the first one.
  std::vector<std::string> seeds = {
      "",
      "VRN",
      std::string("VRN\x01\x00\x00\x00\x01\x00\x00\x00\x01\x00", 13),
      std::string("VRN\x02\x00\x00\x00\x01\x00\x00\x00\x01\x02\x04\x0a\x00\x00\x01\x00\x05\x07HOP:x", 25),
      std::string("VRN\x02\x00\x00\x00\x01\x00\x00\x00\x01\x01\x06\x20\x01", 16),
      std::string("VRN\x02\x00\x00\x00\x01\x00\x00\x00\x01\xff\x05", 14),
      "XRN0123456789abc",
  };
  for (const auto& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
