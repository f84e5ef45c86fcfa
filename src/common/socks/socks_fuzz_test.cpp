#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A literal with its embedded zero bytes, without the terminator.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// Seeds for the fuzz entry; they also run here so CI covers it.
TEST(SocksFuzz, Seeds) {
  std::vector<std::string> seeds = {
      Bytes("\x01\x00\x50\x01\x02\x03\x04u\x00"),
      Bytes("\x01\x00\x50\x00\x00\x00\x01\x00[::1]\x00"),
      Bytes("\x01\x00\x50\x00\x00\x00\x01\x00::ffff:1.2.3.4\x00"),
      Bytes("\x02\x00\x02\x01\x01u\x01p\x05\x01\x00\x03\x0b" "example.com\x01\xbb"),
      Bytes("\x00\x00\x00\x01\x7f\x00\x00\x01\x00\x35payload"),
      Bytes("\x00\x00\x05\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x35"),
      Bytes("\x05\x03\x00\x03\x00\x00\x00"), std::string(300, '\x01'), "", std::string(1, '\0'),
  };
  for (const auto& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
